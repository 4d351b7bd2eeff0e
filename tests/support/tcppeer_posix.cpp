#include "netsocket.h"
#include "tcppeer.h"
#include "tcppeer_state.h"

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

namespace {

using Clock = std::chrono::steady_clock;

// Without traffic for this long the peer gives up, so a broken test cannot hang it.
constexpr int kIdleLimitMs = 30000;

int MsLeft(Clock::time_point deadline) {
    auto nLeft =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return nLeft > 0 ? static_cast<int>(nLeft) : 0;
}

bool SetNonBlocking(int nFd) {
    int nFlags = ::fcntl(nFd, F_GETFL);
    return nFlags >= 0 && ::fcntl(nFd, F_SETFL, nFlags | O_NONBLOCK) == 0;
}

void CloseFd(int* pnFd) {
    if (*pnFd >= 0) {
        ::close(*pnFd);
        *pnFd = -1;
    }
}

} // namespace

struct CTcpPeer::Impl : CTcpPeerState {
    int nListen = -1;
    int anCancel[2] = {-1, -1};
    int anResume[2] = {-1, -1};
    int nReceiveBuffer = 0;
    bool bHold = false;
    uint16_t wPort = 0;
    uint32_t dwAcceptTimeoutMs = 0;
    std::unique_ptr<pc::Thread> pThread;

    int nConn = -1; // under mutex

    static unsigned Main(void* pArg) {
        static_cast<Impl*>(pArg)->Run();
        return 0;
    }

    void Run() {
        int nConnFd = Accept();
        if (nConnFd < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            nConn = nConnFd;
            bConnected = true;
        }
        cv.notify_all();
        if (bHold && !WaitResume())
            return;
        uint8_t abyBuffer[64 * 1024];
        for (;;) {
            pollfd aPoll[2] = {{nConnFd, POLLIN, 0}, {anCancel[0], POLLIN, 0}};
            int nReady = ::poll(aPoll, 2, kIdleLimitMs);
            if (nReady < 0 && errno == EINTR)
                continue;
            if (nReady <= 0 || aPoll[1].revents != 0)
                return;
            ssize_t nGot = ::recv(nConnFd, abyBuffer, sizeof(abyBuffer), 0);
            if (nGot < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            std::lock_guard<std::mutex> lock(mutex);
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
            pollfd aPoll[2] = {{anResume[0], POLLIN, 0}, {anCancel[0], POLLIN, 0}};
            int nReady = ::poll(aPoll, 2, kIdleLimitMs);
            if (nReady < 0 && errno == EINTR)
                continue;
            return nReady > 0 && aPoll[1].revents == 0;
        }
    }

    int Accept() {
        const auto deadline = Clock::now() + std::chrono::milliseconds(dwAcceptTimeoutMs);
        for (;;) {
            pollfd aPoll[2] = {{nListen, POLLIN, 0}, {anCancel[0], POLLIN, 0}};
            int nReady = ::poll(aPoll, 2, MsLeft(deadline));
            if (nReady < 0 && errno == EINTR)
                continue;
            if (nReady <= 0 || aPoll[1].revents != 0)
                return -1;
            int nFd = ::accept(nListen, nullptr, nullptr);
            if (nFd >= 0) {
                SetNonBlocking(nFd);
                return nFd;
            }
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                return -1;
        }
    }

    bool Bind() {
        nListen = ::socket(AF_INET, SOCK_STREAM, 0);
        if (nListen < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopbackAddress);
        address.sin_port = 0;
        socklen_t nLen = sizeof(address);
        // Set on the listening socket, so the accepted one starts with it (and a small
        // window) from its first byte.
        if (nReceiveBuffer > 0)
            ::setsockopt(nListen, SOL_SOCKET, SO_RCVBUF, &nReceiveBuffer, sizeof(nReceiveBuffer));
        if (::bind(nListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(nListen, reinterpret_cast<sockaddr*>(&address), &nLen) != 0) {
            CloseFd(&nListen);
            return false;
        }
        wPort = ntohs(address.sin_port);
        return true;
    }

    void StopThread() {
        if (!pThread)
            return;
        const char cByte = 1;
        ssize_t nIgnored = ::write(anCancel[1], &cByte, 1);
        (void)nIgnored;
        pThread->Wait(pc::kInfinite);
        pThread.reset();
    }

    // Takes the connection out of the peer once its thread has ended.
    int TakeConnection() {
        StopThread();
        std::lock_guard<std::mutex> lock(mutex);
        int nFd = nConn;
        nConn = -1;
        return nFd;
    }
};

CTcpPeer::CTcpPeer() : m_pImpl(std::make_unique<Impl>()) {}

CTcpPeer::~CTcpPeer() {
    Stop();
}

bool CTcpPeer::Start(uint32_t dwAcceptTimeoutMs) {
    Impl& impl = *m_pImpl;
    if (impl.nListen >= 0 || !impl.Bind())
        return false;
    if (::listen(impl.nListen, 4) != 0 || !SetNonBlocking(impl.nListen) ||
        ::pipe(impl.anCancel) != 0 || ::pipe(impl.anResume) != 0) {
        CloseFd(&impl.nListen);
        return false;
    }
    impl.dwAcceptTimeoutMs = dwAcceptTimeoutMs;
    impl.pThread = pc::Thread::Start(&Impl::Main, &impl);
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
    if (m_pImpl->anResume[1] >= 0) {
        ssize_t nIgnored = ::write(m_pImpl->anResume[1], &cByte, 1);
        (void)nIgnored;
    }
}

bool CTcpPeer::ReservePort() {
    return m_pImpl->nListen < 0 && m_pImpl->Bind();
}

uint16_t CTcpPeer::Port() const {
    return m_pImpl->wPort;
}

bool CTcpPeer::Send(const void* pData, size_t nSize, uint32_t dwTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    if (!WaitConnected(dwTimeoutMs))
        return false;
    int nFd;
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutex);
        nFd = m_pImpl->nConn;
    }
    if (nFd < 0)
        return false;
    return pctest::net::SendAllFor(nFd, pData, nSize, MsLeft(deadline));
}

size_t CTcpPeer::QueuedBytes() const {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    int nQueued = 0;
    if (m_pImpl->nConn < 0 || ::ioctl(m_pImpl->nConn, FIONREAD, &nQueued) != 0)
        return 0;
    return static_cast<size_t>(nQueued);
}

void CTcpPeer::ShutdownSend() {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    if (m_pImpl->nConn >= 0)
        ::shutdown(m_pImpl->nConn, SHUT_WR);
}

void CTcpPeer::CloseConnection() {
    int nFd = m_pImpl->TakeConnection();
    CloseFd(&nFd);
}

void CTcpPeer::AbortConnection() {
    int nFd = m_pImpl->TakeConnection();
    if (nFd < 0)
        return;
    // A zero linger time turns close into a reset.
    linger noLinger{1, 0};
    ::setsockopt(nFd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
    CloseFd(&nFd);
}

void CTcpPeer::Stop() {
    int nFd = m_pImpl->TakeConnection();
    CloseFd(&nFd);
    CloseFd(&m_pImpl->nListen);
    CloseFd(&m_pImpl->anCancel[0]);
    CloseFd(&m_pImpl->anCancel[1]);
    CloseFd(&m_pImpl->anResume[0]);
    CloseFd(&m_pImpl->anResume[1]);
}

CTcpPeerState& CTcpPeer::State() const {
    return *m_pImpl;
}
