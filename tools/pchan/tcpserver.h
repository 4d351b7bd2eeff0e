// SPDX-License-Identifier: Apache-2.0
// The proxy's side towards its clients: a listening IPv4 socket, the non-blocking
// connections it accepts, and one wait over all of them that any thread can cut short.
// One backend per system (tcpserver_posix.cpp, tcpserver_win32.cpp).
#ifndef PCHAN_TCPSERVER_H
#define PCHAN_TCPSERVER_H

#include "netaddress.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pchan {

class CTcpConnection {
public:
    virtual ~CTcpConnection() = default;
    // Bytes read (> 0), 0 when the peer closed its end, -1 when nothing is there now, -2
    // when the link failed (reset by the peer).
    virtual long Receive(uint8_t* pBuffer, size_t nSize) = 0;
    // Bytes written (0 when the link is full), -1 when the peer has gone.
    virtual long Send(const uint8_t* pData, size_t nSize) = 0;
    // The system's handle, for the poller.
    virtual intptr_t Handle() const = 0;
};

class CTcpListener {
public:
    virtual ~CTcpListener() = default;
    virtual Endpoint Where() const = 0;
    // A connection waiting to be taken, or null; never blocks.
    virtual std::unique_ptr<CTcpConnection> Accept(Endpoint* pPeer) = 0;
    virtual intptr_t Handle() const = 0;
};

// Listens on the address and port (0: a free one); null with the reason.
std::unique_ptr<CTcpListener> ListenOn(const Endpoint& where, std::string* pError);

// Readiness bits of a polled handle.
constexpr unsigned kPollRead = 1;
constexpr unsigned kPollWrite = 2;
constexpr unsigned kPollHangUp = 4;

class CPoller {
public:
    struct Entry {
        intptr_t hHandle = -1;
        unsigned nWanted = 0; // kPollRead | kPollWrite
        unsigned nReady = 0;  // set by Wait
    };

    virtual ~CPoller() = default;
    // Waits up to nTimeoutMs until an entry is ready or Wake is called; sets each entry's
    // nReady and returns whether it was woken.
    virtual bool Wait(std::vector<Entry>& entries, int nTimeoutMs) = 0;
    // From any thread.
    virtual void Wake() = 0;
};

std::unique_ptr<CPoller> MakePoller(std::string* pError);

// For the backends: the object once its Open has taken the arguments, else null.
template <class T, class... Args> std::unique_ptr<T> Opened(std::unique_ptr<T> p, Args&&... args) {
    if (!p->Open(std::forward<Args>(args)...))
        return nullptr;
    return p;
}

} // namespace pchan

#endif // PCHAN_TCPSERVER_H
