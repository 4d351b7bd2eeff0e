// SPDX-License-Identifier: Apache-2.0
// The parts of the loopback TCP peer that do not touch a socket: waiting for and
// reading back what the peer received.
#include "tcppeer.h"
#include "tcppeer_state.h"

#include <chrono>

// Blocks a caller on the shared condition variable until the peer's thread reports a connection,
// enough bytes or the end of the stream. Each wait tests its condition under the mutex first, so
// an event from before the call counts at once. State() leads to the data in either backend.
bool CTcpPeer::WaitConnected(uint32_t dwTimeoutMs) {
    CTcpPeerState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                             [&] { return state.bConnected; });
}

// Counts from the beginning, not from the last call: with 10 bytes in, waiting for 4 more means
// passing 14.
bool CTcpPeer::WaitReceived(size_t nBytes, uint32_t dwTimeoutMs) {
    CTcpPeerState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                             [&] { return state.received.size() >= nBytes; });
}

bool CTcpPeer::WaitStreamEnd(uint32_t dwTimeoutMs) {
    CTcpPeerState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                             [&] { return state.bStreamEnded; });
}

std::vector<uint8_t> CTcpPeer::Received() const {
    CTcpPeerState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.received;
}

size_t CTcpPeer::ReceivedSize() const {
    CTcpPeerState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.received.size();
}
