// SPDX-License-Identifier: Apache-2.0
#include "netsocket.h"

#include "deadline.h"
#include "tcppeer.h"
#include "tcppeer_state.h"

#include "platform/fd_posix.h"
#include "platform/sync.h"
#include "platform/thread.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Without traffic for this long the peer gives up, so a broken test cannot hang it.
constexpr int kIdleLimitMs = 30000;

// Adds O_NONBLOCK to the flags already set instead of replacing them.
bool SetNonBlocking(int nFd) {
    int nFlags = ::fcntl(nFd, F_GETFL);
    return nFlags >= 0 && ::fcntl(nFd, F_SETFL, nFlags | O_NONBLOCK) == 0;
}

using pc::sys::posix::UniqueFd;

} // namespace

// The peer's thread goes through Run: accept one connection, publish it in conn, wait for the
// resume byte if held, then append what arrives to received. Each of its polls also watches the
// cancel pipe, which is how StopThread can end it at any stage. The settings are read without the
// mutex, so they must be in place before Start.
struct CTcpPeer::Impl : CTcpPeerState {
    UniqueFd listener;
    // The cancel byte is never read, so the pipe stays readable and whichever poll comes next sees
    // it.
    UniqueFd cancelRead, cancelWrite;
    // A resume byte written before the thread reaches WaitResume stays in the pipe and still
    // counts.
    UniqueFd resumeRead, resumeWrite;
    int nReceiveBuffer = 0;
    bool bHold = false;
    uint16_t wPort = 0;
    uint32_t dwAcceptTimeoutMs = 0;
    std::unique_ptr<pc::sys::Thread> pThread;

    UniqueFd conn; // under mutex

    static unsigned Main(void* pArg) {
        static_cast<Impl*>(pArg)->Run();
        return 0;
    }

    void Run() {
        UniqueFd accepted = Accept();
        if (!accepted)
            return;
        // Ownership moves to conn below, but the thread goes on using the number. It stays valid
        // because TakeConnection ends the thread before giving conn away.
        const int nConnFd = accepted.Get();
        {
            std::lock_guard<std::mutex> lock(mutex);
            conn = std::move(accepted);
            bConnected = true;
        }
        cv.notify_all();
        // The connection is already reported, so a test can fill the socket while nothing is read
        // and look at QueuedBytes.
        if (bHold && !WaitResume())
            return;
        uint8_t abyBuffer[64 * 1024];
        for (;;) {
            pollfd aPoll[2] = {{nConnFd, POLLIN, 0}, {cancelRead.Get(), POLLIN, 0}};
            int nReady = ::poll(aPoll, 2, kIdleLimitMs);
            if (nReady < 0 && errno == EINTR)
                continue;
            // Cancel wins over data that is ready, which then stays unread. An idle time-out ends
            // the thread too, without setting bStreamEnded.
            if (nReady <= 0 || aPoll[1].revents != 0)
                return;
            ssize_t nGot = ::recv(nConnFd, abyBuffer, sizeof(abyBuffer), 0);
            // Readiness can be gone by the time of recv on the non-blocking socket; go back to
            // poll.
            if (nGot < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            // Zero is the end of the stream and a negative result a failure; both count as ended,
            // so WaitStreamEnd does not sit out its deadline.
            if (nGot > 0) {
                received.insert(received.end(), abyBuffer, abyBuffer + nGot);
            } else {
                bStreamEnded = true;
            }
            cv.notify_all();
            if (nGot <= 0)
                return;
        }
    }

    bool WaitResume() {
        for (;;) {
            pollfd aPoll[2] = {{resumeRead.Get(), POLLIN, 0}, {cancelRead.Get(), POLLIN, 0}};
            int nReady = ::poll(aPoll, 2, kIdleLimitMs);
            if (nReady < 0 && errno == EINTR)
                continue;
            // False on a time-out, a poll failure or a cancel, even when the resume byte is there
            // as well.
            return nReady > 0 && aPoll[1].revents == 0;
        }
    }

    UniqueFd Accept() {
        // Fixed once, so retries do not stretch the time-out.
        const auto deadline = Clock::now() + std::chrono::milliseconds(dwAcceptTimeoutMs);
        for (;;) {
            pollfd aPoll[2] = {{listener.Get(), POLLIN, 0}, {cancelRead.Get(), POLLIN, 0}};
            int nReady = ::poll(aPoll, 2, pctest::MsLeft(deadline));
            if (nReady < 0 && errno == EINTR)
                continue;
            if (nReady <= 0 || aPoll[1].revents != 0)
                return UniqueFd();
            UniqueFd accepted(::accept(listener.Get(), nullptr, nullptr));
            if (accepted) {
                // Run relies on this: a blocking recv would not notice the cancel pipe.
                SetNonBlocking(accepted.Get());
                return accepted;
            }
            // These errors concern one attempt or one lost caller, so the wait goes on for the
            // next.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                return UniqueFd();
        }
    }

    bool Bind() {
        UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
        if (!socket)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopbackAddress);
        // Port 0 lets the system choose; getsockname then reads the choice back for Port().
        address.sin_port = 0;
        socklen_t nLen = sizeof(address);
        // Set on the listening socket, so the accepted one starts with it (and a small
        // window) from its first byte.
        if (nReceiveBuffer > 0)
            ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &nReceiveBuffer,
                         sizeof(nReceiveBuffer));
        if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &nLen) != 0)
            return false;
        // Handed over at the very end, so a failed Bind leaves listener empty and Start can be
        // tried again.
        listener = std::move(socket);
        wPort = ntohs(address.sin_port);
        return true;
    }

    void StopThread() {
        if (!pThread)
            return;
        const char cByte = 1;
        ssize_t nIgnored = ::write(cancelWrite.Get(), &cByte, 1);
        (void)nIgnored;
        // No limit is needed for the polls, since each of them wakes on the cancel byte.
        pThread->Wait(pc::sys::kInfinite);
        pThread.reset();
    }

    // Takes the connection out of the peer once its thread has ended.
    UniqueFd TakeConnection() {
        // First the thread, then the descriptor: closing it earlier could leave the thread polling
        // a number the system has given to another file.
        StopThread();
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(conn);
    }
};

CTcpPeer::CTcpPeer() : m_pImpl(std::make_unique<Impl>()) {}

CTcpPeer::~CTcpPeer() {
    Stop();
}

bool CTcpPeer::Start(uint32_t dwAcceptTimeoutMs) {
    Impl& impl = *m_pImpl;
    // A listener from an earlier Start or from ReservePort makes this fail.
    if (impl.listener || !impl.Bind())
        return false;
    // Non-blocking, because a caller may vanish between poll and accept, and accept would then
    // block past the deadline.
    if (::listen(impl.listener.Get(), 4) != 0 || !SetNonBlocking(impl.listener.Get()) ||
        !pc::sys::posix::OpenPipe(&impl.cancelRead, &impl.cancelWrite) ||
        !pc::sys::posix::OpenPipe(&impl.resumeRead, &impl.resumeWrite)) {
        impl.listener.Reset();
        return false;
    }
    // Set before the thread exists, since Accept reads it without the lock.
    impl.dwAcceptTimeoutMs = dwAcceptTimeoutMs;
    impl.pThread = pc::sys::Thread::Start(&Impl::Main, &impl);
    return impl.pThread != nullptr;
}

void CTcpPeer::SetReceiveBuffer(int nBytes) {
    m_pImpl->nReceiveBuffer = nBytes;
}

void CTcpPeer::HoldReceiving() {
    m_pImpl->bHold = true;
}

void CTcpPeer::ResumeReceiving() {
    const char cByte = 1;
    // Before Start there is no pipe, and the call does nothing.
    if (m_pImpl->resumeWrite) {
        ssize_t nIgnored = ::write(m_pImpl->resumeWrite.Get(), &cByte, 1);
        (void)nIgnored;
    }
}

bool CTcpPeer::ReservePort() {
    return !m_pImpl->listener && m_pImpl->Bind();
}

uint16_t CTcpPeer::Port() const {
    return m_pImpl->wPort;
}

// One deadline covers both steps: of 10000 ms, 3000 spent waiting for the connection leave about
// 7000 for sending.
bool CTcpPeer::Send(const void* pData, size_t nSize, uint32_t dwTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    if (!WaitConnected(dwTimeoutMs))
        return false;
    int nFd;
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutex);
        nFd = m_pImpl->conn.Get();
    }
    // bConnected stays true after CloseConnection, so a missing connection shows only here.
    if (nFd < 0)
        return false;
    // Sent without the mutex, so the peer's thread can store incoming bytes meanwhile.
    return pctest::net::SendAllFor(nFd, pData, nSize, pctest::MsLeft(deadline));
}

size_t CTcpPeer::QueuedBytes() const {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    int nQueued = 0;
    if (!m_pImpl->conn || ::ioctl(m_pImpl->conn.Get(), FIONREAD, &nQueued) != 0)
        return 0;
    return static_cast<size_t>(nQueued);
}

void CTcpPeer::ShutdownSend() {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    if (m_pImpl->conn)
        ::shutdown(m_pImpl->conn.Get(), SHUT_WR);
}

void CTcpPeer::CloseConnection() {
    m_pImpl->TakeConnection().Reset();
}

void CTcpPeer::AbortConnection() {
    // The linger option is set on this local owner, whose destructor then does the closing.
    UniqueFd conn = m_pImpl->TakeConnection();
    if (!conn)
        return;
    // A zero linger time turns close into a reset.
    linger noLinger{1, 0};
    ::setsockopt(conn.Get(), SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
}

void CTcpPeer::Stop() {
    Impl& impl = *m_pImpl;
    // Ends the thread first, as it uses the listener and pipes closed below.
    impl.TakeConnection().Reset();
    impl.listener.Reset();
    impl.cancelRead.Reset();
    impl.cancelWrite.Reset();
    impl.resumeRead.Reset();
    impl.resumeWrite.Reset();
}

CTcpPeerState& CTcpPeer::State() const {
    return *m_pImpl;
}
