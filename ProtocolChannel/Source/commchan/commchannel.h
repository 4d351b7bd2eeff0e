// SPDX-License-Identifier: Apache-2.0
// CCommChannel: the ICommChannel of this module, the same for every kind of link.
//
// An open channel owns one link (ilink.h) and one reader thread. The reader posts each
// block it reads as WM_CHANNEL_DATA (wParam the block, lParam its length) to the thread
// named by SetReceiver, and each link event as a CommEventRecord (lParam 0). Blocks and
// records come from blockpool.h: a post that fails frees its block at once; one that
// succeeds belongs to the receiver until it calls FreePackage.
//
// With a direct receiver (COMM_PROP_DIRECT_RECEIVER) the reader calls it with each block
// instead of posting, as long as nothing it posted before (blocks, event records) is still
// out; the call is made under the registration's lock, so SetReceiver or SetProperty that
// ends it waits for a call in flight.
//
// Operations and their results. A call that fails leaves its reason as the thread's last
// error (errno, GetLastError; the names below are the POSIX ones, platform/error.h has the
// Windows ones); a call that succeeds leaves the last error as it found it.
//   ConfigLog     FALSE, ENOTSUP: the module keeps no log.
//   SetReceiver   (message, 1, thread id) attaches and (x, x, 0) detaches: TRUE; any other
//                 mode or a zero message number is refused (false, EINVAL, nothing changes).
//                 Once it returns, nothing more is posted to the previous receiver.
//   Reserved      nothing.
//   Open          TRUE when the link is open and the reader runs. FALSE for a null
//                 argument or a type other than the channel's (EINVAL), a channel already
//                 open (EISCONN), the device-change channel (ENOTSUP: it has no link) and a
//                 link that does not open (the system's code, also kept as
//                 COMM_PROP_LAST_ERROR).
//   Close         stops the reader, then closes the link; harmless when not open.
//   Clear         drops input not yet read; FALSE when not open (ENOTCONN).
//   Read          0, ENOTSUP: received data arrives only as messages.
//   Write         the whole size, or 0 with the reason: a link failure (the system's code,
//                 and a COMM_EVENT_WRITE_ERROR event), the write time-out (ETIMEDOUT, no
//                 event: the link may be fine, the peer only slow), a channel not open
//                 (ENOTCONN), Close meanwhile (ECANCELED), a null or empty buffer (EINVAL).
//   FreePackage   frees a block or record this module posted; anything else is ignored.
//   Get/SetProperty  LOWER_PROP_DEVICE_CHANGE reads or writes one byte (a bool) through the
//                 pointer; the COMM_PROP_ ids of constants.h read (and the time-out and
//                 the limit also write) a DWORD; COMM_PROP_DIRECT_RECEIVER is set only.
//                 Other ids and a null pointer: FALSE, EINVAL.
//
// The receive limit: while the bytes this channel posted and the receiver has not given
// back exceed it, a link with flow control (TCP) is not read, so the peer waits and
// nothing is lost; a link without (a serial port here) is still read, and what it reads is
// dropped, counted (COMM_PROP_BYTES_DROPPED) and announced once by a COMM_EVENT_OVERRUN
// event until the receiver has caught up to half the limit.
//
// Threads: Write, FreePackage, SetReceiver and the properties may be called from any
// thread at any time; Open, Close and Clear are serialised against each other.
#ifndef COMMCHAN_COMMCHANNEL_H
#define COMMCHAN_COMMCHANNEL_H

#include "blockpool.h"
#include "icommchannel.h"
#include "ilink.h"
#include "platform/thread.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace commchan {

class CCommChannel final : public ICommChannel {
public:
    explicit CCommChannel(DWORD nChannelType);
    ~CCommChannel();
#if PC_MSVC_DESTRUCTOR_SLOT
    // Slot 0, which `delete` through the interface calls in a Visual Studio program: what
    // ReleaseChannel does, whatever the flag (the memory is the module's).
    void* DeletingDtor(unsigned int nFlags) override;
#endif
    CCommChannel(const CCommChannel&) = delete;
    CCommChannel& operator=(const CCommChannel&) = delete;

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

private:
    static unsigned ReaderMain(void* pArg);
    void ReadLoop();
    // ReadLoop's two ends of a block read: dropped at the receive limit (the first drop
    // reported), or copied into a block and posted to the receiver (bBelowHalf: what is
    // pending is at most half the limit).
    void DropAtLimit(size_t nBytes, const std::shared_ptr<CFlow>& pFlow);
    void PostCopy(const BYTE* pData, size_t nBytes, bool bBelowHalf,
                  const std::shared_ptr<CFlow>& pFlow);
    bool Post(uintptr_t wParam, intptr_t lParam);
    // Hands the bytes to the direct receiver; false when there is none, or when something
    // posted is still out and the bytes must queue behind it.
    bool CallReceiver(const BYTE* pData, size_t nBytes, const CFlow& flow);
    // An event record, posted; it counts as out on the flow until given back.
    void PostEvent(DWORD dwKind, DWORD dwValue, const std::shared_ptr<CFlow>& pFlow);
    std::unique_ptr<ILink> MakeLink() const;

    const DWORD m_nChannelType;

    // Lock order: m_csOpen, m_csWrite, m_csReceiver.
    std::mutex m_csOpen;     // Open, Close and Clear
    std::mutex m_csWrite;    // one Write at a time; the link is swapped only under it
    std::mutex m_csReceiver; // the registration against the posts that read it

    // Set and cleared under m_csOpen and m_csWrite; the reader uses it between its start
    // and the join in Close.
    std::unique_ptr<ILink> m_pLink;
    std::unique_ptr<pc::sys::Thread> m_pReader;
    std::vector<BYTE> m_vbyReadBuffer;

    DWORD m_dwReceiverThreadId = 0; // under m_csReceiver; 0: nobody
    DWORD m_dwReceiverMessage = 0;  // under m_csReceiver
    CommDirectReceiver m_direct{};  // under m_csReceiver; no pfnReceive: none

    std::atomic<DWORD> m_dwLastError{0};
    std::atomic<DWORD> m_dwBytesRead{0};
    std::atomic<DWORD> m_dwBytesWritten{0};
    std::atomic<bool> m_bDeviceChange{false};
    std::atomic<DWORD> m_dwWriteTimeoutMs;
    std::atomic<DWORD> m_dwReceiveLimit;
    std::atomic<DWORD> m_dwBytesDropped{0};
    // The open link's pending blocks; made at Open, cancelled by Close.
    std::shared_ptr<CFlow> m_pFlow;
    bool m_bOverrun = false;         // reader only: dropping since the receiver last caught up
    uint64_t m_qwReturnedAtDrop = 0; // reader only
};

} // namespace commchan

#endif // COMMCHAN_COMMCHANNEL_H
