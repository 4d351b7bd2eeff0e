// SPDX-License-Identifier: Apache-2.0
// The AVX2 kernel of the frame scan, compiled for AVX2 function by function and called only
// where the processor has it (framescan.h picks it).
//
// One pass over the package bytes, two ways of taking a 32-byte block:
// - sparse: a block without a flag or an escape is stored as it is (four at a time while
//   there are four); at the first flag or escape the run before it is already stored, and
//   an escape is taken with its partner by a branch. Fast where escapes are rare, and what
//   clean data runs on.
// - dense: every block is compacted without a branch per escape: the partner of each escape
//   flipped (the escape mask moved up by one byte, across blocks too), then the escapes taken
//   out by a shuffle looked up for each 16-byte lane, and the two lanes stored one after the
//   other. A block costs the same however many escapes it holds.
// At the densities of random bytes (one escape in 128) the sparse way's branch goes at
// random and costs more than the dense step; the caller's scan history picks the way for a
// whole call from how often escapes came of late. A flag ends the run either way; what the
// dense step cannot take (an escape followed by an escape, or by the flag) goes one byte at
// a time.
#include "framescan.h"

#if defined(PC_FRAMESCAN_X86)

#include <immintrin.h>

#include <algorithm>
#include <array>

#define PC_TARGET_AVX2 __attribute__((target("avx2,popcnt,bmi")))

namespace pc::codec::detail {

namespace {

constexpr size_t kBlock = 32;

// For each 16-bit escape mask of a 16-byte lane, the shuffle that keeps the other bytes in
// order: 1 MiB, made at the first use, of which the entries of masks with few bits are
// the ones in use.
struct alignas(16) LaneShuffle {
    BYTE ab[16];
};
using LaneShuffles = std::array<LaneShuffle, 65536>;
const LaneShuffles& Shuffles() {
    static const LaneShuffles* const s_pShuffles = [] {
        auto* pShuffles = new LaneShuffles;
        for (unsigned m = 0; m < 65536; ++m) {
            BYTE* pb = (*pShuffles)[m].ab;
            unsigned k = 0;
            for (unsigned i = 0; i < 16; ++i)
                if (!(m >> i & 1))
                    pb[k++] = BYTE(i);
            for (; k < 16; ++k)
                pb[k] = 0x80; // zero: written, but past the lane's bytes
        }
        return pShuffles;
    }();
    return *s_pShuffles;
}

PC_TARGET_AVX2 inline __m128i LoadShuffle(const LaneShuffles& shuffles, uint32_t dwMask) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles[dwMask].ab));
}

PC_TARGET_AVX2 inline __m256i Load(const BYTE* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

PC_TARGET_AVX2 inline void Store(BYTE* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

PC_TARGET_AVX2 inline uint32_t Mask(__m256i v) {
    return uint32_t(_mm256_movemask_epi8(v));
}

// 0xFF where v holds a flag or an escape.
PC_TARGET_AVX2 inline __m256i Special(__m256i v, __m256i vFlag, __m256i vEscape) {
    return _mm256_or_si256(_mm256_cmpeq_epi8(v, vFlag), _mm256_cmpeq_epi8(v, vEscape));
}

// The 32 bytes of v without those the mask marks, stored at pOut; returns their end. Writes
// reach 32 bytes past pOut at most.
PC_TARGET_AVX2 inline BYTE* CompactBlock(const LaneShuffles& shuffles, BYTE* pOut, __m256i v,
                                         uint32_t dwDrop) {
    const uint32_t dwLow = dwDrop & 0xFFFF;
    const __m256i vShuffle =
        _mm256_inserti128_si256(_mm256_castsi128_si256(LoadShuffle(shuffles, dwLow)),
                                LoadShuffle(shuffles, dwDrop >> 16), 1);
    const __m256i r = _mm256_shuffle_epi8(v, vShuffle);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), _mm256_castsi256_si128(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 16 - _mm_popcnt_u32(dwLow)),
                     _mm256_extracti128_si256(r, 1));
    return pOut + 32 - _mm_popcnt_u32(dwDrop);
}

// v with the partner of every escape flipped: the bytes right after those marked in
// vEscapes, and the first byte when the block before ended in one (marked in vBefore).
PC_TARGET_AVX2 inline __m256i FlipPartners(__m256i v, __m256i vEscapes, __m256i vBefore) {
    const __m256i vShifted =
        _mm256_alignr_epi8(vEscapes, _mm256_permute2x128_si256(vBefore, vEscapes, 0x21), 15);
    return _mm256_xor_si256(v, _mm256_and_si256(vShifted, _mm256_set1_epi8(char(kEscapeXor))));
}

} // namespace

PC_TARGET_AVX2 ScanStop ScanCopyAvx2(BYTE* pOut, BYTE* const pOutEnd, const BYTE* p,
                                     const BYTE* const pEnd, bool bDense) {
    const __m256i vFlag = _mm256_set1_epi8(char(kFrameFlag));
    const __m256i vEscape = _mm256_set1_epi8(char(kFrameEscape));
    // Whole blocks of input and of room while p is below this (output never outruns input).
    const auto blocksUpTo = [&] {
        const size_t n = std::min(size_t(pEnd - p), size_t(pOutEnd - pOut));
        return p + (n - n % kBlock);
    };
    const BYTE* pBlocksEnd = blocksUpTo();
    if (!bDense) {
        for (;;) {
            while (pBlocksEnd - p >= ptrdiff_t(4 * kBlock)) {
                const __m256i v0 = Load(p), v1 = Load(p + 32), v2 = Load(p + 64), v3 = Load(p + 96);
                const __m256i vAny = _mm256_or_si256(
                    _mm256_or_si256(Special(v0, vFlag, vEscape), Special(v1, vFlag, vEscape)),
                    _mm256_or_si256(Special(v2, vFlag, vEscape), Special(v3, vFlag, vEscape)));
                if (!_mm256_testz_si256(vAny, vAny))
                    break;
                Store(pOut, v0);
                Store(pOut + 32, v1);
                Store(pOut + 64, v2);
                Store(pOut + 96, v3);
                p += 4 * kBlock;
                pOut += 4 * kBlock;
            }
            if (p == pBlocksEnd)
                break;
            const __m256i v = Load(p);
            const uint32_t dwSpecial = Mask(Special(v, vFlag, vEscape));
            Store(pOut, v);
            if (!dwSpecial) {
                p += kBlock;
                pOut += kBlock;
                continue;
            }
            const unsigned i = unsigned(_tzcnt_u32(dwSpecial));
            p += i;
            pOut += i; // the room left holds the partner: i < 32
            if (*p == kFrameFlag || p + 1 == pEnd || p[1] == kFrameFlag)
                return {p, pOut};
            *pOut++ = BYTE(p[1] ^ kEscapeXor);
            p += 2;
            pBlocksEnd = blocksUpTo();
        }
        return ScanCopyBytes(pOut, pOutEnd, p, pEnd);
    }

    // Dense. vBefore marks the last byte when the block before ended in an escape, whose
    // partner (this block's first byte) is flipped here; dwCarry says the same.
    const LaneShuffles& shuffles = Shuffles();
    __m256i vBefore = _mm256_setzero_si256();
    uint32_t dwCarry = 0;
    for (;;) {
        if (p == pBlocksEnd) {
            pBlocksEnd = blocksUpTo();
            if (p != pBlocksEnd)
                continue; // the output had room for more than the input promised
            if (dwCarry) {
                // The partner of the escape at p - 1, if there is one and room for it.
                if (p == pEnd || *p == kFrameFlag || pOut == pOutEnd)
                    return {p - 1, pOut};
                *pOut++ = BYTE(*p++ ^ kEscapeXor);
            }
            return ScanCopyBytes(pOut, pOutEnd, p, pEnd);
        }
        const __m256i v = Load(p);
        const __m256i vEscapes = _mm256_cmpeq_epi8(v, vEscape);
        const uint32_t dwFlags = Mask(_mm256_cmpeq_epi8(v, vFlag));
        const uint32_t dwEscapes = Mask(vEscapes);
        if (!((dwEscapes & ((dwEscapes << 1) | dwCarry)) | dwFlags)) [[likely]] {
            pOut = CompactBlock(shuffles, pOut, FlipPartners(v, vEscapes, vBefore), dwEscapes);
            vBefore = vEscapes;
            dwCarry = dwEscapes >> 31;
            p += kBlock;
            continue;
        }
        if (dwFlags) {
            // The run ends in this block: compacted as far as the flag, unless an escape
            // follows an escape or precedes the flag (then one byte at a time, below).
            const unsigned nFlag = unsigned(_tzcnt_u32(dwFlags));
            const uint32_t dwBefore = dwEscapes & ((uint32_t(1) << nFlag) - 1);
            const uint32_t dwLast = nFlag ? dwBefore >> (nFlag - 1) : dwCarry;
            if (!((dwBefore & ((dwBefore << 1) | dwCarry)) | dwLast)) {
                CompactBlock(shuffles, pOut, FlipPartners(v, vEscapes, vBefore), dwBefore);
                return {p + nFlag, pOut + nFlag - _mm_popcnt_u32(dwBefore)};
            }
        }
        // One block's bytes one at a time: at most 32 written, as room was checked for.
        const BYTE* q = p;
        if (dwCarry) {
            if (*q == kFrameFlag)
                return {q - 1, pOut};
            *pOut++ = BYTE(*q++ ^ kEscapeXor);
        }
        while (q < p + kBlock) {
            const BYTE by = *q;
            if (by == kFrameFlag || (by == kFrameEscape && (q + 1 == pEnd || q[1] == kFrameFlag)))
                return {q, pOut};
            if (by == kFrameEscape) {
                *pOut++ = BYTE(q[1] ^ kEscapeXor);
                q += 2;
            } else {
                *pOut++ = by;
                ++q;
            }
        }
        p = q;
        pBlocksEnd = blocksUpTo();
        vBefore = _mm256_setzero_si256();
        dwCarry = 0;
    }
}

} // namespace pc::codec::detail

#endif // PC_FRAMESCAN_X86
