// SPDX-License-Identifier: Apache-2.0
// CCommChannel: the lower channel's calls over one link, and the reader thread that posts
// what the link receives.
#include "commchannel.h"

#include "blockpool.h"
#include "constants.h"
#include "platform/error.h"
#include "platform/hop_stamps.h"
#include "platform/sync.h"
#include "platform/thread_message.h"

#include <cstring>
#include <new>

namespace commchan {
namespace {

// Large enough that a fast link needs few messages, small enough to copy per block.
constexpr size_t kReadBufferSize = 64 * 1024;

constexpr DWORD kReceiverMode = 1; // thread messages

// Also a bound on posted blocks: a Windows thread queue holds at most 10000 messages.
constexpr size_t kMaxPendingBlocks = 4096;

} // namespace

CCommChannel::CCommChannel(DWORD nChannelType)
    : m_nChannelType(nChannelType), m_dwWriteTimeoutMs(WRITE_TIMEOUT_DEFAULT),
      m_dwReceiveLimit(RECEIVE_LIMIT_DEFAULT) {}

CCommChannel::~CCommChannel() {
    Close();
}

BOOL CCommChannel::ConfigLog(const wchar_t*, DWORD, DWORD, DWORD, DWORD) {
    pc::sys::LastErrorScope error;
    error.Fail(pc::sys::ErrorKind::Unsupported);
    return FALSE;
}

void CCommChannel::Reserved(DWORD, DWORD, DWORD) {}

DWORD CCommChannel::Read(void*, DWORD, DWORD, DWORD) {
    pc::sys::LastErrorScope error;
    error.Fail(pc::sys::ErrorKind::Unsupported); // received data arrives as messages
    return 0;
}

bool CCommChannel::SetReceiver(DWORD dwMessage, DWORD dwMode, DWORD dwThreadId) {
    pc::sys::LastErrorScope error;
    std::lock_guard<std::mutex> lock(m_csReceiver);
    if (dwThreadId == 0) {
        m_dwReceiverThreadId = 0;
        m_dwReceiverMessage = 0;
        m_direct = CommDirectReceiver{};
        return true;
    }
    if (dwMessage == 0 || dwMode != kReceiverMode) {
        error.Fail(pc::sys::ErrorKind::Invalid);
        return false;
    }
    m_dwReceiverThreadId = dwThreadId;
    m_dwReceiverMessage = dwMessage;
    return true;
}

std::unique_ptr<ILink> CCommChannel::MakeLink() const {
    switch (m_nChannelType) {
    case CHANNEL_TYPE_UART:
        return CreateUartLink();
    case CHANNEL_TYPE_SOCKET:
        return CreateTcpLink();
    default:
        return nullptr; // the device-change channel has nothing to open
    }
}

BOOL CCommChannel::Open(OpenArgument* pOpenArgument) {
    pc::sys::LastErrorScope error;
    if (pOpenArgument == nullptr) {
        error.Fail(pc::sys::ErrorKind::Invalid);
        return FALSE;
    }
    std::lock_guard<std::mutex> lockOpen(m_csOpen);
    if (m_pLink != nullptr) {
        error.Fail(pc::sys::ErrorKind::AlreadyOpen);
        return FALSE;
    }
    // The links see only what the caller's record has (CHANNEL_TYPE_EXTENDED).
    const OpenArgument target = ReadOpenArgument(pOpenArgument);
    if (static_cast<DWORD>(target.nChannelType) != m_nChannelType) {
        error.Fail(pc::sys::ErrorKind::Invalid);
        return FALSE;
    }
    std::unique_ptr<ILink> pLink;
    DWORD dwError = 0;
    bool bOpened = false;
    try {
        pLink = MakeLink();
        if (pLink == nullptr) {
            error.Fail(pc::sys::ErrorKind::Unsupported); // the device-change channel has no link
            return FALSE;
        }
        m_vbyReadBuffer.resize(kReadBufferSize);
        bOpened = pLink->Open(target, &dwError);
    } catch (const std::bad_alloc&) {
        error.Fail(pc::sys::ErrorKind::NoMemory);
        return FALSE;
    }
    if (!bOpened) {
        m_dwLastError = dwError;
        error.Fail(dwError != 0 ? dwError : pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid));
        return FALSE;
    }
    std::lock_guard<std::mutex> lockWrite(m_csWrite);
    m_pLink = std::move(pLink);
    m_bOverrun = false;
    try {
        m_pFlow = std::make_shared<CFlow>();
        m_pReader = pc::sys::Thread::Start(&CCommChannel::ReaderMain, this);
    } catch (const std::bad_alloc&) {
        m_pReader.reset();
    }
    if (m_pReader == nullptr) {
        m_pLink->Close();
        m_pLink.reset();
        m_pFlow.reset();
        error.Fail(pc::sys::ErrorKind::NoMemory);
        return FALSE;
    }
    m_dwLastError = 0;
    return TRUE;
}

void CCommChannel::Close() {
    pc::sys::LastErrorScope error;
    std::lock_guard<std::mutex> lockOpen(m_csOpen);
    if (m_pLink == nullptr)
        return;
    // The reader ends before the link goes: whatever it has read by then is either
    // posted or freed, and no descriptor is closed under a blocked read.
    m_pLink->Cancel();
    m_pFlow->Cancel();
    if (m_pReader != nullptr) {
        m_pReader->Wait(pc::sys::kInfinite);
        m_pReader.reset();
    }
    std::lock_guard<std::mutex> lockWrite(m_csWrite);
    m_pLink->Close();
    m_pLink.reset();
    m_pFlow.reset();
}

BOOL CCommChannel::Clear() {
    pc::sys::LastErrorScope error;
    std::lock_guard<std::mutex> lockOpen(m_csOpen);
    if (m_pLink == nullptr) {
        error.Fail(pc::sys::ErrorKind::NotOpen);
        return FALSE;
    }
    pc::sys::SetThreadError(0);
    if (!m_pLink->Clear()) {
        error.FailWithThreadError(pc::sys::ErrorKind::Invalid);
        return FALSE;
    }
    return TRUE;
}

DWORD CCommChannel::Write(void* pArg, DWORD nSize, DWORD) {
    pc::sys::LastErrorScope error;
    if (pArg == nullptr || nSize == 0) {
        error.Fail(pc::sys::ErrorKind::Invalid);
        return 0;
    }
    std::lock_guard<std::mutex> lockWrite(m_csWrite);
    if (m_pLink == nullptr) {
        error.Fail(pc::sys::ErrorKind::NotOpen);
        return 0;
    }
    LinkResult result = m_pLink->WriteAll(pArg, nSize, m_dwWriteTimeoutMs);
    PC_HOP_STAMP(kHopLowerWritten);
    m_dwBytesWritten.fetch_add(static_cast<DWORD>(result.nBytes));
    switch (result.status) {
    case LinkStatus::Data:
        return nSize;
    case LinkStatus::Failed:
        m_dwLastError = result.dwError;
        PostEvent(COMM_EVENT_WRITE_ERROR, result.dwError, m_pFlow);
        error.Fail(result.dwError);
        break;
    case LinkStatus::TimedOut:
        m_dwLastError = result.dwError;
        error.Fail(result.dwError);
        break;
    case LinkStatus::Cancelled:
    case LinkStatus::PeerEnded:
        error.Fail(pc::sys::ErrorKind::Cancelled);
        break;
    }
    return 0;
}

void CCommChannel::FreePackage(void* pPackage) {
    pc::sys::LastErrorScope error;
    // Deliberately touches nothing of this channel: see blockpool.h.
    FreeBlock(pPackage);
}

BOOL CCommChannel::GetProperty(DWORD, DWORD dwPropId, DWORD* pValue) {
    pc::sys::LastErrorScope error;
    if (pValue == nullptr) {
        error.Fail(pc::sys::ErrorKind::Invalid);
        return FALSE;
    }
    switch (dwPropId) {
    case LOWER_PROP_DEVICE_CHANGE: {
        // One byte, as SetProperty takes it: the caller's bool may be all there is.
        const BYTE byFlag = m_bDeviceChange ? 1 : 0;
        std::memcpy(pValue, &byFlag, 1);
        return TRUE;
    }
    case COMM_PROP_LAST_ERROR:
        *pValue = m_dwLastError;
        return TRUE;
    case COMM_PROP_BYTES_READ:
        *pValue = m_dwBytesRead;
        return TRUE;
    case COMM_PROP_LIVE_BLOCKS:
        *pValue = static_cast<DWORD>(LiveBlockCount());
        return TRUE;
    case COMM_PROP_WRITE_TIMEOUT:
        *pValue = m_dwWriteTimeoutMs;
        return TRUE;
    case COMM_PROP_RECEIVE_LIMIT:
        *pValue = m_dwReceiveLimit;
        return TRUE;
    case COMM_PROP_RECEIVE_PENDING: {
        std::lock_guard<std::mutex> lockOpen(m_csOpen);
        size_t nPending = m_pFlow ? m_pFlow->PendingBytes() : 0;
        *pValue = nPending > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(nPending);
        return TRUE;
    }
    case COMM_PROP_BYTES_DROPPED:
        *pValue = m_dwBytesDropped;
        return TRUE;
    case COMM_PROP_BYTES_WRITTEN:
        *pValue = m_dwBytesWritten;
        return TRUE;
    default:
        error.Fail(pc::sys::ErrorKind::Invalid);
        return FALSE;
    }
}

BOOL CCommChannel::SetProperty(DWORD, DWORD dwPropId, uintptr_t dwValue) {
    pc::sys::LastErrorScope error;
    switch (dwPropId) {
    case LOWER_PROP_DEVICE_CHANGE: {
        if (dwValue == 0) {
            error.Fail(pc::sys::ErrorKind::Invalid);
            return FALSE;
        }
        BYTE byFlag = 0;
        std::memcpy(&byFlag, reinterpret_cast<const void*>(dwValue), 1);
        m_bDeviceChange = byFlag != 0;
        return TRUE;
    }
    case COMM_PROP_WRITE_TIMEOUT:
        m_dwWriteTimeoutMs = dwValue != 0 ? static_cast<DWORD>(dwValue) : WRITE_TIMEOUT_DEFAULT;
        return TRUE;
    case COMM_PROP_RECEIVE_LIMIT:
        m_dwReceiveLimit = dwValue != 0 ? static_cast<DWORD>(dwValue) : RECEIVE_LIMIT_DEFAULT;
        return TRUE;
    case COMM_PROP_DIRECT_RECEIVER: {
        CommDirectReceiver receiver{};
        if (dwValue != 0)
            std::memcpy(&receiver, reinterpret_cast<const void*>(dwValue), sizeof receiver);
        std::lock_guard<std::mutex> lock(m_csReceiver);
        m_direct = receiver;
        return TRUE;
    }
    default:
        error.Fail(pc::sys::ErrorKind::Invalid);
        return FALSE;
    }
}

bool CCommChannel::Post(uintptr_t wParam, intptr_t lParam) {
    std::lock_guard<std::mutex> lock(m_csReceiver);
    if (m_dwReceiverThreadId == 0)
        return false;
    return pc::PostThreadMessageTo(m_dwReceiverThreadId, m_dwReceiverMessage, wParam, lParam);
}

bool CCommChannel::CallReceiver(const BYTE* pData, size_t nBytes, const CFlow& flow) {
    std::lock_guard<std::mutex> lock(m_csReceiver);
    if (m_direct.pfnReceive == nullptr || flow.PendingBlocks() != 0)
        return false;
    m_direct.pfnReceive(m_direct.pContext, pData, static_cast<DWORD>(nBytes));
    return true;
}

void CCommChannel::PostEvent(DWORD dwKind, DWORD dwValue, const std::shared_ptr<CFlow>& pFlow) {
    void* pBlock = AllocRecord(sizeof(CommEventRecord), pFlow);
    if (pBlock == nullptr)
        return;
    CommEventRecord record{dwValue, dwKind};
    std::memcpy(pBlock, &record, sizeof(record));
    if (!Post(reinterpret_cast<uintptr_t>(pBlock), 0))
        FreeBlock(pBlock);
}

unsigned CCommChannel::ReaderMain(void* pArg) {
    static_cast<CCommChannel*>(pArg)->ReadLoop();
    return 0;
}

void CCommChannel::DropAtLimit(size_t nBytes, const std::shared_ptr<CFlow>& pFlow) {
    m_dwBytesDropped.fetch_add(static_cast<DWORD>(nBytes));
    m_qwReturnedAtDrop = pFlow->ReturnedBytes();
    if (!m_bOverrun) {
        m_bOverrun = true;
        PostEvent(COMM_EVENT_OVERRUN, m_dwBytesDropped, pFlow);
    }
}

void CCommChannel::PostCopy(const BYTE* pData, size_t nBytes, bool bBelowHalf,
                            const std::shared_ptr<CFlow>& pFlow) {
    // The receiver gave back since the last drop and is down to half the limit: the next
    // drop is news again.
    if (m_bOverrun && bBelowHalf && pFlow->ReturnedBytes() > m_qwReturnedAtDrop)
        m_bOverrun = false;
    if (CallReceiver(pData, nBytes, *pFlow))
        return;
    // Without memory the bytes are dropped; the receiver's decoder resynchronises on the
    // next frame.
    void* pBlock = AllocBlock(nBytes, pFlow);
    if (pBlock == nullptr)
        return;
    std::memcpy(pBlock, pData, nBytes);
    if (!Post(reinterpret_cast<uintptr_t>(pBlock), static_cast<intptr_t>(nBytes)))
        FreeBlock(pBlock);
    PC_HOP_STAMP(kHopPosted);
}

void CCommChannel::ReadLoop() {
    ILink* pLink = m_pLink.get();
    const std::shared_ptr<CFlow> pFlow = m_pFlow;
    const bool bFlowControl = pLink->HasFlowControl();
    BYTE* pBuffer = m_vbyReadBuffer.data();
    const size_t nCapacity = m_vbyReadBuffer.size();
    for (;;) {
        // With flow control, not reading is how the peer is told to wait.
        if (bFlowControl && !pFlow->WaitForRoom(m_dwReceiveLimit, kMaxPendingBlocks))
            return; // Close
        LinkResult result = pLink->ReadSome(pBuffer, nCapacity);
        switch (result.status) {
        case LinkStatus::Data: {
            PC_HOP_STAMP(kHopReaderRead);
            const size_t nLimit = m_dwReceiveLimit;
            const size_t nPending = pFlow->PendingBytes();
            // A receiver with nothing pending takes any block, however large.
            if (!bFlowControl && nPending > 0 && nPending + result.nBytes > nLimit)
                DropAtLimit(result.nBytes, pFlow);
            else
                PostCopy(pBuffer, result.nBytes, nPending <= nLimit / 2, pFlow);
            // Counted once the block is posted or dropped, so a count that has grown
            // means those bytes are settled.
            m_dwBytesRead.fetch_add(static_cast<DWORD>(result.nBytes));
            break;
        }
        case LinkStatus::PeerEnded:
            PostEvent(COMM_EVENT_PEER_CLOSED, 0, pFlow);
            return;
        case LinkStatus::Failed:
            m_dwLastError = result.dwError;
            PostEvent(COMM_EVENT_READ_ERROR, result.dwError, pFlow);
            return;
        case LinkStatus::Cancelled:
        case LinkStatus::TimedOut: // reads have no limit
            return;
        }
    }
}

} // namespace commchan
