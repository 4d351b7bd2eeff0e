// SPDX-License-Identifier: Apache-2.0
// The records that the channel and codec operations take.
#ifndef PROTOCHAN_RECORDS_H
#define PROTOCHAN_RECORDS_H

#include "constants.h"
#include "packagebuffer.h"
#include "pctypes.h"

// What the response to a request must look like. Opaque: only the protocol channel that
// made it interprets it. Null is legal (it matches as the protocol decides).
typedef void* ConditionData;

// Given to Open and passed unchanged to the lower channel's Open. A record of the first three
// fields alone is complete: the two after them are read only when nChannelType carries
// CHANNEL_TYPE_EXTENDED, so a caller that sets them says so.
struct OpenArgument {
    // CHANNEL_TYPE_UART, CHANNEL_TYPE_SOCKET, CHANNEL_TYPE_DEVICE_CHANGE, or another type of
    // a lower module of your own; or-ed with CHANNEL_TYPE_EXTENDED when the fields below
    // the union are there.
    int32_t nChannelType;
    DWORD dwPortNum; // UART: port number; socket: TCP port
    union {
        DWORD dwBaudrate; // UART: baud rate
        DWORD dwAddress;  // socket: IPv4 address as a host-order number (0x7F000001)
    };
    // Fields below belong to the lower channel; read only with CHANNEL_TYPE_EXTENDED.
    // UART: device path ("/dev/ttyUSB0", "\\.\COM3"); null or empty derives it from
    // dwPortNum ("/dev/ttyS<n>" on POSIX, "\\.\COM<n>" on Windows).
    const char* lpszDevicePath;
    // Socket: connect time-out in milliseconds; 0 means the module's default (3000).
    DWORD dwConnectTimeout;
};

// What a channel and this library's lower module read of a caller's record (not null): the
// first three fields, the two after them only with CHANNEL_TYPE_EXTENDED (else null and 0),
// and the type without that bit. Nothing past the first three fields is touched without it,
// and the record is read byte by byte: one of the first three fields alone need only be
// aligned as they are. A lower module of your own may read the record the same way.
inline OpenArgument ReadOpenArgument(const OpenArgument* pArgument) {
    OpenArgument read = OpenArgument();
    const unsigned char* pFrom = reinterpret_cast<const unsigned char*>(pArgument);
    unsigned char* pTo = reinterpret_cast<unsigned char*>(&read);
    const size_t cbFirstThree = offsetof(OpenArgument, dwBaudrate) + sizeof(DWORD);
    for (size_t i = 0; i < cbFirstThree; ++i)
        pTo[i] = pFrom[i];
    if (read.nChannelType & CHANNEL_TYPE_EXTENDED) {
        const size_t cbAll = offsetof(OpenArgument, dwConnectTimeout) + sizeof(DWORD);
        for (size_t i = offsetof(OpenArgument, lpszDevicePath); i < cbAll; ++i)
            pTo[i] = pFrom[i];
    }
    read.nChannelType &= ~CHANNEL_TYPE_EXTENDED;
    return read;
}

// WriteArgument::nAction values.
#define WRITE_WITH_CONDITION 0
#define WRITE_NO_CONDITION 1
#define WRITE_REMOVE_SATISFIED 2

struct WriteArgument {
    int32_t nAction; // WRITE_*: what Write does about the response
    int32_t nCondId; // out: id of the condition added for the response
    void* pData;     // the request record of the channel's codec (DiagRequest, BmRequest)
};

struct ReadArgument {
    int32_t nCondId;           // in: id from Write, or -1 to search by pCondData; out: see Read
    ConditionData pCondData;   // condition to look for when nCondId is -1 (owned by the caller)
    PackageBuffer** ppPackage; // out: the package read, or null; must not be null
};

// Request of the Diag codec.
struct DiagRequest {
    DWORD dwSn;           // sequence number; 0xFFFFFFFF lets the codec assign one
    WORD wLength;         // payload length in bytes
    BYTE byType;          // command type; 0xFF sends the payload raw (framed mode)
    BYTE bySubtype;       // command subtype
    const BYTE* pPayload; // wLength bytes
};

// Request of the BM codec.
struct BmRequest {
    WORD wType;           // type; 0x007E asks for a run of wLength flag bytes
    WORD wLength;         // payload length in bytes
    const BYTE* pPayload; // wLength bytes
};

// Layout checks (see pctypes.h): x64, x86.
PC_RECORD_LAYOUT(sizeof(OpenArgument), 32, 20);
PC_RECORD_LAYOUT(offsetof(OpenArgument, nChannelType), 0, 0);
PC_RECORD_LAYOUT(offsetof(OpenArgument, dwPortNum), 4, 4);
PC_RECORD_LAYOUT(offsetof(OpenArgument, dwBaudrate), 8, 8);
PC_RECORD_LAYOUT(offsetof(OpenArgument, dwAddress), 8, 8);
PC_RECORD_LAYOUT(offsetof(OpenArgument, lpszDevicePath), 16, 12);
PC_RECORD_LAYOUT(offsetof(OpenArgument, dwConnectTimeout), 24, 16);
PC_RECORD_LAYOUT(sizeof(WriteArgument), 16, 12);
PC_RECORD_LAYOUT(offsetof(WriteArgument, nAction), 0, 0);
PC_RECORD_LAYOUT(offsetof(WriteArgument, nCondId), 4, 4);
PC_RECORD_LAYOUT(offsetof(WriteArgument, pData), 8, 8);
PC_RECORD_LAYOUT(sizeof(ReadArgument), 24, 12);
PC_RECORD_LAYOUT(offsetof(ReadArgument, nCondId), 0, 0);
PC_RECORD_LAYOUT(offsetof(ReadArgument, pCondData), 8, 4);
PC_RECORD_LAYOUT(offsetof(ReadArgument, ppPackage), 16, 8);
PC_RECORD_LAYOUT(sizeof(DiagRequest), 16, 12);
PC_RECORD_LAYOUT(offsetof(DiagRequest, dwSn), 0, 0);
PC_RECORD_LAYOUT(offsetof(DiagRequest, wLength), 4, 4);
PC_RECORD_LAYOUT(offsetof(DiagRequest, byType), 6, 6);
PC_RECORD_LAYOUT(offsetof(DiagRequest, bySubtype), 7, 7);
PC_RECORD_LAYOUT(offsetof(DiagRequest, pPayload), 8, 8);
PC_RECORD_LAYOUT(sizeof(BmRequest), 16, 8);
PC_RECORD_LAYOUT(offsetof(BmRequest, wType), 0, 0);
PC_RECORD_LAYOUT(offsetof(BmRequest, wLength), 2, 2);
PC_RECORD_LAYOUT(offsetof(BmRequest, pPayload), 8, 4);

#endif // PROTOCHAN_RECORDS_H
