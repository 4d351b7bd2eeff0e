// SPDX-License-Identifier: Apache-2.0
// Turns replies into bytes on a schedule, with the faults asked for: delays, dropped
// and corrupted answers, garbage between frames, and the size of each write.
#ifndef DEVSIM_SHAPER_H
#define DEVSIM_SHAPER_H

#include "devsim.h"

#include <chrono>
#include <deque>
#include <random>

namespace devsim {

struct Outgoing {
    Clock::time_point due;
    Bytes bytes;
    bool bAnswer = false; // the last piece of an answered request
};

class CShaper {
public:
    CShaper(const Faults& faults, const ProtocolConfig& protocol, uint32_t dwSeed);

    // Queues the reply's bytes; answered requests are counted for the faults.
    void Add(const Reply& reply, Clock::time_point now, std::deque<Outgoing>* pQueue,
             SimStats* pStats);
    // How many bytes the next write may carry.
    size_t NextWriteSize(size_t nPending);

private:
    void Corrupt(Bytes* pContent, bool bLength);

    Faults m_Faults;
    ProtocolConfig m_Protocol;
    std::mt19937 m_Random;
    uint64_t m_nAnswers = 0;
    Clock::time_point m_LastDue{};
};

} // namespace devsim

#endif // DEVSIM_SHAPER_H
