// SPDX-License-Identifier: Apache-2.0
// The process-wide registry of thread message queues.
#include "thread_message.h"

#include "hop_stamps.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>

namespace pc {
namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ThreadMessage> messages;
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<uint32_t, std::shared_ptr<Queue>> queues;
};

Registry& TheRegistry() {
    // Never destroyed: threads may post while the process is shutting down.
    static Registry* s_pRegistry = new Registry;
    return *s_pRegistry;
}

uint32_t ThisThreadId() {
    static thread_local uint32_t s_dwId = static_cast<uint32_t>(::syscall(SYS_gettid));
    return s_dwId;
}

// Removes the thread's queue when the thread ends, so a reused id starts clean and a
// post to an ended thread fails as it does on Windows.
struct QueueOwner {
    std::shared_ptr<Queue> pQueue;
    uint32_t dwId = 0;
    ~QueueOwner() {
        if (!pQueue)
            return;
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.queues.find(dwId);
        if (it != registry.queues.end() && it->second == pQueue)
            registry.queues.erase(it);
    }
};

Queue& MyQueue() {
    static thread_local QueueOwner s_owner;
    if (!s_owner.pQueue) {
        s_owner.pQueue = std::make_shared<Queue>();
        s_owner.dwId = ThisThreadId();
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.queues[s_owner.dwId] = s_owner.pQueue;
    }
    return *s_owner.pQueue;
}

} // namespace

void EnsureMessageQueue() {
    (void)MyQueue();
}

bool PostThreadMessageTo(uint32_t dwThreadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    std::shared_ptr<Queue> pQueue;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.queues.find(dwThreadId);
        if (it == registry.queues.end())
            return false;
        pQueue = it->second;
    }
    {
        std::lock_guard<std::mutex> lock(pQueue->mutex);
        pQueue->messages.push_back(ThreadMessage{message, wParam, lParam});
    }
    pQueue->cv.notify_one();
    return true;
}

int GetThreadMessage(ThreadMessage* pMsg) {
    if (!pMsg)
        return -1;
    Queue& queue = MyQueue();
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.cv.wait(lock, [&] { return !queue.messages.empty(); });
    *pMsg = queue.messages.front();
    queue.messages.pop_front();
    return pMsg->message == kQuitMessage ? 0 : 1;
}

bool PeekThreadMessage(ThreadMessage* pMsg) {
    if (!pMsg)
        return false;
    Queue& queue = MyQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.messages.empty())
        return false;
    *pMsg = queue.messages.front();
    queue.messages.pop_front();
    return true;
}

#ifdef PC_HOP_PROBES
namespace {
std::atomic<int64_t> g_anHopStamp[kHopCount];
}

void StampHop(Hop eHop) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    g_anHopStamp[eHop].store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                             std::memory_order_release);
}

int64_t TakeHopStamp(Hop eHop) {
    return g_anHopStamp[eHop].exchange(0, std::memory_order_acquire);
}
#endif

} // namespace pc
