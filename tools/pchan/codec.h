// SPDX-License-Identifier: Apache-2.0
// A codec of the library as pchan uses one: made for a protocol, the device's byte order
// (headers reach pchan little-endian) and, for BM, the check value; given back when it goes.
#ifndef PCHAN_CODEC_H
#define PCHAN_CODEC_H

#include "package.h"

#include "protochan.h"

#include <functional>

namespace pchan {

class CCodec {
public:
    // byOrder: ENDIAN_BIG, ENDIAN_LITTLE or ENDIAN_DETECT; bCrc only for BM.
    CCodec(EProtocol eProtocol, uint8_t byOrder, bool bCrc);
    ~CCodec();
    CCodec(const CCodec&) = delete;
    CCodec& operator=(const CCodec&) = delete;

    bool Valid() const { return m_pCodec != nullptr; }
    IProtocolPackage* operator->() const { return m_pCodec; }
    uint8_t LowOrder() const;

    // What one decode call did: the frames that ended in it, of them those that became
    // packages, and its error bits (PACKAGE_ERROR_*).
    struct Decoded {
        unsigned nFrames = 0;
        unsigned nPackages = 0;
        unsigned nErrors = 0;
    };
    // Decodes the bytes and hands every package now queued to onPackage, which may keep
    // what it needs of it; the package is given back after.
    Decoded Decode(const uint8_t* pData, size_t nSize,
                   const std::function<void(const PackageBuffer&)>& onPackage);

private:
    EProtocol m_eProtocol;
    IProtocolPackage* m_pCodec = nullptr;
    DWORD m_dwFrames = 0, m_dwPackages = 0; // the codec's totals after the last decode
};

} // namespace pchan

#endif // PCHAN_CODEC_H
