// CBmPackage: framing BM requests and checking BM frames.
#include "bmpackage.h"

#include "checkvalue.h"
#include "framescan.h"

#include "protochan/packageheap.h"

#include <cstring>
#include <utility>

namespace {

constexpr WORD kTypeFlagRun = 0x007E;
constexpr size_t kHeaderSize = 4;
constexpr size_t kCheckSize = 2;
// The decoder keeps a frame's package (header, payload, check value) in its 65536-byte frame
// buffer and drops a frame whose 65536th byte arrives, so a package that it can take back is
// at most 65535 bytes: a padded payload of 65529 bytes, that is at most 65528 payload bytes
// (65529 would pad to 65530). Longer payloads would make frames that no such decoder accepts.
constexpr size_t kMaxPaddedPayload = CDiagPackage::kFrameBufferSize - 1 - kHeaderSize - kCheckSize;

} // namespace

CBmPackage::CBmPackage() : m_bCheckMode(false) {
    m_dwMinFrameLength = DWORD(kHeaderSize + kCheckSize);
}

CBmPackage::~CBmPackage() = default;

bool CBmPackage::SetProperty(DWORD dwParam, DWORD dwPropId, DWORD dwValue) {
    if (dwPropId == PROP_BM_CHECK_MODE) {
        m_bCheckMode = dwValue != 0;
        return true;
    }
    return CDiagPackage::SetProperty(dwParam, dwPropId, dwValue);
}

DWORD CBmPackage::EncodeData(const void* pRequest, DWORD dwSize, BYTE** ppFrame,
                             DWORD* pdwFrameSize) {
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

    if (request.wType == kTypeFlagRun) {
        // A run of flag bytes, no frame.
        auto* pRun = static_cast<BYTE*>(pc::PackageHeapAlloc(request.wLength));
        if (!pRun)
            return ENCODE_NO_MEMORY;
        std::memset(pRun, pc::kFrameFlag, request.wLength);
        *ppFrame = pRun;
        *pdwFrameSize = request.wLength;
        return ENCODE_OK;
    }
    // A payload that is announced but missing cannot be read.
    if (request.wLength && !request.pPayload)
        return ENCODE_NULL_PAYLOAD;

    const size_t nPadded = size_t(request.wLength) + (request.wLength & 1);
    if (nPadded > kMaxPaddedPayload)
        return ENCODE_TOO_LONG;
    const size_t nBody = nPadded + kHeaderSize;
    // The body is built at the end of the block and escaped towards its start; the escaped
    // frame (at most 2 * body + 6 bytes) never reaches the body it is read from.
    auto* pFrame = static_cast<BYTE*>(pc::PackageHeapAlloc(3 * nBody + 6));
    if (!pFrame)
        return ENCODE_NO_MEMORY;
    BYTE* const pBody = pFrame + 2 * nBody + 6;
    const bool bBig = IsBigEndian(byLow);
    pc::PutWord(pBody, request.wType, bBig);
    pc::PutWord(pBody + 2, WORD(nPadded), bBig);
    if (request.wLength)
        std::memcpy(pBody + kHeaderSize, request.pPayload, request.wLength);
    if (nPadded != request.wLength)
        pBody[nBody - 1] = 0;

    BYTE abyCheck[kCheckSize];
    if (m_bCheckMode)
        pc::PutWord(abyCheck, pc::Crc16Xmodem(pBody, nBody), true);
    else
        pc::PutWord(abyCheck, pc::Checksum16(pBody, nBody, bBig), bBig);

    BYTE* p = pFrame;
    *p++ = pc::kFrameFlag;
    p = pc::EscapeBytes(p, pBody, nBody);
    p = pc::EscapeBytes(p, abyCheck, kCheckSize);
    *p++ = pc::kFrameFlag;
    *ppFrame = pFrame;
    *pdwFrameSize = DWORD(p - pFrame);
    return ENCODE_OK;
}

bool CBmPackage::CheckFrame() {
    const DWORD dwP = m_dwPosition;
    if (dwP < kHeaderSize + kCheckSize)
        return false;
    BYTE* pFrame = m_abyFrame;
    const DWORD dwF = pc::GetWordLittle(pFrame + 2);
    const DWORD dwSwapped = pc::ByteSwap16(WORD(dwF));
    const DWORD dwPayload = dwP - DWORD(kHeaderSize + kCheckSize);
    const bool bCrc = m_bCheckMode;
    // The CRC reads bytes; the checksum reads words in the device's order.
    auto checks = [&](bool bBig) {
        return bCrc ? pc::Crc16Xmodem(pFrame, dwP) == 0 : pc::Checksum16(pFrame, dwP, bBig) == 0;
    };

    BYTE byOrder = m_byLowEndian.load();
    if (byOrder == ENDIAN_DETECT) {
        // An order reads the frame right when its length fits and the check value passes in
        // its word order. A length like 0 or 0x0101 reads the same both ways, and over an
        // even number of bytes neither check value tells the orders apart.
        const bool bLittleLength = dwF == dwPayload;
        const bool bBigLength = dwSwapped == dwPayload;
        if (!bLittleLength && !bBigLength) {
            m_Status.wErrorFlags |= PACKAGE_ERROR_INVALID_LENGTH;
            return false;
        }
        const bool bLittle = bLittleLength && checks(false);
        const bool bBig = bBigLength && (bCrc && bLittleLength ? bLittle : checks(true));
        if (!bLittle && !bBig) {
            m_Status.wErrorFlags |= PACKAGE_ERROR_CHECK;
            return false;
        }
        // A refused frame has returned above: a damaged one could mislead the decision.
        byOrder = SettleOrder(bLittle, bBig);
    } else {
        if ((IsBigEndian(byOrder) ? dwSwapped : dwF) != dwPayload) {
            m_Status.wErrorFlags |= PACKAGE_ERROR_INVALID_LENGTH;
            return false;
        }
        if (!checks(IsBigEndian(byOrder))) {
            m_Status.wErrorFlags |= PACKAGE_ERROR_CHECK;
            return false;
        }
    }
    // While the order is open, type and length are read little-endian.
    if (IsBigEndian(byOrder) != IsBigEndian(m_byHighEndian.load())) {
        std::swap(pFrame[0], pFrame[1]);
        std::swap(pFrame[2], pFrame[3]);
    }
    m_dwPosition = dwP - DWORD(kCheckSize);
    return true;
}
