// SPDX-License-Identifier: Apache-2.0
// ICommChannel: the interface of a lower communication channel (a serial port, a socket).
//
// The first twelve virtual slots of every protocol channel are these, in this order, so a
// protocol channel can stand where a lower channel is expected. Read, Write and
// FreePackage take untyped pointers because the two kinds of channel pass different
// things there: a lower channel writes raw frame bytes and frees its own data blocks, a
// protocol channel takes a WriteArgument/ReadArgument and frees PackageBuffer records.
//
// A lower channel delivers received data and link events as WM_CHANNEL_DATA thread
// messages to the thread named by SetReceiver; each data block is given back with
// FreePackage once the receiver has copied it. The library's own lower module can hand
// the data to a direct receiver by a call instead (CommDirectReceiver below).
#ifndef PROTOCHAN_ICOMMCHANNEL_H
#define PROTOCHAN_ICOMMCHANNEL_H

#include "pctypes.h"
#include "records.h"

// What wParam points to in an event message (lParam 0).
struct CommEventRecord {
    DWORD dwValue; // becomes the event's 4 data bytes
    DWORD dwKind;  // COMM_EVENT_*
};
PC_RECORD_LAYOUT(sizeof(CommEventRecord), 8, 8);
PC_RECORD_LAYOUT(offsetof(CommEventRecord, dwValue), 0, 0);
PC_RECORD_LAYOUT(offsetof(CommEventRecord, dwKind), 4, 4);

// A receiver that takes received bytes by a call instead of as messages, named by
// SetProperty(0, COMM_PROP_DIRECT_RECEIVER, pointer to this record), which copies it. The
// call comes on the lower channel's reader thread with the bytes of one read, which are the
// lower channel's own and valid for the call only. Events still come as messages, and so
// does a block read while anything posted before has not been given back yet, so what the
// receiver gets keeps its order. The call must not call back into that lower channel.
// SetProperty with 0, or SetReceiver(x, x, 0), ends it: once either returns, no call is
// in flight and none comes.
typedef void (*PFN_COMM_RECEIVE)(void* pContext, const BYTE* pData, DWORD dwSize);
struct CommDirectReceiver {
    PFN_COMM_RECEIVE pfnReceive;
    void* pContext;
};
PC_RECORD_LAYOUT(sizeof(CommDirectReceiver), 16, 8);
PC_RECORD_LAYOUT(offsetof(CommDirectReceiver, pContext), 8, 4);

class ICommChannel {
public:
#if PC_MSVC_DESTRUCTOR_SLOT
    // Slot 0 as Visual Studio's `delete` calls it: destroys the object, frees its memory when
    // bit 0 of nFlags is set, returns this (see pctypes.h).
    virtual void* DeletingDtor(unsigned int nFlags) = 0; // 0

protected:
    ~ICommChannel() {}

public:
#else
    virtual ~ICommChannel() {} // 0
#endif
    virtual BOOL ConfigLog(const wchar_t* lpszLogName, DWORD dwLogType, DWORD dwLogLevel,
                           DWORD dwReserved1, DWORD dwReserved2) = 0; // 1
    // Names the thread that receives WM_CHANNEL_DATA: (1357, 1, thread id) attaches,
    // (0, 0, 0) detaches.
    virtual bool SetReceiver(DWORD dwMessage, DWORD dwMode, DWORD dwThreadId) = 0;          // 2
    virtual void Reserved(DWORD dwParam1, DWORD dwParam2, DWORD dwParam3) = 0;              // 3
    virtual BOOL Open(OpenArgument* pOpenArgument) = 0;                                     // 4
    virtual void Close() = 0;                                                               // 5
    virtual BOOL Clear() = 0;                                                               // 6
    virtual DWORD Read(void* pArg, DWORD nCapacity, DWORD dwTimeout, DWORD dwReserved) = 0; // 7
    virtual DWORD Write(void* pArg, DWORD nSize, DWORD dwParam) = 0;                        // 8
    virtual void FreePackage(void* pPackage) = 0;                                           // 9
    virtual BOOL GetProperty(DWORD dwParam, DWORD dwPropId, DWORD* pValue) = 0;             // 10
    // dwValue is pointer-sized: LOWER_PROP_DEVICE_CHANGE passes a pointer to a bool.
    virtual BOOL SetProperty(DWORD dwParam, DWORD dwPropId, uintptr_t dwValue) = 0; // 11
};

#endif // PROTOCHAN_ICOMMCHANNEL_H
