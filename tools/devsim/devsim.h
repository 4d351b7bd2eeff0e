// SPDX-License-Identifier: Apache-2.0
// devsim: a board on the far end of a byte link, for trying the library and its tools
// without hardware. It serves one host at a time over a loopback TCP listener or (on
// POSIX) a pseudo-terminal, answers Diag or BM requests, sends unsolicited packages,
// and misbehaves on demand.
//
// Answers: Diag requests get packages carrying the request's sn, type and subtype and
// the request's payload; a type listed in the multi-package table gets intermediate
// packages first and then the one with the table's end subtype. BM requests get a
// package of the same type with the request's payload. Requests that this board cannot
// read (the other byte order, a wrong length or check value) get no answer.
#ifndef DEVSIM_DEVSIM_H
#define DEVSIM_DEVSIM_H

#include "devlink.h"
#include "responder.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace devsim {

using Clock = std::chrono::steady_clock;

// What answers the host on one connection: the simulator's own responder, or a board of
// the caller's (SimConfig::board), such as a replay of a recorded conversation.
class IBoard {
public:
    virtual ~IBoard() = default;
    // The replies to the bytes received, in order.
    virtual std::vector<Reply> OnBytes(const uint8_t* pData, size_t nSize) = 0;
    // The packages nobody asked for that are due at now (the host came at start), and
    // when the next one is due: Clock::time_point::max() when none is, or when only the
    // host's next bytes can make one due.
    virtual std::vector<Reply> Unsolicited(Clock::time_point start, Clock::time_point now,
                                           Clock::time_point* pNext) = 0;
    virtual ResponderStats Stats() const = 0;
};
using BoardFactory = std::function<std::unique_ptr<IBoard>()>;

// Faults on demand; 0 (or false) turns each one off. "Every Nth" counts answered
// requests from 1 on each connection.
struct Faults {
    unsigned nDelayMs = 0;       // every answer waits this long
    unsigned nJitterMs = 0;      // and up to this much more, at random
    unsigned nDropEvery = 0;     // the Nth answer is not sent
    unsigned nCorruptCheck = 0;  // BM: the Nth answer carries a wrong check value
    unsigned nCorruptLength = 0; // the Nth answer carries a wrong length field
    bool bSplit = false;         // writes go out in random pieces of 1 to 7 bytes
    bool bGarbage = false;       // random bytes (never a flag) before every frame
    unsigned nHangUpAfter = 0;   // the link is closed once N answers are out
    int nStopReadingAfter = -1;  // after N requests nothing more is read (0: never reads)
};

struct SimConfig {
    ProtocolConfig protocol;
    Faults faults;
    unsigned nUnsolicitedMs = 0;  // an unsolicited package this often while a host is there
    uint32_t dwSeed = 1;          // for the random faults
    BoardFactory board;           // null: the simulator's own responder answers (protocol)
    uint64_t nMaxConnections = 0; // stop listening once this many hosts came (0: never)
};

struct SimStats {
    uint64_t nConnections = 0;
    uint64_t nSessionsEnded = 0;
    uint64_t nAnswers = 0; // answers written in full
    uint64_t nDropped = 0;
    uint64_t nCorrupted = 0;
    uint64_t nUnsolicited = 0;
    uint64_t nBytesIn = 0;
    uint64_t nBytesOut = 0;
    ResponderStats responder; // of all connections together
};

class CDeviceSim {
public:
    explicit CDeviceSim(SimConfig config);
    ~CDeviceSim();
    CDeviceSim(const CDeviceSim&) = delete;
    CDeviceSim& operator=(const CDeviceSim&) = delete;

    // Start serving; false with a reason when the link cannot be set up.
    bool StartTcp(uint16_t wPort, std::string* pError);
    bool StartTerminal(std::string* pError);
    // Where the host finds the board ("127.0.0.1:PORT" or a terminal's path).
    std::string Where() const;
    uint16_t Port() const;
    bool IsTerminal() const;

    // Waits up to nTimeoutMs until nSessions connections have ended, or the simulator
    // cannot serve any more; true when that happened.
    bool WaitSessionsEnded(uint64_t nSessions, unsigned nTimeoutMs);
    void Stop();
    SimStats Stats() const;

private:
    bool Start(std::unique_ptr<CListener> pListener);
    void Run();
    void Serve(CConnection& conn);

    SimConfig m_Config;
    std::unique_ptr<CListener> m_pListener;
    std::thread m_Thread;
    bool m_bStop = false;     // under m_Mutex
    bool m_bFinished = false; // under m_Mutex
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    SimStats m_Stats; // under m_Mutex
};

} // namespace devsim

#endif // DEVSIM_DEVSIM_H
