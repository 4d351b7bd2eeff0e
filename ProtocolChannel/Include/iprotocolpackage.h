// SPDX-License-Identifier: Apache-2.0
// IProtocolPackage: a stand-alone package codec (Diag or BM).
//
// EncodeData frames one request; DecodeData cuts received bytes, chunked in any way, into
// packages that wait in the codec's queue until GetPackages hands them out (each carrying
// one reference for the caller). DecodeData, GetPackages and Reset may run on different
// threads at once; EncodeData and the properties are not synchronised.
//
// A call that fails leaves its reason as the thread's last error (errno, GetLastError):
// EINVAL / ERROR_INVALID_PARAMETER for a bad argument or unknown property, ENOMEM /
// ERROR_NOT_ENOUGH_MEMORY, EAGAIN / ERROR_NOT_READY while the byte order is detected.
#ifndef PROTOCHAN_IPROTOCOLPACKAGE_H
#define PROTOCHAN_IPROTOCOLPACKAGE_H

#include "packagebuffer.h"
#include "pctypes.h"

class IProtocolPackage {
public:
    // Returns the number of packages waiting in the queue.
    virtual DWORD DecodeData(const BYTE* pData, DWORD dwSize) = 0; // 0
    // Forgets a partial frame, the queue and the counters.
    virtual void Reset() = 0; // 1
    // Moves up to nCapacity packages, oldest first; returns how many.
    virtual DWORD GetPackages(PackageBuffer** ppPackages, int32_t nCapacity) = 0; // 2
    // Gives back a frame made by EncodeData.
    virtual void FreeBuffer(BYTE* pBuffer) = 0; // 3
    // Frames the request (DiagRequest or BmRequest); returns ENCODE_OK or an error code.
    virtual DWORD EncodeData(const void* pRequest, DWORD dwSize, BYTE** ppFrame,
                             DWORD* pdwFrameSize) = 0;                          // 4
    virtual bool GetProperty(DWORD dwParam, DWORD dwPropId, DWORD* pValue) = 0; // 5
    virtual bool SetProperty(DWORD dwParam, DWORD dwPropId, DWORD dwValue) = 0; // 6

protected:
    ~IProtocolPackage() {} // released through its factory's release function
};

#endif // PROTOCHAN_IPROTOCOLPACKAGE_H
