// SPDX-License-Identifier: Apache-2.0
// Windows: loopback TCP only. select() cannot watch an event beside the sockets, so a
// wait looks at the wake flag in short steps.
#include "devlink.h"

#include "socket_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

namespace devsim {

namespace {

constexpr int kStepMs = 20;

std::string SocketError(const std::string& what) {
    return what + ": socket error " + std::to_string(::WSAGetLastError());
}

unsigned WaitSocket(SOCKET hSocket, bool bRead, bool bWrite, int nTimeoutMs,
                    const std::atomic<bool>& bWoken) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
    for (;;) {
        if (bWoken.load())
            return 0;
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now())
                               .count();
        const long nStep = static_cast<long>(std::clamp<long long>(nLeft, 0, kStepMs));
        fd_set readSet, writeSet, errorSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_ZERO(&errorSet);
        if (bRead)
            FD_SET(hSocket, &readSet);
        if (bWrite)
            FD_SET(hSocket, &writeSet);
        FD_SET(hSocket, &errorSet);
        timeval tv{0, nStep * 1000};
        const int nReady = ::select(0, &readSet, &writeSet, &errorSet, &tv);
        if (nReady > 0) {
            unsigned nBits = 0;
            if (FD_ISSET(hSocket, &readSet))
                nBits |= kReadable;
            if (FD_ISSET(hSocket, &writeSet))
                nBits |= kWritable;
            if (FD_ISSET(hSocket, &errorSet))
                nBits |= kHungUp;
            return nBits;
        }
        if (nReady < 0 || nLeft <= 0)
            return 0;
    }
}

class CSocketConnection : public CConnection {
public:
    CSocketConnection(CSocket socket, const std::atomic<bool>& bWoken)
        : m_Socket(std::move(socket)), m_bWoken(bWoken) {}

    unsigned Wait(bool bRead, bool bWrite, int nTimeoutMs) override {
        return WaitSocket(m_Socket.Get(), bRead, bWrite, nTimeoutMs, m_bWoken);
    }

    long Read(uint8_t* pBuffer, size_t nSize) override {
        const int n = ::recv(m_Socket.Get(), reinterpret_cast<char*>(pBuffer),
                             static_cast<int>(std::min<size_t>(nSize, 1 << 20)), 0);
        if (n >= 0)
            return n;
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? -1 : 0;
    }

    long Write(const uint8_t* pData, size_t nSize) override {
        const int n = ::send(m_Socket.Get(), reinterpret_cast<const char*>(pData),
                             static_cast<int>(std::min<size_t>(nSize, 1 << 20)), 0);
        if (n >= 0)
            return n;
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    }

private:
    CSocket m_Socket;
    const std::atomic<bool>& m_bWoken;
};

class CTcpListener : public CListener {
public:
    bool Open(uint16_t wPort, std::string* pError) {
        if (!StartWinsock()) {
            *pError = "cannot start Winsock";
            return false;
        }
        m_Socket = CSocket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (!m_Socket.Valid()) {
            *pError = SocketError("socket");
            return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(wPort);
        int nLen = sizeof(address);
        u_long nNonBlocking = 1;
        if (::bind(m_Socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            *pError = SocketError("cannot listen on 127.0.0.1:" + std::to_string(wPort));
            return false;
        }
        if (::listen(m_Socket.Get(), 1) != 0 ||
            ::getsockname(m_Socket.Get(), reinterpret_cast<sockaddr*>(&address), &nLen) != 0 ||
            ::ioctlsocket(m_Socket.Get(), FIONBIO, &nNonBlocking) != 0) {
            *pError = SocketError("listen");
            return false;
        }
        m_wPort = ntohs(address.sin_port);
        return true;
    }

    std::string Where() const override { return "127.0.0.1:" + std::to_string(m_wPort); }
    uint16_t Port() const override { return m_wPort; }
    bool Finished() const override { return !m_Socket.Valid(); }
    void StopListening() override { m_Socket = CSocket(); }

    std::unique_ptr<CConnection> Accept(int nTimeoutMs) override {
        if (!m_Socket.Valid() ||
            (WaitSocket(m_Socket.Get(), true, false, nTimeoutMs, m_bWoken) & kReadable) == 0)
            return nullptr;
        CSocket conn(::accept(m_Socket.Get(), nullptr, nullptr));
        if (!conn.Valid())
            return nullptr;
        BOOL bOn = TRUE;
        // Small pieces must leave as small pieces.
        ::setsockopt(conn.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOn),
                     sizeof(bOn));
        u_long nNonBlocking = 1;
        ::ioctlsocket(conn.Get(), FIONBIO, &nNonBlocking);
        return std::make_unique<CSocketConnection>(std::move(conn), m_bWoken);
    }

    void Wake() override { m_bWoken = true; }

private:
    CSocket m_Socket;
    uint16_t m_wPort = 0;
    std::atomic<bool> m_bWoken{false};
};

} // namespace

std::unique_ptr<CListener> ListenTcp(uint16_t wPort, std::string* pError) {
    auto pListener = std::make_unique<CTcpListener>();
    if (!pListener->Open(wPort, pError))
        return nullptr;
    return pListener;
}

std::unique_ptr<CListener> OpenTerminal(std::string* pError) {
    *pError = "pseudo-terminals are not available on Windows; use --tcp";
    return nullptr;
}

} // namespace devsim
