// SPDX-License-Identifier: Apache-2.0
// CDiagChannel: the type_def.def table, the framing property, and the conditions that pair
// a Diag response with its request.
#include "diagchannel.h"

#include "diag_bm/wireformat.h"
#include "entry.h"
#include "platform/path.h"
#include "platform/text.h"
#include "protochan/packageheap.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <string>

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

// What a report of an unreadable type_def.def line shows: its first characters, and the
// first few such lines (then how many more there are).
constexpr size_t kMaxReportedText = 120;
constexpr unsigned kMaxReportedLines = 8;

// Types whose responses are matched by sequence number alone.
bool IsSnOnlyType(uint8_t byType) {
    return byType >= pc::codec::kDiagTypeSnOnlyFirst && byType <= pc::codec::kDiagTypeSnOnlyLast;
}

} // namespace

CDiagChannel::CDiagChannel() : m_TypeDef{}, m_nTypeDefCount(0), m_dwFrameMode(0) {
    m_lpProtocolPackage = &m_Package;
    m_pfnCarryFrame = &CDiagChannel::CarryFrame;
    LoadTypeDefOfProcess();
    LoadLogConfig(g_hModule);
}

CDiagChannel::~CDiagChannel() {
    m_lpProtocolPackage = nullptr;
}

void CDiagChannel::LoadTypeDefOfProcess() {
    wchar_t szPath[pc::sys::kMaxPath];
    bool bTooLong = false;
    // A file named by the environment replaces the one beside the program, also when it
    // cannot be read: another table would answer differently from the one asked for.
    if (pc::sys::GetEnvironmentPath(kTypeDefVariable, szPath, pc::sys::kMaxPath, &bTooLong)) {
        if (LoadTypeDef(szPath) == pc::sys::ReadFileResult::Missing)
            m_Log.LogOrHoldW(LOG_LEVEL_ERROR, L"%s (named by %s) does not exist,no type is read",
                             szPath, kTypeDefVariable);
        return;
    }
    if (bTooLong) {
        m_Log.LogOrHoldW(LOG_LEVEL_ERROR, L"The path in %s is too long,no type is read",
                         kTypeDefVariable);
        return;
    }
    if (!pc::sys::GetModulePath(nullptr, szPath, pc::sys::kMaxPath))
        return;
    wchar_t* pName = const_cast<wchar_t*>(pc::sys::PathFindFileName(szPath));
    size_t nDir = static_cast<size_t>(pName - szPath);
    static const wchar_t kName[] = L"type_def.def";
    if (nDir + std::wcslen(kName) < pc::sys::kMaxPath) {
        std::wcscpy(pName, kName);
        LoadTypeDef(szPath);
    }
}

namespace {

// The text of a type_def.def: its header, then one line at a time, counted.
class CTypeDefReader {
public:
    explicit CTypeDefReader(const std::string& text)
        : m_p(text.data()), m_pEnd(text.data() + text.size()) {}

    // Two header lines, each read in pieces of at most 254 characters, as a line reader
    // with a 255-byte buffer would: a longer header line counts as two.
    void SkipHeader() {
        for (int i = 0; i < 2 && m_p < m_pEnd; ++i) {
            const char* pStop = m_p + std::min<ptrdiff_t>(254, m_pEnd - m_p);
            while (m_p < pStop && *m_p != '\n')
                ++m_p;
            if (m_p < m_pEnd && *m_p == '\n') {
                ++m_p;
                ++m_nLine;
            }
        }
    }

    // The next line, without its end; false at the end of the text.
    bool NextLine(const char** ppBegin, const char** ppEnd, unsigned* pnLine) {
        if (m_p >= m_pEnd)
            return false;
        const char* pBegin = m_p;
        const char* pEnd =
            static_cast<const char*>(std::memchr(m_p, '\n', static_cast<size_t>(m_pEnd - m_p)));
        if (pEnd == nullptr)
            pEnd = m_pEnd;
        m_p = pEnd < m_pEnd ? pEnd + 1 : m_pEnd;
        *pnLine = ++m_nLine;
        *ppBegin = pBegin;
        *ppEnd = pEnd;
        return true;
    }

private:
    const char* m_p;
    const char* m_pEnd;
    unsigned m_nLine = 0; // lines before m_p
};

bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f';
}

void SkipBlanks(const char*& p, const char* pEnd) {
    while (p < pEnd && IsBlank(*p))
        ++p;
}

bool TakeLiteral(const char*& p, const char* pEnd, const char* lpszLiteral) {
    SkipBlanks(p, pEnd);
    const size_t n = std::strlen(lpszLiteral);
    if (static_cast<size_t>(pEnd - p) < n || std::memcmp(p, lpszLiteral, n) != 0)
        return false;
    p += n;
    return true;
}

// A byte in decimal: 0 to 255, nothing else (a larger number is not cut to its low bits).
bool TakeByte(const char*& p, const char* pEnd, BYTE* pbyValue) {
    SkipBlanks(p, pEnd);
    unsigned nValue = 0;
    const char* pDigits = p;
    while (p < pEnd && *p >= '0' && *p <= '9') {
        nValue = nValue * 10 + static_cast<unsigned>(*p - '0');
        if (nValue > 255)
            return false;
        ++p;
    }
    if (p == pDigits)
        return false;
    *pbyValue = static_cast<BYTE>(nValue);
    return true;
}

// The entries of one line, "type=<t>,subtype=<s>" one after the other (blank space
// between the parts allowed); false when any part of the line does not read.
bool ReadEntries(const char* p, const char* pEnd, BYTE (*pRows)[2], DWORD nRoom, DWORD* pnRows) {
    DWORD nRows = 0;
    for (;;) {
        SkipBlanks(p, pEnd);
        if (p == pEnd)
            break;
        BYTE byType = 0, bySubtype = 0;
        if (!TakeLiteral(p, pEnd, "type") || !TakeLiteral(p, pEnd, "=") ||
            !TakeByte(p, pEnd, &byType) || !TakeLiteral(p, pEnd, ",") ||
            !TakeLiteral(p, pEnd, "subtype") || !TakeLiteral(p, pEnd, "=") ||
            !TakeByte(p, pEnd, &bySubtype))
            return false;
        if (nRows < nRoom) {
            pRows[nRows][0] = byType;
            pRows[nRows][1] = bySubtype;
        }
        ++nRows;
    }
    *pnRows = nRows;
    return true;
}

// A line's text for the log: cut, control characters shown as '?'.
void LineText(const char* pBegin, const char* pEnd, wchar_t* lpszText, size_t cchText) {
    if (pEnd > pBegin && pEnd[-1] == '\r')
        --pEnd;
    char szLine[kMaxReportedText + 1];
    size_t n = 0;
    for (const char* p = pBegin; p < pEnd && n < kMaxReportedText; ++p)
        szLine[n++] = (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) ? '?' : *p;
    szLine[n] = '\0';
    pc::sys::NarrowToWide(szLine, lpszText, cchText);
}

} // namespace

pc::sys::ReadFileResult CDiagChannel::LoadTypeDef(const wchar_t* lpszPath) {
    m_nTypeDefCount = 0;
    std::string text;
    const pc::sys::ReadFileResult eRead =
        lpszPath ? pc::sys::ReadConfigFile(lpszPath, kTypeDefMaxBytes, &text)
                 : pc::sys::ReadFileResult::Missing;
    m_Log.ReportConfigFile(lpszPath, eRead, kTypeDefMaxBytes);
    if (eRead != pc::sys::ReadFileResult::Read)
        return eRead;

    CTypeDefReader reader(text);
    reader.SkipHeader();
    const char* pBegin = nullptr;
    const char* pEnd = nullptr;
    unsigned nLine = 0;
    unsigned nBadLines = 0;
    DWORD nIgnored = 0;
    while (reader.NextLine(&pBegin, &pEnd, &nLine)) {
        DWORD nRows = 0;
        BYTE rows[kMaxTypeDefs][2];
        if (!ReadEntries(pBegin, pEnd, rows, kMaxTypeDefs, &nRows)) {
            // Skipped whole: a guess at what it meant could pair answers wrongly.
            if (++nBadLines <= kMaxReportedLines) {
                wchar_t szText[kMaxReportedText + 1];
                LineText(pBegin, pEnd, szText, kMaxReportedText + 1);
                m_Log.LogOrHoldW(LOG_LEVEL_ERROR, L"%s line %u cannot be read,it is skipped: %s",
                                 lpszPath, nLine, szText);
            }
            continue;
        }
        const DWORD nKept = nRows < kMaxTypeDefs ? nRows : kMaxTypeDefs;
        nIgnored += nRows - nKept;
        for (DWORD i = 0; i < nKept; ++i) {
            if (m_nTypeDefCount == kMaxTypeDefs) {
                ++nIgnored;
                continue;
            }
            m_TypeDef[m_nTypeDefCount][0] = rows[i][0];
            m_TypeDef[m_nTypeDefCount][1] = rows[i][1];
            ++m_nTypeDefCount;
        }
    }
    if (nBadLines > kMaxReportedLines)
        m_Log.LogOrHoldW(LOG_LEVEL_ERROR, L"%s has %u more lines that cannot be read", lpszPath,
                         nBadLines - kMaxReportedLines);
    if (nIgnored != 0)
        m_Log.LogOrHoldW(LOG_LEVEL_ERROR, L"%s has more than %u entries,%u are ignored", lpszPath,
                         static_cast<unsigned>(kMaxTypeDefs), static_cast<unsigned>(nIgnored));
    return eRead;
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
