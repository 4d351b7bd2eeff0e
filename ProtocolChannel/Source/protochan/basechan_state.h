// SPDX-License-Identifier: Apache-2.0
// The state each of a channel's threads, and a stacking, keeps apart from the channel:
// a thread that Close stopped waiting for still reads its own stop flag, never the one of
// a thread started later.
#ifndef PC_PROTOCHAN_BASECHAN_STATE_H
#define PC_PROTOCHAN_BASECHAN_STATE_H

#include "basechan.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

// The receive thread. Every message it takes came from the link that was registered when
// it was posted. A detach posts a fence behind the old link's messages; so "epoch" (the
// number of fences the thread has passed) tells which link a message came from, and a
// block goes back only to the link of its own epoch.
struct CBaseChannel::CRecvState {
    CBaseChannel* pChannel = nullptr; // for a call from a link's reader (ReceiveDirect)
    std::mutex mutex;
    std::condition_variable cv;
    ICommChannel* pSource = nullptr; // where blocks of epoch nSourceEpoch go back
    uint32_t nSourceEpoch = 0;
    bool bDecode = false;            // the source's messages are decoded, not only given back
    uint32_t nFencesPosted = 0;      // by the channel
    uint32_t nFencesSeen = 0;        // by the thread: its epoch
    ICommChannel* pOrphan = nullptr; // a created lower the thread releases when it ends
    // The block of the message being handled; only the thread itself touches these.
    void* pCurrentBlock = nullptr;
    uint32_t nCurrentEpoch = 0;
    bool bEnded = false;
    uint32_t dwThreadId = 0;
    StopFlag bStop{false};
};

struct CBaseChannel::CProcState {
    StopFlag bStop{false};
    bool bAbandoned = false; // under m_csPackageList: Close emptied the list for it
    uint32_t dwThreadId = 0;
};

struct CBaseChannel::CStackState {
    StopFlag bStop{false};
};

// What a thread of the channel is started with.
template <class State> struct CThreadStart {
    CBaseChannel* pChannel;
    std::shared_ptr<State> pState;
};

template <class State>
std::unique_ptr<pc::sys::Thread>
CBaseChannel::StartOwnThread(pc::sys::ThreadProc fn, const std::shared_ptr<State>& pState) {
    auto* pStart = new (std::nothrow) CThreadStart<State>{this, pState};
    if (!pStart)
        return nullptr;
    m_hStartEvent.Reset();
    AddRef(); // the thread's, dropped as its last act
    std::unique_ptr<pc::sys::Thread> pThread = pc::sys::Thread::Start(fn, pStart);
    if (!pThread) {
        delete pStart;
        m_nRefs.fetch_sub(1);
        return nullptr;
    }
    m_hStartEvent.Wait(pc::sys::kInfinite);
    return pThread;
}

// On the new thread: takes what StartOwnThread gave it.
template <class State> CThreadStart<State> TakeThreadStart(void* pParam) {
    auto* pStart = static_cast<CThreadStart<State>*>(pParam);
    CThreadStart<State> start = std::move(*pStart);
    delete pStart;
    return start;
}

namespace pc {
// The receive thread's own messages: a fence (wParam its number), and a receive-limit drop
// filed on a link's reader thread, to be told to the observers (wParam the count so far).
constexpr uint32_t kFenceMessage = 0x8000 + 1357;
constexpr uint32_t kOverrunMessage = 0x8000 + 1358;
// Threads of channels still running, in this module.
extern std::atomic<int64_t> g_nLiveChannelThreads;
} // namespace pc

#endif // PC_PROTOCHAN_BASECHAN_STATE_H
