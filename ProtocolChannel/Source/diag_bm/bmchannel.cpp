#include "bmchannel.h"

#include "entry.h"

CBmChannel::CBmChannel() {
    m_lpProtocolPackage = &m_Package;
    LoadLogConfig(g_hModule);
}

CBmChannel::~CBmChannel() {
    m_lpProtocolPackage = nullptr;
}

BOOL CBmChannel::SetProperty(DWORD dwParam, DWORD dwPropId, uintptr_t dwValue) {
    if (dwPropId == PROP_BM_CHECK_MODE)
        return m_Package.SetProperty(dwParam, dwPropId, static_cast<DWORD>(dwValue)) ? TRUE : FALSE;
    return CBaseChannel::SetProperty(dwParam, dwPropId, dwValue);
}

DWORD CBmChannel::WriteFrame(ICommChannel* pLower, BYTE* pFrame, DWORD dwFrameSize, DWORD dwParam) {
    if (dwFrameSize % 64 != 0)
        return WriteToLower(pLower, pFrame, dwFrameSize, dwParam);
    // A failed first write does not stop the second; n is what both took.
    DWORD n = WriteToLower(pLower, pFrame, dwFrameSize - 1, dwParam);
    n += WriteToLower(pLower, pFrame + dwFrameSize - 1, 1, dwParam);
    return n;
}

bool CBmChannel::CompareCond(ConditionData a, ConditionData b, int) {
    return a == b;
}

ConditionData CBmChannel::GetCondition(const BYTE* pData, DWORD nSize, bool) {
    bool bMarked = pData && nSize >= 4 && pData[0] == 0xFF && pData[1] == 0x00;
    return reinterpret_cast<ConditionData>(bMarked ? kMarked : kUnmarked);
}

ConditionData CBmChannel::CloneCond(ConditionData pCondData) {
    return pCondData;
}

void CBmChannel::FreeCond(ConditionData) {}
