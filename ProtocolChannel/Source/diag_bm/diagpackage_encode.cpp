// SPDX-License-Identifier: Apache-2.0
// CDiagPackage: framing requests, the byte-order probe and the raw-mode switch.
#include "diagpackage.h"
#include "framescan.h"
#include "wireformat.h"

#include "platform/error.h"
#include "protochan/packageheap.h"

#include <cstring>

namespace {

void PutHeader(BYTE* p, DWORD dwSn, WORD wLength, BYTE byType, BYTE bySubtype, bool bBig) {
    pc::codec::PutDword(p + pc::codec::kDiagSnOffset, dwSn, bBig);
    pc::codec::PutWord(p + pc::codec::kDiagLengthOffset, wLength, bBig);
    p[pc::codec::kDiagTypeOffset] = byType;
    p[pc::codec::kDiagSubtypeOffset] = bySubtype;
}

// 0x7E, the escaped header and payload, 0x7E; returns the end of the frame.
BYTE* PutFrame(BYTE* p, const BYTE* pHeader, const BYTE* pPayload, size_t nPayload) {
    *p++ = pc::codec::kFrameFlag;
    p = pc::codec::EscapeBytes(p, pHeader, pc::codec::kDiagHeaderSize);
    if (nPayload)
        p = pc::codec::EscapeBytes(p, pPayload, nPayload);
    *p++ = pc::codec::kFrameFlag;
    return p;
}

} // namespace

DWORD CDiagPackage::EncodeData(const void* pRequest, DWORD, BYTE** ppFrame, DWORD* pdwFrameSize) {
    pc::sys::LastErrorScope error;
    return LeaveEncodeReason(error, EncodeRequest(pRequest, ppFrame, pdwFrameSize));
}

DWORD CDiagPackage::LeaveEncodeReason(pc::sys::LastErrorScope& error, DWORD dwCode) {
    switch (dwCode) {
    case ENCODE_OK:
        break;
    case ENCODE_NO_MEMORY:
        error.Fail(pc::sys::ErrorKind::NoMemory);
        break;
    case ENCODE_ENDIAN_UNKNOWN:
        error.Fail(pc::sys::ErrorKind::NotReady);
        break;
    default: // a null out pointer, a request too long, a payload announced but missing
        error.Fail(pc::sys::ErrorKind::Invalid);
        break;
    }
    return dwCode;
}

DWORD CDiagPackage::EncodeRequest(const void* pRequest, BYTE** ppFrame, DWORD* pdwFrameSize) {
    if (!ppFrame || !pdwFrameSize)
        return ENCODE_NULL_OUTPUT;
    if (!pRequest) {
        *ppFrame = nullptr;
        *pdwFrameSize = 0;
        return ENCODE_OK;
    }
    const auto& request = *static_cast<const DiagRequest*>(pRequest);
    // A payload that is announced but missing cannot be read.
    if (request.wLength && !request.pPayload)
        return ENCODE_NULL_PAYLOAD;

    const BYTE byLow = m_byLowEndian.load();
    const bool bUnframed = m_dwPackageMode == 1;
    if (byLow == ENDIAN_DETECT) {
        if (request.byType == pc::codec::kDiagTypeProbe && !bUnframed)
            return EncodeProbe(request, ppFrame, pdwFrameSize);
        if (request.byType != pc::codec::kDiagTypeRaw)
            return ENCODE_ENDIAN_UNKNOWN;
    }
    if (request.byType == pc::codec::kDiagTypeRaw && !bUnframed)
        return EncodeRaw(request, ppFrame, pdwFrameSize);
    return EncodePackage(request, IsBigEndian(byLow), bUnframed, ppFrame, pdwFrameSize);
}

// Raw data: the payload as it is, without header or flags.
DWORD CDiagPackage::EncodeRaw(const DiagRequest& request, BYTE** ppFrame, DWORD* pdwFrameSize) {
    auto* pFrame = static_cast<BYTE*>(pc::PackageHeapAlloc(request.wLength));
    if (!pFrame)
        return ENCODE_NO_MEMORY;
    if (request.wLength)
        std::memcpy(pFrame, request.pPayload, request.wLength);
    *ppFrame = pFrame;
    *pdwFrameSize = request.wLength;
    return ENCODE_OK;
}

DWORD CDiagPackage::EncodePackage(const DiagRequest& request, bool bBig, bool bUnframed,
                                  BYTE** ppFrame, DWORD* pdwFrameSize) {
    const size_t nLength = size_t(request.wLength) + pc::codec::kDiagHeaderSize;
    if (nLength > 0xFFFF)
        return ENCODE_TOO_LONG; // the 16-bit length field would lie
    const size_t nAlloc = bUnframed ? nLength : 2 * nLength + 2;
    auto* pFrame = static_cast<BYTE*>(pc::PackageHeapAlloc(nAlloc));
    if (!pFrame)
        return ENCODE_NO_MEMORY;

    // State changes only once the frame is sure to be made: a failed encode keeps nothing.
    const DWORD dwSn = request.dwSn == pc::codec::kDiagAssignSn ? NextSequence() : request.dwSn;
    if (request.byType == pc::codec::kDiagTypeRawSwitch &&
        request.bySubtype == pc::codec::kDiagSubtypeSwitchRequest)
        NoteSwitchRequest(request);

    BYTE abyHeader[pc::codec::kDiagHeaderSize];
    PutHeader(abyHeader, dwSn, WORD(nLength), request.byType, request.bySubtype, bBig);
    size_t nFrame;
    if (bUnframed) {
        std::memcpy(pFrame, abyHeader, pc::codec::kDiagHeaderSize);
        if (request.wLength)
            std::memcpy(pFrame + pc::codec::kDiagHeaderSize, request.pPayload, request.wLength);
        nFrame = nLength;
    } else {
        nFrame = size_t(PutFrame(pFrame, abyHeader, request.pPayload, request.wLength) - pFrame);
    }
    *ppFrame = pFrame;
    *pdwFrameSize = DWORD(nFrame);
    return ENCODE_OK;
}

DWORD CDiagPackage::NextSequence() {
    const DWORD dwSn = m_dwSequence++;
    if (m_dwSequence >= m_dwSequenceLimit.load(std::memory_order_relaxed))
        m_dwSequence = 0;
    return dwSn;
}

// The first payload byte asks for raw mode on (1) or off (0); the answer is awaited.
void CDiagPackage::NoteSwitchRequest(const DiagRequest& request) {
    if (request.wLength && request.pPayload[0] == 1)
        m_bRawModeRequested = true;
    else if (request.wLength && request.pPayload[0] == 0)
        m_bRawModeRequested = false;
    m_bSwitchPending = true;
}

// Two frames back to back, little-endian first: the device answers the one it understands,
// and the answer's header tells the decoder the order.
DWORD CDiagPackage::EncodeProbe(const DiagRequest& request, BYTE** ppFrame, DWORD* pdwFrameSize) {
    const size_t nLength = size_t(request.wLength) + pc::codec::kDiagHeaderSize;
    if (nLength > 0xFFFF)
        return ENCODE_TOO_LONG;
    auto* pFrame = static_cast<BYTE*>(pc::PackageHeapAlloc(4 * nLength + 4));
    if (!pFrame)
        return ENCODE_NO_MEMORY;
    BYTE abyHeader[pc::codec::kDiagHeaderSize];
    PutHeader(abyHeader, request.dwSn, WORD(nLength), request.byType, request.bySubtype, false);
    BYTE* p = PutFrame(pFrame, abyHeader, request.pPayload, request.wLength);
    PutHeader(abyHeader, request.dwSn, WORD(nLength), request.byType, request.bySubtype, true);
    p = PutFrame(p, abyHeader, request.pPayload, request.wLength);
    *ppFrame = pFrame;
    *pdwFrameSize = DWORD(p - pFrame);
    return ENCODE_OK;
}
