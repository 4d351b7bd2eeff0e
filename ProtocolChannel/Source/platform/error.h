// SPDX-License-Identifier: Apache-2.0
// The calling thread's last error: errno on POSIX, GetLastError on Windows, so a client
// reads why a call failed the way its platform does. The reasons of this library's own are
// named here once, so no channel code needs to know which system it runs on.
#ifndef PC_PLATFORM_ERROR_H
#define PC_PLATFORM_ERROR_H

#include <cstddef>
#include <cstdint>

namespace pc::sys {

// Why an operation failed, in the platform's own numbers.
enum class ErrorKind {
    Timeout,     // ETIMEDOUT, ERROR_TIMEOUT
    BrokenPipe,  // EPIPE, ERROR_BROKEN_PIPE: the link is closed or has failed
    Cancelled,   // ECANCELED, ERROR_OPERATION_ABORTED: the channel was closed meanwhile
    Invalid,     // EINVAL, ERROR_INVALID_PARAMETER
    NotOpen,     // ENOTCONN, ERROR_DEVICE_NOT_CONNECTED: the channel has no link
    AlreadyOpen, // EISCONN, ERROR_ALREADY_INITIALIZED
    Unsupported, // ENOTSUP, ERROR_NOT_SUPPORTED: an unknown channel type, an operation not offered
    NoMemory,    // ENOMEM, ERROR_NOT_ENOUGH_MEMORY
    NotReady,    // EAGAIN, ERROR_NOT_READY: the device's byte order is not known yet
    Overrun,     // ENOBUFS, WSAENOBUFS: packages were dropped at the receive limit
};

uint32_t ErrorCode(ErrorKind eKind);

uint32_t ThreadError();
void SetThreadError(uint32_t dwError);

// The system's words for an error code (strerror, FormatMessageW), without a line end or a
// closing full stop, cut to fit; "unknown error" when the system has none. Returns the
// characters written.
size_t ErrorText(uint32_t dwError, wchar_t* lpszText, size_t cchText);

// Keeps the thread's last error across a scope: when the scope ends it is what it was when
// the scope began, or the reason given to Fail. A public call opens one first, so a call
// that succeeds leaves the caller's value alone, and nothing run after a failure (log
// lines, clean-up, other calls into the system) can overwrite the reason it leaves.
class LastErrorScope {
public:
    LastErrorScope() : m_dwError(ThreadError()) {}
    ~LastErrorScope() { SetThreadError(m_dwError); }
    LastErrorScope(const LastErrorScope&) = delete;
    LastErrorScope& operator=(const LastErrorScope&) = delete;

    void Fail(uint32_t dwError) {
        m_dwError = dwError;
        m_bFailed = true;
    }
    void Fail(ErrorKind eKind) { Fail(ErrorCode(eKind)); }
    // The reason a call out of this scope just left (clear it with SetThreadError(0) before
    // that call), or eFallback when it left none.
    void FailWithThreadError(ErrorKind eFallback) {
        uint32_t dwError = ThreadError();
        Fail(dwError != 0 ? dwError : ErrorCode(eFallback));
    }
    // A call that succeeds with news for its caller leaves this, and is no failure.
    void Report(ErrorKind eKind) { m_dwError = ErrorCode(eKind); }
    bool Failed() const { return m_bFailed; }
    uint32_t Error() const { return m_dwError; }

private:
    uint32_t m_dwError;
    bool m_bFailed = false;
};

} // namespace pc::sys

#endif // PC_PLATFORM_ERROR_H
