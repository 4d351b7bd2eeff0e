// The log's console on POSIX: there is no console window to make, so standard error
// stands in for it. The handle is a private duplicate of descriptor 2, so freeing the
// console never closes the process's standard error.
#include "console.h"
#include "file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pc::sys {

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
    // The stand-in console is a descriptor: written as a file is.
    if (hConsole == kInvalidConsole) {
        if (pdwWritten != nullptr)
            *pdwWritten = 0;
        return false;
    }
    return FileWrite(static_cast<FileHandle>(hConsole), pData, dwSize, pdwWritten);
}

void ConsoleFree(ConsoleHandle hConsole) {
    if (hConsole != kInvalidConsole)
        ::close(static_cast<int>(hConsole));
}

} // namespace pc::sys
