// SPDX-License-Identifier: Apache-2.0
// ILink: the byte link under a communication channel, one per open channel.
//
// CCommChannel drives a link from two sides at once: its reader thread sits in ReadSome
// while client threads call WriteAll (one at a time, the channel serialises them). Cancel
// may come from any thread and wakes both for good; Clear and Close come from the thread
// that owns the channel. Each platform provides the factories in its own files
// (tcp_posix.cpp, uart_posix.cpp, ...), so the channel never sees a descriptor or handle.
#ifndef COMMCHAN_ILINK_H
#define COMMCHAN_ILINK_H

#include "pctypes.h"
#include "records.h"

#include <cstddef>
#include <memory>

namespace commchan {

enum class LinkStatus {
    Data,      // nBytes bytes were stored
    PeerEnded, // the other side ended the stream
    Failed,    // dwError holds the system error code
    Cancelled, // Cancel was called
    TimedOut,  // a write did not finish within its time
};

struct LinkResult {
    LinkStatus status;
    size_t nBytes;
    DWORD dwError;
};

class ILink {
public:
    virtual ~ILink() = default;

    // Opens the link described by the argument. On failure returns false and stores the
    // system error code; the link is then as if never opened.
    virtual bool Open(const OpenArgument& openArgument, DWORD* pdwError) = 0;

    // Blocks until some bytes are read, the stream ends, an error occurs or Cancel.
    virtual LinkResult ReadSome(void* pBuffer, size_t nCapacity) = 0;

    // Sends every byte or fails: Data with nBytes == nSize, Failed, Cancelled, or TimedOut
    // when the link took longer than dwTimeoutMs (kInfinite: no limit). nBytes tells how
    // much went out before a failure.
    virtual LinkResult WriteAll(const void* pData, size_t nSize, DWORD dwTimeoutMs) = 0;

    // True when the link pushes back on the peer by itself once we stop reading (TCP), so
    // the reader may stop instead of dropping what it reads.
    virtual bool HasFlowControl() const = 0;

    // Drops input that has arrived but not yet been read.
    virtual bool Clear() = 0;

    // Wakes a blocked ReadSome or WriteAll; from then on both return Cancelled at once.
    virtual void Cancel() = 0;

    // Releases the link's descriptors; no ReadSome or WriteAll may be running.
    virtual void Close() = 0;
};

std::unique_ptr<ILink> CreateTcpLink();
std::unique_ptr<ILink> CreateUartLink();

} // namespace commchan

#endif // COMMCHAN_ILINK_H
