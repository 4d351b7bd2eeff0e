// Byte work shared by the Diag and BM framing: finding flag and escape bytes a block at a
// time, unescaping and escaping runs of package bytes, and the wire's 16- and 32-bit fields.
//
// Each scan has up to three kernels: 8-byte words (any processor), SSE2 (every x86-64) and
// AVX2 (chosen at run time where the processor has it; diagpackage_avx2.cpp). The entry
// points below pick the widest one that pc::CpuFeatures() allows, so a test can run each.
#ifndef PC_DIAG_BM_FRAMESCAN_H
#define PC_DIAG_BM_FRAMESCAN_H

#include "pctypes.h"
#include "platform/cpu.h"
#include "wireformat.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// PC_FRAMESCAN_PORTABLE builds the word kernels only (the tests build it that way too).
#if !defined(PC_FRAMESCAN_PORTABLE) && (defined(__x86_64__) || defined(__i386__)) &&               \
    defined(__SSE2__)
#define PC_FRAMESCAN_X86 1
#include <emmintrin.h>
#endif

namespace pc {

namespace detail {

// Loads 8 bytes so that the byte at the lowest address is the least significant.
inline uint64_t LoadLittle64(const BYTE* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = ((v & 0x00000000FFFFFFFFull) << 32) | (v >> 32);
        v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
        v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
    }
    return v;
}

// High bit set in every byte of v that is 0x7E or 0x7D. Only the lowest marked byte is
// exact (the borrow can mark bytes above a true match), which is all a search needs.
inline uint64_t FlagOrEscapeMask(uint64_t v) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t a = v ^ (kOnes * kFrameFlag);
    const uint64_t b = v ^ (kOnes * kFrameEscape);
    return (((a - kOnes) & ~a) | ((b - kOnes) & ~b)) & kHigh;
}

} // namespace detail

// Every kernel keeps one contract. Unescape: package bytes from rp to rpOut, a block at a
// time, while a block of input is left and rpOut is below pOutLimit (which must leave
// kMaxScanBlock bytes of room before the end of the output). It stops at a flag (rp then
// points at it), at an escape right before a flag or at the end of the input, at anything
// it leaves to the caller, or when either side runs short; the caller goes on byte by
// byte. Bytes past rpOut, up to kMaxScanBlock of them, may have been written.
constexpr size_t kMaxScanBlock = 32;

namespace detail {

constexpr size_t kWordBlock = 8;

inline size_t FindInWord(const BYTE* p) {
    const uint64_t m = FlagOrEscapeMask(LoadLittle64(p));
    return m ? size_t(std::countr_zero(m) >> 3) : kWordBlock;
}

// A run of blocks copied whole; each ends at its first special byte, which is handled one
// at a time (the branch that realistic data cannot predict).
template <size_t kBlock, size_t (*CopyAndFind)(BYTE*, const BYTE*)>
inline void UnescapeBlockwise(BYTE*& rpOut, const BYTE*& rp, const BYTE* pEnd,
                              const BYTE* pOutLimit) {
    const BYTE* p = rp;
    BYTE* pOut = rpOut;
    while (size_t(pEnd - p) > kBlock && pOut < pOutLimit) {
        const size_t i = CopyAndFind(pOut, p);
        p += i;
        pOut += i;
        if (i == kBlock)
            continue;
        if (*p == kFrameFlag || p[1] == kFrameFlag)
            break;
        *pOut++ = BYTE(p[1] ^ kEscapeXor);
        p += 2;
    }
    rp = p;
    rpOut = pOut;
}

inline size_t CopyAndFindInWord(BYTE* pOut, const BYTE* p) {
    std::memcpy(pOut, p, kWordBlock);
    return FindInWord(p);
}

template <size_t kBlock, size_t (*Find)(const BYTE*)>
inline const BYTE* FindBlockwise(const BYTE* p, const BYTE* pEnd) {
    while (size_t(pEnd - p) >= kBlock) {
        const size_t i = Find(p);
        if (i < kBlock)
            return p + i;
        p += kBlock;
    }
    while (p < pEnd && *p != kFrameFlag && *p != kFrameEscape)
        ++p;
    return p;
}

template <size_t kBlock, size_t (*CopyAndFind)(BYTE*, const BYTE*)>
inline BYTE* EscapeBlockwise(BYTE* pOut, const BYTE* pIn, size_t n) {
    const BYTE* const pEnd = pIn + n;
    while (size_t(pEnd - pIn) >= kBlock) {
        const size_t i = CopyAndFind(pOut, pIn);
        pIn += i;
        pOut += i;
        if (i == kBlock)
            continue;
        *pOut++ = kFrameEscape;
        *pOut++ = BYTE(*pIn++ ^ kEscapeXor);
    }
    for (; pIn < pEnd; ++pIn) {
        if (*pIn == kFrameFlag || *pIn == kFrameEscape) {
            *pOut++ = kFrameEscape;
            *pOut++ = BYTE(*pIn ^ kEscapeXor);
        } else {
            *pOut++ = *pIn;
        }
    }
    return pOut;
}

#if defined(PC_FRAMESCAN_X86)
constexpr size_t kSse2Block = 32;

inline uint32_t SpecialMask(__m128i v) {
    return uint32_t(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(kFrameFlag))),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8(char(kFrameEscape))))));
}

inline size_t FirstIndex(uint32_t m) {
    return m ? size_t(std::countr_zero(m)) : kSse2Block;
}

// Index of the first 0x7E or 0x7D among the 32 bytes at p, or 32.
inline size_t FindInSse2Block(const BYTE* p) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    return FirstIndex(SpecialMask(v0) | SpecialMask(v1) << 16);
}

// The same, and all 32 bytes are copied to pOut whatever the index.
inline size_t CopyAndFindInSse2Block(BYTE* pOut, const BYTE* p) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), v0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 16), v1);
    return FirstIndex(SpecialMask(v0) | SpecialMask(v1) << 16);
}

// AVX2 (diagpackage_avx2.cpp): escapes are removed by shuffles, with no branch per escape.
void UnescapeAvx2(BYTE*& rpOut, const BYTE*& rp, const BYTE* pEnd, const BYTE* pOutLimit);
const BYTE* FindFlagOrEscapeAvx2(const BYTE* p, const BYTE* pEnd);
#endif

} // namespace detail

// Unescapes package bytes (the contract above).
inline void UnescapeBlocks(BYTE*& rpOut, const BYTE*& rp, const BYTE* pEnd, const BYTE* pOutLimit) {
#if defined(PC_FRAMESCAN_X86)
    const uint32_t dwFeatures = CpuFeatures();
    if (dwFeatures & kCpuAvx2)
        return detail::UnescapeAvx2(rpOut, rp, pEnd, pOutLimit);
    if (dwFeatures & kCpuSse2)
        return detail::UnescapeBlockwise<detail::kSse2Block, detail::CopyAndFindInSse2Block>(
            rpOut, rp, pEnd, pOutLimit);
#endif
    detail::UnescapeBlockwise<detail::kWordBlock, detail::CopyAndFindInWord>(rpOut, rp, pEnd,
                                                                             pOutLimit);
}

// The first byte in [p, pEnd) that is 0x7E or 0x7D, or pEnd.
inline const BYTE* FindFlagOrEscape(const BYTE* p, const BYTE* pEnd) {
#if defined(PC_FRAMESCAN_X86)
    const uint32_t dwFeatures = CpuFeatures();
    if (dwFeatures & kCpuAvx2)
        return detail::FindFlagOrEscapeAvx2(p, pEnd);
    if (dwFeatures & kCpuSse2)
        return detail::FindBlockwise<detail::kSse2Block, detail::FindInSse2Block>(p, pEnd);
#endif
    return detail::FindBlockwise<detail::kWordBlock, detail::FindInWord>(p, pEnd);
}

// Writes n package bytes escaped (0x7E -> 7D 5E, 0x7D -> 7D 5D) at pOut, which has room for
// 2 * n bytes; returns the end of what was written. Blocks are copied whole before their
// first special byte is looked at; while a block of input is left, the output has at least
// two blocks of room, so the blind copy never writes past 2 * n.
inline BYTE* EscapeBytes(BYTE* pOut, const BYTE* pIn, size_t n) {
#if defined(PC_FRAMESCAN_X86)
    if (CpuHas(kCpuSse2))
        return detail::EscapeBlockwise<detail::kSse2Block, detail::CopyAndFindInSse2Block>(pOut,
                                                                                           pIn, n);
#endif
    return detail::EscapeBlockwise<detail::kWordBlock, detail::CopyAndFindInWord>(pOut, pIn, n);
}

inline WORD ByteSwap16(WORD w) {
    return WORD((w >> 8) | (w << 8));
}

// Multi-byte fields of the wire formats, read and written byte by byte.
inline void PutWord(BYTE* p, WORD w, bool bBigEndian) {
    p[0] = BYTE(bBigEndian ? w >> 8 : w);
    p[1] = BYTE(bBigEndian ? w : w >> 8);
}

inline void PutDword(BYTE* p, DWORD d, bool bBigEndian) {
    for (int i = 0; i < 4; ++i)
        p[i] = BYTE(d >> (bBigEndian ? 24 - 8 * i : 8 * i));
}

inline WORD GetWordLittle(const BYTE* p) {
    return WORD(p[0] | (p[1] << 8));
}

} // namespace pc

#endif // PC_DIAG_BM_FRAMESCAN_H
