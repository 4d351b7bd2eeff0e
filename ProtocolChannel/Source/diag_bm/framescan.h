// Byte work shared by the Diag and BM framing: finding flag and escape bytes a block at a
// time, unescaping and escaping runs of package bytes, and the wire's 16- and 32-bit fields.
#ifndef PC_DIAG_BM_FRAMESCAN_H
#define PC_DIAG_BM_FRAMESCAN_H

#include "pctypes.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// PC_FRAMESCAN_PORTABLE forces the word-at-a-time scan (the tests build it that way too).
#if !defined(PC_FRAMESCAN_PORTABLE) &&                                                             \
    (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2))
#define PC_FRAMESCAN_SSE2 1
#include <emmintrin.h>
#endif

namespace pc {

constexpr BYTE kFrameFlag = 0x7E;
constexpr BYTE kFrameEscape = 0x7D;
constexpr BYTE kEscapeXor = 0x20;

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

// Blocks: the widest scan the compiler offers without run-time dispatch. SSE2 is part of
// every x86-64 target; elsewhere 8-byte words do the same job.
#if defined(PC_FRAMESCAN_SSE2)
constexpr size_t kScanBlock = 32;

namespace detail {

inline uint32_t SpecialMask(__m128i v) {
    return uint32_t(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(kFrameFlag))),
                                       _mm_cmpeq_epi8(v, _mm_set1_epi8(char(kFrameEscape))))));
}

inline size_t FirstIndex(uint32_t m) {
    return m ? size_t(std::countr_zero(m)) : kScanBlock;
}

} // namespace detail

// Index of the first 0x7E or 0x7D among the kScanBlock bytes at p, or kScanBlock.
inline size_t FindInBlock(const BYTE* p) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    return detail::FirstIndex(detail::SpecialMask(v0) | detail::SpecialMask(v1) << 16);
}

// The same, and all kScanBlock bytes are copied to pOut whatever the index.
inline size_t CopyAndFindInBlock(BYTE* pOut, const BYTE* p) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), v0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 16), v1);
    return detail::FirstIndex(detail::SpecialMask(v0) | detail::SpecialMask(v1) << 16);
}
#else
constexpr size_t kScanBlock = 8;

inline size_t FindInBlock(const BYTE* p) {
    const uint64_t m = detail::FlagOrEscapeMask(detail::LoadLittle64(p));
    return m ? size_t(std::countr_zero(m) >> 3) : kScanBlock;
}

inline size_t CopyAndFindInBlock(BYTE* pOut, const BYTE* p) {
    std::memcpy(pOut, p, kScanBlock);
    return FindInBlock(p);
}
#endif

// Unescapes package bytes from rp to rpOut, a block at a time, while more than a block of
// input is left and rpOut is below pOutLimit (which must leave more than a block of room
// before the end of the output). Stops at a flag (rp then points at it), at an escape right
// before a flag, or when either side runs short; the caller goes on byte by byte. (With more
// than a block of input, the byte after an escape found in it is always there to be read.)
inline void UnescapeBlocks(BYTE*& rpOut, const BYTE*& rp, const BYTE* pEnd, const BYTE* pOutLimit) {
    const BYTE* p = rp;
    BYTE* pOut = rpOut;
    while (size_t(pEnd - p) > kScanBlock && pOut < pOutLimit) {
        const size_t i = CopyAndFindInBlock(pOut, p);
        p += i;
        pOut += i;
        if (i == kScanBlock)
            continue;
        if (*p == kFrameFlag || p[1] == kFrameFlag)
            break;
        *pOut++ = BYTE(p[1] ^ kEscapeXor);
        p += 2;
    }
    rp = p;
    rpOut = pOut;
}

// The first byte in [p, pEnd) that is 0x7E or 0x7D, or pEnd.
inline const BYTE* FindFlagOrEscape(const BYTE* p, const BYTE* pEnd) {
    while (size_t(pEnd - p) >= kScanBlock) {
        const size_t i = FindInBlock(p);
        if (i < kScanBlock)
            return p + i;
        p += kScanBlock;
    }
    while (p < pEnd && *p != kFrameFlag && *p != kFrameEscape)
        ++p;
    return p;
}

// Writes n package bytes escaped (0x7E -> 7D 5E, 0x7D -> 7D 5D) at pOut, which has room for
// 2 * n bytes; returns the end of what was written. Blocks are copied whole before their
// first special byte is looked at; while a block of input is left, the output has at least
// two blocks of room, so the blind copy never writes past 2 * n.
inline BYTE* EscapeBytes(BYTE* pOut, const BYTE* pIn, size_t n) {
    const BYTE* const pEnd = pIn + n;
    while (size_t(pEnd - pIn) >= kScanBlock) {
        const size_t i = CopyAndFindInBlock(pOut, pIn);
        pIn += i;
        pOut += i;
        if (i == kScanBlock)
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
