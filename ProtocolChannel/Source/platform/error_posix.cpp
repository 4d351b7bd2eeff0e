// SPDX-License-Identifier: Apache-2.0
// The library's own failure reasons as errno values, and the system's words for a code.
#include "error.h"

#include "text.h"

#include <cerrno>
#include <cstring>

namespace pc::sys {

namespace {

// strerror_r is the XSI one (an int) or the GNU one (the text, maybe not in the buffer).
[[maybe_unused]] const char* TextOf(int nResult, const char* lpszBuffer) {
    return nResult == 0 ? lpszBuffer : nullptr;
}
[[maybe_unused]] const char* TextOf(const char* lpszResult, const char*) {
    return lpszResult;
}

} // namespace

uint32_t ErrorCode(ErrorKind eKind) {
    switch (eKind) {
    case ErrorKind::Timeout:
        return ETIMEDOUT;
    case ErrorKind::BrokenPipe:
        return EPIPE;
    case ErrorKind::Cancelled:
        return ECANCELED;
    case ErrorKind::NotOpen:
        return ENOTCONN;
    case ErrorKind::AlreadyOpen:
        return EISCONN;
    case ErrorKind::Unsupported:
        return ENOTSUP;
    case ErrorKind::NoMemory:
        return ENOMEM;
    case ErrorKind::NotReady:
        return EAGAIN;
    case ErrorKind::Overrun:
        return ENOBUFS;
    case ErrorKind::Invalid:
        break;
    }
    return EINVAL;
}

uint32_t ThreadError() {
    return static_cast<uint32_t>(errno);
}

void SetThreadError(uint32_t dwError) {
    errno = static_cast<int>(dwError);
}

size_t ErrorText(uint32_t dwError, wchar_t* lpszText, size_t cchText) {
    if (lpszText == nullptr || cchText == 0)
        return 0;
    char szBuffer[256];
    szBuffer[0] = '\0';
    const char* lpszWords =
        TextOf(strerror_r(static_cast<int>(dwError), szBuffer, sizeof szBuffer), szBuffer);
    // glibc words a number it does not know "Unknown error <n>": that says nothing more.
    if (lpszWords == nullptr || lpszWords[0] == '\0' ||
        std::strncmp(lpszWords, "Unknown error", 13) == 0)
        lpszWords = "unknown error";
    return NarrowToWide(lpszWords, lpszText, cchText);
}

} // namespace pc::sys
