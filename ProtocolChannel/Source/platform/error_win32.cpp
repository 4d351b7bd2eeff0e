// SPDX-License-Identifier: Apache-2.0
// The library's own failure reasons as Win32 error codes, and the system's words for a code.
#include "error.h"

#include "win32_support.h"

#include <cwchar>

namespace pc::sys {

uint32_t ErrorCode(ErrorKind eKind) {
    switch (eKind) {
    case ErrorKind::Timeout:
        return ERROR_TIMEOUT;
    case ErrorKind::BrokenPipe:
        return ERROR_BROKEN_PIPE;
    case ErrorKind::Cancelled:
        return ERROR_OPERATION_ABORTED;
    case ErrorKind::NotOpen:
        return ERROR_DEVICE_NOT_CONNECTED;
    case ErrorKind::AlreadyOpen:
        return ERROR_ALREADY_INITIALIZED;
    case ErrorKind::Unsupported:
        return ERROR_NOT_SUPPORTED;
    case ErrorKind::NoMemory:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ErrorKind::NotReady:
        return ERROR_NOT_READY;
    case ErrorKind::Overrun:
        return WSAENOBUFS;
    case ErrorKind::Invalid:
        break;
    }
    return ERROR_INVALID_PARAMETER;
}

uint32_t ThreadError() {
    return ::GetLastError();
}

void SetThreadError(uint32_t dwError) {
    ::SetLastError(dwError);
}

size_t ErrorText(uint32_t dwError, wchar_t* lpszText, size_t cchText) {
    if (lpszText == nullptr || cchText == 0)
        return 0;
    // FormatMessageW fails rather than cut a message that does not fit: it gets room enough.
    wchar_t szWords[512];
    DWORD cch = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, dwError, 0, szWords, 512, nullptr);
    // The system's messages end with a full stop and a line end; a line of ours goes on.
    while (cch > 0 && (szWords[cch - 1] == L'\r' || szWords[cch - 1] == L'\n' ||
                       szWords[cch - 1] == L' ' || szWords[cch - 1] == L'.'))
        --cch;
    szWords[cch] = L'\0';
    const wchar_t* lpszWords = cch > 0 ? szWords : L"unknown error";
    size_t n = std::wcslen(lpszWords);
    if (n > cchText - 1)
        n = cchText - 1;
    std::wmemcpy(lpszText, lpszWords, n);
    lpszText[n] = L'\0';
    return n;
}

} // namespace pc::sys
