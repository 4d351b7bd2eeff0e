// SPDX-License-Identifier: Apache-2.0
// Winsock. A wait is woken through a datagram socket connected to itself, which WSAPoll
// watches beside the connections.
#include "tcpserver.h"

#include "win32_lean.h"

#include "socket_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace pchan {

namespace {

using devsim::CSocket;
using devsim::StartWinsock;

std::string SocketError(const std::string& what) {
    return what + ": socket error " + std::to_string(::WSAGetLastError());
}

bool SetNonBlocking(SOCKET hSocket) {
    u_long nOn = 1;
    return ::ioctlsocket(hSocket, FIONBIO, &nOn) == 0;
}

sockaddr_in Address(const Endpoint& where) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(where.dwAddress);
    address.sin_port = htons(where.wPort);
    return address;
}

int Clamp(size_t nSize) {
    return static_cast<int>(std::min<size_t>(nSize, 1 << 20));
}

class CConnection : public CTcpConnection {
public:
    explicit CConnection(SOCKET hSocket) : m_Socket(hSocket) {}

    long Receive(uint8_t* pBuffer, size_t nSize) override {
        const int n = ::recv(m_Socket.Get(), reinterpret_cast<char*>(pBuffer), Clamp(nSize), 0);
        if (n >= 0)
            return n;
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
    }

    long Send(const uint8_t* pData, size_t nSize) override {
        const int n = ::send(m_Socket.Get(), reinterpret_cast<const char*>(pData), Clamp(nSize), 0);
        if (n >= 0)
            return n;
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    }

    intptr_t Handle() const override { return static_cast<intptr_t>(m_Socket.Get()); }

private:
    CSocket m_Socket;
};

class CListener : public CTcpListener {
public:
    bool Open(const Endpoint& where, std::string* pError) {
        const std::string name = where.Text();
        if (!StartWinsock()) {
            *pError = "cannot start Winsock";
            return false;
        }
        m_Socket = std::make_unique<CSocket>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (m_Socket->Get() == INVALID_SOCKET) {
            *pError = SocketError("cannot make a socket");
            return false;
        }
        // Another program may not take the port from under the proxy.
        BOOL bOn = TRUE;
        ::setsockopt(m_Socket->Get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&bOn), sizeof bOn);
        sockaddr_in address = Address(where);
        int nLength = sizeof address;
        if (::bind(m_Socket->Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_Socket->Get(), SOMAXCONN) != 0 ||
            ::getsockname(m_Socket->Get(), reinterpret_cast<sockaddr*>(&address), &nLength) != 0 ||
            !SetNonBlocking(m_Socket->Get())) {
            *pError = SocketError("cannot listen on " + name);
            return false;
        }
        m_Where = Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
        return true;
    }

    Endpoint Where() const override { return m_Where; }

    std::unique_ptr<CTcpConnection> Accept(Endpoint* pPeer) override {
        sockaddr_in address{};
        int nLength = sizeof address;
        const SOCKET hSocket =
            ::accept(m_Socket->Get(), reinterpret_cast<sockaddr*>(&address), &nLength);
        if (hSocket == INVALID_SOCKET)
            return nullptr;
        auto pConnection = std::make_unique<CConnection>(hSocket);
        SetNonBlocking(hSocket);
        BOOL bOn = TRUE;
        // Answers are small and must leave as they come.
        ::setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOn),
                     sizeof bOn);
        *pPeer = Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
        return pConnection;
    }

    intptr_t Handle() const override { return static_cast<intptr_t>(m_Socket->Get()); }

private:
    std::unique_ptr<CSocket> m_Socket;
    Endpoint m_Where;
};

class CSocketPoller : public CPoller {
public:
    bool Open(std::string* pError) {
        if (!StartWinsock()) {
            *pError = "cannot start Winsock";
            return false;
        }
        m_Wake = std::make_unique<CSocket>(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
        sockaddr_in address = Address(Endpoint{0x7F000001, 0});
        int nLength = sizeof address;
        if (m_Wake->Get() == INVALID_SOCKET ||
            ::bind(m_Wake->Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(m_Wake->Get(), reinterpret_cast<sockaddr*>(&address), &nLength) != 0 ||
            ::connect(m_Wake->Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            !SetNonBlocking(m_Wake->Get())) {
            *pError = SocketError("cannot make the wake socket");
            return false;
        }
        return true;
    }

    bool Wait(std::vector<Entry>& entries, int nTimeoutMs) override {
        m_Polled.resize(entries.size() + 1);
        m_Polled[0] = WSAPOLLFD{m_Wake->Get(), POLLRDNORM, 0};
        for (size_t i = 0; i < entries.size(); ++i) {
            SHORT nEvents = 0;
            if (entries[i].nWanted & kPollRead)
                nEvents |= POLLRDNORM;
            if (entries[i].nWanted & kPollWrite)
                nEvents |= POLLWRNORM;
            m_Polled[i + 1] = WSAPOLLFD{static_cast<SOCKET>(entries[i].hHandle), nEvents, 0};
        }
        const int nReady = ::WSAPoll(m_Polled.data(), static_cast<ULONG>(m_Polled.size()),
                                     nTimeoutMs < 0 ? 0 : nTimeoutMs);
        for (size_t i = 0; i < entries.size(); ++i) {
            const SHORT nGot = nReady > 0 ? m_Polled[i + 1].revents : 0;
            entries[i].nReady = ((nGot & POLLRDNORM) ? kPollRead : 0) |
                                ((nGot & POLLWRNORM) ? kPollWrite : 0) |
                                ((nGot & (POLLHUP | POLLERR)) ? kPollHangUp : 0);
        }
        if (nReady <= 0 || (m_Polled[0].revents & POLLRDNORM) == 0)
            return false;
        char aby[64];
        while (::recv(m_Wake->Get(), aby, sizeof aby, 0) > 0) {
        }
        return true;
    }

    void Wake() override {
        const char ch = 1;
        ::send(m_Wake->Get(), &ch, 1, 0);
    }

private:
    std::unique_ptr<CSocket> m_Wake;
    std::vector<WSAPOLLFD> m_Polled;
};

} // namespace

std::unique_ptr<CTcpListener> ListenOn(const Endpoint& where, std::string* pError) {
    return Opened(std::make_unique<CListener>(), where, pError);
}

std::unique_ptr<CPoller> MakePoller(std::string* pError) {
    return Opened(std::make_unique<CSocketPoller>(), pError);
}

} // namespace pchan
