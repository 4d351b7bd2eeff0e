// SPDX-License-Identifier: Apache-2.0
#include "tcpserver.h"

#include "fd_posix.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pchan {

namespace {

using devsim::CFd;

bool SetNonBlocking(int nFd) {
    const int nFlags = ::fcntl(nFd, F_GETFL);
    return nFlags >= 0 && ::fcntl(nFd, F_SETFL, nFlags | O_NONBLOCK) == 0 &&
           ::fcntl(nFd, F_SETFD, FD_CLOEXEC) == 0;
}

class CConnection : public CTcpConnection {
public:
    explicit CConnection(int nFd) : m_Fd(nFd) {}

    long Receive(uint8_t* pBuffer, size_t nSize) override {
        for (;;) {
            const ssize_t n = ::recv(m_Fd.Get(), pBuffer, nSize, 0);
            if (n >= 0)
                return static_cast<long>(n);
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
        }
    }

    long Send(const uint8_t* pData, size_t nSize) override {
        for (;;) {
            const ssize_t n = ::send(m_Fd.Get(), pData, nSize, MSG_NOSIGNAL);
            if (n >= 0)
                return static_cast<long>(n);
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        }
    }

    intptr_t Handle() const override { return m_Fd.Get(); }

private:
    CFd m_Fd;
};

class CListener : public CTcpListener {
public:
    bool Open(const Endpoint& where, std::string* pError) {
        const std::string name = where.Text();
        m_Fd = std::make_unique<CFd>(::socket(AF_INET, SOCK_STREAM, 0));
        if (m_Fd->Get() < 0) {
            *pError = std::string("cannot make a socket: ") + std::strerror(errno);
            return false;
        }
        int nOn = 1;
        ::setsockopt(m_Fd->Get(), SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(where.dwAddress);
        address.sin_port = htons(where.wPort);
        socklen_t nLength = sizeof address;
        if (::bind(m_Fd->Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_Fd->Get(), SOMAXCONN) != 0 ||
            ::getsockname(m_Fd->Get(), reinterpret_cast<sockaddr*>(&address), &nLength) != 0 ||
            !SetNonBlocking(m_Fd->Get())) {
            *pError = "cannot listen on " + name + ": " + std::strerror(errno);
            return false;
        }
        m_Where = Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
        return true;
    }

    Endpoint Where() const override { return m_Where; }

    std::unique_ptr<CTcpConnection> Accept(Endpoint* pPeer) override {
        sockaddr_in address{};
        socklen_t nLength = sizeof address;
        int nFd = -1;
        do {
            nFd = ::accept(m_Fd->Get(), reinterpret_cast<sockaddr*>(&address), &nLength);
        } while (nFd < 0 && errno == EINTR);
        if (nFd < 0)
            return nullptr;
        auto pConnection = std::make_unique<CConnection>(nFd);
        SetNonBlocking(nFd);
        int nOn = 1;
        // Answers are small and must leave as they come.
        ::setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
        *pPeer = Endpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
        return pConnection;
    }

    intptr_t Handle() const override { return m_Fd->Get(); }

private:
    std::unique_ptr<CFd> m_Fd;
    Endpoint m_Where;
};

// Woken through a pipe that every wait watches too.
class CPipePoller : public CPoller {
public:
    bool Open(std::string* pError) {
        int an[2];
        if (::pipe(an) != 0) {
            *pError = std::string("cannot make a pipe: ") + std::strerror(errno);
            return false;
        }
        m_Read = std::make_unique<CFd>(an[0]);
        m_Write = std::make_unique<CFd>(an[1]);
        return SetNonBlocking(an[0]) && SetNonBlocking(an[1]);
    }

    bool Wait(std::vector<Entry>& entries, int nTimeoutMs) override {
        m_Polled.resize(entries.size() + 1);
        m_Polled[0] = pollfd{m_Read->Get(), POLLIN, 0};
        for (size_t i = 0; i < entries.size(); ++i) {
            short nEvents = 0;
            if (entries[i].nWanted & kPollRead)
                nEvents |= POLLIN;
            if (entries[i].nWanted & kPollWrite)
                nEvents |= POLLOUT;
            m_Polled[i + 1] = pollfd{static_cast<int>(entries[i].hHandle), nEvents, 0};
        }
        const int nReady =
            ::poll(m_Polled.data(), m_Polled.size(), nTimeoutMs < 0 ? 0 : nTimeoutMs);
        for (size_t i = 0; i < entries.size(); ++i) {
            const short nGot = nReady > 0 ? m_Polled[i + 1].revents : 0;
            entries[i].nReady = ((nGot & POLLIN) ? kPollRead : 0) |
                                ((nGot & POLLOUT) ? kPollWrite : 0) |
                                ((nGot & (POLLHUP | POLLERR)) ? kPollHangUp : 0);
        }
        if (nReady <= 0 || (m_Polled[0].revents & POLLIN) == 0)
            return false;
        char aby[64];
        while (::read(m_Read->Get(), aby, sizeof aby) > 0) {
        }
        return true;
    }

    void Wake() override {
        const char ch = 1;
        const ssize_t nIgnored = ::write(m_Write->Get(), &ch, 1); // a full pipe wakes as well
        (void)nIgnored;
    }

private:
    std::unique_ptr<CFd> m_Read, m_Write;
    std::vector<pollfd> m_Polled;
};

} // namespace

std::unique_ptr<CTcpListener> ListenOn(const Endpoint& where, std::string* pError) {
    return Opened(std::make_unique<CListener>(), where, pError);
}

std::unique_ptr<CPoller> MakePoller(std::string* pError) {
    return Opened(std::make_unique<CPipePoller>(), pError);
}

} // namespace pchan
