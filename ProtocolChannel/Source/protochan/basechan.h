// SPDX-License-Identifier: Apache-2.0
// CBaseChannel: the protocol channel that the Diag and BM channels are.
//
// It owns the link (a lower channel created by Open, or one the client attaches), runs a
// receive thread that turns lower-channel messages into packages and a process thread
// that hands unclaimed packages to the observers, and keeps the trace log.
//
// Ownership. The object is shared: the client's handle holds one reference, each of the
// channel's threads holds one for its whole life, a Read or Write in progress holds one,
// an upper channel stacked on this one holds one, and a lower channel of ours holds one
// on this channel while it calls it as an observer. The release function closes the
// channel and drops the client's reference; the last holder deletes the object. So a
// thread that Close stopped waiting for (it is stuck in a client's callback) may end on
// its own later: it sees its stop state, calls no observer again and touches no list.
//
// Locks, in the order they may be taken (a later one may be taken while holding an
// earlier one, never the other way round):
//   1. CLink::csWrite  a link's write lock: the Writes to that link, one at a time
//   2. m_csCondList   the condition list
//   3. m_csPackageList the package list, its delivery cursor and the backlog count
// Leaves, taken alone or last and never across a call out of the channel:
//   m_csObserver (the observer table and the calls in flight), m_csCalls (calls from a
//   lower protocol channel), CRecvState::mutex (where received blocks go back), the
//   registry of live channels, m_csLink (which link Writes go to), m_csTurn (whose turn it
//   is to open or close; the turn itself is held across the whole call, before any lock).
// m_csFigures is taken alone too, but held across one call out: the lower channel's
//   GetProperty of a link figure, which takes at most the lower channel's own m_csFigures.
// Two list locks are never held together except in this order. Across a stack an upper
// channel's locks come before its lower channel's (the upper's Write holds its write lock
// while it writes through the lower). No lock is held while waiting for a thread or an
// observer call to end, and every such wait in Close has a bound (kStopWaitMs); so has
// the wait for a Write still in a link below that Close cannot end (one the client owns,
// or a lower channel's), after which the Write keeps only its own link.
#ifndef PC_PROTOCHAN_BASECHAN_H
#define PC_PROTOCHAN_BASECHAN_H

#include "iprotocolchannel.h"
#include "iprotocolobserver.h"
#include "iprotocolpackage.h"
#include "platform/error.h"
#include "platform/path.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tracelog.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// One entry of the condition list; its index is the condition id.
struct CondEntry {
    int32_t nRefCount;        // -1 free, 0 closed, 1 open
    ConditionData pCondData;  // owned by the entry while in use
    pc::sys::EventPtr hEvent; // auto-reset; set once per attached package
    std::list<PackageBuffer*> lstPackages;
    uint32_t nDropped = 0; // packages dropped at the receive limit since the last one taken
};

class CBaseChannel : public IProtocolChannel, public IProtocolObserver {
public:
    CBaseChannel();
    CBaseChannel(const CBaseChannel&) = delete;
    CBaseChannel& operator=(const CBaseChannel&) = delete;

    // IProtocolChannel, in slot order (slot 0 at the end of the class).
    BOOL ConfigLog(const wchar_t* lpszLogName, DWORD dwLogType, DWORD dwLogLevel, DWORD dwReserved1,
                   DWORD dwReserved2) override;
    bool SetReceiver(DWORD dwMessage, DWORD dwMode, DWORD dwThreadId) override;
    void Reserved(DWORD dwParam1, DWORD dwParam2, DWORD dwParam3) override;
    BOOL Open(OpenArgument* pOpenArgument) override;
    void Close() override;
    BOOL Clear() override;
    DWORD Read(void* pArg, DWORD nCapacity, DWORD dwTimeout, DWORD dwReserved) override;
    DWORD Write(void* pArg, DWORD nSize, DWORD dwParam) override;
    void FreePackage(void* pPackage) override;
    BOOL GetProperty(DWORD dwParam, DWORD dwPropId, DWORD* pValue) override;
    BOOL SetProperty(DWORD dwParam, DWORD dwPropId, uintptr_t dwValue) override;
    void GetLowerChannel(ICommChannel** ppChannel, bool bDirect) override;
    void SetLowerChannel(ICommChannel* pChannel, bool bProtocolChannel) override;
    int32_t AddObserver(IProtocolObserver* pObserver) override;
    bool RemoveObserver(int32_t nObserverId) override;

    // Operations every protocol channel has in the same places (slots 16 to 27).
    virtual int32_t AddCond(ConditionData pCondData);
    virtual bool RemoveCond(int32_t nCondId, bool bForce);
    virtual PackageBuffer* SearchPackage(ReadArgument* pArg, bool bNoAdd);
    virtual PackageBuffer* GetCondPackage(int32_t nCondId);
    virtual void RemovePackages(ConditionData pCondData);
    virtual bool IsSatisfied(PackageBuffer* pPackage, ConditionData pCondData);
    virtual bool CompareCond(ConditionData a, ConditionData b, int nReserved);
    virtual ConditionData GetCondition(const BYTE* pData, DWORD nSize, bool bEncoded);
    virtual ConditionData CloneCond(ConditionData pCondData);
    virtual void FreeCond(ConditionData pCondData);
    virtual bool IsCondEnd(ConditionData pCondData);
    virtual void LoadLogConfig(const void* hModule);
    // Declared after slot 27: where the interfaces declare slot 0 themselves (mingw-w64)
    // it is a new virtual function of this class, and takes the entries after it.
    virtual ~CBaseChannel();

    // IProtocolObserver: how a lower protocol channel reports to a channel stacked on it.
    // Outside a stacking (or once Close has begun) a call gives its record back unread.
    DWORD OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) override;
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD dwReserved) override;

    // Shared ownership (see the top of this file).
    void AddRef();
    void Release();
    // What the release functions do: close, empty the lists, drop the client's reference.
    // Throws nothing and leaves the thread's last error as it was.
    void ReleaseByClient();

    // True on a thread inside an observer call of one of this module's channels.
    static bool InsideCallback();

    // True while the channel holds a lower channel or runs a thread.
    bool IsActive() const;

    // The channel's log and codec, for tests and tools.
    CTraceLog& Log() { return m_Log; }
    IProtocolPackage* Codec() const { return m_lpProtocolPackage; }

    // Test aids: channel objects alive, and threads of channels still running, in this
    // module.
    static int64_t LiveChannels();
    static int64_t LiveThreads();

    // How long Close waits for each of its threads, and detach for its link's blocks.
    static constexpr uint32_t kStopWaitMs = 2000;

protected:
    struct CRecvState;
    struct CProcState;
    struct CStackState;
    using StopFlag = std::atomic<bool>;

    // Starts fn on a thread of its own that holds a reference of this channel and of
    // pState (see basechan_state.h); returns once the thread runs, null if it cannot start.
    template <class State>
    std::unique_ptr<pc::sys::Thread> StartOwnThread(pc::sys::ThreadProc fn,
                                                    const std::shared_ptr<State>& pState);

    // Receive path.
    std::unique_ptr<pc::sys::Thread> StartRecvThread();
    // Stops the receive thread; a created lower it could not wait to give back all its
    // blocks to is handed to the thread (true), which releases it when it ends.
    bool StopRecvThread(ICommChannel* pCreatedLower = nullptr);
    static unsigned RecvThread(void* pParam);
    void HandleRecvMessage(CRecvState& state, uint32_t dwMessage, uintptr_t wParam,
                           intptr_t lParam);
    // Gives a block back to the link that posted it, or drops it when that link is gone.
    void GiveBackBlock(CRecvState& state, void* pBlock, uint32_t nEpoch);
    // Points the receive thread at a link: its messages are decoded and given back to it.
    void SetRecvSource(ICommChannel* pLink);
    // From now on what the link posted is only given back, not decoded.
    void HoldRecvSource();
    // After pLink->SetReceiver(0, 0, 0): hands back what it posted before (undecoded) and
    // forgets it; bounded, and a block it could not hand back in time is dropped.
    void DetachRecvSource();
    // On the receive thread: takes every message queued for it now, giving blocks back
    // undecoded; a quit message found is posted again behind them.
    void DrainOwnQueue(CRecvState& state);
    // A link of our own lower module calls this on its reader thread with what it read
    // (pContext: the CRecvState), in place of a message to the receive thread. It decodes
    // and files as the receive thread would and calls no observer: a drop at the receive
    // limit is told to them on the receive thread.
    static void ReceiveDirect(void* pContext, const BYTE* pData, DWORD dwSize);
    // Asks a lower channel Open created to call ReceiveDirect; one that does not know how
    // keeps to the messages.
    void OfferDirectReceive(ICommChannel* pLower);
    void DecodeBlock(PackageBuffer* pPackage, const StopFlag& stop);
    // DecodeBlock's halves: the bytes logged and decoded (the number of packages waiting in
    // the codec), and those packages filed (pdwOverrun: see AddtoPackageList).
    DWORD DecodeBytes(const BYTE* pData, DWORD dwSize);
    void FileDecoded(DWORD n, const StopFlag& stop, DWORD* pdwOverrun);
    void HandleEvent(DWORD dwEvent, PackageBuffer* pPackage, const StopFlag& stop);
    // A first drop at the receive limit is reported to the observers here, or with
    // pdwOverrun left there (the count so far) for the caller to report.
    void AddtoPackageList(PackageBuffer** ppPackages, int nCount, const StopFlag& stop,
                          DWORD* pdwOverrun = nullptr);
    // Filing's steps: at the first open condition the package satisfies (true; true also
    // when stop took it), else in the package list for the observers. Past the receive
    // limit the stage filed to makes room: an answer drops its own oldest packages, the
    // list its oldest undelivered ones; a first drop is left in *pdwOverrun (the count so
    // far) for the observers.
    bool FileAtCondition(PackageBuffer* pPackage, const StopFlag& stop, DWORD* pdwOverrun);
    void FileUnclaimed(PackageBuffer* pPackage, const StopFlag& stop, DWORD* pdwOverrun);
    void ReportOverrun(DWORD dwOverrun, const StopFlag& stop);
    // What a filed package costs against the receive limit: its record as the heap keeps
    // it and the list entry that holds it. Both stages together stay within the limit.
    static size_t CostOf(const PackageBuffer* pPackage);
    size_t Held() const;
    bool OverLimit() const;
    // Once what a flood left has gone again (delivered, read, dropped or emptied), the
    // package heap gives the memory back to the system.
    void NoteHeld();
    void TrimAfterFlood();
    // Empties m_PackageList (caller holds its lock): one release for each delivered
    // package, two for each undelivered one (its hand-over reference as well).
    void ReleasePackageList();
    // A package left the undelivered backlog (caller holds the package-list lock).
    void LeftBacklog(const PackageBuffer* pPackage);
    // The one way a package leaves m_PackageList (caller holds its lock): bDelivered says
    // whether it is before the delivery cursor. An undelivered package also holds the
    // reference filing handed over for the process thread, which is dropped here, and its
    // bytes leave the backlog. The list's reference goes to *ppTaken when given, else it is
    // dropped too. Returns the iterator after it; the cursor moves past it.
    using PackageIt = std::list<PackageBuffer*>::iterator;
    PackageIt ErasePackage(PackageIt it, bool bDelivered, PackageBuffer** ppTaken = nullptr);
    // The entry of a condition id, or null for an id outside the list (made up, or from
    // before a Close); caller holds m_csCondList. A free slot is returned too: its
    // nRefCount is -1.
    CondEntry* FindCond(int32_t nCondId);
    // GetCondPackage, and how many packages of the answer were dropped right before the one
    // returned (*pdwDropped, when given).
    PackageBuffer* TakeCondAnswer(int32_t nCondId, DWORD* pdwDropped);
    // RemoveCond for a Read that found the condition with this event: nothing when the
    // entry at that id is no longer the one it waited on.
    bool RemoveOwnCond(int32_t nCondId, const pc::sys::EventPtr& pEvent, bool bForce);
    // The one way a package leaves a condition, to its reader (caller holds m_csCondList);
    // ReleaseCondPackages gives back every one still there, for a removal or Close.
    PackageBuffer* PopCondPackage(CondEntry& entry, DWORD* pdwDropped);
    void ReleaseCondPackages(CondEntry& entry);
    // SearchPackage's walk. The packages found after the first wait at a new condition,
    // which is left also when none was found (AddCondition), only when one was
    // (AddIfFound), or never, the rest being dropped (NoAdd).
    enum class SearchMode { AddCondition, AddIfFound, NoAdd };
    PackageBuffer* SearchPackageList(ReadArgument* pArg, SearchMode eMode);
    int32_t AddCondEntry(CondEntry* pEntry);
    // Empties both lists, waking every Read still waiting; Close and release run it.
    void EmptyLists();
    // Open, Close, SetLowerChannel and the release take turns: one runs, a call on another
    // thread waits for it. A thread inside one of our callbacks never waits (it may be the
    // very thread the running call waits for): its Open and SetLowerChannel are refused,
    // and its Close or release is left to the running call, which closes the channel as
    // its last act. A call holds the channel for its turn.
    class CTurn {
    public:
        // What a call refused from a callback leaves behind: nothing, or a close that the
        // running call makes as its last act.
        enum Refused { kNothing, kOrCloseAtItsEnd };
        explicit CTurn(CBaseChannel* pChannel, Refused eRefused = kNothing);
        ~CTurn();
        CTurn(const CTurn&) = delete;
        CTurn& operator=(const CTurn&) = delete;
        bool Taken() const { return m_bTaken; }

    private:
        CBaseChannel* m_pChannel;
        bool m_bTaken;
    };
    bool TakeTurn(bool bOrCloseAtItsEnd);
    void EndTurn();

    // Open's steps: the lower channel made and set as ours (null after its reason and
    // line), the two threads started, the link opened, what was opened logged; UndoOpen
    // takes back whatever a failed Open did, bReceiving once the link posts to us.
    ICommChannel* CreateLower(const OpenArgument* pOpenArgument, pc::sys::LastErrorScope& error);
    bool StartThreads(pc::sys::LastErrorScope& error);
    BOOL OpenLower(ICommChannel* pLower, OpenArgument* pOpenArgument,
                   pc::sys::LastErrorScope& error);
    void LogOpenTarget(const OpenArgument* pOpenArgument, DWORD nLevel);
    // An OpenArgument by what it opens, for the trace lines and the reason line alike: a
    // UART (its port and baud rate), a socket (its address and port), or another channel
    // type by its number.
    template <class FnUart, class FnSocket, class FnOther>
    static void DescribeOpenTarget(const OpenArgument* pOpenArgument, FnUart&& fnUart,
                                   FnSocket&& fnSocket, FnOther&& fnOther) {
        switch (pOpenArgument->nChannelType) {
        case CHANNEL_TYPE_UART:
            fnUart(pOpenArgument->dwPortNum, pOpenArgument->dwBaudrate);
            break;
        case CHANNEL_TYPE_SOCKET:
            fnSocket(pOpenArgument->dwAddress, pOpenArgument->dwPortNum);
            break;
        default:
            fnOther(pOpenArgument->nChannelType);
            break;
        }
    }
    void UndoOpen(ICommChannel* pLower, bool bReceiving);
    // A link's write lock: re-entrant for its owner (a lower's CarryFrame writes again), and
    // one that can be waited for with a bound without taking it.
    class CWriteLock {
    public:
        void lock();
        void unlock();
        // True once nobody holds it (within dwTimeoutMs; kInfinite: no bound).
        bool WaitFree(uint32_t dwTimeoutMs);

    private:
        std::mutex m_mutex;
        std::condition_variable m_cv;
        uint32_t m_dwOwner = 0; // under m_mutex: the thread holding it, or 0
        int m_nDepth = 0;
    };
    // The link Writes go to: the lower channel, one of ours with the reference we hold on
    // it, and the write lock. A Write holds it for its whole call, so a Write still in an
    // old link keeps that link, never a new one's Writes; bGone once the channel let go.
    struct CLink {
        ICommChannel* pLower;
        CBaseChannel* pLowerBase; // ours: released with the last holder
        bool bCommLower;
        CWriteLock csWrite;
        std::atomic<bool> bGone{false};
        CLink(ICommChannel* pLowerIn, CBaseChannel* pLowerBaseIn, bool bCommLowerIn)
            : pLower(pLowerIn), pLowerBase(pLowerBaseIn), bCommLower(bCommLowerIn) {}
        ~CLink();
        CLink(const CLink&) = delete;
        CLink& operator=(const CLink&) = delete;
    };
    std::shared_ptr<CLink> CurrentLink();
    // Writes go to this lower channel from now on; Write sees all of it at once.
    void SetLink(ICommChannel* pLower, CBaseChannel* pLowerBase, bool bCommLower, bool bCreated);
    // Lets go of the link: Writes still in it end first, at once for a link of ours that
    // Close has closed (bBounded false); one below that nothing here can end gets
    // kStopWaitMs, then keeps the link alone.
    void LetGoOfLower(bool bBounded);
    // The link reported it is closed or failed (event code): waiting Reads end.
    void MarkLinkDead(DWORD dwEvent);

    // Observers and the process thread.
    int32_t FindObserver(IProtocolObserver* pObserver);
    // The next observer from *pnPos on, or null. A channel of ours among the observers
    // comes with a reference (*ppHold) that the caller drops after the call.
    IProtocolObserver* GetNextObserver(int32_t* pnPos, CBaseChannel** ppHold = nullptr);
    // Records the observer the calling thread is about to call (caller holds m_csObserver).
    void NoteObserverCall(IProtocolObserver* pObserver);
    std::unique_ptr<pc::sys::Thread> StartProcessThread();
    void StopProcessThread();
    // Stopping a thread of ours: it ends within kStopWaitMs, in two halves with the line
    // between them, or false and the caller leaves it to end by itself.
    bool WaitForThreadEnd(pc::sys::Thread& thread, const wchar_t* lpszAgainLine);
    static unsigned ProcessData(void* pParam);
    PackageBuffer* GetPackage(CProcState& state);
    void GenerateEndianEvent(const StopFlag& stop);
    // Calls fnCall(observer, id) for each observer in id order, no channel lock held,
    // until stop is set.
    template <class Fn> void WalkObservers(const StopFlag& stop, Fn&& fnCall);
    // Calls every observer's OnChannelEvent until stop is set.
    void DispatchEvent(DWORD dwEvent, PackageBuffer* pPackage, const StopFlag& stop);

    // Calls from a lower protocol channel: the stacking they belong to, or null.
    std::shared_ptr<CStackState> EnterStackedCall();
    void LeaveStackedCall();
    // Stops the stacking: its later calls are refused, those running on other threads
    // are waited for (bounded).
    void StopStacking();

    // Writes the reason line as the last act of a public call that failed: declared right
    // after the call's pc::sys::LastErrorScope, it runs once everything else is done.
    class CReasonLine {
    public:
        CReasonLine(CBaseChannel* pChannel, const wchar_t* lpszCall,
                    const pc::sys::LastErrorScope& error,
                    const OpenArgument* pOpenArgument = nullptr)
            : m_pChannel(pChannel), m_lpszCall(lpszCall), m_error(error),
              m_pOpenArgument(pOpenArgument) {}
        ~CReasonLine() {
            if (!m_error.Failed())
                return;
            if (m_pOpenArgument)
                m_pChannel->LogOpenReason(m_pOpenArgument, m_error.Error());
            else
                m_pChannel->LogReason(m_lpszCall, m_error.Error());
        }
        CReasonLine(const CReasonLine&) = delete;
        CReasonLine& operator=(const CReasonLine&) = delete;

    private:
        CBaseChannel* m_pChannel;
        const wchar_t* m_lpszCall;
        const pc::sys::LastErrorScope& m_error;
        const OpenArgument* m_pOpenArgument;
    };

    // Why a call failed, in words: one level-1 line "<call> failed: <the system's words>
    // (error <code>)"; for Open, what was being opened is named too.
    void LogReason(const wchar_t* lpszCall, uint32_t dwError);
    void LogOpenReason(const OpenArgument* pOpenArgument, uint32_t dwError);
    // The link's figures (PROP_LINK_*): read through the link while the channel holds one,
    // else the ones kept when it let go of its last link.
    BOOL ReadLinkFigure(DWORD dwPropId, DWORD* pValue);
    // Keeps the figures of a lower channel (one the caller knows to be alive).
    void KeepFiguresOf(ICommChannel* pLower, bool bCommLower);
    // From now on the figures are read through pLower; LetGoOfFigures keeps its last ones
    // and stops reading through it, and must come before the lower channel may go.
    void SetFigureSource(ICommChannel* pLower, bool bCommLower);
    void LetGoOfFigures();
    // A new link starts with no error, nothing counted, and fresh decode totals.
    void StartLinkFigures();

    // Write's steps: whether a frame can go to pLower now (else its line and reason), and
    // after the frame went (n bytes), the condition it left kept or taken back.
    bool CanWriteTo(const CLink* pLink, pc::sys::LastErrorScope& error);
    // nEpoch: the condition list's when the condition was added; after a Close emptied the
    // list the id names nothing of this Write's.
    void SettleCondition(WriteArgument* pArg, int32_t nId, uint32_t nEpoch, DWORD n);
    // Read's steps: the answer already filed (at its condition, or in the package list,
    // which leaves a condition when none is found), the wait at the condition, and the end
    // of the wait logged and the condition removed.
    enum class ReadEnd { Read, Timeout, Closed, LinkLost };
    // Whether anything is filed that a Read without a link could return.
    bool HasFiledAnswer(const ReadArgument* pArg);
    bool TakeFiledAnswer(ReadArgument* pArg, bool bOpen, bool* pbSearched, DWORD* pdwDropped);
    void LogReadReturns(const PackageBuffer* pPackage);
    // The oldest package at the condition; *pbGone once Close emptied the list.
    PackageBuffer* TakeCondPackage(int32_t nId, const pc::sys::EventPtr& pEvent, bool* pbGone,
                                   DWORD* pdwDropped);
    ReadEnd WaitForAnswer(ReadArgument* pArg, int32_t nId, const pc::sys::EventPtr& pEvent,
                          DWORD dwTimeout, DWORD* pdwDropped);
    // A Read that returns a package: it says so when packages of its answer were dropped
    // right before it, and gives back a flood's memory once the flood has gone.
    void ReadDone(DWORD dwDropped, pc::sys::LastErrorScope& error);
    DWORD FinishRead(ReadArgument* pArg, int32_t nId, const pc::sys::EventPtr& pEvent,
                     ReadEnd eEnd, pc::sys::LastErrorScope& error);

    // Hands one framed request to the link (the BM channel splits some frames).
    virtual DWORD WriteFrame(const CLink& link, BYTE* pFrame, DWORD dwFrameSize, DWORD dwParam);
    // One piece of a frame to the link, whatever its kind.
    DWORD WriteToLower(const CLink& link, const BYTE* pData, DWORD dwSize, DWORD dwParam);
    static bool CanCarryFrames(const CLink& link);
    // Would stacking this channel on pLower make a cycle?
    bool WouldMakeCycle(ICommChannel* pLower);
    // The receive limit (bLimit) or the write time-out, 0 for its default, kept and
    // passed on to a link below.
    void SetLinkBound(DWORD dwParam, bool bLimit, DWORD dwSet);
    // SetLowerChannel's steps: let go of a lower passed from outside (one Open created
    // stays), stack on a protocol channel, or take a link. A stacking that would make a
    // cycle, and a channel of ours as a link, are refused before these.
    void DetachLower(ICommChannel* pLower);
    void StackOn(ICommChannel* pChannel);
    void AttachLink(ICommChannel* pChannel);
    void TakeLower(ICommChannel* pChannel, CBaseChannel* pLowerBase, bool bCommLower);
    static CBaseChannel* FindChannel(const void* pInterface);

    // A protocol that has a raw-data request sets this: it writes the bytes of an upper
    // channel's frame through pLower (this protocol's channel) as they are. kCannotCarry:
    // not in its current mode.
    static constexpr DWORD kCannotCarry = 0xFFFFFFFF;
    using CarryFrameFn = DWORD (*)(CBaseChannel* pLower, const BYTE* pData, DWORD dwSize,
                                   DWORD dwParam);
    CarryFrameFn m_pfnCarryFrame = nullptr;

    // Atomic: read by other threads while SetLowerChannel changes them.
    std::atomic<bool> m_bCommLower;
    std::atomic<bool> m_bLowerCreated;
    std::atomic<int32_t> m_nLowerObserverId;
    std::vector<CondEntry> m_CondList;              // under m_csCondList
    std::list<PackageBuffer*> m_PackageList;        // under m_csPackageList
    std::vector<IProtocolObserver*> m_ObserverList; // under m_csObserver
    // Atomic: the threads read it while Close and SetLowerChannel change it.
    std::atomic<ICommChannel*> m_pLowerChannel;
    IProtocolPackage* m_lpProtocolPackage;
    std::atomic<DWORD> m_dwRecvThreadId;
    CTraceLog m_Log;
    DWORD m_dwLogLevel;
    DWORD m_dwLogType;
    bool m_bLogConfigured;
    wchar_t m_szLogName[pc::sys::kMaxPath];
    // The first undelivered package of m_PackageList, or its end; under m_csPackageList.
    std::list<PackageBuffer*>::iterator m_itDeliver;
    std::atomic<DWORD> m_dwMaxPackages;
    // The locks and their order are at the top of this file. These are re-entrant:
    // SearchPackage holds m_csCondList while AddCondEntry takes it again.
    pc::sys::CriticalSection m_csCondList;    // m_CondList and every entry's fields
    pc::sys::CriticalSection m_csPackageList; // m_PackageList, m_itDeliver, the backlog
    pc::sys::CriticalSection m_csObserver;    // the observer table and the calls in flight
    pc::sys::Event m_hPackageEvent{false};
    std::unique_ptr<pc::sys::Thread> m_hProcessThread;
    std::unique_ptr<pc::sys::Thread> m_hRecvThread;
    std::atomic<BYTE> m_byHighEndian;
    std::atomic<BYTE> m_byLowEndian;
    std::atomic<bool> m_bEndianEvent;
    pc::sys::Event m_hStartEvent{true};
    std::atomic<bool> m_bClearKeep;

    // The running receive thread's state, the process thread's, the stacking's.
    std::shared_ptr<CRecvState> m_pRecv;
    std::shared_ptr<CProcState> m_pProc;
    std::shared_ptr<CStackState> m_pStack; // under m_csCalls
    // The link Writes go to, or null; m_pLowerChannel changes with it.
    std::mutex m_csLink; // a leaf
    std::shared_ptr<CLink> m_pLink;
    // Under m_csCondList: how many times Close emptied the list, so ids of before are known.
    uint32_t m_nCondEpoch = 0;

    // Observer calls in flight, one per delivering thread (thread id, observer), so that
    // RemoveObserver can wait for a call on another thread to end; guarded by m_csObserver.
    std::vector<std::pair<uint32_t, IProtocolObserver*>> m_vObserverCalls;
    std::condition_variable_any m_cvObserverCalls;
    // Channels of ours among the observers, by id (null for a client's observer); guarded
    // by m_csObserver.
    std::vector<CBaseChannel*> m_vObserverChannels;

    // Threads inside OnChannelData/OnChannelEvent called by a lower protocol channel.
    std::mutex m_csCalls; // a leaf: m_pStack and m_vStackedCalls
    std::condition_variable m_cvCalls;
    std::vector<uint32_t> m_vStackedCalls; // under m_csCalls

    // 0 while the link is usable, else the event code that ended it.
    std::atomic<DWORD> m_dwLinkState{0};
    // Receive path bound: what the undelivered unclaimed packages cost (written under
    // m_csPackageList) and the packages at conditions (under m_csCondList), each read by
    // the other stage; the bound, and what was dropped at it.
    std::atomic<size_t> m_nBacklogBytes{0};
    std::atomic<size_t> m_nCondBytes{0};
    std::atomic<DWORD> m_dwReceiveLimit;
    std::atomic<DWORD> m_dwDroppedPackages{0};
    std::atomic<bool> m_bTrimDue{false}; // the stages held much since the last trim
    bool m_bOverrun = false;             // under m_csPackageList: dropping since the last catch-up
    // Link write time-out handed to a lower channel this channel creates.
    std::atomic<DWORD> m_dwWriteTimeout;
    // The link's figures as last seen: the error also from its error events.
    std::atomic<DWORD> m_dwLinkError{0};
    std::atomic<DWORD> m_dwLinkBytesRead{0};
    std::atomic<DWORD> m_dwLinkBytesWritten{0};
    // The lower channel the figures are read through, or null; under m_csFigures, which is
    // held while asking it, so the channel never lets go of one that a reader is asking.
    std::mutex m_csFigures;
    ICommChannel* m_pFigureSource = nullptr;
    bool m_bFigureSourceComm = false;

    std::atomic<int32_t> m_nRefs{1};

    // The turn of Open, Close, SetLowerChannel and release.
    std::mutex m_csTurn; // a leaf
    std::condition_variable m_cvTurn;
    uint32_t m_dwTurnOwner = 0;     // under m_csTurn: the thread whose turn it is, or 0
    int m_nTurnDepth = 0;           // under m_csTurn: a call within the turn (Close in Open)
    bool m_bCloseAtTurnEnd = false; // under m_csTurn

#if PC_MSVC_DESTRUCTOR_SLOT
public:
    // Slot 0 where the interfaces declare it (mingw-w64), which `delete` through the
    // interface calls in a Visual Studio program: what the release functions do, whatever
    // the flag (the memory is the library's).
    void* DeletingDtor(unsigned int nFlags) override;
#endif
};

#endif // PC_PROTOCHAN_BASECHAN_H
