#include "error.h"

#include <cerrno>

namespace pc {

uint32_t ErrorCode(ErrorKind eKind) {
    switch (eKind) {
    case ErrorKind::Timeout:
        return ETIMEDOUT;
    case ErrorKind::BrokenPipe:
        return EPIPE;
    case ErrorKind::Cancelled:
        return ECANCELED;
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

} // namespace pc
