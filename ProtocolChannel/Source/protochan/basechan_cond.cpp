// SPDX-License-Identifier: Apache-2.0
// CBaseChannel: the condition list and the package list.
//
// A condition id is the index of its entry; entries are never moved or erased while the
// channel is open (removal marks a slot free), so an id stays valid until its removal.
#include "basechan.h"

#include "constants.h"
#include "packageheap.h"

#include <algorithm>
#include <cstring>

// Neutral base behaviour; the Diag and BM channels give conditions their meaning.
bool CBaseChannel::CompareCond(ConditionData, ConditionData, int) {
    return true;
}
ConditionData CBaseChannel::GetCondition(const BYTE*, DWORD, bool) {
    return nullptr;
}
ConditionData CBaseChannel::CloneCond(ConditionData) {
    return nullptr;
}
void CBaseChannel::FreeCond(ConditionData) {}
bool CBaseChannel::IsCondEnd(ConditionData) {
    return true;
}

int32_t CBaseChannel::AddCond(ConditionData pCondData) {
    CondEntry entry{1, pCondData, nullptr, {}};
    return AddCondEntry(&entry);
}

int32_t CBaseChannel::AddCondEntry(CondEntry* pEntry) {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Add condition data to list");
    pc::sys::Lock lock(m_csCondList);
    // Never below an entry with an equal condition: the older request gets the first answer.
    int32_t nFree = -1;
    for (int32_t i = static_cast<int32_t>(m_CondList.size()) - 1; i >= 0; --i) {
        CondEntry& entry = m_CondList[static_cast<size_t>(i)];
        if (entry.nRefCount < 0) {
            if (nFree < 0)
                nFree = i;
        } else if (CompareCond(pEntry->pCondData, entry.pCondData, 0)) {
            m_Log.LogFormatW(LOG_LEVEL_INFO, L"Find a same condition in the list,id is %d", i);
            break;
        }
    }
    for (const PackageBuffer* pPackage : pEntry->lstPackages)
        m_nCondBytes += CostOf(pPackage);
    int32_t nId;
    if (nFree >= 0) {
        CondEntry& entry = m_CondList[static_cast<size_t>(nFree)];
        entry.nRefCount = pEntry->nRefCount;
        entry.pCondData = pEntry->pCondData;
        entry.lstPackages.swap(pEntry->lstPackages);
        entry.nDropped = 0;
        entry.hEvent->Reset();
        nId = nFree;
    } else {
        m_CondList.push_back(CondEntry{pEntry->nRefCount, pEntry->pCondData,
                                       std::make_shared<pc::sys::Event>(false),
                                       std::move(pEntry->lstPackages)});
        nId = static_cast<int32_t>(m_CondList.size() - 1);
    }
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"Add to the list,id is %d", nId);
    return nId;
}

void CBaseChannel::AddtoPackageList(PackageBuffer** ppPackages, int nCount, const StopFlag& stop,
                                    DWORD* pdwOverrun) {
    if (!ppPackages)
        return;
    for (int i = 0; i < nCount; ++i) {
        PackageBuffer* pPackage = ppPackages[i];
        if (!pPackage)
            continue;
        m_Log.LogData(LOG_LEVEL_DATA, pPackage->lpData, pPackage->dwSize, 0, nullptr);
        DWORD dwOverrun = 0;
        if (!FileAtCondition(pPackage, stop, &dwOverrun))
            FileUnclaimed(pPackage, stop, &dwOverrun);
        if (dwOverrun == 0)
            continue;
        if (pdwOverrun)
            *pdwOverrun = dwOverrun;
        else
            ReportOverrun(dwOverrun, stop);
    }
}

size_t CBaseChannel::CostOf(const PackageBuffer* pPackage) {
    // A list node of three pointers, with malloc's header and rounding.
    constexpr size_t kListEntryCost = 4 * sizeof(void*);
    return pc::PackageFootprint(pPackage) + kListEntryCost;
}

size_t CBaseChannel::Held() const {
    return m_nBacklogBytes.load(std::memory_order_relaxed) +
           m_nCondBytes.load(std::memory_order_relaxed);
}

bool CBaseChannel::OverLimit() const {
    return Held() > m_dwReceiveLimit.load(std::memory_order_relaxed);
}

namespace {
// Held past this is a flood whose memory is worth giving back once it has gone.
constexpr size_t kFloodBytes = size_t(1) << 20;
} // namespace

void CBaseChannel::NoteHeld() {
    if (!m_bTrimDue.load(std::memory_order_relaxed) && Held() > kFloodBytes)
        m_bTrimDue = true;
}

void CBaseChannel::TrimAfterFlood() {
    if (m_bTrimDue.load(std::memory_order_relaxed) && Held() < kFloodBytes / 2 &&
        m_bTrimDue.exchange(false))
        pc::PackageHeapTrim();
}

bool CBaseChannel::FileAtCondition(PackageBuffer* pPackage, const StopFlag& stop,
                                   DWORD* pdwOverrun) {
    pc::sys::Lock lock(m_csCondList);
    // A thread Close gave up waiting for files nothing into the emptied lists.
    if (stop) {
        pc::ReleasePackage(pPackage);
        return true;
    }
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"AddtoPackageList: CondList size is %d",
                     static_cast<int>(m_CondList.size()));
    if (m_CondList.empty())
        return false;
    bool bMatched = false;
    ConditionData c = GetCondition(pPackage->lpData, pPackage->dwSize, false);
    for (size_t k = 0; k < m_CondList.size(); ++k) {
        CondEntry& entry = m_CondList[k];
        if (entry.nRefCount <= 0 || !CompareCond(c, entry.pCondData, 0))
            continue;
        m_Log.LogFormatW(LOG_LEVEL_INFO, L"This package is satisfied condition %d",
                         static_cast<int>(k));
        entry.lstPackages.push_back(pPackage);
        m_nCondBytes += CostOf(pPackage);
        NoteHeld();
        if (IsCondEnd(c))
            entry.nRefCount = 0;
        // An answer nobody reads yet makes room with its own oldest packages; its newest
        // stays, and the Read that comes is told.
        const bool bNews = entry.nDropped == 0;
        while (OverLimit() && entry.lstPackages.size() > 1) {
            PackageBuffer* pOldest = entry.lstPackages.front();
            entry.lstPackages.pop_front();
            m_nCondBytes -= std::min(CostOf(pOldest), m_nCondBytes.load());
            pc::ReleasePackage(pOldest);
            ++entry.nDropped;
            ++m_dwDroppedPackages;
        }
        if (bNews && entry.nDropped != 0) {
            *pdwOverrun = m_dwDroppedPackages;
            m_Log.LogFormatW(LOG_LEVEL_ERROR,
                             L"Receive limit reached,packages of condition %d are dropped (%u)",
                             static_cast<int>(k), *pdwOverrun);
        }
        entry.hEvent->Set();
        bMatched = true;
        break;
    }
    FreeCond(c);
    return bMatched;
}

void CBaseChannel::FileUnclaimed(PackageBuffer* pPackage, const StopFlag& stop, DWORD* pdwOverrun) {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"AddtoPackageList: add 1 item to package list");
    {
        pc::sys::Lock lock(m_csPackageList);
        if (stop) {
            pc::ReleasePackage(pPackage);
            return;
        }
        // The list keeps the reference filing came with; this second one is handed over to
        // the process thread, which drops it once the observers have had the package. Until
        // then ErasePackage drops both.
        pc::AddRefPackage(pPackage);
        bool bCursorAtEnd = m_itDeliver == m_PackageList.end();
        m_PackageList.push_back(pPackage);
        if (bCursorAtEnd)
            m_itDeliver = std::prev(m_PackageList.end());
        m_nBacklogBytes += CostOf(pPackage);
        NoteHeld();
        // A slow observer, or none at all on a channel without a process thread: the oldest
        // undelivered packages make room for new ones.
        const bool bNews = !m_bOverrun;
        bool bDropped = false;
        while (OverLimit() && *m_itDeliver != pPackage) {
            ErasePackage(m_itDeliver, false);
            ++m_dwDroppedPackages;
            bDropped = true;
        }
        if (bDropped) {
            m_bOverrun = true;
            if (bNews) {
                *pdwOverrun = m_dwDroppedPackages;
                m_Log.LogFormatW(LOG_LEVEL_ERROR,
                                 L"Receive limit reached,undelivered packages are dropped (%u)",
                                 *pdwOverrun);
            }
        }
    }
    m_hPackageEvent.Set();
}

void CBaseChannel::ReportOverrun(DWORD dwOverrun, const StopFlag& stop) {
    if (PackageBuffer* pEvent = AllocPackageBuffer(4)) {
        std::memcpy(pEvent->lpData, &dwOverrun, 4);
        DispatchEvent(CHANNEL_EVENT_OVERRUN, pEvent, stop);
        pc::ReleasePackage(pEvent);
    }
}

void CBaseChannel::LeftBacklog(const PackageBuffer* pPackage) {
    m_nBacklogBytes -= std::min(CostOf(pPackage), m_nBacklogBytes.load());
    // Delivered or taken down to half the limit: the next drop is news again.
    if (m_bOverrun && m_nBacklogBytes <= m_dwReceiveLimit / 2)
        m_bOverrun = false;
}

CBaseChannel::PackageIt CBaseChannel::ErasePackage(PackageIt it, bool bDelivered,
                                                   PackageBuffer** ppTaken) {
    PackageBuffer* pPackage = *it;
    if (!bDelivered) {
        LeftBacklog(pPackage);
        pc::ReleasePackage(pPackage); // the hand-over reference nobody will deliver now
    }
    if (ppTaken)
        *ppTaken = pPackage;
    else
        pc::ReleasePackage(pPackage); // the list's reference
    if (m_itDeliver == it)
        ++m_itDeliver;
    return m_PackageList.erase(it);
}

CondEntry* CBaseChannel::FindCond(int32_t nCondId) {
    if (nCondId < 0 || static_cast<size_t>(nCondId) >= m_CondList.size())
        return nullptr;
    return &m_CondList[static_cast<size_t>(nCondId)];
}

bool CBaseChannel::RemoveCond(int32_t nCondId, bool bForce) {
    if (nCondId < 0) {
        m_Log.LogFormatW(LOG_LEVEL_ERROR, L"Invalid conditin id(%d) passed to RemoveCond", nCondId);
        return false;
    }
    pc::sys::Lock lock(m_csCondList);
    CondEntry* pEntry = FindCond(nCondId);
    if (!pEntry) {
        if (!m_CondList.empty())
            m_Log.LogFormatW(LOG_LEVEL_ERROR,
                             L"Input nCondId(%d) is greater than size of the m_CondList(%d),There "
                             L"must be some error in the code.",
                             nCondId, static_cast<int>(m_CondList.size()));
        return false;
    }
    CondEntry& entry = *pEntry;
    if (entry.nRefCount < 0) {
        m_Log.LogStringW(LOG_LEVEL_ERROR, L"Conditon reference count is invalid");
        return false;
    }
    if (bForce) {
        m_Log.LogFormatW(LOG_LEVEL_INFO,
                         L"Force to remove condition data and all packages [%d] attached to it",
                         static_cast<int>(entry.lstPackages.size()));
        ReleaseCondPackages(entry);
    } else if (entry.nRefCount != 0 || !entry.lstPackages.empty()) {
        m_Log.LogStringW(LOG_LEVEL_INFO, L"The condition is still in use,keep it in the list");
        return false;
    } else {
        m_Log.LogStringW(LOG_LEVEL_INFO, L"Remove condition from the list");
    }
    entry.nRefCount = -1;
    FreeCond(entry.pCondData);
    entry.pCondData = nullptr;
    return true;
}

bool CBaseChannel::RemoveOwnCond(int32_t nCondId, const pc::sys::EventPtr& pEvent, bool bForce) {
    pc::sys::Lock lock(m_csCondList);
    const CondEntry* pEntry = FindCond(nCondId);
    // Emptied by a Close meanwhile, and the id perhaps given to a later Write: not ours.
    if (!pEntry || pEntry->hEvent != pEvent)
        return false;
    return RemoveCond(nCondId, bForce);
}

PackageBuffer* CBaseChannel::GetCondPackage(int32_t nCondId) {
    return TakeCondAnswer(nCondId, nullptr);
}

PackageBuffer* CBaseChannel::TakeCondAnswer(int32_t nCondId, DWORD* pdwDropped) {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Search packages satified the given condition");
    pc::sys::Lock lock(m_csCondList);
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"Search by condition ID %d", nCondId);
    // An id outside the list (a stale or made-up one) finds nothing.
    CondEntry* pEntry = FindCond(nCondId);
    if (!pEntry || pEntry->nRefCount < 0) {
        m_Log.LogStringW(LOG_LEVEL_ERROR, L"The specified condition is empty");
        return nullptr;
    }
    CondEntry& entry = *pEntry;
    if (entry.lstPackages.empty())
        return nullptr;
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Package found");
    return PopCondPackage(entry, pdwDropped);
}

void CBaseChannel::ReleaseCondPackages(CondEntry& entry) {
    while (!entry.lstPackages.empty())
        pc::ReleasePackage(PopCondPackage(entry, nullptr));
}

PackageBuffer* CBaseChannel::PopCondPackage(CondEntry& entry, DWORD* pdwDropped) {
    PackageBuffer* pPackage = entry.lstPackages.front();
    entry.lstPackages.pop_front();
    m_nCondBytes -= std::min(CostOf(pPackage), m_nCondBytes.load());
    if (pdwDropped)
        *pdwDropped = entry.nDropped;
    entry.nDropped = 0;
    return pPackage;
}

PackageBuffer* CBaseChannel::SearchPackage(ReadArgument* pArg, bool bNoAdd) {
    return SearchPackageList(pArg, bNoAdd ? SearchMode::NoAdd : SearchMode::AddCondition);
}

PackageBuffer* CBaseChannel::SearchPackageList(ReadArgument* pArg, SearchMode eMode) {
    if (!pArg)
        return nullptr;
    const bool bNoAdd = eMode == SearchMode::NoAdd;
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Search in internal package list");
    CondEntry local{1, nullptr, nullptr, {}};
    PackageBuffer* pResult = nullptr;
    int nFound = 0;
    {
        pc::sys::Lock lock(m_csPackageList);
        m_Log.LogFormatW(LOG_LEVEL_INFO, L"Internal package list size is %d",
                         static_cast<int>(m_PackageList.size()));
        bool bDelivered = true;
        for (auto it = m_PackageList.begin(); it != m_PackageList.end();) {
            if (it == m_itDeliver)
                bDelivered = false;
            PackageBuffer* pPackage = *it;
            ConditionData c = GetCondition(pPackage->lpData, pPackage->dwSize, false);
            if (!CompareCond(c, pArg->pCondData, 0)) {
                FreeCond(c);
                ++it;
                continue;
            }
            m_Log.LogStringW(LOG_LEVEL_INFO, L"Package found");
            ++nFound;
            m_Log.LogStringW(LOG_LEVEL_INFO, L"Erase one item from internal package list");
            // The first is the answer; the rest wait at the new condition, unless NoAdd
            // leaves them to nobody.
            bool bKeep = !pResult || !bNoAdd;
            it = ErasePackage(it, bDelivered, bKeep ? &pPackage : nullptr);
            if (!pResult)
                pResult = pPackage;
            else if (bKeep)
                local.lstPackages.push_back(pPackage);
            bool bEnd = IsCondEnd(c);
            FreeCond(c);
            if (bEnd) {
                local.nRefCount = 0;
                break;
            }
        }
    }
    if (nFound == 1 && local.nRefCount == 0) {
        pArg->nCondId = -1;
    } else if (eMode == SearchMode::AddCondition || (eMode == SearchMode::AddIfFound && pResult)) {
        local.pCondData = CloneCond(pArg->pCondData);
        pc::sys::Lock lock(m_csCondList);
        pArg->nCondId = AddCondEntry(&local);
        m_Log.LogFormatW(LOG_LEVEL_INFO, L"Add conditon to the condition list,id is %d",
                         pArg->nCondId);
    }
    return pResult;
}

void CBaseChannel::RemovePackages(ConditionData pCondData) {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Remove packages which satisfied the condition");
    pc::sys::Lock lock(m_csPackageList);
    if (!pCondData) {
        m_Log.LogStringW(LOG_LEVEL_INFO, L"Remove all packages in the package list");
        ReleasePackageList();
        return;
    }
    m_Log.LogStringW(LOG_LEVEL_INFO,
                     L"Remove packages in the package list which satisfied the condition");
    bool bDelivered = true;
    for (auto it = m_PackageList.begin(); it != m_PackageList.end();) {
        if (it == m_itDeliver)
            bDelivered = false;
        if (IsSatisfied(*it, pCondData))
            it = ErasePackage(it, bDelivered);
        else
            ++it;
    }
}

void CBaseChannel::ReleasePackageList() {
    // The cursor moves on with each erased package, so the front is delivered until the
    // cursor is the front.
    while (!m_PackageList.empty())
        ErasePackage(m_PackageList.begin(), m_itDeliver != m_PackageList.begin());
    m_itDeliver = m_PackageList.end();
    m_nBacklogBytes = 0;
}

bool CBaseChannel::IsSatisfied(PackageBuffer* pPackage, ConditionData pCondData) {
    if (!pCondData)
        return true;
    if (!pPackage)
        return false;
    ConditionData c = GetCondition(pPackage->lpData, pPackage->dwSize, false);
    bool bSatisfied = CompareCond(c, pCondData, 0);
    FreeCond(c);
    return bSatisfied;
}
