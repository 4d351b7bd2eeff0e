// SPDX-License-Identifier: Apache-2.0
// Events and re-entrant locks: the synchronisation the channels need, on every platform.
#ifndef PC_PLATFORM_SYNC_H
#define PC_PLATFORM_SYNC_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace pc::sys {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A Win32-style event: auto-reset (one Set wakes one waiter and is consumed) or
// manual-reset (stays signalled until Reset).
class Event {
public:
    explicit Event(bool bManualReset, bool bInitialState = false)
        : m_bManualReset(bManualReset), m_bSignalled(bInitialState) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits up to dwTimeoutMs (kInfinite: no limit); true when the event was signalled.
    bool Wait(uint32_t dwTimeoutMs);

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    const bool m_bManualReset;
    bool m_bSignalled;
};

// Shared ownership lets a waiter keep an event alive while its owner drops it.
using EventPtr = std::shared_ptr<Event>;

// Re-entrant for its owner, like a Win32 critical section.
using CriticalSection = std::recursive_mutex;
using Lock = std::lock_guard<std::recursive_mutex>;

} // namespace pc::sys

#endif // PC_PLATFORM_SYNC_H
