// SPDX-License-Identifier: Apache-2.0
// Threads on Windows: _beginthreadex, so the C runtime knows every thread it serves.
#include "thread.h"
#include "thread_exit.h"

#include "win32_support.h"

#include <mutex>
#include <new>
#include <process.h>

namespace pc::sys {

uint32_t CurrentThreadId() {
    return ::GetCurrentThreadId();
}

void SleepMs(uint32_t dwMs) {
    ::Sleep(dwMs);
}

struct Thread::State {
    win32::UniqueHandle hThread;
};

namespace {

struct StartArgs {
    ThreadProc fn;
    void* pArg;
};

// The calling convention _beginthreadex wants, whatever ThreadProc's is.
unsigned __stdcall ThreadMain(void* pRaw) {
    StartArgs args = *static_cast<StartArgs*>(pRaw);
    delete static_cast<StartArgs*>(pRaw);
    return args.fn(args.pArg);
}

} // namespace

std::unique_ptr<Thread> Thread::Start(ThreadProc fn, void* pArg, size_t nStackSize) {
    if (fn == nullptr)
        return nullptr;
    auto pState = std::make_shared<State>();
    auto* pArgs = new (std::nothrow) StartArgs{fn, pArg};
    if (pArgs == nullptr)
        return nullptr;
    unsigned nId = 0;
    // A size given is the reservation, the whole stack, not only its first commit.
    const unsigned nFlags = nStackSize != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
    uintptr_t hThread = ::_beginthreadex(nullptr, static_cast<unsigned>(nStackSize), &ThreadMain,
                                         pArgs, nFlags, &nId);
    if (hThread == 0) {
        delete pArgs;
        return nullptr;
    }
    pState->hThread.Reset(reinterpret_cast<HANDLE>(hThread));
    // The id comes from the system at creation, so posts can be made at once.
    return std::unique_ptr<Thread>(new Thread(std::move(pState), nId));
}

// Closing the handle leaves a running thread running, as the header promises.
Thread::~Thread() = default;

bool Thread::Wait(uint32_t dwTimeoutMs) {
    return ::WaitForSingleObject(m_pState->hThread.Get(), dwTimeoutMs) == WAIT_OBJECT_0;
}

namespace {

// Fiber-local storage: its callback runs at a thread's end before the DLLs hear of it, so
// while the thread's TLS (which MinGW keeps in memory of its own) is still there.
DWORD g_dwExitSlot = FLS_OUT_OF_INDEXES;
void (*g_pfnRunExitCalls)(void*) = nullptr;

void NTAPI RunAtFlsEnd(void* pValue) {
    g_pfnRunExitCalls(pValue);
}

} // namespace

namespace detail {

bool ExitSlotReady(void (*pfnRun)(void*)) {
    static std::once_flag s_once;
    std::call_once(s_once, [pfnRun] {
        g_pfnRunExitCalls = pfnRun;
        g_dwExitSlot = ::FlsAlloc(RunAtFlsEnd);
    });
    return g_dwExitSlot != FLS_OUT_OF_INDEXES;
}

void* ExitSlotGet() {
    return ::FlsGetValue(g_dwExitSlot);
}

bool ExitSlotSet(void* pValue) {
    return ::FlsSetValue(g_dwExitSlot, pValue) != FALSE;
}

} // namespace detail

} // namespace pc::sys
