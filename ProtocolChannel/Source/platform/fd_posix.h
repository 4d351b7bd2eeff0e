// UniqueFd: a POSIX file descriptor owned by ScopedHandle (-1 is none).
#ifndef PC_PLATFORM_FD_POSIX_H
#define PC_PLATFORM_FD_POSIX_H

#ifdef _WIN32
#error "fd_posix.h belongs to the POSIX backends"
#endif

#include "platform/handle.h"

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

} // namespace pc::sys::posix

#endif // PC_PLATFORM_FD_POSIX_H
