// SPDX-License-Identifier: Apache-2.0
// pchan's pcap captures read back two ways: each record through the tests' own pcap
// reader, its bytes cut into frames again with the simulator's own wire code (not the
// library's codecs), and
// the same capture through tshark with tools/wireshark/protochan.lua, field by field.
// The captures are made against `pchan sim` with good frames, a wrong check value and a
// wrong length: by `pchan decode --pcap` from the bytes the simulator sent, by
// `pchan monitor --pcap -` live on standard output, and by a monitor killed mid-run.
#include "childprocess.h"
#include "pcapreader.h"
#include "pchanrun.h"

#include "support/testutil.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <unistd.h>

using namespace pchantest;
namespace fs = std::filesystem;

namespace {

using devsim::Bytes;
using devsim::EByteOrder;

// ---- the capture as the tests' reader reads it -------------------------------------

using Record = PcapRecord;
using Capture = PcapFile;

// DLT_USER0, the link type the dissector claims.
constexpr int kUser0 = 147;

Capture ReadCapture(const fs::path& path) {
    return ReadPcap(path);
}

// The frames of a byte stream as the simulator's wire code cuts them.
std::vector<Bytes> Deframe(const Bytes& stream) {
    devsim::CDeframer deframer;
    return deframer.Feed(stream.data(), stream.size());
}

Bytes Framed(const Bytes& content) {
    Bytes frame;
    devsim::AppendFrame(frame, content);
    return frame;
}

Bytes ReadBytes(const fs::path& path) {
    const std::string text = pctest::ReadFile(path);
    return Bytes(text.begin(), text.end());
}

std::string Hex(const uint8_t* pData, size_t nSize) {
    std::string text;
    char sz[4];
    for (size_t i = 0; i < nSize; ++i) {
        std::snprintf(sz, sizeof sz, "%02x", pData[i]);
        text += sz;
    }
    return text;
}

std::string Hex(const Bytes& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// ---- the capture as tshark with the dissector reads it ------------------------------

// tshark, run as this user or, when it refuses Lua scripts to root (as a Wireshark
// configured so does), as nobody.
class CTshark {
public:
    static CTshark& Get() {
        static CTshark tshark;
        return tshark;
    }

    // Empty when tshark runs the dissector; else what is wrong.
    const std::string& Problem() const { return m_Problem; }

    // One row per record: the fields' values in order, "" for a field the record lacks.
    std::vector<std::vector<std::string>> Fields(const fs::path& capture,
                                                 const std::vector<std::string>& fields,
                                                 const std::string& filter = "") const {
        std::vector<std::string> args = Command(
            {"-r", capture.string(), "-T", "fields", "-E", "separator=/t", "-E", "occurrence=f"});
        if (!filter.empty()) {
            args.push_back("-Y");
            args.push_back(filter);
        }
        for (const std::string& field : fields) {
            args.push_back("-e");
            args.push_back(field);
        }
        const RunResult r = RunProgram(args, kRunMs);
        EXPECT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 0) << r.err;
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : Lines(r.out)) {
            std::vector<std::string> row;
            size_t nStart = 0;
            for (;;) {
                const size_t nTab = line.find('\t', nStart);
                row.push_back(line.substr(nStart, nTab - nStart));
                if (nTab == std::string::npos)
                    break;
                nStart = nTab + 1;
            }
            EXPECT_EQ(row.size(), fields.size()) << line;
            rows.push_back(row);
        }
        return rows;
    }

private:
    CTshark() {
        if (std::string(PC_TSHARK).empty()) {
            m_Problem = "tshark was not found when the build was configured "
                        "(.ci/install-deps.sh installs it)";
            return;
        }
        WriteEmptyCapture(m_Empty);
        std::string why = Probe();
        if (!why.empty() && ::geteuid() == 0 && !std::string(PC_SETPRIV).empty()) {
            m_Prefix = {PC_SETPRIV, "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                        "--reset-env"};
            const std::string asNobody = Probe();
            if (asNobody.empty())
                why.clear();
            else
                why += "; as nobody: " + asNobody;
        }
        m_Problem = why;
    }

    std::vector<std::string> Command(std::initializer_list<std::string> rest) const {
        std::vector<std::string> args = m_Prefix;
        args.push_back(PC_TSHARK);
        args.push_back("-X");
        args.push_back(std::string("lua_script:") + PC_DISSECTOR);
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }

    // Whether tshark loads the dissector: only then does it know the dissector's fields,
    // asked for on a capture without records.
    std::string Probe() const {
        const RunResult r = RunProgram(
            Command({"-r", m_Empty.string(), "-T", "fields", "-e", "pchan.status"}), kRunMs);
        if (!r.bFinished)
            return "tshark did not end";
        if (r.nExitCode == 0)
            return std::string();
        return "tshark did not load " + std::string(PC_DISSECTOR) + " (exit code " +
               std::to_string(r.nExitCode) + "): " + r.err;
    }

    // A file header and no record, little-endian, link type USER0.
    static void WriteEmptyCapture(const fs::path& path) {
        const unsigned char header[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0,      0, 0, 0,
                                          0,    0,    0,    0,    0, 0, 1, 0, kUser0, 0, 0, 0};
        pctest::WriteFile(path, std::string(reinterpret_cast<const char*>(header), sizeof header));
    }

    pctest::TempDir m_Dir;
    fs::path m_Empty = m_Dir / "empty.pcap";
    std::vector<std::string> m_Prefix;
    std::string m_Problem;
};

#define ASSERT_TSHARK() ASSERT_TRUE(CTshark::Get().Problem().empty()) << CTshark::Get().Problem()

// tshark writes booleans as 1 (or True in newer versions); a flag the dissector leaves
// out (it adds them only when they hold) is empty.
bool Flag(const std::string& value) {
    return value == "1" || value == "True";
}

unsigned long Number(const std::string& value) {
    return value.empty() ? 0 : std::stoul(value, nullptr, 0);
}

std::string Bytes_(const std::string& value) {
    std::string hex;
    for (char ch : value) {
        if (ch != ':')
            hex.push_back(ch);
    }
    return hex;
}

// ---- what every record must carry ---------------------------------------------------

enum EStatus : uint8_t { kGood = 0, kBadLength = 1, kBadCheck = 2 };

void ExpectPseudoHeader(const Record& record, uint8_t byDirection, uint8_t byProtocol,
                        uint8_t byStatus, uint8_t byFlags, uint64_t nOffset) {
    ASSERT_GE(record.data.size(), 16u);
    EXPECT_EQ(record.dwLength, record.data.size()); // nothing was cut
    EXPECT_EQ(record.Version(), 1);
    EXPECT_EQ(record.HeaderLength(), 16);
    EXPECT_EQ(record.Direction(), byDirection);
    EXPECT_EQ(record.Protocol(), byProtocol);
    EXPECT_EQ(record.Status(), byStatus);
    EXPECT_EQ(record.Flags(), byFlags);
    EXPECT_EQ(record.Offset(), nOffset);
}

// The pseudo-header as tshark shows it, the first five fields of each row.
const std::vector<std::string> kHeaderFields = {"pchan.direction", "pchan.protocol", "pchan.status",
                                                "pchan.flags",     "pchan.offset",   "pchan.bad"};

void ExpectHeaderFields(const std::vector<std::string>& row, const Record& record) {
    EXPECT_EQ(Number(row[0]), record.Direction());
    EXPECT_EQ(Number(row[1]), record.Protocol());
    EXPECT_EQ(Number(row[2]), record.Status());
    EXPECT_EQ(Number(row[3]), record.Flags());
    EXPECT_EQ(Number(row[4]), record.Offset());
    EXPECT_EQ(Flag(row[5]), record.Status() != kGood);
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int64_t MicrosNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> FrameNumbers(const fs::path& capture, const std::string& filter) {
    std::vector<std::string> numbers;
    for (const auto& row : CTshark::Get().Fields(capture, {"frame.number"}, filter))
        numbers.push_back(row[0]);
    return numbers;
}

} // namespace

// ---- decode --pcap from what the simulator sent -------------------------------------

TEST(PchanPcap, BmAnswersWithABadCheckValueAndABadLength) {
    ASSERT_TSHARK();
    pctest::TempDir dir;
    const fs::path received = dir / "bm_Rd.bin", pcap = dir / "bm.pcap";
    // Every 3rd answer carries a wrong CRC, the 5th a length field one too large; the
    // payload needs escaping on the wire.
    CSim sim({"--protocol", "bm", "--crc", "--corrupt-check", "3", "--corrupt-length", "5"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r =
        Pchan(Args({"bm", "--tcp", sim.Tcp(), "--crc", "--type", "0x7E01", "--payload", "7e 7d 01",
                    "--repeat", "6", "--timeout", "300", "--capture", received.string()}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 1) << r.err; // three answers were refused
    EXPECT_EQ(sim.Summary()["corrupted"], 3);

    const auto objects = RunJson(Args({"decode", received.string(), "--protocol", "bm", "--crc",
                                       "--pcap", pcap.string(), "--json"}),
                                 0);
    const auto summaries = OfKind(objects, "summary");
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["pcap_records"], 6);

    // What the simulator sent, frame by frame, is the received stream itself.
    const Bytes stream = ReadBytes(received);
    const std::vector<Bytes> sent = Deframe(stream);
    ASSERT_EQ(sent.size(), 6u);
    Bytes joined;
    for (const Bytes& content : sent) {
        const Bytes frame = Framed(content);
        joined.insert(joined.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(joined, stream); // nothing between the frames

    const Capture capture = ReadCapture(pcap);
    ASSERT_TRUE(capture.bOpened) << capture.error;
    EXPECT_TRUE(capture.error.empty()) << capture.error;
    EXPECT_EQ(capture.nLinkType, kUser0);
    ASSERT_EQ(capture.records.size(), 6u);

    const auto rows = CTshark::Get().Fields(
        pcap,
        Concat(kHeaderFields, {"pchan.leading", "pchan.bm.type", "pchan.bm.length",
                               "pchan.bm.length_bad", "pchan.bm.payload", "pchan.bm.crc",
                               "pchan.bm.crc_expected", "pchan.bm.crc_bad", "pchan.bm.marked"}));
    ASSERT_EQ(rows.size(), 6u);
    uint64_t nOffset = 0;
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1));
        const Bytes& content = sent[i];
        devsim::BmPackage package;
        const devsim::EBmVerdict eVerdict =
            devsim::ParseBmPackage(content, EByteOrder::Big, devsim::ECheck::Crc16, &package);
        // The faults asked for, as the simulator's own reading of its frames sees them.
        const devsim::EBmVerdict eFault = i == 4             ? devsim::EBmVerdict::Length
                                          : (i + 1) % 3 == 0 ? devsim::EBmVerdict::Check
                                                             : devsim::EBmVerdict::Ok;
        EXPECT_EQ(eVerdict, eFault);
        const uint8_t byStatus = eVerdict == devsim::EBmVerdict::Ok       ? kGood
                                 : eVerdict == devsim::EBmVerdict::Length ? kBadLength
                                                                          : kBadCheck;
        const Record& record = capture.records[i];
        EXPECT_EQ(record.nMicros, 0); // the file has no times
        ExpectPseudoHeader(record, 0, 2, byStatus, 0x05, nOffset);
        EXPECT_EQ(record.Frame(), Framed(content));
        nOffset += Framed(content).size();

        const auto& row = rows[i];
        ExpectHeaderFields(row, record);
        const size_t n = content.size();
        const uint16_t wLength = devsim::GetU16(content.data() + 2, EByteOrder::Big);
        const uint16_t wCrc = devsim::GetU16(content.data() + n - 2, EByteOrder::Big);
        const uint16_t wExpected = devsim::Crc16Xmodem(content.data(), n - 2);
        EXPECT_EQ(row[6], "7e"); // the opening flag, and nothing between the frames
        EXPECT_EQ(Number(row[7]), 0x7E01u);
        EXPECT_EQ(Number(row[8]), wLength);
        EXPECT_EQ(Flag(row[9]), wLength != n - 6);
        EXPECT_EQ(Bytes_(row[10]), Hex(content.data() + 4, n - 6));
        EXPECT_EQ(Bytes_(row[10]), "7e7d0100"); // the request's payload with its pad byte
        EXPECT_EQ(Number(row[11]), wCrc);
        EXPECT_EQ(Number(row[12]), wExpected);
        EXPECT_EQ(Flag(row[13]), wCrc != wExpected);
        EXPECT_FALSE(Flag(row[14]));
    }
    // The filters: a wrong check value alone (the longer length also breaks the CRC).
    EXPECT_EQ(FrameNumbers(pcap, "pchan.bm.crc_bad && !pchan.bm.length_bad"),
              (std::vector<std::string>{"3", "6"}));
}

TEST(PchanPcap, DiagAnswersAndRequestsInBothDirections) {
    ASSERT_TSHARK();
    pctest::TempDir dir;
    const fs::path received = dir / "diag_Rd.bin", written = dir / "diag_Wt.bin",
                   pcap = dir / "diag.pcap";
    CSim sim({"--order", "little", "--corrupt-length", "2"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r = Pchan(Args({"diag", "--tcp", sim.Tcp(), "--order", "little", "--type",
                                    "0x3B", "--subtype", "7", "--payload", "7e 01 7d", "--repeat",
                                    "3", "--timeout", "300", "--capture", received.string()}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 1) << r.err; // the second answer was refused
    EXPECT_EQ(sim.Summary()["corrupted"], 1);

    // The bytes a host wrote: three requests in the device's order and one in the other.
    std::vector<Bytes> requests;
    Bytes sentStream;
    for (uint32_t dwSn = 1; dwSn <= 4; ++dwSn) {
        devsim::DiagPackage request;
        request.dwSn = dwSn;
        request.byType = 0x3B;
        request.bySubtype = 7;
        request.payload = {0x7E, 0x01, 0x7D};
        requests.push_back(
            devsim::BuildDiagPackage(request, dwSn == 4 ? EByteOrder::Big : EByteOrder::Little));
        const Bytes frame = Framed(requests.back());
        sentStream.insert(sentStream.end(), frame.begin(), frame.end());
    }
    pctest::WriteFile(written, std::string(sentStream.begin(), sentStream.end()));

    const auto objects = RunJson(Args({"decode", received.string(), "--sent", written.string(),
                                       "--order", "little", "--pcap", pcap.string(), "--json"}),
                                 0);
    const auto summaries = OfKind(objects, "summary");
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0]["direction"], "received");
    EXPECT_EQ(summaries[1]["direction"], "sent");
    EXPECT_EQ(summaries[1]["refused_length"], 1);

    const std::vector<Bytes> answers = Deframe(ReadBytes(received));
    ASSERT_EQ(answers.size(), 3u);
    struct Expected {
        Bytes content;
        uint8_t byDirection;
        uint8_t byStatus;
    };
    std::vector<Expected> expected;
    for (size_t i = 0; i < answers.size(); ++i) {
        devsim::DiagPackage package;
        const bool bOk = devsim::ParseDiagPackage(answers[i], EByteOrder::Little, &package);
        EXPECT_EQ(bOk, i != 1) << "answer " << i + 1; // the fault asked for
        expected.push_back({answers[i], 0, bOk ? kGood : kBadLength});
    }
    for (size_t i = 0; i < requests.size(); ++i)
        expected.push_back({requests[i], 1, i == 3 ? kBadLength : kGood});

    const Capture capture = ReadCapture(pcap);
    ASSERT_TRUE(capture.bOpened) << capture.error;
    EXPECT_TRUE(capture.error.empty()) << capture.error;
    ASSERT_EQ(capture.records.size(), expected.size());
    const auto rows = CTshark::Get().Fields(
        pcap, Concat(kHeaderFields, {"pchan.diag.sn", "pchan.diag.length", "pchan.diag.length_bad",
                                     "pchan.diag.type", "pchan.diag.subtype", "pchan.diag.payload",
                                     "pchan.order"}));
    ASSERT_EQ(rows.size(), expected.size());
    uint64_t nOffset = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1));
        const Bytes& content = expected[i].content;
        if (i == answers.size())
            nOffset = 0; // the sent file's own offsets
        const Record& record = capture.records[i];
        ExpectPseudoHeader(record, expected[i].byDirection, 1, expected[i].byStatus, 0x00, nOffset);
        EXPECT_EQ(record.Frame(), Framed(content));
        nOffset += Framed(content).size();

        // The header read in the order the pseudo-header names: little-endian.
        const auto& row = rows[i];
        ExpectHeaderFields(row, record);
        const uint16_t wLength = devsim::GetU16(content.data() + 4, EByteOrder::Little);
        EXPECT_EQ(Number(row[6]), devsim::GetU32(content.data(), EByteOrder::Little));
        EXPECT_EQ(Number(row[7]), wLength);
        EXPECT_EQ(Flag(row[8]), wLength != content.size());
        EXPECT_EQ(Flag(row[8]), expected[i].byStatus == kBadLength);
        EXPECT_EQ(Number(row[9]), 0x3Bu);
        EXPECT_EQ(Number(row[10]), 7u);
        EXPECT_EQ(Bytes_(row[11]), "7e017d");
        EXPECT_EQ(row[12], "little-endian");
    }
    EXPECT_EQ(Number(rows[4][6]), 2u); // a request's own sn
    EXPECT_EQ(FrameNumbers(pcap, "pchan.diag.type == 0x3b && !pchan.bad && pchan.direction == 1"),
              (std::vector<std::string>{"4", "5", "6"}));
}

// ---- diag and bm --pcap: requests and answers ---------------------------------------

// Each request and every package of its answer, in the order they went, with their times
// and directions: a Diag multi-package answer in little-endian order, and BM with a
// marked package before each answer.
TEST(PchanPcap, RequestsAndAnswersOfDiagAndBmInBothDirections) {
    ASSERT_TSHARK();
    struct Case {
        const char* protocol;
        std::vector<std::string> sim, request;
        uint8_t byFlags;
        size_t nPerRequest; // records of one exchange: the request and its answer's packages
    } cases[] = {
        {"diag",
         {"--order", "little"},
         {"--order", "little", "--type", "16", "--payload", "7e 01"},
         0x00,
         4},
        {"bm",
         {"--protocol", "bm", "--crc", "--marked"},
         {"--crc", "--type", "0x0102", "--payload", "7d"},
         0x05,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        const bool bDiag = std::string(c.protocol) == "diag";
        pctest::TempDir dir;
        const fs::path pcap = dir / "exchange.pcap";
        CSim sim(c.sim);
        ASSERT_TRUE(sim.Ready());
        std::vector<std::string> args = Args({c.protocol, "--tcp", sim.Tcp()});
        args.insert(args.end(), c.request.begin(), c.request.end());
        for (const std::string& extra :
             std::vector<std::string>{"--repeat", "2", "--pcap", pcap.string(), "--json"})
            args.push_back(extra);
        const int64_t nBefore = MicrosNow();
        const auto objects = RunJson(args, 0);
        const int64_t nAfter = MicrosNow();
        sim.Summary();
        const auto summaries = OfKind(objects, "summary");
        ASSERT_EQ(summaries.size(), 1u);
        EXPECT_EQ(summaries[0]["pcap_records"], 2 * c.nPerRequest);

        const Capture capture = ReadCapture(pcap);
        ASSERT_TRUE(capture.bOpened) << capture.error;
        EXPECT_TRUE(capture.error.empty()) << capture.error;
        ASSERT_EQ(capture.records.size(), 2 * c.nPerRequest);
        const auto rows = CTshark::Get().Fields(
            pcap, Concat(kHeaderFields, {"pchan.diag.sn", "pchan.diag.type", "pchan.diag.subtype",
                                         "pchan.bm.type", "pchan.bm.marked", "frame.time_epoch"}));
        ASSERT_EQ(rows.size(), capture.records.size());
        uint64_t anOffset[2] = {0, 0};
        int64_t nLast = nBefore;
        for (size_t i = 0; i < capture.records.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i + 1));
            const Record& record = capture.records[i];
            const size_t nInExchange = i % c.nPerRequest;
            const uint8_t byDirection = nInExchange == 0 ? 1 : 0;
            ExpectPseudoHeader(record, byDirection, bDiag ? 1 : 2, kGood, c.byFlags,
                               anOffset[byDirection]);
            anOffset[byDirection] += record.Frame().size();
            // Stamped as pchan wrote and read back: within the run, in order.
            EXPECT_GE(record.nMicros, nLast);
            EXPECT_LE(record.nMicros, nAfter);
            nLast = record.nMicros;
            const std::vector<Bytes> frames = Deframe(record.Frame());
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(record.Frame(), Framed(frames[0])); // nothing else in the record

            const auto& row = rows[i];
            ExpectHeaderFields(row, record);
            const uint32_t dwExchange = static_cast<uint32_t>(i / c.nPerRequest);
            if (bDiag) {
                devsim::DiagPackage package;
                ASSERT_TRUE(devsim::ParseDiagPackage(frames[0], EByteOrder::Little, &package));
                EXPECT_EQ(package.dwSn, dwExchange); // the channel numbers its requests
                EXPECT_EQ(package.byType, 16);
                // The request, then the answer's subtypes 0, 1 and its end, 2.
                EXPECT_EQ(package.bySubtype, nInExchange == 0 ? 0 : nInExchange - 1);
                EXPECT_EQ(package.payload, (Bytes{0x7E, 0x01}));
                EXPECT_EQ(Number(row[6]), package.dwSn);
                EXPECT_EQ(Number(row[7]), 16u);
                EXPECT_EQ(Number(row[8]), package.bySubtype);
            } else {
                devsim::BmPackage package;
                ASSERT_EQ(devsim::ParseBmPackage(frames[0], EByteOrder::Big, devsim::ECheck::Crc16,
                                                 &package),
                          devsim::EBmVerdict::Ok);
                const bool bMarked = nInExchange == 1;
                EXPECT_EQ(package.wType, bMarked ? 0x00FFu : 0x0102u);
                EXPECT_EQ(Number(row[9]), package.wType);
                EXPECT_EQ(Flag(row[10]), bMarked);
                if (!bMarked) {
                    EXPECT_EQ(package.payload, (Bytes{0x7D, 0x00}));
                }
            }
            EXPECT_EQ(static_cast<int64_t>(std::stod(row[11]) * 1e6 + 0.5) / 1000,
                      record.nMicros / 1000);
        }
        EXPECT_EQ(FrameNumbers(pcap, "pchan.direction == 1"),
                  (std::vector<std::string>{"1", std::to_string(c.nPerRequest + 1)}));
    }
}

// ---- proxy --pcap: the client of every frame ----------------------------------------

TEST(PchanPcap, AProxyCaptureNamesTheClientOfEveryFrame) {
    ASSERT_TSHARK();
    pctest::TempDir dir;
    const fs::path pcap = dir / "proxy.pcap";
    CSim sim({"--unsolicited", "10"});
    ASSERT_TRUE(sim.Ready());
    CChildProcess proxy;
    ASSERT_TRUE(proxy.Start(Args({"proxy", "--tcp", sim.Tcp(), "--listen", "0", "--json", "--pcap",
                                  pcap.string(), "--sessions", "3"})));
    std::string line;
    ASSERT_TRUE(proxy.WaitLine(&line, kRunMs));
    const std::string where = json::parse(line).value("where", "");
    // Client 1 watches (the unsolicited packages go to every client), clients 2 and 3 ask.
    RunJson(Args({"monitor", "--tcp", where, "--count", "2", "--json"}), 0);
    RunJson(Args({"diag", "--tcp", where, "--type", "0x3B", "--repeat", "2", "--json"}), 0);
    RunJson(Args({"diag", "--tcp", where, "--type", "16", "--json"}), 0);
    ASSERT_TRUE(proxy.Wait(kRunMs));
    EXPECT_EQ(proxy.ExitCode(), 0) << proxy.Stderr();
    sim.Summary();

    const Capture capture = ReadCapture(pcap);
    ASSERT_TRUE(capture.bOpened) << capture.error;
    EXPECT_TRUE(capture.error.empty()) << capture.error;
    const auto rows = CTshark::Get().Fields(
        pcap, {"pchan.header_length", "pchan.client", "pchan.direction", "pchan.diag.type",
               "pchan.diag.sn", "_ws.col.Source", "_ws.col.Destination"});
    ASSERT_EQ(rows.size(), capture.records.size());
    std::vector<std::vector<std::string>> exchanges; // client, direction, type, sn
    int nToEvery = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1));
        const auto& row = rows[i];
        const Record& record = capture.records[i];
        EXPECT_EQ(record.HeaderLength(), 20);
        EXPECT_EQ(Number(row[0]), 20u);
        EXPECT_EQ(Number(row[1]), record.Client());
        if (Number(row[3]) == 0xA0) {
            // Unsolicited: to every client there was, or to none while there was none.
            EXPECT_TRUE(record.Client() == 0xFFFFFFFF || record.Client() == 0) << record.Client();
            nToEvery += record.Client() == 0xFFFFFFFF;
            EXPECT_EQ(row[6], record.Client() == 0 ? "no client" : "every client");
            continue;
        }
        exchanges.push_back({row[1], row[2], row[3], row[4]});
        const std::string client = "client " + row[1];
        EXPECT_EQ(row[5], row[2] == "1" ? client : "device");
        EXPECT_EQ(row[6], row[2] == "1" ? "device" : client);
    }
    EXPECT_GE(nToEvery, 2); // what the monitor saw, at least
    // The device saw the proxy's own numbers, 1, 2 and 3.
    const std::vector<std::vector<std::string>> expected = {
        {"2", "1", "0x3b", "1"}, {"2", "0", "0x3b", "1"}, {"2", "1", "0x3b", "2"},
        {"2", "0", "0x3b", "2"}, {"3", "1", "0x10", "3"}, {"3", "0", "0x10", "3"},
        {"3", "0", "0x10", "3"}, {"3", "0", "0x10", "3"}};
    EXPECT_EQ(exchanges, expected);
    EXPECT_EQ(FrameNumbers(pcap, "pchan.client == 3 && pchan.direction == 0").size(), 3u);
}

// ---- monitor --pcap -: live, on standard output -------------------------------------

// A long run without flags belongs to no frame: the record of the frame after it holds no
// more of it than the longest frame the codec can take.
TEST(PchanPcap, BytesWithoutFlagsBeforeAFrameAreNotKeptWithoutLimit) {
    pctest::TempDir dir;
    const fs::path received = dir / "noise_Rd.bin", pcap = dir / "noise.pcap";
    devsim::DiagPackage package;
    package.dwSn = 9;
    package.byType = 0x3B;
    const Bytes frame = Framed(devsim::BuildDiagPackage(package, EByteOrder::Big));
    Bytes stream(300000, 0x55);
    stream.insert(stream.end(), frame.begin(), frame.end());
    pctest::WriteFile(received, std::string(stream.begin(), stream.end()));

    RunJson(
        Args({"decode", received.string(), "--order", "big", "--pcap", pcap.string(), "--json"}),
        0);
    const Capture capture = ReadCapture(pcap);
    ASSERT_TRUE(capture.bOpened) << capture.error;
    ASSERT_EQ(capture.records.size(), 1u);
    const Bytes recorded = capture.records[0].Frame();
    EXPECT_LE(recorded.size(), size_t(2 * 65536 + 2));
    ASSERT_GE(recorded.size(), frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), recorded.end() - frame.size()));
}

TEST(PchanPcap, MonitorWritesTheCaptureLiveToStandardOutput) {
    ASSERT_TSHARK();
    pctest::TempDir dir;
    const fs::path pcap = dir / "live.pcap";
    CSim sim({"--unsolicited", "5", "--garbage", "--seed", "3"});
    ASSERT_TRUE(sim.Ready());
    const int64_t nBefore = MicrosNow();
    const RunResult r = Pchan(Args({"monitor", "--tcp", sim.Tcp(), "--count", "4", "--pcap", "-"}));
    const int64_t nAfter = MicrosNow();
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0) << r.err;
    EXPECT_NE(r.err.find("frames in the pcap capture"), std::string::npos) << r.err;
    sim.Summary();
    pctest::WriteFile(pcap, r.out);

    const Capture capture = ReadCapture(pcap);
    ASSERT_TRUE(capture.bOpened) << capture.error;
    EXPECT_TRUE(capture.error.empty()) << capture.error;
    EXPECT_EQ(capture.nLinkType, kUser0);
    ASSERT_GE(capture.records.size(), 4u);
    const auto rows = CTshark::Get().Fields(
        pcap, Concat(kHeaderFields,
                     {"pchan.leading", "pchan.diag.sn", "pchan.diag.length", "pchan.diag.type",
                      "pchan.diag.subtype", "pchan.diag.payload", "frame.time_epoch"}));
    ASSERT_EQ(rows.size(), capture.records.size());
    uint64_t nOffset = 0;
    int64_t nLast = nBefore;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1));
        const Record& record = capture.records[i];
        // Stamped when pchan read the frame back: within the run, in order.
        EXPECT_GE(record.nMicros, nLast);
        EXPECT_LE(record.nMicros, nAfter);
        nLast = record.nMicros;
        ExpectPseudoHeader(record, 0, 1, kGood, 0x01, nOffset);
        nOffset += record.Frame().size();

        // The record holds the simulator's garbage, then the frame.
        const Bytes bytes = record.Frame();
        const std::vector<Bytes> frames = Deframe(bytes);
        ASSERT_EQ(frames.size(), 1u);
        devsim::DiagPackage package;
        ASSERT_TRUE(devsim::ParseDiagPackage(frames[0], EByteOrder::Big, &package));
        const Bytes frame = Framed(frames[0]);
        ASSERT_GT(bytes.size(), frame.size()); // garbage before each frame
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bytes.end() - frame.size()));
        // The simulator's unsolicited packages: sn 1, 2, ... and the sn as the payload.
        EXPECT_EQ(package.dwSn, i + 1);
        EXPECT_EQ(package.byType, 0xA0);
        Bytes sn;
        devsim::PutU32(sn, package.dwSn, EByteOrder::Big);
        EXPECT_EQ(package.payload, sn);

        const auto& row = rows[i];
        ExpectHeaderFields(row, record);
        // The opening flag ends the bytes before the frame.
        EXPECT_EQ(Bytes_(row[6]), Hex(bytes.data(), bytes.size() - frame.size() + 1));
        EXPECT_EQ(Number(row[7]), package.dwSn);
        EXPECT_EQ(Number(row[8]), frames[0].size());
        EXPECT_EQ(Number(row[9]), 0xA0u);
        EXPECT_EQ(Number(row[10]), 0u);
        EXPECT_EQ(Bytes_(row[11]), Hex(package.payload));
        EXPECT_EQ(static_cast<int64_t>(std::stod(row[12]) * 1e6 + 0.5) / 1000,
                  record.nMicros / 1000);
    }
}

// ---- a capture killed mid-run -------------------------------------------------------

TEST(PchanPcap, AKilledCaptureKeepsEveryRecordWrittenBeforeTheKill) {
    ASSERT_TSHARK();
    pctest::TempDir dir;
    const fs::path pcap = dir / "killed.pcap", log = dir / "monitor.log";
    CSim sim({"--protocol", "bm", "--crc", "--unsolicited", "2"});
    ASSERT_TRUE(sim.Ready());
    CChildProcess monitor;
    // The trace log keeps the received bytes beside it, where a kill leaves them.
    ASSERT_TRUE(
        monitor.Start(Args({"monitor", "--tcp", sim.Tcp(), "--protocol", "bm", "--crc", "--pcap",
                            pcap.string(), "--log-level", "1", "--log-file", log.string()})));
    const size_t nWanted = 8;
    EXPECT_TRUE(pctest::WaitUntil([&] { return ReadCapture(pcap).records.size() >= nWanted; },
                                  std::chrono::milliseconds(30000)));
    monitor.Kill();
    ASSERT_TRUE(monitor.Wait(kRunMs));
    EXPECT_EQ(monitor.ExitCode(), 128 + SIGKILL);
    sim.Summary();

    const Capture capture = ReadCapture(pcap);
    ASSERT_TRUE(capture.bOpened) << capture.error;
    EXPECT_TRUE(capture.error.empty()) << "a record was cut: " << capture.error;
    ASSERT_GE(capture.records.size(), nWanted);
    // Every record holds the bytes received, in order, from the first on.
    const Bytes stream = ReadBytes(dir / "monitor_Rd.bin");
    Bytes recorded;
    for (const Record& record : capture.records) {
        EXPECT_EQ(record.Offset(), recorded.size());
        const Bytes frame = record.Frame();
        recorded.insert(recorded.end(), frame.begin(), frame.end());
    }
    ASSERT_LE(recorded.size(), stream.size());
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), stream.begin()));

    const auto rows = CTshark::Get().Fields(
        pcap, Concat(kHeaderFields,
                     {"pchan.bm.type", "pchan.bm.marked", "pchan.bm.payload", "pchan.bm.crc_bad"}));
    ASSERT_EQ(rows.size(), capture.records.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1));
        ExpectHeaderFields(rows[i], capture.records[i]);
        EXPECT_EQ(capture.records[i].Status(), kGood);
        EXPECT_EQ(Number(rows[i][6]), 0x00FFu); // the simulator's unsolicited BM packages
        EXPECT_TRUE(Flag(rows[i][7]));
        Bytes counter;
        devsim::PutU32(counter, static_cast<uint32_t>(i + 1), EByteOrder::Big);
        EXPECT_EQ(Bytes_(rows[i][8]), Hex(counter));
        EXPECT_FALSE(Flag(rows[i][9]));
    }
}
