// CBaseChannel: the observer table and the process thread that delivers to it.
#include "basechan.h"

#include "constants.h"
#include "packageheap.h"

#include <algorithm>

int32_t CBaseChannel::AddObserver(IProtocolObserver* pObserver) {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Add a observer");
    if (!pObserver) {
        m_Log.LogStringW(LOG_LEVEL_WARNING, L"Input observer pointer is NULL");
        return -1;
    }
    pc::Lock lock(m_csObserver);
    int32_t nId = FindObserver(pObserver);
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"Find observer in the observer list,return id is %d", nId);
    if (nId >= 0)
        return nId;
    for (size_t i = 0; i < m_ObserverList.size(); ++i) {
        if (!m_ObserverList[i]) {
            m_ObserverList[i] = pObserver;
            nId = static_cast<int32_t>(i);
            break;
        }
    }
    if (nId < 0) {
        m_ObserverList.push_back(pObserver);
        nId = static_cast<int32_t>(m_ObserverList.size() - 1);
    }
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"Insert the observer to the list,the id is %d", nId);
    return nId;
}

bool CBaseChannel::RemoveObserver(int32_t nObserverId) {
    std::unique_lock<pc::CriticalSection> lock(m_csObserver);
    if (nObserverId < 0 || static_cast<size_t>(nObserverId) >= m_ObserverList.size()) {
        m_Log.LogStringW(LOG_LEVEL_WARNING, L"Input observer id is invalid");
        return false;
    }
    IProtocolObserver* pRemoved = m_ObserverList[static_cast<size_t>(nObserverId)];
    m_ObserverList[static_cast<size_t>(nObserverId)] = nullptr;
    // Once this returns the observer may be destroyed, so a call to it running on another
    // thread must end first. A call on this thread is the caller's own: no wait for it.
    const uint32_t dwMe = pc::CurrentThreadId();
    m_cvObserverCalls.wait(lock, [&] {
        for (const auto& call : m_vObserverCalls) {
            if (pRemoved && call.second == pRemoved && call.first != dwMe)
                return false;
        }
        return true;
    });
    return true;
}

int32_t CBaseChannel::FindObserver(IProtocolObserver* pObserver) {
    pc::Lock lock(m_csObserver);
    for (size_t i = 0; i < m_ObserverList.size(); ++i) {
        if (m_ObserverList[i] == pObserver)
            return static_cast<int32_t>(i);
    }
    return -1;
}

void CBaseChannel::NoteObserverCall(IProtocolObserver* pObserver) {
    // The thread's previous call has ended; pObserver (null at the end of a walk) is next.
    const uint32_t dwMe = pc::CurrentThreadId();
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

IProtocolObserver* CBaseChannel::GetNextObserver(int32_t* pnPos) {
    IProtocolObserver* pResult = nullptr;
    int32_t nPos = *pnPos + 1;
    {
        pc::Lock lock(m_csObserver);
        if (nPos >= 0) {
            while (static_cast<size_t>(nPos) < m_ObserverList.size() &&
                   !m_ObserverList[static_cast<size_t>(nPos)])
                ++nPos;
            if (static_cast<size_t>(nPos) < m_ObserverList.size())
                pResult = m_ObserverList[static_cast<size_t>(nPos)];
        }
        if (!pResult)
            nPos = -1;
        NoteObserverCall(pResult);
    }
    *pnPos = nPos;
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"Returned Observer id is %d", nPos);
    return pResult;
}

std::unique_ptr<pc::Thread> CBaseChannel::StartProcessThread() {
    m_bStopProcess = false;
    m_hStartEvent.Reset();
    std::unique_ptr<pc::Thread> pThread = pc::Thread::Start(&CBaseChannel::ProcessData, this);
    if (pThread)
        m_hStartEvent.Wait(pc::kInfinite);
    return pThread;
}

void CBaseChannel::StopProcessThread() {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"StopProcessThread...");
    m_bStopProcess = true;
    m_hPackageEvent.Set();
    if (!m_hProcessThread)
        return;
    if (!m_hProcessThread->Wait(1000)) {
        m_Log.LogStringW(LOG_LEVEL_INFO, L"StopProcessThread: WaitForSingleObject again.");
        m_hProcessThread->Wait(1000);
    }
    m_hProcessThread.reset();
}

unsigned CBaseChannel::ProcessData(void* pParam) {
    auto* pThis = static_cast<CBaseChannel*>(pParam);
    pThis->m_Log.LogStringW(LOG_LEVEL_INFO, L"Enter ProcessData");
    pThis->m_hStartEvent.Set();
    pThis->m_Log.LogStringW(LOG_LEVEL_INFO, L"ProcessData start");

    while (PackageBuffer* pPackage = pThis->GetPackage()) {
        int32_t nPos = -1;
        while (IProtocolObserver* pObserver = pThis->GetNextObserver(&nPos)) {
            pThis->m_Log.LogFormatW(LOG_LEVEL_INFO, L"OnChannelData of Observer %d is called",
                                    nPos);
            pc::AddRefPackage(pPackage);
            pObserver->OnChannelData(pPackage, 0);
        }
        pc::ReleasePackage(pPackage); // the reference the receive path handed over
    }

    {
        pc::Lock lock(pThis->m_csPackageList);
        pThis->m_Log.LogStringW(LOG_LEVEL_INFO, L"Clear internal package list");
        pThis->ReleasePackageList();
    }
    pThis->m_Log.LogStringW(LOG_LEVEL_INFO, L"Leave ProcessData");
    return 0;
}

PackageBuffer* CBaseChannel::GetPackage() {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Enter Getpackage");
    while (!m_bStopProcess) {
        if (m_bEndianEvent.exchange(false))
            GenerateEndianEvent();
        {
            pc::Lock lock(m_csPackageList);
            if (!m_PackageList.empty() && m_itDeliver != m_PackageList.end()) {
                PackageBuffer* pResult = *m_itDeliver;
                ++m_itDeliver;
                DWORD dwMax = m_dwMaxPackages;
                while (m_PackageList.size() > dwMax) {
                    m_Log.LogFormatW(LOG_LEVEL_INFO,
                                     L"GetPackage: internal package list is size [%d] over max "
                                     L"[%d] and remove one item",
                                     static_cast<int>(m_PackageList.size()), dwMax);
                    if (m_PackageList.front() == pResult)
                        break;
                    pc::ReleasePackage(m_PackageList.front());
                    m_PackageList.pop_front();
                }
                m_Log.LogStringW(LOG_LEVEL_INFO, L"Leave GetPackage,return a package");
                return pResult;
            }
        }
        m_hPackageEvent.Wait(pc::kInfinite);
    }
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Leave GetPackage");
    return nullptr;
}

void CBaseChannel::GenerateEndianEvent() {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Generate an endian event!");
    DWORD dwCode = m_byLowEndian != 0 ? CHANNEL_EVENT_ENDIAN_BIG : CHANNEL_EVENT_ENDIAN_LITTLE;
    int32_t nPos = -1;
    while (IProtocolObserver* pObserver = GetNextObserver(&nPos)) {
        m_Log.LogFormatW(LOG_LEVEL_INFO, L"OnChannelEvent of Observer %d is called", nPos);
        pObserver->OnChannelEvent(dwCode, nullptr);
    }
}
