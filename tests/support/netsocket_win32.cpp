// SPDX-License-Identifier: Apache-2.0
#include "netsocket.h"

#include "deadline.h"

#include "platform/win32_support.h"

#include <chrono>

namespace pctest::net {
namespace {

using Clock = std::chrono::steady_clock;

// 1 ready, 0 out of time, -1 failure.
int WaitFor(SOCKET hSocket, bool bRead, DWORD dwTimeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(hSocket, &set);
    // The time is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval tv{static_cast<long>(dwTimeoutMs / 1000), static_cast<long>(dwTimeoutMs % 1000) * 1000};
    // Winsock ignores the first argument. The one set is passed as either the read or the write
    // set, and the other stays null.
    int nReady = ::select(0, bRead ? &set : nullptr, bRead ? nullptr : &set, nullptr, &tv);
    return nReady < 0 ? -1 : (nReady > 0 ? 1 : 0);
}

} // namespace

bool ListenLoopback(Socket* pListen, uint16_t* pwPort) {
    // Winsock must be started before the first socket call. The functions that create sockets see
    // to it; the others work on a socket that already exists.
    if (pc::sys::win32::EnsureWinsock() != 0)
        return false;
    SOCKET hSocket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (hSocket == INVALID_SOCKET)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000001);
    int nLen = sizeof(address);
    // Binding to port 0 makes the system pick a port, and getsockname reads it back into address.
    // The handle is a plain SOCKET, so the failure branch has to close it by hand.
    if (::bind(hSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(hSocket, reinterpret_cast<sockaddr*>(&address), &nLen) != 0 ||
        ::listen(hSocket, 16) != 0) {
        ::closesocket(hSocket);
        return false;
    }
    *pListen = static_cast<Socket>(hSocket);
    *pwPort = ntohs(address.sin_port);
    return true;
}

Socket ConnectLoopback(uint16_t wPort, uint32_t dwFrom, int nReceiveBuffer) {
    if (pc::sys::win32::EnsureWinsock() != 0)
        return kNoSocket;
    SOCKET hSocket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (hSocket == INVALID_SOCKET)
        return kNoSocket;
    // Set before connect, since the window scale is agreed in the handshake.
    if (nReceiveBuffer > 0)
        ::setsockopt(hSocket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&nReceiveBuffer),
                     sizeof(nReceiveBuffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Carries a failed bind down to the shared cleanup, where it also keeps connect from being
    // tried.
    bool bOk = true;
    if (dwFrom != 0) {
        address.sin_addr.s_addr = htonl(dwFrom);
        bOk = ::bind(hSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    // From here address holds the destination; the source address, if one was asked for, is
    // already bound.
    address.sin_addr.s_addr = htonl(0x7F000001);
    address.sin_port = htons(wPort);
    if (!bOk || ::connect(hSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::closesocket(hSocket);
        return kNoSocket;
    }
    return static_cast<Socket>(hSocket);
}

Socket AcceptFor(Socket listen, uint32_t dwTimeoutMs) {
    if (WaitFor(static_cast<SOCKET>(listen), true, dwTimeoutMs) != 1)
        return kNoSocket;
    SOCKET hConn = ::accept(static_cast<SOCKET>(listen), nullptr, nullptr);
    if (hConn == INVALID_SOCKET)
        return kNoSocket;
    // Non-blocking mode lets SendAllFor see WSAEWOULDBLOCK on a full buffer and wait in select,
    // where its deadline applies.
    u_long nOn = 1;
    ::ioctlsocket(hConn, FIONBIO, &nOn);
    return static_cast<Socket>(hConn);
}

int ReceiveFor(Socket socket, void* pBuffer, size_t nCapacity, uint32_t dwTimeoutMs) {
    int nReady = WaitFor(static_cast<SOCKET>(socket), true, dwTimeoutMs);
    if (nReady <= 0)
        return nReady == 0 ? -1 : -2;
    // Winsock takes the length as an int, so a larger capacity is cut to 65536 before the cast.
    // One call therefore returns at most 64 KiB, however big the buffer is.
    int nWant = nCapacity > 0x10000 ? 0x10000 : static_cast<int>(nCapacity);
    int nGot = ::recv(static_cast<SOCKET>(socket), static_cast<char*>(pBuffer), nWant, 0);
    // Readiness that has gone by the time recv runs is reported as nothing received, not as a
    // failure.
    if (nGot < 0)
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
    return nGot;
}

bool SendAllFor(Socket socket, const void* pData, size_t nSize, uint32_t dwTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    const char* pNext = static_cast<const char*>(pData);
    while (nSize > 0) {
        // Sent in pieces of at most 64 KiB to fit the int length: 100000 bytes go as 65536 and
        // then 34464, if send takes each piece whole.
        int nWant = nSize > 0x10000 ? 0x10000 : static_cast<int>(nSize);
        int nSent = ::send(static_cast<SOCKET>(socket), pNext, nWant, 0);
        // send may take only part of a piece, so the pointer and the count move by what it took,
        // not by nWant.
        if (nSent > 0) {
            pNext += nSent;
            nSize -= static_cast<size_t>(nSent);
            continue;
        }
        if (nSent < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK)
            return false;
        // Reached when the send buffer is full: the socket must become writable within what is
        // left of the one deadline.
        if (WaitFor(static_cast<SOCKET>(socket), false, pctest::MsLeft(deadline)) != 1)
            return false;
    }
    return true;
}

void CloseSocket(Socket socket, bool bReset) {
    if (socket == kNoSocket)
        return;
    // The linger option takes effect at closesocket, so it has to be set first.
    if (bReset) {
        linger noLinger{1, 0}; // a zero linger time turns close into a reset
        ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER,
                     reinterpret_cast<const char*>(&noLinger), sizeof(noLinger));
    }
    ::closesocket(static_cast<SOCKET>(socket));
}

} // namespace pctest::net
