// SPDX-License-Identifier: Apache-2.0
// CBmPackage: the BM package codec.
//
// A BM frame is 0x7E, the escaped package (type and length, 16 bits each in the device's
// byte order, the payload padded to an even length, then a 16-bit check value), 0x7E. The
// decoder, queue, statistics and properties are the Diag codec's; what differs is the
// package layout, the check value, the frame check and the encoder.
#ifndef PC_DIAG_BM_BMPACKAGE_H
#define PC_DIAG_BM_BMPACKAGE_H

#include "diag_bm/diagpackage.h"
#include "records.h"

class CBmPackage : public CDiagPackage {
public:
    CBmPackage();

    // Takes a BmRequest.
    DWORD EncodeData(const void* pRequest, DWORD dwSize, BYTE** ppFrame,
                     DWORD* pdwFrameSize) override;
    // Property 257 chooses the check value (any time); the rest are the Diag codec's.
    bool SetProperty(DWORD dwParam, DWORD dwPropId, DWORD dwValue) override;
    ~CBmPackage() override;
    // Length and check value; the package leaves without its check value.
    bool CheckFrame() override;

protected:
    struct LengthReadings {
        bool bLittleFits; // the length field read little-endian is the payload's length
        bool bBigFits;    // read big-endian
    };

    DWORD EncodeBmRequest(const void* pRequest, BYTE** ppFrame, DWORD* pdwFrameSize);
    DWORD EncodeFlagRun(const BmRequest& request, BYTE** ppFrame, DWORD* pdwFrameSize);
    DWORD EncodeFrame(const BmRequest& request, bool bBig, BYTE** ppFrame, DWORD* pdwFrameSize);
    void PutCheckValue(BYTE* pOut, const BYTE* pHeader, const BmRequest& request, bool bPad,
                       BYTE* pBody, bool bBig) const;
    // The frame check's two steps, length then check value, for an order still to be
    // learnt (rbyOrder: what the frame decides) and for a known one; false, with the error
    // bit set, for a refused frame.
    bool DetectOrder(BYTE& rbyOrder);
    bool CheckKnownOrder(BYTE byOrder);
    LengthReadings ReadLength() const;
    bool CheckValuePasses(bool bBigWords) const;

    // Property 257: true the CRC-16, false the 16-bit checksum. Atomic because it may be
    // set while the receive thread decodes.
    std::atomic<bool> m_bCheckMode;
};

#endif // PC_DIAG_BM_BMPACKAGE_H
