// SPDX-License-Identifier: Apache-2.0
// A receive thread for tests of a lower channel: it takes the channel's WM_CHANNEL_DATA
// messages, keeps the bytes and the event records, and gives every block back through
// the channel's FreePackage at once, as a protocol channel's receive thread does.
//
// Start it, register ThreadId() with the channel's SetReceiver, then wait with a
// deadline for bytes (WaitForBytes) or an event (WaitForEvent). Sync() returns once
// every message posted before it has been handled, which is how a test learns that
// nothing else is on its way. Stop() handles what is queued and ends the thread; close
// the channel first, since a message posted after Stop is never handled.
#ifndef PC_TESTS_COMMRECEIVER_H
#define PC_TESTS_COMMRECEIVER_H

#include "icommchannel.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pc::sys {
class Thread;
}

class CCommReceiver {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 10000;

    CCommReceiver();
    ~CCommReceiver();
    CCommReceiver(const CCommReceiver&) = delete;
    CCommReceiver& operator=(const CCommReceiver&) = delete;

    // Starts the thread; blocks and records go back to pChannel's FreePackage.
    bool Start(ICommChannel* pChannel);
    void Stop();
    // While held the thread takes no message, so nothing is given back (a slow receiver).
    void Hold();
    void Resume();
    DWORD ThreadId() const { return m_dwThreadId; }

    bool WaitForBytes(size_t nBytes, uint32_t dwTimeoutMs = kDefaultTimeoutMs);
    // Waits until an event of that kind has arrived; the first such record in *pRecord.
    bool WaitForEvent(DWORD dwKind, uint32_t dwTimeoutMs = kDefaultTimeoutMs,
                      CommEventRecord* pRecord = nullptr);
    bool Sync(uint32_t dwTimeoutMs = kDefaultTimeoutMs);

    std::vector<uint8_t> Bytes() const;
    size_t ByteCount() const;
    std::vector<CommEventRecord> Events() const;
    size_t DataMessages() const;
    // Messages of another number, or data messages without a block: both are faults.
    size_t OddMessages() const;

private:
    static unsigned Main(void* pArg);
    void Run();

    ICommChannel* m_pChannel = nullptr;
    std::unique_ptr<pc::sys::Thread> m_pThread;
    DWORD m_dwThreadId = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bReady = false;
    bool m_bHeld = false;
    std::vector<uint8_t> m_vbyBytes;
    std::vector<CommEventRecord> m_events;
    size_t m_nDataMessages = 0;
    size_t m_nOddMessages = 0;
    uint64_t m_qwSyncPosted = 0;
    uint64_t m_qwSyncHandled = 0;
};

#endif // PC_TESTS_COMMRECEIVER_H
