// SPDX-License-Identifier: Apache-2.0
// Threads on POSIX: kernel thread ids, a sleep, and a thread whose end can be waited for
// with a time-out.
#include "thread.h"
#include "thread_exit.h"

#include "sync.h"

#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace pc::sys {

uint32_t CurrentThreadId() {
    // Kernel thread ids are unique among the live threads of the system and fit 32 bits.
    static thread_local uint32_t s_dwId = static_cast<uint32_t>(::syscall(SYS_gettid));
    return s_dwId;
}

void SleepMs(uint32_t dwMs) {
    timespec ts{static_cast<time_t>(dwMs / 1000), static_cast<long>(dwMs % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

struct Thread::State {
    ThreadProc fn = nullptr;
    void* pArg = nullptr;
    uint32_t dwId = 0;
    Event started{true};
    Event ended{true};
    pthread_t handle{};
};

namespace {
void* ThreadMain(void* pRaw) {
    // The thread owns one reference of its state, so a handle dropped early is harmless.
    auto* pHolder = static_cast<std::shared_ptr<Thread::State>*>(pRaw);
    std::shared_ptr<Thread::State> pState = std::move(*pHolder);
    delete pHolder;
    pState->dwId = CurrentThreadId();
    pState->started.Set();
    pState->fn(pState->pArg);
    pState->ended.Set();
    return nullptr;
}
} // namespace

std::unique_ptr<Thread> Thread::Start(ThreadProc fn, void* pArg, size_t nStackSize) {
    // Everything is allocated before the thread exists, so a failure never leaves one
    // running that the caller believes was not started.
    std::shared_ptr<State> pState(new (std::nothrow) State);
    if (!pState)
        return nullptr;
    pState->fn = fn;
    pState->pArg = pArg;
    std::unique_ptr<Thread> pThread(new (std::nothrow) Thread(pState, 0));
    auto* pHolder = new (std::nothrow) std::shared_ptr<State>(pState);
    if (!pThread || !pHolder) {
        delete pHolder;
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (nStackSize != 0 && pthread_attr_setstacksize(&attr, nStackSize) != 0) {
        pthread_attr_destroy(&attr);
        delete pHolder;
        return nullptr;
    }
    int rc = pthread_create(&pState->handle, &attr, ThreadMain, pHolder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete pHolder;
        return nullptr;
    }
    // The id must be known before the caller can post to the thread.
    pState->started.Wait(kInfinite);
    pThread->m_dwId = pState->dwId;
    return pThread;
}

Thread::~Thread() = default;

bool Thread::Wait(uint32_t dwTimeoutMs) {
    return m_pState->ended.Wait(dwTimeoutMs);
}

namespace {
pthread_key_t g_exitKey;
bool g_bExitKey = false;
} // namespace

namespace detail {

bool ExitSlotReady(void (*pfnRun)(void*)) {
    static std::once_flag s_once;
    std::call_once(s_once, [pfnRun] { g_bExitKey = pthread_key_create(&g_exitKey, pfnRun) == 0; });
    return g_bExitKey;
}

void* ExitSlotGet() {
    return pthread_getspecific(g_exitKey);
}

bool ExitSlotSet(void* pValue) {
    return pthread_setspecific(g_exitKey, pValue) == 0;
}

} // namespace detail

} // namespace pc::sys
