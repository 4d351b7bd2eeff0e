// CDiagPackage: framing requests, the byte-order probe and the raw-mode switch.
#include "diagpackage.h"
#include "framescan.h"

#include "protochan/packageheap.h"

#include <cstring>

namespace {

constexpr DWORD kAssignSn = 0xFFFFFFFFu;
constexpr BYTE kTypeRaw = 0xFF;
constexpr BYTE kTypeProbe = 0;
constexpr BYTE kTypeRawSwitch = 0x62;
constexpr BYTE kSubtypeSwitchRequest = 0;
constexpr size_t kHeaderSize = 8;

void PutHeader(BYTE* p, DWORD dwSn, WORD wLength, BYTE byType, BYTE bySubtype, bool bBig) {
    pc::PutDword(p, dwSn, bBig);
    pc::PutWord(p + 4, wLength, bBig);
    p[6] = byType;
    p[7] = bySubtype;
}

// 0x7E, the escaped header and payload, 0x7E; returns the end of the frame.
BYTE* PutFrame(BYTE* p, const BYTE* pHeader, const BYTE* pPayload, size_t nPayload) {
    *p++ = pc::kFrameFlag;
    p = pc::EscapeBytes(p, pHeader, kHeaderSize);
    if (nPayload)
        p = pc::EscapeBytes(p, pPayload, nPayload);
    *p++ = pc::kFrameFlag;
    return p;
}

} // namespace

DWORD CDiagPackage::EncodeData(const void* pRequest, DWORD dwSize, BYTE** ppFrame,
                               DWORD* pdwFrameSize) {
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
        if (request.byType == kTypeProbe && !bUnframed)
            return EncodeProbe(request, ppFrame, pdwFrameSize);
        if (request.byType != kTypeRaw)
            return ENCODE_ENDIAN_UNKNOWN;
    }

    if (request.byType == kTypeRaw && !bUnframed) {
        // Raw data: the payload as it is, without header or flags.
        auto* pFrame = static_cast<BYTE*>(pc::PackageHeapAlloc(request.wLength));
        if (!pFrame)
            return ENCODE_NO_MEMORY;
        if (request.wLength)
            std::memcpy(pFrame, request.pPayload, request.wLength);
        *ppFrame = pFrame;
        *pdwFrameSize = request.wLength;
        return ENCODE_OK;
    }

    const size_t nLength = size_t(request.wLength) + kHeaderSize;
    if (nLength > 0xFFFF)
        return ENCODE_TOO_LONG; // the 16-bit length field would lie
    const size_t nAlloc = bUnframed ? nLength : 2 * nLength + 2;
    auto* pFrame = static_cast<BYTE*>(pc::PackageHeapAlloc(nAlloc));
    if (!pFrame)
        return ENCODE_NO_MEMORY;

    // State changes only once the frame is sure to be made: a failed encode keeps nothing.
    DWORD dwSn = request.dwSn;
    if (dwSn == kAssignSn) {
        dwSn = m_dwSequence++;
        if (m_dwSequence >= m_dwSequenceLimit)
            m_dwSequence = 0;
    }
    if (request.byType == kTypeRawSwitch && request.bySubtype == kSubtypeSwitchRequest) {
        if (request.wLength && request.pPayload[0] == 1)
            m_bRawModeRequested = true;
        else if (request.wLength && request.pPayload[0] == 0)
            m_bRawModeRequested = false;
        m_bSwitchPending = true;
    }

    BYTE abyHeader[kHeaderSize];
    PutHeader(abyHeader, dwSn, WORD(nLength), request.byType, request.bySubtype,
              IsBigEndian(byLow));
    size_t nFrame;
    if (bUnframed) {
        std::memcpy(pFrame, abyHeader, kHeaderSize);
        if (request.wLength)
            std::memcpy(pFrame + kHeaderSize, request.pPayload, request.wLength);
        nFrame = nLength;
    } else {
        nFrame = size_t(PutFrame(pFrame, abyHeader, request.pPayload, request.wLength) - pFrame);
    }
    *ppFrame = pFrame;
    *pdwFrameSize = DWORD(nFrame);
    return ENCODE_OK;
}

// Two frames back to back, little-endian first: the device answers the one it understands,
// and the answer's header tells the decoder the order.
DWORD CDiagPackage::EncodeProbe(const DiagRequest& request, BYTE** ppFrame, DWORD* pdwFrameSize) {
    const size_t nLength = size_t(request.wLength) + kHeaderSize;
    if (nLength > 0xFFFF)
        return ENCODE_TOO_LONG;
    auto* pFrame = static_cast<BYTE*>(pc::PackageHeapAlloc(4 * nLength + 4));
    if (!pFrame)
        return ENCODE_NO_MEMORY;
    BYTE abyHeader[kHeaderSize];
    PutHeader(abyHeader, request.dwSn, WORD(nLength), request.byType, request.bySubtype, false);
    BYTE* p = PutFrame(pFrame, abyHeader, request.pPayload, request.wLength);
    PutHeader(abyHeader, request.dwSn, WORD(nLength), request.byType, request.bySubtype, true);
    p = PutFrame(p, abyHeader, request.pPayload, request.wLength);
    *ppFrame = pFrame;
    *pdwFrameSize = DWORD(p - pFrame);
    return ENCODE_OK;
}
