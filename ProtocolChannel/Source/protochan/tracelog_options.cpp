// SPDX-License-Identifier: Apache-2.0
// CTraceLog: the options and the console.
#include "tracelog.h"

#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace {

constexpr DWORD kLastOption = LOG_OPTION_MAX_FILE_SIZE;

// A flag option keeps what it was given; a value whose low 32 bits are zero still counts
// as set.
BOOL ToBool(uintptr_t dwValue) {
    BOOL b = static_cast<BOOL>(dwValue);
    return (b == 0 && dwValue != 0) ? TRUE : b;
}

} // namespace

void CTraceLog::CreateConsole() {
    if (m_hConsole)
        return;
    // The platform makes the window (size, title, Close greyed) and leaves it hidden.
    m_hConsole = pc::sys::ConsoleCreate(m_szModuleName);
}

BOOL CTraceLog::SetOption(DWORD nOption, DWORD dwParam, uintptr_t dwValue) {
    if (nOption > kLastOption)
        return FALSE;
    const auto* lpszValue = reinterpret_cast<const wchar_t*>(dwValue);
    pc::sys::Lock lock(m_csLog);
    switch (nOption) {
    case LOG_OPTION_DIRECTORY:
        return SetLogDirectory(dwParam, lpszValue);
    case LOG_OPTION_FILE_NAME:
        if (lpszValue == nullptr)
            return FALSE;
        // A name too long is kept cut for GetOption, and Open refuses to name a file by it.
        CopyPath(m_szFileName, lpszValue);
        m_bFileNameCut = wcsnlen(lpszValue, pc::sys::kMaxPath) == pc::sys::kMaxPath;
        return TRUE;
    case LOG_OPTION_BYTES_PER_LINE:
        m_dwBytesPerLine = (dwValue == 0 || dwValue > 16) ? 16 : static_cast<DWORD>(dwValue);
        return TRUE;
    case LOG_OPTION_TIMESTAMP:
        m_bTimestamp = ToBool(dwValue);
        return TRUE;
    case LOG_OPTION_OFFSET:
        m_bOffset = ToBool(dwValue);
        return TRUE;
    case LOG_OPTION_ASCII:
        m_bAscii = ToBool(dwValue);
        return TRUE;
    case LOG_OPTION_CONSOLE:
        return SetConsoleMode(dwValue);
    case LOG_OPTION_DATA_EXT:
        if (lpszValue == nullptr || wcsnlen(lpszValue, pc::sys::kMaxPath) >= pc::sys::kMaxPath)
            return FALSE;
        CopyPath(m_szDataExt, lpszValue);
        return TRUE;
    case LOG_OPTION_MAX_FILE_SIZE:
        // A limit beyond 32 bits stays the largest limit rather than wrapping to a small one
        // (std::min: with 32-bit pointers the value always fits, and a comparison would warn).
        m_dwMaxFileSize = static_cast<DWORD>(std::min<uint64_t>(dwValue, 0xFFFFFFFFu));
        return TRUE;
    default:
        return FALSE;
    }
}

// Option 0: the directory itself (3), or "Log" (and a subdirectory) below the host
// executable's directory (1) or the temporary directory (2). The caller holds the lock.
BOOL CTraceLog::SetLogDirectory(DWORD dwParam, const wchar_t* lpszValue) {
    if (dwParam == 3) {
        if (lpszValue == nullptr)
            return FALSE;
        CopyPath(m_szLogDir, lpszValue);
        return TRUE;
    }
    if (dwParam != 1 && dwParam != 2)
        return FALSE;
    wchar_t szBase[pc::sys::kMaxPath];
    if (dwParam == 1) {
        GetHostDirectory(szBase);
    } else {
        if (!pc::sys::GetTempDirectory(szBase, pc::sys::kMaxPath))
            CopyPath(szBase, L".");
        // The temporary directory comes with its separator; one is added below.
        size_t n = std::wcslen(szBase);
        if (n > 1 && pc::sys::IsPathSeparator(szBase[n - 1]))
            szBase[n - 1] = L'\0';
    }
    const wchar_t chSep = pc::sys::PathSeparator();
    if (lpszValue == nullptr)
        pc::sys::FormatWide(m_szLogDir, pc::sys::kMaxPath, L"%s%c%s", szBase, chSep, L"Log");
    else
        pc::sys::FormatWide(m_szLogDir, pc::sys::kMaxPath, L"%s%c%s%c%s", szBase, chSep, L"Log",
                            chSep, lpszValue);
    return TRUE;
}

// Option 6: 0 frees the console, 1 and 2 make one if there is none and show or hide it.
// The caller holds the lock.
BOOL CTraceLog::SetConsoleMode(uintptr_t dwValue) {
    if (dwValue == 0) {
        m_bConsole = FALSE;
        m_hConsole.Reset();
        return TRUE;
    }
    if (dwValue != 1 && dwValue != 2)
        return FALSE;
    m_bConsole = TRUE;
    CreateConsole();
    if (m_hConsole)
        pc::sys::ConsoleShow(m_hConsole, dwValue == 1);
    return TRUE;
}

BOOL CTraceLog::GetOption(DWORD nOption, DWORD dwParam, void* pValue) {
    (void)dwParam;
    // Only a missing buffer can be seen here; its size is the caller's promise (260 wchar_t
    // for the string options, 4 bytes for the others: constants.h).
    if (nOption > kLastOption || pValue == nullptr)
        return FALSE;
    auto* lpszOut = static_cast<wchar_t*>(pValue);
    auto* pdwOut = static_cast<DWORD*>(pValue);
    pc::sys::Lock lock(m_csLog);
    switch (nOption) {
    case LOG_OPTION_DIRECTORY:
        CopyPath(lpszOut, m_szLogDir);
        return TRUE;
    case LOG_OPTION_FILE_NAME:
        CopyPath(lpszOut, m_szFileName);
        return TRUE;
    case LOG_OPTION_DATA_EXT:
        CopyPath(lpszOut, m_szDataExt[0] != L'\0' ? m_szDataExt : L".bin");
        return TRUE;
    case LOG_OPTION_BYTES_PER_LINE:
        *pdwOut = m_dwBytesPerLine;
        return TRUE;
    case LOG_OPTION_TIMESTAMP:
        *pdwOut = m_bTimestamp != 0 ? 1 : 0;
        return TRUE;
    case LOG_OPTION_OFFSET:
        *pdwOut = m_bOffset != 0 ? 1 : 0;
        return TRUE;
    case LOG_OPTION_ASCII:
        *pdwOut = m_bAscii != 0 ? 1 : 0;
        return TRUE;
    case LOG_OPTION_CONSOLE:
        *pdwOut = m_bConsole != 0 ? 1 : 0;
        return TRUE;
    case LOG_OPTION_MAX_FILE_SIZE:
        *pdwOut = m_dwMaxFileSize;
        return TRUE;
    default:
        return FALSE;
    }
}
