// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the fuzz targets: reading the input front to back, failing loudly, the
// step language in which the decode targets describe a received byte stream, and the choice
// of the codecs' kernels.
#ifndef PC_FUZZ_FUZZSUPPORT_H
#define PC_FUZZ_FUZZSUPPORT_H

#include "platform/cpu.h"
#include "support/codec_test_util.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pcfuzz {

using Bytes = std::vector<uint8_t>;

// A broken property stops the run with a message; libFuzzer keeps the input that did it.
[[noreturn]] inline void Fail(const char* lpszFile, int nLine, const char* lpszWhat) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", lpszFile, nLine, lpszWhat);
    std::fflush(stderr);
    std::abort();
}

#define PCFUZZ_CHECK(cond)                                                                         \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::pcfuzz::Fail(__FILE__, __LINE__, #cond);                                             \
    } while (0)

// The input, read front to back. Reads past the end give zeros, so every input is usable.
class CInput {
public:
    CInput(const uint8_t* pData, size_t nSize) : m_p(pData), m_nLeft(nSize) {}

    size_t Left() const { return m_nLeft; }
    bool Empty() const { return m_nLeft == 0; }

    uint8_t Byte() {
        if (m_nLeft == 0)
            return 0;
        --m_nLeft;
        return *m_p++;
    }
    uint16_t Word() { return uint16_t(Byte() | Byte() << 8); }
    uint32_t Dword() { return uint32_t(Word()) | uint32_t(Word()) << 16; }

    // Up to n bytes appended to out (fewer at the end of the input).
    size_t Take(size_t n, Bytes& out) {
        if (n > m_nLeft)
            n = m_nLeft;
        out.insert(out.end(), m_p, m_p + n);
        m_p += n;
        m_nLeft -= n;
        return n;
    }

private:
    const uint8_t* m_p;
    size_t m_nLeft;
};

// One step of a decode script.
struct Step {
    enum Kind { kChunk, kReset, kEndian, kSwitchRequest, kPackageMode, kDrain };
    Kind eKind = kChunk;
    uint32_t dwValue = 0; // kEndian: the property value; kSwitchRequest: see below; kDrain: count
    Bytes chunk;          // kChunk: the bytes, never empty
};

// The largest chunk a repeat may build: enough to overrun the 64 KiB frame buffer twice.
constexpr size_t kMaxChunk = 200000;

// Reads the next step; false at the end of the input.
//   00-BF      a chunk of op+1 bytes from the input
//   C0-DF      a chunk of Word()+1 bytes from the input
//   E0-EF      a repeated chunk: Byte()+1 bytes from the input, (Byte()+1) * (op-E0+1) times
//   F0         Reset
//   F1         property 0 := (Byte() & 1) * 256 + order; order is the next Byte() % 3, or
//              its low four bits when it is F0 or above (orders above 2 read as little-endian)
//   F2         encode a raw-mode switch request; Byte() % 4: 0 no payload, 1 payload 0,
//              2 payload 1, 3 payload Byte()
//   F3         property 256 := Byte() & 1
//   F4         take Byte() % 20 packages
//   F5-FE      a chunk of op-F4 bytes from the input
//   FF         the rest of the input as one chunk
inline bool NextStep(CInput& in, Step& step) {
    for (;;) {
        if (in.Empty())
            return false;
        const uint8_t byOp = in.Byte();
        step.chunk.clear();
        step.dwValue = 0;
        step.eKind = Step::kChunk;
        size_t nLength = 0;
        if (byOp <= 0xBF) {
            nLength = size_t(byOp) + 1;
        } else if (byOp <= 0xDF) {
            nLength = size_t(in.Word()) + 1;
        } else if (byOp <= 0xEF) {
            Bytes unit;
            in.Take(size_t(in.Byte()) + 1, unit);
            size_t nTimes = (size_t(in.Byte()) + 1) * (size_t(byOp - 0xE0) + 1);
            if (unit.empty())
                continue;
            while (nTimes-- > 0 && step.chunk.size() + unit.size() <= kMaxChunk)
                step.chunk.insert(step.chunk.end(), unit.begin(), unit.end());
            return true;
        } else if (byOp == 0xF0) {
            step.eKind = Step::kReset;
            return true;
        } else if (byOp == 0xF1) {
            const uint8_t byHigh = in.Byte();
            const uint8_t byLow = in.Byte();
            // Mostly the three real orders; now and then an odd value, read as little-endian.
            const uint8_t byOrder = byLow >= 0xF0 ? uint8_t(byLow & 0x0F) : uint8_t(byLow % 3);
            step.eKind = Step::kEndian;
            step.dwValue = uint32_t(byHigh & 1) * 256 + byOrder;
            return true;
        } else if (byOp == 0xF2) {
            step.eKind = Step::kSwitchRequest;
            const uint8_t byChoice = in.Byte() % 4;
            step.dwValue = byChoice == 3 ? 0x100u | in.Byte() : byChoice;
            return true;
        } else if (byOp == 0xF3) {
            step.eKind = Step::kPackageMode;
            step.dwValue = in.Byte() & 1u;
            return true;
        } else if (byOp == 0xF4) {
            step.eKind = Step::kDrain;
            step.dwValue = in.Byte() % 20u;
            return true;
        } else if (byOp < 0xFF) {
            nLength = size_t(byOp - 0xF4);
        } else {
            nLength = in.Left();
        }
        in.Take(nLength, step.chunk);
        if (!step.chunk.empty())
            return true;
    }
}

// The payload of the raw-mode switch request that a kSwitchRequest step asks for: -1 for
// none, otherwise the first payload byte.
inline int SwitchPayload(uint32_t dwValue) {
    switch (dwValue) {
    case 0:
        return -1;
    case 1:
        return 0;
    case 2:
        return 1;
    default:
        return int(dwValue & 0xFF);
    }
}

// Where a decode target hands each chunk to the codec: at the next of 64 offsets in a buffer
// of its own (so that the kernels meet every alignment), with flags around it, which a read
// past either end would find.
class CAlignedChunks {
public:
    const uint8_t* Place(const Bytes& chunk) {
        const size_t nOffset = (m_nChunks++ * 29) % 64;
        m_buffer.assign(nOffset + chunk.size() + 64, 0x7E);
        std::memcpy(m_buffer.data() + nOffset, chunk.data(), chunk.size());
        return m_buffer.data() + nOffset;
    }

private:
    size_t m_nChunks = 0;
    Bytes m_buffer;
};

// Frames built the plain way and packages taken out: the tests' own helpers.
using pctest::Frame;
using pctest::TakeAll;

// Which kernels the codecs may use for one input (bits of a settings byte): 0 and 3 the
// widest the processor has, 1 at most SSE2, 2 the portable words; the widest again when the
// input is done.
class CKernelChoice {
public:
    explicit CKernelChoice(unsigned nChoice) {
        static const uint32_t kMasks[] = {~0u, pc::sys::kCpuSse2, 0u, ~0u};
        pc::sys::LimitCpuFeatures(kMasks[nChoice & 3]);
    }
    ~CKernelChoice() { pc::sys::LimitCpuFeatures(~0u); }
    CKernelChoice(const CKernelChoice&) = delete;
    CKernelChoice& operator=(const CKernelChoice&) = delete;
};

} // namespace pcfuzz

#endif // PC_FUZZ_FUZZSUPPORT_H
