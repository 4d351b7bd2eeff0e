// SPDX-License-Identifier: Apache-2.0
// The simulator's own wire code against the independent vectors in tests/data, and
// what it answers, byte for byte.
#include "responder.h"
#include "typedef.h"
#include "wire.h"

#include "support/codec_test_util.h"

#include <gtest/gtest.h>

#include <string>

using namespace devsim;

namespace {

// Tests the simulator in three layers, with fresh objects in each test. The wire tests build
// packages from rows of hex text, compare the bytes, and take them apart again with the deframer
// and the parsers. The table tests run ParseTypeDef over short texts and compare both the rows and
// the lines it refused. The responder tests feed framed requests to CResponder::OnBytes and parse
// the packages that come back. The small helpers turn hex text, order names and package fields
// into the bytes these steps need.
Bytes FromHex(const std::string& text) {
    return pctest::Hex(text);
}

using pctest::ReadVectors;

// The vector files may write the order as "1" or as "be". Whatever else stands there counts as
// little-endian, a misspelt word too.
EByteOrder Order(const std::string& text) {
    return text == "1" || text == "be" ? EByteOrder::Big : EByteOrder::Little;
}

// The Build functions return bare package content; this puts one such content into a frame of its
// own, while AppendFrame adds to a longer stream.
Bytes Frame(const Bytes& content) {
    Bytes out;
    AppendFrame(out, content);
    return out;
}

} // namespace

TEST(DevsimWire, Crc16MatchesTheVectors) {
    const auto rows = ReadVectors("crc16_xmodem.txt");
    // With no rows the loop below would check nothing and the test would pass, so a minimum is
    // asked for first.
    ASSERT_GT(rows.size(), 3u);
    for (const auto& row : rows) {
        const Bytes input = FromHex(row[0]);
        EXPECT_EQ(Crc16Xmodem(input.data(), input.size()), std::stoul(row[1], nullptr, 16))
            << row[0];
    }
    const char kCheck[] = "123456789";
    // 0x31C3 is the published check value of CRC-16/XMODEM for these nine digits. The length is 9
    // and not sizeof, which would count the terminating zero as well.
    EXPECT_EQ(Crc16Xmodem(reinterpret_cast<const uint8_t*>(kCheck), 9), 0x31C3);
}

TEST(DevsimWire, ChecksumMatchesTheVectors) {
    const auto rows = ReadVectors("rfc1071.txt");
    ASSERT_GT(rows.size(), 3u);
    // A row holds the byte order, the input and the expected sum. The order matters because the
    // sum is taken over 16-bit words.
    for (const auto& row : rows) {
        const Bytes input = FromHex(row[1]);
        EXPECT_EQ(Rfc1071Checksum(input.data(), input.size(), Order(row[0])),
                  std::stoul(row[2], nullptr, 16))
            << row[0] << " " << row[1];
    }
}

TEST(DevsimWire, DiagFramesMatchTheVectors) {
    const auto rows = ReadVectors("diag_frames.txt");
    ASSERT_GT(rows.size(), 3u);
    // The columns are order, serial number, type, subtype, payload and the finished frame. All but
    // the order are hex.
    for (const auto& row : rows) {
        DiagPackage package;
        package.dwSn = static_cast<uint32_t>(std::stoul(row[1], nullptr, 16));
        package.byType = static_cast<uint8_t>(std::stoul(row[2], nullptr, 16));
        package.bySubtype = static_cast<uint8_t>(std::stoul(row[3], nullptr, 16));
        package.payload = FromHex(row[4]);
        const Bytes content = BuildDiagPackage(package, Order(row[0]));
        const Bytes frame = Frame(content);
        EXPECT_EQ(frame, FromHex(row[5])) << row[5];

        // And back: the frame decodes to the same package in its own order only.
        CDeframer deframer;
        const auto frames = deframer.Feed(frame.data(), frame.size());
        // ASSERT, not EXPECT, because frames[0] is used right after it.
        ASSERT_EQ(frames.size(), 1u);
        DiagPackage parsed;
        ASSERT_TRUE(ParseDiagPackage(frames[0], Order(row[0]), &parsed));
        EXPECT_EQ(parsed.dwSn, package.dwSn);
        EXPECT_EQ(parsed.payload, package.payload);
        const EByteOrder other =
            Order(row[0]) == EByteOrder::Big ? EByteOrder::Little : EByteOrder::Big;
        // If these two bytes are equal, as in 00 00, they read the same in both orders, and a
        // refusal in the other order cannot be relied on. Such rows skip the check.
        if (content[4] != content[5]) {
            EXPECT_FALSE(ParseDiagPackage(frames[0], other, &parsed));
        }
    }
}

TEST(DevsimWire, BmFramesMatchTheVectors) {
    const auto rows = ReadVectors("bm_frames.txt");
    ASSERT_GT(rows.size(), 3u);
    for (const auto& row : rows) {
        // Any word but "crc" selects the checksum, so a new kind of check in the file needs a case
        // here.
        const ECheck eCheck = row[1] == "crc" ? ECheck::Crc16 : ECheck::Checksum;
        const uint16_t wType = static_cast<uint16_t>(std::stoul(row[2], nullptr, 16));
        const Bytes payload = FromHex(row[3]);
        const Bytes content = BuildBmPackage(wType, payload, Order(row[0]), eCheck);
        EXPECT_EQ(Frame(content), FromHex(row[4])) << row[4];

        BmPackage parsed;
        // The content goes straight to the parser, without a frame around it. The two damaged
        // copies below show that the parser tells a bad check value from a bad length.
        ASSERT_EQ(ParseBmPackage(content, Order(row[0]), eCheck, &parsed), EBmVerdict::Ok);
        EXPECT_EQ(parsed.wType, wType);
        Bytes wrong = content;
        // One changed bit in the last byte leaves the length right, so the verdict has to be
        // Check.
        wrong.back() ^= 1;
        EXPECT_EQ(ParseBmPackage(wrong, Order(row[0]), eCheck, &parsed), EBmVerdict::Check);
        wrong = content;
        // The copy is made anew, so the length is the one thing changed by hand. Its low byte is
        // at index 3 in big-endian order and at index 2 in little-endian order; flipping the bit
        // of value 2 moves the length by two.
        wrong[Order(row[0]) == EByteOrder::Big ? 3 : 2] ^= 2;
        EXPECT_EQ(ParseBmPackage(wrong, Order(row[0]), eCheck, &parsed), EBmVerdict::Length);
    }
}

TEST(DevsimWire, DeframerTakesAnyChunkingAndSkipsEmptyFrames) {
    // The first content holds 0x7E and 0x7D, and the second is nothing but the flag value, so both
    // come back whole only if framing keeps such bytes apart from real flags.
    const Bytes a = {0x01, 0x7E, 0x7D, 0x02}, b = {0x7E};
    Bytes stream = {0x55, 0x7E}; // noise before the first flag, then an empty frame
    AppendFrame(stream, a);
    AppendFrame(stream, b);
    // The sizes run from single bytes to the whole stream at once. With single bytes a frame is
    // spread over many Feed calls, so the deframer has to keep its state between them.
    for (size_t nChunk = 1; nChunk <= stream.size(); ++nChunk) {
        CDeframer deframer;
        std::vector<Bytes> frames;
        for (size_t i = 0; i < stream.size(); i += nChunk) {
            // The last chunk may be shorter: 10 bytes in chunks of 4 go in as 4, 4 and 2.
            const size_t n = std::min(nChunk, stream.size() - i);
            for (Bytes& frame : deframer.Feed(stream.data() + i, n))
                frames.push_back(std::move(frame));
        }
        ASSERT_EQ(frames.size(), 2u) << "chunks of " << nChunk;
        EXPECT_EQ(frames[0], a);
        EXPECT_EQ(frames[1], b);
    }
}

TEST(DevsimWire, DeframerDropsAFrameWithoutEnd) {
    CDeframer deframer;
    // One flag and then kMaxFrame + 9 bytes with no closing flag, which is more than a frame may
    // hold.
    Bytes stream(kMaxFrame + 10, 0x11);
    stream[0] = kFlag;
    EXPECT_TRUE(deframer.Feed(stream.data(), stream.size()).empty());
    EXPECT_EQ(deframer.Overflows(), 1u);
    // The same deframer is used again, to show that it finds the next frame after giving one up.
    const Bytes next = {kFlag, 0x22, kFlag};
    const auto frames = deframer.Feed(next.data(), next.size());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Bytes{0x22});
}

TEST(DevsimTypeDef, ReadsTheTableForm) {
    struct Case {
        std::string text;
        std::vector<std::pair<int, int>> rows;
        std::vector<unsigned> bad = {}; // the lines that do not read
    } cases[] = {
        {"h1\nh2\ntype=16,subtype=2\n", {{16, 2}}},
        {"h1\nh2\ntype=16,subtype=2\ntype=17,subtype=9\r\n", {{16, 2}, {17, 9}}},
        {"h1\nh2\ntype=16,subtype=2type=3,subtype=4", {{16, 2}, {3, 4}}},
        {"type=1,subtype=1\nh2\ntype=5,subtype=6", {{5, 6}}}, // the two first lines are a header
        {"h1\nh2\n type = 7 , subtype = 8 \t\n\n", {{7, 8}}}, // blanks between the parts
        // A line that does not read is skipped whole, and the lines after it are read.
        {"h1\nh2\ntype=300,subtype=1\ntype=2,subtype=-1\ntype=3,subtype=3\n", {{3, 3}}, {3, 4}},
        {"h1\nh2\ntype=16,sub=2\ntype=17,subtype=9\n", {{17, 9}}, {3}},
        {"h1\nh2\ntype=16,subtype=2 junk\n", {}, {3}},
        // A header line longer than 254 characters counts as two.
        {std::string(300, 'h') + "\ntype=4,subtype=4\n", {{4, 4}}},
        {"h1\nh2\n", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<TypeDefLine> bad;
        const auto rows = ParseTypeDef(c.text, &bad);
        // The counts must agree before the loop indexes both lists.
        ASSERT_EQ(rows.size(), c.rows.size()) << c.text;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].byType, c.rows[i].first) << c.text;
            EXPECT_EQ(rows[i].bySubtype, c.rows[i].second) << c.text;
        }
        std::vector<unsigned> badLines;
        for (const TypeDefLine& line : bad)
            badLines.push_back(line.nLine);
        EXPECT_EQ(badLines, c.bad) << c.text;
    }
    std::vector<TypeDefLine> bad;
    ParseTypeDef("h\nh\ntype=16,sub=2\r\n", &bad);
    // A refused line is reported with its text, and the "\r\n" at its end is not part of that
    // text.
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].text, "type=16,sub=2");
    std::string many = "h\nh\n";
    // More rows than the table takes: the first kMaxTypeDefRows are counted and the rest are left
    // out without a failure.
    for (int i = 0; i < 25; ++i)
        many += "type=" + std::to_string(i) + ",subtype=1\n";
    EXPECT_EQ(ParseTypeDef(many).size(), kMaxTypeDefRows);
}

namespace {

// Type 16 gets two end subtypes, 2 and 5, so the tests can tell the one used to finish an answer
// from one that is merely listed.
ProtocolConfig DiagConfig(EByteOrder eOrder) {
    ProtocolConfig config;
    config.eOrder = eOrder;
    config.typeDef = {{16, 2}, {16, 5}};
    return config;
}

Bytes DiagFrame(EByteOrder eOrder, uint32_t dwSn, uint8_t byType, uint8_t bySubtype,
                const Bytes& payload) {
    DiagPackage package{dwSn, byType, bySubtype, payload};
    return Frame(BuildDiagPackage(package, eOrder));
}

// A helper that returns a value cannot use ASSERT, which needs a void function. A failed parse is
// therefore recorded, and the caller goes on with whatever the package holds.
DiagPackage ParseOut(const OutPackage& out, EByteOrder eOrder) {
    DiagPackage package;
    EXPECT_TRUE(ParseDiagPackage(out.content, eOrder, &package));
    return package;
}

} // namespace

TEST(DevsimResponder, AnswersWithTheRequestsSnTypeSubtypeAndPayload) {
    CResponder responder(DiagConfig(EByteOrder::Big));
    // Type 0x3B is not in the table, so the answer keeps the request's own subtype 4. The 0x7E in
    // the payload has to survive the framing of the request.
    const Bytes frame = DiagFrame(EByteOrder::Big, 7, 0x3B, 4, {1, 2, 0x7E});
    const auto replies = responder.OnBytes(frame.data(), frame.size());
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].packages.size(), 1u);
    const DiagPackage answer = ParseOut(replies[0].packages[0], EByteOrder::Big);
    EXPECT_EQ(answer.dwSn, 7u);
    EXPECT_EQ(answer.byType, 0x3B);
    EXPECT_EQ(answer.bySubtype, 4);
    EXPECT_EQ(answer.payload, (Bytes{1, 2, 0x7E}));
}

TEST(DevsimResponder, MultiPackageAnswerEndsWithTheTablesSubtype) {
    ProtocolConfig config = DiagConfig(EByteOrder::Little);
    // Four intermediate packages and the final one make five. Intermediate subtypes count up from
    // 0: 0 and 1 are used, 2 is skipped as a listed end, then come 3 and 4. The last package takes
    // 2, the first end listed for type 16.
    config.nIntermediate = 4;
    CResponder responder(config);
    const Bytes frame = DiagFrame(EByteOrder::Little, 9, 16, 0, {});
    const auto replies = responder.OnBytes(frame.data(), frame.size());
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].packages.size(), 5u);
    // Intermediate subtypes skip both ends the table lists for type 16.
    const uint8_t abyExpected[] = {0, 1, 3, 4, 2};
    for (size_t i = 0; i < 5; ++i) {
        const DiagPackage part = ParseOut(replies[0].packages[i], EByteOrder::Little);
        EXPECT_EQ(part.dwSn, 9u);
        EXPECT_EQ(part.byType, 16);
        EXPECT_EQ(part.bySubtype, abyExpected[i]);
    }
}

TEST(DevsimResponder, AnswersOnlyTheProbeFrameOfItsOwnOrder) {
    for (EByteOrder eOrder : {EByteOrder::Little, EByteOrder::Big}) {
        CResponder responder(DiagConfig(eOrder));
        // The same probe in both orders, one after the other. The number 0xFFFFFFFF reads the same
        // either way, so it does not tell the two frames apart.
        Bytes probe = DiagFrame(EByteOrder::Little, 0xFFFFFFFF, 0, 0, {});
        const Bytes big = DiagFrame(EByteOrder::Big, 0xFFFFFFFF, 0, 0, {});
        probe.insert(probe.end(), big.begin(), big.end());
        const auto replies = responder.OnBytes(probe.data(), probe.size());
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(ParseOut(replies[0].packages[0], eOrder).byType, 0);
        // The frame in the other order is counted as ignored and gets no error reply.
        EXPECT_EQ(responder.Stats().nIgnored, 1u);
    }
}

TEST(DevsimResponder, RawModeEchoesUntilTheSwitchBack) {
    CResponder responder(DiagConfig(EByteOrder::Big));
    // The payload byte chooses the direction: 1 turns raw mode on, and 0 turns it off further
    // down.
    const Bytes on = DiagFrame(EByteOrder::Big, 1, kRawSwitchType, 0, {1});
    // The switch and the first raw bytes in one chunk: the bytes after the switch are raw.
    Bytes chunk = on;
    const Bytes raw = {0x41, 0x7E, 0x42, 0x7D};
    chunk.insert(chunk.end(), raw.begin(), raw.end());
    auto replies = responder.OnBytes(chunk.data(), chunk.size());
    ASSERT_GE(replies.size(), 1u);
    const DiagPackage answer = ParseOut(replies[0].packages[0], EByteOrder::Big);
    EXPECT_EQ(answer.byType, kRawSwitchType);
    // The answer has subtype 1 although the request had 0, so here the request's subtype is not
    // simply copied.
    EXPECT_EQ(answer.bySubtype, 1);
    EXPECT_EQ(answer.payload, Bytes{0});
    EXPECT_TRUE(responder.RawMode());
    Bytes echoed;
    // Reply 0 is the answer to the switch, so the echoed bytes are gathered from reply 1 on.
    for (size_t i = 1; i < replies.size(); ++i)
        echoed.insert(echoed.end(), replies[i].raw.begin(), replies[i].raw.end());
    // Bytes from a flag on may begin a switch request: they wait for what follows.
    EXPECT_EQ(echoed, Bytes{0x41});

    // More raw data, then the switch back in pieces: it is answered, not echoed, and
    // every raw byte has come back once, in order. Only the switch's opening flag comes
    // back as well: a flag with nothing after it yet may close a frame of the host's.
    Bytes tail = {0x43};
    const Bytes off = DiagFrame(EByteOrder::Big, 2, kRawSwitchType, 0, {0});
    tail.insert(tail.end(), off.begin(), off.end());
    std::vector<Reply> answers;
    // One byte for each call is the hardest split: the responder must recognise the switch request
    // from bytes spread over many calls.
    for (uint8_t by : tail) {
        for (Reply& reply : responder.OnBytes(&by, 1)) {
            echoed.insert(echoed.end(), reply.raw.begin(), reply.raw.end());
            if (!reply.packages.empty())
                answers.push_back(std::move(reply));
        }
    }
    // 0x41 came out with the first chunk. The held 0x7E, 0x42 and 0x7D follow it, then the new
    // 0x43, and the last 0x7E is the opening flag of the switch.
    EXPECT_EQ(echoed, (Bytes{0x41, 0x7E, 0x42, 0x7D, 0x43, 0x7E}));
    ASSERT_EQ(answers.size(), 1u);
    // Number 2 shows that this answers the switch back and not the first switch, which had number
    // 1.
    EXPECT_EQ(ParseOut(answers[0].packages[0], EByteOrder::Big).dwSn, 2u);
    EXPECT_FALSE(responder.RawMode());
}

TEST(DevsimResponder, RawModeEchoesAFrameOfTheHostWithItsClosingFlag) {
    CResponder responder(DiagConfig(EByteOrder::Big));
    const Bytes on = DiagFrame(EByteOrder::Big, 1, kRawSwitchType, 0, {1});
    responder.OnBytes(on.data(), on.size());
    ASSERT_TRUE(responder.RawMode());
    // A frame of another protocol sent raw, ending the chunk with its closing flag.
    const Bytes frame = {0x7E, 0x00, 0x01, 0x00, 0x02, 0x10, 0x20, 0xAB, 0xCD, 0x7E};
    Bytes echoed;
    for (const Reply& reply : responder.OnBytes(frame.data(), frame.size()))
        echoed.insert(echoed.end(), reply.raw.begin(), reply.raw.end());
    // Nothing may be held back here. The host may send no more bytes, and a closing flag kept
    // waiting would leave its frame without an end.
    EXPECT_EQ(echoed, frame);
}

TEST(DevsimResponder, BmAnswersCheckedRequestsAndMarksOnRequest) {
    // The byte order stays at its default, and the requests and answers in this test are
    // big-endian.
    ProtocolConfig config;
    config.eProtocol = EProtocol::Bm;
    config.eCheck = ECheck::Crc16;
    config.bMarked = true;
    CResponder responder(config);
    const Bytes good = Frame(BuildBmPackage(0x0123, {1, 2, 3}, EByteOrder::Big, ECheck::Crc16));
    // Built with the other kind of check, this frame has a sound length but a check value the CRC
    // test refuses.
    Bytes bad = Frame(BuildBmPackage(0x0123, {1, 2}, EByteOrder::Big, ECheck::Checksum));
    Bytes stream = good;
    stream.insert(stream.end(), bad.begin(), bad.end());
    const auto replies = responder.OnBytes(stream.data(), stream.size());
    // One reply for two requests: the refused one is left unanswered and shows up in nRefusedCheck
    // alone.
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].packages.size(), 2u);
    BmPackage marked, answer;
    ASSERT_EQ(
        ParseBmPackage(replies[0].packages[0].content, EByteOrder::Big, ECheck::Crc16, &marked),
        EBmVerdict::Ok);
    EXPECT_EQ(marked.wType, kBmMarkedType);
    // The marked package goes out ahead of the answer and is flagged as not being one, so a caller
    // can tell the two apart without parsing them.
    EXPECT_FALSE(replies[0].packages[0].bAnswer);
    ASSERT_EQ(
        ParseBmPackage(replies[0].packages[1].content, EByteOrder::Big, ECheck::Crc16, &answer),
        EBmVerdict::Ok);
    EXPECT_EQ(answer.wType, 0x0123);
    // The answer carries the request's three bytes and one zero byte after them.
    EXPECT_EQ(answer.payload, (Bytes{1, 2, 3, 0}));
    EXPECT_EQ(responder.Stats().nRefusedCheck, 1u);
}
