// SPDX-License-Identifier: Apache-2.0
// CRC-16/XMODEM by folding with carry-less multiplication (PCLMULQDQ), compiled for it
// function by function and called only where the processor has it (checkvalue.cpp).
//
// The message is a polynomial over GF(2), its first bit the highest; its CRC is M(x) x^16
// mod P(x), P = x^16 + x^12 + x^5 + 1. Four 128-bit accumulators take 64 bytes a round: an
// accumulator A = Ah x^64 + Al moved on by 512 bits is Ah (x^576 mod P) + Al (x^512 mod P),
// two 64-by-16-bit products that fit 128 bits again, plus the next block. Since P has degree
// 16 nothing wider is needed. At the end the accumulators fold into one, which is congruent
// to everything before it; the slicing tables take its 16 bytes and the bytes left over.
#include "checkvalue.h"

#if defined(PC_CHECKVALUE_X86)

#include <immintrin.h>

#include <cstdint>

#define PC_TARGET_CLMUL __attribute__((target("pclmul,sse4.1,ssse3")))

namespace pc::codec::detail {

namespace {

// x^n mod P, highest coefficient first.
constexpr uint64_t PowerModP(unsigned n) {
    uint32_t r = 1; // x^0
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000u)
            r ^= 0x11021u;
    }
    return r;
}

constexpr uint64_t kFold128Low = PowerModP(128);  // for the low half, moved by 128 bits
constexpr uint64_t kFold128High = PowerModP(192); // the high half: 64 bits higher still
constexpr uint64_t kFold512Low = PowerModP(512);
constexpr uint64_t kFold512High = PowerModP(576);

PC_TARGET_CLMUL inline __m128i LoadMsbFirst(const BYTE* p) {
    const __m128i vReverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), vReverse);
}

// A moved on by the distance the constants stand for (low 64 bits: for A's low half, high
// 64 bits: for its high half).
PC_TARGET_CLMUL inline __m128i Fold(__m128i vA, __m128i vConstants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(vA, vConstants, 0x00),
                         _mm_clmulepi64_si128(vA, vConstants, 0x11));
}

} // namespace

PC_TARGET_CLMUL WORD Crc16Clmul(const BYTE* pData, size_t nSize, WORD wCrc) {
    const __m128i vFold128 = _mm_set_epi64x(int64_t(kFold128High), int64_t(kFold128Low));
    const __m128i vFold512 = _mm_set_epi64x(int64_t(kFold512High), int64_t(kFold512Low));
    __m128i v0 = LoadMsbFirst(pData);
    __m128i v1 = LoadMsbFirst(pData + 16);
    __m128i v2 = LoadMsbFirst(pData + 32);
    __m128i v3 = LoadMsbFirst(pData + 48);
    // A running CRC s stands for s x^(8n) ahead of n more bytes: the message's top 16 bits.
    v0 = _mm_xor_si128(v0, _mm_slli_si128(_mm_cvtsi32_si128(int(wCrc)), 14));
    pData += 64;
    nSize -= 64;
    while (nSize >= 64) {
        v0 = _mm_xor_si128(Fold(v0, vFold512), LoadMsbFirst(pData));
        v1 = _mm_xor_si128(Fold(v1, vFold512), LoadMsbFirst(pData + 16));
        v2 = _mm_xor_si128(Fold(v2, vFold512), LoadMsbFirst(pData + 32));
        v3 = _mm_xor_si128(Fold(v3, vFold512), LoadMsbFirst(pData + 48));
        pData += 64;
        nSize -= 64;
    }
    __m128i v = _mm_xor_si128(Fold(v0, vFold128), v1);
    v = _mm_xor_si128(Fold(v, vFold128), v2);
    v = _mm_xor_si128(Fold(v, vFold128), v3);
    while (nSize >= 16) {
        v = _mm_xor_si128(Fold(v, vFold128), LoadMsbFirst(pData));
        pData += 16;
        nSize -= 16;
    }
    // v is congruent to all bytes so far: its CRC from 0 is theirs.
    const __m128i vReverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    alignas(16) BYTE abyFolded[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(abyFolded), _mm_shuffle_epi8(v, vReverse));
    return Crc16Slicing(pData, nSize, Crc16Slicing(abyFolded, sizeof abyFolded, 0));
}

} // namespace pc::codec::detail

#endif // PC_CHECKVALUE_X86
