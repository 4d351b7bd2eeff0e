// SPDX-License-Identifier: Apache-2.0
#include "commreceiver.h"

#include "constants.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/thread_message.h"

#include <chrono>
#include <cstring>

namespace {
// A number no lower channel posts: marks the point that Sync waits for.
constexpr uint32_t kSyncMessage = 0x7FF0;
} // namespace

// One thread drains the messages a channel posts, and test threads wait on what it has gathered.
// Run is the consumer: under m_mutex it files a message as bytes, an event record, a sync token or
// an odd message, then signals m_cv, which also serves the ready and hold flags. Sync needs a
// started thread; Stop ends that thread but leaves the gathered data readable.
CCommReceiver::CCommReceiver() = default;

CCommReceiver::~CCommReceiver() {
    Stop();
}

bool CCommReceiver::Start(ICommChannel* pChannel) {
    // A second Start while the thread exists is refused, so m_pChannel cannot change under a
    // running Run.
    if (m_pThread || pChannel == nullptr)
        return false;
    m_pChannel = pChannel;
    m_pThread = pc::sys::Thread::Start(&CCommReceiver::Main, this);
    if (!m_pThread)
        return false;
    // The id is announced only once the queue exists, so no early post is lost.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_bReady; });
    m_dwThreadId = m_pThread->Id();
    return true;
}

void CCommReceiver::Hold() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bHeld = true;
}

void CCommReceiver::Resume() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bHeld = false;
    }
    m_cv.notify_all();
}

void CCommReceiver::Stop() {
    if (!m_pThread)
        return;
    // A held thread sits in Run's wait on m_cv and would not reach the quit message, so the
    // endless Wait below would hang without this.
    Resume();
    pc::PostThreadMessageTo(m_pThread->Id(), pc::kQuitMessage, 0, 0);
    m_pThread->Wait(pc::sys::kInfinite);
    m_pThread.reset();
    m_dwThreadId = 0;
}

unsigned CCommReceiver::Main(void* pArg) {
    static_cast<CCommReceiver*>(pArg)->Run();
    return 0;
}

void CCommReceiver::Run() {
    pc::EnsureMessageQueue();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReady = true;
    }
    m_cv.notify_all();
    pc::ThreadMessage msg{};
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The lock is dropped again before GetThreadMessage blocks, so Hold, Resume and the
            // readers are not stalled by an empty queue.
            m_cv.wait(lock, [&] { return !m_bHeld; });
        }
        if (pc::GetThreadMessage(&msg) <= 0)
            break;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (msg.message == kSyncMessage) {
            m_qwSyncHandled = msg.wParam;
        } else if (msg.message != WM_CHANNEL_DATA || (msg.lParam != 0 && msg.wParam == 0)) {
            ++m_nOddMessages;
        } else if (msg.lParam != 0) {
            const auto* pBytes = reinterpret_cast<const uint8_t*>(msg.wParam);
            // The bytes are copied out before FreePackage, because the block belongs to the
            // channel and may be gone afterwards.
            m_vbyBytes.insert(m_vbyBytes.end(), pBytes, pBytes + msg.lParam);
            ++m_nDataMessages;
            m_pChannel->FreePackage(reinterpret_cast<void*>(msg.wParam));
        } else {
            // A message with neither block nor size is kept as a record of zeros.
            CommEventRecord record{0, 0};
            if (msg.wParam != 0) {
                std::memcpy(&record, reinterpret_cast<const void*>(msg.wParam), sizeof(record));
                m_pChannel->FreePackage(reinterpret_cast<void*>(msg.wParam));
            }
            m_events.push_back(record);
        }
        // Waiters with different conditions share m_cv, so all are woken and each tests its own.
        m_cv.notify_all();
    }
}

bool CCommReceiver::WaitForBytes(size_t nBytes, uint32_t dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The count is a running total, not new bytes: after 10 bytes have come, waiting for 5 more
    // means asking for 15.
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                         [&] { return m_vbyBytes.size() >= nBytes; });
}

bool CCommReceiver::WaitForEvent(DWORD dwKind, uint32_t dwTimeoutMs, CommEventRecord* pRecord) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const CommEventRecord* pFound = nullptr;
    m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [&] {
        for (const CommEventRecord& record : m_events) {
            if (record.dwKind == dwKind) {
                // The pointer into m_events stays valid for the copy below because the lock is
                // held from here on. Records are not consumed, so a later wait for the same kind
                // finds the same first record at once.
                pFound = &record;
                return true;
            }
        }
        return false;
    });
    if (pFound != nullptr && pRecord != nullptr)
        *pRecord = *pFound;
    return pFound != nullptr;
}

bool CCommReceiver::Sync(uint32_t dwTimeoutMs) {
    if (!m_pThread)
        return false;
    uint64_t qwToken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        qwToken = ++m_qwSyncPosted;
    }
    if (!pc::PostThreadMessageTo(m_pThread->Id(), kSyncMessage, static_cast<uintptr_t>(qwToken), 0))
        return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Not an equality test: if token 4 is handled before the waiter for 3 wakes, 3 still counts as
    // done.
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                         [&] { return m_qwSyncHandled >= qwToken; });
}

std::vector<uint8_t> CCommReceiver::Bytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vbyBytes;
}

size_t CCommReceiver::ByteCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vbyBytes.size();
}

std::vector<CommEventRecord> CCommReceiver::Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

size_t CCommReceiver::DataMessages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nDataMessages;
}

size_t CCommReceiver::OddMessages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nOddMessages;
}
