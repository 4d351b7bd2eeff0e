// SPDX-License-Identifier: Apache-2.0
// CBmPackage: framing BM requests and checking BM frames.
#include "bmpackage.h"

#include "checkvalue.h"
#include "framescan.h"
#include "wireformat.h"

#include "platform/error.h"
#include "protochan/packageheap.h"

#include <cstring>
#include <utility>

namespace {

// The decoder keeps a frame's package (header, payload, check value) in its 65536-byte frame
// buffer and drops a frame whose 65536th byte arrives, so a package that it can take back is
// at most 65535 bytes: a padded payload of 65529 bytes, that is at most 65528 payload bytes
// (65529 would pad to 65530). Longer payloads would make frames that no such decoder accepts.
constexpr size_t kMaxPaddedPayload =
    CDiagPackage::kFrameBufferSize - 1 - pc::codec::kBmHeaderSize - pc::codec::kBmCheckSize;

// An odd payload is followed by this byte, which the length field counts.
constexpr BYTE kPad = 0;

} // namespace

CBmPackage::CBmPackage()
    : CDiagPackage(FrameLayout{DWORD(pc::codec::kBmHeaderSize + pc::codec::kBmCheckSize),
                               DWORD(pc::codec::kBmLengthOffset),
                               DWORD(pc::codec::kBmHeaderSize + pc::codec::kBmCheckSize), false}),
      m_bCheckMode(false) {}

CBmPackage::~CBmPackage() = default;

bool CBmPackage::SetProperty(DWORD dwParam, DWORD dwPropId, DWORD dwValue) {
    pc::sys::LastErrorScope error;
    if (dwPropId == PROP_BM_CHECK_MODE) {
        m_bCheckMode = dwValue != 0;
        return true;
    }
    if (CDiagPackage::SetProperty(dwParam, dwPropId, dwValue))
        return true;
    error.Fail(pc::sys::ThreadError());
    return false;
}

DWORD CBmPackage::EncodeData(const void* pRequest, DWORD, BYTE** ppFrame, DWORD* pdwFrameSize) {
    pc::sys::LastErrorScope error;
    return LeaveEncodeReason(error, EncodeBmRequest(pRequest, ppFrame, pdwFrameSize));
}

DWORD CBmPackage::EncodeBmRequest(const void* pRequest, BYTE** ppFrame, DWORD* pdwFrameSize) {
    if (!ppFrame || !pdwFrameSize)
        return ENCODE_NULL_OUTPUT;
    if (!pRequest) {
        *ppFrame = nullptr;
        *pdwFrameSize = 0;
        return ENCODE_OK;
    }
    const auto& request = *static_cast<const BmRequest*>(pRequest);
    const BYTE byLow = m_byLowEndian.load();
    if (byLow == ENDIAN_DETECT)
        return ENCODE_ENDIAN_UNKNOWN;
    if (request.wType == pc::codec::kBmTypeFlagRun)
        return EncodeFlagRun(request, ppFrame, pdwFrameSize);
    // A payload that is announced but missing cannot be read.
    if (request.wLength && !request.pPayload)
        return ENCODE_NULL_PAYLOAD;
    const size_t nPadded = size_t(request.wLength) + (request.wLength & 1);
    if (nPadded > kMaxPaddedPayload)
        return ENCODE_TOO_LONG;
    return EncodeFrame(request, IsBigEndian(byLow), ppFrame, pdwFrameSize);
}

// A run of flag bytes, no frame.
DWORD CBmPackage::EncodeFlagRun(const BmRequest& request, BYTE** ppFrame, DWORD* pdwFrameSize) {
    auto* pRun = static_cast<BYTE*>(pc::PackageHeapAlloc(request.wLength));
    if (!pRun)
        return ENCODE_NO_MEMORY;
    std::memset(pRun, pc::codec::kFrameFlag, request.wLength);
    *ppFrame = pRun;
    *pdwFrameSize = request.wLength;
    return ENCODE_OK;
}

DWORD CBmPackage::EncodeFrame(const BmRequest& request, bool bBig, BYTE** ppFrame,
                              DWORD* pdwFrameSize) {
    const size_t nPadded = size_t(request.wLength) + (request.wLength & 1);
    const size_t nBody = nPadded + pc::codec::kBmHeaderSize;
    // Room for the escaped frame (at most 2 * body + 6 bytes) and, past it, for the body
    // itself, which the checksum reads whole.
    auto* pFrame = static_cast<BYTE*>(pc::PackageHeapAlloc(3 * nBody + 6));
    if (!pFrame)
        return ENCODE_NO_MEMORY;
    BYTE abyHeader[pc::codec::kBmHeaderSize];
    pc::codec::PutWord(abyHeader + pc::codec::kBmTypeOffset, request.wType, bBig);
    pc::codec::PutWord(abyHeader + pc::codec::kBmLengthOffset, WORD(nPadded), bBig);
    const bool bPad = nPadded != request.wLength;

    BYTE abyCheck[pc::codec::kBmCheckSize];
    PutCheckValue(abyCheck, abyHeader, request, bPad, pFrame + 2 * nBody + 6, bBig);

    BYTE* p = pFrame;
    *p++ = pc::codec::kFrameFlag;
    p = pc::codec::EscapeBytes(p, abyHeader, sizeof abyHeader);
    if (request.wLength)
        p = pc::codec::EscapeBytes(p, request.pPayload, request.wLength);
    if (bPad)
        *p++ = kPad;
    p = pc::codec::EscapeBytes(p, abyCheck, pc::codec::kBmCheckSize);
    *p++ = pc::codec::kFrameFlag;
    *ppFrame = pFrame;
    *pdwFrameSize = DWORD(p - pFrame);
    return ENCODE_OK;
}

// The CRC-16, always big-endian, runs on from the header to the payload and the pad; the
// checksum adds words across them, so it reads the body built whole at pBody.
void CBmPackage::PutCheckValue(BYTE* pOut, const BYTE* pHeader, const BmRequest& request, bool bPad,
                               BYTE* pBody, bool bBig) const {
    if (m_bCheckMode) {
        WORD wCrc = pc::codec::Crc16Xmodem(pHeader, pc::codec::kBmHeaderSize);
        if (request.wLength)
            wCrc = pc::codec::Crc16Xmodem(request.pPayload, request.wLength, wCrc);
        if (bPad)
            wCrc = pc::codec::Crc16Xmodem(&kPad, 1, wCrc);
        pc::codec::PutWord(pOut, wCrc, true);
        return;
    }
    std::memcpy(pBody, pHeader, pc::codec::kBmHeaderSize);
    if (request.wLength)
        std::memcpy(pBody + pc::codec::kBmHeaderSize, request.pPayload, request.wLength);
    const size_t nBody = pc::codec::kBmHeaderSize + request.wLength + (bPad ? 1 : 0);
    if (bPad)
        pBody[nBody - 1] = kPad;
    pc::codec::PutWord(pOut, pc::codec::Checksum16(pBody, nBody, bBig), bBig);
}

bool CBmPackage::CheckValuePasses(bool bBigWords) const {
    // Over the frame and its check value, either one comes to 0.
    return m_bCheckMode ? pc::codec::Crc16Xmodem(m_pbyFrame, m_dwPosition) == 0
                        : pc::codec::Checksum16(m_pbyFrame, m_dwPosition, bBigWords) == 0;
}

bool CBmPackage::CheckFrame() {
    const DWORD dwFrameLength = m_dwPosition;
    if (dwFrameLength < pc::codec::kBmHeaderSize + pc::codec::kBmCheckSize)
        return false;
    BYTE byOrder = m_byLowEndian.load();
    if (!(byOrder == ENDIAN_DETECT ? DetectOrder(byOrder) : CheckKnownOrder(byOrder)))
        return false;
    // While the order is open, type and length are read little-endian.
    if (IsBigEndian(byOrder) != IsBigEndian(m_byHighEndian.load())) {
        std::swap(m_pbyFrame[pc::codec::kBmTypeOffset], m_pbyFrame[pc::codec::kBmTypeOffset + 1]);
        std::swap(m_pbyFrame[pc::codec::kBmLengthOffset],
                  m_pbyFrame[pc::codec::kBmLengthOffset + 1]);
    }
    m_dwPosition = dwFrameLength - DWORD(pc::codec::kBmCheckSize);
    return true;
}

// The payload length the frame's size gives, and the length field read either way.
CBmPackage::LengthReadings CBmPackage::ReadLength() const {
    const DWORD dwLengthField = pc::codec::GetWordLittle(m_pbyFrame + pc::codec::kBmLengthOffset);
    const DWORD dwPayloadLength =
        m_dwPosition - DWORD(pc::codec::kBmHeaderSize + pc::codec::kBmCheckSize);
    return {dwLengthField == dwPayloadLength,
            pc::codec::ByteSwap16(WORD(dwLengthField)) == dwPayloadLength};
}

bool CBmPackage::CheckKnownOrder(BYTE byOrder) {
    const LengthReadings length = ReadLength();
    if (!(IsBigEndian(byOrder) ? length.bBigFits : length.bLittleFits)) {
        RefuseFrame(PACKAGE_ERROR_INVALID_LENGTH);
        return false;
    }
    if (!CheckValuePasses(IsBigEndian(byOrder))) {
        RefuseFrame(PACKAGE_ERROR_CHECK);
        return false;
    }
    return true;
}

bool CBmPackage::DetectOrder(BYTE& rbyOrder) {
    // An order reads the frame right when its length fits and the check value passes in
    // its word order. A length like 0 or 0x0101 reads the same both ways, and over an
    // even number of bytes neither check value tells the orders apart.
    const LengthReadings length = ReadLength();
    if (!length.bLittleFits && !length.bBigFits) {
        RefuseFrame(PACKAGE_ERROR_INVALID_LENGTH);
        return false;
    }
    const bool bLittle = length.bLittleFits && CheckValuePasses(false);
    // The CRC reads bytes, not words: one pass answers for both orders.
    const bool bBig =
        length.bBigFits && (m_bCheckMode && length.bLittleFits ? bLittle : CheckValuePasses(true));
    if (!bLittle && !bBig) {
        RefuseFrame(PACKAGE_ERROR_CHECK);
        return false;
    }
    // A refused frame has returned above: a damaged one could mislead the decision.
    rbyOrder = SettleOrder(bLittle, bBig);
    return true;
}
