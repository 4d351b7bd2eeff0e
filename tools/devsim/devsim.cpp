// SPDX-License-Identifier: Apache-2.0
#include "devsim.h"

#include "shaper.h"

#include <algorithm>

namespace devsim {

namespace {

// The longest a wait lasts without news, so a stop is seen in time.
constexpr int kIdleWaitMs = 200;
// Unsolicited packages are not queued without bound for a host that does not read.
constexpr size_t kMaxQueuedBytes = 256 * 1024;

int MsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now)
        return 0;
    auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
    return static_cast<int>(std::min<long long>(nMs, kIdleWaitMs));
}

void AddResponderStats(ResponderStats* pTotal, const ResponderStats& now,
                       const ResponderStats& before) {
    pTotal->nRequests += now.nRequests - before.nRequests;
    pTotal->nIgnored += now.nIgnored - before.nIgnored;
    pTotal->nRefusedLength += now.nRefusedLength - before.nRefusedLength;
    pTotal->nRefusedCheck += now.nRefusedCheck - before.nRefusedCheck;
    pTotal->nRawBytes += now.nRawBytes - before.nRawBytes;
}

// The simulator's own board: the responder, and an unsolicited package every interval
// (not in raw mode).
class CResponderBoard : public IBoard {
public:
    CResponderBoard(const ProtocolConfig& protocol, unsigned nUnsolicitedMs)
        : m_Responder(protocol), m_Interval(nUnsolicitedMs) {}

    std::vector<Reply> OnBytes(const uint8_t* pData, size_t nSize) override {
        return m_Responder.OnBytes(pData, nSize);
    }

    std::vector<Reply> Unsolicited(Clock::time_point start, Clock::time_point now,
                                   Clock::time_point* pNext) override {
        std::vector<Reply> replies;
        if (m_Interval.count() == 0) {
            *pNext = Clock::time_point::max();
            return replies;
        }
        if (m_Next == Clock::time_point{})
            m_Next = start + m_Interval;
        if (now >= m_Next) {
            if (!m_Responder.RawMode())
                replies.push_back(m_Responder.Unsolicited());
            m_Next = now + m_Interval;
        }
        *pNext = m_Next;
        return replies;
    }

    ResponderStats Stats() const override { return m_Responder.Stats(); }

private:
    CResponder m_Responder;
    std::chrono::milliseconds m_Interval;
    Clock::time_point m_Next{};
};

} // namespace

CDeviceSim::CDeviceSim(SimConfig config) : m_Config(std::move(config)) {}

CDeviceSim::~CDeviceSim() {
    Stop();
}

bool CDeviceSim::StartTcp(uint16_t wPort, std::string* pError) {
    return Start(ListenTcp(wPort, pError));
}

bool CDeviceSim::StartTerminal(std::string* pError) {
    return Start(OpenTerminal(pError));
}

bool CDeviceSim::Start(std::unique_ptr<CListener> pListener) {
    if (!pListener || m_pListener)
        return false;
    m_pListener = std::move(pListener);
    m_Thread = std::thread([this] { Run(); });
    return true;
}

std::string CDeviceSim::Where() const {
    return m_pListener ? m_pListener->Where() : std::string();
}

uint16_t CDeviceSim::Port() const {
    return m_pListener ? m_pListener->Port() : 0;
}

bool CDeviceSim::IsTerminal() const {
    return m_pListener && m_pListener->IsTerminal();
}

bool CDeviceSim::WaitSessionsEnded(uint64_t nSessions, unsigned nTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                              [&] { return m_bFinished || m_Stats.nSessionsEnded >= nSessions; });
}

void CDeviceSim::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bStop = true;
    }
    if (m_pListener)
        m_pListener->Wake();
    if (m_Thread.joinable())
        m_Thread.join();
}

SimStats CDeviceSim::Stats() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Stats;
}

void CDeviceSim::Run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_bStop)
                break;
        }
        if (m_pListener->Finished())
            break;
        std::unique_ptr<CConnection> pConn = m_pListener->Accept(kIdleWaitMs);
        if (!pConn)
            continue;
        uint64_t nConnections = 0;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            nConnections = ++m_Stats.nConnections;
        }
        m_Changed.notify_all();
        if (nConnections == m_Config.nMaxConnections)
            m_pListener->StopListening();
        Serve(*pConn);
        pConn.reset();
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_Stats.nSessionsEnded;
        }
        m_Changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bFinished = true;
    }
    m_Changed.notify_all();
}

void CDeviceSim::Serve(CConnection& conn) {
    const Faults& faults = m_Config.faults;
    std::unique_ptr<IBoard> pBoard =
        m_Config.board
            ? m_Config.board()
            : std::make_unique<CResponderBoard>(m_Config.protocol, m_Config.nUnsolicitedMs);
    IBoard& board = *pBoard;
    CShaper shaper(faults, m_Config.protocol,
                   m_Config.dwSeed + static_cast<uint32_t>(Stats().nConnections));
    std::deque<Outgoing> queue;
    uint64_t nAnswersOut = 0;
    bool bReading = faults.nStopReadingAfter != 0;
    bool bHangUp = false;
    const Clock::time_point start = Clock::now();
    ResponderStats counted;
    SimStats local; // this connection's counters, added to the total as they change

    auto publish = [&] {
        const ResponderStats now = board.Stats();
        std::lock_guard<std::mutex> lock(m_Mutex);
        AddResponderStats(&m_Stats.responder, now, counted);
        counted = now;
        m_Stats.nAnswers += local.nAnswers;
        m_Stats.nDropped += local.nDropped;
        m_Stats.nCorrupted += local.nCorrupted;
        m_Stats.nUnsolicited += local.nUnsolicited;
        m_Stats.nBytesIn += local.nBytesIn;
        m_Stats.nBytesOut += local.nBytesOut;
        local = SimStats{};
    };
    // Unsolicited packages are not queued without bound for a host that does not read: a
    // board's next ones wait until there is room.
    auto queueFull = [&] {
        size_t nQueued = 0;
        for (const Outgoing& out : queue)
            nQueued += out.bytes.size();
        return nQueued >= kMaxQueuedBytes;
    };
    Clock::time_point nextUnsolicited = Clock::time_point::max();

    uint8_t abyBuffer[16 * 1024];
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_bStop)
                break;
        }
        Clock::time_point now = Clock::now();
        int nWaitMs = kIdleWaitMs;
        if (!queue.empty())
            nWaitMs = std::min(nWaitMs, MsUntil(queue.front().due, now));
        if (nextUnsolicited != Clock::time_point::max())
            nWaitMs = std::min(nWaitMs, MsUntil(nextUnsolicited, now));
        const bool bWantWrite = !queue.empty() && queue.front().due <= now;
        const unsigned nReady = conn.Wait(bReading, bWantWrite, nWaitMs);

        if (bReading && (nReady & (kReadable | kHungUp)) != 0) {
            const long nGot = conn.Read(abyBuffer, sizeof(abyBuffer));
            if (nGot == 0)
                break; // the host has gone
            if (nGot > 0) {
                local.nBytesIn += static_cast<uint64_t>(nGot);
                now = Clock::now();
                for (const Reply& reply : board.OnBytes(abyBuffer, static_cast<size_t>(nGot)))
                    shaper.Add(reply, now, &queue, &local);
                if (faults.nStopReadingAfter > 0 &&
                    board.Stats().nRequests >= static_cast<uint64_t>(faults.nStopReadingAfter))
                    bReading = false;
            }
        } else if (!bReading && (nReady & kHungUp) != 0) {
            break; // the host has gone while nothing was read any more
        }

        now = Clock::now();
        if (!queueFull()) {
            for (const Reply& reply : board.Unsolicited(start, now, &nextUnsolicited)) {
                shaper.Add(reply, now, &queue, &local);
                ++local.nUnsolicited;
            }
        } else {
            nextUnsolicited = now + std::chrono::milliseconds(kIdleWaitMs);
        }

        bool bGone = false;
        while (!queue.empty() && queue.front().due <= now) {
            Outgoing& out = queue.front();
            const size_t nWant = shaper.NextWriteSize(out.bytes.size());
            const long nWritten = conn.Write(out.bytes.data(), nWant);
            if (nWritten < 0) {
                bGone = true;
                break;
            }
            if (nWritten == 0)
                break; // the link is full; wait until it can take more
            local.nBytesOut += static_cast<uint64_t>(nWritten);
            out.bytes.erase(out.bytes.begin(), out.bytes.begin() + nWritten);
            if (!out.bytes.empty())
                continue;
            if (out.bAnswer) {
                ++local.nAnswers;
                ++nAnswersOut;
                if (faults.nHangUpAfter != 0 && nAnswersOut >= faults.nHangUpAfter)
                    bHangUp = true;
            }
            queue.pop_front();
            if (bHangUp)
                break;
        }
        publish();
        if (bGone)
            break;
        if (bHangUp) {
            conn.HangUp();
            break;
        }
    }
    publish();
}

} // namespace devsim
