// CBaseChannel: the receive thread, and the decoding of what the lower layer delivers.
#include "basechan.h"

#include "constants.h"
#include "packageheap.h"
#include "platform/thread_message.h"

#include <cstring>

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
    default:
        return CHANNEL_EVENT_LINK;
    }
}

constexpr int kBatch = 8;

} // namespace

std::unique_ptr<pc::Thread> CBaseChannel::StartRecvThread() {
    m_hStartEvent.Reset();
    std::unique_ptr<pc::Thread> pThread = pc::Thread::Start(&CBaseChannel::RecvThread, this);
    if (pThread) {
        m_dwRecvThreadId = pThread->Id();
        m_hStartEvent.Wait(pc::kInfinite);
    }
    return pThread;
}

void CBaseChannel::StopRecvThread() {
    // Only a thread this channel still holds: its old id may belong to another thread now.
    if (!m_hRecvThread)
        return;
    if (m_dwRecvThreadId != 0) {
        for (int nTry = 0; nTry < 3; ++nTry) {
            if (pc::PostThreadMessageTo(m_dwRecvThreadId, pc::kQuitMessage, 0, 0))
                break;
            pc::SleepMs(10);
        }
    }
    if (!m_hRecvThread->Wait(1000)) {
        m_Log.LogStringW(LOG_LEVEL_INFO, L"StopRecvThread: WaitForSingleObject again.");
        m_hRecvThread->Wait(1000);
    }
    m_hRecvThread.reset();
}

unsigned CBaseChannel::RecvThread(void* pParam) {
    auto* pThis = static_cast<CBaseChannel*>(pParam);
    pThis->m_Log.LogStringW(LOG_LEVEL_INFO, L"Enter RecvThread");
    // The queue exists before Open names this thread to the lower channel.
    pc::EnsureMessageQueue();
    pThis->m_hStartEvent.Set();
    pThis->m_Log.LogStringW(LOG_LEVEL_INFO, L"RecvThread start!");

    pc::ThreadMessage msg;
    while (pc::GetThreadMessage(&msg) > 0) {
        if (msg.message != WM_CHANNEL_DATA)
            continue;
        const void* pBlock = reinterpret_cast<const void*>(msg.wParam);
        if (msg.lParam != 0) {
            DWORD dwSize = static_cast<DWORD>(msg.lParam);
            // Without memory the block is dropped, but still given back below.
            if (PackageBuffer* pPackage = AllocPackageBuffer(dwSize)) {
                std::memcpy(pPackage->lpData, pBlock, dwSize);
                pThis->OnChannelData(pPackage, 0);
            }
        } else {
            DWORD dwCode = CHANNEL_EVENT_LINK;
            if (pBlock)
                dwCode = EventCodeOfKind(static_cast<const CommEventRecord*>(pBlock)->dwKind);
            if (PackageBuffer* pPackage = AllocPackageBuffer(4)) {
                if (pBlock)
                    std::memcpy(pPackage->lpData, pBlock, 4);
                else
                    std::memset(pPackage->lpData, 0, 4);
                pThis->OnChannelEvent(dwCode, pPackage);
            }
        }
        ICommChannel* pLower = pThis->m_pLowerChannel.load();
        if (pLower && pBlock)
            pLower->FreePackage(const_cast<void*>(pBlock));
    }
    pThis->m_Log.LogStringW(LOG_LEVEL_ERROR, L"RecvThread exit!");
    return 0;
}

DWORD CBaseChannel::OnChannelData(PackageBuffer* pPackage, DWORD) {
    if (!pPackage)
        return 0;
    m_Log.WriteData(pPackage->lpData, pPackage->dwSize, 0);
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"%d bytes received", pPackage->dwSize);
    m_Log.LogData(LOG_LEVEL_DATA, pPackage->lpData, pPackage->dwSize, 0, nullptr);

    DWORD n = m_lpProtocolPackage->DecodeData(pPackage->lpData, pPackage->dwSize);
    pc::ReleasePackage(pPackage);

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

    PackageBuffer* batch[kBatch];
    while (n > 0) {
        DWORD k = m_lpProtocolPackage->GetPackages(batch, kBatch);
        if (k == 0)
            break;
        AddtoPackageList(batch, static_cast<int>(k));
        n -= k < n ? k : n;
    }
    return 0;
}

DWORD CBaseChannel::OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) {
    m_Log.LogFormatW(LOG_LEVEL_WARNING, L"Event %d happened", dwEvent);
    if (dwEvent == CHANNEL_EVENT_ENDIAN_LITTLE)
        m_byLowEndian = ENDIAN_LITTLE;
    else if (dwEvent == CHANNEL_EVENT_ENDIAN_BIG)
        m_byLowEndian = ENDIAN_BIG;
    int32_t nPos = -1;
    while (IProtocolObserver* pObserver = GetNextObserver(&nPos)) {
        if (pPackage)
            pc::AddRefPackage(pPackage);
        pObserver->OnChannelEvent(dwEvent, pPackage);
    }
    pc::ReleasePackage(pPackage);
    return 0;
}
