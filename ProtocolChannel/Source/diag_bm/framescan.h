// Byte work shared by the Diag and BM framing: finding flag and escape bytes a block at a
// time, unescaping and escaping runs of package bytes, and the wire's 16- and 32-bit fields.
//
// Finding a frame's end and unescaping have three kernels each: 8-byte words (any
// processor), SSE2 (every x86-64) and AVX2 (chosen at run time where the processor has it;
// diagpackage_avx2.cpp); escaping has the first two. The entry points below pick the widest
// one that pc::sys::CpuFeatures() allows, so a test can run each.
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

// Decoding takes a frame in two passes over bytes that are still in the first-level cache:
// FindFrameEnd finds where the frame ends and whether it holds an escape, then the package
// bytes are copied once, straight to where they stay, by memcpy or by UnescapeRun.
struct FrameEnd {
    const BYTE* pFlag; // the first flag, or the end of the input
    bool bEscapes;     // an escape comes before it (may be true without one, never false with)
};

// Bytes that FindShortFrameEnd looks at, and that a short package is copied in.
constexpr size_t kShortFrame = 32;

// True when the run [pBegin, pEnd), read from its start, ends in an escape whose partner
// lies past it: an odd number of escapes in a row at its end.
inline bool EndsInEscape(const BYTE* pBegin, const BYTE* pEnd) {
    const BYTE* p = pEnd;
    while (p > pBegin && p[-1] == kFrameEscape)
        --p;
    return (pEnd - p) % 2 != 0;
}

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

// The bytes before the end; seen: an escape came before p.
inline FrameEnd FindFrameEndBytes(const BYTE* p, const BYTE* pEnd, bool bSeen) {
    for (; p < pEnd && *p != kFrameFlag; ++p)
        bSeen |= *p == kFrameEscape;
    return {p, bSeen};
}

inline FrameEnd FindFrameEndWords(const BYTE* p, const BYTE* pEnd) {
    uint64_t seen = 0;
    for (; size_t(pEnd - p) >= kWordBlock; p += kWordBlock) {
        const uint64_t v = LoadLittle64(p);
        const uint64_t escapes = ByteMask(v, kFrameEscape);
        if (const uint64_t flags = ByteMask(v, kFrameFlag)) {
            // The lowest mark of each is exact: an escape marked below the flag is real.
            const unsigned nFlag = unsigned(std::countr_zero(flags));
            return {p + nFlag / 8, (seen | (escapes & ((uint64_t(1) << nFlag) - 1))) != 0};
        }
        seen |= escapes;
    }
    return FindFrameEndBytes(p, pEnd, seen != 0);
}

inline BYTE* UnescapeRunBytes(BYTE* pOut, const BYTE* p, const BYTE* pEnd) {
    while (p < pEnd) {
        if (*p == kFrameEscape) {
            *pOut++ = BYTE(p[1] ^ kEscapeXor);
            p += 2;
        } else {
            *pOut++ = *p++;
        }
    }
    return pOut;
}

// Whole blocks copied, each up to its first escape, which is taken on its own (a branch per
// escape). The output never runs ahead of the input, so a block's copy stays in the room.
template <size_t kBlock, size_t (*CopyAndFind)(BYTE*, const BYTE*)>
inline BYTE* UnescapeRunBlockwise(BYTE* pOut, const BYTE* p, const BYTE* pEnd) {
    while (size_t(pEnd - p) >= kBlock) {
        const size_t i = CopyAndFind(pOut, p);
        p += i;
        pOut += i;
        if (i == kBlock)
            continue;
        *pOut++ = BYTE(p[1] ^ kEscapeXor);
        p += 2;
    }
    return UnescapeRunBytes(pOut, p, pEnd);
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

inline FrameEnd FindFrameEndSse2(const BYTE* p, const BYTE* pEnd) {
    uint32_t seen = 0;
    for (; size_t(pEnd - p) >= kSse2Block; p += kSse2Block) {
        const __m128i v0 = Load16(p);
        const __m128i v1 = Load16(p + 16);
        const uint32_t escapes = ByteMask16(v0, kFrameEscape) | ByteMask16(v1, kFrameEscape) << 16;
        if (const uint32_t flags = ByteMask16(v0, kFrameFlag) | ByteMask16(v1, kFrameFlag) << 16) {
            const unsigned nFlag = unsigned(std::countr_zero(flags));
            return {p + nFlag, (seen | (escapes & ((uint64_t(1) << nFlag) - 1))) != 0};
        }
        seen |= escapes;
    }
    return FindFrameEndBytes(p, pEnd, seen != 0);
}

// AVX2 (diagpackage_avx2.cpp).
FrameEnd FindFrameEndAvx2(const BYTE* p, const BYTE* pEnd);
BYTE* UnescapeRunAvx2(BYTE* pOut, const BYTE* p, const BYTE* pEnd);
#endif

} // namespace detail

// FindFrameEnd for a frame that ends within the 32 bytes at p (which must be there): true,
// with its end, when it does.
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
    rEnd = detail::FindFrameEndWords(p, p + kShortFrame);
    return rEnd.pFlag != p + kShortFrame;
#endif
}

// Where the frame whose package bytes start at p ends, within [p, pEnd).
inline FrameEnd FindFrameEnd(const BYTE* p, const BYTE* pEnd) {
    FrameEnd end;
    if (size_t(pEnd - p) >= kShortFrame && FindShortFrameEnd(p, end))
        return end; // without a call
#if defined(PC_FRAMESCAN_X86)
    const uint32_t dwFeatures = sys::CpuFeatures();
    if (dwFeatures & sys::kCpuAvx2)
        return detail::FindFrameEndAvx2(p, pEnd);
    if (dwFeatures & sys::kCpuSse2)
        return detail::FindFrameEndSse2(p, pEnd);
#endif
    return detail::FindFrameEndWords(p, pEnd);
}

// Unescapes the package bytes [p, pEnd): a run without a flag that does not end in an escape
// (EndsInEscape is false). pOut has room for pEnd - p bytes. Returns the end of the output.
inline BYTE* UnescapeRun(BYTE* pOut, const BYTE* p, const BYTE* pEnd) {
#if defined(PC_FRAMESCAN_X86)
    const uint32_t dwFeatures = sys::CpuFeatures();
    if (dwFeatures & sys::kCpuAvx2)
        return detail::UnescapeRunAvx2(pOut, p, pEnd);
    if (dwFeatures & sys::kCpuSse2)
        return detail::UnescapeRunBlockwise<detail::kSse2Block, detail::CopyAndFindInSse2Block>(
            pOut, p, pEnd);
#endif
    return detail::UnescapeRunBlockwise<detail::kWordBlock, detail::CopyAndFindInWord>(pOut, p,
                                                                                       pEnd);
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
