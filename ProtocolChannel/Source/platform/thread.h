// SPDX-License-Identifier: Apache-2.0
// Threads with a 32-bit id and a timed wait for their end.
#ifndef PC_PLATFORM_THREAD_H
#define PC_PLATFORM_THREAD_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pc::sys {

using ThreadProc = unsigned (*)(void* pArg);

// The calling thread's id: the same number that thread messages are posted to.
uint32_t CurrentThreadId();

void SleepMs(uint32_t dwMs);

// A started thread. Destroying the handle does not stop the thread: one that has not
// ended runs on by itself (like closing a Win32 thread handle).
class Thread {
public:
    // Starts fn(pArg) at once; null when the thread cannot be created. nStackSize 0 takes
    // the system's default; otherwise the thread gets (about) that much stack and no more.
    static std::unique_ptr<Thread> Start(ThreadProc fn, void* pArg, size_t nStackSize = 0);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    uint32_t Id() const { return m_dwId; }
    // Waits up to dwTimeoutMs (kInfinite: no limit) for the thread's end; true if it ended.
    bool Wait(uint32_t dwTimeoutMs);

    struct State; // backend-specific

private:
    Thread(std::shared_ptr<State> pState, uint32_t dwId)
        : m_pState(std::move(pState)), m_dwId(dwId) {}
    std::shared_ptr<State> m_pState;
    uint32_t m_dwId;
};

// Runs pfn(pValue) when the calling thread ends (calls registered later run first). Unlike
// a thread_local's destructor, this runs while the thread's own thread-local data is still
// there, also inside a Windows DLL. False when it cannot be registered. A thread that ends
// with the process may not run it.
bool AtThreadExit(void (*pfn)(void*), void* pValue);

} // namespace pc::sys

#endif // PC_PLATFORM_THREAD_H
