// SPDX-License-Identifier: Apache-2.0
// CBaseChannel: the observer table, the process thread that delivers to it, and the calls
// a lower protocol channel makes into a channel stacked on it.
#include "basechan.h"
#include "basechan_state.h"

#include "constants.h"
#include "packageheap.h"

#include <algorithm>
#include <chrono>
#include <new>

namespace {

// How many observer calls of our channels the calling thread is inside of.
thread_local int t_nCallbackDepth = 0;

} // namespace

bool CBaseChannel::InsideCallback() {
    return t_nCallbackDepth > 0;
}

int32_t CBaseChannel::AddObserver(IProtocolObserver* pObserver) {
    pc::sys::LastErrorScope error;
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Add a observer");
    if (!pObserver) {
        m_Log.LogStringW(LOG_LEVEL_WARNING, L"Input observer pointer is NULL");
        error.Fail(pc::sys::ErrorKind::Invalid);
        return -1;
    }
    CBaseChannel* pChannel = FindChannel(pObserver);
    pc::sys::Lock lock(m_csObserver);
    int32_t nId = FindObserver(pObserver);
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"Find observer in the observer list,return id is %d", nId);
    if (nId >= 0)
        return nId;
    for (size_t i = 0; i < m_ObserverList.size(); ++i) {
        if (!m_ObserverList[i]) {
            m_ObserverList[i] = pObserver;
            m_vObserverChannels[i] = pChannel;
            nId = static_cast<int32_t>(i);
            break;
        }
    }
    if (nId < 0) {
        m_ObserverList.push_back(pObserver);
        m_vObserverChannels.push_back(pChannel);
        nId = static_cast<int32_t>(m_ObserverList.size() - 1);
    }
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"Insert the observer to the list,the id is %d", nId);
    return nId;
}

bool CBaseChannel::RemoveObserver(int32_t nObserverId) {
    pc::sys::LastErrorScope error;
    std::unique_lock<pc::sys::CriticalSection> lock(m_csObserver);
    if (nObserverId < 0 || static_cast<size_t>(nObserverId) >= m_ObserverList.size()) {
        m_Log.LogStringW(LOG_LEVEL_WARNING, L"Input observer id is invalid");
        error.Fail(pc::sys::ErrorKind::Invalid);
        return false;
    }
    const size_t nIndex = static_cast<size_t>(nObserverId);
    IProtocolObserver* pRemoved = m_ObserverList[nIndex];
    const bool bChannel = m_vObserverChannels[nIndex] != nullptr;
    m_ObserverList[nIndex] = nullptr;
    m_vObserverChannels[nIndex] = nullptr;
    // No call starts after this. Once it returns the observer may be destroyed, so a call
    // to it running on another thread must end first; except for a channel of ours (the
    // call holds a reference to it), and when the caller is inside an observer call
    // itself: that thread may be the one the other call waits for.
    if (!pRemoved || bChannel || t_nCallbackDepth > 0)
        return true;
    const uint32_t dwMe = pc::sys::CurrentThreadId();
    m_cvObserverCalls.wait(lock, [&] {
        for (const auto& call : m_vObserverCalls) {
            if (call.second == pRemoved && call.first != dwMe)
                return false;
        }
        return true;
    });
    return true;
}

int32_t CBaseChannel::FindObserver(IProtocolObserver* pObserver) {
    pc::sys::Lock lock(m_csObserver);
    for (size_t i = 0; i < m_ObserverList.size(); ++i) {
        if (m_ObserverList[i] == pObserver)
            return static_cast<int32_t>(i);
    }
    return -1;
}

void CBaseChannel::NoteObserverCall(IProtocolObserver* pObserver) {
    // The thread's previous call has ended; pObserver (null at the end of a walk) is next.
    const uint32_t dwMe = pc::sys::CurrentThreadId();
    auto it = std::find_if(m_vObserverCalls.begin(), m_vObserverCalls.end(),
                           [&](const auto& call) { return call.first == dwMe; });
    if (it != m_vObserverCalls.end()) {
        if (pObserver)
            it->second = pObserver;
        else
            m_vObserverCalls.erase(it);
        m_cvObserverCalls.notify_all();
    } else if (pObserver) {
        m_vObserverCalls.emplace_back(dwMe, pObserver);
    }
}

IProtocolObserver* CBaseChannel::GetNextObserver(int32_t* pnPos, CBaseChannel** ppHold) {
    IProtocolObserver* pResult = nullptr;
    int32_t nPos = *pnPos + 1;
    {
        pc::sys::Lock lock(m_csObserver);
        if (nPos >= 0) {
            while (static_cast<size_t>(nPos) < m_ObserverList.size() &&
                   !m_ObserverList[static_cast<size_t>(nPos)])
                ++nPos;
            if (static_cast<size_t>(nPos) < m_ObserverList.size())
                pResult = m_ObserverList[static_cast<size_t>(nPos)];
        }
        if (!pResult) {
            nPos = -1;
        } else if (CBaseChannel* pChannel = m_vObserverChannels[static_cast<size_t>(nPos)]) {
            // Still registered, so still alive: the reference keeps it so for the call.
            pChannel->AddRef();
            if (ppHold)
                *ppHold = pChannel;
            else
                pChannel->Release();
        }
        NoteObserverCall(pResult);
    }
    *pnPos = nPos;
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"Returned Observer id is %d", nPos);
    return pResult;
}

template <class Fn> void CBaseChannel::WalkObservers(const StopFlag& stop, Fn&& fnCall) {
    int32_t nPos = -1;
    for (;;) {
        // A thread Close gave up waiting for stops here: it calls no observer again.
        if (stop)
            break;
        CBaseChannel* pHold = nullptr;
        IProtocolObserver* pObserver = GetNextObserver(&nPos, &pHold);
        if (!pObserver)
            break;
        ++t_nCallbackDepth;
        fnCall(pObserver, nPos);
        --t_nCallbackDepth;
        if (pHold)
            pHold->Release();
    }
    pc::sys::Lock lock(m_csObserver);
    NoteObserverCall(nullptr);
}

void CBaseChannel::DispatchEvent(DWORD dwEvent, PackageBuffer* pPackage, const StopFlag& stop) {
    WalkObservers(stop, [&](IProtocolObserver* pObserver, int32_t) {
        if (pPackage)
            pc::AddRefPackage(pPackage);
        pObserver->OnChannelEvent(dwEvent, pPackage);
    });
}

std::unique_ptr<pc::sys::Thread> CBaseChannel::StartProcessThread() {
    std::shared_ptr<CProcState> pState(new (std::nothrow) CProcState);
    if (!pState)
        return nullptr;
    std::unique_ptr<pc::sys::Thread> pThread = StartOwnThread(&CBaseChannel::ProcessData, pState);
    if (pThread) {
        m_pProc = std::move(pState);
    }
    return pThread;
}

void CBaseChannel::StopProcessThread() {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"StopProcessThread...");
    if (!m_hProcessThread)
        return;
    std::shared_ptr<CProcState> pState = std::move(m_pProc);
    pState->bStop = true;
    m_hPackageEvent.Set();
    auto abandon = [&] {
        // Close empties the list; the thread, whenever it ends, leaves it alone.
        pc::sys::Lock lock(m_csPackageList);
        pState->bAbandoned = true;
    };
    if (pc::sys::CurrentThreadId() == pState->dwThreadId) {
        abandon(); // called from a callback on the process thread: it cannot wait for itself
    } else if (!WaitForThreadEnd(*m_hProcessThread,
                                 L"StopProcessThread: WaitForSingleObject again.")) {
        abandon();
        m_Log.LogStringW(LOG_LEVEL_ERROR, L"ProcessData does not end,it is left to end by itself");
    }
    m_hProcessThread.reset();
}

unsigned CBaseChannel::ProcessData(void* pParam) {
    CThreadStart<CProcState> start = TakeThreadStart<CProcState>(pParam);
    CBaseChannel* pThis = start.pChannel;
    CProcState& state = *start.pState;
    ++pc::g_nLiveChannelThreads;

    pThis->m_Log.LogStringW(LOG_LEVEL_INFO, L"Enter ProcessData");
    state.dwThreadId = pc::sys::CurrentThreadId();
    pThis->m_hStartEvent.Set();
    pThis->m_Log.LogStringW(LOG_LEVEL_INFO, L"ProcessData start");

    while (PackageBuffer* pPackage = pThis->GetPackage(state)) {
        pThis->WalkObservers(state.bStop, [&](IProtocolObserver* pObserver, int32_t nPos) {
            pThis->m_Log.LogFormatW(LOG_LEVEL_INFO, L"OnChannelData of Observer %d is called",
                                    nPos);
            pc::AddRefPackage(pPackage);
            pObserver->OnChannelData(pPackage, 0);
        });
        pc::ReleasePackage(pPackage); // the reference the receive path handed over
    }

    bool bAbandoned;
    {
        pc::sys::Lock lock(pThis->m_csPackageList);
        pThis->m_Log.LogStringW(LOG_LEVEL_INFO, L"Clear internal package list");
        bAbandoned = state.bAbandoned;
        if (!bAbandoned)
            pThis->ReleasePackageList();
    }
    pThis->m_Log.LogStringW(LOG_LEVEL_INFO, L"Leave ProcessData");
    if (bAbandoned)
        pThis->m_hPackageEvent.Set(); // a wake meant for a newer thread may have come to us
    pThis->Release();                 // may be the last reference
    --pc::g_nLiveChannelThreads;
    return 0;
}

PackageBuffer* CBaseChannel::GetPackage(CProcState& state) {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Enter Getpackage");
    while (!state.bStop) {
        if (m_bEndianEvent.exchange(false))
            GenerateEndianEvent(state.bStop);
        {
            pc::sys::Lock lock(m_csPackageList);
            if (!m_PackageList.empty() && m_itDeliver != m_PackageList.end()) {
                PackageBuffer* pResult = *m_itDeliver++;
                LeftBacklog(pResult);
                DWORD dwMax = m_dwMaxPackages;
                while (m_PackageList.size() > dwMax) {
                    m_Log.LogFormatW(LOG_LEVEL_INFO,
                                     L"GetPackage: internal package list is size [%d] over max "
                                     L"[%d] and remove one item",
                                     static_cast<int>(m_PackageList.size()), dwMax);
                    if (m_PackageList.front() == pResult)
                        break;
                    ErasePackage(m_PackageList.begin(), true);
                }
                m_Log.LogStringW(LOG_LEVEL_INFO, L"Leave GetPackage,return a package");
                return pResult;
            }
        }
        // Everything delivered: a good moment to give back what a flood took.
        TrimAfterFlood();
        m_hPackageEvent.Wait(pc::sys::kInfinite);
    }
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Leave GetPackage");
    return nullptr;
}

void CBaseChannel::GenerateEndianEvent(const StopFlag& stop) {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Generate an endian event!");
    DWORD dwCode = m_byLowEndian != 0 ? CHANNEL_EVENT_ENDIAN_BIG : CHANNEL_EVENT_ENDIAN_LITTLE;
    WalkObservers(stop, [&](IProtocolObserver* pObserver, int32_t nPos) {
        m_Log.LogFormatW(LOG_LEVEL_INFO, L"OnChannelEvent of Observer %d is called", nPos);
        pObserver->OnChannelEvent(dwCode, nullptr);
    });
}

std::shared_ptr<CBaseChannel::CStackState> CBaseChannel::EnterStackedCall() {
    std::lock_guard<std::mutex> lock(m_csCalls);
    if (!m_pStack || m_pStack->bStop)
        return nullptr;
    m_vStackedCalls.push_back(pc::sys::CurrentThreadId());
    return m_pStack;
}

void CBaseChannel::LeaveStackedCall() {
    std::lock_guard<std::mutex> lock(m_csCalls);
    auto it = std::find(m_vStackedCalls.begin(), m_vStackedCalls.end(), pc::sys::CurrentThreadId());
    if (it != m_vStackedCalls.end())
        m_vStackedCalls.erase(it);
    m_cvCalls.notify_all();
}

void CBaseChannel::StopStacking() {
    std::shared_ptr<CStackState> pStack;
    {
        std::lock_guard<std::mutex> lock(m_csCalls);
        pStack = std::move(m_pStack);
    }
    if (pStack)
        pStack->bStop = true;
    if (ICommChannel* pLower = m_pLowerChannel.load())
        static_cast<IProtocolChannel*>(pLower)->RemoveObserver(m_nLowerObserverId);
    // Calls already inside finish before the lists go; one on this thread is our caller.
    const uint32_t dwMe = pc::sys::CurrentThreadId();
    bool bEnded;
    {
        std::unique_lock<std::mutex> lock(m_csCalls);
        bEnded = m_cvCalls.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] {
            return std::all_of(m_vStackedCalls.begin(), m_vStackedCalls.end(),
                               [&](uint32_t dwId) { return dwId == dwMe; });
        });
    }
    if (!bEnded)
        m_Log.LogStringW(LOG_LEVEL_ERROR,
                         L"A call of the lower channel does not end,Close goes on without it");
}
