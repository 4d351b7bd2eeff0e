// SPDX-License-Identifier: Apache-2.0
// The simulator's end of the byte link: a loopback TCP listener, or on POSIX a
// pseudo-terminal whose slave side the host opens as its serial port. Both are served
// through non-blocking connections, so one thread can read, write on time and stop.
#ifndef DEVSIM_DEVLINK_H
#define DEVSIM_DEVLINK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace devsim {

// Readiness bits of CConnection::Wait.
constexpr unsigned kReadable = 1;
constexpr unsigned kWritable = 2;
constexpr unsigned kHungUp = 4;

class CConnection {
public:
    virtual ~CConnection() = default;
    // Waits until the link is readable (when asked), writable (when asked), has hung up,
    // the listener was woken, or the time-out passes; returns the readiness bits.
    virtual unsigned Wait(bool bRead, bool bWrite, int nTimeoutMs) = 0;
    // Bytes read (> 0), 0 when the host has gone, -1 when nothing is there yet.
    virtual long Read(uint8_t* pBuffer, size_t nSize) = 0;
    // Bytes written (0 when the link is full), -1 when the host has gone.
    virtual long Write(const uint8_t* pData, size_t nSize) = 0;
    // Ends the link for good, as a board that goes away: a terminal is not served again.
    virtual void HangUp() {}
};

class CListener {
public:
    virtual ~CListener() = default;
    // Where the host finds the simulator: "127.0.0.1:PORT" or the terminal's path.
    virtual std::string Where() const = 0;
    virtual uint16_t Port() const { return 0; }
    virtual bool IsTerminal() const { return false; }
    // True once nothing can be served any more (a terminal that was hung up, a listener
    // that stopped listening).
    virtual bool Finished() const { return false; }
    // Takes no more hosts: a TCP listener closes its socket, so that a host that tries
    // again is refused, as by a board that went away. A connection already made goes on.
    virtual void StopListening() {}
    // Waits up to nTimeoutMs for a host; null when none came (or after Wake).
    virtual std::unique_ptr<CConnection> Accept(int nTimeoutMs) = 0;
    // From any thread: makes the current and every later wait return at once.
    virtual void Wake() = 0;
};

// A loopback TCP listener; port 0 lets the system pick a free one.
std::unique_ptr<CListener> ListenTcp(uint16_t wPort, std::string* pError);
// A pseudo-terminal; null with a reason where the system has none.
std::unique_ptr<CListener> OpenTerminal(std::string* pError);

} // namespace devsim

#endif // DEVSIM_DEVLINK_H
