// SPDX-License-Identifier: Apache-2.0
// The owner of a Winsock socket, for the simulator and pchan's Windows backends: the only
// place in tools/ that closes one; and Winsock started once for the process.
#ifndef DEVSIM_SOCKET_WIN32_H
#define DEVSIM_SOCKET_WIN32_H

#include <winsock2.h>

#include <utility>

namespace devsim {

class CSocket {
public:
    explicit CSocket(SOCKET hSocket = INVALID_SOCKET) : m_hSocket(hSocket) {}
    ~CSocket() {
        if (m_hSocket != INVALID_SOCKET)
            ::closesocket(m_hSocket);
    }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;
    CSocket(CSocket&& other) noexcept : m_hSocket(other.m_hSocket) {
        other.m_hSocket = INVALID_SOCKET;
    }
    CSocket& operator=(CSocket&& other) noexcept {
        std::swap(m_hSocket, other.m_hSocket);
        return *this;
    }
    SOCKET Get() const { return m_hSocket; }
    bool Valid() const { return m_hSocket != INVALID_SOCKET; }

private:
    SOCKET m_hSocket;
};

// WSAStartup once, on first use; false when Winsock is not to be had.
inline bool StartWinsock() {
    static const bool bStarted = [] {
        WSADATA wsa;
        return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    }();
    return bStarted;
}

} // namespace devsim

#endif // DEVSIM_SOCKET_WIN32_H
