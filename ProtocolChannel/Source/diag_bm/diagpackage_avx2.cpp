// The AVX2 kernels of the frame scan, compiled for AVX2 function by function and called
// only where the processor has it (framescan.h picks them).
//
// Unescaping a run 32 bytes at a time without a branch per escape: the block is stored as
// it is, then, for each of its first two escapes, the input from the escape's partner on is
// stored again one place further back, the partner flipped. Later stores overwrite what the
// earlier ones put past their escape, so the output is right up to where the next block is
// stored; what lies past that is overwritten by it. Realistic data has an escape every 50
// bytes or so, so a block holds more than two, or an escape right after an escape, about
// once in fifty: those go byte by byte. At that density this matches a branch per escape
// (SSE2 blocks); it keeps its speed where escapes come denser, where the branch does not.
#include "framescan.h"

#if defined(PC_FRAMESCAN_X86)

#include <immintrin.h>

#include <cstring>

#define PC_TARGET_AVX2 __attribute__((target("avx2,popcnt,bmi")))

namespace pc::codec::detail {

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

// 32 for 0, without a branch (TZCNT): the kernels rely on it for a missing escape.
PC_TARGET_AVX2 inline unsigned TrailingZeros(uint32_t x) {
    return unsigned(_tzcnt_u32(x));
}

// XOR 0x20 on the first byte only.
PC_TARGET_AVX2 inline __m256i FlipFirst() {
    return _mm256_setr_epi8(char(kEscapeXor), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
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

namespace {

// One block of an unescape run: the 32 bytes at p, of which the first is the partner of the
// block before's last escape when nCarry is 1 (the block before has written it already).
// Reads reach kBlockReach bytes past p, writes 64 past pOut. Returns the carry for the next
// block. The input always moves on by 32, so that no load waits for the block before.
PC_TARGET_AVX2 inline unsigned UnescapeBlock(BYTE*& rpOut, const BYTE* p, unsigned nCarry) {
    BYTE* pOut = rpOut;
    const __m256i v = Load(p);
    const uint32_t escapes = ByteMask(v, kFrameEscape) & ~nCarry;
    const unsigned nEscapes = unsigned(std::popcount(escapes));
    if (nEscapes > 2 || (escapes & (escapes << 1))) [[unlikely]] {
        // An escape's partner that is an escape too, or many escapes: byte by byte, the
        // partner of an escape in the last byte included.
        const BYTE* q = p + nCarry;
        while (q < p + 32) {
            if (*q == kFrameEscape) {
                *pOut++ = BYTE(q[1] ^ kEscapeXor);
                q += 2;
            } else {
                *pOut++ = *q++;
            }
        }
        rpOut = pOut;
        return unsigned(q - (p + 32));
    }
    // The block as if its first byte came next, the partner flipped when it is one; the
    // partner's place is then the last byte the block before wrote, which it overwrites
    // with the same value.
    BYTE* const pBase = pOut - nCarry;
    const __m256i vFlip = _mm256_and_si256(FlipFirst(), _mm256_set1_epi8(char(0 - nCarry)));
    // Where the first and second escapes are; one that is missing is placed past the
    // block's output (32 and 33), where its store does no harm.
    const unsigned nFirst = TrailingZeros(escapes);
    const uint32_t dwRest = escapes & (escapes - 1);
    const unsigned nSecond = TrailingZeros(dwRest) + unsigned(dwRest == 0);
    Store(pBase, _mm256_xor_si256(v, vFlip));
    Store(pBase + nFirst, _mm256_xor_si256(Load(p + nFirst + 1), FlipFirst()));
    Store(pBase + nSecond - 1, _mm256_xor_si256(Load(p + nSecond + 1), FlipFirst()));
    // An escape in the last byte has taken its partner from the next block: the partner is
    // this block's output, and the next block starts on it.
    const unsigned nCarryOut = escapes >> 31;
    rpOut = pBase + 32 - nEscapes + nCarryOut;
    return nCarryOut;
}

// The last bytes of a run, fewer than a block reaches, go through the same block step on a
// copy padded with zeros, which are neither flags nor escapes: each padding byte read gives
// one byte out, so the output for the run's own bytes is known exactly.
constexpr size_t kTailRoom = 192;

} // namespace

// The output never runs ahead of the input, so with kBlockReach bytes of input left the
// writes stay inside the room too.
PC_TARGET_AVX2 BYTE* UnescapeRunAvx2(BYTE* pOut, const BYTE* p, const BYTE* pEnd) {
    unsigned nCarry = 0;
    for (; size_t(pEnd - p) >= kBlockReach; p += 32)
        nCarry = UnescapeBlock(pOut, p, nCarry);
    p += nCarry;
    const size_t nTail = size_t(pEnd - p);
    if (nTail == 0)
        return pOut;
    alignas(32) BYTE abyIn[kTailRoom] = {};
    alignas(32) BYTE abyOut[kTailRoom];
    std::memcpy(abyIn, p, nTail);
    BYTE* pTailOut = abyOut;
    size_t i = 0;
    for (nCarry = 0; i < nTail; i += 32)
        nCarry = UnescapeBlock(pTailOut, abyIn + i, nCarry);
    // No escape ends the run, so the last block carries nothing into the padding.
    const size_t nOut = size_t(pTailOut - abyOut) - (i - nTail);
    std::memcpy(pOut, abyOut, nOut);
    return pOut + nOut;
}

} // namespace pc::codec::detail

#endif // PC_FRAMESCAN_X86
