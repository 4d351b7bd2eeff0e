// SPDX-License-Identifier: Apache-2.0
// The loopback TCP peer on Winsock: the same behaviour as on POSIX, with an event that
// the socket signals (WSAEventSelect) next to a cancel event in place of poll and a pipe.
#include "netsocket.h"

#include "deadline.h"
#include "tcppeer.h"
#include "tcppeer_state.h"

#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/win32_support.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;
using pc::sys::win32::UniqueHandle;
using pc::sys::win32::UniqueSocket;

// Without traffic for this long the peer gives up, so a broken test cannot hang it.
constexpr DWORD kIdleLimitMs = 30000;

bool SetNonBlocking(SOCKET hSocket) {
    u_long nOn = 1;
    return ::ioctlsocket(hSocket, FIONBIO, &nOn) == 0;
}

// Waits for the socket's event or the cancel event; true for the socket.
bool WaitSocketEvent(HANDLE hSocketEvent, HANDLE hCancel, DWORD dwTimeoutMs) {
    // With both events set, the lowest index is returned, so the socket wins over cancel. A
    // time-out or a failed wait gives false, just as cancel does.
    HANDLE ahEvents[2] = {hSocketEvent, hCancel};
    return ::WaitForMultipleObjects(2, ahEvents, FALSE, dwTimeoutMs) == WAIT_OBJECT_0;
}

} // namespace

// The peer's thread goes through Run: accept one connection, publish it in conn, wait for hResume
// if held, then drain the socket into received each time its event fires. Its waits all include
// hCancel, which StopThread sets. The settings are read without the mutex and so belong before
// Start.
struct CTcpPeer::Impl : CTcpPeerState {
    UniqueSocket listenSocket;
    UniqueHandle hCancel;
    UniqueHandle hResume;
    int nReceiveBuffer = 0;
    bool bHold = false;
    uint16_t wPort = 0;
    uint32_t dwAcceptTimeoutMs = 0;
    std::unique_ptr<pc::sys::Thread> pThread;

    UniqueSocket conn; // under mutex

    static unsigned Main(void* pArg) {
        static_cast<Impl*>(pArg)->Run();
        return 0;
    }

    void Run() {
        UniqueSocket accepted = Accept();
        if (!accepted)
            return;
        UniqueHandle hEvent(::WSACreateEvent());
        // Bytes that came before this call are not missed: WSAEventSelect signals the event for
        // data already queued.
        if (!hEvent || ::WSAEventSelect(accepted.Get(), hEvent.Get(), FD_READ | FD_CLOSE) != 0)
            return;
        // The thread keeps using the plain handle after ownership moves to conn; TakeConnection
        // ends the thread before it gives the socket away.
        const SOCKET hConn = accepted.Get();
        {
            std::lock_guard<std::mutex> lock(mutex);
            conn = std::move(accepted);
            bConnected = true;
        }
        cv.notify_all();
        // While held, bytes pile up in the socket where QueuedBytes can see them. With no resume
        // within the idle limit the thread ends and leaves the connection in conn.
        if (bHold && !WaitSocketEvent(hResume.Get(), hCancel.Get(), kIdleLimitMs))
            return;
        char abyBuffer[64 * 1024];
        for (;;) {
            if (!WaitSocketEvent(hEvent.Get(), hCancel.Get(), kIdleLimitMs))
                return;
            // Fetching the events also resets hEvent. Doing it before the drain matters: bytes
            // that arrive during the drain set the event again. The result is not looked at, as
            // recv tells data from the end of the stream.
            WSANETWORKEVENTS events{};
            ::WSAEnumNetworkEvents(hConn, hEvent.Get(), &events);
            // Everything queued now, up to the end of the stream.
            for (;;) {
                int nGot = ::recv(hConn, abyBuffer, sizeof(abyBuffer), 0);
                // Nothing more for now; any other failure falls through and counts as the end of
                // the stream.
                if (nGot < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK)
                    break;
                // Taken per chunk, so waiting tests see progress during a long drain.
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
    }

    UniqueSocket Accept() {
        const auto deadline = Clock::now() + std::chrono::milliseconds(dwAcceptTimeoutMs);
        UniqueHandle hEvent(::WSACreateEvent());
        // This also makes the listener non-blocking, so accept below returns at once when nobody
        // is there.
        if (!hEvent || ::WSAEventSelect(listenSocket.Get(), hEvent.Get(), FD_ACCEPT) != 0)
            return UniqueSocket();
        for (;;) {
            SOCKET hConn = ::accept(listenSocket.Get(), nullptr, nullptr);
            if (hConn != INVALID_SOCKET) {
                // An accepted socket inherits the listener's event selection: drop it, so
                // that the connection can take its own.
                ::WSAEventSelect(hConn, nullptr, 0);
                SetNonBlocking(hConn);
                return UniqueSocket(hConn);
            }
            int nError = ::WSAGetLastError();
            // A caller that reset its connection before being accepted is passed over, and the
            // wait goes on for the next one.
            if (nError != WSAEWOULDBLOCK && nError != WSAECONNRESET)
                return UniqueSocket();
            // The event is reset before accept is tried again, so a caller arriving in between is
            // either accepted or sets it anew. The deadline is fixed, so each round waits only for
            // what is left.
            if (!WaitSocketEvent(hEvent.Get(), hCancel.Get(), pctest::MsLeft(deadline)))
                return UniqueSocket();
            ::ResetEvent(hEvent.Get());
        }
    }

    bool Bind() {
        // Winsock has to be started before the first socket call.
        if (pc::sys::win32::EnsureWinsock() != 0)
            return false;
        listenSocket.Reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (!listenSocket)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopbackAddress);
        // The system picks the port, and getsockname reads it back for Port().
        address.sin_port = 0;
        int nLen = sizeof(address);
        // Set on the listening socket, so the accepted one starts with it (and a small
        // window) from its first byte.
        if (nReceiveBuffer > 0)
            ::setsockopt(listenSocket.Get(), SOL_SOCKET, SO_RCVBUF,
                         reinterpret_cast<const char*>(&nReceiveBuffer), sizeof(nReceiveBuffer));
        if (::bind(listenSocket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
                0 ||
            ::getsockname(listenSocket.Get(), reinterpret_cast<sockaddr*>(&address), &nLen) != 0) {
            // The socket was stored as soon as it was created, so it must be given up here;
            // otherwise Start and ReservePort would take the peer as already bound.
            listenSocket.Reset();
            return false;
        }
        wPort = ntohs(address.sin_port);
        return true;
    }

    void StopThread() {
        if (!pThread)
            return;
        ::SetEvent(hCancel.Get());
        // The thread can also be in the drain loop, which does not look at hCancel; it leaves when
        // the queue is empty or the stream ends.
        pThread->Wait(pc::sys::kInfinite);
        pThread.reset();
    }

    // Takes the connection out of the peer once its thread has ended.
    UniqueSocket TakeConnection() {
        // The thread must be gone before the socket is closed, since it calls recv on the same
        // handle.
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
    // Also false after ReservePort, which leaves its socket here.
    if (impl.listenSocket || !impl.Bind())
        return false;
    // Both events must exist before the thread starts, because its waits use them.
    impl.hCancel = pc::sys::win32::MakeManualEvent();
    impl.hResume = pc::sys::win32::MakeManualEvent();
    if (!impl.hCancel || !impl.hResume || ::listen(impl.listenSocket.Get(), 4) != 0) {
        impl.listenSocket.Reset();
        return false;
    }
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
    // Before Start there is no event to set. Once set, it lets a thread through that only gets to
    // the hold later.
    if (m_pImpl->hResume)
        ::SetEvent(m_pImpl->hResume.Get());
}

bool CTcpPeer::ReservePort() {
    return !m_pImpl->listenSocket && m_pImpl->Bind();
}

uint16_t CTcpPeer::Port() const {
    return m_pImpl->wPort;
}

bool CTcpPeer::Send(const void* pData, size_t nSize, uint32_t dwTimeoutMs) {
    // Shared by both steps: if connecting takes 2000 of 10000 ms, sending has about 8000 left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    if (!WaitConnected(dwTimeoutMs))
        return false;
    SOCKET hConn;
    {
        std::lock_guard<std::mutex> lock(m_pImpl->mutex);
        hConn = m_pImpl->conn.Get();
    }
    // WaitConnected still succeeds after the connection was closed, so the handle itself is
    // checked.
    if (hConn == INVALID_SOCKET)
        return false;
    return pctest::net::SendAllFor(static_cast<pctest::net::Socket>(hConn), pData, nSize,
                                   pctest::MsLeft(deadline));
}

size_t CTcpPeer::QueuedBytes() const {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    u_long nQueued = 0;
    // Only asks for the amount and consumes nothing; without a connection, or on an error, the
    // answer is 0.
    if (!m_pImpl->conn || ::ioctlsocket(m_pImpl->conn.Get(), FIONREAD, &nQueued) != 0)
        return 0;
    return static_cast<size_t>(nQueued);
}

void CTcpPeer::ShutdownSend() {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    // Closes the sending half alone, so the thread goes on receiving.
    if (m_pImpl->conn)
        ::shutdown(m_pImpl->conn.Get(), SD_SEND);
}

void CTcpPeer::CloseConnection() {
    m_pImpl->TakeConnection().Reset();
}

void CTcpPeer::AbortConnection() {
    UniqueSocket conn = m_pImpl->TakeConnection();
    if (!conn)
        return;
    // A zero linger time turns close into a reset.
    linger noLinger{1, 0};
    ::setsockopt(conn.Get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&noLinger),
                 sizeof(noLinger));
    // Closed after the option is set, as the linger setting takes effect at close.
    conn.Reset();
}

void CTcpPeer::Stop() {
    // Joins the thread before the listener and events it waits on are closed; received is left
    // alone.
    m_pImpl->TakeConnection().Reset();
    m_pImpl->listenSocket.Reset();
    m_pImpl->hCancel.Reset();
    m_pImpl->hResume.Reset();
}

CTcpPeerState& CTcpPeer::State() const {
    return *m_pImpl;
}
