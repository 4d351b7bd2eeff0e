// SPDX-License-Identifier: Apache-2.0
// The Diag package codec: framing, sequence numbers, byte orders, the decoder under any
// chunking, frame checks, statistics, raw mode, the unframed mode and the queue.
#include "diag_bm/diagpackage.h"

#include "constants.h"
#include "protochan/packageheap.h"
#include "records.h"
#include "support/codec_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

using namespace pctest;

namespace {

// A Diag package: header (sn, length in the given order, type, subtype) and payload.
Bytes Package(uint32_t dwSn, uint8_t byType, uint8_t bySubtype, const Bytes& payload, bool bBig,
              int nLengthField = -1) {
    const uint32_t dwLength =
        nLengthField >= 0 ? uint32_t(nLengthField) : uint32_t(payload.size() + 8);
    Bytes p(8);
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(dwSn >> (bBig ? 24 - 8 * i : 8 * i));
    p[4] = uint8_t(bBig ? dwLength >> 8 : dwLength);
    p[5] = uint8_t(bBig ? dwLength : dwLength >> 8);
    p[6] = byType;
    p[7] = bySubtype;
    Append(p, payload);
    return p;
}

Bytes RandomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

class DiagCodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_nLiveAtStart = pc::LivePackageBuffers();
        m_pCodec = std::make_unique<CDiagPackage>();
    }
    void TearDown() override {
        m_pCodec.reset();
        EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart) << "package records leaked";
    }

    void SetEndian(DWORD dwLow, DWORD dwHigh = 0) {
        ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_ENDIAN, dwHigh * 256 + dwLow));
    }
    DWORD Endian() {
        DWORD v = 0;
        EXPECT_TRUE(m_pCodec->GetProperty(0, PROP_ENDIAN, &v));
        return v;
    }
    // Encodes and returns the frame; the error code goes to *pdwError.
    Bytes Encode(const DiagRequest& request, DWORD* pdwError = nullptr) {
        DWORD dwError = 0;
        Bytes out = pctest::EncodeFrame(*m_pCodec, &request, sizeof request, &dwError);
        if (pdwError)
            *pdwError = dwError;
        else
            EXPECT_EQ(dwError, DWORD(ENCODE_OK));
        return out;
    }
    DWORD Decode(const Bytes& bytes) {
        return m_pCodec->DecodeData(bytes.data(), DWORD(bytes.size()));
    }
    std::vector<Bytes> DecodeAll(const Bytes& bytes) {
        Decode(bytes);
        return TakeAll(*m_pCodec);
    }

    int64_t m_nLiveAtStart = 0;
    std::unique_ptr<CDiagPackage> m_pCodec;
};

// ---- encoding ----

TEST_F(DiagCodecTest, FirstAssignedRequestMatchesTheWireExample) {
    const DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
    EXPECT_EQ(ToHex(Encode(request)), "7E 00 00 00 00 00 08 3B 00 7E");
    EXPECT_EQ(ToHex(Encode(request)), "7E 00 00 00 01 00 08 3B 00 7E");
}

TEST_F(DiagCodecTest, FlagAndEscapeBytesAreEscapedInHeaderAndPayload) {
    const Bytes payload = Hex("7E 01 7D 7D 5E");
    const DiagRequest request{0x7E7D0000, WORD(payload.size()), 0x7E, 0x7D, payload.data()};
    EXPECT_EQ(ToHex(Encode(request)),
              "7E 7D 5E 7D 5D 00 00 00 0D 7D 5E 7D 5D 7D 5E 01 7D 5D 7D 5D 5E 7E");
}

TEST_F(DiagCodecTest, EncodingMatchesIndependentVectors) {
    const auto rows = ReadVectors("diag_frames.txt");
    ASSERT_GE(rows.size(), 10u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 6u);
        SetEndian(DWORD(std::stoul(row[0])));
        const Bytes payload = Hex(row[4]);
        const DiagRequest request{DWORD(std::stoul(row[1], nullptr, 16)), WORD(payload.size()),
                                  BYTE(std::stoul(row[2], nullptr, 16)),
                                  BYTE(std::stoul(row[3], nullptr, 16)), payload.data()};
        EXPECT_EQ(ToHex(Encode(request)), ToHex(Hex(row[5]))) << "vector sn " << row[1];
    }
}

TEST_F(DiagCodecTest, DecodingMatchesIndependentVectorsInBothUserOrders) {
    const auto rows = ReadVectors("diag_frames.txt");
    ASSERT_GE(rows.size(), 10u);
    for (DWORD dwHigh : {0u, 1u}) {
        for (const auto& row : rows) {
            const DWORD dwLow = DWORD(std::stoul(row[0]));
            SetEndian(dwLow, dwHigh);
            const Bytes payload = Hex(row[4]);
            const Bytes expected = Package(
                DWORD(std::stoul(row[1], nullptr, 16)), BYTE(std::stoul(row[2], nullptr, 16)),
                BYTE(std::stoul(row[3], nullptr, 16)), payload, dwHigh == 1);
            const auto packages = DecodeAll(Hex(row[5]));
            ASSERT_EQ(packages.size(), 1u) << "vector sn " << row[1];
            EXPECT_EQ(ToHex(packages[0]), ToHex(expected)) << "vector sn " << row[1];
        }
    }
}

TEST_F(DiagCodecTest, LittleEndianDeviceGetsLittleEndianHeaders) {
    SetEndian(ENDIAN_LITTLE);
    const Bytes payload = Hex("AA");
    EXPECT_EQ(ToHex(Encode(DiagRequest{0x01020304, 1, 0x10, 0x20, payload.data()})),
              "7E 04 03 02 01 09 00 10 20 AA 7E");
}

TEST_F(DiagCodecTest, SequenceCounterAssignsWrapsAtTheLimitAndSkipsExplicitNumbers) {
    SetEndian(ENDIAN_LITTLE);
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_SEQUENCE_LIMIT, 3));
    DWORD v;
    EXPECT_FALSE(m_pCodec->GetProperty(0, PROP_SEQUENCE_LIMIT, &v)) << "the limit is write-only";
    std::vector<uint8_t> sns;
    for (int i = 0; i < 5; ++i) {
        sns.push_back(Encode(DiagRequest{0xFFFFFFFF, 0, 1, 0, nullptr})[1]);
        Encode(DiagRequest{77, 0, 1, 0, nullptr}); // explicit: the counter does not move
    }
    EXPECT_EQ(sns, (std::vector<uint8_t>{0, 1, 2, 0, 1}));
}

TEST_F(DiagCodecTest, LoweringTheLimitBelowTheCounterWrapsAtOnce) {
    SetEndian(ENDIAN_LITTLE);
    for (int i = 0; i < 10; ++i)
        Encode(DiagRequest{0xFFFFFFFF, 0, 1, 0, nullptr});
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_SEQUENCE_LIMIT, 4));
    EXPECT_EQ(Encode(DiagRequest{0xFFFFFFFF, 0, 1, 0, nullptr})[1], 10);
    EXPECT_EQ(Encode(DiagRequest{0xFFFFFFFF, 0, 1, 0, nullptr})[1], 0);
}

TEST_F(DiagCodecTest, TheLimitMayChangeWhileAnotherThreadEncodes) {
    // A client sets the limit while the channel's writer assigns numbers (under TSan this
    // is where a plain field races). Below 0x7D every number is one unescaped byte.
    SetEndian(ENDIAN_LITTLE);
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_SEQUENCE_LIMIT, 100));
    std::atomic<bool> bDone{false};
    std::thread setter([&] {
        for (DWORD i = 0; !bDone; ++i)
            m_pCodec->SetProperty(0, PROP_SEQUENCE_LIMIT, i % 2 ? 5 : 100);
    });
    bool bBelow = true;
    for (int i = 0; i < 20000 && bBelow; ++i) {
        const Bytes frame = Encode(DiagRequest{0xFFFFFFFF, 0, 1, 0, nullptr});
        bBelow = frame.size() > 2 && frame[1] < 100 && frame[2] == 0;
    }
    bDone = true;
    setter.join();
    EXPECT_TRUE(bBelow) << "a number at or above both limits";
}

TEST_F(DiagCodecTest, RawDataTypeSendsThePayloadAsItIs) {
    const Bytes payload = Hex("7E 7D 00 FF");
    EXPECT_EQ(ToHex(Encode(DiagRequest{0xFFFFFFFF, 4, 0xFF, 9, payload.data()})), "7E 7D 00 FF");
    // No sequence number was used.
    EXPECT_EQ(ToHex(Encode(DiagRequest{0xFFFFFFFF, 0, 0x3B, 0, nullptr})),
              "7E 00 00 00 00 00 08 3B 00 7E");
    DWORD dwError;
    EXPECT_TRUE(Encode(DiagRequest{0, 0, 0xFF, 0, nullptr}, &dwError).empty());
    EXPECT_EQ(dwError, DWORD(ENCODE_OK));
}

TEST_F(DiagCodecTest, UnframedModeWritesHeaderAndPayloadWithoutFlagsOrEscapes) {
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
    const Bytes payload = Hex("7E 7D");
    EXPECT_EQ(ToHex(Encode(DiagRequest{5, 2, 0x3B, 1, payload.data()})),
              "00 00 00 05 00 0A 3B 01 7E 7D");
    // Type 0xFF is a package like any other in this mode.
    EXPECT_EQ(ToHex(Encode(DiagRequest{5, 2, 0xFF, 1, payload.data()})),
              "00 00 00 05 00 0A FF 01 7E 7D");
}

TEST_F(DiagCodecTest, ProbeCarriesBothByteOrdersAndOtherRequestsWait) {
    SetEndian(ENDIAN_DETECT);
    const Bytes payload = Hex("7E");
    EXPECT_EQ(ToHex(Encode(DiagRequest{0x00000102, 1, 0, 3, payload.data()})),
              "7E 02 01 00 00 09 00 00 03 7D 5E 7E 7E 00 00 01 02 00 09 00 03 7D 5E 7E");
    DWORD dwError;
    Encode(DiagRequest{0xFFFFFFFF, 0, 0x3B, 0, nullptr}, &dwError);
    EXPECT_EQ(dwError, DWORD(ENCODE_ENDIAN_UNKNOWN));
    EXPECT_EQ(ToHex(Encode(DiagRequest{0, 1, 0xFF, 0, payload.data()}, &dwError)), "7E");
    EXPECT_EQ(dwError, DWORD(ENCODE_OK));
    // The probe is a framed-mode request.
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
    Encode(DiagRequest{0, 0, 0, 0, nullptr}, &dwError);
    EXPECT_EQ(dwError, DWORD(ENCODE_ENDIAN_UNKNOWN));
}

TEST_F(DiagCodecTest, ProbeAnswerTeachesTheOrder) {
    SetEndian(ENDIAN_DETECT);
    const auto packages = DecodeAll(Frame(Package(0x0A0B0C0D, 0, 0, Hex("01 02"), true)));
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(Endian(), DWORD(ENDIAN_BIG));
    EXPECT_EQ(ToHex(packages[0]), "0D 0C 0B 0A 0A 00 00 00 01 02");
}

TEST_F(DiagCodecTest, OutPointersAndNullRequests) {
    const DiagRequest request{0, 0, 1, 0, nullptr};
    BYTE* pFrame = reinterpret_cast<BYTE*>(1);
    DWORD dwSize = 1234;
    EXPECT_EQ(m_pCodec->EncodeData(&request, sizeof request, nullptr, &dwSize),
              DWORD(ENCODE_NULL_OUTPUT));
    EXPECT_EQ(m_pCodec->EncodeData(&request, sizeof request, &pFrame, nullptr),
              DWORD(ENCODE_NULL_OUTPUT));
    EXPECT_EQ(m_pCodec->EncodeData(nullptr, 0, &pFrame, &dwSize), DWORD(ENCODE_OK));
    EXPECT_EQ(pFrame, nullptr);
    EXPECT_EQ(dwSize, 0u);
    m_pCodec->FreeBuffer(nullptr);
    // A payload that is announced but missing is refused instead of read, with its own code
    // (raw data and the probe too).
    for (BYTE byType : {BYTE(1), BYTE(0xFF)}) {
        const DiagRequest missing{0, 3, byType, 0, nullptr};
        EXPECT_EQ(m_pCodec->EncodeData(&missing, sizeof missing, &pFrame, &dwSize),
                  DWORD(ENCODE_NULL_PAYLOAD));
    }
    SetEndian(ENDIAN_DETECT);
    const DiagRequest missingProbe{0, 3, 0, 0, nullptr};
    EXPECT_EQ(m_pCodec->EncodeData(&missingProbe, sizeof missingProbe, &pFrame, &dwSize),
              DWORD(ENCODE_NULL_PAYLOAD));
}

TEST_F(DiagCodecTest, PackagesTooLongForTheLengthFieldAreRefused) {
    std::vector<BYTE> payload(65535, 0x11);
    struct Case {
        DWORD dwLow;
        DWORD dwMode;
        BYTE byType;
        WORD wLength;
        DWORD dwExpected;
    };
    const Case cases[] = {
        {ENDIAN_BIG, 0, 0x3B, 65527, ENCODE_OK},          // length 65535: still fits
        {ENDIAN_BIG, 0, 0x3B, 65528, ENCODE_TOO_LONG},    // 65536
        {ENDIAN_LITTLE, 0, 0x3B, 65535, ENCODE_TOO_LONG}, // 65543
        {ENDIAN_BIG, 1, 0x3B, 65528, ENCODE_TOO_LONG},    // unframed
        {ENDIAN_DETECT, 0, 0, 65528, ENCODE_TOO_LONG},    // the probe
        {ENDIAN_DETECT, 0, 0, 65527, ENCODE_OK},
        {ENDIAN_BIG, 0, 0xFF, 65535, ENCODE_OK}, // raw data has no length field
    };
    for (const Case& c : cases) {
        SetEndian(c.dwLow);
        ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, c.dwMode));
        DWORD dwError;
        const Bytes frame =
            Encode(DiagRequest{0xFFFFFFFF, c.wLength, c.byType, 0, payload.data()}, &dwError);
        EXPECT_EQ(dwError, c.dwExpected) << "length " << c.wLength << " type " << int(c.byType);
        if (c.dwExpected == ENCODE_OK && c.byType == 0x3B) {
            // The frame decodes back to a package of the full length.
            const auto packages = DecodeAll(frame);
            ASSERT_EQ(packages.size(), 1u);
            EXPECT_EQ(packages[0].size(), 65535u);
        }
    }
    // The refusals used no sequence number.
    SetEndian(ENDIAN_LITTLE);
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, 0));
    EXPECT_EQ(Encode(DiagRequest{0xFFFFFFFF, 0, 1, 0, nullptr})[1], 1);
}

TEST_F(DiagCodecTest, RefusedRawSwitchRequestLeavesNothingPending) {
    std::vector<BYTE> payload(65535, 1);
    DWORD dwError;
    Encode(DiagRequest{0xFFFFFFFF, 65535, 0x62, 0, payload.data()}, &dwError);
    ASSERT_EQ(dwError, DWORD(ENCODE_TOO_LONG));
    // Without a pending switch, a success answer does not turn raw mode on.
    DecodeAll(Frame(Package(0, 0x62, 1, Hex("00"), true)));
    EXPECT_EQ(DecodeAll(Hex("01 02 03")).size(), 0u);
}

// ---- decoding ----

// The escape kernels against escaping byte by byte: payloads of every length up to a few
// blocks, from no flag or escape at all to nothing else, runs of them and lone ones at every
// place, on every kernel level.
TEST_F(DiagCodecTest, EncodingMatchesPlainEscapingOnEveryKernelLevel) {
    std::mt19937 rng(7);
    std::vector<Bytes> payloads;
    for (size_t n = 0; n <= 300; ++n)
        for (uint32_t nOneIn : {0u, 64u, 12u, 3u, 1u}) {
            Bytes payload = RandomBytes(rng, n);
            for (auto& b : payload)
                if (b == 0x7E || b == 0x7D || (nOneIn && rng() % nOneIn == 0))
                    b = nOneIn ? (rng() % 2 ? 0x7E : 0x7D) : 0x11;
            payloads.push_back(std::move(payload));
        }
    ForEachKernelLevel([&](const KernelLevel& level) {
        for (const Bytes& payload : payloads) {
            const DiagRequest request{0x01020304, WORD(payload.size()), 0x7E, 0x7D, payload.data()};
            DWORD dwError = 0;
            const Bytes frame = EncodeFrame(*m_pCodec, &request, sizeof request, &dwError);
            ASSERT_EQ(dwError, DWORD(ENCODE_OK));
            ASSERT_EQ(ToHex(frame), ToHex(Frame(Package(0x01020304, 0x7E, 0x7D, payload, true))))
                << level.pszName << ", " << payload.size() << " bytes";
        }
    });
}

TEST_F(DiagCodecTest, EncodedRequestsDecodeBackInEveryOrderPair) {
    std::mt19937 rng(7);
    for (DWORD dwLow : {0u, 1u}) {
        for (DWORD dwHigh : {0u, 1u}) {
            SetEndian(dwLow, dwHigh);
            for (size_t nPayload : {0u, 1u, 7u, 300u, 4000u}) {
                const Bytes payload = RandomBytes(rng, nPayload);
                const DWORD dwSn = DWORD(rng());
                const Bytes frame =
                    Encode(DiagRequest{dwSn, WORD(nPayload), 0x3B, 0x7E, payload.data()});
                const auto packages = DecodeAll(frame);
                ASSERT_EQ(packages.size(), 1u);
                EXPECT_EQ(packages[0], Package(dwSn, 0x3B, 0x7E, payload, dwHigh == 1));
            }
        }
    }
}

TEST_F(DiagCodecTest, TwoFramesInOneChunkGiveTwoPackages) {
    Bytes stream = Frame(Package(1, 0x3B, 0, Hex("01"), true));
    Append(stream, Frame(Package(2, 0x3B, 0, Hex("02"), true)));
    EXPECT_EQ(Decode(stream), 2u);
    EXPECT_EQ(GetStatus(*m_pCodec).nFrames, 2u);
    EXPECT_EQ(GetStatus(*m_pCodec).nGood, 2u);
    const auto packages = TakeAll(*m_pCodec);
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0][0], 1);
    EXPECT_EQ(packages[1][0], 2);
}

// How many package bytes a prefix of a frame stores (an escape split off counts nothing).
size_t StoredBytes(const Bytes& frame, size_t nPrefix) {
    size_t nStored = 0;
    for (size_t i = 1; i < nPrefix && frame[i] != 0x7E; ++i) {
        if (frame[i] == 0x7D) {
            if (i + 1 >= nPrefix)
                break;
            ++i;
        }
        ++nStored;
    }
    return nStored;
}

TEST_F(DiagCodecTest, AFrameSplitAtAnyByteGivesTheSamePackage) {
    // The first has an escape as its very first package byte, the second escapes inside.
    const Bytes packages[] = {Package(0x7D00007E, 0x7E, 0x7D, Hex("7D 7E 01"), false),
                              Package(0x12345678, 0x3B, 1, Hex("00 7E 7E 7D 02"), true)};
    for (size_t nCase = 0; nCase < 2; ++nCase) {
        SetEndian(nCase == 0 ? ENDIAN_LITTLE : ENDIAN_BIG);
        const Bytes frame = Frame(packages[nCase]);
        const Bytes expected =
            Package(nCase == 0 ? 0x7D00007E : 0x12345678, packages[nCase][6], packages[nCase][7],
                    Bytes(packages[nCase].begin() + 8, packages[nCase].end()), false);
        for (size_t k = 1; k < frame.size(); ++k) {
            const Bytes first(frame.begin(), frame.begin() + k);
            const Bytes second(frame.begin() + k, frame.end());
            EXPECT_EQ(Decode(first), 0u);
            const Status s1 = GetStatus(*m_pCodec);
            EXPECT_EQ(s1.wErrors, StoredBytes(frame, k) ? unsigned(PACKAGE_ERROR_NO_TAIL) : 0u)
                << "split at " << k;
            EXPECT_EQ(Decode(second), 1u) << "split at " << k;
            const Status s2 = GetStatus(*m_pCodec);
            EXPECT_EQ(s2.nFrames, 1u);
            EXPECT_EQ(s2.nGood, 1u);
            EXPECT_EQ(s2.wErrors, 0u);
            const auto out = TakeAll(*m_pCodec);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(ToHex(out[0]), ToHex(expected)) << "split at " << k;
        }
    }
}

TEST_F(DiagCodecTest, ByteByByteAndEscapeAtEveryChunkEndGiveTheSamePackages) {
    std::mt19937 rng(11);
    Bytes stream;
    std::vector<Bytes> expected;
    for (int i = 0; i < 40; ++i) {
        Bytes payload = RandomBytes(rng, rng() % 64);
        for (auto& b : payload)
            if (rng() % 4 == 0)
                b = rng() % 2 ? 0x7E : 0x7D;
        const Bytes package = Package(DWORD(i), 0x3B, 0, payload, true);
        Append(stream, Frame(package));
        expected.push_back(Package(DWORD(i), 0x3B, 0, payload, false));
    }
    // One byte at a time.
    for (uint8_t b : stream)
        m_pCodec->DecodeData(&b, 1);
    EXPECT_EQ(TakeAll(*m_pCodec), expected);
    // Chunks cut right after every escape byte.
    size_t nStart = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        if (stream[i] == 0x7D) {
            m_pCodec->DecodeData(stream.data() + nStart, DWORD(i + 1 - nStart));
            nStart = i + 1;
        }
    }
    m_pCodec->DecodeData(stream.data() + nStart, DWORD(stream.size() - nStart));
    EXPECT_EQ(TakeAll(*m_pCodec), expected);
}

struct LengthCase {
    const char* pszName;
    BYTE byLow; // order before the frame
    BYTE byType;
    bool bBigField;   // how the length field is written
    int nLengthField; // -1: the true length
    size_t nPayload;
    bool bAccepted;
    BYTE byLowAfter;
};

TEST_F(DiagCodecTest, LengthRulesOfTheFrameCheck) {
    const LengthCase cases[] = {
        {"true length", 1, 0x3B, true, -1, 4, true, 1},
        {"wrong length", 1, 0x3B, true, 99, 4, false, 1},
        {"little-endian field on a big-endian device", 1, 0x3B, false, -1, 4, false, 1},
        {"length 0 counts as true", 1, 0x3B, true, 0, 4, true, 1},
        {"length 7", 1, 0x3B, true, 7, 4, false, 1},
        {"length 8 with a payload", 0, 0x3B, false, 8, 4, false, 0},
        {"length 65535", 0, 0x3B, false, 65535, 4, false, 0},
        {"type 10 any length", 1, 10, true, 1234, 4, true, 1},
        {"type 33 any length", 0, 33, false, 7, 0, true, 0},
        {"raw type counts without header", 1, 0xFF, true, 4, 4, true, 1},
        {"raw type length 8", 0, 0xFF, false, 8, 30, true, 0},
        {"raw type other length", 0, 0xFF, false, 9, 30, false, 0},
        {"detect: big-endian", 2, 0x3B, true, -1, 4, true, 1},
        {"detect: little-endian", 2, 0x3B, false, -1, 4, true, 0},
        {"detect: length 0 refused", 2, 0x3B, true, 0, 4, false, 2},
        {"detect: no fit", 2, 0x3B, true, 99, 4, false, 2},
        {"detect: type 10 needs a fit too", 2, 10, true, 99, 4, false, 2},
        {"detect: raw without header, big", 2, 0xFF, true, 20, 20, true, 1},
        {"detect: raw without header, little", 2, 0xFF, false, 20, 20, true, 0},
        {"detect: raw length 8, big", 2, 0xFF, true, 8, 3, true, 1},
        {"detect: raw length 8, little", 2, 0xFF, false, 8, 3, true, 0},
        {"detect: raw other length", 2, 0xFF, true, 9, 3, false, 2},
        // Read alike in both orders: decoded, header read little-endian, nothing decided.
        {"detect: a length both orders read alike", 2, 0x3B, false, -1, 257 - 8, true, 2},
        {"detect: type 10, a length read alike", 2, 10, false, -1, 514 - 8, true, 2},
        {"detect: raw type, 8 one way and without header the other", 2, 0xFF, false, 8, 2048, true,
         2},
        {"detect: raw type, exact one way and 8 the other", 2, 0xFF, false, -1, 2048 - 8, true, 2},
    };
    for (const LengthCase& c : cases) {
        SetEndian(c.byLow);
        const Bytes payload(c.nPayload, 0x55);
        const Bytes package =
            Package(0x01020304, c.byType, 2, payload, c.bBigField, c.nLengthField);
        const auto out = DecodeAll(Frame(package));
        const Status s = GetStatus(*m_pCodec);
        EXPECT_EQ(s.nFrames, 1u) << c.pszName;
        EXPECT_EQ(Endian() & 0xFF, c.byLowAfter) << c.pszName;
        if (c.bAccepted) {
            ASSERT_EQ(out.size(), 1u) << c.pszName;
            EXPECT_EQ(s.nGood, 1u) << c.pszName;
            EXPECT_EQ(s.wErrors, 0u) << c.pszName;
            // The package leaves with its true length and sn in the user's order.
            EXPECT_EQ(ToHex(out[0]), ToHex(Package(0x01020304, c.byType, 2, payload, false)))
                << c.pszName;
        } else {
            EXPECT_TRUE(out.empty()) << c.pszName;
            EXPECT_EQ(s.nGood, 0u) << c.pszName;
            EXPECT_EQ(s.wErrors, unsigned(PACKAGE_ERROR_INVALID_LENGTH)) << c.pszName;
        }
    }
}

// A length field that promises far more than the frame brings (types 10 and 33 may carry any)
// leaves a package that takes what its bytes take, not what the field promised.
TEST_F(DiagCodecTest, APackageTakesItsOwnSizeWhateverItsLengthFieldPromised) {
    SetEndian(ENDIAN_BIG);
    for (const int nField : {65535, 40000, 2000}) {
        const Bytes package = Package(7, 33, 0, Bytes(12, 0x55), true, nField);
        m_pCodec->DecodeData(Frame(package).data(), DWORD(Frame(package).size()));
        PackageBuffer* p = nullptr;
        ASSERT_EQ(m_pCodec->GetPackages(&p, 1), 1u) << nField;
        EXPECT_EQ(p->dwSize, 20u) << nField;
        EXPECT_LE(pc::PackageFootprint(p), 128u) << nField;
        p->pfnRelease(p);
    }
}

TEST_F(DiagCodecTest, AFrameBothOrdersReadAlikeDecidesNothing) {
    SetEndian(ENDIAN_DETECT, 1);
    // A big-endian device. 249 payload bytes: length 257 = 0x0101 reads the same both ways,
    // so the frame is decoded (its sn read little-endian) and the order stays open.
    const Bytes payload(249, 1);
    auto out = DecodeAll(Frame(Package(0x0A000000, 0x3B, 0, payload, true)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Endian(), 0x0102u);
    EXPECT_EQ(ToHex(Bytes(out[0].begin(), out[0].begin() + 6)), "00 00 00 0A 01 01");
    // The first frame that only one order reads right decides, and the next ones follow it.
    Bytes stream = Frame(Package(0x0A000001, 0x3B, 0, Hex("01 02"), true));
    Append(stream, Frame(Package(0x0A000002, 0x3B, 0, Hex("03"), true)));
    out = DecodeAll(stream);
    EXPECT_EQ(Endian(), 0x0101u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(ToHex(out[0]), "0A 00 00 01 00 0A 3B 00 01 02");
    EXPECT_EQ(ToHex(out[1]), "0A 00 00 02 00 09 3B 00 03");
}

struct DelimitCase {
    const char* pszName;
    const char* pszBefore; // what precedes the good frame
    size_t nCut;           // the stream is also fed as two chunks cut here (0: not)
    unsigned nFrames;      // statistics of the (last) decode
    unsigned wErrors;
};

TEST_F(DiagCodecTest, AFlagAlwaysDelimitsEvenAfterAnEscape) {
    const Bytes good = Frame(Package(9, 0x3B, 0, Hex("AB"), true));
    const Bytes package = Package(9, 0x3B, 0, Hex("AB"), false);
    const Bytes inner(good.begin(), good.end() - 1); // a good frame without its closing flag
    const DelimitCase cases[] = {
        {"damaged frame ending in an escape", "7E 01 02 03 04 05 06 07 08 7D", 0, 2,
         PACKAGE_ERROR_NO_TAIL},
        {"the same cut between escape and flag", "7E 01 02 03 04 05 06 07 08 7D", 10, 2,
         PACKAGE_ERROR_NO_TAIL},
        {"a good package with a dangling escape is damaged too", "", 0, 2, PACKAGE_ERROR_NO_TAIL},
        {"a short damaged frame goes silently", "7E 01 7D", 0, 1, 0},
        {"an escape right after the opening flag", "7E 7D", 0, 1, 0},
        {"the same cut after the escape", "7E 7D", 2, 1, 0},
    };
    for (const DelimitCase& c : cases) {
        Bytes stream = Hex(c.pszBefore);
        if (stream.empty()) {
            stream = inner;
            stream.push_back(0x7D);
        }
        Append(stream, good);
        std::vector<Bytes> out;
        if (c.nCut == 0) {
            out = DecodeAll(stream);
        } else {
            Decode(Bytes(stream.begin(), stream.begin() + long(c.nCut)));
            out = DecodeAll(Bytes(stream.begin() + long(c.nCut), stream.end()));
        }
        const Status s = GetStatus(*m_pCodec);
        ASSERT_EQ(out.size(), 1u) << c.pszName;
        EXPECT_EQ(out[0], package) << c.pszName;
        EXPECT_EQ(s.nFrames, c.nFrames) << c.pszName;
        EXPECT_EQ(s.nGood, 1u) << c.pszName;
        EXPECT_EQ(s.wErrors, c.wErrors) << c.pszName;
        // Byte by byte: the same package.
        for (uint8_t b : stream)
            m_pCodec->DecodeData(&b, 1);
        EXPECT_EQ(TakeAll(*m_pCodec), std::vector<Bytes>{package}) << c.pszName;
    }
}

TEST_F(DiagCodecTest, ShortFramesAreDroppedSilentlyAndTheirFlagOpensTheNext) {
    Bytes stream = Hex("7E 01 02 03 7E");
    Bytes good = Frame(Package(9, 0x3B, 0, Hex("AB"), true));
    Append(stream, Bytes(good.begin() + 1, good.end())); // shares the short frame's flag
    const auto out = DecodeAll(stream);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], 9);
    const Status s = GetStatus(*m_pCodec);
    EXPECT_EQ(s.nFrames, 1u);
    EXPECT_EQ(s.wErrors, 0u);
}

TEST_F(DiagCodecTest, AnAcceptedFramesClosingFlagDoesNotOpenTheNext) {
    const Bytes a = Frame(Package(1, 0x3B, 0, {}, true));
    const Bytes b = Frame(Package(2, 0x3B, 0, {}, true));
    Bytes shared = a;
    Append(shared, Bytes(b.begin() + 1, b.end()));
    auto out = DecodeAll(shared);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], 1);

    // A refused frame's closing flag does open the next one.
    const Bytes bad = Frame(Package(3, 0x3B, 0, {}, true, 50));
    Bytes afterBad = bad;
    Append(afterBad, Bytes(b.begin() + 1, b.end()));
    out = DecodeAll(afterBad);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], 2);
    const Status s = GetStatus(*m_pCodec);
    EXPECT_EQ(s.nFrames, 2u);
    EXPECT_EQ(s.nGood, 1u);
    EXPECT_EQ(s.wErrors, unsigned(PACKAGE_ERROR_INVALID_LENGTH));

    // ... also when it ends the chunk.
    Decode(bad);
    EXPECT_EQ(Decode(Bytes(b.begin() + 1, b.end())), 1u);
    EXPECT_EQ(TakeAll(*m_pCodec)[0][0], 2);
}

TEST_F(DiagCodecTest, AnEscapeInAShortFrameAmongManyIsTakenWhereverItIs) {
    // Frames of the wire length 16 whose length field says 16, which the wire bytes are:
    // unescaped the package has 15 bytes and another field, so the codec must refuse it. It
    // sits among short frames that the codec takes in one sweep, the escape at each place.
    for (size_t nEscape : {0, 1, 2, 6, 7, 10, 14}) {
        Bytes wire = Hex("11 22 33 44 00 10 3B 00 01 02 03 04 05 06 07 08");
        wire[nEscape] = 0x7D;
        wire[nEscape + 1] = 0x5E;
        Bytes stream;
        for (uint32_t i = 0; i < 16; ++i) {
            if (i == 8) {
                stream.push_back(0x7E);
                Append(stream, wire);
                stream.push_back(0x7E);
            }
            Append(stream, Frame(Package(i, 0x3B, 0, {}, true)));
        }
        const auto out = DecodeAll(stream);
        ASSERT_EQ(out.size(), 16u) << "escape at " << nEscape;
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(out[i], Package(i, 0x3B, 0, {}, false)) << "escape at " << nEscape;
        const Status s = GetStatus(*m_pCodec);
        EXPECT_EQ(s.nFrames, 17u);
        EXPECT_EQ(s.nGood, 16u);
        EXPECT_EQ(s.wErrors, unsigned(PACKAGE_ERROR_INVALID_LENGTH));
    }
}

TEST_F(DiagCodecTest, AFrameWithoutItsClosingFlagIsDroppedAt65536Bytes) {
    SetEndian(ENDIAN_LITTLE);
    const Bytes next = Frame(Package(5, 0x3B, 0, {}, false));
    for (int nEscapedLast : {0, 1}) {
        // 65536 package bytes with no flag; the last one possibly escaped.
        Bytes stream{0x7E};
        Append(stream, Bytes(65535, 0x11));
        if (nEscapedLast)
            Append(stream, Hex("7D 5E"));
        else
            stream.push_back(0x22);
        Append(stream, Hex("33 44")); // hunted over: no flag among them
        Append(stream, next);
        EXPECT_EQ(Decode(stream), 1u);
        const Status s = GetStatus(*m_pCodec);
        EXPECT_EQ(s.wErrors, unsigned(PACKAGE_ERROR_NO_TAIL));
        EXPECT_EQ(s.nFrames, 1u);
        const auto out = TakeAll(*m_pCodec);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0][0], 5);
    }
    // The 65536th byte right before a flag: dropped all the same, and the flag opens a frame.
    Bytes exact{0x7E};
    Append(exact, Bytes(65536, 0x11));
    Append(exact, next);
    EXPECT_EQ(Decode(exact), 1u);
    EXPECT_EQ(GetStatus(*m_pCodec).wErrors, unsigned(PACKAGE_ERROR_NO_TAIL));
    EXPECT_EQ(GetStatus(*m_pCodec).nFrames, 1u);
    EXPECT_EQ(TakeAll(*m_pCodec).size(), 1u);
    // Spread over many chunks the result is the same.
    Bytes big{0x7E};
    Append(big, Bytes(70000, 0x11));
    for (size_t i = 0; i < big.size(); i += 4096)
        m_pCodec->DecodeData(big.data() + i, DWORD(std::min<size_t>(4096, big.size() - i)));
    EXPECT_EQ(Decode(next), 1u);
    EXPECT_EQ(TakeAll(*m_pCodec).size(), 1u);
}

TEST_F(DiagCodecTest, TheLargestFrameFitsExactly) {
    SetEndian(ENDIAN_LITTLE);
    const Bytes package = Package(1, 0x3B, 0, Bytes(65535 - 8, 0x7E), false);
    const Bytes frame = Frame(package);
    ASSERT_GT(frame.size(), 131000u);
    for (size_t nChunk : {frame.size(), size_t(4096), size_t(3)}) {
        for (size_t i = 0; i < frame.size(); i += nChunk)
            m_pCodec->DecodeData(frame.data() + i, DWORD(std::min(nChunk, frame.size() - i)));
        const auto out = TakeAll(*m_pCodec);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], package);
    }
}

TEST_F(DiagCodecTest, StatisticsDescribeTheLastDecodeAndCountsWrap) {
    Bytes stream;
    for (int i = 0; i < 300; ++i)
        Append(stream, Frame(Package(DWORD(i), 0x3B, 0, {}, true)));
    EXPECT_EQ(Decode(stream), 300u);
    Status s = GetStatus(*m_pCodec);
    EXPECT_EQ(s.nFrames, 300u % 256);
    EXPECT_EQ(s.nGood, 300u % 256);
    // A decode that ends nothing clears them.
    EXPECT_EQ(Decode(Hex("00 01")), 300u);
    s = GetStatus(*m_pCodec);
    EXPECT_EQ(s.nFrames, 0u);
    EXPECT_EQ(s.nGood, 0u);
    EXPECT_FALSE(m_pCodec->SetProperty(0, PROP_PACKAGE_STATUS, 0));
    // Empty input changes nothing and reports the queue.
    EXPECT_EQ(m_pCodec->DecodeData(nullptr, 5), 300u);
    EXPECT_EQ(m_pCodec->DecodeData(stream.data(), 0), 300u);
}

TEST_F(DiagCodecTest, GetPackagesHandsOutTheOldestInBatches) {
    Bytes stream;
    for (int i = 0; i < 20; ++i)
        Append(stream, Frame(Package(DWORD(i), 0x3B, 0, {}, true)));
    ASSERT_EQ(Decode(stream), 20u);
    PackageBuffer* apOut[8] = {};
    EXPECT_EQ(m_pCodec->GetPackages(nullptr, 8), 0u);
    EXPECT_EQ(m_pCodec->GetPackages(apOut, 0), 0u);
    EXPECT_EQ(m_pCodec->GetPackages(apOut, -3), 0u);
    int nNext = 0;
    for (DWORD dwExpected : {8u, 8u, 4u, 0u}) {
        const DWORD n = m_pCodec->GetPackages(apOut, 8);
        ASSERT_EQ(n, dwExpected);
        for (DWORD i = 0; i < n; ++i) {
            EXPECT_EQ(apOut[i]->lpData[0], nNext++);
            EXPECT_EQ(apOut[i]->lRefCount, 1);
            apOut[i]->pfnRelease(apOut[i]);
        }
        EXPECT_EQ(Decode(Hex("00")), 20u - DWORD(nNext)) << "what is left waits";
    }
}

TEST_F(DiagCodecTest, ResetForgetsThePartialFrameTheQueueAndTheCounters) {
    SetEndian(ENDIAN_DETECT);
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_SEQUENCE_LIMIT, 100));
    const Bytes frame = Frame(Package(1, 0x3B, 0, Hex("01 02 03"), true));
    Decode(frame);
    ASSERT_EQ(Endian(), DWORD(ENDIAN_BIG));
    Encode(DiagRequest{0xFFFFFFFF, 0, 1, 0, nullptr});
    Decode(Bytes(frame.begin(), frame.begin() + 6));
    ASSERT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart + 1);
    m_pCodec->Reset();
    EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart);
    const Status s = GetStatus(*m_pCodec);
    EXPECT_EQ(s.nFrames + s.nGood + s.wErrors, 0u);
    // The rest of the frame is no frame any more; its closing flag opens one.
    EXPECT_EQ(Decode(Bytes(frame.begin() + 6, frame.end())), 0u);
    EXPECT_EQ(GetStatus(*m_pCodec).wErrors, 0u);
    // Orders, sequence counter and limit are kept.
    EXPECT_EQ(Endian(), DWORD(ENDIAN_BIG));
    EXPECT_EQ(Encode(DiagRequest{0xFFFFFFFF, 0, 1, 0, nullptr})[4], 1);
}

TEST_F(DiagCodecTest, DestroyingTheCodecGivesBackQueuedPackages) {
    Bytes stream;
    for (int i = 0; i < 40; ++i)
        Append(stream, Frame(Package(DWORD(i), 0x3B, 0, {}, true)));
    ASSERT_EQ(Decode(stream), 40u);
    EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart + 40);
    m_pCodec.reset();
    EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart);
}

TEST_F(DiagCodecTest, GarbageFloodsYieldNothingAndBreakNothing) {
    std::mt19937 rng(3);
    // Random bytes without a flag: the decoder only hunts.
    Bytes noFlags = RandomBytes(rng, 1 << 20);
    for (auto& b : noFlags)
        if (b == 0x7E)
            b = 0x7F;
    EXPECT_EQ(Decode(noFlags), 0u);
    EXPECT_EQ(GetStatus(*m_pCodec).wErrors, 0u);
    // Random bytes with flags and escapes in every chunking; then a good frame still decodes.
    for (size_t nChunk : {1u, 7u, 4096u}) {
        const Bytes noise = RandomBytes(rng, 200000);
        for (size_t i = 0; i < noise.size(); i += nChunk)
            m_pCodec->DecodeData(noise.data() + i, DWORD(std::min(nChunk, noise.size() - i)));
        TakeAll(*m_pCodec);
        SetEndian(ENDIAN_BIG);
        Decode(Hex("7E 7E"));
        EXPECT_EQ(Decode(Frame(Package(1, 0x3B, 0, {}, true))), 1u);
        TakeAll(*m_pCodec);
    }
    // Escapes and flags only.
    Bytes escapes(100000, 0x7D);
    for (size_t i = 0; i < escapes.size(); i += 5)
        escapes[i] = 0x7E;
    for (size_t i = 0; i < escapes.size(); i += 999)
        m_pCodec->DecodeData(escapes.data() + i, DWORD(std::min<size_t>(999, escapes.size() - i)));
    TakeAll(*m_pCodec);
}

TEST_F(DiagCodecTest, FromSixtyFourKibibytesOnEveryFrameCountsAsNoTail) {
    SetEndian(ENDIAN_LITTLE);
    // Many overlong frames back to back, each dropped once, in big and small chunks.
    Bytes stream;
    for (int i = 0; i < 3; ++i) {
        stream.push_back(0x7E);
        Append(stream, Bytes(65536 + 100, 0x41));
    }
    Append(stream, Frame(Package(7, 0x3B, 0, {}, false)));
    EXPECT_EQ(Decode(stream), 1u);
    EXPECT_EQ(GetStatus(*m_pCodec).wErrors, unsigned(PACKAGE_ERROR_NO_TAIL));
    EXPECT_EQ(GetStatus(*m_pCodec).nFrames, 1u);
    TakeAll(*m_pCodec);
}

// ---- raw mode ----

TEST_F(DiagCodecTest, RawModeSwitchOnPassesBytesThroughAndSwitchOffReturnsToFrames) {
    const BYTE on = 1, off = 0;
    Encode(DiagRequest{0xFFFFFFFF, 1, 0x62, 0, &on});
    // The answer reports success; bytes after it in the chunk are already raw.
    Bytes chunk = Frame(Package(0, 0x62, 1, Hex("00"), true));
    Append(chunk, Hex("7E AA 7D"));
    EXPECT_EQ(Decode(chunk), 2u);
    auto out = TakeAll(*m_pCodec);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(ToHex(out[0]), "00 00 00 00 09 00 62 01 00");
    EXPECT_EQ(ToHex(out[1]), "7E AA 7D");
    // Raw mode: any chunk is one package with exactly those bytes.
    const Bytes raw = Hex("7E 00 00 00 05 00 08 3B 00 7E 7D 7D");
    EXPECT_EQ(Decode(raw), 1u);
    EXPECT_EQ(GetStatus(*m_pCodec).nGood, 1u);
    out = TakeAll(*m_pCodec);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], raw);

    // Switching off: until the answer comes, chunks are decoded and also passed raw.
    Encode(DiagRequest{0xFFFFFFFF, 1, 0x62, 0, &off});
    const Bytes waiting = Hex("01 02 03");
    EXPECT_EQ(Decode(waiting), 1u);
    out = TakeAll(*m_pCodec);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], waiting);
    // The answer: raw bytes before it are queued first, then the answer, then frames again.
    chunk = Hex("55 66");
    Append(chunk, Frame(Package(0, 0x62, 1, Hex("00"), true)));
    Append(chunk, Frame(Package(3, 0x3B, 0, {}, true)));
    EXPECT_EQ(Decode(chunk), 3u);
    out = TakeAll(*m_pCodec);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(ToHex(out[0]), "55 66");
    EXPECT_EQ(ToHex(out[1]), "00 00 00 00 09 00 62 01 00");
    EXPECT_EQ(ToHex(out[2]), "03 00 00 00 08 00 3B 00");
    EXPECT_EQ(Decode(Hex("01 02")), 0u) << "framed again";
}

struct SwitchOffCase {
    const char* pszName;
    const char* pszBefore; // raw bytes before the answer
    BYTE byResult;         // the answer's first payload byte: 0 success
    const char* pszAfter;  // after the answer; empty: a frame
};

TEST_F(DiagCodecTest, LeavingRawModeQueuesRawBytesAnswerAndTheRestInOrderOnce) {
    // A raw run may hold flags, escapes and things that pass as frames: none of it may take
    // the answer's opening flag, nor be queued as anything but raw bytes.
    const Bytes looksLikeFrame = Package(5, 0x3B, 0, {}, true);
    const std::string strLooksLikeFrame = "CC DD 7E " + ToHex(looksLikeFrame);
    const std::string strOwnFlags = "CC 7E " + ToHex(looksLikeFrame) + " 7E DD";
    const SwitchOffCase cases[] = {
        {"raw bytes", "55 66", 0, ""},
        {"a flag and eight bytes that pass as a frame", strLooksLikeFrame.c_str(), 0, ""},
        {"a frame with its own flags", strOwnFlags.c_str(), 0, ""},
        {"a raw run ending in an escape", "CC 7D", 0, ""},
        {"an answer-like frame of the wrong subtype", "7E 00 00 00 00 00 09 62 00 00", 0, ""},
        {"no raw bytes", "", 0, ""},
        {"the device stays raw", "55", 1, "77 7E 88"},
    };
    const BYTE on = 1, off = 0;
    const Bytes frame = Frame(Package(3, 0x3B, 0, {}, true));
    for (const SwitchOffCase& c : cases) {
        m_pCodec->Reset();
        Encode(DiagRequest{0xFFFFFFFF, 1, 0x62, 0, &on});
        Decode(Frame(Package(0, 0x62, 1, Hex("00"), true)));
        TakeAll(*m_pCodec);
        Encode(DiagRequest{0xFFFFFFFF, 1, 0x62, 0, &off});

        Bytes chunk = Hex(c.pszBefore);
        Append(chunk, Frame(Package(0, 0x62, 1, Bytes{c.byResult}, true)));
        const Bytes after = *c.pszAfter ? Hex(c.pszAfter) : frame;
        Append(chunk, after);
        std::vector<std::string> expected;
        if (*c.pszBefore)
            expected.push_back(ToHex(Hex(c.pszBefore)));
        expected.push_back(ToHex(Package(0, 0x62, 1, Bytes{c.byResult}, false)));
        expected.push_back(*c.pszAfter ? ToHex(after) : "03 00 00 00 08 00 3B 00");

        Decode(chunk);
        const Status s = GetStatus(*m_pCodec);
        std::vector<std::string> got;
        for (const Bytes& p : TakeAll(*m_pCodec))
            got.push_back(ToHex(p));
        EXPECT_EQ(got, expected) << c.pszName;
        EXPECT_EQ(s.nFrames, expected.size()) << c.pszName;
        EXPECT_EQ(s.nGood, expected.size()) << c.pszName;
        EXPECT_EQ(s.wErrors, 0u) << c.pszName;
        // Raw mode was left once (or not at all): each later chunk comes out once.
        const Bytes later = Hex("01 02");
        Decode(later);
        EXPECT_EQ(TakeAll(*m_pCodec).size(), c.byResult == 0 ? 0u : 1u) << c.pszName;
        Decode(frame);
        EXPECT_EQ(TakeAll(*m_pCodec).size(), 1u) << c.pszName;
    }
}

TEST_F(DiagCodecTest, AFailedOrEmptySwitchAnswerKeepsTheMode) {
    const BYTE on = 1;
    Encode(DiagRequest{0xFFFFFFFF, 1, 0x62, 0, &on});
    // Failure (first payload byte not 0): still framed, nothing pending.
    Decode(Frame(Package(0, 0x62, 1, Hex("01"), true)));
    EXPECT_EQ(Decode(Hex("01 02")), 1u) << "only the answer waits";
    TakeAll(*m_pCodec);
    // An answer without a payload byte reports nothing: no switch, but the wait is over.
    Encode(DiagRequest{0xFFFFFFFF, 1, 0x62, 0, &on});
    Decode(Frame(Package(0, 0x62, 1, {}, true)));
    Decode(Frame(Package(0, 0x62, 1, Hex("00"), true)));
    TakeAll(*m_pCodec);
    EXPECT_EQ(Decode(Hex("01 02")), 0u);
    // Other frames do not answer a pending switch.
    Encode(DiagRequest{0xFFFFFFFF, 1, 0x62, 0, &on});
    Decode(Frame(Package(0, 0x62, 0, Hex("00"), true)));
    Decode(Frame(Package(0, 0x3B, 1, Hex("00"), true)));
    EXPECT_EQ(Decode(Hex("01 02")), 2u);
    Decode(Frame(Package(0, 0x62, 1, Hex("00"), true)));
    EXPECT_EQ(Decode(Hex("01 02")), 4u) << "raw at last";
    TakeAll(*m_pCodec);
    // Reset leaves raw mode.
    m_pCodec->Reset();
    EXPECT_EQ(Decode(Hex("01 02")), 0u);
}

TEST_F(DiagCodecTest, AnAnswerEndingTheChunkQueuesNoEmptyRawPackage) {
    const BYTE on = 1;
    Encode(DiagRequest{0xFFFFFFFF, 1, 0x62, 0, &on});
    EXPECT_EQ(Decode(Frame(Package(0, 0x62, 1, Hex("00"), true))), 1u);
    for (const Bytes& p : TakeAll(*m_pCodec))
        EXPECT_FALSE(p.empty());
}

// ---- unframed mode ----

TEST_F(DiagCodecTest, UnframedPackagesDecodeAtEverySplitPoint) {
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
    DWORD v = 0;
    ASSERT_TRUE(m_pCodec->GetProperty(0, PROP_DIAG_FRAME_MODE, &v));
    EXPECT_EQ(v, 1u);
    Bytes stream = Package(0x01020304, 0x3B, 0, Hex("7E 7D"), true);
    Append(stream, Package(0x05060708, 0x3C, 1, {}, true));
    // Converted to little-endian, not to the user's order.
    const std::vector<Bytes> expected{Package(0x01020304, 0x3B, 0, Hex("7E 7D"), false),
                                      Package(0x05060708, 0x3C, 1, {}, false)};
    for (size_t k = 0; k <= stream.size(); ++k) {
        m_pCodec->DecodeData(stream.data(), DWORD(k));
        m_pCodec->DecodeData(stream.data() + k, DWORD(stream.size() - k));
        EXPECT_EQ(TakeAll(*m_pCodec), expected) << "split at " << k;
    }
    SetEndian(ENDIAN_LITTLE, 1);
    EXPECT_EQ(DecodeAll(expected[1]), std::vector<Bytes>{expected[1]});
}

TEST_F(DiagCodecTest, UnframedBadLengthDropsTheChunkAndUnknownOrderDecodesNothing) {
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
    Bytes stream = Package(1, 0x3B, 0, {}, true, 7);
    Append(stream, Package(2, 0x3B, 0, {}, true));
    EXPECT_EQ(Decode(stream), 0u);
    const Status s = GetStatus(*m_pCodec);
    EXPECT_EQ(s.nFrames, 1u);
    EXPECT_EQ(s.wErrors, unsigned(PACKAGE_ERROR_INVALID_LENGTH));
    EXPECT_EQ(DecodeAll(Package(3, 0x3B, 0, {}, true)).size(), 1u) << "the next chunk starts anew";
    SetEndian(ENDIAN_DETECT);
    EXPECT_EQ(Decode(Package(4, 0x3B, 0, {}, true)), 0u);
    // Largest length: a 65535-byte package.
    SetEndian(ENDIAN_BIG);
    const Bytes big = Package(5, 0x3B, 0, Bytes(65535 - 8, 9), true);
    EXPECT_EQ(Decode(big), 1u);
    EXPECT_EQ(TakeAll(*m_pCodec)[0].size(), 65535u);
}

TEST_F(DiagCodecTest, ChangingThePackageModeReleasesAHalfReceivedPackage) {
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
    const Bytes package = Package(1, 0x3B, 0, Bytes(100, 1), true);
    Decode(Bytes(package.begin(), package.begin() + 50));
    EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart + 1);
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, 0));
    EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart);
    // Setting the same mode again resets nothing.
    Decode(Bytes{0x7E, 0x00, 0x01});
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, 0));
    EXPECT_EQ(Decode(Hex("02 03 00 0A 3B 00 AA BB 7E")), 1u) << "the partial frame survived";
    TakeAll(*m_pCodec);
    // A Reset in the middle of an unframed package, then a whole one.
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
    Decode(Bytes(package.begin(), package.begin() + 50));
    m_pCodec->Reset();
    EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart);
    EXPECT_EQ(DecodeAll(package).size(), 1u);
}

// ---- properties ----

TEST_F(DiagCodecTest, PropertiesKnownAndUnknown) {
    DWORD v = 0;
    EXPECT_EQ(Endian(), 0x0001u) << "device big-endian, user little-endian";
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_ENDIAN, 0x0102));
    EXPECT_EQ(Endian(), 0x0102u);
    EXPECT_TRUE(m_pCodec->GetProperty(0, PROP_PACKAGE_STATUS, &v));
    EXPECT_TRUE(m_pCodec->GetProperty(0, PROP_DIAG_FRAME_MODE, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_FALSE(m_pCodec->GetProperty(0, PROP_ENDIAN, nullptr));
    for (DWORD dwId : {2u, 3u, 4u, 257u, 259u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(m_pCodec->GetProperty(0, dwId, &v)) << dwId;
        EXPECT_FALSE(m_pCodec->SetProperty(0, dwId, 1)) << dwId;
    }
}

// ---- threads ----

TEST_F(DiagCodecTest, DecodingAndTakingOnTwoThreadsLoseNothing) {
    constexpr int kFrames = 5000;
    Bytes stream;
    for (int i = 0; i < kFrames; ++i)
        Append(stream, Frame(Package(DWORD(i), 0x3B, 0, Bytes(i % 50, 0x7E), true)));
    std::thread feeder([&] {
        for (size_t i = 0; i < stream.size(); i += 333)
            m_pCodec->DecodeData(stream.data() + i,
                                 DWORD(std::min<size_t>(333, stream.size() - i)));
    });
    std::vector<DWORD> sns;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    PackageBuffer* apBatch[8];
    while (sns.size() < size_t(kFrames) && std::chrono::steady_clock::now() < deadline) {
        const DWORD n = m_pCodec->GetPackages(apBatch, 8);
        for (DWORD i = 0; i < n; ++i) {
            sns.push_back(DWORD(apBatch[i]->lpData[0] | apBatch[i]->lpData[1] << 8));
            apBatch[i]->pfnRelease(apBatch[i]);
        }
        if (n == 0)
            std::this_thread::yield();
    }
    feeder.join();
    ASSERT_EQ(sns.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(sns[i], DWORD(i & 0xFFFF)) << "order kept";
}

TEST_F(DiagCodecTest, ChangingTheFrameModeWhileAnotherThreadDecodesStaysInBounds) {
    // A frame left open by the framed walk holds a position that means nothing to the
    // unframed one; a mode change between two chunks must not hand it over.
    Bytes chunk(8000, 0x11);
    chunk[0] = 0x7E;
    std::atomic<bool> bDone{false};
    std::thread feeder([&] {
        PackageBuffer* apBatch[8];
        while (!bDone.load()) {
            m_pCodec->DecodeData(chunk.data(), DWORD(chunk.size()));
            while (DWORD n = m_pCodec->GetPackages(apBatch, 8))
                for (DWORD i = 0; i < n; ++i)
                    apBatch[i]->pfnRelease(apBatch[i]);
        }
    });
    for (int i = 0; i < 4000; ++i)
        ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, DWORD(i & 1)));
    bDone = true;
    feeder.join();
    // Framed again, from a clean start: a whole frame comes out as itself.
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
    ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_DIAG_FRAME_MODE, 0));
    const Bytes frame = Frame(Package(7, 0x3B, 0, Bytes(20, 2), true));
    m_pCodec->DecodeData(frame.data(), DWORD(frame.size()));
    const auto packages = TakeAll(*m_pCodec);
    ASSERT_EQ(packages.size(), 1u);
    ASSERT_EQ(packages[0].size(), 28u);
    EXPECT_EQ(packages[0][0], 7);
    EXPECT_EQ(packages[0][6], 0x3B);
    EXPECT_EQ(Bytes(packages[0].begin() + 8, packages[0].end()), Bytes(20, 2));
}

TEST_F(DiagCodecTest, AWriterSeesTheOrderThatTheReceiverDetects) {
    SetEndian(ENDIAN_DETECT);
    const Bytes answer = Frame(Package(1, 0x3B, 0, Bytes(20, 1), true));
    std::thread receiver([&] {
        for (int i = 0; i < 200; ++i)
            m_pCodec->DecodeData(answer.data(), DWORD(answer.size()));
    });
    // The writer waits (code 3) until the order is known, then frames big-endian.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Bytes frame;
    DWORD dwError = ENCODE_ENDIAN_UNKNOWN;
    while (dwError == ENCODE_ENDIAN_UNKNOWN && std::chrono::steady_clock::now() < deadline) {
        frame = Encode(DiagRequest{0x01020304, 0, 0x3B, 0, nullptr}, &dwError);
        if (dwError == ENCODE_ENDIAN_UNKNOWN)
            std::this_thread::yield();
    }
    receiver.join();
    ASSERT_EQ(dwError, DWORD(ENCODE_OK));
    EXPECT_EQ(ToHex(frame), "7E 01 02 03 04 00 08 3B 00 7E");
    EXPECT_EQ(TakeAll(*m_pCodec).size(), 200u);
}

} // namespace
