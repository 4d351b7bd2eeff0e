// SPDX-License-Identifier: Apache-2.0
// Simple decoders of Diag framing to measure the codec against, each written here as well as
// such a decoder is written, none of them checking anything but the minimum frame length:
//   CMemchrDecoder  memchr for the next escape and the next flag (each looked for again only
//                   once passed), memcpy of the run before the nearer one;
//   CAvx2Decoder    an AVX2 scan for either byte, 64 then 32 bytes a step, memcpy of the run;
//   CNaiveDecoder   one byte at a time.
// Every one writes each package into one package buffer that it reuses (no allocation, no
// queue) and hands it to its sink, which sees the package's bytes and size. Every flag
// delimits; what lies between two flags is a package when it has at least 8 bytes. Enough
// for well-formed streams, which is all they are given.
#ifndef PC_BENCH_DIAG_PEERS_H
#define PC_BENCH_DIAG_PEERS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define PC_PEERS_AVX2 1
#endif

namespace pcbench {

constexpr uint8_t kPeerFlag = 0x7E;
constexpr uint8_t kPeerEscape = 0x7D;
constexpr size_t kPeerMinPackage = 8;
// The package buffer: the largest package and a block of room for a blind copy.
constexpr size_t kPeerBufferSize = 65536 + 64;

// What the benchmark's timed passes hand packages to: a count and a sum of sizes, which
// the compiler cannot drop.
struct CountingSink {
    size_t nPackages = 0;
    size_t nBytes = 0;
    void operator()(const uint8_t*, size_t n) {
        ++nPackages;
        nBytes += n;
    }
};

// The state every peer carries from one chunk to the next.
class CPeerBase {
protected:
    CPeerBase() : m_buffer(kPeerBufferSize) {}
    template <class Sink> void EndPackage(Sink& sink) {
        if (m_nOut >= kPeerMinPackage)
            sink(m_buffer.data(), m_nOut);
        m_nOut = 0;
    }
    std::vector<uint8_t> m_buffer;
    size_t m_nOut = 0;      // bytes of the package so far
    bool m_bEscape = false; // the chunk before ended in an escape
};

class CMemchrDecoder : public CPeerBase {
public:
    template <class Sink> void Chunk(const uint8_t* p, const uint8_t* const pEnd, Sink& sink) {
        uint8_t* const pOut = m_buffer.data();
        if (m_bEscape && p < pEnd) {
            m_bEscape = false;
            pOut[m_nOut++] = uint8_t(*p++ ^ 0x20);
        }
        const uint8_t* pEsc = Find(p, pEnd, kPeerEscape);
        const uint8_t* pFlag = Find(p, pEnd, kPeerFlag);
        while (p < pEnd) {
            if (pEsc < p)
                pEsc = Find(p, pEnd, kPeerEscape);
            if (pFlag < p)
                pFlag = Find(p, pEnd, kPeerFlag);
            const uint8_t* q = pEsc < pFlag ? pEsc : pFlag;
            std::memcpy(pOut + m_nOut, p, size_t(q - p));
            m_nOut += size_t(q - p);
            p = q;
            if (q == pEnd)
                break;
            if (q == pFlag) {
                EndPackage(sink);
                p = q + 1;
            } else if (q + 1 == pEnd) {
                m_bEscape = true;
                p = pEnd;
            } else {
                pOut[m_nOut++] = uint8_t(q[1] ^ 0x20);
                p = q + 2;
            }
        }
    }

private:
    static const uint8_t* Find(const uint8_t* p, const uint8_t* pEnd, uint8_t byWhat) {
        const void* pHit = std::memchr(p, byWhat, size_t(pEnd - p));
        return pHit ? static_cast<const uint8_t*>(pHit) : pEnd;
    }
};

class CNaiveDecoder : public CPeerBase {
public:
    template <class Sink> void Chunk(const uint8_t* p, const uint8_t* const pEnd, Sink& sink) {
        uint8_t* const pOut = m_buffer.data();
        size_t n = m_nOut;
        bool bEscape = m_bEscape;
        for (; p < pEnd; ++p) {
            const uint8_t by = *p;
            if (by == kPeerFlag) {
                if (n >= kPeerMinPackage)
                    sink(pOut, n);
                n = 0;
                bEscape = false;
            } else if (bEscape) {
                pOut[n++ & 0xFFFF] = uint8_t(by ^ 0x20);
                bEscape = false;
            } else if (by == kPeerEscape) {
                bEscape = true;
            } else {
                pOut[n++ & 0xFFFF] = by;
            }
        }
        m_nOut = n;
        m_bEscape = bEscape;
    }
};

#if defined(PC_PEERS_AVX2)
#define PC_PEER_AVX2 __attribute__((target("avx2,bmi")))

class CAvx2Decoder : public CPeerBase {
public:
    template <class Sink>
    PC_PEER_AVX2 void Chunk(const uint8_t* p, const uint8_t* const pEnd, Sink& sink) {
        uint8_t* const pOut = m_buffer.data();
        if (m_bEscape && p < pEnd) {
            m_bEscape = false;
            pOut[m_nOut++] = uint8_t(*p++ ^ 0x20);
        }
        while (p < pEnd) {
            const uint8_t* q = FindSpecial(p, pEnd);
            std::memcpy(pOut + m_nOut, p, size_t(q - p));
            m_nOut += size_t(q - p);
            if (q == pEnd)
                break;
            if (*q == kPeerFlag) {
                EndPackage(sink);
                p = q + 1;
            } else if (q + 1 == pEnd) {
                m_bEscape = true;
                break;
            } else {
                pOut[m_nOut++] = uint8_t(q[1] ^ 0x20);
                p = q + 2;
            }
        }
    }

private:
    PC_PEER_AVX2 static uint32_t Special(__m256i v) {
        const __m256i vHit =
            _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(char(kPeerFlag))),
                            _mm256_cmpeq_epi8(v, _mm256_set1_epi8(char(kPeerEscape))));
        return uint32_t(_mm256_movemask_epi8(vHit));
    }
    PC_PEER_AVX2 static __m256i Load(const uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    // The first flag or escape at or after p, or pEnd.
    PC_PEER_AVX2 static const uint8_t* FindSpecial(const uint8_t* p, const uint8_t* pEnd) {
        for (; pEnd - p >= 64; p += 64) {
            const uint64_t m = Special(Load(p)) | uint64_t(Special(Load(p + 32))) << 32;
            if (m)
                return p + _tzcnt_u64(m);
        }
        for (; pEnd - p >= 32; p += 32)
            if (const uint32_t m = Special(Load(p)))
                return p + _tzcnt_u32(m);
        for (; p < pEnd; ++p)
            if (*p == kPeerFlag || *p == kPeerEscape)
                return p;
        return pEnd;
    }
};
#endif

} // namespace pcbench

#endif // PC_BENCH_DIAG_PEERS_H
