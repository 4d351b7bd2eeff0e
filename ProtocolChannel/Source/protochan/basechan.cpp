// SPDX-License-Identifier: Apache-2.0
// CBaseChannel: construction, ownership, log configuration, Open, Close, Clear, lower
// channel and properties.
#include "basechan.h"
#include "basechan_state.h"

#include "commchan.h"
#include "constants.h"
#include "packageheap.h"
#include "platform/error.h"
#include "platform/ini.h"
#include "platform/text.h"

#include <chrono>
#include <cwchar>
#include <mutex>
#include <unordered_map>

namespace {

void CopyName(wchar_t* lpszDst, const wchar_t* lpszSrc) {
    // Cut, never overrun: names longer than the member keep their first 259 characters.
    size_t n = std::wcslen(lpszSrc);
    if (n > pc::sys::kMaxPath - 1)
        n = pc::sys::kMaxPath - 1;
    std::wmemcpy(lpszDst, lpszSrc, n);
    lpszDst[n] = L'\0';
}

// The channels of this module, by both of their interface pointers, so a channel can
// tell whether another interface is one of ours without trusting the object behind it.
struct ChannelRegistry {
    std::mutex mutex;
    std::unordered_map<const void*, CBaseChannel*> channels;
};

ChannelRegistry& TheRegistry() {
    // Never destroyed: a thread may release the last reference while the process ends.
    static ChannelRegistry* s_pRegistry = new ChannelRegistry;
    return *s_pRegistry;
}

// A stack deeper than this is taken for a cycle through channels we cannot look into.
constexpr int kMaxStackDepth = 64;

} // namespace

std::atomic<int64_t> pc::g_nLiveChannelThreads{0};

int64_t CBaseChannel::LiveThreads() {
    return pc::g_nLiveChannelThreads.load();
}

CBaseChannel::CBaseChannel()
    : m_bCommLower(false), m_bLowerCreated(false), m_nLowerObserverId(0), m_pLowerChannel(nullptr),
      m_lpProtocolPackage(nullptr), m_dwRecvThreadId(0), m_dwLogLevel(0), m_dwLogType(0x9102),
      m_bLogConfigured(false), m_szLogName{}, m_dwMaxPackages(0), m_byHighEndian(0),
      m_byLowEndian(1), m_bEndianEvent(false), m_bClearKeep(false),
      m_dwReceiveLimit(RECEIVE_LIMIT_DEFAULT), m_dwWriteTimeout(WRITE_TIMEOUT_DEFAULT) {
    m_itDeliver = m_PackageList.end();
    ChannelRegistry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.channels.emplace(static_cast<const IProtocolChannel*>(this), this);
    try {
        registry.channels.emplace(static_cast<const IProtocolObserver*>(this), this);
    } catch (...) {
        registry.channels.erase(static_cast<const IProtocolChannel*>(this));
        throw;
    }
}

CBaseChannel::~CBaseChannel() {
    {
        ChannelRegistry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.channels.erase(static_cast<const IProtocolChannel*>(this));
        registry.channels.erase(static_cast<const IProtocolObserver*>(this));
    }
    m_hStartEvent.Set();
    m_hProcessThread.reset();
    m_Log.Close();
}

CBaseChannel* CBaseChannel::FindChannel(const void* pInterface) {
    ChannelRegistry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.channels.find(pInterface);
    return it == registry.channels.end() ? nullptr : it->second;
}

int64_t CBaseChannel::LiveChannels() {
    ChannelRegistry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return static_cast<int64_t>(registry.channels.size() / 2);
}

void CBaseChannel::AddRef() {
    m_nRefs.fetch_add(1, std::memory_order_relaxed);
}

void CBaseChannel::Release() {
    // acq_rel: whoever deletes sees everything the other holders did.
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void CBaseChannel::ReleaseByClient() {
    pc::sys::LastErrorScope error;
    // Nothing may cross the boundary.
    try {
        CTurn turn(this, CTurn::kOrCloseAtItsEnd);
        // The destructor cannot free conditions (FreeCond is the protocol's), so the lists
        // go here even when the channel holds no link any more.
        if (turn.Taken()) {
            if (IsActive())
                Close();
            else
                EmptyLists();
        }
    } catch (...) {
    }
    Release();
}

#if PC_MSVC_DESTRUCTOR_SLOT
void* CBaseChannel::DeletingDtor(unsigned int) {
    ReleaseByClient();
    return this;
}
#endif

CBaseChannel::CTurn::CTurn(CBaseChannel* pChannel, Refused eRefused) : m_pChannel(pChannel) {
    pChannel->AddRef();
    m_bTaken = pChannel->TakeTurn(eRefused == kOrCloseAtItsEnd);
}

CBaseChannel::CTurn::~CTurn() {
    if (m_bTaken)
        m_pChannel->EndTurn();
    m_pChannel->Release(); // may be the last reference
}

bool CBaseChannel::TakeTurn(bool bOrCloseAtItsEnd) {
    const uint32_t dwMe = pc::sys::CurrentThreadId();
    std::unique_lock<std::mutex> lock(m_csTurn);
    if (m_dwTurnOwner == dwMe) {
        ++m_nTurnDepth;
        return true;
    }
    if (m_dwTurnOwner != 0 && InsideCallback()) {
        // Under the same lock as the owner's EndTurn looks at it: the close is not lost.
        if (bOrCloseAtItsEnd)
            m_bCloseAtTurnEnd = true;
        return false;
    }
    m_cvTurn.wait(lock, [&] { return m_dwTurnOwner == 0; });
    m_dwTurnOwner = dwMe;
    m_nTurnDepth = 1;
    return true;
}

void CBaseChannel::EndTurn() {
    {
        std::lock_guard<std::mutex> lock(m_csTurn);
        if (m_nTurnDepth > 1 || !m_bCloseAtTurnEnd) {
            if (--m_nTurnDepth == 0) {
                m_dwTurnOwner = 0;
                m_cvTurn.notify_all();
            }
            return;
        }
        m_bCloseAtTurnEnd = false;
    }
    // A Close or release asked for from a callback meanwhile, still within this turn.
    if (IsActive())
        Close();
    else
        EmptyLists();
    EndTurn();
}

bool CBaseChannel::IsActive() const {
    return m_pLowerChannel.load() != nullptr || m_hRecvThread || m_hProcessThread;
}

void CBaseChannel::LoadLogConfig(const void* hModule) {
    wchar_t szPath[pc::sys::kMaxPath];
    if (!pc::sys::GetModulePath(hModule, szPath, pc::sys::kMaxPath))
        return;
    // The extension is cut from the file name only: a dot in a directory name stays, and a
    // versioned shared object (libprotochan.so.1) reads the ini of its plain name.
    wchar_t* pExt = const_cast<wchar_t*>(pc::sys::PathFindModuleExtension(szPath));
    size_t nBase = static_cast<size_t>(pExt - szPath);
    if (nBase + 4 >= pc::sys::kMaxPath)
        return;
    std::wcscpy(szPath + nBase, L".ini");
    // One read of the file for both keys; one that is not a small regular file is not read.
    pc::sys::IniKey keys[] = {{L"Level", 0, 0}, {L"Type", LOG_TYPE_DEFAULT, 0}};
    const pc::sys::ReadFileResult eRead = pc::sys::IniReadFile(szPath, L"Log", keys, 2);
    m_Log.ReportConfigFile(szPath, eRead, pc::sys::kIniMaxBytes);
    m_dwLogLevel = keys[0].dwValue;
    m_dwLogType = keys[1].dwValue;
    szPath[nBase] = L'\0';
    const wchar_t* pName = pc::sys::PathFindFileName(szPath);
    if (pName != szPath)
        CopyName(m_szLogName, pName);
}

BOOL CBaseChannel::ConfigLog(const wchar_t* lpszLogName, DWORD dwLogType, DWORD dwLogLevel, DWORD,
                             DWORD) {
    pc::sys::LastErrorScope error;
    m_dwLogLevel = dwLogLevel;
    m_dwLogType = dwLogType;
    m_bLogConfigured = true;
    if (dwLogLevel == 0) {
        m_Log.Close();
        return TRUE;
    }
    // A name the member cannot hold goes to the log as it is, to be refused there: cut, it
    // could name another file.
    const wchar_t* lpszName = m_szLogName;
    if (lpszLogName && wcsnlen(lpszLogName, pc::sys::kMaxPath) == pc::sys::kMaxPath)
        lpszName = lpszLogName;
    else if (lpszLogName)
        CopyName(m_szLogName, lpszLogName);
    pc::sys::SetThreadError(0);
    if (!m_Log.Open(lpszName, m_dwLogType, m_dwLogLevel, 0)) {
        // The file the system would not open, or a name too long for a path.
        error.FailWithThreadError(pc::sys::ErrorKind::Invalid);
        return FALSE;
    }
    return TRUE;
}

bool CBaseChannel::SetReceiver(DWORD, DWORD, DWORD) {
    pc::sys::LastErrorScope error;
    error.Fail(pc::sys::ErrorKind::Unsupported); // a lower channel's call, not ours
    return false;
}

void CBaseChannel::Reserved(DWORD, DWORD, DWORD) {}

BOOL CBaseChannel::Open(OpenArgument* pOpenArgument) {
    pc::sys::LastErrorScope error;
    // What the channel reads of the caller's record; the lower channel gets it as it is.
    const OpenArgument target = pOpenArgument ? ReadOpenArgument(pOpenArgument) : OpenArgument();
    CReasonLine reason(this, L"Open", error, pOpenArgument ? &target : nullptr);
    CTurn turn(this);
    if (!turn.Taken()) {
        m_Log.LogStringW(LOG_LEVEL_WARNING,
                         L"Another call is opening or closing the channel,Open does nothing");
        error.Fail(pc::sys::ErrorKind::Cancelled);
        return FALSE;
    }
    if (!m_bLogConfigured && m_dwLogLevel != 0)
        m_Log.Open(m_szLogName, m_dwLogType, m_dwLogLevel, 0);
    if (m_pLowerChannel.load()) {
        m_Log.LogStringW(LOG_LEVEL_WARNING, L"m_pLowerChannel is not null,return false");
        error.Fail(pc::sys::ErrorKind::AlreadyOpen);
        return FALSE;
    }
    if (!pOpenArgument) {
        m_Log.LogStringW(LOG_LEVEL_ERROR, L"pOpenArgument is NULL,Channel is not opened");
        error.Fail(pc::sys::ErrorKind::Invalid);
        return FALSE;
    }
    ICommChannel* pLower = CreateLower(&target, error);
    if (!pLower)
        return FALSE;
    if (!StartThreads(error)) {
        UndoOpen(pLower, false);
        return FALSE;
    }
    m_dwLinkState = 0;
    SetRecvSource(pLower);
    pLower->SetReceiver(WM_CHANNEL_DATA, 1, m_dwRecvThreadId);
    OfferDirectReceive(pLower);

    BOOL bOpened = OpenLower(pLower, pOpenArgument, error);
    LogOpenTarget(&target, bOpened ? LOG_LEVEL_INFO : LOG_LEVEL_ERROR);
    if (!bOpened) {
        m_Log.LogStringW(LOG_LEVEL_ERROR, L"Open lower channel failed");
        UndoOpen(pLower, true);
        return FALSE;
    }
    SetFigureSource(pLower, true);
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Open channel successed");
    return TRUE;
}

ICommChannel* CBaseChannel::CreateLower(const OpenArgument* pOpenArgument,
                                        pc::sys::LastErrorScope& error) {
    StartLinkFigures();
    m_lpProtocolPackage->Reset();
    ICommChannel* pLower = nullptr;
    pc::sys::SetThreadError(0);
    if (!CreateChannel(&pLower, static_cast<DWORD>(pOpenArgument->nChannelType)) || !pLower) {
        // An unknown type, or no memory: the lower module says which.
        error.FailWithThreadError(pc::sys::ErrorKind::Unsupported);
        m_Log.LogStringW(LOG_LEVEL_ERROR, L"Create lower channel failed");
        return nullptr;
    }
    m_lpProtocolPackage->Reset();
    pLower->SetProperty(0, COMM_PROP_WRITE_TIMEOUT, m_dwWriteTimeout);
    pLower->SetProperty(0, COMM_PROP_RECEIVE_LIMIT, m_dwReceiveLimit);
    SetLink(pLower, nullptr, true, true);
    return pLower;
}

bool CBaseChannel::StartThreads(pc::sys::LastErrorScope& error) {
    m_hProcessThread = StartProcessThread();
    if (!m_hProcessThread) {
        error.Fail(pc::sys::ErrorKind::NoMemory);
        m_Log.LogStringW(LOG_LEVEL_ERROR, L"Create process thread failed");
        return false;
    }
    // A receive thread left by a detach serves the new link.
    if (!m_hRecvThread)
        m_hRecvThread = StartRecvThread();
    if (!m_hRecvThread) {
        error.Fail(pc::sys::ErrorKind::NoMemory);
        m_Log.LogStringW(LOG_LEVEL_ERROR, L"Create receive thread failed");
        return false;
    }
    return true;
}

BOOL CBaseChannel::OpenLower(ICommChannel* pLower, OpenArgument* pOpenArgument,
                             pc::sys::LastErrorScope& error) {
    if (ReadOpenArgument(pOpenArgument).nChannelType == CHANNEL_TYPE_DEVICE_CHANGE) {
        SetProperty(0, PROP_DEVICE_CHANGE, 1);
        return TRUE;
    }
    pc::sys::SetThreadError(0);
    if (pLower->Open(pOpenArgument))
        return TRUE;
    // The system's reason, taken before anything else can overwrite it; the link keeps it
    // too, for PROP_LINK_ERROR once the link is gone.
    error.FailWithThreadError(pc::sys::ErrorKind::Invalid);
    KeepFiguresOf(pLower, true);
    return FALSE;
}

void CBaseChannel::LogOpenTarget(const OpenArgument* pOpenArgument, DWORD nLevel) {
    DescribeOpenTarget(
        pOpenArgument,
        [&](DWORD dwPortNum, DWORD dwBaudrate) {
            m_Log.LogStringW(nLevel, L"Channel type is UART");
            m_Log.LogFormatW(nLevel, L"PortNum is %d,Baudrate is %d", dwPortNum, dwBaudrate);
        },
        [&](DWORD dwAddress, DWORD dwPortNum) {
            m_Log.LogStringW(nLevel, L"Channel type is socket");
            m_Log.LogFormatW(nLevel, L"Address is 0x%x,port is %d", dwAddress, dwPortNum);
        },
        [&](int32_t nType) { m_Log.LogFormatW(nLevel, L"Channel type is %d", nType); });
}

bool CBaseChannel::WaitForThreadEnd(pc::sys::Thread& thread, const wchar_t* lpszAgainLine) {
    if (thread.Wait(kStopWaitMs / 2))
        return true;
    m_Log.LogStringW(LOG_LEVEL_INFO, lpszAgainLine);
    return thread.Wait(kStopWaitMs / 2);
}

void CBaseChannel::UndoOpen(ICommChannel* pLower, bool bReceiving) {
    if (bReceiving)
        pLower->SetReceiver(0, 0, 0);
    // A Write meanwhile found the link not open; it ends before the link goes.
    LetGoOfLower(false);
    if (m_hProcessThread)
        StopProcessThread();
    // The lower channel goes only once no thread of ours can hand it a block.
    if (!StopRecvThread(pLower))
        ReleaseChannel(pLower);
}

void CBaseChannel::Close() {
    pc::sys::LastErrorScope error;
    CTurn turn(this, CTurn::kOrCloseAtItsEnd);
    if (!turn.Taken()) {
        m_Log.LogStringW(LOG_LEVEL_INFO,
                         L"Another call is opening or closing the channel,Close is left to it");
        return;
    }
    m_hStartEvent.Set();
    // Whatever is still queued for the receive thread from now on only goes back.
    if (m_pRecv)
        m_pRecv->bStop = true;
    HoldRecvSource();
    ICommChannel* pLower = m_pLowerChannel.load();
    ICommChannel* pCreated = nullptr;
    if (!pLower) {
        m_Log.LogStringW(LOG_LEVEL_WARNING, L"No lower channel is valible now,Close does nothing");
    } else if (m_bCommLower) {
        pLower->SetReceiver(0, 0, 0);
        if (m_bLowerCreated) {
            m_Log.LogStringW(LOG_LEVEL_INFO, L"The lower channel is Created by Open,Close it now");
            // Not under the write lock: closing the link is what ends a Write blocked in it.
            pLower->Close();
            LetGoOfFigures();
            pCreated = pLower;
        } else {
            m_Log.LogStringW(LOG_LEVEL_INFO, L"The lower channel is passed from SetLowerChannel,"
                                             L"stop recieving data from it");
            LetGoOfFigures();
        }
        m_Log.LogStringW(LOG_LEVEL_INFO, L"Stop internal threads");
    } else {
        m_Log.LogStringW(LOG_LEVEL_INFO,
                         L"The lower channel is an IProtocolChannel,stop receiving data from it");
        LetGoOfFigures();
        StopStacking();
    }
    // No Write reaches the link from here on: a receive thread left to end by itself may
    // release a lower channel of ours as soon as its callback returns.
    LetGoOfLower(!pCreated);
    // A receive thread left by an earlier detach is stopped here too. Closed, the channel
    // has no process thread, and its one line is all it writes.
    bool bHandedOver = StopRecvThread(pCreated);
    if (pLower)
        StopProcessThread();
    if (pCreated && !bHandedOver)
        ReleaseChannel(pCreated);
    EmptyLists();
    if (!m_bLogConfigured)
        m_Log.Close();
}

void CBaseChannel::CWriteLock::lock() {
    const uint32_t dwMe = pc::sys::CurrentThreadId();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_dwOwner != dwMe) {
        m_cv.wait(lock, [&] { return m_dwOwner == 0; });
        m_dwOwner = dwMe;
    }
    ++m_nDepth;
}

void CBaseChannel::CWriteLock::unlock() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (--m_nDepth == 0) {
        m_dwOwner = 0;
        m_cv.notify_all();
    }
}

bool CBaseChannel::CWriteLock::WaitFree(uint32_t dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto free = [&] { return m_dwOwner == 0; };
    if (dwTimeoutMs == pc::sys::kInfinite) {
        m_cv.wait(lock, free);
        return true;
    }
    return m_cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), free);
}

CBaseChannel::CLink::~CLink() {
    if (pLowerBase)
        pLowerBase->Release();
}

std::shared_ptr<CBaseChannel::CLink> CBaseChannel::CurrentLink() {
    std::lock_guard<std::mutex> lock(m_csLink);
    return m_pLink;
}

void CBaseChannel::SetLink(ICommChannel* pLower, CBaseChannel* pLowerBase, bool bCommLower,
                           bool bCreated) {
    auto pLink = std::make_shared<CLink>(pLower, pLowerBase, bCommLower);
    std::lock_guard<std::mutex> lock(m_csLink);
    m_pLink = std::move(pLink);
    m_pLowerChannel = pLower;
    m_bCommLower = bCommLower;
    m_bLowerCreated = bCreated;
}

void CBaseChannel::LetGoOfLower(bool bBounded) {
    std::shared_ptr<CLink> pLink;
    {
        std::lock_guard<std::mutex> lock(m_csLink);
        pLink = std::move(m_pLink);
        m_pLowerChannel = nullptr;
    }
    if (!pLink)
        return;
    pLink->bGone = true; // Writes that get the write lock from now on find no link
    if (!pLink->csWrite.WaitFree(bBounded ? kStopWaitMs : pc::sys::kInfinite)) {
        // It ends by the lower channel's own time-out, or when that is closed; the link
        // (and a lower channel of ours) stays with it until then.
        m_Log.LogStringW(LOG_LEVEL_ERROR,
                         L"A Write does not end in the lower channel,it is left to end by itself");
    }
}

void CBaseChannel::EmptyLists() {
    {
        pc::sys::Lock lock(m_csCondList);
        for (CondEntry& entry : m_CondList) {
            if (entry.nRefCount >= 0) {
                ReleaseCondPackages(entry);
                FreeCond(entry.pCondData);
                entry.pCondData = nullptr;
            }
            entry.hEvent->Set(); // a Read still waiting wakes and finds nothing
        }
        m_CondList.clear();
        ++m_nCondEpoch;
    }
    {
        pc::sys::Lock lock(m_csPackageList);
        ReleasePackageList();
        m_bOverrun = false;
    }
    TrimAfterFlood();
}

void CBaseChannel::MarkLinkDead(DWORD dwEvent) {
    DWORD dwAlive = 0;
    if (!m_dwLinkState.compare_exchange_strong(dwAlive, dwEvent))
        return;
    m_Log.LogFormatW(LOG_LEVEL_ERROR, L"Link is lost (event %d),waiting reads end", dwEvent);
    pc::sys::Lock lock(m_csCondList);
    for (CondEntry& entry : m_CondList) {
        if (entry.nRefCount >= 0)
            entry.hEvent->Set();
    }
}

BOOL CBaseChannel::Clear() {
    pc::sys::LastErrorScope error;
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"Clear lower channel data");
    if (ICommChannel* pLower = m_pLowerChannel.load())
        pLower->Clear();
    m_lpProtocolPackage->Reset();
    if (!m_bClearKeep) {
        pc::sys::Lock lock(m_csPackageList);
        int nErased = 0;
        // Only what the observers already had: undelivered packages stay.
        while (!m_PackageList.empty() && m_PackageList.begin() != m_itDeliver) {
            ErasePackage(m_PackageList.begin(), true);
            ++nErased;
        }
        m_Log.LogFormatW(LOG_LEVEL_ERROR, L"Erase %d packages.", nErased);
    }
    return TRUE;
}

void CBaseChannel::FreePackage(void* pPackage) {
    pc::sys::LastErrorScope error;
    pc::ReleasePackage(static_cast<PackageBuffer*>(pPackage));
}

BOOL CBaseChannel::GetProperty(DWORD dwParam, DWORD dwPropId, DWORD* pValue) {
    pc::sys::LastErrorScope error;
    if (!pValue) {
        error.Fail(pc::sys::ErrorKind::Invalid);
        return FALSE;
    }
    switch (dwPropId) {
    case PROP_ENDIAN:
        *pValue = DWORD(m_byHighEndian) * 256 + m_byLowEndian;
        return TRUE;
    case PROP_PACKAGE_STATUS:
    case PROP_DECODE_FRAMES:
    case PROP_DECODE_PACKAGES:
    case PROP_DECODE_BAD_LENGTH:
    case PROP_DECODE_BAD_CHECK:
    case PROP_DECODE_OVERLONG:
        if (!m_lpProtocolPackage || !m_lpProtocolPackage->GetProperty(dwParam, dwPropId, pValue)) {
            error.Fail(pc::sys::ErrorKind::Invalid);
            return FALSE;
        }
        return TRUE;
    case PROP_LINK_ERROR:
    case PROP_LINK_BYTES_READ:
    case PROP_LINK_BYTES_WRITTEN:
        return ReadLinkFigure(dwPropId, pValue);
    case PROP_PACKAGE_CAPACITY:
        *pValue = m_dwMaxPackages;
        return TRUE;
    case PROP_CLEAR_KEEP:
        *reinterpret_cast<bool*>(pValue) = m_bClearKeep;
        return TRUE;
    case PROP_LINK_STATE:
        *pValue = m_dwLinkState;
        return TRUE;
    case PROP_RECEIVE_LIMIT:
        *pValue = m_dwReceiveLimit;
        return TRUE;
    case PROP_DROPPED_PACKAGES:
        *pValue = m_dwDroppedPackages;
        return TRUE;
    case PROP_WRITE_TIMEOUT:
        *pValue = m_dwWriteTimeout;
        return TRUE;
    default:
        error.Fail(pc::sys::ErrorKind::Invalid);
        return FALSE;
    }
}

BOOL CBaseChannel::SetProperty(DWORD dwParam, DWORD dwPropId, uintptr_t dwValue) {
    pc::sys::LastErrorScope error;
    switch (dwPropId) {
    case PROP_ENDIAN:
        m_byLowEndian = static_cast<BYTE>(dwValue & 0xFF);
        m_byHighEndian = static_cast<BYTE>((dwValue >> 8) & 0xFF);
        m_lpProtocolPackage->SetProperty(dwParam, PROP_ENDIAN, static_cast<DWORD>(dwValue));
        m_Log.LogFormatW(LOG_LEVEL_INFO,
                         L"Endian is set,Low level endian is %d,high level endian is %d.",
                         int(m_byLowEndian), int(m_byHighEndian));
        return TRUE;
    case PROP_DEVICE_CHANGE: {
        bool bFlag = dwValue != 0;
        if (ICommChannel* pLower = m_pLowerChannel.load())
            pLower->SetProperty(dwParam, LOWER_PROP_DEVICE_CHANGE,
                                reinterpret_cast<uintptr_t>(&bFlag));
        m_Log.LogFormatW(LOG_LEVEL_INFO, L"Device change flag is set to %d.", int(bFlag));
        return TRUE;
    }
    case PROP_PACKAGE_CAPACITY:
        m_dwMaxPackages = static_cast<DWORD>(dwValue);
        m_Log.LogFormatW(LOG_LEVEL_INFO, L"Internal package capacity is set to %d.",
                         DWORD(m_dwMaxPackages));
        return TRUE;
    case PROP_CLEAR_KEEP:
        m_bClearKeep = dwValue != 0;
        m_Log.LogFormatW(LOG_LEVEL_INFO, L"Clear and keep package flag is set to %d.",
                         int(m_bClearKeep.load()));
        return TRUE;
    case PROP_RECEIVE_LIMIT:
    case PROP_WRITE_TIMEOUT:
        SetLinkBound(dwParam, dwPropId == PROP_RECEIVE_LIMIT, static_cast<DWORD>(dwValue));
        return TRUE;
    case PROP_DECODE_FRAMES:
    case PROP_DECODE_PACKAGES:
    case PROP_DECODE_BAD_LENGTH:
    case PROP_DECODE_BAD_CHECK:
    case PROP_DECODE_OVERLONG:
        // Only ever set back to 0; the codec refuses any other value.
        if (!m_lpProtocolPackage->SetProperty(dwParam, dwPropId, static_cast<DWORD>(dwValue))) {
            error.Fail(pc::sys::ErrorKind::Invalid);
            return FALSE;
        }
        return TRUE;
    default:
        error.Fail(pc::sys::ErrorKind::Invalid);
        return FALSE;
    }
}

void CBaseChannel::SetLinkBound(DWORD dwParam, bool bLimit, DWORD dwSet) {
    if (dwSet == 0)
        dwSet = bLimit ? RECEIVE_LIMIT_DEFAULT : WRITE_TIMEOUT_DEFAULT;
    (bLimit ? m_dwReceiveLimit : m_dwWriteTimeout) = dwSet;
    // A link below takes it at once; one that Open creates takes it then.
    ICommChannel* pLower = m_pLowerChannel.load();
    if (pLower && m_bCommLower)
        pLower->SetProperty(dwParam, bLimit ? COMM_PROP_RECEIVE_LIMIT : COMM_PROP_WRITE_TIMEOUT,
                            dwSet);
    m_Log.LogFormatW(
        LOG_LEVEL_INFO,
        bLimit ? L"Receive limit is set to %u bytes." : L"Write timeout is set to %u ms.", dwSet);
}

void CBaseChannel::GetLowerChannel(ICommChannel** ppChannel, bool bDirect) {
    pc::sys::LastErrorScope error;
    if (!ppChannel)
        return;
    ICommChannel* pLower = m_pLowerChannel.load();
    if (!pLower) {
        *ppChannel = nullptr;
    } else if (bDirect || m_bCommLower) {
        *ppChannel = pLower;
    } else {
        // Attaching refuses cycles, so this ends.
        static_cast<IProtocolChannel*>(pLower)->GetLowerChannel(ppChannel, false);
    }
}

bool CBaseChannel::WouldMakeCycle(ICommChannel* pLower) {
    ICommChannel* pCurrent = pLower;
    for (int nDepth = 0; pCurrent && nDepth < kMaxStackDepth; ++nDepth) {
        if (pCurrent == static_cast<ICommChannel*>(this))
            return true;
        CBaseChannel* pBase = FindChannel(pCurrent);
        if (!pBase) {
            // A channel of someone else's: only its direct lower channel can be asked.
            ICommChannel* pNext = nullptr;
            static_cast<IProtocolChannel*>(pCurrent)->GetLowerChannel(&pNext, true);
            return pNext == static_cast<ICommChannel*>(this);
        }
        if (pBase->m_bCommLower)
            return false;
        pCurrent = pBase->m_pLowerChannel.load();
    }
    return pCurrent != nullptr;
}

void CBaseChannel::SetLowerChannel(ICommChannel* pChannel, bool bProtocolChannel) {
    pc::sys::LastErrorScope error;
    CTurn turn(this);
    if (!turn.Taken()) {
        m_Log.LogStringW(
            LOG_LEVEL_WARNING,
            L"Another call is opening or closing the channel,SetLowerChannel does nothing");
        return;
    }
    ICommChannel* pLower = m_pLowerChannel.load();
    if (!pChannel) {
        m_Log.LogStringW(LOG_LEVEL_INFO, L"Input channel pointer is NULL");
        if (pLower)
            DetachLower(pLower);
        return;
    }
    // Refused before anything changes.
    if (bProtocolChannel && WouldMakeCycle(pChannel)) {
        m_Log.LogStringW(LOG_LEVEL_WARNING,
                         L"The lower channel is stacked on this one,SetLowerChannel does "
                         L"nothing");
        return;
    }
    if (!bProtocolChannel && FindChannel(pChannel)) {
        // Written to as a link, it would take our frames for its request records; and it
        // may be this channel itself, or stacked on it.
        m_Log.LogStringW(LOG_LEVEL_WARNING,
                         L"The lower channel is a protocol channel,not a link,SetLowerChannel "
                         L"does nothing");
        return;
    }
    if (pLower) {
        m_Log.LogStringW(LOG_LEVEL_INFO, L"Close current Channel first");
        // No lock held: Close waits for threads whose callbacks may need one.
        Close();
    }
    if (bProtocolChannel)
        StackOn(pChannel);
    else
        AttachLink(pChannel);
}

void CBaseChannel::DetachLower(ICommChannel* pLower) {
    if (m_bLowerCreated) {
        m_Log.LogStringW(LOG_LEVEL_WARNING,
                         L"The lower channel is created inside,SetLowerChannel does nothing");
        return;
    }
    if (m_bCommLower)
        HoldRecvSource();
    m_Log.LogStringW(LOG_LEVEL_INFO,
                     L"The lower channel is passed from outside,stop receiving data from it");
    LetGoOfFigures();
    if (m_bCommLower) {
        pLower->SetReceiver(0, 0, 0);
        DetachRecvSource();
    } else {
        StopStacking();
    }
    LetGoOfLower(true);
}

void CBaseChannel::StackOn(ICommChannel* pChannel) {
    CBaseChannel* pLowerBase = FindChannel(pChannel);
    if (pLowerBase)
        pLowerBase->AddRef(); // a client's release of the lower cannot pull it away
    {
        std::lock_guard<std::mutex> lock(m_csCalls);
        m_pStack = std::make_shared<CStackState>();
    }
    TakeLower(pChannel, pLowerBase, false);
    m_nLowerObserverId = static_cast<IProtocolChannel*>(pChannel)->AddObserver(
        static_cast<IProtocolObserver*>(this));
    SetFigureSource(pChannel, false);
    m_Log.LogFormatW(LOG_LEVEL_INFO, L"Attach to a IProtocolChannel,Observer id is %d",
                     int(m_nLowerObserverId));
}

// A new lower channel starts with a live link and fresh figures.
void CBaseChannel::TakeLower(ICommChannel* pChannel, CBaseChannel* pLowerBase, bool bCommLower) {
    m_dwLinkState = 0;
    StartLinkFigures();
    SetLink(pChannel, pLowerBase, bCommLower, false);
}

void CBaseChannel::AttachLink(ICommChannel* pChannel) {
    // A receive thread left by an earlier detach is reused, so Close stops every one.
    if (!m_hRecvThread)
        m_hRecvThread = StartRecvThread();
    TakeLower(pChannel, nullptr, true);
    if (!m_hRecvThread) {
        m_Log.LogStringW(LOG_LEVEL_ERROR, L"Create receive thread failed");
        return;
    }
    SetRecvSource(pChannel);
    pChannel->SetReceiver(WM_CHANNEL_DATA, 1, m_dwRecvThreadId);
    SetFigureSource(pChannel, true);
    m_Log.LogStringW(LOG_LEVEL_INFO, L"Attach to a ICommChannel");
}
