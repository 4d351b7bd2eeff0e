// SPDX-License-Identifier: Apache-2.0
// The fast decoders against the byte-by-byte reference decoder (support/): random streams
// of good and bad frames, garbage, escapes and overlong frames, in random chunkings, in
// both byte orders, with order detection, raw-mode switches and the unframed mode. Every
// package, the statistics and the byte orders must agree after every chunk, on every kernel
// level the processor has (AVX2, SSE2 blocks, portable words), each chunk at another
// alignment.
#include "diag_bm/bmpackage.h"
#include "diag_bm/diagpackage.h"

#include "constants.h"
#include "protochan/packageheap.h"
#include "records.h"
#include "support/codec_test_util.h"
#include "support/diag_reference_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>

using namespace pctest;

namespace {

class CStreamGenerator {
public:
    explicit CStreamGenerator(uint64_t nSeed) : m_rng(nSeed) {}

    uint32_t Below(uint32_t n) { return uint32_t(m_rng() % n); }
    bool OneIn(uint32_t n) { return Below(n) == 0; }

    Bytes RandomBytes(size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = uint8_t(m_rng());
        return b;
    }

    // Payload bytes with flags and escapes now and then, or (now and then) one in three,
    // so that blocks of many escapes come too.
    Bytes Payload(size_t n) {
        Bytes b = RandomBytes(n);
        const uint32_t nOneIn = OneIn(8) ? 3 : 40;
        for (auto& x : b)
            if (OneIn(nOneIn))
                x = OneIn(2) ? 0x7E : 0x7D;
        return b;
    }

    size_t PayloadSize() {
        switch (Below(20)) {
        case 0:
            return Below(3000);
        case 2: // lengths both byte orders read alike (0x0101, 0x0202, ...) for Diag and BM
            return 257 * (1 + Below(3)) - (OneIn(2) ? 8 : 0);
        case 1:
            return OneIn(30) ? 65536 + Below(3000) : Below(300); // rarely overlong
        default:
            return Below(40);
        }
    }

    // A length field that is right in one of the ways the decoder accepts, or wrong.
    uint16_t LengthField(size_t nTrue, size_t nHeader, bool bBig) {
        uint16_t w;
        switch (Below(12)) {
        case 0:
            w = 0;
            break;
        case 1:
            w = 7;
            break;
        case 2:
            w = 8;
            break;
        case 3:
            w = uint16_t(nTrue - nHeader);
            break; // the raw type's way
        case 4:
            w = 0xFFFF;
            break;
        case 5:
            w = uint16_t(m_rng());
            break;
        case 6:
            bBig = !bBig;
            w = uint16_t(nTrue);
            break; // the other order
        default:
            w = uint16_t(nTrue);
            break;
        }
        return bBig ? uint16_t(w >> 8 | w << 8) : w; // as stored little-endian
    }

    Bytes DiagPackage(bool bBig) {
        static const uint8_t kTypes[] = {0x3B, 10, 33, 0xFF, 0x62, 0, 0x7E, 0x7D};
        const uint8_t byType = OneIn(3) ? uint8_t(m_rng()) : kTypes[Below(sizeof kTypes)];
        uint8_t bySubtype = byType == 0x62 && !OneIn(4) ? 1 : uint8_t(m_rng());
        Bytes payload = byType == 0x62 && OneIn(2) ? Bytes(Below(3), uint8_t(Below(2)))
                                                   : Payload(PayloadSize());
        Bytes p(8);
        const uint32_t dwSn = uint32_t(m_rng());
        std::memcpy(p.data(), &dwSn, 4);
        const uint16_t wField = LengthField(payload.size() + 8, 8, bBig);
        p[4] = uint8_t(wField);
        p[5] = uint8_t(wField >> 8);
        p[6] = byType;
        p[7] = bySubtype;
        Append(p, payload);
        return p;
    }

    Bytes BmPackage(bool bBig, bool bCrc) {
        Bytes p(4);
        const uint16_t wType = uint16_t(m_rng());
        p[0] = uint8_t(wType);
        p[1] = uint8_t(wType >> 8);
        Bytes payload = Payload(PayloadSize());
        if (!OneIn(5) && payload.size() % 2)
            payload.push_back(0);
        const uint16_t wField = LengthField(payload.size() + 4, 4, bBig);
        p[2] = uint8_t(wField);
        p[3] = uint8_t(wField >> 8);
        Append(p, payload);
        const bool bCheckBig = OneIn(4) ? !bBig : bBig;
        uint16_t wCheck = bCrc ? ReferenceCrc16(p.data(), p.size())
                               : ReferenceChecksum(p.data(), p.size(), bCheckBig);
        if (OneIn(6))
            wCheck ^= uint16_t(1 << Below(16)); // a damaged check value
        if (bCrc || bCheckBig) {
            p.push_back(uint8_t(wCheck >> 8));
            p.push_back(uint8_t(wCheck));
        } else {
            p.push_back(uint8_t(wCheck));
            p.push_back(uint8_t(wCheck >> 8));
        }
        return p;
    }

    // A well-formed answer to a raw-mode switch, reporting success (or, now and then, not),
    // sometimes right after a flag and bytes that pass as a frame without its closing flag.
    Bytes SwitchAnswer(bool bBig) {
        Bytes p(9, 0);
        p[bBig ? 5 : 4] = 9;
        p[6] = 0x62;
        p[7] = 1;
        p[8] = OneIn(4) ? 1 : 0;
        Bytes out;
        if (OneIn(3)) {
            out = Frame(DiagPackage(bBig));
            out.pop_back();
        }
        Append(out, Frame(p));
        return out;
    }

    // One piece of a framed stream: mostly frames, some of them damaged, and noise.
    Bytes FramedPiece(const std::function<Bytes()>& makePackage,
                      const std::function<Bytes()>& makeSpecial) {
        switch (Below(16)) {
        case 15:
            return makeSpecial();
        case 0:
            return Payload(Below(60)); // noise with flags and escapes
        case 1:
            return Bytes(1 + Below(3), OneIn(2) ? 0x7E : 0x7D);
        case 2: { // a short frame
            Bytes f = Frame(Payload(Below(8)));
            return f;
        }
        default: {
            Bytes f = Frame(makePackage());
            if (OneIn(8))
                f.erase(f.begin()); // shares the previous closing flag
            if (OneIn(10))
                f.pop_back(); // runs into whatever follows
            else if (OneIn(12))
                f.insert(f.end() - 1, 0x7D); // a lone escape before the closing flag
            if (OneIn(10))
                f.insert(f.begin(), 0x7E);
            if (OneIn(30) && f.size() > 2)
                f[1 + Below(uint32_t(f.size() - 2))] = uint8_t(m_rng()); // a damaged byte
            if (OneIn(20) && f.size() > 2) // an escape whose partner is an escape
                f.insert(f.begin() + 1 + Below(uint32_t(f.size() - 2)), 2, uint8_t(0x7D));
            return f;
        }
        }
    }

    Bytes UnframedPackage(bool bBig) {
        Bytes payload = RandomBytes(OneIn(10) ? Below(2000) : Below(40));
        const uint16_t wLength = OneIn(40) ? uint16_t(Below(8)) : uint16_t(payload.size() + 8);
        Bytes p(8);
        const uint32_t dwSn = uint32_t(m_rng());
        std::memcpy(p.data(), &dwSn, 4);
        p[4] = uint8_t(bBig ? wLength >> 8 : wLength);
        p[5] = uint8_t(bBig ? wLength : wLength >> 8);
        p[6] = uint8_t(m_rng());
        p[7] = uint8_t(m_rng());
        Append(p, payload);
        return p;
    }

    // Cut points: byte by byte, small, large, and right after escape bytes.
    std::vector<Bytes> Chunk(const Bytes& stream) {
        std::vector<Bytes> chunks;
        const uint32_t nStyle = Below(4);
        size_t i = 0;
        while (i < stream.size()) {
            size_t n;
            switch (nStyle) {
            case 0:
                n = 1 + Below(3);
                break;
            case 1:
                n = 1 + Below(64);
                break;
            case 2:
                n = 1 + Below(8192);
                break;
            default: {
                const auto it = std::find(stream.begin() + long(i), stream.end(), uint8_t(0x7D));
                n = it == stream.end() ? stream.size() - i : size_t(it - stream.begin()) - i + 1;
                break;
            }
            }
            n = std::min(n, stream.size() - i);
            chunks.emplace_back(stream.begin() + long(i), stream.begin() + long(i + n));
            i += n;
        }
        return chunks;
    }

    std::mt19937_64 m_rng;
};

// Each seed on each kernel level the processor has.
class DiagCodecDiffTest : public ::testing::TestWithParam<std::tuple<size_t, uint64_t>> {
protected:
    void SetUp() override {
        m_nLiveAtStart = pc::LivePackageBuffers();
        const KernelLevel& level = AllKernelLevels()[std::get<0>(GetParam())];
        if (!KernelLevelRuns(level))
            GTEST_SKIP() << "the processor has no " << level.pszName;
        m_pLimit = std::make_unique<CKernelLimit>(level);
    }
    void TearDown() override {
        m_pLimit.reset();
        EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart);
    }
    static uint64_t Seed() { return std::get<1>(GetParam()); }

    // Feeds one chunk to both and compares everything that can be observed. The codec reads
    // each chunk from another offset in a buffer of its own, so that the kernels meet every
    // alignment (flags around it, which a read past the chunk would find).
    void FeedAndCompare(IProtocolPackage& codec, CDiagReferenceDecoder& ref, const Bytes& chunk,
                        CStreamGenerator& gen) {
        const size_t nOffset = (m_nChunks++ * 29) % 64;
        m_aligned.assign(nOffset + chunk.size() + 64, 0x7E);
        std::copy(chunk.begin(), chunk.end(), m_aligned.begin() + long(nOffset));
        const DWORD dwGot = codec.DecodeData(m_aligned.data() + nOffset, DWORD(chunk.size()));
        const size_t nWant = ref.Decode(chunk.data(), chunk.size());
        ASSERT_EQ(dwGot, nWant) << "queue length";
        DWORD dwStatus = 0, dwEndian = 0;
        ASSERT_TRUE(codec.GetProperty(0, PROP_PACKAGE_STATUS, &dwStatus));
        ASSERT_TRUE(codec.GetProperty(0, PROP_ENDIAN, &dwEndian));
        ASSERT_EQ(dwStatus, ref.Status()) << "statistics";
        ASSERT_EQ(dwEndian, ref.GetEndian()) << "byte orders";
        m_nPackages += TakeAndCompare(codec, ref, gen.OneIn(3) ? 1000000 : int32_t(gen.Below(10)));
    }

    size_t TakeAndCompare(IProtocolPackage& codec, CDiagReferenceDecoder& ref, int32_t nMax) {
        PackageBuffer* apBatch[16];
        size_t nTaken = 0;
        while (nMax > 0) {
            const int32_t nAsk = std::min<int32_t>(nMax, 16);
            const DWORD n = codec.GetPackages(apBatch, nAsk);
            for (DWORD i = 0; i < n; ++i) {
                const Bytes got(apBatch[i]->lpData, apBatch[i]->lpData + apBatch[i]->dwSize);
                apBatch[i]->pfnRelease(apBatch[i]);
                EXPECT_FALSE(ref.queue.empty());
                if (ref.queue.empty())
                    return nTaken;
                EXPECT_EQ(got, ref.queue.front()) << "package " << m_nPackages + nTaken;
                ref.queue.pop_front();
                ++nTaken;
            }
            if (n < DWORD(nAsk))
                break;
            nMax -= nAsk;
        }
        return nTaken;
    }

    int64_t m_nLiveAtStart = 0;
    size_t m_nPackages = 0;
    size_t m_nChunks = 0;
    Bytes m_aligned;
    std::unique_ptr<CKernelLimit> m_pLimit;
};

TEST_P(DiagCodecDiffTest, FramedStreamsAgreeWithTheReference) {
    CStreamGenerator gen(Seed());
    auto pCodec = std::make_unique<CDiagPackage>();
    CDiagReferenceDecoder ref(CDiagReferenceDecoder::Protocol::Diag);
    const DWORD dwEndian = gen.Below(2) * 256 + gen.Below(3);
    ASSERT_TRUE(pCodec->SetProperty(0, PROP_ENDIAN, dwEndian));
    ref.SetEndian(dwEndian);

    for (int nRound = 0; nRound < 30; ++nRound) {
        // Now and then the device is asked again for its order, or to switch raw mode.
        if (gen.OneIn(6)) {
            const DWORD dwNew = gen.Below(2) * 256 + gen.Below(3);
            pCodec->SetProperty(0, PROP_ENDIAN, dwNew);
            ref.SetEndian(dwNew);
        }
        if (gen.OneIn(2)) {
            const int nFirst = int(gen.Below(4)) - 1; // -1: no payload
            const BYTE byPayload = BYTE(nFirst);
            const DiagRequest request{0xFFFFFFFF, WORD(nFirst >= 0), 0x62, 0, &byPayload};
            BYTE* pFrame = nullptr;
            DWORD dwSize = 0;
            if (pCodec->EncodeData(&request, sizeof request, &pFrame, &dwSize) == ENCODE_OK) {
                ref.NoteSwitchRequest(nFirst);
                pCodec->FreeBuffer(pFrame);
            }
        }
        const bool bBig = (ref.byLow == 2 ? gen.Below(2) : ref.byLow) == 1;
        Bytes stream;
        for (int i = 0; i < 25; ++i)
            Append(stream, gen.FramedPiece([&] { return gen.DiagPackage(bBig); },
                                           [&] { return gen.SwitchAnswer(bBig); }));
        for (const Bytes& chunk : gen.Chunk(stream)) {
            FeedAndCompare(*pCodec, ref, chunk, gen);
            if (HasFatalFailure() || HasFailure())
                FAIL() << "seed " << Seed() << " round " << nRound;
        }
        if (gen.OneIn(10)) {
            pCodec->Reset();
            ref.Reset();
        }
    }
    TakeAndCompare(*pCodec, ref, 1 << 30);
    EXPECT_TRUE(ref.queue.empty());
    EXPECT_GT(m_nPackages, 0u);
}

TEST_P(DiagCodecDiffTest, UnframedStreamsAgreeWithTheReference) {
    CStreamGenerator gen(Seed() ^ 0x5555);
    auto pCodec = std::make_unique<CDiagPackage>();
    CDiagReferenceDecoder ref(CDiagReferenceDecoder::Protocol::Diag);
    ASSERT_TRUE(pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
    ref.SetPackageMode(1);
    for (int nRound = 0; nRound < 10; ++nRound) {
        const DWORD dwEndian = gen.Below(2) * 256 + (gen.OneIn(8) ? 2 : gen.Below(2));
        pCodec->SetProperty(0, PROP_ENDIAN, dwEndian);
        ref.SetEndian(dwEndian);
        Bytes stream;
        for (int i = 0; i < 80; ++i)
            Append(stream, gen.UnframedPackage((dwEndian & 0xFF) == 1));
        for (const Bytes& chunk : gen.Chunk(stream)) {
            FeedAndCompare(*pCodec, ref, chunk, gen);
            if (HasFailure())
                FAIL() << "seed " << Seed() << " round " << nRound;
        }
        if (gen.OneIn(4)) {
            pCodec->Reset();
            ref.Reset();
        }
    }
    TakeAndCompare(*pCodec, ref, 1 << 30);
    EXPECT_GT(m_nPackages, 0u);
}

TEST_P(DiagCodecDiffTest, BmStreamsAgreeWithTheReference) {
    CStreamGenerator gen(Seed() ^ 0xB0B0);
    auto pCodec = std::make_unique<CBmPackage>();
    CDiagReferenceDecoder ref(CDiagReferenceDecoder::Protocol::Bm);
    for (int nRound = 0; nRound < 20; ++nRound) {
        if (nRound == 0 || gen.OneIn(5)) {
            const DWORD dwEndian = gen.Below(2) * 256 + gen.Below(3);
            pCodec->SetProperty(0, PROP_ENDIAN, dwEndian);
            ref.SetEndian(dwEndian);
            const bool bCrc = gen.OneIn(2);
            ASSERT_TRUE(pCodec->SetProperty(0, PROP_BM_CHECK_MODE, bCrc));
            ref.SetCheckMode(bCrc);
        }
        const bool bBig = (ref.byLow == 2 ? gen.Below(2) : ref.byLow) == 1;
        Bytes stream;
        for (int i = 0; i < 30; ++i)
            Append(stream,
                   gen.FramedPiece([&] { return gen.BmPackage(bBig, ref.bCheckCrc); },
                                   [&] { return Frame(gen.BmPackage(bBig, ref.bCheckCrc)); }));
        for (const Bytes& chunk : gen.Chunk(stream)) {
            FeedAndCompare(*pCodec, ref, chunk, gen);
            if (HasFailure())
                FAIL() << "seed " << Seed() << " round " << nRound;
        }
    }
    TakeAndCompare(*pCodec, ref, 1 << 30);
    EXPECT_GT(m_nPackages, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DiagCodecDiffTest,
                         ::testing::Combine(::testing::Range<size_t>(0, 3),
                                            ::testing::Range<uint64_t>(1, 41)),
                         [](const auto& info) {
                             return std::string(
                                        AllKernelLevels()[std::get<0>(info.param)].pszName) +
                                    "_" + std::to_string(std::get<1>(info.param));
                         });

} // namespace
