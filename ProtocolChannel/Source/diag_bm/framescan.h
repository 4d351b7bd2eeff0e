// SPDX-License-Identifier: Apache-2.0
// Byte work shared by the Diag and BM framing: finding flag and escape bytes a block at a
// time, unescaping and escaping runs of package bytes, and the wire's 16- and 32-bit fields.
//
// Decoding's scan-copy has three kernels: 8-byte words (any processor), SSE2 (every x86-64)
// and AVX2 (chosen at run time where the processor has it; diagpackage_avx2.cpp); escaping
// has the first two. The entry points below pick the widest one that pc::sys::CpuFeatures()
// allows, so a test can run each.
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

namespace pc::codec {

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

} // namespace detail

// Decoding reads each package byte once: ScanCopy finds flags and escapes and copies the
// runs between them, unescaped, straight to where the package stays.
struct ScanStop {
    const BYTE* pIn; // the first byte not taken (below)
    BYTE* pOut;      // the end of what was written
};

// Bytes that FindShortFrameEnd looks at, and that a short package is copied in.
constexpr size_t kShortFrame = 32;
// The room past a run's last byte that lets ScanCopy take the run in whole blocks.
constexpr size_t kScanBlock = 32;

// A frame's end found within the 32 bytes at its start (FindShortFrameEnd).
struct FrameEnd {
    const BYTE* pFlag; // the first flag
    bool bEscapes;     // an escape comes before it
};

namespace detail {

constexpr size_t kWordBlock = 8;

// High bit set in every byte of v equal to by. Only the lowest marked byte is exact (the
// borrow can mark bytes above a true match), which is all a search needs.
inline uint64_t ByteMask(uint64_t v, BYTE by) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    const uint64_t x = v ^ (kOnes * by);
    return (x - kOnes) & ~x & (kOnes * 0x80);
}

inline size_t FindInWord(const BYTE* p) {
    const uint64_t v = LoadLittle64(p);
    const uint64_t m = ByteMask(v, kFrameFlag) | ByteMask(v, kFrameEscape);
    return m ? size_t(std::countr_zero(m) >> 3) : kWordBlock;
}

inline size_t CopyAndFindInWord(BYTE* pOut, const BYTE* p) {
    std::memcpy(pOut, p, kWordBlock);
    return FindInWord(p);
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

// The package bytes from p on, one at a time, while input and room last: how every kernel
// takes the bytes that are too few for its blocks.
inline ScanStop ScanCopyBytes(BYTE* pOut, BYTE* const pOutEnd, const BYTE* p,
                              const BYTE* const pEnd) {
    while (p < pEnd && pOut < pOutEnd) {
        const BYTE by = *p;
        if (by == kFrameFlag)
            break;
        if (by == kFrameEscape) {
            if (p + 1 == pEnd || p[1] == kFrameFlag)
                break;
            *pOut++ = BYTE(p[1] ^ kEscapeXor);
            p += 2;
        } else {
            *pOut++ = by;
            ++p;
        }
    }
    return {p, pOut};
}

// Whole blocks copied up to their first flag or escape; an escape with its partner taken on
// its own, with a branch. kBlock bytes of input and of room at the start of each block.
template <size_t kBlock, size_t (*CopyAndFind)(BYTE*, const BYTE*)>
inline ScanStop ScanCopyBlockwise(BYTE* pOut, BYTE* const pOutEnd, const BYTE* p,
                                  const BYTE* const pEnd) {
    while (size_t(pEnd - p) >= kBlock && size_t(pOutEnd - pOut) >= kBlock) {
        const size_t i = CopyAndFind(pOut, p);
        p += i;
        pOut += i;
        if (i == kBlock)
            continue;
        // The room left is at least one byte, the partner's, since i < kBlock.
        if (*p == kFrameFlag || p + 1 == pEnd || p[1] == kFrameFlag)
            return {p, pOut};
        *pOut++ = BYTE(p[1] ^ kEscapeXor);
        p += 2;
    }
    return ScanCopyBytes(pOut, pOutEnd, p, pEnd);
}

#if defined(PC_FRAMESCAN_X86)
constexpr size_t kSse2Block = 32;

inline __m128i Load16(const BYTE* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline uint32_t ByteMask16(__m128i v, BYTE by) {
    return uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(by)))));
}

inline uint32_t SpecialMask(__m128i v) {
    return ByteMask16(v, kFrameFlag) | ByteMask16(v, kFrameEscape);
}

inline size_t FirstIndex(uint32_t m) {
    return m ? size_t(std::countr_zero(m)) : kSse2Block;
}

// Index of the first 0x7E or 0x7D among the 32 bytes at p, or 32; all 32 bytes are copied
// to pOut whatever the index.
inline size_t CopyAndFindInSse2Block(BYTE* pOut, const BYTE* p) {
    const __m128i v0 = Load16(p);
    const __m128i v1 = Load16(p + 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut), v0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + 16), v1);
    return FirstIndex(SpecialMask(v0) | SpecialMask(v1) << 16);
}

// AVX2 (diagpackage_avx2.cpp): bDense picks the branch-free step for blocks with escapes.
ScanStop ScanCopyAvx2(BYTE* pOut, BYTE* pOutEnd, const BYTE* p, const BYTE* pEnd, bool bDense);
#endif

} // namespace detail

// Whether the frame whose package bytes start at p ends within the 32 bytes there (which
// must be readable): true, with its end, when it does.
inline bool FindShortFrameEnd(const BYTE* p, FrameEnd& rEnd) {
#if defined(PC_FRAMESCAN_X86)
    const __m128i v0 = detail::Load16(p);
    const __m128i v1 = detail::Load16(p + 16);
    const uint32_t flags = detail::ByteMask16(v0, kFrameFlag) | detail::ByteMask16(v1, kFrameFlag)
                                                                    << 16;
    if (!flags)
        return false;
    const uint32_t escapes =
        detail::ByteMask16(v0, kFrameEscape) | detail::ByteMask16(v1, kFrameEscape) << 16;
    const unsigned nFlag = unsigned(std::countr_zero(flags));
    rEnd = {p + nFlag, (escapes & ((uint64_t(1) << nFlag) - 1)) != 0};
    return true;
#else
    uint64_t seen = 0;
    for (size_t i = 0; i < kShortFrame; i += detail::kWordBlock) {
        const uint64_t v = detail::LoadLittle64(p + i);
        const uint64_t escapes = detail::ByteMask(v, kFrameEscape);
        if (const uint64_t flags = detail::ByteMask(v, kFrameFlag)) {
            // The lowest mark of each is exact: an escape marked below the flag is real.
            const unsigned nFlag = unsigned(std::countr_zero(flags));
            rEnd = {p + i + nFlag / 8, (seen | (escapes & ((uint64_t(1) << nFlag) - 1))) != 0};
            return true;
        }
        seen |= escapes;
    }
    return false;
#endif
}

// Where the flags and the escapes are among the 64 bytes at p (which must be readable): bit i
// of each mask for the byte at p + i. A walk over many short frames reads a block once and
// then steps from flag to flag in the masks, instead of loading and comparing at each frame.
struct BlockMasks {
    uint64_t flags;
    uint64_t escapes;
};
constexpr size_t kMaskBlock = 64;

inline BlockMasks FindInBlock(const BYTE* p) {
#if defined(PC_FRAMESCAN_X86)
    uint64_t flags = 0;
    uint64_t escapes = 0;
    for (size_t i = 0; i < kMaskBlock; i += 16) {
        const __m128i v = detail::Load16(p + i);
        flags |= uint64_t(detail::ByteMask16(v, kFrameFlag)) << i;
        escapes |= uint64_t(detail::ByteMask16(v, kFrameEscape)) << i;
    }
    return {flags, escapes};
#else
    // Exact per byte (no borrow between bytes), then the high bits gathered into 8 bits.
    const auto exact = [](uint64_t v, BYTE by) {
        constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
        const uint64_t x = v ^ (0x0101010101010101ull * by);
        const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        return (((zero >> 7) * 0x0102040810204080ull) >> 56) & 0xFF;
    };
    BlockMasks masks{0, 0};
    for (size_t i = 0; i < kMaskBlock; i += detail::kWordBlock) {
        const uint64_t v = detail::LoadLittle64(p + i);
        masks.flags |= exact(v, kFrameFlag) << i;
        masks.escapes |= exact(v, kFrameEscape) << i;
    }
    return masks;
#endif
}

// How often escapes came in the bytes scanned of late, over a window of some kilobytes:
// where they come more often than one in kDenseGap bytes, a branch for each (which is taken
// at random) costs more than a step that takes any number of them without one.
class CScanHistory {
public:
    bool Dense() const { return m_dwEscapes * kDenseGap > m_dwBytes; }
    void Add(size_t nBytes, size_t nEscapes) {
        m_dwBytes += uint32_t(nBytes);
        m_dwEscapes += uint32_t(nEscapes);
        if (m_dwBytes > kWindow) {
            m_dwBytes /= 2;
            m_dwEscapes /= 2;
        }
    }

private:
    static constexpr uint32_t kDenseGap = 256;
    static constexpr uint32_t kWindow = 8192;
    uint32_t m_dwBytes = 0;
    uint32_t m_dwEscapes = 0;
};

// Copies the package bytes from p on to pOut, unescaped, and stops at the first byte it does
// not take: a flag; an escape that is the input's last byte or is followed by a flag; or, when
// the room [pOut, pOutEnd) is full, the next byte, whatever it is (the caller tells these
// apart in this order). Nothing is written at or past pOutEnd, nothing read at or past pEnd.
// The history of escapes is kept up to date for the AVX2 kernel's choice of step.
inline ScanStop ScanCopy(BYTE* pOut, BYTE* pOutEnd, const BYTE* p, const BYTE* pEnd,
                         CScanHistory& history) {
    ScanStop stop;
#if defined(PC_FRAMESCAN_X86)
    const uint32_t dwFeatures = sys::CpuFeatures();
    if (dwFeatures & sys::kCpuAvx2)
        stop = detail::ScanCopyAvx2(pOut, pOutEnd, p, pEnd, history.Dense());
    else if (dwFeatures & sys::kCpuSse2)
        stop = detail::ScanCopyBlockwise<detail::kSse2Block, detail::CopyAndFindInSse2Block>(
            pOut, pOutEnd, p, pEnd);
    else
#endif
        stop = detail::ScanCopyBlockwise<detail::kWordBlock, detail::CopyAndFindInWord>(
            pOut, pOutEnd, p, pEnd);
    // Each escape taken leaves out one byte.
    const size_t nIn = size_t(stop.pIn - p);
    history.Add(nIn, nIn - size_t(stop.pOut - pOut));
    return stop;
}

// Writes n package bytes escaped (0x7E -> 7D 5E, 0x7D -> 7D 5D) at pOut, which has room for
// 2 * n bytes; returns the end of what was written. Blocks are copied whole before their
// first special byte is looked at; while a block of input is left, the output has at least
// two blocks of room, so the blind copy never writes past 2 * n.
inline BYTE* EscapeBytes(BYTE* pOut, const BYTE* pIn, size_t n) {
#if defined(PC_FRAMESCAN_X86)
    // Escapes in random payloads are rare (one byte in 128): a branch for each costs less
    // than any branch-free scheme tried (measured against the AVX2 one that unescaping uses).
    if (sys::CpuHas(sys::kCpuSse2))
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

} // namespace pc::codec

#endif // PC_DIAG_BM_FRAMESCAN_H
