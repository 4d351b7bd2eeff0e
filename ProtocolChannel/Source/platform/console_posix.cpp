// The log's console on POSIX: there is no console window to make, so standard error
// stands in for it. The handle is a private duplicate of descriptor 2, so freeing the
// console never closes the process's standard error.
#include "console.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pc {

ConsoleHandle ConsoleCreate(const wchar_t* lpszTitle) {
    (void)lpszTitle; // standard error has no title
    int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    return fd < 0 ? kInvalidConsole : static_cast<ConsoleHandle>(fd);
}

void ConsoleShow(ConsoleHandle hConsole, bool bShow) {
    (void)hConsole;
    (void)bShow;
}

bool ConsoleWrite(ConsoleHandle hConsole, const void* pData, uint32_t dwSize,
                  uint32_t* pdwWritten) {
    if (pdwWritten != nullptr)
        *pdwWritten = 0;
    if (hConsole == kInvalidConsole || (pData == nullptr && dwSize != 0))
        return false;
    const char* p = static_cast<const char*>(pData);
    uint32_t dwDone = 0;
    while (dwDone < dwSize) {
        ssize_t n = ::write(static_cast<int>(hConsole), p + dwDone, dwSize - dwDone);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        dwDone += static_cast<uint32_t>(n);
    }
    if (pdwWritten != nullptr)
        *pdwWritten = dwDone;
    return dwDone == dwSize;
}

void ConsoleFree(ConsoleHandle hConsole) {
    if (hConsole != kInvalidConsole)
        ::close(static_cast<int>(hConsole));
}

} // namespace pc
