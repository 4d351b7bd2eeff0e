// CBaseChannel: the protocol channel that the Diag and BM channels are.
//
// It owns the link (a lower channel created by Open, or one the client attaches), runs a
// receive thread that turns lower-channel messages into packages and a process thread
// that hands unclaimed packages to the observers, and keeps the trace log.
#ifndef PC_PROTOCHAN_BASECHAN_H
#define PC_PROTOCHAN_BASECHAN_H

#include "iprotocolchannel.h"
#include "iprotocolobserver.h"
#include "iprotocolpackage.h"
#include "platform/path.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tracelog.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <utility>
#include <vector>

// One entry of the condition list; its index is the condition id.
struct CondEntry {
    int32_t nRefCount;       // -1 free, 0 closed, 1 open
    ConditionData pCondData; // owned by the entry while in use
    pc::EventPtr hEvent;     // auto-reset; set once per attached package
    std::list<PackageBuffer*> lstPackages;
};

class CBaseChannel : public IProtocolChannel, public IProtocolObserver {
public:
    CBaseChannel();
    ~CBaseChannel() override;
    CBaseChannel(const CBaseChannel&) = delete;
    CBaseChannel& operator=(const CBaseChannel&) = delete;

    // IProtocolChannel, in slot order.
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

    // IProtocolObserver: how the receive thread, or a lower protocol channel, reports.
    DWORD OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) override;
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD dwReserved) override;

    // True while the channel holds a lower channel or runs a thread.
    bool IsActive() const;

    // The channel's log and codec, for tests and tools.
    CTraceLog& Log() { return m_Log; }
    IProtocolPackage* Codec() const { return m_lpProtocolPackage; }

protected:
    // Receive path.
    std::unique_ptr<pc::Thread> StartRecvThread();
    void StopRecvThread();
    static unsigned RecvThread(void* pParam);
    void AddtoPackageList(PackageBuffer** ppPackages, int nCount);
    // Empties m_PackageList (caller holds its lock): one release for each delivered
    // package, two for each undelivered one (its hand-over reference as well).
    void ReleasePackageList();
    int32_t AddCondEntry(CondEntry* pEntry);

    // Observers and the process thread.
    int32_t FindObserver(IProtocolObserver* pObserver);
    IProtocolObserver* GetNextObserver(int32_t* pnPos);
    // Records the observer the calling thread is about to call (caller holds m_csObserver).
    void NoteObserverCall(IProtocolObserver* pObserver);
    std::unique_ptr<pc::Thread> StartProcessThread();
    void StopProcessThread();
    static unsigned ProcessData(void* pParam);
    PackageBuffer* GetPackage();
    void GenerateEndianEvent();

    // Hands one framed request to the lower channel (the BM channel splits some frames).
    virtual DWORD WriteFrame(ICommChannel* pLower, BYTE* pFrame, DWORD dwFrameSize, DWORD dwParam);
    // One piece of a frame to the lower channel, whatever its kind.
    DWORD WriteToLower(ICommChannel* pLower, const BYTE* pData, DWORD dwSize, DWORD dwParam);
    bool LowerCanCarryFrames() const;
    // Would stacking this channel on pLower make a cycle?
    bool WouldMakeCycle(ICommChannel* pLower);
    static CBaseChannel* FindChannel(const void* pInterface);

    // A protocol that has a raw-data request sets this: it writes the bytes of an upper
    // channel's frame through pLower (this protocol's channel) as they are. kCannotCarry:
    // not in its current mode.
    static constexpr DWORD kCannotCarry = 0xFFFFFFFF;
    using CarryFrameFn = DWORD (*)(CBaseChannel* pLower, const BYTE* pData, DWORD dwSize,
                                   DWORD dwParam);
    CarryFrameFn m_pfnCarryFrame = nullptr;

    // The lower channel's WM_CHANNEL_DATA blocks go back to it only while it is ours to use.
    void ReleaseCreatedLower();

    bool m_bCommLower;
    bool m_bLowerCreated;
    int32_t m_nLowerObserverId;
    std::vector<CondEntry> m_CondList;
    std::list<PackageBuffer*> m_PackageList;
    std::vector<IProtocolObserver*> m_ObserverList;
    // Atomic: the receive thread reads it while Close and SetLowerChannel change it.
    std::atomic<ICommChannel*> m_pLowerChannel;
    IProtocolPackage* m_lpProtocolPackage;
    std::atomic<DWORD> m_dwRecvThreadId;
    std::atomic<bool> m_bStopProcess;
    CTraceLog m_Log;
    DWORD m_dwLogLevel;
    DWORD m_dwLogType;
    bool m_bLogConfigured;
    wchar_t m_szLogName[pc::kMaxPath];
    std::list<PackageBuffer*>::iterator m_itDeliver;
    std::atomic<DWORD> m_dwMaxPackages;
    pc::CriticalSection m_csWrite;
    pc::CriticalSection m_csCondList;
    pc::CriticalSection m_csPackageList;
    pc::CriticalSection m_csObserver;
    pc::Event m_hPackageEvent{false};
    std::unique_ptr<pc::Thread> m_hProcessThread;
    std::unique_ptr<pc::Thread> m_hRecvThread;
    std::atomic<BYTE> m_byHighEndian;
    std::atomic<BYTE> m_byLowEndian;
    std::atomic<bool> m_bEndianEvent;
    pc::Event m_hStartEvent{true};
    std::atomic<bool> m_bClearKeep;
    // Observer calls in flight, one per delivering thread (thread id, observer), so that
    // RemoveObserver can wait for a call on another thread to end; guarded by m_csObserver.
    std::vector<std::pair<uint32_t, IProtocolObserver*>> m_vObserverCalls;
    std::condition_variable_any m_cvObserverCalls;
    // The lower protocol channel when it is one of ours; under m_csWrite.
    CBaseChannel* m_pLowerBase = nullptr;
};

#endif // PC_PROTOCHAN_BASECHAN_H
