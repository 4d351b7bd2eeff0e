// SPDX-License-Identifier: Apache-2.0
// IProtocolObserver: receives the packages that no request claimed and every event.
//
// A channel calls OnChannelData on its process thread and OnChannelEvent on its receive
// thread or its process thread, so an observer must accept calls from two threads. Each
// call hands over one reference of the record (if any), which the observer gives back
// through the record's pfnRelease, now or later. Observers are called with no lock of
// the channel held; they may add or remove observers from inside a callback.
#ifndef PROTOCHAN_IPROTOCOLOBSERVER_H
#define PROTOCHAN_IPROTOCOLOBSERVER_H

#include "packagebuffer.h"
#include "pctypes.h"

class IProtocolObserver {
public:
    virtual DWORD OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) = 0;   // 0
    virtual DWORD OnChannelData(PackageBuffer* pPackage, DWORD dwReserved) = 0; // 1

protected:
    ~IProtocolObserver() {} // not deleted through this interface
};

#endif // PROTOCHAN_IPROTOCOLOBSERVER_H
