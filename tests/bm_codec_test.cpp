// SPDX-License-Identifier: Apache-2.0
// The BM package codec and its check values: CRC-16/XMODEM and the RFC 1071 checksum in
// both word orders, framing with padding, the frame check, byte-order detection, and
// round trips in every check mode and byte order.
#include "diag_bm/bmpackage.h"
#include "diag_bm/checkvalue.h"

#include "constants.h"
#include "protochan/packageheap.h"
#include "records.h"
#include "support/codec_test_util.h"
#include "support/diag_reference_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

using namespace pctest;

namespace {

// Checks the BM check values first and then the codec that relies on them. The fast CRC and
// checksum routines are held against bitwise references, published examples and vector files; the
// codec tests then build packages by hand with BmPackage and WithCheck, so that the decoder is not
// judged by the encoder alone. In the fixture, Configure sets byte orders and check mode, Encode
// and DecodeAll move bytes through a single codec, and the status read afterwards describes the
// latest decode. Codec state such as a detected byte order lasts until Configure is called again,
// which is why loops over cases configure inside the loop.
Bytes Text(const char* psz) {
    return Bytes(psz, psz + std::char_traits<char>::length(psz));
}

// ---- check values ----

TEST(CheckValueTest, Crc16OfTheCatalogueStrings) {
    const Bytes abc = Text("abc"), digits = Text("123456789");
    EXPECT_EQ(pc::codec::Crc16Xmodem(abc.data(), abc.size()), 0x9DD6);
    EXPECT_EQ(pc::codec::Crc16Xmodem(digits.data(), digits.size()), 0x31C3);
    // This CRC starts at zero and has no final inversion, so empty input gives back the start
    // value, and a null pointer is fine with length 0.
    EXPECT_EQ(pc::codec::Crc16Xmodem(nullptr, 0), 0);
    // A running value continues over pieces.
    EXPECT_EQ(
        pc::codec::Crc16Xmodem(digits.data() + 4, 5, pc::codec::Crc16Xmodem(digits.data(), 4)),
        0x31C3);
}

TEST(CheckValueTest, Crc16MatchesIndependentVectors) {
    // Each row holds the input bytes and their CRC, both in hex. The minimum row count keeps a
    // nearly empty vector file from passing as a test that compared nothing.
    const auto rows = ReadVectors("crc16_xmodem.txt");
    ASSERT_GE(rows.size(), 10u);
    for (const auto& row : rows) {
        const Bytes input = Hex(row[0]);
        EXPECT_EQ(pc::codec::Crc16Xmodem(input.data(), input.size()),
                  std::stoul(row[1], nullptr, 16))
            << row[0];
    }
}

// The CRC's kernels, slicing tables and (where the processor has it) carry-less
// multiplication, against the bitwise reference: every length up to a few folding rounds past
// the multiplication's minimum, every alignment, with and without a running value, and the
// independent vectors on every level.
TEST(CheckValueTest, Crc16KernelsAgreeAtEveryLengthAndAlignment) {
    std::mt19937 rng(9);
    Bytes data(700);
    for (auto& b : data)
        b = uint8_t(rng());
    // The carry-less kernel may be called only where the processor has the instruction; the
    // slicing tables are compared in any case.
    const bool bClmul = pc::sys::CpuHas(pc::sys::kCpuPclmul);
    size_t nCompared = 0;
    for (size_t nOffset = 0; nOffset < 16; ++nOffset) {
        for (size_t n = 0; n + nOffset <= 600; ++n) {
            const BYTE* p = data.data() + nOffset;
            const uint16_t wWant = ReferenceCrc16(p, n);
            ASSERT_EQ(pc::codec::detail::Crc16Slicing(p, n, 0), wWant) << n << " at " << nOffset;
            ASSERT_EQ(pc::codec::Crc16Xmodem(p, n), wWant) << n << " at " << nOffset;
#if defined(PC_CHECKVALUE_X86)
            if (bClmul && n >= pc::codec::detail::kCrc16ClmulMinSize) {
                ASSERT_EQ(pc::codec::detail::Crc16Clmul(p, n, 0), wWant) << n << " at " << nOffset;
                // A running value: the first bytes' CRC carried into the rest.
                const size_t nFirst = n % 7 > n - pc::codec::detail::kCrc16ClmulMinSize ? 0 : n % 7;
                // The kernel must still get its minimum size after the first bytes are split off.
                // At 2 bytes above the minimum with n % 7 equal to 5, 5 > 2 makes nFirst 0, and
                // the call covers the whole input again.
                ASSERT_EQ(
                    pc::codec::detail::Crc16Clmul(p + nFirst, n - nFirst,
                                                  pc::codec::detail::Crc16Slicing(p, nFirst, 0)),
                    wWant)
                    << n << " at " << nOffset;
                ++nCompared;
            }
#endif
        }
    }
    // The skip comes after the loop, so the slicing comparisons have already run and a mismatch
    // there has already failed the test.
    if (!bClmul)
        GTEST_SKIP() << "no PCLMULQDQ: only the slicing tables were checked";
    // Guards against a loop that hardly reached the kernel. The 16 offsets give 16 * (601 -
    // minimum) - 120 comparisons, so the bound holds for a minimum size of up to 93 bytes; a
    // larger one needs a new bound or longer data.
    EXPECT_GT(nCompared, 8000u);
}

TEST(CheckValueTest, Crc16MatchesIndependentVectorsOnEveryKernelLevel) {
    const auto rows = ReadVectors("crc16_xmodem.txt");
    ASSERT_GE(rows.size(), 10u);
    ForEachKernelLevel([&](const KernelLevel& level) {
        for (const auto& row : rows) {
            const Bytes input = Hex(row[0]);
            // Calls the public function rather than a kernel, so the choice of kernel at each
            // level is tested along with its result.
            EXPECT_EQ(pc::codec::Crc16Xmodem(input.data(), input.size()),
                      std::stoul(row[1], nullptr, 16))
                << level.pszName << " " << row[0];
        }
    });
}

TEST(CheckValueTest, ChecksumOfAbcInBothWordOrders) {
    const Bytes abc = Text("abc");
    // The odd last byte is added as a plain value in both orders, not as the high half of a
    // big-endian word. Little-endian: 0x6261 + 0x0063 = 0x62C4, inverted 0x9D3B. Big-endian:
    // 0x6162 + 0x0063 = 0x61C5, inverted 0x9E3A.
    EXPECT_EQ(pc::codec::Checksum16(abc.data(), abc.size(), false), 0x9D3B);
    EXPECT_EQ(pc::codec::Checksum16(abc.data(), abc.size(), true), 0x9E3A);
}

TEST(CheckValueTest, ChecksumMatchesRfc1071sExampleAndIndependentVectors) {
    // RFC 1071, section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2, checksum 220d.
    const Bytes example = Hex("00 01 f2 03 f4 f5 f6 f7");
    // The plain sum is 0x2DDF0; folding the carry 2 back in gives 0xDDF2, and inverting that gives
    // 0x220D.
    EXPECT_EQ(pc::codec::Checksum16(example.data(), example.size(), true), 0x220D);
    const auto rows = ReadVectors("rfc1071.txt");
    ASSERT_GE(rows.size(), 10u);
    // Pins the column layout as well: word order, input, checksum.
    EXPECT_EQ(rows[0][0] + " " + rows[0][1], "be 0001f203f4f5f6f7");
    for (const auto& row : rows) {
        const Bytes input = Hex(row[1]);
        EXPECT_EQ(pc::codec::Checksum16(input.data(), input.size(), row[0] == "be"),
                  std::stoul(row[2], nullptr, 16))
            << row[0] << " " << row[1];
    }
}

TEST(CheckValueTest, FastCheckValuesAgreeWithBitwiseOnesAtEveryLengthAndAlignment) {
    std::mt19937 rng(5);
    Bytes data(300);
    for (auto& b : data)
        b = uint8_t(rng());
    for (size_t nOffset = 0; nOffset < 8; ++nOffset) {
        // The step grows with the length: lengths up to 16 are all tried, then 18, 20 and so on
        // with wider gaps, which keeps the bitwise references affordable.
        for (size_t n = 0; n + nOffset <= data.size(); n += 1 + n / 16) {
            const uint8_t* p = data.data() + nOffset;
            ASSERT_EQ(pc::codec::Crc16Xmodem(p, n), ReferenceCrc16(p, n)) << n;
            ASSERT_EQ(pc::codec::Checksum16(p, n, false), ReferenceChecksum(p, n, false)) << n;
            ASSERT_EQ(pc::codec::Checksum16(p, n, true), ReferenceChecksum(p, n, true)) << n;
        }
    }
    // Large sums: every word 0xFFFF, and long random data.
    const Bytes ones(1 << 20, 0xFF);
    // The 524288 words add up to 0x7FFF80000, more than 32 bits hold, so a carry lost in a narrow
    // accumulator would show here. Folded, the sum stays 0xFFFF, and its inverse is 0.
    EXPECT_EQ(pc::codec::Checksum16(ones.data(), ones.size(), true), 0);
    Bytes big(1 << 20);
    for (auto& b : big)
        b = uint8_t(rng());
    EXPECT_EQ(pc::codec::Checksum16(big.data(), big.size(), false),
              ReferenceChecksum(big.data(), big.size(), false));
    EXPECT_EQ(pc::codec::Crc16Xmodem(big.data(), big.size()),
              ReferenceCrc16(big.data(), big.size()));
}

TEST(CheckValueTest, DataFollowedByItsCheckValueChecksToZero) {
    std::mt19937 rng(9);
    for (int i = 0; i < 200; ++i) {
        // The size is kept even because a checksum is appended: after an odd last byte its first
        // half would pair with that byte and the words would no longer line up.
        Bytes data(2 * (rng() % 100));
        for (auto& b : data)
            b = uint8_t(rng());
        const bool bBig = i % 2;
        const WORD wSum = pc::codec::Checksum16(data.data(), data.size(), bBig);
        Bytes withSum = data;
        withSum.push_back(uint8_t(bBig ? wSum >> 8 : wSum));
        withSum.push_back(uint8_t(bBig ? wSum : wSum >> 8));
        EXPECT_EQ(pc::codec::Checksum16(withSum.data(), withSum.size(), bBig), 0);
        // The CRC goes high byte first whatever bBig says; only the checksum follows the word
        // order.
        const WORD wCrc = pc::codec::Crc16Xmodem(data.data(), data.size());
        Bytes withCrc = data;
        withCrc.push_back(uint8_t(wCrc >> 8));
        withCrc.push_back(uint8_t(wCrc));
        EXPECT_EQ(pc::codec::Crc16Xmodem(withCrc.data(), withCrc.size()), 0);
    }
}

// ---- the codec ----

// A BM package: type and length in the given order, payload (with any pad already in it).
Bytes BmPackage(WORD wType, const Bytes& payload, bool bBig, int nLengthField = -1) {
    // With the default of -1 the field tells the true payload size. A value from 0 up is written
    // as it is while the payload stays unchanged, which is how the tests make packages with a
    // false length.
    const WORD wLength = WORD(nLengthField >= 0 ? nLengthField : int(payload.size()));
    Bytes p{uint8_t(bBig ? wType >> 8 : wType), uint8_t(bBig ? wType : wType >> 8),
            uint8_t(bBig ? wLength >> 8 : wLength), uint8_t(bBig ? wLength : wLength >> 8)};
    Append(p, payload);
    return p;
}

// The package with its check value appended, as a device sends it.
Bytes WithCheck(const Bytes& package, bool bCrc, bool bBig) {
    Bytes out = package;
    const WORD w = bCrc ? ReferenceCrc16(package.data(), package.size())
                        : ReferenceChecksum(package.data(), package.size(), bBig);
    // The check value covers header and payload. A CRC is stored high byte first even when the
    // header is little-endian, whereas a checksum is stored in the header's order.
    const bool bBigCheck = bCrc || bBig;
    out.push_back(uint8_t(bBigCheck ? w >> 8 : w));
    out.push_back(uint8_t(bBigCheck ? w : w >> 8));
    return out;
}

// One codec per test, starting from its default settings. The live buffer count taken before the
// codec exists is the baseline for the leak check.
class BmCodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_nLiveAtStart = pc::LivePackageBuffers();
        m_pCodec = std::make_unique<CBmPackage>();
    }
    // The codec must go before the count is compared, since packages still queued in it are live
    // buffers until its destructor gives them back. Resetting is harmless if a test has already
    // done it.
    void TearDown() override {
        m_pCodec.reset();
        EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart) << "package records leaked";
    }
    // The low byte of PROP_ENDIAN is the order on the wire and the high byte the order in which
    // decoded packages reach the user. A little-endian wire with a big-endian user is 1 * 256 + 0
    // = 0x0100.
    void Configure(DWORD dwLow, bool bCrc, DWORD dwHigh = 0) {
        ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_ENDIAN, dwHigh * 256 + dwLow));
        ASSERT_TRUE(m_pCodec->SetProperty(0, PROP_BM_CHECK_MODE, bCrc ? 1 : 0));
    }
    DWORD Endian() {
        DWORD v = 0;
        EXPECT_TRUE(m_pCodec->GetProperty(0, PROP_ENDIAN, &v));
        return v;
    }
    // A caller that passes pdwError judges the result itself; otherwise anything but ENCODE_OK
    // fails the test here. The length field has 16 bits, so the payload may have at most 65535
    // bytes.
    Bytes Encode(WORD wType, const Bytes& payload, DWORD* pdwError = nullptr) {
        const BmRequest request{wType, WORD(payload.size()), payload.data()};
        DWORD dwError = 0;
        Bytes out = pctest::EncodeFrame(*m_pCodec, &request, sizeof request, &dwError);
        if (pdwError)
            *pdwError = dwError;
        else
            EXPECT_EQ(dwError, DWORD(ENCODE_OK));
        return out;
    }
    // Empties the codec's queue after decoding, so the packages of one call do not turn up in the
    // next.
    std::vector<Bytes> DecodeAll(const Bytes& bytes) {
        m_pCodec->DecodeData(bytes.data(), DWORD(bytes.size()));
        return TakeAll(*m_pCodec);
    }

    int64_t m_nLiveAtStart = 0;
    std::unique_ptr<CBmPackage> m_pCodec;
};

TEST_F(BmCodecTest, WireExamplesOfBothCheckModes) {
    // The words 0x0001 and 0x0000 add up to 1, whose inverse is 0xFFFE. The type bytes 00 01 show
    // that the wire order is big-endian by default.
    EXPECT_EQ(ToHex(Encode(0x0001, {})), "7E 00 01 00 00 FF FE 7E") << "checksum by default";
    Configure(ENDIAN_BIG, true);
    EXPECT_EQ(ToHex(Encode(0x0001, {})), "7E 00 01 00 00 37 30 7E");
}

TEST_F(BmCodecTest, OddPayloadsArePaddedAndCounted) {
    Configure(ENDIAN_BIG, true);
    const Bytes frame = Encode(0x0102, Hex("AA BB CC"));
    // The length field says 4 although 3 bytes were given: the pad is counted and so cannot be
    // told from payload later. The decoded package below therefore still ends in 00.
    EXPECT_EQ(ToHex(Bytes(frame.begin(), frame.begin() + 9)), "7E 01 02 00 04 AA BB CC 00");
    EXPECT_EQ(frame, Frame(WithCheck(Hex("01 02 00 04 AA BB CC 00"), true, true)));
    const auto out = DecodeAll(frame);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(ToHex(out[0]), "02 01 04 00 AA BB CC 00");
}

TEST_F(BmCodecTest, FlagRunRequest) {
    // For type 0x007E the length is a number of flag bytes to send. No header, check value or
    // payload byte goes out: the three 0x11 leave no trace.
    EXPECT_EQ(ToHex(Encode(0x007E, Bytes(3, 0x11))), "7E 7E 7E");
    // No payload needs to be there for a run.
    const BmRequest request{0x007E, 2, nullptr};
    BYTE* pFrame = nullptr;
    DWORD dwSize = 0;
    ASSERT_EQ(m_pCodec->EncodeData(&request, sizeof request, &pFrame, &dwSize), DWORD(ENCODE_OK));
    EXPECT_EQ(ToHex(Bytes(pFrame, pFrame + dwSize)), "7E 7E");
    m_pCodec->FreeBuffer(pFrame);
}

TEST_F(BmCodecTest, EncodingMatchesIndependentVectorsOnEveryKernelLevel) {
    const auto rows = ReadVectors("bm_frames.txt");
    ASSERT_GE(rows.size(), 10u);
    ForEachKernelLevel([&](const KernelLevel& level) {
        for (const auto& row : rows) {
            // The columns are wire order, check mode, type, payload and the finished frame. Since
            // the settings belong to the row, each row configures the codec anew.
            ASSERT_EQ(row.size(), 5u);
            Configure(DWORD(std::stoul(row[0])), row[1] == "crc");
            EXPECT_EQ(ToHex(Encode(WORD(std::stoul(row[2], nullptr, 16)), Hex(row[3]))),
                      ToHex(Hex(row[4])))
                << level.pszName << " " << row[0] << " " << row[1] << " " << row[2];
        }
    });
}

TEST_F(BmCodecTest, DecodingMatchesIndependentVectorsInBothUserOrders) {
    const auto rows = ReadVectors("bm_frames.txt");
    for (DWORD dwHigh : {0u, 1u}) {
        for (const auto& row : rows) {
            Configure(DWORD(std::stoul(row[0])), row[1] == "crc", dwHigh);
            // The decoder hands the pad on, so an odd payload from the vector file must be padded
            // here before it is compared.
            Bytes payload = Hex(row[3]);
            if (payload.size() % 2)
                payload.push_back(0);
            const auto out = DecodeAll(Hex(row[4]));
            ASSERT_EQ(out.size(), 1u) << row[4];
            EXPECT_EQ(ToHex(out[0]), ToHex(BmPackage(WORD(std::stoul(row[2], nullptr, 16)), payload,
                                                     dwHigh == 1)));
        }
    }
}

TEST_F(BmCodecTest, AWrongCheckValueSetsCrcErrAndARightOneYieldsThePackage) {
    for (bool bCrc : {false, true}) {
        for (DWORD dwLow : {0u, 1u}) {
            Configure(dwLow, bCrc);
            const Bytes package = BmPackage(0x1234, Hex("01 02 03 04"), dwLow == 1);
            Bytes good = WithCheck(package, bCrc, dwLow == 1);
            Bytes bad = good;
            // Flips a single bit in the last byte of the check value; header and payload stay
            // right, which leaves the check as the one reason to refuse the frame.
            bad.back() ^= 0x01;
            EXPECT_TRUE(DecodeAll(Frame(bad)).empty());
            Status s = GetStatus(*m_pCodec);
            EXPECT_EQ(s.wErrors, unsigned(PACKAGE_ERROR_CHECK));
            // A refused frame still counts as a frame, but not as a good one. After the good frame
            // below, the error bits are clear again.
            EXPECT_EQ(s.nFrames, 1u);
            EXPECT_EQ(s.nGood, 0u);
            const auto out = DecodeAll(Frame(good));
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], BmPackage(0x1234, Hex("01 02 03 04"), false));
            EXPECT_EQ(out[0].size(), good.size() - 2);
            s = GetStatus(*m_pCodec);
            EXPECT_EQ(s.wErrors, 0u);
            EXPECT_EQ(s.nGood, 1u);
        }
    }
}

TEST_F(BmCodecTest, AFrameEndingInAnEscapeDoesNotSwallowTheNext) {
    Configure(ENDIAN_BIG, false);
    const Bytes good = Encode(0x0102, Hex("0A 0B"));
    // A damaged frame whose last byte is a lone escape, then the good frame.
    Bytes stream = Hex("7E 00 05 00 02 11 22 33 7D");
    // The good frame's opening flag now directly follows the lone 7D. Taken together as an escape
    // pair, the two would become data, and the start of the good frame would be lost.
    Append(stream, good);
    const auto out = DecodeAll(stream);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(ToHex(out[0]), "02 01 02 00 0A 0B");
    const Status s = GetStatus(*m_pCodec);
    EXPECT_EQ(s.nFrames, 2u);
    EXPECT_EQ(s.nGood, 1u);
    EXPECT_EQ(s.wErrors, unsigned(PACKAGE_ERROR_NO_TAIL));
}

TEST_F(BmCodecTest, ALengthThatDoesNotFitIsInvLen) {
    Configure(ENDIAN_BIG, false);
    // The package has 4 payload bytes. The wrong values include one less, one more, 6 (which would
    // count the check value in) and 0x0400 (4 with its bytes swapped). The check value is computed
    // over the false header, so the length alone is at fault.
    for (int nField : {0, 3, 5, 6, 0x0400, 0xFFFF}) {
        const Bytes package = BmPackage(1, Hex("01 02 03 04"), true, nField);
        EXPECT_TRUE(DecodeAll(Frame(WithCheck(package, false, true))).empty()) << nField;
        EXPECT_EQ(GetStatus(*m_pCodec).wErrors, unsigned(PACKAGE_ERROR_INVALID_LENGTH)) << nField;
    }
    // The smallest frame, six bytes, is a package; five bytes are dropped unexamined.
    EXPECT_EQ(DecodeAll(Hex("7E 00 01 00 00 FF FE 7E")), std::vector<Bytes>{Hex("01 00 00 00")});
    EXPECT_TRUE(DecodeAll(Hex("7E 00 01 00 00 FF 7E")).empty());
    // Five bytes between flags cannot hold a header of 4 and a check value of 2, so they do not
    // even count as a frame.
    EXPECT_EQ(GetStatus(*m_pCodec).nFrames, 0u);
}

TEST_F(BmCodecTest, OrderDetectionTakesTheFirstFrameThatPasses) {
    Configure(ENDIAN_DETECT, true, 0);
    BYTE* pFrame = nullptr;
    DWORD dwSize = 0;
    const BmRequest request{1, 0, nullptr};
    // With the wire order still open there is no way to lay out the header, so encoding is refused
    // until a received frame has decided it.
    EXPECT_EQ(m_pCodec->EncodeData(&request, sizeof request, &pFrame, &dwSize),
              DWORD(ENCODE_ENDIAN_UNKNOWN));
    // A big-endian frame with a damaged CRC decides nothing.
    const Bytes package = BmPackage(0x0A0B, Hex("01 02"), true);
    Bytes bad = WithCheck(package, true, true);
    // Damages the first payload byte after the CRC was computed.
    bad[4] ^= 0xFF;
    EXPECT_TRUE(DecodeAll(Frame(bad)).empty());
    EXPECT_EQ(GetStatus(*m_pCodec).wErrors, unsigned(PACKAGE_ERROR_CHECK));
    EXPECT_EQ(Endian(), DWORD(ENDIAN_DETECT));
    // The good one does, and leaves in the user's order.
    const auto out = DecodeAll(Frame(WithCheck(package, true, true)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Endian(), DWORD(ENDIAN_BIG));
    EXPECT_EQ(ToHex(out[0]), "0B 0A 02 00 01 02");
    // Little-endian devices too, with the user on big-endian.
    Configure(ENDIAN_DETECT, false, 1);
    const auto little =
        DecodeAll(Frame(WithCheck(BmPackage(0x0A0B, Hex("01 02"), false), false, false)));
    ASSERT_EQ(little.size(), 1u);
    // Detection replaced just the low byte: the wire is now little-endian (0), while the user's
    // big-endian setting (1) in the high byte is kept.
    EXPECT_EQ(Endian(), 0x0100u);
    EXPECT_EQ(ToHex(little[0]), "0A 0B 00 02 01 02");
}

TEST_F(BmCodecTest, AFrameBothOrdersReadAlikeDecidesNothing) {
    // Frames of a big-endian device whose length field reads the same both ways: the wire
    // example, and the rows of the independent vectors without payload in that order.
    struct Case {
        bool bCrc;
        Bytes frame;
    };
    std::vector<Case> cases{{false, Hex("7E 00 01 00 00 FF FE 7E")},
                            {true, Hex("7E 00 01 00 00 37 30 7E")}};
    for (const auto& row : ReadVectors("bm_frames.txt")) {
        // Selects big-endian rows; a payload column of "-" means no payload. The count asserted
        // below makes sure the file really adds two cases to the two written here.
        if (row[0] == "1" && row[3] == "-")
            cases.push_back(Case{row[1] == "crc", Hex(row[4])});
    }
    ASSERT_EQ(cases.size(), 4u);
    const Bytes package = BmPackage(0x0A0B, Hex("01 02"), true);
    for (const Case& c : cases) {
        // Reopens the detection that the case before has settled. The checksum cannot decide
        // either: read as little-endian, 00 01 is 0x0100, whose inverse 0xFEFF is stored as the
        // same bytes FF FE.
        Configure(ENDIAN_DETECT, c.bCrc);
        // Decoded (read little-endian), and the order stays open.
        const auto alike = DecodeAll(c.frame);
        ASSERT_EQ(alike.size(), 1u) << ToHex(c.frame);
        // Read as little-endian for a little-endian user, the four header bytes come out just as
        // they were on the wire.
        EXPECT_EQ(ToHex(alike[0]), ToHex(Bytes(c.frame.begin() + 1, c.frame.begin() + 5)));
        EXPECT_EQ(Endian(), DWORD(ENDIAN_DETECT)) << ToHex(c.frame);
        // The device's next frames, with payloads, decide and decode.
        for (int i = 0; i < 2; ++i) {
            const auto out = DecodeAll(Frame(WithCheck(package, c.bCrc, true)));
            ASSERT_EQ(out.size(), 1u) << ToHex(c.frame);
            EXPECT_EQ(ToHex(out[0]), "0B 0A 02 00 01 02");
            EXPECT_EQ(Endian(), DWORD(ENDIAN_BIG));
        }
    }
}

TEST_F(BmCodecTest, AChecksumOnlyOneWordOrderPassesDecides) {
    // 257 unpadded payload bytes: the length 0x0101 reads alike, but the frame's length is
    // odd, and its last payload byte and check bytes are made so that the checksum comes
    // out right in big-endian words only.
    Configure(ENDIAN_DETECT, false);
    // With an even number of bytes, swapping every word merely swaps the sum, so both orders pass
    // or fail together. Here 4 + 257 + 2 = 263 bytes leave one over, which is added as a low byte
    // in either order and breaks that symmetry.
    Bytes payload(257);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 7 + 1);
    Bytes sent = BmPackage(0x0A0B, payload, true);
    // The words before the last payload byte, and what they lack of 0xFFFF but 1 (in
    // ones'-complement arithmetic, 0 is 0xFFFF).
    const WORD wSum = ReferenceChecksum(sent.data(), sent.size() - 1, true);
    // If wSum is 0x1234, wRest is 0x1233 and the frame ends in 12 33 01: the full words then add
    // up to 0xFFFE and the odd byte makes it 0xFFFF. In little-endian words the same bytes give
    // 0xFEFF + 1 = 0xFF00, which fails.
    const WORD wRest = wSum == 0 ? 0xFFFE : WORD(wSum - 1);
    // Payload is changed along with the frame because the expected package is built from it at the
    // end.
    sent.back() = payload.back() = uint8_t(wRest >> 8);
    sent.push_back(uint8_t(wRest)); // pairs with the last payload byte
    sent.push_back(1);              // the odd last byte, the missing 1
    ASSERT_EQ(ReferenceChecksum(sent.data(), sent.size(), true), 0);
    ASSERT_NE(ReferenceChecksum(sent.data(), sent.size(), false), 0);
    const auto out = DecodeAll(Frame(sent));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Endian(), DWORD(ENDIAN_BIG));
    EXPECT_EQ(out[0], BmPackage(0x0A0B, payload, false));
}

TEST_F(BmCodecTest, ErrorCodesAndPayloadsTooLongForTheLengthField) {
    BYTE* pFrame = nullptr;
    DWORD dwSize = 0;
    const BmRequest empty{1, 0, nullptr};
    EXPECT_EQ(m_pCodec->EncodeData(&empty, sizeof empty, nullptr, &dwSize),
              DWORD(ENCODE_NULL_OUTPUT));
    EXPECT_EQ(m_pCodec->EncodeData(&empty, sizeof empty, &pFrame, nullptr),
              DWORD(ENCODE_NULL_OUTPUT));
    // No request at all is not an error: the call succeeds with a null frame of size 0, so there
    // is nothing to free.
    EXPECT_EQ(m_pCodec->EncodeData(nullptr, 0, &pFrame, &dwSize), DWORD(ENCODE_OK));
    EXPECT_EQ(pFrame, nullptr);
    EXPECT_EQ(dwSize, 0u);
    const BmRequest missing{1, 4, nullptr};
    EXPECT_EQ(m_pCodec->EncodeData(&missing, sizeof missing, &pFrame, &dwSize),
              DWORD(ENCODE_NULL_PAYLOAD));

    // A frame's package (header, padded payload, check value) must fit the decoder's
    // 65536-byte frame buffer, which drops a frame at its 65536th byte: 65528 payload bytes
    // at most. Every frame that encodes decodes.
    const Bytes payload(65535, 0x7E);
    struct Case {
        WORD wLength;
        DWORD dwExpected;
    };
    // 65529 bytes are padded to 65530, and with header and check value that makes 65536, one too
    // many. 65528 bytes make 65534 and fit, and so do 65527, which are padded to 65528.
    for (const Case& c :
         {Case{65535, ENCODE_TOO_LONG}, Case{65534, ENCODE_TOO_LONG}, Case{65533, ENCODE_TOO_LONG},
          Case{65529, ENCODE_TOO_LONG}, Case{65528, ENCODE_OK}, Case{65527, ENCODE_OK}}) {
        const BmRequest request{2, c.wLength, payload.data()};
        // Cleared for each case, so that a null pointer after the call marks a refused request and
        // no frame of an earlier case is freed twice.
        pFrame = nullptr;
        ASSERT_EQ(m_pCodec->EncodeData(&request, sizeof request, &pFrame, &dwSize), c.dwExpected)
            << c.wLength;
        if (!pFrame)
            continue;
        // Every payload byte escaped: the worst case fits its buffer.
        const Bytes frame(pFrame, pFrame + dwSize);
        m_pCodec->FreeBuffer(pFrame);
        const size_t nPadded = c.wLength + (c.wLength & 1u);
        // Each 0x7E takes two bytes on the wire, but the pad byte 00 takes one, hence the
        // subtraction. For 65527 bytes the bound is 2 * 65528 + 6 - 1 = 131061, with the 6 for
        // header and check value.
        EXPECT_GE(frame.size(), 2 * nPadded + 6 - (nPadded - c.wLength));
        const auto out = DecodeAll(frame);
        ASSERT_EQ(out.size(), 1u) << c.wLength;
        EXPECT_EQ(out[0].size(), 4u + nPadded);
    }
    // A refused request uses nothing: the next one still encodes.
    EXPECT_EQ(ToHex(Encode(0x0001, {})), "7E 00 01 00 00 FF FE 7E");
}

TEST_F(BmCodecTest, CheckModeIsWriteOnlyAndOtherPropertiesAreTheDiagOnes) {
    DWORD v = 0;
    EXPECT_TRUE(m_pCodec->SetProperty(0, PROP_BM_CHECK_MODE, 7));
    EXPECT_FALSE(m_pCodec->GetProperty(0, PROP_BM_CHECK_MODE, &v));
    EXPECT_EQ(ToHex(Encode(0x0001, {})), "7E 00 01 00 00 37 30 7E") << "any non-zero value: CRC";
    EXPECT_TRUE(m_pCodec->SetProperty(0, PROP_SEQUENCE_LIMIT, 3));
    EXPECT_TRUE(m_pCodec->SetProperty(0, PROP_ENDIAN, 0x0100));
    EXPECT_EQ(Endian(), 0x0100u);
    // The status can be read but not set, and an unknown property number is refused as well.
    EXPECT_FALSE(m_pCodec->SetProperty(0, PROP_PACKAGE_STATUS, 0));
    EXPECT_FALSE(m_pCodec->SetProperty(0, 1000, 0));
}

TEST_F(BmCodecTest, RandomRoundTripsInEveryModeAndOrder) {
    std::mt19937 rng(21);
    for (bool bCrc : {false, true}) {
        for (DWORD dwLow : {0u, 1u}) {
            for (DWORD dwHigh : {0u, 1u}) {
                Configure(dwLow, bCrc, dwHigh);
                Bytes stream;
                std::vector<Bytes> expected;
                for (int i = 0; i < 50; ++i) {
                    Bytes payload(rng() % (i % 10 == 0 ? 3000 : 40));
                    // About one byte in eight is 0x7D or 0x7E, far more than plain random data
                    // would have, so escapes turn up often, also next to each other.
                    for (auto& b : payload)
                        b = uint8_t(rng() % 8 == 0 ? 0x7D + rng() % 2 : rng());
                    WORD wType = WORD(rng());
                    // Type 0x007E would encode as a run of flags and yield no package, which would
                    // leave the expected list one entry too long.
                    if (wType == 0x007E)
                        wType = 0x007F;
                    Append(stream, Encode(wType, payload));
                    Bytes padded = payload;
                    if (padded.size() % 2)
                        padded.push_back(0);
                    expected.push_back(BmPackage(wType, padded, dwHigh == 1));
                }
                // In random chunks.
                for (size_t i = 0; i < stream.size();) {
                    // Chunks of 1 to 700 bytes can cut a frame anywhere, even between an escape
                    // and its byte, so the decoder has to carry its state from one call to the
                    // next.
                    const size_t n = std::min<size_t>(1 + rng() % 700, stream.size() - i);
                    m_pCodec->DecodeData(stream.data() + i, DWORD(n));
                    i += n;
                }
                EXPECT_EQ(TakeAll(*m_pCodec), expected) << bCrc << dwLow << dwHigh;
            }
        }
    }
}

TEST_F(BmCodecTest, DestroyingTheCodecGivesBackQueuedPackages) {
    Bytes stream;
    for (int i = 0; i < 30; ++i)
        Append(stream, Encode(WORD(i + 1), Hex("01 02")));
    EXPECT_EQ(m_pCodec->DecodeData(stream.data(), DWORD(stream.size())), 30u);
    // The 30 packages are still queued, each holding one live buffer. Nobody takes them out, so
    // giving them back is left to the codec's destructor.
    EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart + 30);
    m_pCodec.reset();
    EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart);
}

} // namespace
