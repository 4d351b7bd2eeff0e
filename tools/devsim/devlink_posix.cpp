// SPDX-License-Identifier: Apache-2.0
#include "devlink.h"

#include "fd_posix.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace devsim {

namespace {

bool SetNonBlocking(int nFd) {
    const int nFlags = ::fcntl(nFd, F_GETFL);
    return nFlags >= 0 && ::fcntl(nFd, F_SETFL, nFlags | O_NONBLOCK) == 0;
}

std::string SystemError(const char* lpszWhat) {
    return std::string(lpszWhat) + ": " + std::strerror(errno);
}

// The wake pipe every wait of one listener and its connections also watches.
class CWaker {
public:
    bool Open() {
        int an[2];
        if (::pipe(an) != 0)
            return false;
        m_Read.Reset(an[0]);
        m_Write.Reset(an[1]);
        return SetNonBlocking(an[0]) && SetNonBlocking(an[1]);
    }
    void Wake() {
        const char ch = 1;
        ssize_t nIgnored = ::write(m_Write.Get(), &ch, 1);
        (void)nIgnored;
    }
    int Fd() const { return m_Read.Get(); }

private:
    CFd m_Read, m_Write;
};

// Waits on one descriptor and the wake pipe.
unsigned WaitFd(int nFd, bool bRead, bool bWrite, int nTimeoutMs, int nWakeFd) {
    pollfd aPoll[2] = {{nFd, 0, 0}, {nWakeFd, POLLIN, 0}};
    if (bRead)
        aPoll[0].events |= POLLIN;
    if (bWrite)
        aPoll[0].events |= POLLOUT;
#ifdef POLLRDHUP
    // Without reading, the end of the host's stream is the only news of its leaving.
    if (!bRead)
        aPoll[0].events |= POLLRDHUP;
#endif
    if (::poll(aPoll, 2, nTimeoutMs < 0 ? 0 : nTimeoutMs) <= 0)
        return 0;
    unsigned nReady = 0;
    if (aPoll[0].revents & POLLIN)
        nReady |= kReadable;
    if (aPoll[0].revents & POLLOUT)
        nReady |= kWritable;
    if (aPoll[0].revents & (POLLHUP | POLLERR))
        nReady |= kHungUp;
#ifdef POLLRDHUP
    if (!bRead && (aPoll[0].revents & POLLRDHUP))
        nReady |= kHungUp;
#endif
    return nReady;
}

class CFdConnection : public CConnection {
public:
    CFdConnection(CFd fd, int nWakeFd, bool bSocket)
        : m_Fd(std::move(fd)), m_nWakeFd(nWakeFd), m_bSocket(bSocket) {}

    unsigned Wait(bool bRead, bool bWrite, int nTimeoutMs) override {
        return WaitFd(m_Fd.Get(), bRead, bWrite, nTimeoutMs, m_nWakeFd);
    }

    long Read(uint8_t* pBuffer, size_t nSize) override {
        for (;;) {
            ssize_t n = ::read(m_Fd.Get(), pBuffer, nSize);
            if (n >= 0)
                return static_cast<long>(n);
            if (errno == EINTR)
                continue;
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : 0;
        }
    }

    long Write(const uint8_t* pData, size_t nSize) override {
        for (;;) {
            ssize_t n = m_bSocket ? ::send(m_Fd.Get(), pData, nSize, MSG_NOSIGNAL)
                                  : ::write(m_Fd.Get(), pData, nSize);
            if (n >= 0)
                return static_cast<long>(n);
            if (errno == EINTR)
                continue;
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        }
    }

    int Fd() const { return m_Fd.Get(); }
    CFd TakeFd() { return std::move(m_Fd); }

private:
    CFd m_Fd;
    int m_nWakeFd;
    bool m_bSocket;
};

class CTcpListener : public CListener {
public:
    bool Open(uint16_t wPort, std::string* pError) {
        if (!m_Waker.Open()) {
            *pError = SystemError("pipe");
            return false;
        }
        m_Socket.Reset(::socket(AF_INET, SOCK_STREAM, 0));
        if (m_Socket.Get() < 0) {
            *pError = SystemError("socket");
            return false;
        }
        int nOn = 1;
        ::setsockopt(m_Socket.Get(), SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(wPort);
        socklen_t nLen = sizeof(address);
        if (::bind(m_Socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            *pError = SystemError(("cannot listen on 127.0.0.1:" + std::to_string(wPort)).c_str());
            return false;
        }
        if (::listen(m_Socket.Get(), 1) != 0 ||
            ::getsockname(m_Socket.Get(), reinterpret_cast<sockaddr*>(&address), &nLen) != 0 ||
            !SetNonBlocking(m_Socket.Get())) {
            *pError = SystemError("listen");
            return false;
        }
        m_wPort = ntohs(address.sin_port);
        return true;
    }

    std::string Where() const override { return "127.0.0.1:" + std::to_string(m_wPort); }
    uint16_t Port() const override { return m_wPort; }
    bool Finished() const override { return !m_Socket.Valid(); }
    void StopListening() override { m_Socket.Reset(); }

    std::unique_ptr<CConnection> Accept(int nTimeoutMs) override {
        if (!m_Socket.Valid() ||
            (WaitFd(m_Socket.Get(), true, false, nTimeoutMs, m_Waker.Fd()) & kReadable) == 0)
            return nullptr;
        CFd conn(::accept(m_Socket.Get(), nullptr, nullptr));
        if (!conn.Valid())
            return nullptr;
        int nOn = 1;
        // Small pieces must leave as small pieces.
        ::setsockopt(conn.Get(), IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
        SetNonBlocking(conn.Get());
        return std::make_unique<CFdConnection>(std::move(conn), m_Waker.Fd(), true);
    }

    void Wake() override { m_Waker.Wake(); }

private:
    CWaker m_Waker;
    CFd m_Socket;
    uint16_t m_wPort = 0;
};

// The simulator keeps only the master side. While no host holds the slave open the
// master reports a hang-up, which is how a host's arrival and departure show.
class CTerminal : public CListener {
public:
    bool Open(std::string* pError) {
        if (!m_Waker.Open()) {
            *pError = SystemError("pipe");
            return false;
        }
        int nMaster = -1, nSlave = -1;
        if (::openpty(&nMaster, &nSlave, nullptr, nullptr, nullptr) != 0) {
            *pError = SystemError("openpty");
            return false;
        }
        CFd master(nMaster), slave(nSlave);
        char szName[256];
        termios tio{};
        if (::ttyname_r(nSlave, szName, sizeof(szName)) != 0 || ::tcgetattr(nMaster, &tio) != 0) {
            *pError = SystemError("pseudo-terminal");
            return false;
        }
        // The line discipline must pass every byte through untouched.
        ::cfmakeraw(&tio);
        ::tcsetattr(nMaster, TCSANOW, &tio);
        SetNonBlocking(nMaster);
        m_strPath = szName;
        m_Master = std::move(master);
        return true;
    }

    std::string Where() const override { return m_strPath; }
    bool IsTerminal() const override { return true; }
    bool Finished() const override { return m_bFinished; }

    std::unique_ptr<CConnection> Accept(int nTimeoutMs) override {
        if (!m_Master.Valid())
            return nullptr;
        // A hang-up is all that poll can say while no host is there, so look again in
        // short steps.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;) {
            const unsigned nReady = WaitFd(m_Master.Get(), true, false, 0, m_Waker.Fd());
            if ((nReady & kHungUp) == 0 && WaitWake(0) == false)
                return std::make_unique<CTerminalConnection>(this, std::move(m_Master),
                                                             m_Waker.Fd());
            if (WaitWake(0) || std::chrono::steady_clock::now() >= deadline)
                return nullptr;
            WaitWake(10);
        }
    }

    void Wake() override { m_Waker.Wake(); }

private:
    // The master goes back to the terminal when a host leaves, so the next one can come.
    class CTerminalConnection : public CConnection {
    public:
        CTerminalConnection(CTerminal* pOwner, CFd master, int nWakeFd)
            : m_pOwner(pOwner), m_Inner(std::move(master), nWakeFd, false) {}
        ~CTerminalConnection() override {
            if (!m_bHungUp)
                m_pOwner->m_Master = m_Inner.TakeFd();
            // Without the master the terminal is gone.
            m_pOwner->m_bFinished = !m_pOwner->m_Master.Valid();
        }
        // Closing the master drops what the host has not read yet, so the line is held a
        // little (a socket delivers the last answer before its end anyway): until the
        // answer has shown up at the slave and been read from it, or the host writes
        // again, at most a second. Written bytes reach the slave's queue a moment later.
        void HangUp() override {
            m_bHungUp = true;
            CFd slave(::open(m_pOwner->m_strPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            bool bQueued = false;
            while (std::chrono::steady_clock::now() < deadline) {
                int nUnread = 0;
                if (slave.Get() >= 0 && ::ioctl(slave.Get(), FIONREAD, &nUnread) == 0 &&
                    nUnread > 0)
                    bQueued = true;
                else if (bQueued)
                    break;
                pollfd host{m_Inner.Fd(), POLLIN, 0};
                if (::poll(&host, 1, 1) > 0 && (host.revents & POLLIN) != 0)
                    break;
            }
        }
        unsigned Wait(bool bRead, bool bWrite, int nTimeoutMs) override {
            return m_Inner.Wait(bRead, bWrite, nTimeoutMs);
        }
        long Read(uint8_t* pBuffer, size_t nSize) override { return m_Inner.Read(pBuffer, nSize); }
        long Write(const uint8_t* pData, size_t nSize) override {
            return m_Inner.Write(pData, nSize);
        }

    private:
        CTerminal* m_pOwner;
        CFdConnection m_Inner;
        bool m_bHungUp = false;
    };

    bool WaitWake(int nTimeoutMs) {
        pollfd wake{m_Waker.Fd(), POLLIN, 0};
        return ::poll(&wake, 1, nTimeoutMs) > 0;
    }

    CWaker m_Waker;
    CFd m_Master; // while no host holds the terminal
    bool m_bFinished = false;
    std::string m_strPath;
};

} // namespace

std::unique_ptr<CListener> ListenTcp(uint16_t wPort, std::string* pError) {
    auto pListener = std::make_unique<CTcpListener>();
    if (!pListener->Open(wPort, pError))
        return nullptr;
    return pListener;
}

std::unique_ptr<CListener> OpenTerminal(std::string* pError) {
    auto pTerminal = std::make_unique<CTerminal>();
    if (!pTerminal->Open(pError))
        return nullptr;
    return pTerminal;
}

} // namespace devsim
