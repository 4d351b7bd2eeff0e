// The AVX2 kernels of the frame scan, compiled for AVX2 function by function and called
// only where the processor has it (framescan.h picks them).
//
// Unescaping a run 32 bytes at a time without a branch per escape: the block is stored as
// it is, then, for each of its first two escapes, the input from the escape's partner on is
// stored again one place further back, the partner flipped. Later stores overwrite what the
// earlier ones put past their escape, so the output is right up to where the next block is
// stored; what lies past that is overwritten by it. Realistic data has an escape every 50
// bytes or so, so a block holds more than two, or an escape right after an escape, about
// once in fifty: those go byte by byte.
#include "framescan.h"

#if defined(PC_FRAMESCAN_X86)

#include <immintrin.h>

#define PC_TARGET_AVX2 __attribute__((target("avx2,popcnt,bmi")))

namespace pc::detail {

namespace {

PC_TARGET_AVX2 inline __m256i Load(const BYTE* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

PC_TARGET_AVX2 inline void Store(BYTE* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

PC_TARGET_AVX2 inline uint32_t ByteMask(__m256i v, BYTE by) {
    return uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(char(by)))));
}

// A block's reads reach this far past its start (the second escape's partner and the 32
// bytes from it), its writes 64 bytes past its output.
constexpr size_t kBlockReach = 66;

} // namespace

PC_TARGET_AVX2 FrameEnd FindFrameEndAvx2(const BYTE* p, const BYTE* pEnd) {
    const __m256i vFlag = _mm256_set1_epi8(char(kFrameFlag));
    const __m256i vEscape = _mm256_set1_epi8(char(kFrameEscape));
    __m256i vSeen = _mm256_setzero_si256();
    // 128 bytes a round while none is a flag; the block with the flag goes 32 at a time.
    for (; size_t(pEnd - p) >= 128; p += 128) {
        const __m256i v0 = Load(p), v1 = Load(p + 32), v2 = Load(p + 64), v3 = Load(p + 96);
        const __m256i vFlags = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(v0, vFlag), _mm256_cmpeq_epi8(v1, vFlag)),
            _mm256_or_si256(_mm256_cmpeq_epi8(v2, vFlag), _mm256_cmpeq_epi8(v3, vFlag)));
        if (!_mm256_testz_si256(vFlags, vFlags))
            break;
        vSeen = _mm256_or_si256(
            vSeen,
            _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(v0, vEscape), _mm256_cmpeq_epi8(v1, vEscape)),
                _mm256_or_si256(_mm256_cmpeq_epi8(v2, vEscape), _mm256_cmpeq_epi8(v3, vEscape))));
    }
    for (; size_t(pEnd - p) >= 32; p += 32) {
        const __m256i v = Load(p);
        if (const uint32_t flags = ByteMask(v, kFrameFlag)) {
            const unsigned nFlag = unsigned(std::countr_zero(flags));
            return {p + nFlag, !_mm256_testz_si256(vSeen, vSeen) ||
                                   (ByteMask(v, kFrameEscape) & ((uint64_t(1) << nFlag) - 1)) != 0};
        }
        vSeen = _mm256_or_si256(vSeen, _mm256_cmpeq_epi8(v, vEscape));
    }
    return FindFrameEndBytes(p, pEnd, !_mm256_testz_si256(vSeen, vSeen));
}

PC_TARGET_AVX2 BYTE* UnescapeRunAvx2(BYTE* pOut, const BYTE* p, const BYTE* pEnd) {
    const __m256i vEscape = _mm256_set1_epi8(char(kFrameEscape));
    const __m256i vFlipFirst =
        _mm256_setr_epi8(char(kEscapeXor), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // The output never runs ahead of the input, so with kBlockReach bytes of input left the
    // writes stay inside the room too.
    while (size_t(pEnd - p) >= kBlockReach) {
        const __m256i v = Load(p);
        const uint32_t escapes = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, vEscape)));
        const unsigned nEscapes = unsigned(std::popcount(escapes));
        if (nEscapes > 2 || (escapes & (escapes << 1))) [[unlikely]] {
            // An escape's partner that is an escape too, or many escapes: byte by byte, the
            // partner of an escape in the last byte included.
            const BYTE* const pBlockEnd = p + 32;
            while (p < pBlockEnd) {
                if (*p == kFrameEscape) {
                    *pOut++ = BYTE(p[1] ^ kEscapeXor);
                    p += 2;
                } else {
                    *pOut++ = *p++;
                }
            }
            continue;
        }
        // Where the first and second escapes are; one that is missing is placed past the
        // block's output, where its store does no harm.
        const unsigned nFirst = unsigned(std::countr_zero(escapes));
        const unsigned nSecond =
            unsigned(std::countr_zero((escapes & (escapes - 1)) | uint64_t(1) << 33));
        Store(pOut, v);
        Store(pOut + nFirst, _mm256_xor_si256(Load(p + nFirst + 1), vFlipFirst));
        Store(pOut + nSecond - 1, _mm256_xor_si256(Load(p + nSecond + 1), vFlipFirst));
        // An escape in the last byte takes its partner from the next block.
        const unsigned nIn = 32 + (escapes >> 31);
        p += nIn;
        pOut += nIn - nEscapes;
    }
    return UnescapeRunBlockwise<kSse2Block, CopyAndFindInSse2Block>(pOut, p, pEnd);
}

// Escaping the same way round: the block is stored as it is, then, from each of its first
// two flag or escape bytes on, stored again one place further on, with an escape put in
// front and the byte flipped.
PC_TARGET_AVX2 BYTE* EscapeAvx2(BYTE* pOut, const BYTE* pIn, size_t n) {
    const __m256i vFlag = _mm256_set1_epi8(char(kFrameFlag));
    const __m256i vEscape = _mm256_set1_epi8(char(kFrameEscape));
    const __m256i vFlipFirst =
        _mm256_setr_epi8(char(kEscapeXor), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const BYTE* p = pIn;
    const BYTE* const pEnd = pIn + n;
    // Reads reach 64 bytes past a block's start; writes 66 past its output, which stays within
    // twice the input read so far, so with 64 bytes left they stay within 2 * n.
    for (const BYTE* const pLast = pEnd - (n >= 64 ? 64 : n); n >= 64 && p <= pLast;) {
        const __m256i v = Load(p);
        const uint32_t specials = uint32_t(_mm256_movemask_epi8(
            _mm256_or_si256(_mm256_cmpeq_epi8(v, vFlag), _mm256_cmpeq_epi8(v, vEscape))));
        const unsigned nSpecials = unsigned(std::popcount(specials));
        if (nSpecials > 2) [[unlikely]] {
            for (const BYTE* const pBlockEnd = p + 32; p < pBlockEnd; ++p) {
                if (*p == kFrameFlag || *p == kFrameEscape) {
                    *pOut++ = kFrameEscape;
                    *pOut++ = BYTE(*p ^ kEscapeXor);
                } else {
                    *pOut++ = *p;
                }
            }
            continue;
        }
        // A missing special counts as 32: its stores land past the block's output.
        const unsigned nFirst = unsigned(std::countr_zero(specials));
        const unsigned nSecond = unsigned(std::countr_zero(specials & (specials - 1)));
        Store(pOut, v);
        Store(pOut + nFirst + 1, _mm256_xor_si256(Load(p + nFirst), vFlipFirst));
        pOut[nFirst] = kFrameEscape;
        Store(pOut + nSecond + 2, _mm256_xor_si256(Load(p + nSecond), vFlipFirst));
        pOut[nSecond + 1] = kFrameEscape;
        p += 32;
        pOut += 32 + nSpecials;
    }
    return EscapeBlockwise<kSse2Block, CopyAndFindInSse2Block>(pOut, p, size_t(pEnd - p));
}

} // namespace pc::detail

#endif // PC_FRAMESCAN_X86
