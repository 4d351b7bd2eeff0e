// The AVX2 kernels of the frame scan, compiled for AVX2 function by function and called
// only where the processor has it (framescan.h picks them).
//
// Unescaping 32 bytes at a time: one compare finds the escapes, the byte after each is
// flipped by a shifted copy of that compare, and the escapes themselves are squeezed out by
// byte shuffles from a table of the 256 ways to keep bytes of 8, as SIMD base64 and yEnc
// decoders do. Realistic data has an escape every 50 bytes or so at random places; a
// branch per escape costs a misprediction each, the shuffles cost the same whatever the
// bytes. Clean runs are copied in plain blocks until one holds a special byte.
#include "framescan.h"

#if defined(PC_FRAMESCAN_X86)

#include <immintrin.h>

#include <array>

#define PC_TARGET_AVX2 __attribute__((target("avx2,popcnt,bmi")))

namespace pc::detail {

namespace {

// kKeep[m]: the indices (0 to 7) of the bytes of an 8-byte group that m does not mark, in
// order, then 0x80 (a shuffle writes 0 for those).
using KeepTable = std::array<std::array<uint8_t, 8>, 256>;

constexpr KeepTable MakeKeepTable() {
    KeepTable t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned n = 0;
        for (unsigned i = 0; i < 8; ++i)
            if (!(m & (1u << i)))
                t[m][n++] = uint8_t(i);
        while (n < 8)
            t[m][n++] = 0x80;
    }
    return t;
}

alignas(64) constexpr KeepTable kKeep = MakeKeepTable();

// Blocks in a row without an escape after which a run counts as clean again.
constexpr unsigned kCleanAgain = 8;

PC_TARGET_AVX2 inline __m256i Load(const BYTE* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

PC_TARGET_AVX2 inline uint32_t Mask(__m256i v) {
    return uint32_t(_mm256_movemask_epi8(v));
}

// The 32 bytes at p, where its escapes are, and its escapes and flags as bit masks.
PC_TARGET_AVX2 inline void LoadBlock(const BYTE* p, __m256i& v, __m256i& vEscapes,
                                     uint32_t& dwEscapes, uint32_t& dwFlags) {
    v = Load(p);
    vEscapes = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(char(kFrameEscape)));
    dwEscapes = Mask(vEscapes);
    dwFlags = Mask(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(char(kFrameFlag))));
}

// Bytes of v that are a flag or an escape.
PC_TARGET_AVX2 inline uint32_t SpecialMask(__m256i v) {
    return Mask(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(char(kFrameFlag))),
                                _mm256_cmpeq_epi8(v, _mm256_set1_epi8(char(kFrameEscape)))));
}

PC_TARGET_AVX2 inline __m128i Keep16(uint32_t dwDrop) {
    return _mm_unpacklo_epi64(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kKeep[dwDrop & 0xFF].data())),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kKeep[(dwDrop >> 8) & 0xFF].data())));
}

// Writes the 32 bytes of v without the escapes that dwEscapes marks (no two adjacent), each
// byte after one XOR 0x20, and the first byte too when bCarry (the block before ended in
// an escape); returns the end of what was written. Up to 32 bytes are stored.
PC_TARGET_AVX2 inline BYTE* PutUnescaped(BYTE* pOut, __m256i v, __m256i vEscapes,
                                         uint32_t dwEscapes, uint32_t dwCarry) {
    // Each byte learns whether the byte before it is an escape: shift by one byte, across
    // the two 16-byte lanes, with the carry coming in at the bottom.
    const __m256i vBefore = _mm256_or_si256(
        _mm256_alignr_epi8(vEscapes, _mm256_permute2x128_si256(vEscapes, vEscapes, 0x08), 15),
        _mm256_zextsi128_si256(_mm_cvtsi32_si128(int(dwCarry))));
    v = _mm256_xor_si256(v, _mm256_and_si256(vBefore, _mm256_set1_epi8(char(kEscapeXor))));
    const __m256i vHalves = _mm256_setr_epi64x(0, 0x0808080808080808, 0, 0x0808080808080808);
    const __m256i vShuffle =
        _mm256_add_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(Keep16(dwEscapes)),
                                                Keep16(dwEscapes >> 16), 1),
                        vHalves);
    const __m256i vKept = _mm256_shuffle_epi8(v, vShuffle);
    const __m128i vLow = _mm256_castsi256_si128(vKept);
    const __m128i vHigh = _mm256_extracti128_si256(vKept, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut), vLow);
    pOut += 8 - std::popcount(dwEscapes & 0xFF);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut), _mm_unpackhi_epi64(vLow, vLow));
    pOut += 8 - std::popcount((dwEscapes >> 8) & 0xFF);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut), vHigh);
    pOut += 8 - std::popcount((dwEscapes >> 16) & 0xFF);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut), _mm_unpackhi_epi64(vHigh, vHigh));
    return pOut + 8 - std::popcount(dwEscapes >> 24);
}

} // namespace

PC_TARGET_AVX2 void UnescapeAvx2(BYTE*& rpOut, const BYTE*& rp, const BYTE* pEnd,
                                 const BYTE* pOutLimit) {
    const BYTE* p = rp;
    BYTE* pOut = rpOut;
    // 0xFF when the block before ended in an escape: its partner is this block's first byte.
    // The input moves on by whole blocks, so no load waits for the masks of the one before.
    uint32_t dwCarry = 0;
    for (;;) {
        // A clean run: whole blocks copied until one holds a flag or an escape.
        __m256i v, vEscapes;
        uint32_t dwEscapes, dwFlags;
        for (;;) {
            if (size_t(pEnd - p) < 32 || pOut >= pOutLimit)
                goto done;
            LoadBlock(p, v, vEscapes, dwEscapes, dwFlags);
            if (dwEscapes | dwFlags)
                break;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pOut), v);
            p += 32;
            pOut += 32;
        }
        // Blocks with escapes, each squeezed whatever it holds, until a flag, an escape
        // after an escape (left to the caller: the second is data), or a clean stretch.
        unsigned nClean = 0;
        for (;;) {
            if (dwEscapes & ((dwEscapes << 1) | (dwCarry & 1)))
                goto done;
            if (dwFlags) {
                // The bytes before the first flag, less an escape right before it ("7D 7E":
                // the caller ends the damaged frame).
                const unsigned nFlag = unsigned(std::countr_zero(dwFlags));
                if (nFlag == 0)
                    goto done;
                const unsigned nTake = nFlag - ((dwEscapes >> (nFlag - 1)) & 1);
                const uint32_t dwTaken = dwEscapes & ((1u << nTake) - 1);
                PutUnescaped(pOut, v, vEscapes, dwEscapes, dwCarry);
                p += nTake;
                pOut += nTake - unsigned(std::popcount(dwTaken));
                dwCarry = 0;
                goto done;
            }
            pOut = PutUnescaped(pOut, v, vEscapes, dwEscapes, dwCarry);
            p += 32;
            dwCarry = (0u - (dwEscapes >> 31)) & 0xFF;
            nClean = dwEscapes ? 0 : nClean + 1;
            if (nClean == kCleanAgain)
                break;
            if (size_t(pEnd - p) < 32 || pOut >= pOutLimit)
                goto done;
            LoadBlock(p, v, vEscapes, dwEscapes, dwFlags);
        }
    }
done:
    // An escape whose partner was not taken is left to the caller.
    rp = p - (dwCarry & 1);
    rpOut = pOut;
}

PC_TARGET_AVX2 const BYTE* FindFlagOrEscapeAvx2(const BYTE* p, const BYTE* pEnd) {
    while (size_t(pEnd - p) >= 64) {
        const uint64_t m = uint64_t(SpecialMask(Load(p))) | uint64_t(SpecialMask(Load(p + 32)))
                                                                << 32;
        if (m)
            return p + std::countr_zero(m);
        p += 64;
    }
    if (size_t(pEnd - p) >= 32) {
        if (const uint32_t m = SpecialMask(Load(p)))
            return p + std::countr_zero(m);
        p += 32;
    }
    while (p < pEnd && *p != kFrameFlag && *p != kFrameEscape)
        ++p;
    return p;
}

} // namespace pc::detail

#endif // PC_FRAMESCAN_X86
