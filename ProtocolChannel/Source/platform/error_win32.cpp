#include "error.h"

#include "win32_support.h"

namespace pc {

uint32_t ErrorCode(ErrorKind eKind) {
    switch (eKind) {
    case ErrorKind::Timeout:
        return ERROR_TIMEOUT;
    case ErrorKind::BrokenPipe:
        return ERROR_BROKEN_PIPE;
    case ErrorKind::Cancelled:
        return ERROR_OPERATION_ABORTED;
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

} // namespace pc
