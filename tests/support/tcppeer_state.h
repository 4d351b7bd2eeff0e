// SPDX-License-Identifier: Apache-2.0
// What both backends of the loopback TCP peer share: what it received, and the state
// that the waits of tcppeer.cpp watch. Guarded by mutex; cv is told of every change.
#ifndef PC_TESTS_TCPPEER_STATE_H
#define PC_TESTS_TCPPEER_STATE_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

struct CTcpPeerState {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool bConnected = false;
    bool bStreamEnded = false;
    std::vector<uint8_t> received;
};

#endif // PC_TESTS_TCPPEER_STATE_H
