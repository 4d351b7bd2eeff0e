// SPDX-License-Identifier: Apache-2.0
// The check values of BM frames: CRC-16/XMODEM by slicing tables (or by carry-less
// multiplication, checkvalue_clmul.cpp, where the processor has it) and the RFC 1071 checksum.
#include "checkvalue.h"

#include "framescan.h"
#include "platform/cpu.h"

#include <array>
#include <cstdint>

namespace pc::codec {

namespace {

// Slicing by sixteen: kCrcTables[k][b] is the CRC of byte b followed by k zero bytes.
using CrcTables = std::array<std::array<uint16_t, 256>, 16>;

constexpr CrcTables MakeCrcTables() {
    CrcTables t{};
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t crc = uint16_t(b << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        t[0][b] = crc;
    }
    for (unsigned k = 1; k < 16; ++k)
        for (unsigned b = 0; b < 256; ++b)
            t[k][b] = uint16_t((t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 8]);
    return t;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

uint64_t FoldTo16(uint64_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

} // namespace

WORD Crc16Xmodem(const BYTE* pData, size_t nSize, WORD wCrc) {
#if defined(PC_CHECKVALUE_X86)
    if (nSize >= detail::kCrc16ClmulMinSize && sys::CpuHas(sys::kCpuPclmul))
        return detail::Crc16Clmul(pData, nSize, wCrc);
#endif
    return detail::Crc16Slicing(pData, nSize, wCrc);
}

namespace detail {

WORD Crc16Slicing(const BYTE* pData, size_t nSize, WORD wCrc) {
    const auto& t = kCrcTables;
    uint16_t crc = wCrc;
    while (nSize >= 16) {
        crc = uint16_t(t[15][(crc >> 8) ^ pData[0]] ^ t[14][(crc & 0xFF) ^ pData[1]] ^
                       t[13][pData[2]] ^ t[12][pData[3]] ^ t[11][pData[4]] ^ t[10][pData[5]] ^
                       t[9][pData[6]] ^ t[8][pData[7]] ^ t[7][pData[8]] ^ t[6][pData[9]] ^
                       t[5][pData[10]] ^ t[4][pData[11]] ^ t[3][pData[12]] ^ t[2][pData[13]] ^
                       t[1][pData[14]] ^ t[0][pData[15]]);
        pData += 16;
        nSize -= 16;
    }
    while (nSize--)
        crc = uint16_t((crc << 8) ^ t[0][(crc >> 8) ^ *pData++]);
    return crc;
}

} // namespace detail

WORD Checksum16(const BYTE* pData, size_t nSize, bool bBigEndianWords) {
    // Sum little-endian words eight bytes at a time: a 32-bit value w0 + w1 * 65536 is
    // congruent to w0 + w1 modulo 0xFFFF, which is all the end-around carry keeps.
    uint64_t sumA = 0, sumB = 0;
    size_t i = 0;
    for (; i + 16 <= nSize; i += 16) {
        const uint64_t a = detail::LoadLittle64(pData + i);
        const uint64_t b = detail::LoadLittle64(pData + i + 8);
        sumA += (a & 0xFFFFFFFFu) + (a >> 32);
        sumB += (b & 0xFFFFFFFFu) + (b >> 32);
    }
    uint64_t sum = FoldTo16(sumA) + FoldTo16(sumB);
    for (; i + 2 <= nSize; i += 2)
        sum += uint64_t(pData[i] | pData[i + 1] << 8);
    sum = FoldTo16(sum);
    // The ones'-complement sum does not care about byte order but for a swap of the result.
    if (bBigEndianWords)
        sum = ByteSwap16(WORD(sum));
    if (i < nSize)
        sum = FoldTo16(sum + pData[i]);
    return WORD(~sum);
}

} // namespace pc::codec
