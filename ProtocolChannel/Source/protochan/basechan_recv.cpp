// SPDX-License-Identifier: Apache-2.0
// CBaseChannel: the receive thread, and the decoding of what the lower layer delivers.
#include "basechan.h"
#include "basechan_state.h"

#include "commchan.h"
#include "constants.h"
#include "packageheap.h"
#include "platform/hop_stamps.h"
#include "platform/thread_message.h"

#include <chrono>
#include <cstring>
#include <new>

namespace {

// Lower-channel event kinds to the channel's event codes.
DWORD EventCodeOfKind(DWORD dwKind) {
    switch (dwKind) {
    case COMM_EVENT_PEER_CLOSED:
        return CHANNEL_EVENT_PEER_CLOSED;
    case COMM_EVENT_READ_ERROR:
        return CHANNEL_EVENT_READ_ERROR;
    case COMM_EVENT_WRITE_ERROR:
        return CHANNEL_EVENT_WRITE_ERROR;
    case COMM_EVENT_DEVICE_ADDED:
    case COMM_EVENT_DEVICE_REMOVED:
        return CHANNEL_EVENT_DEVICE;
    case COMM_EVENT_OVERRUN:
        return CHANNEL_EVENT_OVERRUN;
    default:
        return CHANNEL_EVENT_LINK;
    }
}

constexpr int kBatch = 8;

// Posts with a few retries: a full queue may have room a moment later.
bool PostWithRetries(uint32_t dwThreadId, uint32_t dwMessage, uintptr_t wParam) {
    for (int nTry = 0; nTry < 3; ++nTry) {
        if (pc::PostThreadMessageTo(dwThreadId, dwMessage, wParam, 0))
            return true;
        pc::sys::SleepMs(10);
    }
    return false;
}

} // namespace

std::unique_ptr<pc::sys::Thread> CBaseChannel::StartRecvThread() {
    std::shared_ptr<CRecvState> pState(new (std::nothrow) CRecvState);
    if (!pState)
        return nullptr;
    pState->pChannel = this;
    std::unique_ptr<pc::sys::Thread> pThread = StartOwnThread(&CBaseChannel::RecvThread, pState);
    if (pThread) {
        m_dwRecvThreadId = pThread->Id();
        m_pRecv = std::move(pState);
    }
    return pThread;
}

bool CBaseChannel::StopRecvThread(ICommChannel* pCreatedLower) {
    // Only a thread this channel still holds: its old id may belong to another thread now.
    if (!m_hRecvThread)
        return false;
    std::shared_ptr<CRecvState> pState = std::move(m_pRecv);
    pState->bStop = true;
    {
        std::lock_guard<std::mutex> lock(pState->mutex);
        pState->bDecode = false;
    }
    bool bHandedOver = false;
    if (pc::sys::CurrentThreadId() == pState->dwThreadId) {
        // Called from a callback on the receive thread: it cannot wait for itself. What
        // is queued goes back now; the thread ends once the callback returns.
        DrainOwnQueue(*pState);
        {
            std::lock_guard<std::mutex> lock(pState->mutex);
            pState->pSource = nullptr;
        }
        pc::PostThreadMessageTo(pState->dwThreadId, pc::kQuitMessage, 0, 0);
    } else {
        // Queued blocks are given back undecoded, so the quit comes through promptly.
        PostWithRetries(pState->dwThreadId, pc::kQuitMessage, 0);
        if (!WaitForThreadEnd(*m_hRecvThread, L"StopRecvThread: WaitForSingleObject again.")) {
            std::lock_guard<std::mutex> lock(pState->mutex);
            if (!pState->bEnded) {
                // Stuck in a callback: it ends by itself later and must not hand a block to
                // a link we let go of. A link we made it releases itself.
                if (pCreatedLower) {
                    pState->pOrphan = pCreatedLower;
                    bHandedOver = true;
                } else {
                    pState->pSource = nullptr;
                }
                m_Log.LogStringW(LOG_LEVEL_ERROR,
                                 L"RecvThread does not end,it is left to end by itself");
            }
        }
    }
    m_hRecvThread.reset();
    return bHandedOver;
}

unsigned CBaseChannel::RecvThread(void* pParam) {
    CThreadStart<CRecvState> start = TakeThreadStart<CRecvState>(pParam);
    CBaseChannel* pThis = start.pChannel;
    CRecvState& state = *start.pState;
    ++pc::g_nLiveChannelThreads;

    pThis->m_Log.LogStringW(LOG_LEVEL_INFO, L"Enter RecvThread");
    // The queue exists before Open names this thread to the lower channel.
    pc::EnsureMessageQueue();
    state.dwThreadId = pc::sys::CurrentThreadId();
    pThis->m_hStartEvent.Set();
    pThis->m_Log.LogStringW(LOG_LEVEL_INFO, L"RecvThread start!");

    pc::ThreadMessage msg;
    while (pc::GetThreadMessage(&msg) > 0) {
        if (msg.message == pc::kFenceMessage) {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.nFencesSeen = static_cast<uint32_t>(msg.wParam);
            state.cv.notify_all();
            continue;
        }
        if (msg.message == pc::kOverrunMessage) {
            pThis->ReportOverrun(static_cast<DWORD>(msg.wParam), state.bStop);
            continue;
        }
        if (msg.message != WM_CHANNEL_DATA)
            continue;
        PC_HOP_STAMP(kHopRecvWoken);
        pThis->HandleRecvMessage(state, msg.message, msg.wParam, msg.lParam);
    }

    ICommChannel* pOrphan = nullptr;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.bEnded = true;
        pOrphan = state.pOrphan;
        state.pOrphan = nullptr;
        state.pSource = nullptr;
        state.cv.notify_all();
    }
    if (pOrphan)
        ReleaseChannel(pOrphan);
    pThis->m_Log.LogStringW(LOG_LEVEL_ERROR, L"RecvThread exit!");
    pThis->Release(); // may be the last reference
    --pc::g_nLiveChannelThreads;
    return 0;
}

void CBaseChannel::HandleRecvMessage(CRecvState& state, uint32_t, uintptr_t wParam,
                                     intptr_t lParam) {
    void* pBlock = reinterpret_cast<void*>(wParam);
    uint32_t nEpoch;
    bool bDecode;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        nEpoch = state.nFencesSeen;
        bDecode = state.pSource && state.nSourceEpoch == nEpoch && state.bDecode && !state.bStop;
    }
    // A detach from inside the callbacks below gives this block back at once.
    state.pCurrentBlock = pBlock;
    state.nCurrentEpoch = nEpoch;
    if (bDecode && lParam != 0) {
        DWORD dwSize = static_cast<DWORD>(lParam);
        // Without memory the block is dropped, but still given back below.
        if (PackageBuffer* pPackage = AllocPackageBuffer(dwSize)) {
            std::memcpy(pPackage->lpData, pBlock, dwSize);
            DecodeBlock(pPackage, state.bStop);
        }
    } else if (bDecode) {
        DWORD dwCode = CHANNEL_EVENT_LINK;
        if (pBlock)
            dwCode = EventCodeOfKind(static_cast<const CommEventRecord*>(pBlock)->dwKind);
        if (PackageBuffer* pPackage = AllocPackageBuffer(4)) {
            if (pBlock)
                std::memcpy(pPackage->lpData, pBlock, 4);
            else
                std::memset(pPackage->lpData, 0, 4);
            HandleEvent(dwCode, pPackage, state.bStop);
        }
    }
    if (state.pCurrentBlock)
        GiveBackBlock(state, state.pCurrentBlock, state.nCurrentEpoch);
    state.pCurrentBlock = nullptr;
}

void CBaseChannel::GiveBackBlock(CRecvState& state, void* pBlock, uint32_t nEpoch) {
    if (!pBlock)
        return;
    {
        // Under the lock: once a detach has taken the link away, no block reaches it.
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.pSource && state.nSourceEpoch == nEpoch) {
            state.pSource->FreePackage(pBlock);
            return;
        }
    }
    m_Log.LogStringW(LOG_LEVEL_ERROR, L"A block of a detached lower channel is dropped");
}

void CBaseChannel::HoldRecvSource() {
    if (std::shared_ptr<CRecvState> pState = m_pRecv) {
        std::lock_guard<std::mutex> lock(pState->mutex);
        pState->bDecode = false;
    }
}

void CBaseChannel::SetRecvSource(ICommChannel* pLink) {
    if (!m_pRecv)
        return;
    std::lock_guard<std::mutex> lock(m_pRecv->mutex);
    m_pRecv->pSource = pLink;
    m_pRecv->nSourceEpoch = m_pRecv->nFencesPosted;
    m_pRecv->bDecode = true;
}

void CBaseChannel::DetachRecvSource() {
    std::shared_ptr<CRecvState> pState = m_pRecv;
    if (!pState)
        return;
    if (pc::sys::CurrentThreadId() == pState->dwThreadId) {
        // From a callback on the receive thread: what the link posted is in our own queue.
        {
            std::lock_guard<std::mutex> lock(pState->mutex);
            pState->bDecode = false;
        }
        DrainOwnQueue(*pState);
        std::lock_guard<std::mutex> lock(pState->mutex);
        pState->pSource = nullptr;
        return;
    }
    // Everything the link posted lies ahead of the fence: once the thread passes it, all
    // of it has gone back.
    uint32_t nFence;
    {
        std::lock_guard<std::mutex> lock(pState->mutex);
        pState->bDecode = false;
        nFence = ++pState->nFencesPosted;
    }
    bool bPosted = PostWithRetries(pState->dwThreadId, pc::kFenceMessage, nFence);
    bool bPassed = false;
    {
        std::unique_lock<std::mutex> lock(pState->mutex);
        if (bPosted) {
            bPassed = pState->cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] {
                return pState->nFencesSeen >= nFence || pState->bEnded;
            });
        } else {
            --pState->nFencesPosted; // never seen: the epochs stay in step
        }
        pState->pSource = nullptr;
    }
    if (!bPassed)
        m_Log.LogStringW(LOG_LEVEL_ERROR, L"Blocks of the detached lower channel are not all "
                                          L"given back,the rest is dropped");
}

void CBaseChannel::DrainOwnQueue(CRecvState& state) {
    // The message being handled first: its bytes were copied before any callback ran.
    if (state.pCurrentBlock) {
        GiveBackBlock(state, state.pCurrentBlock, state.nCurrentEpoch);
        state.pCurrentBlock = nullptr;
    }
    bool bQuit = false;
    pc::ThreadMessage msg;
    while (pc::PeekThreadMessage(&msg)) {
        if (msg.message == pc::kQuitMessage) {
            bQuit = true;
        } else if (msg.message == pc::kFenceMessage) {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.nFencesSeen = static_cast<uint32_t>(msg.wParam);
            state.cv.notify_all();
        } else if (msg.message == WM_CHANNEL_DATA) {
            uint32_t nEpoch;
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                nEpoch = state.nFencesSeen;
            }
            GiveBackBlock(state, reinterpret_cast<void*>(msg.wParam), nEpoch);
        }
    }
    if (bQuit)
        pc::PostThreadMessageTo(state.dwThreadId, pc::kQuitMessage, 0, 0);
}

void CBaseChannel::OfferDirectReceive(ICommChannel* pLower) {
    CommDirectReceiver receiver{&CBaseChannel::ReceiveDirect, m_pRecv.get()};
    pLower->SetProperty(0, COMM_PROP_DIRECT_RECEIVER, reinterpret_cast<uintptr_t>(&receiver));
}

void CBaseChannel::ReceiveDirect(void* pContext, const BYTE* pData, DWORD dwSize) {
    CRecvState& state = *static_cast<CRecvState*>(pContext);
    {
        // Held or stopping: dropped, as a message's block would be given back undecoded.
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.pSource || !state.bDecode || state.bStop)
            return;
    }
    CBaseChannel* pThis = state.pChannel;
    DWORD dwOverrun = 0;
    pThis->FileDecoded(pThis->DecodeBytes(pData, dwSize), state.bStop, &dwOverrun);
    // The observers are called on the receive thread, never on the link's.
    if (dwOverrun != 0)
        pc::PostThreadMessageTo(state.dwThreadId, pc::kOverrunMessage, dwOverrun, 0);
}

DWORD CBaseChannel::OnChannelData(PackageBuffer* pPackage, DWORD) {
    std::shared_ptr<CStackState> pStack = EnterStackedCall();
    if (!pStack) {
        pc::ReleasePackage(pPackage);
        return 0;
    }
    DecodeBlock(pPackage, pStack->bStop);
    LeaveStackedCall();
    return 0;
}

DWORD CBaseChannel::OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) {
    std::shared_ptr<CStackState> pStack = EnterStackedCall();
    if (!pStack) {
        pc::ReleasePackage(pPackage);
        return 0;
    }
    HandleEvent(dwEvent, pPackage, pStack->bStop);
    LeaveStackedCall();
    return 0;
}

void CBaseChannel::DecodeBlock(PackageBuffer* pPackage, const StopFlag& stop) {
    if (!pPackage)
        return;
    DWORD n = DecodeBytes(pPackage->lpData, pPackage->dwSize);
    pc::ReleasePackage(pPackage);
    FileDecoded(n, stop, nullptr);
}

DWORD CBaseChannel::DecodeBytes(const BYTE* pData, DWORD dwSize) {
    m_Log.WriteData(pData, dwSize, 0);
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"%d bytes received", dwSize);
    m_Log.LogData(LOG_LEVEL_DATA, pData, dwSize, 0, nullptr);

    DWORD n = m_lpProtocolPackage->DecodeData(pData, dwSize);

    DWORD dwStatus = 0;
    m_lpProtocolPackage->GetProperty(0, PROP_PACKAGE_STATUS, &dwStatus);
    // The group is frame count, good count, then the 16-bit error field.
    BYTE byStatus[4];
    std::memcpy(byStatus, &dwStatus, 4);
    unsigned nErrors = unsigned(byStatus[2]) | (unsigned(byStatus[3]) << 8);
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"%d packages received, [notail:%d,invlen:%d,crcerr:%d]", n,
                     (nErrors >> 1) & 1, nErrors & 1, (nErrors >> 2) & 1);

    if (m_byLowEndian == ENDIAN_DETECT && n > 0) {
        DWORD dwValue = 0;
        if (m_lpProtocolPackage->GetProperty(0, PROP_ENDIAN, &dwValue))
            m_byLowEndian = static_cast<BYTE>(dwValue & 0xFF);
        if (m_byLowEndian != ENDIAN_DETECT) {
            m_Log.LogFormatW(LOG_LEVEL_INFO, L"Endian decided,value is %d", int(m_byLowEndian));
            m_bEndianEvent = true;
            m_hPackageEvent.Set();
        }
    }
    return n;
}

void CBaseChannel::FileDecoded(DWORD n, const StopFlag& stop, DWORD* pdwOverrun) {
    PC_HOP_STAMP(kHopDecoded);
    PackageBuffer* batch[kBatch];
    while (n > 0) {
        DWORD k = m_lpProtocolPackage->GetPackages(batch, kBatch);
        if (k == 0)
            break;
        AddtoPackageList(batch, static_cast<int>(k), stop, pdwOverrun);
        n -= k < n ? k : n;
    }
}

void CBaseChannel::HandleEvent(DWORD dwEvent, PackageBuffer* pPackage, const StopFlag& stop) {
    m_Log.LogFormatW(LOG_LEVEL_WARNING, L"Event %d happened", dwEvent);
    if (dwEvent == CHANNEL_EVENT_ENDIAN_LITTLE)
        m_byLowEndian = ENDIAN_LITTLE;
    else if (dwEvent == CHANNEL_EVENT_ENDIAN_BIG)
        m_byLowEndian = ENDIAN_BIG;
    else if (dwEvent == CHANNEL_EVENT_PEER_CLOSED || dwEvent == CHANNEL_EVENT_READ_ERROR ||
             dwEvent == CHANNEL_EVENT_WRITE_ERROR) {
        // An error event carries the system's code: kept for a link that cannot be asked.
        if (dwEvent != CHANNEL_EVENT_PEER_CLOSED && pPackage && pPackage->dwSize >= 4) {
            DWORD dwCode = 0;
            std::memcpy(&dwCode, pPackage->lpData, 4);
            m_dwLinkError = dwCode;
        }
        MarkLinkDead(dwEvent); // before the observers hear it: their Reads see it
    }
    DispatchEvent(dwEvent, pPackage, stop);
    pc::ReleasePackage(pPackage);
}
