// SPDX-License-Identifier: Apache-2.0
// PackageBuffer: the reference-counted record in which bytes travel through a channel.
//
// One memory block: a header of six fields followed directly by the data bytes. Whoever
// receives a record from the library owns one reference and gives it back exactly once by
// calling the record's own pfnRelease with the record (or IProtocolChannel::FreePackage).
// lRefCount is changed only by atomic increment and decrement, so holders on different
// threads may take and give back references at the same time; the data is never changed
// after a record has been handed to anybody else.
#ifndef PROTOCHAN_PACKAGEBUFFER_H
#define PROTOCHAN_PACKAGEBUFFER_H

#include "pctypes.h"

struct PackageBuffer;
typedef void (*PFN_PACKAGE_RELEASE)(PackageBuffer* pPackage);

struct PackageBuffer {
    DWORD dwReserved;               // 0 at allocation; not read by the library
    int32_t lRefCount;              // number of holders; 1 at allocation
    DWORD dwSize;                   // number of data bytes
    DWORD dwReserved2;              // neither set nor read by the library
    PFN_PACKAGE_RELEASE pfnRelease; // gives back one reference of this record
    BYTE* lpData;                   // the first data byte, right after the header
};

// Layout checks (see pctypes.h): x64, x86.
PC_RECORD_LAYOUT(sizeof(PackageBuffer), 32, 24);
PC_RECORD_LAYOUT(offsetof(PackageBuffer, dwReserved), 0, 0);
PC_RECORD_LAYOUT(offsetof(PackageBuffer, lRefCount), 4, 4);
PC_RECORD_LAYOUT(offsetof(PackageBuffer, dwSize), 8, 8);
PC_RECORD_LAYOUT(offsetof(PackageBuffer, dwReserved2), 12, 12);
PC_RECORD_LAYOUT(offsetof(PackageBuffer, pfnRelease), 16, 16);
PC_RECORD_LAYOUT(offsetof(PackageBuffer, lpData), 24, 20);

#endif // PROTOCHAN_PACKAGEBUFFER_H
