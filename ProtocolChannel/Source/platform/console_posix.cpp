// SPDX-License-Identifier: Apache-2.0
// The log's console on POSIX: there is no console window to make, so standard error
// stands in for it. The handle is a private duplicate of descriptor 2, so letting the
// console go never closes the process's standard error.
#include "console.h"

#include "fd_posix.h"

#include <fcntl.h>
#include <unistd.h>

namespace pc::sys {

void ConsoleTraits::Close(intptr_t hConsole) {
    posix::FdTraits::Close(static_cast<int>(hConsole));
}

ConsoleHandle ConsoleCreate(const wchar_t* lpszTitle) {
    (void)lpszTitle; // standard error has no title
    int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    return ConsoleHandle(fd < 0 ? ConsoleTraits::Invalid() : static_cast<intptr_t>(fd));
}

void ConsoleShow(const ConsoleHandle& hConsole, bool bShow) {
    (void)hConsole;
    (void)bShow;
}

bool ConsoleWrite(const ConsoleHandle& hConsole, const void* pData, uint32_t dwSize,
                  uint32_t* pdwWritten) {
    if (pdwWritten != nullptr)
        *pdwWritten = 0;
    if (!hConsole || (pData == nullptr && dwSize != 0))
        return false;
    return posix::WriteFully(static_cast<int>(hConsole.Get()), pData, dwSize, pdwWritten);
}

} // namespace pc::sys
