// SPDX-License-Identifier: Apache-2.0
// CTraceLog: raw data files, hex dumps, and the names of data and rolled files.
#include "tracelog.h"

#include "platform/text.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

const char* DirectionText(int nDirection) {
    switch (nDirection) {
    case 0:
        return "<--";
    case 1:
        return "-->";
    case 2:
        return "<<-";
    default:
        return "---";
    }
}

// The parts of a file's path: directory, last component up to its last '.', extension.
struct PathParts {
    wchar_t szDir[pc::sys::kMaxPath];
    wchar_t szStem[pc::sys::kMaxPath];
    const wchar_t* lpszExt;
};

void SplitPath(const wchar_t* lpszPath, PathParts* pParts) {
    size_t n = 0;
    for (; n + 1 < pc::sys::kMaxPath && lpszPath[n] != L'\0'; ++n)
        pParts->szDir[n] = lpszPath[n];
    pParts->szDir[n] = L'\0';
    pc::sys::PathRemoveFileSpec(pParts->szDir);

    const wchar_t* lpszName = pc::sys::PathFindFileName(lpszPath);
    n = 0;
    for (; n + 1 < pc::sys::kMaxPath && lpszName[n] != L'\0'; ++n)
        pParts->szStem[n] = lpszName[n];
    pParts->szStem[n] = L'\0';
    wchar_t* lpszDot = std::wcsrchr(pParts->szStem, L'.');
    if (lpszDot != nullptr)
        *lpszDot = L'\0';
    pParts->lpszExt = pc::sys::PathFindExtension(lpszPath);
}

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// The dump's header: direction, size, and the total when one is given.
void FormatDumpHeader(char* lpszHeader, size_t nSize, int nDirection, DWORD dwSize,
                      const DWORD* pdwTotal) {
    if (pdwTotal == nullptr) {
        std::snprintf(lpszHeader, nSize, "%s %d(0x%08x) Bytes", DirectionText(nDirection),
                      static_cast<int>(dwSize), static_cast<unsigned>(dwSize));
    } else {
        std::snprintf(lpszHeader, nSize, "%s %d(0x%08x)/%d(0x%08x) Bytes",
                      DirectionText(nDirection), static_cast<int>(dwSize),
                      static_cast<unsigned>(dwSize), static_cast<int>(*pdwTotal),
                      static_cast<unsigned>(*pdwTotal));
    }
}

// How the dump's lines look: the timestamp's width left blank, bytes per line, the offset
// and the character part shown or not.
struct DumpLayout {
    size_t nIndent;
    DWORD dwPerLine;
    bool bOffset;
    bool bAscii;
};

// Longest line: 30 spaces, offset 10, 16 x 3 hex, "; ", 16 characters, "\r\n".
constexpr size_t kDumpLineMax = 180;

// One line of the dump after its indent (already in lpszLine): offset, hex, characters and
// the line end; returns its length.
size_t FormatDumpLine(char* lpszLine, const DumpLayout& layout, DWORD dwOffset, const BYTE* pLine,
                      DWORD dwCount) {
    size_t n = layout.nIndent;
    if (layout.bOffset) {
        for (int nShift = 28; nShift >= 0; nShift -= 4)
            lpszLine[n++] = kHexLower[(dwOffset >> nShift) & 0xF];
        lpszLine[n++] = 'h';
        lpszLine[n++] = ':';
        lpszLine[n++] = ' ';
    }
    for (DWORD b = 0; b < dwCount; ++b) {
        lpszLine[n++] = kHexUpper[pLine[b] >> 4];
        lpszLine[n++] = kHexUpper[pLine[b] & 0xF];
        lpszLine[n++] = ' ';
    }
    // Every line's hex part has the same width; the character part is not padded.
    for (DWORD b = dwCount; b < layout.dwPerLine; ++b) {
        lpszLine[n++] = ' ';
        lpszLine[n++] = ' ';
        lpszLine[n++] = ' ';
    }
    lpszLine[n++] = ';';
    if (layout.bAscii) {
        lpszLine[n++] = ' ';
        for (DWORD b = 0; b < dwCount; ++b) {
            BYTE ch = pLine[b];
            lpszLine[n++] = (ch >= 0x20 && ch <= 0x7E) ? static_cast<char>(ch) : '.';
        }
    }
    lpszLine[n++] = '\r';
    lpszLine[n++] = '\n';
    return n;
}

} // namespace

bool CTraceLog::BuildDataFilePath(const wchar_t* lpszBasePath, wchar_t* lpszDstFilePath,
                                  BOOL bRead) {
    lpszDstFilePath[0] = L'\0';
    PathParts parts;
    SplitPath(lpszBasePath, &parts);
    const wchar_t* lpszTag = bRead ? L"_Rd" : L"_Wt";
    size_t nNeeded =
        std::wcslen(parts.szDir) + 1 + std::wcslen(parts.szStem) + 3 + std::wcslen(parts.lpszExt);
    if (nNeeded >= pc::sys::kMaxPath)
        return false;
    pc::sys::FormatWide(lpszDstFilePath, pc::sys::kMaxPath, L"%s%c%s%s%s", parts.szDir,
                        pc::sys::PathSeparator(), parts.szStem, lpszTag, parts.lpszExt);
    return true;
}

bool CTraceLog::BuildRollFilePath(const wchar_t* lpszFilePath, wchar_t* lpszDstFilePath,
                                  int nRoll) {
    lpszDstFilePath[0] = L'\0';
    PathParts parts;
    SplitPath(lpszFilePath, &parts);
    wchar_t szNumber[16];
    size_t nNumber = pc::sys::FormatWide(szNumber, 16, L"%d", nRoll);
    size_t nNeeded = std::wcslen(parts.szDir) + 1 + std::wcslen(parts.szStem) + 1 + nNumber +
                     std::wcslen(parts.lpszExt);
    if (nNeeded >= pc::sys::kMaxPath)
        return false;
    pc::sys::FormatWide(lpszDstFilePath, pc::sys::kMaxPath, L"%s%c%s_%s%s", parts.szDir,
                        pc::sys::PathSeparator(), parts.szStem, szNumber, parts.lpszExt);
    return true;
}

BOOL CTraceLog::WriteData(const BYTE* pData, DWORD dwSize, int nDirection) {
    // Bytes that are not there cannot be written.
    if (pData == nullptr && dwSize != 0)
        return FALSE;
    pc::sys::Lock lock(m_csLog);
    if (nDirection == 0 || nDirection == 2)
        return WriteToFile(&m_hReadFile, m_szReadPath, &m_nReadIndex, pData, dwSize);
    return WriteToFile(&m_hWriteFile, m_szWritePath, &m_nWriteIndex, pData, dwSize);
}

BOOL CTraceLog::LogData(DWORD nLevel, const BYTE* pData, DWORD dwSize, int nDirection,
                        const DWORD* pdwTotal) {
    if (!Passes(nLevel))
        return TRUE;
    if (pData == nullptr && dwSize != 0)
        return FALSE;
    if (!Writes(nLevel))
        return TRUE;

    char szHeader[50];
    FormatDumpHeader(szHeader, sizeof(szHeader), nDirection, dwSize, pdwTotal);

    // The whole dump holds the lock, so its lines stay together under their header.
    pc::sys::Lock lock(m_csLog);
    if (!WriteLine(szHeader))
        return FALSE;
    if (dwSize == 0 || !m_hLogFile.IsOpen())
        return TRUE;

    DumpLayout layout;
    layout.nIndent = m_bTimestamp ? std::strlen(m_szTimestamp) + 1 : 0;
    layout.dwPerLine = m_dwBytesPerLine;
    if (layout.dwPerLine == 0 || layout.dwPerLine > 16)
        layout.dwPerLine = 16;
    layout.bOffset = m_bOffset != FALSE;
    layout.bAscii = m_bAscii != FALSE;
    const uint64_t nLines =
        (static_cast<uint64_t>(dwSize) + layout.dwPerLine - 1) / layout.dwPerLine;

    char szLine[kDumpLineMax];
    std::memset(szLine, ' ', layout.nIndent);
    for (uint64_t i = 0; i < nLines; ++i) {
        const DWORD dwOffset = static_cast<DWORD>(i * layout.dwPerLine);
        const DWORD dwCount =
            (dwSize - dwOffset < layout.dwPerLine) ? dwSize - dwOffset : layout.dwPerLine;
        const size_t n = FormatDumpLine(szLine, layout, dwOffset, pData + dwOffset, dwCount);
        if (!WriteToFile(&m_hLogFile, m_szLogPath, &m_nLogIndex, szLine, static_cast<DWORD>(n)))
            return FALSE;
    }
    return TRUE;
}
