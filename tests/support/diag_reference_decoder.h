// SPDX-License-Identifier: Apache-2.0
// A deliberately plain decoder of Diag (and BM) byte streams, one byte at a time, with the
// same observable results as the library's codecs: queued packages, the statistics of the
// last decode and the byte orders. The differential tests and the fuzz targets compare the
// fast codecs against it; it favours being obviously right over being quick.
#ifndef PC_TESTS_SUPPORT_DIAG_REFERENCE_DECODER_H
#define PC_TESTS_SUPPORT_DIAG_REFERENCE_DECODER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace pctest {

using Bytes = std::vector<uint8_t>;

class CDiagReferenceDecoder {
public:
    enum class Protocol { Diag, Bm };

    explicit CDiagReferenceDecoder(Protocol protocol = Protocol::Diag);

    // Property 0 (high-level order * 256 + low-level order), as the codecs take it.
    void SetEndian(uint32_t dwValue);
    uint32_t GetEndian() const { return uint32_t(byHigh) * 256 + byLow; }
    // Property 256; a change resets, as in the codec.
    void SetPackageMode(uint32_t dwMode);
    // Property 257 of the BM codec: true for the CRC-16, false for the checksum.
    void SetCheckMode(bool bCrc) { bCheckCrc = bCrc; }
    // What the codec's EncodeData records for a raw-mode switch request (type 0x62,
    // subtype 0): nFirstPayloadByte is the request's first payload byte, or -1 for none.
    void NoteSwitchRequest(int nFirstPayloadByte);

    // Same result as IProtocolPackage::DecodeData: the number of queued packages.
    size_t Decode(const uint8_t* pData, size_t nSize);
    void Reset();
    // Property 1 of the codec.
    uint32_t Status() const {
        return uint32_t(byFrameCount) | uint32_t(byGoodCount) << 8 | uint32_t(wErrors) << 16;
    }

    std::deque<Bytes> queue;

    // The model's state, public so that tests can look at it.
    Protocol protocol;
    Bytes frame;   // the frame being received, unescaped
    int state = 0; // 0 hunt, 1 after a flag, 2 in a frame, 3 escape pending
    uint8_t byHigh = 0;
    uint8_t byLow = 1;
    uint32_t dwPackageMode = 0;
    bool bCheckCrc = false;
    bool bSwitchPending = false;
    bool bRawMode = false;
    bool bRawRequested = false;
    uint8_t byFrameCount = 0;
    uint8_t byGoodCount = 0;
    uint16_t wErrors = 0;
    // Package mode 1: header bytes gathered, and the package being filled.
    Bytes unframedHeader;
    Bytes current;
    bool bHaveCurrent = false;

private:
    bool CheckDiag();
    bool CheckBm();
    void QueueRaw(const uint8_t* p, size_t n);
    size_t DecodeUnframed(const uint8_t* pData, size_t nSize);
};

// Plain bit-by-bit check values, independent of the library's table-driven ones.
uint16_t ReferenceCrc16(const uint8_t* p, size_t n);
uint16_t ReferenceChecksum(const uint8_t* p, size_t n, bool bBigEndianWords);

} // namespace pctest

#endif // PC_TESTS_SUPPORT_DIAG_REFERENCE_DECODER_H
