// SPDX-License-Identifier: Apache-2.0
// UniqueFd: a POSIX file descriptor owned by ScopedHandle (-1 is none).
#ifndef PC_PLATFORM_FD_POSIX_H
#define PC_PLATFORM_FD_POSIX_H

#ifdef _WIN32
#error "fd_posix.h belongs to the POSIX backends"
#endif

#include "platform/handle.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

namespace pc::sys::posix {

struct FdTraits {
    using Handle = int;
    static constexpr int Invalid() { return -1; }
    static bool IsValid(int nFd) { return nFd >= 0; }
    // No retry on EINTR: on Linux the descriptor is gone whatever close reports.
    static void Close(int nFd) { ::close(nFd); }
};

using UniqueFd = ScopedHandle<FdTraits>;

// A pipe's two ends, each with its owner; false (errno set, both left empty) on failure.
inline bool OpenPipe(UniqueFd* pRead, UniqueFd* pWrite) {
    int anPipe[2];
    if (::pipe(anPipe) != 0)
        return false;
    pRead->Reset(anPipe[0]);
    pWrite->Reset(anPipe[1]);
    return true;
}

// Writes all of the bytes, continuing short writes and those a signal cut; stops at the
// first failure. *pdwWritten (may be null) receives the count written.
inline bool WriteFully(int nFd, const void* pData, uint32_t dwSize, uint32_t* pdwWritten) {
    const char* p = static_cast<const char*>(pData);
    uint32_t dwDone = 0;
    while (dwDone < dwSize) {
        ssize_t n = ::write(nFd, p + dwDone, dwSize - dwDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        dwDone += static_cast<uint32_t>(n);
    }
    if (pdwWritten != nullptr)
        *pdwWritten = dwDone;
    return dwDone == dwSize;
}

} // namespace pc::sys::posix

#endif // PC_PLATFORM_FD_POSIX_H
