// SPDX-License-Identifier: Apache-2.0
// CFdLink: reading, writing and cancelling a non-blocking descriptor through poll().
#include "fdlink_posix.h"

#include "platform/error.h"
#include "platform/sync.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace commchan {

bool MakeNonBlocking(int nFd) {
    int nFlags = ::fcntl(nFd, F_GETFL);
    if (nFlags < 0 || ::fcntl(nFd, F_SETFL, nFlags | O_NONBLOCK) < 0)
        return false;
    int nFdFlags = ::fcntl(nFd, F_GETFD);
    return nFdFlags >= 0 && ::fcntl(nFd, F_SETFD, nFdFlags | FD_CLOEXEC) >= 0;
}

CFdLink::~CFdLink() {
    Close();
}

bool CFdLink::Adopt(pc::sys::posix::UniqueFd fd, DWORD* pdwError) {
    pc::sys::posix::UniqueFd cancelRead;
    pc::sys::posix::UniqueFd cancelWrite;
    if (!MakeNonBlocking(fd.Get()) || !pc::sys::posix::OpenPipe(&cancelRead, &cancelWrite)) {
        *pdwError = static_cast<DWORD>(errno);
        return false;
    }
    if (!MakeNonBlocking(cancelRead.Get()) || !MakeNonBlocking(cancelWrite.Get())) {
        *pdwError = static_cast<DWORD>(errno);
        return false;
    }
    m_fd = std::move(fd);
    m_cancelRead = std::move(cancelRead);
    m_cancelWrite = std::move(cancelWrite);
    return true;
}

void CFdLink::Cancel() {
    if (!m_cancelWrite)
        return;
    // The byte is never read back: the pipe stays readable, so every later wait is
    // cancelled too. A full pipe (EAGAIN) is already readable, which is all we need.
    const char cByte = 1;
    ssize_t nIgnored;
    do {
        nIgnored = ::write(m_cancelWrite.Get(), &cByte, 1);
    } while (nIgnored < 0 && errno == EINTR);
}

void CFdLink::Close() {
    m_fd.Reset();
    m_cancelRead.Reset();
    m_cancelWrite.Reset();
}

CFdLink::Wait CFdLink::WaitFor(short nEvents, short* pnRevents, DWORD* pdwError, int nTimeoutMs) {
    if (!m_fd) {
        *pdwError = EBADF;
        return Wait::Failed;
    }
    pollfd aPoll[2] = {{m_fd.Get(), nEvents, 0}, {m_cancelRead.Get(), POLLIN, 0}};
    for (;;) {
        int nReady = ::poll(aPoll, 2, nTimeoutMs);
        if (nReady < 0) {
            if (errno == EINTR)
                continue;
            *pdwError = static_cast<DWORD>(errno);
            return Wait::Failed;
        }
        if (nReady == 0)
            return Wait::TimedOut;
        if (aPoll[1].revents != 0)
            return Wait::Cancelled;
        if (aPoll[0].revents & POLLNVAL) {
            *pdwError = EBADF;
            return Wait::Failed;
        }
        if (aPoll[0].revents != 0) {
            *pnRevents = aPoll[0].revents;
            return Wait::Ready;
        }
    }
}

LinkResult CFdLink::ReadSome(void* pBuffer, size_t nCapacity) {
    for (;;) {
        short nRevents = 0;
        DWORD dwError = 0;
        switch (WaitFor(POLLIN, &nRevents, &dwError)) {
        case Wait::Cancelled:
            return {LinkStatus::Cancelled, 0, 0};
        case Wait::Failed:
            return {LinkStatus::Failed, 0, dwError};
        case Wait::Ready:
        case Wait::TimedOut: // not without a limit
            break;
        }
        ssize_t nRead = ::read(m_fd.Get(), pBuffer, nCapacity);
        if (nRead > 0)
            return {LinkStatus::Data, static_cast<size_t>(nRead), 0};
        if (nRead == 0)
            return {LinkStatus::PeerEnded, 0, 0};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A hang-up with nothing left to read would wake poll forever: it is the end.
            if (nRevents & POLLHUP)
                return {LinkStatus::PeerEnded, 0, 0};
            continue;
        }
        return {LinkStatus::Failed, 0, static_cast<DWORD>(errno)};
    }
}

ssize_t CFdLink::WriteOnce(const void* pData, size_t nSize) {
    return ::write(m_fd.Get(), pData, nSize);
}

LinkResult CFdLink::WriteAll(const void* pData, size_t nSize, DWORD dwTimeoutMs) {
    if (!m_fd)
        return {LinkStatus::Failed, 0, EBADF};
    using Clock = std::chrono::steady_clock;
    const bool bLimited = dwTimeoutMs != pc::sys::kInfinite;
    const auto deadline = Clock::now() + std::chrono::milliseconds(bLimited ? dwTimeoutMs : 0);
    const char* pNext = static_cast<const char*>(pData);
    size_t nLeft = nSize;
    while (nLeft > 0) {
        ssize_t nWritten = WriteOnce(pNext, nLeft);
        if (nWritten > 0) {
            pNext += nWritten;
            nLeft -= static_cast<size_t>(nWritten);
            continue;
        }
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return {LinkStatus::Failed, nSize - nLeft, static_cast<DWORD>(errno)};
        // Nothing taken: wait until the link can take more, the time is up, or the channel
        // closes.
        int nWaitMs = -1;
        if (bLimited) {
            auto nLeftMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (nLeftMs <= 0)
                return {LinkStatus::TimedOut, nSize - nLeft,
                        pc::sys::ErrorCode(pc::sys::ErrorKind::Timeout)};
            nWaitMs = nLeftMs > INT_MAX ? INT_MAX : static_cast<int>(nLeftMs);
        }
        short nRevents = 0;
        DWORD dwError = 0;
        switch (WaitFor(POLLOUT, &nRevents, &dwError, nWaitMs)) {
        case Wait::Cancelled:
            return {LinkStatus::Cancelled, nSize - nLeft, 0};
        case Wait::Failed:
            return {LinkStatus::Failed, nSize - nLeft, dwError};
        case Wait::TimedOut:
            return {LinkStatus::TimedOut, nSize - nLeft,
                    pc::sys::ErrorCode(pc::sys::ErrorKind::Timeout)};
        case Wait::Ready:
            break;
        }
    }
    return {LinkStatus::Data, nSize, 0};
}

} // namespace commchan
