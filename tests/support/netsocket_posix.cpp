// SPDX-License-Identifier: Apache-2.0
#include "netsocket.h"

#include "deadline.h"

#include "platform/fd_posix.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pctest::net {
namespace {

using Clock = std::chrono::steady_clock;

// 1 ready, 0 out of time, -1 failure.
int WaitFor(int nFd, short nEvents, int nTimeoutMs) {
    pollfd aPoll{nFd, nEvents, 0};
    for (;;) {
        // Anything poll reports counts as ready, a hang-up or an error included; the caller's next
        // call on the descriptor then tells which it was.
        int nReady = ::poll(&aPoll, 1, nTimeoutMs);
        // A signal that cuts the poll short says nothing about the descriptor, so the wait starts
        // again instead of reporting failure.
        if (nReady < 0 && errno == EINTR)
            continue;
        return nReady < 0 ? -1 : (nReady > 0 ? 1 : 0);
    }
}

} // namespace

bool ListenLoopback(Socket* pListen, uint16_t* pwPort) {
    pc::sys::posix::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    if (!socket)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t nLen = sizeof(address);
    // The port is still 0 here, so bind lets the system choose one; getsockname then writes the
    // choice back into address, where the caller's port is read from. The outputs are set only
    // once all three calls have succeeded.
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &nLen) != 0 ||
        ::listen(socket.Get(), 16) != 0)
        return false;
    *pListen = socket.Release();
    *pwPort = ntohs(address.sin_port);
    return true;
}

Socket ConnectLoopback(uint16_t wPort, uint32_t dwFrom, int nReceiveBuffer) {
    pc::sys::posix::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    if (!socket)
        return kNoSocket;
    // This has to come before connect, because TCP settles the window scale for the receive buffer
    // during the handshake.
    if (nReceiveBuffer > 0)
        ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &nReceiveBuffer, sizeof(nReceiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // A dwFrom of 0x7F000002, for example, makes the connection come from 127.0.0.2. The port
    // stays 0, so the system picks the source port.
    if (dwFrom != 0) {
        address.sin_addr.s_addr = htonl(dwFrom);
        if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return kNoSocket;
    }
    // The same structure now becomes the destination, so the source address must already be bound.
    address.sin_addr.s_addr = htonl(0x7F000001);
    address.sin_port = htons(wPort);
    if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return kNoSocket;
    return socket.Release();
}

Socket AcceptFor(Socket listen, uint32_t dwTimeoutMs) {
    if (WaitFor(static_cast<int>(listen), POLLIN, static_cast<int>(dwTimeoutMs)) != 1)
        return kNoSocket;
    int nFd = ::accept(static_cast<int>(listen), nullptr, nullptr);
    if (nFd < 0)
        return kNoSocket;
    // With a non-blocking connection, a full send buffer gives SendAllFor EAGAIN and lets it wait
    // against its deadline instead of sitting inside send.
    int nFlags = ::fcntl(nFd, F_GETFL);
    ::fcntl(nFd, F_SETFL, nFlags | O_NONBLOCK);
    return nFd;
}

int ReceiveFor(Socket socket, void* pBuffer, size_t nCapacity, uint32_t dwTimeoutMs) {
    int nReady = WaitFor(static_cast<int>(socket), POLLIN, static_cast<int>(dwTimeoutMs));
    if (nReady <= 0)
        return nReady == 0 ? -1 : -2;
    // A result of 0 means the end of the stream only if nCapacity is above 0.
    ssize_t nGot = ::recv(static_cast<int>(socket), pBuffer, nCapacity, 0);
    // Data that poll announced may be gone by the time of the call; that counts as nothing
    // received, and the caller may try again.
    if (nGot < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
    return static_cast<int>(nGot);
}

bool SendAllFor(Socket socket, const void* pData, size_t nSize, uint32_t dwTimeoutMs) {
    // One deadline covers the whole buffer: each wait below gets only the time still left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    const char* pNext = static_cast<const char*>(pData);
    while (nSize > 0) {
        // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE and end the
        // test process.
        ssize_t nSent = ::send(static_cast<int>(socket), pNext, nSize, MSG_NOSIGNAL);
        if (nSent > 0) {
            pNext += nSent;
            nSize -= static_cast<size_t>(nSent);
            continue;
        }
        if (nSent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (WaitFor(static_cast<int>(socket), POLLOUT, pctest::MsLeft(deadline)) != 1)
            return false;
    }
    return true;
}

void CloseSocket(Socket socket, bool bReset) {
    if (socket == kNoSocket)
        return;
    // The option must be set before close, which is the call that acts on it.
    if (bReset) {
        linger noLinger{1, 0}; // a zero linger time turns close into a reset
        ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
    }
    ::close(static_cast<int>(socket));
}

} // namespace pctest::net
