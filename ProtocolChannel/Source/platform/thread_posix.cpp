#include "thread.h"

#include "sync.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace pc {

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

std::unique_ptr<Thread> Thread::Start(ThreadProc fn, void* pArg) {
    auto pState = std::make_shared<State>();
    pState->fn = fn;
    pState->pArg = pArg;
    auto* pHolder = new std::shared_ptr<State>(pState);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&pState->handle, &attr, ThreadMain, pHolder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete pHolder;
        return nullptr;
    }
    // The id must be known before the caller can post to the thread.
    pState->started.Wait(kInfinite);
    uint32_t dwId = pState->dwId;
    return std::unique_ptr<Thread>(new Thread(std::move(pState), dwId));
}

Thread::~Thread() = default;

bool Thread::Wait(uint32_t dwTimeoutMs) { return m_pState->ended.Wait(dwTimeoutMs); }

} // namespace pc
