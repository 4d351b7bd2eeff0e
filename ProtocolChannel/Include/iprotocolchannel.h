// SPDX-License-Identifier: Apache-2.0
// IProtocolChannel: a packet-level request/response conversation over a byte link.
//
// Errors: results are booleans, counts or small codes; nothing throws. Every refused or
// failed call leaves one line in the channel's log (level 1 failure, level 2 refusal).
// It also leaves its reason as the calling thread's last error (errno on POSIX,
// GetLastError on Windows): the system's own code where the system refused, else one of
// the library's (docs/API.md lists them per call). A call that succeeds leaves the last
// error alone. After a failed Open, Read or Write one more level-1 line gives the reason in
// words; PROP_LINK_ERROR keeps the link's last system error, also after a failed Open.
//
// Threads: Write and Read may be called from any number of client threads at once; Open,
// Close and SetLowerChannel are called on one channel from one thread at a time. The
// channel runs a receive thread (decoding) and, when opened by Open, a process thread
// (delivery to observers). Close the channel before releasing it.
//
// Logging: each channel writes a trace log configured from the ini file beside the
// library (section "Log", keys "Level" and "Type") or by ConfigLog.
#ifndef PROTOCHAN_IPROTOCOLCHANNEL_H
#define PROTOCHAN_IPROTOCOLCHANNEL_H

#include "icommchannel.h"
#include "iprotocolobserver.h"
#include "packagebuffer.h"
#include "records.h"

class IProtocolChannel : public ICommChannel {
#if PC_MSVC_DESTRUCTOR_SLOT
protected:
    ~IProtocolChannel() {} // slot 0 is ICommChannel's DeletingDtor
#endif

public:
#if !PC_MSVC_DESTRUCTOR_SLOT
    virtual ~IProtocolChannel() {} // 0
#endif
    // Slots 1 to 11 are ICommChannel's. For a protocol channel:
    //  Read(ReadArgument*, nCapacity, dwTimeout, ignored) returns 1 when a package was
    //    stored in *ppPackage, 0 otherwise;
    //  Write(WriteArgument*, nSize, dwParam) returns the bytes the lower channel took;
    //  FreePackage(PackageBuffer*) gives back a package that Read returned.

    // Yields the lower channel directly below (bDirect) or the lowest ICommChannel.
    virtual void GetLowerChannel(ICommChannel** ppChannel, bool bDirect) = 0; // 12
    // Attaches a lower channel the client owns, or detaches it when pChannel is null.
    virtual void SetLowerChannel(ICommChannel* pChannel, bool bProtocolChannel) = 0; // 13
    // Returns the observer id, -1 for a null pointer.
    virtual int32_t AddObserver(IProtocolObserver* pObserver) = 0; // 14
    // No call to that observer starts once it returns. Called from outside the library's
    // callbacks it also waits until a call to that observer running on another thread has
    // ended, so the observer may be destroyed right after; called from inside a callback
    // (an observer removing itself or another) it does not wait.
    virtual bool RemoveObserver(int32_t nObserverId) = 0; // 15
};

#endif // PROTOCHAN_IPROTOCOLCHANNEL_H
