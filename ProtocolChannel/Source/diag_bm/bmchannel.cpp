// SPDX-License-Identifier: Apache-2.0
// CBmChannel: the check-mode property, the split of frames a lower write must not carry
// whole, and the conditions that pair a BM response with its request.
#include "bmchannel.h"

#include "diag_bm/wireformat.h"
#include "entry.h"

namespace {

// A lower write whose length is a multiple of this is never made.
constexpr DWORD kUnsafeWriteMultiple = 64;

} // namespace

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

DWORD CBmChannel::WriteFrame(const CLink& link, BYTE* pFrame, DWORD dwFrameSize, DWORD dwParam) {
    if (dwFrameSize % kUnsafeWriteMultiple != 0)
        return WriteToLower(link, pFrame, dwFrameSize, dwParam);
    // The last byte goes alone, once the rest is written: after a body the link did not
    // take, the lone flag would be counted as a written frame.
    const DWORD dwBody = dwFrameSize - 1;
    const DWORD n = WriteToLower(link, pFrame, dwBody, dwParam);
    if (n != dwBody)
        return n;
    return n + WriteToLower(link, pFrame + dwBody, 1, dwParam);
}

bool CBmChannel::CompareCond(ConditionData a, ConditionData b, int) {
    return a == b;
}

ConditionData CBmChannel::GetCondition(const BYTE* pData, DWORD nSize, bool) {
    bool bMarked = pData && nSize >= pc::codec::kBmHeaderSize &&
                   pData[0] == pc::codec::kBmMarkedLead[0] &&
                   pData[1] == pc::codec::kBmMarkedLead[1];
    return reinterpret_cast<ConditionData>(bMarked ? kMarked : kUnmarked);
}

ConditionData CBmChannel::CloneCond(ConditionData pCondData) {
    return pCondData;
}

void CBmChannel::FreeCond(ConditionData) {}
