// SPDX-License-Identifier: Apache-2.0
// A loopback TCP peer for tests: the far end of a socket channel.
//
// Start() listens on 127.0.0.1 with a port the system picks (Port()), and one thread of
// the peer accepts a single connection and keeps everything it receives on it. The test
// sends with Send, waits for what the channel wrote with WaitReceived, and ends the
// connection the way it needs: ShutdownSend (end of stream, keeps receiving),
// CloseConnection (orderly close) or AbortConnection (reset). Every wait has a deadline,
// and the thread ends by itself when nobody connects within the accept time-out, when
// the connection ends, after a long idle spell, or at Stop / destruction.
//
// Calls come from the test thread; Received and the waits may run on any thread.
#ifndef PC_TESTS_TCPPEER_H
#define PC_TESTS_TCPPEER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct CTcpPeerState;

class CTcpPeer {
public:
    static constexpr uint32_t kLoopbackAddress = 0x7F000001; // host order, as OpenArgument
    static constexpr uint32_t kDefaultTimeoutMs = 10000;

    CTcpPeer();
    ~CTcpPeer();
    CTcpPeer(const CTcpPeer&) = delete;
    CTcpPeer& operator=(const CTcpPeer&) = delete;

    // Before Start: a small receive buffer (bytes) makes the channel's writes block
    // sooner; holding keeps the peer from reading until ResumeReceiving.
    void SetReceiveBuffer(int nBytes);
    void HoldReceiving();
    void ResumeReceiving();

    // Listens and starts accepting; false when the socket cannot be set up.
    bool Start(uint32_t dwAcceptTimeoutMs = kDefaultTimeoutMs);
    // Only binds a port and never listens, so that connecting to Port() is refused.
    bool ReservePort();
    uint16_t Port() const;

    bool WaitConnected(uint32_t dwTimeoutMs = kDefaultTimeoutMs);
    // Sends every byte; false on a failure or when the deadline passes first.
    bool Send(const void* pData, size_t nSize, uint32_t dwTimeoutMs = kDefaultTimeoutMs);
    // True once at least nBytes have been received in total.
    bool WaitReceived(size_t nBytes, uint32_t dwTimeoutMs = kDefaultTimeoutMs);
    // True once the other side ended its stream (or the connection failed).
    bool WaitStreamEnd(uint32_t dwTimeoutMs = kDefaultTimeoutMs);
    std::vector<uint8_t> Received() const;
    size_t ReceivedSize() const;
    // Bytes that have arrived on the connection but that the peer has not read yet.
    size_t QueuedBytes() const;

    void ShutdownSend();
    void CloseConnection();
    void AbortConnection();
    // Ends the thread and closes every socket; Received stays readable.
    void Stop();

    struct Impl;

private:
    // The part of Impl that tcppeer.cpp works on (Impl derives from it).
    CTcpPeerState& State() const;
    std::unique_ptr<Impl> m_pImpl;
};

#endif // PC_TESTS_TCPPEER_H
