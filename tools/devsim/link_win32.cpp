// Windows: loopback TCP only. select() cannot watch an event beside the sockets, so a
// wait looks at the wake flag in short steps.
#include "link.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

namespace devsim {

namespace {

constexpr int kStepMs = 20;

bool StartWinsock() {
    static const bool bStarted = [] {
        WSADATA wsa;
        return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    return bStarted;
}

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
    CSocketConnection(SOCKET hSocket, const std::atomic<bool>& bWoken)
        : m_hSocket(hSocket), m_bWoken(bWoken) {}
    ~CSocketConnection() override { ::closesocket(m_hSocket); }

    unsigned Wait(bool bRead, bool bWrite, int nTimeoutMs) override {
        return WaitSocket(m_hSocket, bRead, bWrite, nTimeoutMs, m_bWoken);
    }

    long Read(uint8_t* pBuffer, size_t nSize) override {
        const int n = ::recv(m_hSocket, reinterpret_cast<char*>(pBuffer),
                             static_cast<int>(std::min<size_t>(nSize, 1 << 20)), 0);
        if (n >= 0)
            return n;
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? -1 : 0;
    }

    long Write(const uint8_t* pData, size_t nSize) override {
        const int n = ::send(m_hSocket, reinterpret_cast<const char*>(pData),
                             static_cast<int>(std::min<size_t>(nSize, 1 << 20)), 0);
        if (n >= 0)
            return n;
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    }

private:
    SOCKET m_hSocket;
    const std::atomic<bool>& m_bWoken;
};

class CTcpListener : public CListener {
public:
    ~CTcpListener() override {
        if (m_hSocket != INVALID_SOCKET)
            ::closesocket(m_hSocket);
    }

    bool Open(uint16_t wPort, std::string* pError) {
        if (!StartWinsock()) {
            *pError = "cannot start Winsock";
            return false;
        }
        m_hSocket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (m_hSocket == INVALID_SOCKET) {
            *pError = SocketError("socket");
            return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(wPort);
        int nLen = sizeof(address);
        u_long nNonBlocking = 1;
        if (::bind(m_hSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            *pError = SocketError("cannot listen on 127.0.0.1:" + std::to_string(wPort));
            return false;
        }
        if (::listen(m_hSocket, 1) != 0 ||
            ::getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&address), &nLen) != 0 ||
            ::ioctlsocket(m_hSocket, FIONBIO, &nNonBlocking) != 0) {
            *pError = SocketError("listen");
            return false;
        }
        m_wPort = ntohs(address.sin_port);
        return true;
    }

    std::string Where() const override { return "127.0.0.1:" + std::to_string(m_wPort); }
    uint16_t Port() const override { return m_wPort; }

    std::unique_ptr<CConnection> Accept(int nTimeoutMs) override {
        if ((WaitSocket(m_hSocket, true, false, nTimeoutMs, m_bWoken) & kReadable) == 0)
            return nullptr;
        SOCKET hConn = ::accept(m_hSocket, nullptr, nullptr);
        if (hConn == INVALID_SOCKET)
            return nullptr;
        BOOL bOn = TRUE;
        // Small pieces must leave as small pieces.
        ::setsockopt(hConn, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOn),
                     sizeof(bOn));
        u_long nNonBlocking = 1;
        ::ioctlsocket(hConn, FIONBIO, &nNonBlocking);
        return std::make_unique<CSocketConnection>(hConn, m_bWoken);
    }

    void Wake() override { m_bWoken = true; }

private:
    SOCKET m_hSocket = INVALID_SOCKET;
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
