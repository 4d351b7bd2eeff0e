// SPDX-License-Identifier: Apache-2.0
// CBaseChannel: Write frames a request and leaves a condition for its response before the
// bytes leave; Read returns the response, waiting on the condition's event.
//
// A failed Write or Read leaves its reason as the calling thread's last error (errno,
// GetLastError): a time-out, a dead link (broken pipe), Close (cancelled), a channel not
// open, a bad argument, or the link's own error; and one level-1 line in words.
#include "basechan.h"

#include "constants.h"
#include "packageheap.h"
#include "platform/error.h"
#include "platform/hop_stamps.h"

#include <chrono>

namespace {

// The reference a call in progress holds, so a release meanwhile cannot free the channel.
class CCallReference {
public:
    explicit CCallReference(CBaseChannel* pChannel) : m_pChannel(pChannel) { pChannel->AddRef(); }
    ~CCallReference() { m_pChannel->Release(); }
    CCallReference(const CCallReference&) = delete;
    CCallReference& operator=(const CCallReference&) = delete;

private:
    CBaseChannel* m_pChannel;
};

} // namespace

DWORD CBaseChannel::WriteFrame(const CLink& link, BYTE* pFrame, DWORD dwFrameSize, DWORD dwParam) {
    return WriteToLower(link, pFrame, dwFrameSize, dwParam);
}

bool CBaseChannel::CanCarryFrames(const CLink& link) {
    return link.pLowerBase && link.pLowerBase->m_pfnCarryFrame;
}

DWORD CBaseChannel::WriteToLower(const CLink& link, const BYTE* pData, DWORD dwSize,
                                 DWORD dwParam) {
    if (link.bCommLower)
        return link.pLower->Write(const_cast<BYTE*>(pData), dwSize, dwParam);
    // A protocol channel below takes requests of its own protocol, never our bytes: they
    // travel as its raw-data request, or not at all.
    DWORD n = kCannotCarry;
    if (CanCarryFrames(link))
        n = link.pLowerBase->m_pfnCarryFrame(link.pLowerBase, pData, dwSize, dwParam);
    if (n == kCannotCarry) {
        m_Log.LogStringW(LOG_LEVEL_WARNING,
                         L"The lower channel cannot carry this frame,nothing is write");
        pc::sys::SetThreadError(pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid));
        return 0;
    }
    return n;
}

DWORD CBaseChannel::Write(void* pArgRaw, DWORD nSize, DWORD dwParam) {
    pc::sys::LastErrorScope error;
    CCallReference reference(this);
    CReasonLine reason(this, L"Write", error);
    auto* pArg = static_cast<WriteArgument*>(pArgRaw);
    if (!pArg || nSize == 0) {
        m_Log.LogStringW(LOG_LEVEL_WARNING,
                         L"Input data pointer is null or data size is zero,nothing is write");
        error.Fail(pc::sys::ErrorKind::Invalid);
        return 0;
    }
    BYTE* pFrame = nullptr;
    DWORD dwFrameSize = 0;
    DWORD n = 0;
    DWORD dwError = 0;
    int32_t nId = -1;
    uint32_t nEpoch = 0;
    {
        // The link for the whole call: Close may let go of it meanwhile, never under us.
        std::shared_ptr<CLink> pLink = CurrentLink();
        std::unique_lock<CWriteLock> lock;
        if (pLink)
            lock = std::unique_lock<CWriteLock>(pLink->csWrite);
        if (!CanWriteTo(pLink.get(), error))
            return 0;
        m_Log.LogFormatW(LOG_LEVEL_INFO, L"Write is called, action is %d", pArg->nAction);
        pc::sys::SetThreadError(0);
        DWORD dwEncode = m_lpProtocolPackage->EncodeData(pArg->pData, nSize, &pFrame, &dwFrameSize);
        if (dwEncode != ENCODE_OK) {
            // The codec's reason: no memory, the byte order not known yet, a bad request.
            error.FailWithThreadError(pc::sys::ErrorKind::Invalid);
            m_Log.LogFormatW(LOG_LEVEL_ERROR, L"Call package failed,error code is %d!", dwEncode);
            return 0;
        }
        m_Log.LogData(LOG_LEVEL_DATA, pFrame, dwFrameSize, 1, nullptr);
        if (pArg->nAction != WRITE_NO_CONDITION) {
            ConditionData pCond = GetCondition(pFrame, dwFrameSize, true);
            {
                pc::sys::Lock condLock(m_csCondList);
                nId = AddCond(pCond);
                nEpoch = m_nCondEpoch;
            }
            m_Log.LogFormatW(LOG_LEVEL_INFO,
                             L"The condition is add to internal list,condition id is %d", nId);
        }
        if (pFrame && dwFrameSize > 0) {
            pc::sys::SetThreadError(0); // a link of the client's may leave no reason
            n = WriteFrame(*pLink, pFrame, dwFrameSize, dwParam);
            // The link's reason, before anything else can overwrite it.
            if (n == 0)
                dwError = pc::sys::ThreadError();
        } else {
            dwError =
                pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid); // no request, nothing to send
        }
    }
    if (n > dwFrameSize)
        n = dwFrameSize; // a lower channel that claims more than it was given
    if (n > 0)
        m_Log.WriteData(pFrame, n, 1);
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"lower Write is called,return value is %d", n);
    m_lpProtocolPackage->FreeBuffer(pFrame);

    if (pArg->nAction != WRITE_NO_CONDITION)
        SettleCondition(pArg, nId, nEpoch, n);
    if (n == 0)
        error.Fail(dwError != 0 ? dwError : pc::sys::ErrorCode(pc::sys::ErrorKind::BrokenPipe));
    return n;
}

bool CBaseChannel::CanWriteTo(const CLink* pLink, pc::sys::LastErrorScope& error) {
    if (!pLink || pLink->bGone) {
        m_Log.LogStringW(LOG_LEVEL_WARNING, L"Lower channel is null,nothing is write");
        error.Fail(pc::sys::ErrorKind::NotOpen);
        return false;
    }
    if (m_dwLinkState != 0) {
        m_Log.LogStringW(LOG_LEVEL_WARNING, L"The link is closed or has failed,nothing is write");
        error.Fail(pc::sys::ErrorKind::BrokenPipe);
        return false;
    }
    if (!pLink->bCommLower && !CanCarryFrames(*pLink)) {
        m_Log.LogStringW(LOG_LEVEL_WARNING,
                         L"The lower channel cannot carry this frame,nothing is write");
        error.Fail(pc::sys::ErrorKind::Invalid);
        return false;
    }
    return true;
}

void CBaseChannel::SettleCondition(WriteArgument* pArg, int32_t nId, uint32_t nEpoch, DWORD n) {
    ConditionData pCond = nullptr;
    {
        pc::sys::Lock lock(m_csCondList);
        // Closed meanwhile (the Write outlived Close in a link below): the id is another's.
        if (nEpoch != m_nCondEpoch)
            return;
        if (n == 0) {
            m_Log.LogFormatW(LOG_LEVEL_INFO, L"Write failed,remove previously added conditon:%d",
                             nId);
            RemoveCond(nId, true);
            return;
        }
        pArg->nCondId = nId;
        if (pArg->nAction != WRITE_REMOVE_SATISFIED)
            return;
        m_Log.LogStringW(LOG_LEVEL_INFO, L"Remove all packages which satisfied the condition");
        if (CondEntry* pEntry = FindCond(nId))
            pCond = pEntry->pCondData;
        // A copy: a Read may remove the condition once the lock is let go.
        pCond = pCond ? CloneCond(pCond) : nullptr;
    }
    RemovePackages(pCond);
    FreeCond(pCond);
}

DWORD CBaseChannel::Read(void* pArgRaw, DWORD nCapacity, DWORD dwTimeout, DWORD) {
    pc::sys::LastErrorScope error;
    CCallReference reference(this);
    CReasonLine reason(this, L"Read", error);
    auto* pArg = static_cast<ReadArgument*>(pArgRaw);
    if (!pArg || nCapacity == 0 || !pArg->ppPackage) {
        m_Log.LogStringW(LOG_LEVEL_WARNING, L"No space to contain read data");
        error.Fail(pc::sys::ErrorKind::Invalid);
        return 0;
    }
    // Without a link nothing more can come, but what came before a detach is still read.
    const bool bOpen = m_pLowerChannel.load() != nullptr;
    bool bSearched = false;
    DWORD dwDropped = 0;
    if ((bOpen || HasFiledAnswer(pArg)) && TakeFiledAnswer(pArg, bOpen, &bSearched, &dwDropped)) {
        m_Log.LogStringW(LOG_LEVEL_INFO, L"Packages received by Read function");
        LogReadReturns(*pArg->ppPackage);
        ReadDone(dwDropped, error);
        return 1;
    }
    if (!bOpen) {
        *pArg->ppPackage = nullptr;
        m_Log.LogStringW(LOG_LEVEL_WARNING, L"Lower channel is null,Read returns");
        error.Fail(pc::sys::ErrorKind::NotOpen);
        return 0;
    }

    int32_t nId = pArg->nCondId;
    pc::sys::EventPtr pEvent;
    {
        pc::sys::Lock lock(m_csCondList);
        if (CondEntry* pEntry = FindCond(nId))
            pEvent = pEntry->hEvent;
    }
    if (!pEvent) {
        // An id outside the list (made up, or from before a Close): nothing can answer it,
        // so Read returns at once.
        m_Log.LogFormatW(LOG_LEVEL_WARNING, L"Condition %d is not in the list,Read returns", nId);
        error.Fail(pc::sys::ErrorKind::Invalid);
        return 0;
    }
    if (bSearched) {
        if (PackageBuffer* pPackage = SearchPackage(pArg, true)) {
            *pArg->ppPackage = pPackage;
            m_Log.LogStringW(LOG_LEVEL_INFO,
                             L"Try again before wait, packages received by Read function");
            LogReadReturns(pPackage);
            m_Log.LogStringW(LOG_LEVEL_INFO, L"Remove condition data");
            if (RemoveOwnCond(nId, pEvent, true))
                pArg->nCondId = -1;
            return 1;
        }
    }
    ReadEnd eEnd = WaitForAnswer(pArg, nId, pEvent, dwTimeout, &dwDropped);
    DWORD dwResult = FinishRead(pArg, nId, pEvent, eEnd, error);
    if (dwResult)
        ReadDone(dwDropped, error);
    return dwResult;
}

bool CBaseChannel::HasFiledAnswer(const ReadArgument* pArg) {
    if (pArg->nCondId != -1) {
        pc::sys::Lock lock(m_csCondList);
        const CondEntry* pEntry = FindCond(pArg->nCondId);
        return pEntry && pEntry->nRefCount >= 0 && !pEntry->lstPackages.empty();
    }
    pc::sys::Lock lock(m_csPackageList);
    return !m_PackageList.empty();
}

bool CBaseChannel::TakeFiledAnswer(ReadArgument* pArg, bool bOpen, bool* pbSearched,
                                   DWORD* pdwDropped) {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Search internal packages list first");
    if (pArg->nCondId != -1) {
        *pArg->ppPackage = TakeCondAnswer(pArg->nCondId, pdwDropped);
        if (*pArg->ppPackage) {
            m_Log.LogStringW(LOG_LEVEL_INFO,
                             L"The condition data is allocated by previous Write,try to remove it");
            if (RemoveCond(pArg->nCondId, false))
                pArg->nCondId = -1;
        }
    } else {
        // Without a link a condition is left only for the rest of an answer found.
        *pArg->ppPackage =
            SearchPackageList(pArg, bOpen ? SearchMode::AddCondition : SearchMode::AddIfFound);
        *pbSearched = true;
    }
    return *pArg->ppPackage != nullptr;
}

void CBaseChannel::ReadDone(DWORD dwDropped, pc::sys::LastErrorScope& error) {
    TrimAfterFlood();
    if (dwDropped == 0)
        return;
    m_Log.LogFormatW(LOG_LEVEL_WARNING,
                     L"%u packages of this answer were dropped at the receive limit before it",
                     dwDropped);
    error.Report(pc::sys::ErrorKind::Overrun);
}

void CBaseChannel::LogReadReturns(const PackageBuffer* pPackage) {
    m_Log.LogData(LOG_LEVEL_DATA, pPackage->lpData, pPackage->dwSize, 0, nullptr);
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Read function is returned");
}

PackageBuffer* CBaseChannel::TakeCondPackage(int32_t nId, const pc::sys::EventPtr& pEvent,
                                             bool* pbGone, DWORD* pdwDropped) {
    pc::sys::Lock lock(m_csCondList);
    CondEntry* pEntry = FindCond(nId);
    *pbGone = !pEntry || pEntry->hEvent != pEvent || pEntry->nRefCount < 0;
    if (*pbGone || pEntry->lstPackages.empty())
        return nullptr;
    return PopCondPackage(*pEntry, pdwDropped);
}

CBaseChannel::ReadEnd CBaseChannel::WaitForAnswer(ReadArgument* pArg, int32_t nId,
                                                  const pc::sys::EventPtr& pEvent, DWORD dwTimeout,
                                                  DWORD* pdwDropped) {
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Wait for data");
    // A package taken without waiting leaves its signal set; such a stale wake finds the
    // list empty but the condition still there, and the wait goes on for the time left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeout);
    DWORD dwWait = dwTimeout;
    for (;;) {
        if (m_dwLinkState != 0) {
            // Nothing more can come; what came before the link went is still taken.
            bool bGone = false;
            PackageBuffer* pPackage = TakeCondPackage(nId, pEvent, &bGone, pdwDropped);
            if (pPackage)
                *pArg->ppPackage = pPackage;
            return pPackage ? ReadEnd::Read : (bGone ? ReadEnd::Closed : ReadEnd::LinkLost);
        }
        if (!pEvent->Wait(dwWait))
            return ReadEnd::Timeout;
        PC_HOP_STAMP(kHopReadWoken);
        m_Log.LogStringW(LOG_LEVEL_INFO, L"Read function is wakedup,check data is received or not");
        bool bGone = false;
        if (PackageBuffer* pPackage = TakeCondPackage(nId, pEvent, &bGone, pdwDropped)) {
            *pArg->ppPackage = pPackage;
            return ReadEnd::Read;
        }
        if (bGone)
            return ReadEnd::Closed;
        if (dwTimeout != pc::sys::kInfinite) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return ReadEnd::Timeout;
            dwWait = static_cast<DWORD>(left.count());
        }
    }
}

DWORD CBaseChannel::FinishRead(ReadArgument* pArg, int32_t nId, const pc::sys::EventPtr& pEvent,
                               ReadEnd eEnd, pc::sys::LastErrorScope& error) {
    const bool bRead = eEnd == ReadEnd::Read;
    if (bRead) {
        m_Log.LogStringW(LOG_LEVEL_INFO, L"Data is received");
        m_Log.LogData(LOG_LEVEL_DATA, (*pArg->ppPackage)->lpData, (*pArg->ppPackage)->dwSize, 0,
                      nullptr);
    } else if (eEnd == ReadEnd::Closed) {
        m_Log.LogStringW(LOG_LEVEL_WARNING,
                         L"WaitForResponse success but no data received,maybe Close is called!");
    } else if (eEnd == ReadEnd::LinkLost) {
        m_Log.LogStringW(LOG_LEVEL_WARNING, L"The link is closed or has failed,Read returns");
    }
    if (!bRead && eEnd != ReadEnd::LinkLost)
        m_Log.LogStringW(LOG_LEVEL_INFO, L"Wait timeout");
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Remove condition data");
    if (RemoveOwnCond(nId, pEvent, !bRead) || eEnd == ReadEnd::Closed)
        pArg->nCondId = -1; // after a Close the id means nothing: it may be reused
    switch (eEnd) {
    case ReadEnd::Read:
        return 1;
    case ReadEnd::Timeout:
        error.Fail(pc::sys::ErrorKind::Timeout);
        break;
    case ReadEnd::Closed:
        error.Fail(pc::sys::ErrorKind::Cancelled);
        break;
    case ReadEnd::LinkLost:
        error.Fail(pc::sys::ErrorKind::BrokenPipe);
        break;
    }
    return 0;
}
