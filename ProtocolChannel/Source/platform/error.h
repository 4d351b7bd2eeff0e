// The calling thread's last error: errno on POSIX, GetLastError on Windows, so a client
// reads why a call failed the way its platform does.
#ifndef PC_PLATFORM_ERROR_H
#define PC_PLATFORM_ERROR_H

#include <cstdint>

namespace pc {

// Why an operation failed, in the platform's own numbers.
enum class ErrorKind {
    Timeout,    // ETIMEDOUT, ERROR_TIMEOUT
    BrokenPipe, // EPIPE, ERROR_BROKEN_PIPE: the link is closed or has failed
    Cancelled,  // ECANCELED, ERROR_OPERATION_ABORTED: the channel was closed meanwhile
    Invalid,    // EINVAL, ERROR_INVALID_PARAMETER
};

uint32_t ErrorCode(ErrorKind eKind);

uint32_t ThreadError();
void SetThreadError(uint32_t dwError);

} // namespace pc

#endif // PC_PLATFORM_ERROR_H
