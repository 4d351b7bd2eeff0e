// CDiagChannel: the type_def.def table, the framing property, and the conditions that pair
// a Diag response with its request.
#include "diagchannel.h"

#include "diag_bm/wireformat.h"
#include "entry.h"
#include "platform/path.h"
#include "protochan/packageheap.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// The condition record: the Diag header, sn in host order.
struct DiagCondition {
    uint32_t dwSn;
    uint16_t wLength;
    uint8_t byType;
    uint8_t bySubtype;
};
static_assert(sizeof(DiagCondition) == pc::codec::kDiagHeaderSize);
static_assert(offsetof(DiagCondition, wLength) == pc::codec::kDiagLengthOffset);
static_assert(offsetof(DiagCondition, byType) == pc::codec::kDiagTypeOffset);
static_assert(offsetof(DiagCondition, bySubtype) == pc::codec::kDiagSubtypeOffset);

const DiagCondition* AsCond(ConditionData p) {
    return static_cast<const DiagCondition*>(p);
}

uint32_t ReverseBytes(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Types whose responses are matched by sequence number alone.
bool IsSnOnlyType(uint8_t byType) {
    return byType >= pc::codec::kDiagTypeSnOnlyFirst && byType <= pc::codec::kDiagTypeSnOnlyLast;
}

} // namespace

CDiagChannel::CDiagChannel() : m_TypeDef{}, m_nTypeDefCount(0), m_dwFrameMode(0) {
    m_lpProtocolPackage = &m_Package;
    m_pfnCarryFrame = &CDiagChannel::CarryFrame;
    wchar_t szPath[pc::sys::kMaxPath];
    if (pc::sys::GetModulePath(nullptr, szPath, pc::sys::kMaxPath)) {
        wchar_t* pName = const_cast<wchar_t*>(pc::sys::PathFindFileName(szPath));
        size_t nDir = static_cast<size_t>(pName - szPath);
        static const wchar_t kName[] = L"type_def.def";
        if (nDir + std::wcslen(kName) < pc::sys::kMaxPath) {
            std::wcscpy(pName, kName);
            LoadTypeDef(szPath);
        }
    }
    LoadLogConfig(g_hModule);
}

CDiagChannel::~CDiagChannel() {
    m_lpProtocolPackage = nullptr;
}

void CDiagChannel::LoadTypeDef(const wchar_t* lpszPath) {
    m_nTypeDefCount = 0;
    FILE* pFile = lpszPath ? pc::sys::OpenTextFileForRead(lpszPath) : nullptr;
    if (!pFile)
        return;
    // Two header lines, each read in pieces of at most 254 characters, as a line reader
    // with a 255-byte buffer would.
    char szLine[255];
    for (int i = 0; i < 2; ++i) {
        if (!std::fgets(szLine, sizeof szLine, pFile))
            break;
    }
    // Entries may be separated by white space (one per line is the natural layout).
    int nType = 0, nSubtype = 0;
    while (m_nTypeDefCount < kMaxTypeDefs &&
           std::fscanf(pFile, " type=%d,subtype=%d", &nType, &nSubtype) == 2) {
        m_TypeDef[m_nTypeDefCount][0] = static_cast<BYTE>(nType & 0xFF);
        m_TypeDef[m_nTypeDefCount][1] = static_cast<BYTE>(nSubtype & 0xFF);
        ++m_nTypeDefCount;
    }
    std::fclose(pFile);
}

BOOL CDiagChannel::GetProperty(DWORD dwParam, DWORD dwPropId, DWORD* pValue) {
    if (dwPropId == PROP_DIAG_FRAME_MODE && pValue) {
        *pValue = m_dwFrameMode;
        return TRUE;
    }
    return CBaseChannel::GetProperty(dwParam, dwPropId, pValue);
}

BOOL CDiagChannel::SetProperty(DWORD dwParam, DWORD dwPropId, uintptr_t dwValue) {
    if (dwPropId != PROP_DIAG_FRAME_MODE)
        return CBaseChannel::SetProperty(dwParam, dwPropId, dwValue);
    pc::sys::LastErrorScope error;
    // The framing cannot change under an open link.
    if (m_pLowerChannel.load()) {
        if (dwValue == m_dwFrameMode)
            return TRUE;
        error.Fail(pc::sys::ErrorKind::AlreadyOpen);
        return FALSE;
    }
    m_dwFrameMode = static_cast<DWORD>(dwValue);
    m_Package.SetProperty(dwParam, PROP_DIAG_FRAME_MODE, m_dwFrameMode);
    return TRUE;
}

ConditionData CDiagChannel::GetCondition(const BYTE* pData, DWORD nSize, bool bEncoded) {
    if (!pData || nSize < pc::codec::kDiagHeaderSize)
        return nullptr;
    auto* pCond = static_cast<DiagCondition*>(pc::PackageHeapAlloc(sizeof(DiagCondition)));
    if (!pCond)
        return nullptr;
    if (bEncoded) {
        // Decode the frame about to be sent: it carries the sn the codec assigned, escaped,
        // in the device's byte order, framed or not, and only a decode reads it as the
        // receive path will. The probe starts from scratch each time, as a new codec would;
        // it costs one decode of the frame per Write that leaves a condition.
        pc::sys::Lock lock(m_csProbe);
        CDiagPackage& probe = m_Probe;
        probe.Reset();
        probe.SetProperty(0, PROP_ENDIAN, DWORD(m_byHighEndian) * 256 + m_byLowEndian);
        probe.SetProperty(0, PROP_DIAG_FRAME_MODE, m_dwFrameMode);
        PackageBuffer* pPackage = nullptr;
        DWORD nDecoded = probe.DecodeData(pData, nSize);
        if (nDecoded == 0 || probe.GetPackages(&pPackage, 1) != 1 ||
            pPackage->dwSize < pc::codec::kDiagHeaderSize) {
            if (pPackage)
                pc::ReleasePackage(pPackage);
            probe.Reset();
            m_Log.LogStringW(LOG_LEVEL_ERROR,
                             L"Input data contains no valid package,GetCondition returns NULL");
            pc::PackageHeapFree(pCond);
            return nullptr;
        }
        std::memcpy(pCond, pPackage->lpData, sizeof(DiagCondition));
        pc::ReleasePackage(pPackage);
        probe.Reset();
    } else {
        std::memcpy(pCond, pData, sizeof(DiagCondition));
    }
    if (m_byHighEndian == ENDIAN_BIG)
        pCond->dwSn = ReverseBytes(pCond->dwSn);
    pCond->wLength = 0;
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"Condition data: sn = %d,type = %d,subtype = %d",
                     static_cast<int32_t>(pCond->dwSn), pCond->byType, pCond->bySubtype);
    if (pCond->byType == pc::codec::kDiagTypeNoSn || pCond->byType == pc::codec::kDiagTypeRaw) {
        pCond->dwSn = 0;
        pCond->bySubtype = 0;
    }
    return pCond;
}

DWORD CDiagChannel::CarryFrame(CBaseChannel* pLowerBase, const BYTE* pData, DWORD dwSize,
                               DWORD dwParam) {
    auto* pLower = static_cast<CDiagChannel*>(pLowerBase);
    // Unframed, type 0xFF is an ordinary package: there is no raw-data request.
    if (pLower->m_dwFrameMode == pc::codec::kDiagModeUnframed)
        return kCannotCarry;
    constexpr DWORD kMaxPiece = 0xFFFF; // the request's 16-bit length
    // One frame goes out whole: no other Write of the lower comes between its pieces.
    std::shared_ptr<CLink> pLink = pLower->CurrentLink();
    std::unique_lock<CWriteLock> lock;
    if (pLink)
        lock = std::unique_lock<CWriteLock>(pLink->csWrite);
    DWORD dwWritten = 0;
    while (dwWritten < dwSize) {
        DWORD dwPiece = dwSize - dwWritten < kMaxPiece ? dwSize - dwWritten : kMaxPiece;
        DiagRequest request{pc::codec::kDiagAssignSn, static_cast<WORD>(dwPiece),
                            pc::codec::kDiagTypeRaw, 0, pData + dwWritten};
        WriteArgument arg{WRITE_NO_CONDITION, -1, &request};
        DWORD n = pLower->Write(&arg, sizeof request, dwParam);
        dwWritten += n;
        if (n != dwPiece)
            break;
    }
    return dwWritten;
}

bool CDiagChannel::CompareCond(ConditionData a, ConditionData b, int) {
    if (!a || !b)
        return true;
    const DiagCondition* pA = AsCond(a);
    const DiagCondition* pB = AsCond(b);
    if (IsSnOnlyType(pA->byType) || IsSnOnlyType(pB->byType))
        return pA->dwSn == pB->dwSn;
    if (pA->dwSn == pc::codec::kDiagAnySn || pB->dwSn == pc::codec::kDiagAnySn)
        return pA->byType == pB->byType;
    return pA->dwSn == pB->dwSn && pA->byType == pB->byType;
}

ConditionData CDiagChannel::CloneCond(ConditionData pCondData) {
    if (!pCondData)
        return nullptr;
    void* pCopy = pc::PackageHeapAlloc(sizeof(DiagCondition));
    if (pCopy)
        std::memcpy(pCopy, pCondData, sizeof(DiagCondition));
    return pCopy;
}

void CDiagChannel::FreeCond(ConditionData pCondData) {
    pc::PackageHeapFree(pCondData);
}

bool CDiagChannel::IsCondEnd(ConditionData pCondData) {
    if (!pCondData)
        return true;
    const DiagCondition* pCond = AsCond(pCondData);
    bool bEnd = true;
    for (DWORD i = 0; i < m_nTypeDefCount; ++i) {
        if (m_TypeDef[i][0] != pCond->byType)
            continue;
        if (m_TypeDef[i][1] == pCond->bySubtype)
            return true;
        bEnd = false;
    }
    return bEnd;
}
