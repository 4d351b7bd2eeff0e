// SPDX-License-Identifier: Apache-2.0
// CTraceLog: the object, opening and closing, text lines, file names and the one step
// through which every file is written.
#include "tracelog.h"

#include "platform/text.h"

#include <cassert>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

constexpr size_t kTextMax = 8192;     // narrow text of one line, terminator included
constexpr size_t kWideTextMax = 4096; // wide formatting
constexpr size_t kLineMax = 8221;     // a composed line, terminator excluded

bool IsTextFile(DWORD dwType) {
    return (dwType & LOG_TYPE_TEXT) != 0;
}

bool EqualsNoCase(const wchar_t* lpszA, const wchar_t* lpszB) {
    for (;; ++lpszA, ++lpszB) {
        wchar_t a = *lpszA, b = *lpszB;
        if (a >= L'A' && a <= L'Z')
            a = static_cast<wchar_t>(a + (L'a' - L'A'));
        if (b >= L'A' && b <= L'Z')
            b = static_cast<wchar_t>(b + (L'a' - L'A'));
        if (a != b)
            return false;
        if (a == L'\0')
            return true;
    }
}

// A wide format and its arguments as the narrow text of a line: formatted into
// kWideTextMax characters, then converted into kTextMax bytes, each cut to fit.
void FormatWideToNarrow(char (&szText)[kTextMax], const wchar_t* lpszFmt, va_list args) {
    wchar_t szWide[kWideTextMax];
    pc::sys::FormatWideV(szWide, kWideTextMax, lpszFmt, args);
    pc::sys::WideToNarrow(szWide, szText, kTextMax);
}

// "[%04d-%02d-%02d %02d:%02d:%02d:%03d]" into 30 bytes (at most 29 characters kept),
// by hand when every field has its usual width: printf costs more than the rest of a line.
size_t FormatTimestamp(const pc::sys::LocalTime& t, char* lpszOut) {
    if (t.wYear > 9999 || t.wMonth > 99 || t.wDay > 99 || t.wHour > 99 || t.wMinute > 99 ||
        t.wSecond > 99 || t.wMilliseconds > 999) {
        int n = std::snprintf(lpszOut, 30, "[%04d-%02d-%02d %02d:%02d:%02d:%03d]", t.wYear,
                              t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
        return n < 0 ? 0 : std::strlen(lpszOut);
    }
    char* p = lpszOut;
    auto put = [&p](unsigned nValue, int nDigits) {
        for (int i = nDigits - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + nValue % 10);
            nValue /= 10;
        }
        p += nDigits;
    };
    *p++ = '[';
    put(t.wYear, 4);
    *p++ = '-';
    put(t.wMonth, 2);
    *p++ = '-';
    put(t.wDay, 2);
    *p++ = ' ';
    put(t.wHour, 2);
    *p++ = ':';
    put(t.wMinute, 2);
    *p++ = ':';
    put(t.wSecond, 2);
    *p++ = ':';
    put(t.wMilliseconds, 3);
    *p++ = ']';
    *p = '\0';
    return static_cast<size_t>(p - lpszOut);
}

} // namespace

void CTraceLog::CopyPath(wchar_t* lpszDst, const wchar_t* lpszSrc) {
    size_t n = 0;
    if (lpszSrc != nullptr) {
        while (n + 1 < pc::sys::kMaxPath && lpszSrc[n] != L'\0') {
            lpszDst[n] = lpszSrc[n];
            ++n;
        }
    }
    lpszDst[n] = L'\0';
}

void CTraceLog::GetHostDirectory(wchar_t* lpszDir) {
    if (!pc::sys::GetModulePath(nullptr, lpszDir, pc::sys::kMaxPath)) {
        CopyPath(lpszDir, L".");
        return;
    }
    pc::sys::PathRemoveFileSpec(lpszDir);
}

CTraceLog::CTraceLog()
    : m_bFileNameCut(false), m_dwType(LOG_TYPE_DEFAULT), m_dwLevel(LOG_LEVEL_INFO),
      m_dwMaxFileSize(0), m_nLogIndex(0), m_nReadIndex(0), m_nWriteIndex(0), m_bTimestamp(TRUE),
      m_bOffset(TRUE), m_bAscii(TRUE), m_dwBytesPerLine(16), m_bConsole(FALSE) {
    m_szModuleName[0] = L'\0';
    m_szDataExt[0] = L'\0';
    m_szLogPath[0] = L'\0';
    m_szReadPath[0] = L'\0';
    m_szWritePath[0] = L'\0';
    m_szTimestamp[0] = '\0';

    wchar_t szExe[pc::sys::kMaxPath];
    if (pc::sys::GetModulePath(nullptr, szExe, pc::sys::kMaxPath)) {
        CopyPath(m_szModuleName, pc::sys::PathFindFileName(szExe));
        wchar_t* lpszDot = std::wcsrchr(m_szModuleName, L'.');
        if (lpszDot != nullptr)
            *lpszDot = L'\0';
    }
    wchar_t szDir[pc::sys::kMaxPath];
    GetHostDirectory(szDir);
    pc::sys::FormatWide(m_szLogDir, pc::sys::kMaxPath, L"%s%c%s", szDir, pc::sys::PathSeparator(),
                        L"Log");
    CopyPath(m_szFileName, m_szModuleName);
}

CTraceLog::~CTraceLog() {
    CTraceLog::Close();
}

void CTraceLog::Release() {
    delete this;
}

BOOL CTraceLog::Open(const wchar_t* lpszName, DWORD dwType, DWORD dwLevel, DWORD dwMaxFileSize) {
    pc::sys::Lock lock(m_csLog);
    Close();
    m_dwType = dwType;
    m_dwLevel = dwLevel;
    m_dwMaxFileSize = dwMaxFileSize;
    if ((m_dwType & (LOG_TYPE_TEXT | LOG_TYPE_DATA)) == 0)
        m_dwType |= LOG_TYPE_TEXT;

    if (IsTextFile(m_dwType) && m_dwLevel != 0) {
        if (!BuildFilePath(lpszName, m_szLogPath, TRUE))
            return RefusePath();
        if (!OpenLogFile(&m_hLogFile, m_szLogPath))
            return FALSE;
        m_bTextFileOpen = true;
        WriteHeldLines();
    }

    if ((m_dwType & LOG_TYPE_DATA) != 0 && (m_dwType & 0x0F00) != 0) {
        wchar_t szBase[pc::sys::kMaxPath];
        const bool bBase = BuildFilePath(lpszName, szBase, FALSE);
        if ((m_dwType & LOG_TYPE_READ_FILE) != 0) {
            if (!bBase || !BuildDataFilePath(szBase, m_szReadPath, TRUE))
                return RefusePath();
            if (!OpenLogFile(&m_hReadFile, m_szReadPath))
                return FALSE;
        }
        if ((m_dwType & LOG_TYPE_WRITE_FILE) != 0) {
            if (!bBase || !BuildDataFilePath(szBase, m_szWritePath, FALSE))
                return RefusePath();
            if (!OpenLogFile(&m_hWriteFile, m_szWritePath))
                return FALSE;
        }
    }

    if (m_bConsole)
        CreateConsole();
    return TRUE;
}

BOOL CTraceLog::RefusePath() {
    LogStringW(LOG_LEVEL_ERROR, L"Log file path is too long,file is not opened");
    return FALSE;
}

BOOL CTraceLog::Close() {
    pc::sys::Lock lock(m_csLog);
    m_bTextFileOpen = false;
    m_hLogFile.Close();
    m_hReadFile.Close();
    m_hWriteFile.Close();
    m_hConsole.Reset();
    return TRUE;
}

BOOL CTraceLog::LogString(DWORD nLevel, const char* lpszString) {
    if (!Passes(nLevel))
        return TRUE;
    assert(NULL != lpszString);
    if (lpszString == nullptr || !m_bTextFileOpen.load(std::memory_order_relaxed))
        return TRUE;
    pc::sys::Lock lock(m_csLog);
    return WriteLine(lpszString);
}

BOOL CTraceLog::LogStringW(DWORD nLevel, const wchar_t* lpszString) {
    if (!Passes(nLevel))
        return TRUE;
    assert(NULL != lpszString);
    if (lpszString == nullptr || !m_bTextFileOpen.load(std::memory_order_relaxed))
        return TRUE;
    char szText[kTextMax];
    pc::sys::WideToNarrow(lpszString, szText, sizeof(szText));
    pc::sys::Lock lock(m_csLog);
    return WriteLine(szText);
}

BOOL CTraceLog::LogFormat(DWORD nLevel, const char* lpszFmt, ...) {
    if (!Passes(nLevel))
        return TRUE;
    assert(NULL != lpszFmt);
    if (lpszFmt == nullptr || !m_bTextFileOpen.load(std::memory_order_relaxed))
        return TRUE;
    // Formatting needs no lock: the buffers are this call's own.
    char szText[kTextMax];
    va_list args;
    va_start(args, lpszFmt);
    pc::sys::FormatNarrowV(szText, sizeof(szText), lpszFmt, args);
    va_end(args);
    pc::sys::Lock lock(m_csLog);
    return WriteLine(szText);
}

BOOL CTraceLog::LogFormatW(DWORD nLevel, const wchar_t* lpszFmt, ...) {
    if (!Passes(nLevel))
        return TRUE;
    assert(NULL != lpszFmt);
    if (lpszFmt == nullptr || !m_bTextFileOpen.load(std::memory_order_relaxed))
        return TRUE;
    char szText[kTextMax];
    va_list args;
    va_start(args, lpszFmt);
    FormatWideToNarrow(szText, lpszFmt, args);
    va_end(args);
    pc::sys::Lock lock(m_csLog);
    return WriteLine(szText);
}

BOOL CTraceLog::LogOrHoldW(DWORD nLevel, const wchar_t* lpszFmt, ...) {
    assert(NULL != lpszFmt);
    if (lpszFmt == nullptr)
        return TRUE;
    char szText[kTextMax];
    va_list args;
    va_start(args, lpszFmt);
    FormatWideToNarrow(szText, lpszFmt, args);
    va_end(args);
    pc::sys::Lock lock(m_csLog);
    if (m_hLogFile.IsOpen())
        return Passes(nLevel) ? WriteLine(szText) : TRUE;
    if (m_HeldLines.size() < kMaxHeldLines) {
        try {
            m_HeldLines.push_back(HeldLine{nLevel, szText});
            return TRUE;
        } catch (const std::bad_alloc&) {
            // counted below, never thrown at the caller
        }
    }
    ++m_dwHeldDropped;
    return TRUE;
}

void CTraceLog::ReportConfigFile(const wchar_t* lpszPath, pc::sys::ReadFileResult eResult,
                                 size_t cbMax) {
    switch (eResult) {
    case pc::sys::ReadFileResult::Read:
    case pc::sys::ReadFileResult::Missing:
        return;
    case pc::sys::ReadFileResult::NotRegular:
        LogOrHoldW(LOG_LEVEL_ERROR, L"%s is not a regular file,it is not read", lpszPath);
        return;
    case pc::sys::ReadFileResult::TooLarge:
        LogOrHoldW(LOG_LEVEL_ERROR, L"%s is larger than %u bytes,it is not read", lpszPath,
                   static_cast<unsigned>(cbMax));
        return;
    case pc::sys::ReadFileResult::Failed:
        LogOrHoldW(LOG_LEVEL_ERROR, L"%s cannot be read,it is not used", lpszPath);
        return;
    }
}

// Called with the lock held.
void CTraceLog::WriteHeldLines() {
    for (const HeldLine& line : m_HeldLines) {
        if (Passes(line.nLevel))
            WriteLine(line.strText.c_str());
    }
    if (m_dwHeldDropped != 0 && Passes(LOG_LEVEL_ERROR)) {
        char szText[96];
        std::snprintf(szText, sizeof szText, "%u more lines were dropped before the log opened",
                      static_cast<unsigned>(m_dwHeldDropped));
        WriteLine(szText);
    }
    m_HeldLines.clear();
    m_HeldLines.shrink_to_fit();
    m_dwHeldDropped = 0;
}

// Called with the lock held.
BOOL CTraceLog::WriteLine(const char* lpszText) {
    // A closed file takes nothing, so the line need not be composed.
    if (!m_hLogFile.IsOpen())
        return TRUE;
    char szLine[kLineMax + 1];
    size_t nLine = 0;
    if (m_bTimestamp) {
        pc::sys::LocalTime t;
        pc::sys::GetLocalTimeNow(&t);
        nLine = FormatTimestamp(t, m_szTimestamp);
        std::memcpy(szLine, m_szTimestamp, nLine);
        szLine[nLine++] = ' ';
    }
    // The line is cut at kLineMax bytes; a cut line has no line end.
    size_t nText = strnlen(lpszText, kLineMax - nLine);
    std::memcpy(szLine + nLine, lpszText, nText);
    nLine += nText;
    for (char ch : {'\r', '\n'}) {
        if (nLine < kLineMax)
            szLine[nLine++] = ch;
    }
    return WriteToFile(&m_hLogFile, m_szLogPath, &m_nLogIndex, szLine, static_cast<DWORD>(nLine));
}

bool CTraceLog::BuildFilePath(const wchar_t* lpszName, wchar_t* lpszDstFilePath, BOOL bText) {
    assert(NULL != lpszDstFilePath);
    if (lpszDstFilePath == nullptr)
        return false;
    lpszDstFilePath[0] = L'\0';
    if (lpszName != nullptr ? wcsnlen(lpszName, pc::sys::kMaxPath) == pc::sys::kMaxPath
                            : m_bFileNameCut)
        return false;
    wchar_t szName[pc::sys::kMaxPath];
    CopyPath(szName, lpszName != nullptr ? lpszName : m_szFileName);

    wchar_t szBase[pc::sys::kMaxPath];
    CopyPath(szBase, pc::sys::PathFindFileName(szName));
    // "sub/" keeps its trailing separator as its last component; without it the file would
    // land inside a directory "sub" of the log directory.
    for (size_t nBase = std::wcslen(szBase);
         nBase > 0 && pc::sys::IsPathSeparator(szBase[nBase - 1]);)
        szBase[--nBase] = L'\0';
    wchar_t* lpszDot = std::wcsrchr(szBase, L'.');
    if (lpszDot != nullptr)
        *lpszDot = L'\0';

    wchar_t szExt[pc::sys::kMaxPath];
    ChooseFileExt(szName, szExt, bText);

    // Built where it cannot be cut (three parts of at most 259 characters and a date), then
    // taken only when it fits.
    wchar_t szPath[4 * pc::sys::kMaxPath];
    constexpr size_t kPathRoom = sizeof(szPath) / sizeof(szPath[0]);
    size_t nPath;
    const wchar_t chSep = pc::sys::PathSeparator();
    if (pc::sys::PathIsRelative(szName)) {
        // A directory that cannot be made shows up as a file that cannot be opened.
        CreateDirectoryTree(m_szLogDir);
        pc::sys::LocalTime t{};
        if ((m_dwType & (LOG_TYPE_TIME_NAME | LOG_TYPE_DATE_NAME)) != 0)
            pc::sys::GetLocalTimeNow(&t);
        if ((m_dwType & LOG_TYPE_TIME_NAME) != 0) {
            nPath = pc::sys::FormatWide(szPath, kPathRoom,
                                        L"%s%c%s_%04d_%02d_%02d_%02d_%02d_%02d_%03d%s", m_szLogDir,
                                        chSep, szBase, t.wYear, t.wMonth, t.wDay, t.wHour,
                                        t.wMinute, t.wSecond, t.wMilliseconds, szExt);
        } else if ((m_dwType & LOG_TYPE_DATE_NAME) != 0) {
            nPath = pc::sys::FormatWide(szPath, kPathRoom, L"%s%c%s_%04d_%02d_%02d%s", m_szLogDir,
                                        chSep, szBase, t.wYear, t.wMonth, t.wDay, szExt);
        } else {
            nPath = pc::sys::FormatWide(szPath, kPathRoom, L"%s%c%s%s", m_szLogDir, chSep, szBase,
                                        szExt);
        }
    } else {
        wchar_t szDir[pc::sys::kMaxPath];
        CopyPath(szDir, szName);
        pc::sys::PathRemoveFileSpec(szDir);
        nPath = pc::sys::FormatWide(szPath, kPathRoom, L"%s%c%s%s", szDir, chSep, szBase, szExt);
    }
    if (nPath >= pc::sys::kMaxPath)
        return false;
    CopyPath(lpszDstFilePath, szPath);
    return true;
}

void CTraceLog::ChooseFileExt(const wchar_t* lpszOrgFilePath, wchar_t* lpszFileExtName,
                              BOOL bText) {
    assert(NULL != lpszOrgFilePath);
    assert(NULL != lpszFileExtName);
    if (lpszFileExtName == nullptr)
        return;
    if (lpszOrgFilePath == nullptr)
        lpszOrgFilePath = L"";
    CopyPath(lpszFileExtName, pc::sys::PathFindExtension(lpszOrgFilePath));
    bool bNone = lpszFileExtName[0] == L'\0';
    const bool bBoth =
        (m_dwType & (LOG_TYPE_TEXT | LOG_TYPE_DATA)) == (LOG_TYPE_TEXT | LOG_TYPE_DATA);
    if (!bNone && bBoth) {
        if (bText) {
            // Both kinds of file from one name: "x.bin" names the data, the text is "x.log".
            if (EqualsNoCase(lpszFileExtName, L".bin"))
                bNone = true;
        } else if (m_szDataExt[0] != L'\0') {
            CopyPath(lpszFileExtName, m_szDataExt);
        } else {
            bNone = true;
        }
    }
    if (!bText && (m_dwType & LOG_TYPE_DATA) != 0 && m_szDataExt[0] != L'\0') {
        CopyPath(lpszFileExtName, m_szDataExt);
        bNone = false;
    }
    if (bNone)
        CopyPath(lpszFileExtName, bText ? L".log" : L".bin");
}

BOOL CTraceLog::CreateDirectoryTree(const wchar_t* lpszPath) {
    if (lpszPath == nullptr || lpszPath[0] == L'\0' || lpszPath[1] == L'\0')
        return FALSE;
    wchar_t szPath[pc::sys::kMaxPath];
    CopyPath(szPath, lpszPath);
    size_t nLen = std::wcslen(szPath);
    if (pc::sys::IsPathSeparator(szPath[nLen - 1]))
        szPath[--nLen] = L'\0';
    if (pc::sys::IsDirectory(szPath))
        return TRUE;

    // Walk up to the nearest directory that exists, remembering where each missing
    // level ends; then make them from the top down. (No recursion: each level would
    // hold a path buffer on the stack.)
    size_t aEnds[pc::sys::kMaxPath];
    size_t nLevels = 0;
    aEnds[nLevels++] = nLen;
    for (;;) {
        size_t nPos = nLen;
        while (nPos > 0 && !pc::sys::IsPathSeparator(szPath[nPos - 1]))
            --nPos;
        if (nPos == 0)
            return FALSE; // nothing above it to make it in
        size_t nParent = nPos - 1;
        if (nParent == 0)
            break; // the root is above it
        if (nParent < 2)
            return FALSE;
        if (pc::sys::IsPathSeparator(szPath[nParent - 1]))
            --nParent;
        wchar_t chSaved = szPath[nParent];
        szPath[nParent] = L'\0';
        bool bExists = pc::sys::IsDirectory(szPath);
        szPath[nParent] = chSaved;
        if (bExists)
            break;
        aEnds[nLevels++] = nParent;
        nLen = nParent;
    }
    while (nLevels > 0) {
        size_t nEnd = aEnds[--nLevels];
        wchar_t chSaved = szPath[nEnd];
        szPath[nEnd] = L'\0';
        bool bMade = pc::sys::CreateOneDirectory(szPath, nullptr);
        szPath[nEnd] = chSaved;
        if (!bMade)
            return FALSE;
    }
    return TRUE;
}

// Another log of this process that has the file open keeps it from being emptied.
bool CTraceLog::OpenLogFile(CLogFile* pFile, const wchar_t* lpszPath) {
    return pFile->Open(lpszPath, (m_dwType & LOG_TYPE_APPEND) != 0);
}

// Called with the lock held, so a roll never races another write to the same file.
BOOL CTraceLog::WriteToFile(CLogFile* pFile, const wchar_t* lpszPath, int* pnIndex,
                            const void* pData, DWORD dwSize) {
    if (!pFile->IsOpen())
        return TRUE;
    if (m_dwMaxFileSize != 0 && (pFile->Size() >> 20) > m_dwMaxFileSize) {
        wchar_t szRollPath[pc::sys::kMaxPath];
        // A rolled name that does not fit is not used: it could be an earlier roll's
        // name, which would be emptied. The file then grows on.
        if (BuildRollFilePath(lpszPath, szRollPath, *pnIndex + 1)) {
            ++*pnIndex;
            if (!OpenLogFile(pFile, szRollPath)) {
                m_bTextFileOpen = m_hLogFile.IsOpen();
                return FALSE;
            }
        }
    }
    uint32_t dwWritten = 0;
    bool bWritten = pFile->Write(pData, dwSize, &dwWritten);
    if (m_bConsole && m_hConsole && dwWritten != 0)
        pc::sys::ConsoleWrite(m_hConsole, pData, dwWritten, nullptr);
    return bWritten ? TRUE : FALSE;
}
