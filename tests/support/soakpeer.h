// SPDX-License-Identifier: Apache-2.0
// A misbehaving board for soak tests: it listens on loopback, takes any number of
// connections, and answers each Diag request it can read with a response of the same
// sequence number and type that carries the request's payload back, so a client can tell
// its own answer from anybody else's. At random (seeded, so a run can be repeated) it
// answers at once, late, never, with a frame the decoder must refuse, in small pieces,
// behind noise, or hangs up (an orderly close or a reset).
//
// Start it, open channels on Port(), and Stop it (or destroy it) at the end; every thread
// of the peer has ended when Stop returns.
#ifndef PC_TESTS_SOAKPEER_H
#define PC_TESTS_SOAKPEER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CSoakPeer {
public:
    struct Counts {
        std::atomic<uint64_t> nRequests{0}, nAnswered{0}, nLate{0}, nDropped{0}, nCorrupted{0},
            nSplit{0}, nHangUps{0}, nConnections{0};
    };

    explicit CSoakPeer(uint32_t dwSeed);
    ~CSoakPeer();
    CSoakPeer(const CSoakPeer&) = delete;
    CSoakPeer& operator=(const CSoakPeer&) = delete;

    bool Start();
    void Stop();
    uint16_t Port() const { return m_wPort; }
    const Counts& Stats() const { return m_counts; }

private:
    void AcceptLoop();
    void Serve(intptr_t socket, uint32_t dwSeed);

    const uint32_t m_dwSeed;
    intptr_t m_listen = -1;
    uint16_t m_wPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_acceptor;
    // A connection's thread, joined once it has served (a soak makes thousands of them).
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> pDone;
    };
    std::mutex m_mutex; // m_connections
    std::vector<Connection> m_connections;
    Counts m_counts;
};

#endif // PC_TESTS_SOAKPEER_H
