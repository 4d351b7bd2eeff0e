// SPDX-License-Identifier: Apache-2.0
// pchan run as a subprocess against `pchan sim` in its own process: round trips of
// both protocols over TCP and a pseudo-terminal, multi-package and unsolicited packages,
// each fault of the simulator as the client sees it, JSON read back, decoding a capture
// the library wrote, and the usage errors.
#include "childprocess.h"
#include "constants.h"
#include "pcapreader.h"
#include "pchanrun.h"
#include "protochan_version.h"

#include "support/syserrors.h"
#include "support/tcppeer.h"
#include "support/testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#if !defined(_WIN32)
#include <netdb.h>
#include <sys/socket.h>
#endif
#include <sstream>

using nlohmann::json;
using namespace pchantest;

namespace {

// A missing payload becomes "?", which is no hex text, so a comparison with expected bytes fails
// with a readable value instead of ending the test with an exception from a missing key.
std::string PayloadOf(const json& object) {
    return object.value("payload", "?");
}

} // namespace

// ---- usage errors and help --------------------------------------------------------

TEST(PchanUsage, EveryUsageErrorExitsTwoWithOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"diag", "--type", "1"},                               // no link
        {"diag", "--tcp", "127.0.0.1:5000"},                   // no --type
        {"diag", "--tcp", "127.0.0.1:5000", "--type", "0x1G"}, // bad number
        {"diag", "--tcp", "127.0.0.1:5000", "--type", "256"},  // out of range
        {"diag", "--tcp", "127.0.0.1:5000", "--type", "1", "--payload", "0x12"},
        {"diag", "--tcp", "127.0.0.1:5000", "--type", "1", "--payload", "123"},
        {"diag", "--tcp", "127.0.0.1:5000", "--type", "1", "--timeout", "-5"},
        {"diag", "--tcp", "nohost", "--type", "1"},
        {"diag", "--tcp", "300.1.1.1:5", "--type", "1"},
        {"diag", "--tcp", "127.0.0.1:0", "--type", "1"},
        {"diag", "--tcp", "127.0.0.1:5000", "--serial", "/dev/ttyS0", "--type", "1"},
        {"diag", "--tcp", "127.0.0.1:5000", "--type", "1", "--order", "sideways"},
        {"diag", "--tcp", "127.0.0.1:5000", "--type", "0xFF"},
        {"bm", "--tcp", "127.0.0.1:5000", "--type", "1", "--crc", "--checksum"},
        {"bm", "--tcp", "127.0.0.1:5000", "--type", "1", "--order", "detect"},
        {"bm", "--serial", "/dev/ttyS0", "--baud", "fast", "--type", "1"},
        {"monitor", "--tcp", "127.0.0.1:5000", "--protocol", "xyz"},
        {"monitor", "--tcp", "127.0.0.1:5000", "--count", "many"},
        {"monitor", "--tcp", "127.0.0.1:5000", "--pcap", "-", "--json"}, // stdout is taken
        {"decode"},
        {"decode", "x.bin", "--pcap", "-", "--hex"},
        {"decode", "x.bin", "--protocol", "diag", "--crc"},
        {"sim", "--corrupt-check", "1"},
        {"sim", "--protocol", "bm", "--order", "middle"},
        {"sim", "--tcp", "70000"},
        {"sim", "--drop-every", "x"},
        {"sim", "--timing", "fast"}, // for --replay
        {"sim", "--replay", "x.pcap", "--timing", "slow"},
        {"proxy", "--listen", "0"},           // no device
        {"proxy", "--tcp", "127.0.0.1:5000"}, // no --listen
        {"proxy", "--tcp", "127.0.0.1:5000", "--listen", "1.2.3:80"},
        {"proxy", "--tcp", "127.0.0.1:5000", "--listen", "70000"},
        {"proxy", "--tcp", "127.0.0.1:5000", "--listen", "0", "--allow", "10.0.0/8"},
        {"proxy", "--tcp", "127.0.0.1:5000", "--listen", "0", "--allow", "10.0.0.0/33"},
        {"proxy", "--tcp", "127.0.0.1:5000", "--listen", "0", "--allow", "10.0.0.0/255.0.255.0"},
        {"proxy", "--tcp", "127.0.0.1:5000", "--listen", "0", "--protocol", "bm", "--order",
         "detect"},
        {"proxy", "--tcp", "127.0.0.1:5000", "--listen", "0", "--pcap", "-"},
        {"proxy", "--tcp", "127.0.0.1:5000", "--listen", "0", "--backlog", "10"},
        {"diag", "--tcp", "127.0.0.1:5000", "--type", "1", "--type-def", "/no/such/table.def"},
#if !defined(_WIN32)
        {"sim", "--type-def", "/dev/zero"}, // would be read for ever
#endif
        {"diag", "--tcp", "[::1]:5000", "--type", "1"}, // OpenArgument holds IPv4
        {"diag", "--tcp", "::1:5000", "--type", "1"},
        {"ports", "--bogus"},
    };
    // The arguments are joined into one text because the cases share these checks: without it a
    // failure would not tell which command line caused it. An empty entry shows as an empty text.
    for (const auto& rest : cases) {
        const RunResult r = Pchan(Args(rest));
        std::string shown;
        for (const std::string& arg : rest)
            shown += arg + " ";
        // A run that did not finish has no exit code worth comparing, so the test stops here and
        // prints what was written to standard error up to then.
        ASSERT_TRUE(r.bFinished) << shown << "\n" << r.err;
        EXPECT_EQ(r.nExitCode, 2) << shown << "\n" << r.err;
        const auto lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << shown << "\n" << r.err;
        // rfind with position 0 looks for the prefix at the start of the line and nowhere else.
        // The line count is asserted before it, since lines[0] must exist.
        EXPECT_EQ(lines[0].rfind("pchan: ", 0), 0u) << lines[0];
        // Standard output stays empty, but for the error itself under --json.
        if (std::find(rest.begin(), rest.end(), "--json") == rest.end())
            EXPECT_TRUE(r.out.empty()) << shown << "\n" << r.out;
        else
            EXPECT_EQ(OfKind(JsonLines(r.out), "error").size(), 1u) << shown << "\n" << r.out;
    }
}

// Each says what was typed wrong, whatever else the line lacks.
TEST(PchanUsage, AUsageErrorNamesWhatWasWrong) {
    // The expected text is searched for inside the line, not compared with all of it, so the
    // prefix before it is left to the test above. The last cases lack a link or a file as well:
    // what was typed wrong must be told before what is absent.
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{}, "give a command: demo, diag, bm, monitor, decode, sim, proxy or ports"},
        {{"frob"},
         "unknown command 'frob'; the commands are demo, diag, bm, monitor, decode, "
         "sim, proxy and ports"},
        {{"diag", "--bogus"}, "unknown option '--bogus' for pchan diag"},
        {{"diag", "--tcp", "127.0.0.1:5000", "--bogus=1"},
         "unknown option '--bogus' for pchan diag"},
        {{"decode", "a.bin", "b.bin"}, "unexpected argument 'b.bin' for pchan decode"},
        {{"--json"}, "unknown option '--json' for pchan"},
    };
    for (const auto& c : cases) {
        const RunResult r = Pchan(Args(c.args));
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 2) << c.said;
        const auto lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    }
}

// A baud rate that no serial port takes is a usage error that lists the standard rates; so
// is one the system refuses when the port opens (Windows: a rate the COM API does not name).
TEST(PchanUsage, ABaudRateNoPortTakesListsTheRates) {
    // The vector is not const because Windows adds a case below. 99999999999 is more than 32 bits
    // hold (the largest such number is 4294967295), so it must be refused as a number too large
    // and not cut down to some other rate.
    std::vector<std::vector<std::string>> cases = {
        {"bm", "--serial", "/dev/ttyS0", "--baud", "0", "--type", "1"},
        {"diag", "--serial", "/dev/ttyS0", "--baud", "99999999999", "--type", "1"},
    };
#if defined(_WIN32)
    // The rate has to stay the fifth argument here as well, since the loop reads it as rest[4].
    cases.push_back({"bm", "--serial", "COM231", "--baud", "12345", "--type", "1"});
#endif
    for (const auto& rest : cases) {
        const RunResult r = Pchan(Args(rest));
        ASSERT_TRUE(r.bFinished);
        // rest[4] is the rate as typed: the command is 0, --serial 1, the device 2, --baud 3 and
        // the rate 4. A new case must keep this order, or the message below is compared with the
        // wrong argument.
        EXPECT_EQ(r.nExitCode, 2) << rest[4];
        const auto lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find("--baud " + rest[4] + " is not a rate"), std::string::npos)
            << lines[0];
        // The beginning and the end of the list are checked, not the rates between them, so a
        // standard rate can be added in the middle without a change here.
        EXPECT_NE(lines[0].find("give one of 50, 75, 110, "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(", 4000000 (a driver may take others)"), std::string::npos)
            << lines[0];
    }
}

// Under --json a usage error is an object on standard output as well as the line on
// standard error, whether the parser or a command finds it.
TEST(PchanUsage, UsageErrorsAreJsonUnderJson) {
    // The flag stands after the mistake in the first case and before it in the second: an error
    // found early must still know that --json was given. The last two have good options with bad
    // values, which are found later than an unknown name.
    const std::vector<std::vector<std::string>> cases = {
        {"frob", "--json"},
        {"diag", "--json", "--bogus"},
        {"diag", "--tcp", "127.0.0.1:5000", "--type", "256", "--json"},
        {"monitor", "--tcp", "127.0.0.1:5000", "--protocol", "xyz", "--json"},
    };
    for (const auto& rest : cases) {
        const RunResult r = Pchan(Args(rest));
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 2) << rest[0];
        const auto objects = JsonLines(r.out);
        // The count covers the whole of standard output and not just objects of kind "error", so a
        // usage error may not be followed by a summary or by any other object.
        ASSERT_EQ(objects.size(), 1u) << r.out;
        EXPECT_EQ(objects[0]["kind"], "error");
        EXPECT_EQ(objects[0]["usage"], true);
        ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
        // The line on standard error is the object's message with "pchan: " before it, so the two
        // cannot come to say different things.
        EXPECT_EQ("pchan: " + objects[0].value("message", ""), Lines(r.err)[0]);
    }
}

// A command counts as listed when one line starts with two spaces, its name and a space, and goes
// on for more than four characters. For "bm" that start is 5 characters long, so the line needs at
// least 10; a bare name without a description does not count.
TEST(PchanUsage, TheOverviewGivesEachCommandOneLine) {
    const RunResult r = Pchan({PchanPath(), "--help"});
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0);
    const auto lines = Lines(r.out);
    for (const char* command :
         {"demo", "diag", "bm", "monitor", "decode", "sim", "proxy", "ports"}) {
        // The space after the name keeps a longer word that begins the same way from being counted
        // as this command.
        const std::string start = std::string("  ") + command + " ";
        const auto n = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(start, 0) == 0 && line.size() > start.size() + 4;
        });
        EXPECT_EQ(n, 1) << command << ":\n" << r.out;
    }
    // The limit of 80 columns holds for the whole help text, not just for the lines of the
    // commands.
    for (const std::string& line : lines)
        EXPECT_LE(line.size(), 80u) << line;
}

// The empty name stands for pchan without a command. It must not be passed on as an argument,
// because an empty argument is not the same as none.
TEST(PchanUsage, HelpOnEveryCommand) {
    for (const char* command :
         {"", "demo", "diag", "bm", "monitor", "decode", "sim", "proxy", "ports"}) {
        std::vector<std::string> args{PchanPath()};
        if (*command)
            args.push_back(command);
        args.push_back("--help");
        const RunResult r = Pchan(args);
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 0) << command;
        EXPECT_NE(r.out.find("--help"), std::string::npos) << command << ":\n" << r.out;
        // Searching for an empty text succeeds in any string, so the check would prove nothing for
        // the run without a command and is left out there.
        if (*command) {
            EXPECT_NE(r.out.find(command), std::string::npos) << r.out;
        }
    }
}

// The two literals are joined by the compiler, so the macro has to be a string literal. Comparing
// the whole list of lines also shows that nothing else is printed. The macro comes from the header
// this test was built with: a pchan left over from an earlier version fails here.
TEST(PchanUsage, VersionIsTheLibraryVersion) {
    const RunResult r = Pchan({PchanPath(), "--version"});
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0);
    EXPECT_EQ(Lines(r.out), std::vector<std::string>{"pchan " PROTOCHAN_VERSION_STRING});
}

// A good command line that meets an unreachable device ends with 1, while 2 is kept for usage
// errors. Scripts can tell the two apart by the code alone.
TEST(PchanUsage, UnreachableHostIsOneClearLine) {
    // This object holds the port for the whole test. If it were gone before pchan runs, another
    // process could listen there and the connection might be taken.
    CTcpPeer closed;
    ASSERT_TRUE(closed.ReservePort()); // bound, never listening: connecting is refused
    const std::string target = "127.0.0.1:" + std::to_string(closed.Port());
    const RunResult r = Pchan(Args({"diag", "--tcp", target, "--type", "1"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 1);
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // The address must be repeated as it was typed, so the expected text is built from the same
    // string that was passed to --tcp.
    EXPECT_NE(lines[0].find("cannot connect to " + target), std::string::npos) << lines[0];
    // The system's reason, as the library left it.
    EXPECT_NE(lines[0].find("(error " + std::to_string(pctest::ConnectionRefusedCode())),
              std::string::npos)
        << lines[0];
}

// The device name is well formed, so the arguments pass and the failure comes from opening it:
// exit code 1, not 2. The reason must reach both outputs, as a line on standard error and as an
// object under --json.
TEST(PchanUsage, MissingSerialDeviceIsOneClearLine) {
#if defined(_WIN32)
    const std::string device = "COM231";
    const char* why = "no such port";
#else
    // A path inside a fresh temporary folder is known not to exist, whatever serial ports the
    // machine has. The folder has to live until pchan has run.
    pctest::TempDir dir;
    const std::string device = (dir / "ttyUSB9").string();
    const char* why = "no such device";
#endif
    const RunResult r = Pchan(Args({"bm", "--serial", device, "--type", "1", "--json"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 1);
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // The words for the reason come from pchan and the number after them from the system. Both are
    // checked, because the number differs between platforms while a reader needs the words.
    EXPECT_NE(lines[0].find("cannot open " + device + ": " + why), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("(error " + std::to_string(pctest::MissingSerialDeviceCode()) + ")"),
              std::string::npos)
        << lines[0];
    const auto errors = OfKind(JsonLines(r.out), "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].value("message", "").find(why), std::string::npos);
}

// ---- round trips ------------------------------------------------------------------

TEST(PchanRoundTrip, DiagOverTcp) {
    // Both sides are told the same order, so no detection takes place. The payload is typed with
    // spaces and in mixed case and must come back as plain lower-case hex. It holds 7E and 7D, the
    // frame's flag and its escape byte, so it survives only if both directions escape and
    // unescape.
    CSim sim({"--order", "little"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r =
        Pchan(Args({"diag", "--tcp", sim.Tcp(), "--order", "little", "--type", "0x3B", "--subtype",
                    "7", "--sn", "41", "--payload", "01 7E 7D ff", "--json"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0) << r.err;
    const auto objects = JsonLines(r.out);
    const auto responses = OfKind(objects, "response");
    ASSERT_EQ(responses.size(), 1u) << r.out;
    EXPECT_EQ(responses[0]["sn"], 41);
    EXPECT_EQ(responses[0]["type"], 0x3B);
    EXPECT_EQ(responses[0]["subtype"], 7);
    // The length of a Diag package counts its header too: 4 bytes of sequence number, 2 of length,
    // 1 of type and 1 of subtype make 8, and the 4 payload bytes make 12. The bytes added by
    // escaping are not counted.
    EXPECT_EQ(responses[0]["length"], 12);
    EXPECT_EQ(PayloadOf(responses[0]), "017e7dff");
    EXPECT_EQ(responses[0]["last"], true);
    const auto summary = OfKind(objects, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["answered"], 1);
    // The simulator's own count is compared as well: one request on each side shows that nothing
    // was sent twice.
    EXPECT_EQ(sim.Summary()["requests"], 1);
}

TEST(PchanRoundTrip, BmOverTcpWithEitherCheckAndOrder) {
    // Check and byte order are independent settings, so the four pairs are run. The same two
    // values go to the simulator and to pchan; if they differed, the request would be refused
    // rather than answered.
    struct Case {
        const char* check;
        const char* order;
    } cases[] = {
        {"--crc", "big"}, {"--checksum", "big"}, {"--crc", "little"}, {"--checksum", "little"}};
    for (const Case& c : cases) {
        CSim sim({"--protocol", "bm", c.check, "--order", c.order});
        ASSERT_TRUE(sim.Ready());
        // Type 0x7E01 puts a flag byte into the header, as the first or the second byte of the
        // field depending on the order, so escaping is tried outside the payload too. Three
        // payload bytes are an odd number, which brings in the pad byte.
        const RunResult r = Pchan(Args({"bm", "--tcp", sim.Tcp(), c.check, "--order", c.order,
                                        "--type", "0x7E01", "--payload", "7e0102", "--json"}));
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 0) << c.check << " " << c.order << "\n" << r.err;
        const auto responses = OfKind(JsonLines(r.out), "response");
        ASSERT_EQ(responses.size(), 1u) << r.out;
        EXPECT_EQ(responses[0]["type"], 0x7E01);
        // A BM length counts the payload with its pad and no header: 3 bytes sent and 1 pad byte
        // make 4. A Diag length also counts its 8 header bytes.
        EXPECT_EQ(responses[0]["length"], 4);
        EXPECT_EQ(PayloadOf(responses[0]), "7e010200"); // the pad byte of an odd payload
        const json summary = sim.Summary();
        EXPECT_EQ(summary["requests"], 1);
        // An answer alone would not show that the simulator looked at the check value of the
        // request; its count of refused ones has to be 0 beside the one request accepted.
        EXPECT_EQ(summary["refused_check"], 0);
    }
}

// The same conversations as over TCP, with the simulator's terminal opened by pchan as a serial
// port. Each protocol has its own block, so that the first simulator is gone before the next one
// starts.
TEST(PchanRoundTrip, BothProtocolsOverAPseudoTerminal) {
#if defined(_WIN32)
    GTEST_SKIP() << "the simulator serves TCP only on Windows";
#else
    {
        CSim sim({"--pty"});
        ASSERT_TRUE(sim.Ready());
        const RunResult r =
            Pchan(Args({"diag", "--serial", sim.Path(), "--baud", "115200", "--type", "0x21",
                        "--payload", "aabb", "--repeat", "3", "--json"}));
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 0) << r.err;
        const auto responses = OfKind(JsonLines(r.out), "response");
        ASSERT_EQ(responses.size(), 3u) << r.out;
        for (const json& response : responses)
            EXPECT_EQ(PayloadOf(response), "aabb");
        EXPECT_EQ(sim.Summary()["requests"], 3);
    }
    {
        CSim sim({"--pty", "--protocol", "bm", "--crc"});
        ASSERT_TRUE(sim.Ready());
        // The payload has an even number of bytes here, so it comes back without a pad byte and
        // can be compared as it was sent.
        const RunResult r = Pchan(Args(
            {"bm", "--serial", sim.Path(), "--crc", "--type", "5", "--payload", "0102", "--json"}));
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 0) << r.err;
        const auto responses = OfKind(JsonLines(r.out), "response");
        ASSERT_EQ(responses.size(), 1u) << r.out;
        EXPECT_EQ(PayloadOf(responses[0]), "0102");
        EXPECT_EQ(sim.Summary()["requests"], 1);
    }
#endif
}

// A request is complete when the package with the ending subtype arrives, and the table says which
// one that is. No --type-def is given, so the file beside pchan has to be found by both programs.
TEST(PchanRoundTrip, MultiPackageAnswerFromTheTableBesidePchan) {
    // type_def.def beside pchan lists type 16 ending with subtype 2; the library and the
    // simulator both read it.
    CSim sim({"--intermediate", "3"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r =
        Pchan(Args({"diag", "--tcp", sim.Tcp(), "--type", "16", "--payload", "05", "--json"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0) << r.err;
    const auto responses = OfKind(JsonLines(r.out), "response");
    // Three intermediate packages and the one that ends the answer make four.
    ASSERT_EQ(responses.size(), 4u) << r.out;
    // The intermediate packages count up from 0 but leave out 2, because 2 ends the answer: 0, 1,
    // 3 and then 2. A simulator that simply counted would end the answer at its third package.
    const int anSubtypes[] = {0, 1, 3, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(responses[i]["part"], i);
        EXPECT_EQ(responses[i]["type"], 16);
        EXPECT_EQ(responses[i]["subtype"], anSubtypes[i]);
        EXPECT_EQ(responses[i]["last"], i == 3);
        // The parts of one answer carry the sequence number of the request, so they must agree
        // with the first part.
        EXPECT_EQ(responses[i]["sn"], responses[0]["sn"]);
    }
    sim.Summary();
}

// --type-def names the channel's table (through PROTOCHAN_TYPE_DEF): the answer to a type
// it lists is read to its end; a line of it that does not read is said and skipped.
TEST(PchanRoundTrip, TypeDefNamesTheChannelsTable) {
    pctest::TempDir dir;
    const std::string board = (dir / "board.def").string();
    pctest::WriteFile(board, "h\nh\ntype=16,subtype=2\ntype=17,subtype=1\n");
    const std::string table = (dir / "table.def").string();
    pctest::WriteFile(table, "h\nh\ntype=17,subtype=1\ntype=18,sub=1\n");
    // The simulator serves two hosts, since the loop below runs pchan twice. With fewer the second
    // run would find nobody there.
    CSim sim({"--type-def", board}, 2);
    ASSERT_TRUE(sim.Ready());
    // Without the table pchan takes the first package, subtype 0, as the whole answer: 1 response,
    // and the other 2 packages belong to no request. With the table it reads on until subtype 1: 3
    // responses and nothing unclaimed.
    for (const bool bTable : {false, true}) {
        std::vector<std::string> args =
            Args({"diag", "--tcp", sim.Tcp(), "--type", "17", "--timeout", "2000", "--json"});
        if (bTable) {
            args.push_back("--type-def");
            args.push_back(table);
        }
        const RunResult r = Pchan(args);
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 0) << r.err;
        const auto objects = JsonLines(r.out);
        // The board answers with subtypes 0 and 2, then 1, which ends the answer.
        EXPECT_EQ(OfKind(objects, "response").size(), bTable ? 3u : 1u) << r.out;
        EXPECT_EQ(OfKind(objects, "unclaimed").size(), bTable ? 0u : 2u) << r.out;
        // Comparing the search result with bTable checks both directions: the warning must appear
        // when the table is given and must not appear when it is not.
        EXPECT_EQ(r.err.find("line 4 cannot be read; it is skipped: type=18,sub=1") !=
                      std::string::npos,
                  bTable)
            << r.err;
    }
    sim.Summary();
}

// pchan does not know the order of the device and finds it out with a probe before the real
// request is sent. The little-endian simulator makes the result differ from the big-endian frames
// that a simulator without --order sends.
TEST(PchanRoundTrip, ByteOrderDetectedByAProbeFirst) {
    CSim sim({"--order", "little"});
    ASSERT_TRUE(sim.Ready());
    const auto objects = RunJson(Args({"diag", "--tcp", sim.Tcp(), "--order", "detect", "--type",
                                       "0x4B", "--payload", "99", "--json"}),
                                 0);
    const auto orders = OfKind(objects, "order");
    ASSERT_EQ(orders.size(), 1u);
    // The value 0 means little-endian here, the order the simulator was started with.
    EXPECT_EQ(orders[0]["value"], 0);
    const auto responses = OfKind(objects, "response");
    // The answer to the probe is listed like any other response but flagged, so it comes first and
    // the answer to the user's own request is the second.
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0]["probe"], true);
    EXPECT_EQ(responses[1]["type"], 0x4B);
    EXPECT_EQ(PayloadOf(responses[1]), "99");
    // The probe's other half was in the order the device does not speak.
    const json summary = sim.Summary();
    // The half of the probe that the device understood counts as a request, and the user's request
    // is the second one.
    EXPECT_EQ(summary["requests"], 2);
    EXPECT_EQ(summary["ignored"], 1);
}

// diag --pcap: each request, then its answer, as the bytes went and came (pchan.exe under
// Wine writes it too).
TEST(PchanRoundTrip, RequestsAndAnswersGoToThePcapCapture) {
    pctest::TempDir dir;
    const std::string pcap = (dir / "diag.pcap").string();
    CSim sim({});
    ASSERT_TRUE(sim.Ready());
    RunJson(Args({"diag", "--tcp", sim.Tcp(), "--type", "0x3B", "--repeat", "2", "--pcap", pcap,
                  "--json"}),
            0);
    sim.Summary();
    const PcapFile file = ReadPcap(pcap);
    ASSERT_TRUE(file.bOpened) << file.error;
    // Two requests and their two answers. The count is asserted because the loop below reads the
    // records by index.
    ASSERT_EQ(file.records.size(), 4u);
    int64_t nLast = 0;
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1));
        const PcapRecord& record = file.records[i];
        // Direction is seen from pchan: 1 is a frame it sent, 0 one it received. Status 0 is a
        // frame that was accepted; a refused one has another value, as in
        // APcapCaptureIsWrittenOnEverySystem.
        EXPECT_EQ(record.Direction(), i % 2 == 0 ? 1 : 0); // request, answer, request, answer
        EXPECT_EQ(record.Protocol(), 1);
        EXPECT_EQ(record.Status(), 0);
        // Each direction counts its own bytes. A frame is 10 bytes long here, so the first request
        // and the first answer are both at 0 and the second pair is at 10. A count shared by both
        // directions would give 0, 10, 20 and 30.
        EXPECT_EQ(record.Offset(), (i / 2) * 10);
        // Times may be equal, since two frames can fall into the same microsecond, but they may
        // not go back.
        EXPECT_GE(record.nMicros, nLast);
        nLast = record.nMicros;
        // The simulator echoes the request: both are sn i/2, big-endian, type 0x3B.
        const std::vector<uint8_t> frame = record.Frame();
        // Flag, four bytes of sequence number, two bytes of length (8, the header alone, as there
        // is no payload), type, subtype, flag. For records 2 and 3 the sequence number is 1.
        const std::vector<uint8_t> expected = {0x7E, 0, 0, 0, uint8_t(i / 2), 0, 8, 0x3B, 0, 0x7E};
        EXPECT_EQ(frame, expected);
    }
    // A live capture has real times. A file made by decode from raw bytes has 0 in this place, so
    // this shows that the clock was read.
    EXPECT_GT(nLast, 0);
}

// --tcp takes a host name and resolves it to an IPv4 address; a name that has IPv6
// addresses only is said to be one.
TEST(PchanRoundTrip, HostNamesAreResolved) {
    CSim sim({});
    ASSERT_TRUE(sim.Ready());
    const auto objects =
        RunJson(Args({"diag", "--tcp", "localhost:" + sim.Tcp().substr(sim.Tcp().rfind(':') + 1),
                      "--type", "0x21", "--json"}),
                0);
    EXPECT_EQ(OfKind(objects, "response").size(), 1u);
    sim.Summary();
}

#if !defined(_WIN32)
namespace {

// A name the resolver knows with IPv6 addresses only (Debian's hosts file has two), or "".
std::string NameWithOnlyIPv6Addresses() {
    // The names are tried in turn and the first that fits is used. An empty result lets the caller
    // skip its test, because a machine's host names are not under the test's control.
    for (const char* lpszName : {"ip6-localhost", "ip6-loopback"}) {
        // Asks the resolver for one address family. The socket type in the hints keeps the same
        // address from being listed once for each type. A result list belongs to the caller and
        // has to be freed; the pointer starts as null, so a failed lookup frees nothing.
        auto has = [&](int nFamily) {
            addrinfo hints{};
            hints.ai_family = nFamily;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* pFound = nullptr;
            const bool bFound = ::getaddrinfo(lpszName, nullptr, &hints, &pFound) == 0;
            if (pFound)
                ::freeaddrinfo(pFound);
            return bFound;
        };
        // Both questions are needed: a name like localhost may have addresses of both families,
        // and then pchan would find an IPv4 one and connect.
        if (has(AF_INET6) && !has(AF_INET))
            return lpszName;
    }
    return std::string();
}

} // namespace

// The name is refused while it is resolved, before a connection is tried, so nothing needs to
// listen on port 5000. The message has to name the cause, since the host is known and calling it
// unknown would mislead.
TEST(PchanRoundTrip, ANameWithOnlyIPv6AddressesIsSaidToBeOne) {
    const std::string name = NameWithOnlyIPv6Addresses();
    if (name.empty())
        GTEST_SKIP() << "no host name here resolves to IPv6 addresses only (ip6-localhost)";
    const RunResult r = Pchan(Args({"diag", "--tcp", name + ":5000", "--type", "1"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 1);
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("'" + name + "' has only IPv6 addresses"), std::string::npos)
        << lines[0];
}
#endif

// This type is not echoed like others: the request carries 01, and the answer has subtype 1 and a
// single 00. An echo would return the payload 01 and fail the last comparison.
TEST(PchanRoundTrip, RawModeSwitchIsAnswered) {
    CSim sim({});
    ASSERT_TRUE(sim.Ready());
    const RunResult r =
        Pchan(Args({"diag", "--tcp", sim.Tcp(), "--type", "0x62", "--payload", "01", "--json"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0) << r.err;
    const auto responses = OfKind(JsonLines(r.out), "response");
    ASSERT_EQ(responses.size(), 1u) << r.out;
    EXPECT_EQ(responses[0]["type"], 0x62);
    EXPECT_EQ(responses[0]["subtype"], 1);
    EXPECT_EQ(PayloadOf(responses[0]), "00");
    sim.Summary();
}

// ---- unsolicited packages and monitor ---------------------------------------------

TEST(PchanMonitor, UnsolicitedPackagesReachTheMonitor) {
    // The type is set to 0xA5 because the simulator sends 0xA0 when it is not told otherwise. With
    // the default value this test could not show that --unsolicited-type has an effect.
    CSim sim({"--unsolicited", "20", "--unsolicited-type", "0xA5"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r =
        Pchan(Args({"monitor", "--tcp", sim.Tcp(), "--count", "3", "--hex", "--json"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0) << r.err;
    const auto objects = JsonLines(r.out);
    const auto packages = OfKind(objects, "package");
    ASSERT_EQ(packages.size(), 3u) << r.out;
    for (size_t i = 0; i < packages.size(); ++i) {
        EXPECT_EQ(packages[i]["type"], 0xA5);
        // The index that is printed starts at 1, while the list is read from 0.
        EXPECT_EQ(packages[i]["index"], i + 1);
    }
    // --hex: each package's raw frame comes first, as received.
    const auto frames = OfKind(objects, "frame");
    // More frames than packages may be listed: the bytes that brought the third package can hold
    // further frames, while the packages stop at --count.
    ASSERT_GE(frames.size(), 3u) << r.out;
    const std::string raw = frames[0].value("raw", "");
    // Four hex digits are two bytes, room for the opening and the closing flag. The check also
    // keeps raw.size() - 2 from going below zero, which would wrap to a huge position.
    ASSERT_GE(raw.size(), 4u);
    EXPECT_EQ(raw.substr(0, 2), "7e");
    EXPECT_EQ(raw.substr(raw.size() - 2), "7e");
    const auto summary = OfKind(objects, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["packages"], 3);
    // The simulator goes on sending until the monitor has left, so it may have sent more than the
    // monitor listed, but not fewer.
    EXPECT_GE(sim.Summary()["unsolicited"].get<int>(), 3);
}

// The listing is text for people, so pieces of it are searched for rather than whole lines, and
// the singular "1 package" is part of what is expected. The elapsed time and the byte counts vary
// from run to run and are left out.
TEST(PchanMonitor, TextListingUntilCount) {
    CSim sim({"--unsolicited", "10"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r = Pchan(Args({"monitor", "--tcp", sim.Tcp(), "--count", "1"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0) << r.err;
    EXPECT_NE(r.out.find("#1 diag"), std::string::npos) << r.out;
    // The closing counts: what was listed, and what the received bytes held.
    EXPECT_NE(r.out.find("1 package, 0 events in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" frame"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" refused for their length, 0 for their check value"), std::string::npos)
        << r.out;
    sim.Summary();
}

// Without --hex or a capture the summary still counts the bytes and frames received, in
// text and in JSON alike; --duration lists every package that the received bytes hold,
// also those the channel had not delivered yet when the time was up.
TEST(PchanMonitor, TheSummaryCountsWhatTheCaptureHolds) {
    // The same second is counted twice: by the monitor while it runs, and by decode reading the
    // capture of the same bytes afterwards. The short interval between packages makes it likely
    // that some are still under way when the time is up, which is where the two counts could part.
    pctest::TempDir dir;
    const std::string capture = (dir / "rx.bin").string();
    CSim sim({"--unsolicited", "2"});
    ASSERT_TRUE(sim.Ready());
    const auto objects = RunJson(
        Args({"monitor", "--tcp", sim.Tcp(), "--duration", "1", "--capture", capture, "--json"}),
        0);
    const auto summary = OfKind(objects, "summary");
    ASSERT_EQ(summary.size(), 1u);
    // The objects are const here, and reading a missing key of a const json object is undefined
    // rather than an error, so the key is asserted before it is used.
    ASSERT_TRUE(summary[0].contains("received")) << summary[0];
    const json& received = summary[0]["received"];
    EXPECT_GT(received["bytes"], 0);
    EXPECT_GT(received["frames"], 0);
    // The simulator corrupts nothing in this test, so each received frame has to give one package.
    EXPECT_EQ(received["packages"], received["frames"]);
    EXPECT_EQ(summary[0].value("end", ""), "duration");
    sim.Summary();
    const auto decoded = RunJson(Args({"decode", capture, "--json"}), 0);
    const auto decodedSummary = OfKind(decoded, "summary");
    ASSERT_EQ(decodedSummary.size(), 1u);
    // Equal totals alone could hide packages that were counted but not listed, so the number of
    // listed packages is compared on the next line too.
    EXPECT_EQ(summary[0]["packages"], decodedSummary[0]["packages"]);
    EXPECT_EQ(OfKind(objects, "package").size(), OfKind(decoded, "package").size());
    EXPECT_EQ(received["bytes"], decodedSummary[0]["bytes"]);
}

// A device that goes away ends a monitor without --reconnect with the reason and exit 1.
TEST(PchanMonitor, ADeviceThatGoesAwayIsAFailure) {
    // The simulator has to be up when the monitor connects and is stopped by the test itself, so
    // it is started with 0 and not with a number of hosts to serve.
    CSim sim({"--unsolicited", "10"}, 0);
    ASSERT_TRUE(sim.Ready());
    CRunning monitor(Args({"monitor", "--tcp", sim.Tcp(), "--json"}));
    ASSERT_TRUE(monitor.Started());
    // Waiting for a package proves that the link was open and working. Stopping the simulator
    // earlier could turn this into a failure to connect, which is told differently.
    ASSERT_TRUE(monitor.WaitFor("package"));
    sim.Stop();
    std::vector<json> objects;
    EXPECT_EQ(monitor.Finish(&objects), 1) << monitor.Child().Stderr();
    const auto summary = OfKind(objects, "summary");
    ASSERT_EQ(summary.size(), 1u);
    // The summary is printed although the run failed, with the reason in "end", and the error
    // object follows with the full text. The message ends with a time that varies, so the
    // comparison stops before it.
    EXPECT_EQ(summary[0].value("end", ""), "link lost");
    const auto errors = OfKind(objects, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].value("message", "").find("the device closed the link after "),
              std::string::npos)
        << errors[0];
}

// The answer is held back longer than the interval between unsolicited packages, so some arrive
// while a request waits. They must be listed apart and may not be taken for the answer: both
// requests still get their own response.
TEST(PchanRequest, UnclaimedPackagesAreShown) {
    CSim sim({"--unsolicited", "5", "--delay", "100"});
    ASSERT_TRUE(sim.Ready());
    const auto objects = RunJson(Args({"diag", "--tcp", sim.Tcp(), "--type", "1", "--repeat", "2",
                                       "--timeout", "5000", "--json"}),
                                 0);
    EXPECT_EQ(OfKind(objects, "response").size(), 2u);
    const auto unclaimed = OfKind(objects, "unclaimed");
    ASSERT_FALSE(unclaimed.empty());
    EXPECT_EQ(unclaimed[0]["type"], 0xA0);
    sim.Summary();
}

// The simulator sends a marked package before each answer, so a client that took whatever came
// next would pair each request with the wrong package. Three requests therefore give three answers
// and three packages left over.
TEST(PchanRequest, MarkedPackagesNeverAnswerARequest) {
    CSim sim({"--protocol", "bm", "--marked"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r =
        Pchan(Args({"bm", "--tcp", sim.Tcp(), "--type", "0x42", "--repeat", "3", "--json"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0) << r.err;
    const auto objects = JsonLines(r.out);
    const auto responses = OfKind(objects, "response");
    ASSERT_EQ(responses.size(), 3u) << r.out;
    for (const json& response : responses) {
        EXPECT_EQ(response["type"], 0x42);
        EXPECT_EQ(response["marked"], false);
    }
    // Each marked package went to the observer, and pchan lists all of them.
    const auto unclaimed = OfKind(objects, "unclaimed");
    ASSERT_EQ(unclaimed.size(), 3u) << r.out;
    for (const json& package : unclaimed)
        EXPECT_EQ(package["marked"], true);
    sim.Summary();
}

// ---- faults, as the client sees them ----------------------------------------------

TEST(PchanFaults, DelayWithinTheTimeoutStillAnswers) {
    CSim sim({"--delay", "150", "--jitter", "100"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r = Pchan(Args({"diag", "--tcp", sim.Tcp(), "--type", "2", "--repeat", "3",
                                    "--timeout", "10000", "--json"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0) << r.err;
    const auto summary = OfKind(JsonLines(r.out), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["answered"], 3);
    EXPECT_EQ(summary[0]["timed_out"], 0);
    sim.Summary();
}

// The second answer is dropped: request 0 is answered and request 1 runs into its time-out. The
// short time-out keeps the test quick, since it has to pass in full before the diagnosis is
// printed.
TEST(PchanFaults, DroppedAnswerTimesOutWithTheDiagnosis) {
    CSim sim({"--drop-every", "2"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r = Pchan(Args({"diag", "--tcp", sim.Tcp(), "--type", "3", "--repeat", "2",
                                    "--timeout", "300", "--json"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 1);
    const auto objects = JsonLines(r.out);
    EXPECT_EQ(OfKind(objects, "response").size(), 1u) << r.out;
    const auto timeouts = OfKind(objects, "timeout");
    ASSERT_EQ(timeouts.size(), 1u) << r.out;
    EXPECT_EQ(timeouts[0]["index"], 1);
    // Nothing else is sent on this link, so the wait really saw no byte. A refused frame would be
    // a different diagnosis, as the next tests show.
    EXPECT_EQ(timeouts[0]["diagnosis"]["nothing_arrived"], true);
    EXPECT_NE(r.err.find("nothing arrived"), std::string::npos) << r.err;
    // The loss is confirmed from the other side: the simulator had the answer and held it back, so
    // the request did reach it.
    EXPECT_EQ(sim.Summary()["dropped"], 1);
}

// An answer with a wrong check value is no answer, so the request times out, but the diagnosis
// must tell this from silence: one frame came in, it was refused for its check value, and no
// package came out of it.
TEST(PchanFaults, CorruptedCheckValueIsCounted) {
    CSim sim({"--protocol", "bm", "--crc", "--corrupt-check", "1"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r = Pchan(
        Args({"bm", "--tcp", sim.Tcp(), "--crc", "--type", "9", "--timeout", "300", "--json"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 1);
    const auto timeouts = OfKind(JsonLines(r.out), "timeout");
    ASSERT_EQ(timeouts.size(), 1u) << r.out;
    // This is a reference into the list of time-outs, so that list has to stay as it is while the
    // diagnosis is read.
    const json& diagnosis = timeouts[0]["diagnosis"];
    EXPECT_EQ(diagnosis["received"]["frames"], 1);
    EXPECT_EQ(diagnosis["received"]["refused_check"], 1);
    EXPECT_EQ(diagnosis["received"]["packages"], 0);
    EXPECT_EQ(diagnosis["last_decode"]["crcerr"], true);
    EXPECT_NE(r.err.find("1 for their check value"), std::string::npos) << r.err;
    EXPECT_EQ(sim.Summary()["corrupted"], 1);
}

// The first request's diagnosis comes from the channel's decode totals, a later one's from
// decoding the received bytes again: both tell the same of a refused frame.
TEST(PchanFaults, ARefusedFirstAnswerIsCountedFromTheDecodeTotals) {
    // The only request of each run is also the first, so its diagnosis comes from the totals.
    // CorruptedLengthIsCounted has the refused frame at the second request and so covers the other
    // way.
    for (const char* protocol : {"diag", "bm"}) {
        CSim sim({"--protocol", protocol, "--corrupt-length", "1"});
        ASSERT_TRUE(sim.Ready());
        const RunResult r = Pchan(
            Args({protocol, "--tcp", sim.Tcp(), "--type", "0x11", "--timeout", "300", "--json"}));
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 1);
        const auto timeouts = OfKind(JsonLines(r.out), "timeout");
        ASSERT_EQ(timeouts.size(), 1u) << r.out;
        const json& received = timeouts[0]["diagnosis"]["received"];
        EXPECT_EQ(received["frames"], 1) << protocol;
        EXPECT_EQ(received["refused_length"], 1) << protocol;
        EXPECT_EQ(received["packages"], 0) << protocol;
        EXPECT_GT(received["bytes"], 0) << protocol;
        // The frame is bad but the connection is not: a refused frame may not be reported as an
        // error of the link.
        EXPECT_EQ(timeouts[0]["diagnosis"]["link_error"], 0) << "the link itself is fine";
        EXPECT_NE(r.err.find("1 refused for their length"), std::string::npos) << r.err;
        sim.Summary();
    }
}

// The simulator spoils the second answer, so of three requests the first and the third are
// answered and the one between them times out. This also shows that decoding goes on with the next
// frame after a refused one.
TEST(PchanFaults, CorruptedLengthIsCounted) {
    for (const char* protocol : {"diag", "bm"}) {
        CSim sim({"--protocol", protocol, "--corrupt-length", "2"});
        ASSERT_TRUE(sim.Ready());
        const RunResult r = Pchan(Args({protocol, "--tcp", sim.Tcp(), "--type", "0x11", "--repeat",
                                        "3", "--timeout", "300", "--json"}));
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 1);
        const auto objects = JsonLines(r.out);
        EXPECT_EQ(OfKind(objects, "response").size(), 2u) << r.out;
        const auto timeouts = OfKind(objects, "timeout");
        ASSERT_EQ(timeouts.size(), 1u) << r.out;
        // The diagnosis is for one request: it must hold the one frame refused while that request
        // waited, not the good one before it.
        EXPECT_EQ(timeouts[0]["diagnosis"]["received"]["refused_length"], 1) << protocol;
        EXPECT_EQ(timeouts[0]["diagnosis"]["last_decode"]["invlen"], true);
        const auto summary = OfKind(objects, "summary");
        ASSERT_EQ(summary.size(), 1u);
        // Frames count what was received, refused or not: 2 good and 1 refused make 3.
        EXPECT_EQ(summary[0]["received"]["frames"], 3);
        EXPECT_EQ(summary[0]["received"]["refused_length"], 1);
        sim.Summary();
    }
}

// Two faults that must do no harm: a frame that arrives in pieces, and stray bytes that are no
// frame. The type 0x7D7E and the start of the payload consist of flag and escape bytes, so that a
// piece may end in the middle of an escaped pair. The seed is fixed so that a failure can be
// repeated.
TEST(PchanFaults, SplitWritesAndGarbageStillAnswer) {
    for (const char* fault : {"--split", "--garbage"}) {
        CSim sim({"--protocol", "bm", fault, "--seed", "7"});
        ASSERT_TRUE(sim.Ready());
        const RunResult r =
            Pchan(Args({"bm", "--tcp", sim.Tcp(), "--type", "0x7D7E", "--payload",
                        "7e7d7e7d000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d",
                        "--repeat", "4", "--timeout", "5000", "--json"}));
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 0) << fault << "\n" << r.err;
        const auto objects = JsonLines(r.out);
        const auto responses = OfKind(objects, "response");
        // The payload has 34 bytes, an even number, so it returns without a pad byte and is
        // compared with exactly what was sent.
        ASSERT_EQ(responses.size(), 4u) << r.out;
        for (const json& response : responses)
            EXPECT_EQ(PayloadOf(response),
                      "7e7d7e7d000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d");
        const auto summary = OfKind(objects, "summary");
        ASSERT_EQ(summary.size(), 1u);
        // Four answers are four frames under either fault: pieces are not counted one by one, and
        // stray bytes do not count as a frame.
        EXPECT_EQ(summary[0]["received"]["frames"], 4) << fault;
        sim.Summary();
    }
}

// One answer, then the simulator closes the connection. Which side notices first depends on
// timing, so the end may be told in different places, and this test accepts each of them;
// AHangUpIsToldAsSuch checks the words.
TEST(PchanFaults, HangUpEndsTheConversation) {
    CSim sim({"--hang-up-after", "1"});
    ASSERT_TRUE(sim.Ready());
    const auto objects = RunJson(Args({"diag", "--tcp", sim.Tcp(), "--type", "4", "--repeat", "2",
                                       "--timeout", "1000", "--json"}),
                                 1);
    EXPECT_EQ(OfKind(objects, "response").size(), 1u);
    // The second request finds the link closed: the write fails or the wait tells of the
    // closed link. A request that reached the simulator after it had closed makes its
    // system answer with a reset: the end then shows as a read error.
    auto isTheEnd = [](const json& event) {
        // Both events end the conversation. A time-out alone is not enough: it would mean that
        // pchan waited without noticing the closed link.
        return event["event"] == CHANNEL_EVENT_PEER_CLOSED ||
               event["event"] == CHANNEL_EVENT_READ_ERROR;
    };
    // The end is looked for in three places: an error object, the events inside a time-out's
    // diagnosis, and events listed by themselves. One of them suffices, so bSeen is kept once it
    // is true.
    bool bSeen = !OfKind(objects, "error").empty();
    for (const json& timeout : OfKind(objects, "timeout")) {
        for (const json& event : timeout["diagnosis"]["events"])
            bSeen = bSeen || isTheEnd(event);
    }
    for (const json& event : OfKind(objects, "event"))
        bSeen = bSeen || isTheEnd(event);
    EXPECT_TRUE(bSeen);
    EXPECT_EQ(sim.Summary()["answers"], 1);
}

// A terminal has no connection that could be closed in order, so the last answer could be lost
// with it. The answer must have been delivered before the terminal goes away.
TEST(PchanFaults, HangUpOnATerminalDeliversTheLastAnswerFirst) {
#if defined(_WIN32)
    GTEST_SKIP() << "the simulator serves TCP only on Windows";
#else
    // The simulator would serve five hosts; a terminal that hung up serves none.
    CSim sim({"--pty", "--hang-up-after", "1"}, 5);
    ASSERT_TRUE(sim.Ready());
    const auto objects = RunJson(Args({"diag", "--serial", sim.Path(), "--type", "4", "--repeat",
                                       "3", "--timeout", "1000", "--json"}),
                                 1);
    EXPECT_EQ(OfKind(objects, "response").size(), 1u);
    // The second request finds the terminal gone, as a closed link or a failed write:
    // one line says so, and nothing more is sent.
    const auto errors = OfKind(objects, "error");
    // Three requests were asked for: the second one finds the end and the third may not be tried,
    // so there is one error and not two.
    ASSERT_EQ(errors.size(), 1u);
    const std::string message = errors[0].value("message", "");
    EXPECT_TRUE(message.find("the device closed the link") != std::string::npos ||
                message.find("the link took nothing") != std::string::npos)
        << message;
    const json summary = sim.Summary();
    // One connection, although the simulator was ready for five: after the hang-up it must end and
    // not wait for the next host.
    EXPECT_EQ(summary["answers"], 1);
    EXPECT_EQ(summary["connections"], 1);
#endif
}

// The next request after a hang-up says what happened, and when.
TEST(PchanFaults, AHangUpIsToldAsSuch) {
    CSim sim({"--hang-up-after", "1"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r =
        Pchan(Args({"diag", "--tcp", sim.Tcp(), "--type", "4", "--repeat", "3", "--json"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 1);
    const auto objects = JsonLines(r.out);
    const auto lost = OfKind(objects, "link");
    // The link is reported lost once, under the request that met it. The index counts from 0, so 1
    // is the second request.
    ASSERT_EQ(lost.size(), 1u) << r.out;
    EXPECT_EQ(lost[0].value("state", ""), "lost");
    EXPECT_EQ(lost[0].value("index", -1), 1);
    const auto errors = OfKind(objects, "error");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    // The end of the stream, or (when the second request reached the simulator after it
    // had closed) the reset its system answers with, told as a read error.
    const std::string message = errors[0].value("message", "");
    EXPECT_TRUE(message.rfind("the device closed the link after the 1st answer", 0) == 0 ||
                message.rfind("reading the link failed: ", 0) == 0)
        << message;
    // Both wordings must tell how far the run got. Of three requests one was answered, one was
    // lost with the link, and the third is the one that was not sent.
    EXPECT_NE(message.find(" after the 1st answer"), std::string::npos) << message;
    EXPECT_NE(message.find("1 request was not sent"), std::string::npos) << message;
    EXPECT_TRUE(OfKind(objects, "timeout").empty()) << r.out;
    const auto summary = OfKind(objects, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["answered"], 1);
    // The lost request is counted apart from time-outs. The default of -1 makes a missing field
    // fail instead of passing for 0.
    EXPECT_EQ(summary[0].value("lost", -1), 1);
    EXPECT_EQ(sim.Summary()["answers"], 1);
}

// A device killed while a request waits for its answer: the link closed, not a time-out
// (which would take the whole --timeout to come).
TEST(PchanFaults, ADeviceKilledDuringRepeatClosesTheLink) {
    // The delay leaves a gap after the first answer in which the simulator can be killed while the
    // second request is still open. If it were shorter, a second answer could slip through and the
    // numbers below would be off by one.
    CSim sim({"--delay", "300"}, 0);
    ASSERT_TRUE(sim.Ready());
    CRunning run(Args({"diag", "--tcp", sim.Tcp(), "--type", "4", "--repeat", "100", "--timeout",
                       "600000", "--json"}));
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitFor("response"));
    sim.Kill(); // the next request is on its way or waits for its answer
    std::vector<json> objects;
    // With a time-out of 600000, ten minutes, a run that ends soon can have ended only because the
    // closed link was noticed.
    EXPECT_EQ(run.Finish(&objects), 1) << run.Child().Stderr();
    EXPECT_TRUE(OfKind(objects, "timeout").empty()) << run.Child().Stdout();
    const auto lost = OfKind(objects, "link");
    ASSERT_EQ(lost.size(), 1u) << run.Child().Stdout();
    EXPECT_NE(lost[0].value("text", "").find("after the 1st answer"), std::string::npos) << lost[0];
    const auto errors = OfKind(objects, "error");
    ASSERT_EQ(errors.size(), 1u);
    // 100 requests, less the one answered and the one that was open when the simulator died, leave
    // 98.
    EXPECT_NE(errors[0].value("message", "").find("98 requests were not sent"), std::string::npos)
        << errors[0];
}

// The connection stays open and the system still takes the bytes of the second request, so sending
// it succeeds. What pchan sees is silence, and it must report a time-out and not a lost link.
TEST(PchanFaults, StoppedReadingTimesOut) {
    CSim sim({"--stop-reading", "1"});
    ASSERT_TRUE(sim.Ready());
    const auto objects = RunJson(Args({"diag", "--tcp", sim.Tcp(), "--type", "5", "--repeat", "2",
                                       "--timeout", "300", "--json"}),
                                 1);
    EXPECT_EQ(OfKind(objects, "response").size(), 1u);
    const auto timeouts = OfKind(objects, "timeout");
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0]["diagnosis"]["nothing_arrived"], true);
#if !defined(_WIN32)
    // Winsock cannot tell a simulator that reads nothing that the host has gone, so
    // there it ends with this test instead of with its session.
    EXPECT_EQ(sim.Summary()["requests"], 1);
#endif
}

// ---- devices that go away and come back -------------------------------------------

namespace {

// Takes what follows the last colon. Without a colon the position wraps round to 0 and the whole
// text comes back.
std::string PortOf(const std::string& where) {
    return where.substr(where.rfind(':') + 1);
}

// The run said that the link was lost and then that it was back, nMin times or more, and
// its summary counts as many gaps.
void ExpectGaps(const std::vector<json>& objects, const std::string& out, size_t nMin,
                size_t nMax) {
    // Each gap gives two objects, "lost" and then "back", so the number of gaps is half the number
    // of objects: with nMin 1 and nMax 2 there may be 2 or 4. An odd number means that a link was
    // lost and did not return. The assertions leave only this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    const auto links = OfKind(objects, "link");
    ASSERT_GE(links.size(), 2 * nMin) << out;
    ASSERT_LE(links.size(), 2 * nMax) << out;
    ASSERT_EQ(links.size() % 2, 0u) << out;
    for (size_t i = 0; i < links.size(); ++i)
        EXPECT_EQ(links[i]["state"], i % 2 == 0 ? "lost" : "back") << out;
    const auto summary = OfKind(objects, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].value("gaps", size_t{0}), links.size() / 2);
}

} // namespace

// --wait: pchan waits for a device that is not there yet, over TCP (the simulator starts
// listening later) and as a serial port whose name appears later (a link made as udev
// makes one).
TEST(PchanWait, WaitsForTheDeviceToAccept) {
    // A port that was free a moment ago: the simulator there ends once it has said so.
    std::string port;
    {
        // This simulator is started only to be given a free port by the system. It is stopped
        // before pchan starts, so that the first attempts to connect really fail.
        CSim first({});
        ASSERT_TRUE(first.Ready());
        port = PortOf(first.Tcp());
        first.Stop();
    }
    CRunning run(
        Args({"diag", "--tcp", "127.0.0.1:" + port, "--type", "0x21", "--wait", "30", "--json"}));
    ASSERT_TRUE(run.Started());
    // Told before it waits, once, since standard error is no terminal here.
    ASSERT_TRUE(pctest::WaitUntil(
        [&] { return run.Child().Stderr().find("waiting for TCP") != std::string::npos; }));
    // Started only after pchan has said that it waits. In the other order the device might already
    // be there at the first attempt, and the test would pass without any waiting.
    CSim sim({"--tcp", port});
    ASSERT_TRUE(sim.Ready());
    std::vector<json> objects;
    EXPECT_EQ(run.Finish(&objects), 0) << run.Child().Stderr();
    EXPECT_EQ(OfKind(objects, "response").size(), 1u);
    // The attempts to connect are repeated, but the notice may not be: a log file would otherwise
    // fill up with it.
    EXPECT_EQ(Lines(run.Child().Stderr()).size(), 1u) << run.Child().Stderr();
    sim.Summary();
}

#if !defined(_WIN32)
// The folder exists and the name in it does not. The terminal's own path is chosen by the system
// and not known in advance, so a link with a fixed name stands in for the port.
TEST(PchanWait, WaitsForASerialPortToAppear) {
    pctest::TempDir dir;
    const std::filesystem::path device = dir / "ttyUSB0";
    CRunning run(
        Args({"diag", "--serial", device.string(), "--type", "0x21", "--wait", "30", "--json"}));
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(pctest::WaitUntil(
        [&] { return run.Child().Stderr().find("waiting for serial") != std::string::npos; }));
    CSim sim({"--pty"});
    ASSERT_TRUE(sim.Ready());
    // The link is made once the terminal behind it is ready, so pchan cannot follow the name to a
    // terminal that is not there.
    std::filesystem::create_symlink(sim.Path(), device);
    std::vector<json> objects;
    EXPECT_EQ(run.Finish(&objects), 0) << run.Child().Stderr();
    EXPECT_EQ(OfKind(objects, "response").size(), 1u);
    sim.Summary();
}

// A board that reboots: its port goes away and comes back under the same name, a link to a
// new terminal. monitor --reconnect says so, waits, opens it again, goes on and counts the
// gap.
TEST(PchanReconnect, MonitorFollowsAPortThatComesBackUnderItsName) {
    pctest::TempDir dir;
    const std::filesystem::path device = dir / "ttyUSB0";
    // make_unique cannot pass on a braced list, so the vector of options is spelled out. The
    // interval of 20 lets the first package come soon, while six packages still take longer than
    // the test needs to stop the simulator after one.
    auto first =
        std::make_unique<CSim>(std::vector<std::string>{"--pty", "--unsolicited", "20"}, 0);
    ASSERT_TRUE(first->Ready());
    std::filesystem::create_symlink(first->Path(), device);
    CRunning monitor(Args({"monitor", "--serial", device.string(), "--reconnect", "--wait", "30",
                           "--count", "6", "--json"}));
    ASSERT_TRUE(monitor.Started());
    ASSERT_TRUE(monitor.WaitFor("package"));
    // The order matters: the terminal goes first, then its name, so the monitor loses the link and
    // finds nothing to open. The name also has to be free before it can be linked to the second
    // terminal.
    first->Stop();
    std::filesystem::remove(device);
    // The monitor must have noticed the loss before the second terminal appears under the same
    // name, so that the return is seen as a return.
    ASSERT_TRUE(monitor.WaitFor("link"));
    CSim second({"--pty", "--unsolicited", "20"}, 0);
    ASSERT_TRUE(second.Ready());
    std::filesystem::create_symlink(second.Path(), device);
    std::vector<json> objects;
    EXPECT_EQ(monitor.Finish(&objects), 0) << monitor.Child().Stderr();
    second.Stop();
    // One gap; a terminal that is opened as it comes may bounce once more, which the
    // monitor follows the same way.
    ASSERT_NO_FATAL_FAILURE(ExpectGaps(objects, monitor.Child().Stdout(), 1, 2));
    // --count covers the whole run: the packages from before and after the gap make 6 together,
    // and the gap does not start the count again.
    EXPECT_EQ(OfKind(objects, "package").size(), 6u);
    EXPECT_EQ(OfKind(objects, "summary").back().value("end", ""), "count");
}
#endif

// pchan sim started again on the same port: diag --repeat --reconnect goes on after the
// gap; the request the link was lost under is counted as lost.
TEST(PchanReconnect, RepeatGoesOnWhenTheSimulatorIsBackOnItsPort) {
    // Four requests and a simulator that closes after two answers: requests 1 and 2 are answered,
    // request 3 meets the closed link and is lost, request 4 is answered by the second simulator.
    // The lost one is not sent again.
    auto first = std::make_unique<CSim>(std::vector<std::string>{"--hang-up-after", "2"});
    ASSERT_TRUE(first->Ready());
    const std::string port = PortOf(first->Tcp());
    CRunning run(Args({"diag", "--tcp", first->Tcp(), "--type", "4", "--repeat", "4", "--reconnect",
                       "--wait", "30", "--json"}));
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitFor("link"));
    EXPECT_EQ(first->Summary()["answers"], 2); // its one session is over: it has ended
    // The first simulator is put away before the second one asks for the same port, since two
    // cannot listen there at once.
    first.reset();
    CSim second({"--tcp", port});
    ASSERT_TRUE(second.Ready());
    std::vector<json> objects;
    EXPECT_EQ(run.Finish(&objects), 1) << run.Child().Stderr(); // one request was lost
    // Exactly one gap is allowed here. A TCP port comes back at once and for good, unlike the
    // terminal in the test above.
    ASSERT_NO_FATAL_FAILURE(ExpectGaps(objects, run.Child().Stdout(), 1, 1));
    EXPECT_EQ(OfKind(objects, "response").size(), 3u);
    const auto summary = OfKind(objects, "summary");
    // The numbers must add up: 3 answered and 1 lost are the 4 requests, and the second simulator
    // gave 1 of the 3 answers.
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["requests"], 4);
    EXPECT_EQ(summary[0]["answered"], 3);
    EXPECT_EQ(summary[0].value("lost", -1), 1);
    EXPECT_EQ(second.Summary()["answers"], 1);
}

// ---- Ctrl-C and SIGTERM -------------------------------------------------------------

#if !defined(_WIN32)
namespace {

// Whether pchan has its interrupt watch in place: it blocks SIGINT and SIGTERM, which its
// watch then takes (before that the signal would end it outright).
bool TakesInterrupts(unsigned long nPid) {
    // Reads the process's status in Linux's /proc. If there is no such line, the answer is false,
    // and a caller that polls simply asks again.
    std::istringstream status(pctest::ReadFile("/proc/" + std::to_string(nPid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
            // The mask is hexadecimal with bit n - 1 for signal n: SIGINT is 2 and SIGTERM 15, so
            // the wanted bits are 0x2 and 0x4000, together 0x4002. "SigBlk:" has 7 characters; the
            // tab after it is skipped by the conversion. Both bits must be set, one is not enough.
            const unsigned long long nMask = std::stoull(line.substr(7), nullptr, 16);
            const unsigned long long nWanted = 1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1);
            return (nMask & nWanted) == nWanted;
        }
    }
    return false;
}

} // namespace

// Each command that waits ends at once on SIGINT or SIGTERM, with its summary and its
// capture: diag waiting for an answer that never comes (with a time-out of ten minutes),
// monitor on a quiet link.
TEST(PchanSignals, EveryCommandEndsAtOnceWithItsSummaryAndCapture) {
    // Two signals and two commands give four runs, each with its own folder and simulator. --json
    // is not given, so the expected texts below are those of the text output.
    for (const bool bTerm : {false, true}) {
        for (const char* command : {"diag", "monitor"}) {
            const std::string shown = std::string(command) + (bTerm ? " SIGTERM" : " SIGINT");
            pctest::TempDir dir;
            const std::string capture = (dir / "rx.bin").string();
            // Each answer is dropped, so diag waits on its first request. Nothing is sent unasked
            // either, which leaves the monitor with a quiet link.
            CSim sim({"--drop-every", "1"});
            ASSERT_TRUE(sim.Ready());
            std::vector<std::string> args =
                std::string(command) == "diag"
                    ? Args({"diag", "--tcp", sim.Tcp(), "--type", "0x21", "--timeout", "600000",
                            "--repeat", "5", "--capture", capture})
                    : Args({"monitor", "--tcp", sim.Tcp(), "--capture", capture});
            CRunning run(args);
            ASSERT_TRUE(run.Started());
            std::string line; // "-> diag ..." or, on standard error, "monitoring ..."
            // The signal may be sent only once the command is really waiting; sent earlier, it
            // would test the start of the program instead. The two commands announce that on
            // different streams, hence the two ways to wait.
            if (std::string(command) == "diag") {
                // The request is out once its line is: "connected: ..." comes before it.
                do
                    ASSERT_TRUE(run.Child().WaitLine(&line, kRunMs)) << shown;
                while (line.rfind("-> ", 0) != 0);
            } else
                ASSERT_TRUE(pctest::WaitUntil([&] {
                    return run.Child().Stderr().find("monitoring") != std::string::npos;
                })) << shown;
            if (bTerm)
                run.Child().Terminate();
            else
                run.Child().Interrupt();
            const int nExit = run.Finish();
            // An interrupted diag leaves a request without an answer, which is a failure. A
            // monitor has no end of its own, so being interrupted is its normal end and gives 0.
            EXPECT_EQ(nExit, std::string(command) == "diag" ? 1 : 0) << shown << "\n"
                                                                     << run.Child().Stderr();
            const std::string out = run.Child().Stdout();
            if (std::string(command) == "diag") {
                EXPECT_NE(run.Child().Stderr().find("interrupted after 1 request"),
                          std::string::npos)
                    << shown << "\n"
                    << run.Child().Stderr();
                // The open request is neither answered nor timed out; it counts as sent and
                // nothing more. The four requests that were still to come do not appear.
                EXPECT_NE(out.find("1 request, 0 answered, 0 timed out"), std::string::npos)
                    << shown << "\n"
                    << out;
            } else {
                EXPECT_NE(out.find("0 packages, 0 events in "), std::string::npos) << out;
            }
            EXPECT_NE(out.find("capture: " + capture), std::string::npos) << shown << "\n" << out;
            // Nothing was received in these runs, and the file must be there all the same, since
            // the summary has just named it.
            EXPECT_TRUE(std::filesystem::exists(capture)) << shown;
            sim.Summary();
        }
    }
}

// A decode of a long file stops at the interrupt and tells how far it got.
TEST(PchanSignals, DecodeStopsWhereItWasInterrupted) {
    pctest::TempDir dir;
    const std::filesystem::path big = dir / "big.bin";
    // The file is made empty first because resize_file changes an existing file and does not
    // create one. 64ull << 30 is 64 GiB, too much to be read before the signal comes.
    pctest::WriteFile(big, "");
    std::filesystem::resize_file(big, 64ull << 30); // sparse: no disk for its zeros
    CRunning run(Args({"decode", big.string(), "--json"}));
    ASSERT_TRUE(run.Started());
    // Before its watch is in place the signal would simply end pchan, without a summary. So the
    // test polls until both signals are blocked, and only then interrupts.
    ASSERT_TRUE(pctest::WaitUntil([&] { return TakesInterrupts(run.Child().Pid()); }));
    run.Child().Interrupt();
    std::vector<json> objects;
    EXPECT_EQ(run.Finish(&objects), 1) << run.Child().Stderr();
    const auto summary = OfKind(objects, "summary");
    ASSERT_EQ(summary.size(), 1u) << run.Child().Stdout();
    EXPECT_EQ(summary[0].value("interrupted", false), true);
    // Fewer bytes than the file has prove that decoding stopped on the way. The count can be
    // larger than 32 bits hold, so it is read as a 64-bit number.
    EXPECT_LT(summary[0]["bytes"].get<uint64_t>(), 64ull << 30);
    EXPECT_NE(run.Child().Stderr().find("interrupted after "), std::string::npos);
}
#endif

// ---- captures, logs, decode -------------------------------------------------------

TEST(PchanDecode, DecodesACaptureTheLibraryWrote) {
    // A conversation is captured live and then decoded from the file. The third of four answers
    // has a wrong length, so the capture holds a frame that both readings must refuse.
    pctest::TempDir dir;
    const std::string capture = (dir / "diag.bin").string();
    CSim sim({"--corrupt-length", "3"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r =
        Pchan(Args({"diag", "--tcp", sim.Tcp(), "--type", "0x30", "--payload", "7e7d", "--repeat",
                    "4", "--timeout", "300", "--capture", capture, "--json"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 1); // the third answer was refused
    sim.Summary();
    ASSERT_TRUE(std::filesystem::exists(capture)) << r.out;

    const RunResult d = Pchan(Args({"decode", capture, "--json"}));
    ASSERT_TRUE(d.bFinished);
    // A refused frame is a finding about the capture and no failure of decode, so the exit code is
    // 0, although the diag run that made the file ended with 1.
    EXPECT_EQ(d.nExitCode, 0) << d.err;
    const auto objects = JsonLines(d.out);
    const auto packages = OfKind(objects, "package");
    ASSERT_EQ(packages.size(), 3u) << d.out;
    for (const json& package : packages) {
        EXPECT_EQ(package["type"], 0x30);
        // The payload consists of a flag and an escape byte, which the file holds in escaped form.
        // Getting 7e7d back shows that decode removes the escapes.
        EXPECT_EQ(PayloadOf(package), "7e7d");
    }
    const auto refused = OfKind(objects, "refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["reason"], "length");
    const auto summary = OfKind(objects, "summary");
    ASSERT_EQ(summary.size(), 1u);
    // Four frames are the 3 that gave packages and the 1 that was refused. The byte count equals
    // the size of the file, so nothing at its end was left unread.
    EXPECT_EQ(summary[0]["frames"], 4);
    EXPECT_EQ(summary[0]["packages"], 3);
    EXPECT_EQ(summary[0]["refused_length"], 1);
    EXPECT_EQ(summary[0]["bytes"], std::filesystem::file_size(capture));

    // The text listing of the same file.
    const RunResult t = Pchan(Args({"decode", capture}));
    ASSERT_TRUE(t.bFinished);
    EXPECT_EQ(t.nExitCode, 0);
    EXPECT_NE(t.out.find("refused frame (length)"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("4 frames, 3 packages, 1 refused for their length"), std::string::npos)
        << t.out;
}

// The simulator and the first pchan are told the order; decode is not, and has to find
// little-endian from the bytes. The capture holds the received side with the marked packages in
// it, so two requests give four packages.
TEST(PchanDecode, BmCaptureWithDetectedOrder) {
    pctest::TempDir dir;
    const std::string capture = (dir / "bm.bin").string();
    CSim sim({"--protocol", "bm", "--order", "little", "--marked"});
    ASSERT_TRUE(sim.Ready());
    const RunResult r = Pchan(Args({"bm", "--tcp", sim.Tcp(), "--order", "little", "--type", "2",
                                    "--repeat", "2", "--capture", capture}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0) << r.err;
    sim.Summary();
    const RunResult d =
        Pchan(Args({"decode", capture, "--protocol", "bm", "--order", "detect", "--json"}));
    ASSERT_TRUE(d.bFinished);
    EXPECT_EQ(d.nExitCode, 0) << d.err;
    const auto objects = JsonLines(d.out);
    const auto packages = OfKind(objects, "package");
    ASSERT_EQ(packages.size(), 4u) << d.out; // a marked package before each answer
    EXPECT_EQ(packages[0]["marked"], true);
    EXPECT_EQ(packages[1]["type"], 2);
    EXPECT_EQ(OfKind(objects, "summary")[0]["order"], "little-endian");
}

// Without --order, decode reads the whole file in the order its first telling frame
// gives: a little-endian Diag capture, and a big-endian BM one whose first answer (no
// payload) reads right both ways and would be read little-endian while a channel learns.
TEST(PchanDecode, TheCaptureTellsItsByteOrder) {
    struct Case {
        const char* protocol;
        const char* order;
        const char* orderName;
    } cases[] = {{"diag", "little", "little-endian"}, {"bm", "big", "big-endian"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        pctest::TempDir dir;
        // Two hosts, because each of the two payloads below is sent by a run of its own.
        CSim sim({"--protocol", c.protocol, "--order", c.order}, 2);
        ASSERT_TRUE(sim.Ready());
        std::string stream;
        // The empty payload comes first on purpose. Its BM length is 0, which is the same in
        // either order, so that frame tells nothing; the next one has length 2, which reads as
        // another number when its bytes are swapped.
        for (const char* payload : {"", "0102"}) {
            const std::string capture = (dir / "part.bin").string();
            const RunResult r =
                Pchan(Args({c.protocol, "--tcp", sim.Tcp(), "--order", c.order, "--type", "2",
                            "--payload", payload, "--capture", capture}));
            ASSERT_TRUE(r.bFinished);
            ASSERT_EQ(r.nExitCode, 0) << r.err;
            // The capture is read straight after its run because the next run uses the same name.
            // Joined, the two parts are what one longer conversation would have left.
            stream += pctest::ReadFile(capture);
        }
        sim.Summary();
        const std::string capture = (dir / "all.bin").string();
        pctest::WriteFile(capture, stream);
        const auto objects =
            RunJson(Args({"decode", capture, "--protocol", c.protocol, "--json"}), 0);
        const auto packages = OfKind(objects, "package");
        ASSERT_EQ(packages.size(), 2u);
        for (const json& package : packages)
            EXPECT_EQ(package["type"], 2);
        EXPECT_EQ(PayloadOf(packages[1]), "0102");
        const auto summary = OfKind(objects, "summary");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0]["order"], c.orderName);
        // "file" says that the order was found by looking through the capture. No frame may be
        // refused for its length: reading even the first ones in the wrong order would show up
        // there.
        EXPECT_EQ(summary[0]["order_from"], "file");
        EXPECT_EQ(summary[0]["refused_length"], 0);
    }
}

// pchan writes the pcap format itself, on every system (pchan.exe under Wine too), to a
// file and to standard output alike.
TEST(PchanDecode, APcapCaptureIsWrittenOnEverySystem) {
    pctest::TempDir dir;
    const std::string input = (dir / "in.bin").string(), pcap = (dir / "x.pcap").string();
    // A good big-endian frame (sn 1, type 0x3B), then one whose length field is wrong.
    const std::string good("\x7e\x00\x00\x00\x01\x00\x08\x3b\x00\x7e", 10);
    // The length is given to the constructor because the frame holds zero bytes, where a plain C
    // string would end. The frame has 8 bytes between its flags but claims 9, so it is refused,
    // while its flags keep it recognisable as a frame.
    const std::string bad("\x7e\x00\x00\x00\x02\x00\x09\x3b\x00\x7e", 10);
    pctest::WriteFile(input, good + bad);
    RunJson(Args({"decode", input, "--order", "big", "--pcap", pcap, "--json"}), 0);
    // No --json here: standard output carries the capture itself, and any text in it would spoil
    // the format.
    const RunResult piped = Pchan(Args({"decode", input, "--order", "big", "--pcap", "-"}));
    ASSERT_TRUE(piped.bFinished);
    EXPECT_EQ(piped.nExitCode, 0) << piped.err;
    pctest::WriteFile(dir / "piped.pcap", piped.out);
    EXPECT_EQ(piped.out, pctest::ReadFile(pcap)) << "the same bytes both ways";

    const PcapFile file = ReadPcap(pcap);
    ASSERT_TRUE(file.bOpened) << file.error;
    EXPECT_TRUE(file.error.empty()) << file.error;
    EXPECT_EQ(file.nLinkType, 147); // DLT_USER0
    EXPECT_EQ(file.dwSnapLength, 262144u);
    // The refused frame is written as well, so both are there; the status field is what tells them
    // apart.
    ASSERT_EQ(file.records.size(), 2u);
    const std::string* apFrames[] = {&good, &bad};
    for (size_t i = 0; i < 2; ++i) {
        const PcapRecord& record = file.records[i];
        EXPECT_EQ(record.nMicros, 0); // the file has no times
        // Equal lengths mean that the record was not cut to the snapshot length.
        EXPECT_EQ(record.dwLength, record.data.size());
        EXPECT_EQ(record.Version(), 1);
        // 16 bytes are the pseudo-header without the client's address, which a reader finds only
        // from 20 bytes on.
        EXPECT_EQ(record.HeaderLength(), 16);
        EXPECT_EQ(record.Direction(), 0);
        EXPECT_EQ(record.Protocol(), 1);
        // 0 is an accepted frame, 1 one refused for its length. The offset is the frame's place in
        // the input: 10 bytes each, so 0 and 10.
        EXPECT_EQ(record.Status(), i == 0 ? 0 : 1);
        EXPECT_EQ(record.Flags(), 0x01); // big-endian
        EXPECT_EQ(record.Offset(), i * 10);
        const std::vector<uint8_t> frame = record.Frame();
        // The frame follows the pseudo-header unchanged, with its flags and, in the second record,
        // with the wrong length still in it.
        EXPECT_EQ(std::string(frame.begin(), frame.end()), *apFrames[i]);
    }
}

// Three folders on the way to the file are missing and pchan is expected not to create them. The
// input for decode is good, so the error can only come from the output.
TEST(PchanDecode, APcapThatCannotBeWrittenIsOneClearLine) {
    pctest::TempDir dir;
    const std::string input = (dir / "in.bin").string();
    pctest::WriteFile(input, std::string("\x7e\x00\x00\x00\x01\x00\x08\x3b\x00\x7e", 10));
    const std::string pcap = (dir / "no" / "such" / "folder" / "x.pcap").string();
    const std::string why = "cannot write the capture " + pcap;
    // monitor tells it before it opens the link (nothing listens there).
    for (const auto& rest :
         {std::vector<std::string>{"decode", input, "--pcap", pcap},
          std::vector<std::string>{"monitor", "--tcp", "127.0.0.1:9", "--pcap", pcap}}) {
        const RunResult r = Pchan(Args(rest));
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 1) << rest[0];
        const auto lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        // For monitor this text also proves the order of the steps: had it tried the link first,
        // the line would speak of the connection instead.
        EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// The command line is right and the file is not there, so this is a failure with 1, not a usage
// error with 2.
TEST(PchanDecode, MissingFileFails) {
    pctest::TempDir dir;
    const RunResult r = Pchan(Args({"decode", (dir / "none.bin").string()}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 1);
    EXPECT_EQ(Lines(r.err).size(), 1u);
}

// Only a regular file is a capture: a folder is an error, and a device would be read for
// ever.
TEST(PchanDecode, WhatIsNoFileIsRefused) {
    pctest::TempDir dir;
    // Each case is a path with the words expected for it. They differ so that the user learns what
    // the path is, not just that it was refused.
    std::vector<std::pair<std::string, std::string>> cases = {
        {dir.Path().string(), "is a directory"}};
#if !defined(_WIN32)
    cases.push_back({"/dev/zero", "is not a regular file"});
#endif
    for (const auto& [path, why] : cases) {
        const RunResult r = Pchan(Args({"decode", path, "--json"}));
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 1) << path;
        const auto lines = Lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(why), std::string::npos) << lines[0];
        // No summary may be printed: the path has to be refused before reading begins, which for
        // an endless device is the only way to come to an end.
        EXPECT_TRUE(OfKind(JsonLines(r.out), "summary").empty()) << r.out;
        EXPECT_EQ(OfKind(JsonLines(r.out), "error").size(), 1u) << r.out;
    }
}

// A capture that stops inside its last frame says so; a whole one does not.
TEST(PchanDecode, ACaptureCutInsideAFrameSaysSo) {
    // The second capture is one whole frame of 10 bytes and the first 5 bytes of another, 15 in
    // all: 1 package and 5 trailing bytes. The cut is reported but is no failure, so decode ends
    // with 0 in both cases.
    pctest::TempDir dir;
    const std::string frame("\x7e\x00\x00\x00\x01\x00\x08\x3b\x00\x7e", 10);
    const struct {
        std::string bytes;
        bool bCut;
        unsigned nTrailing;
    } cases[] = {{frame, false, 0}, {frame + frame.substr(0, 5), true, 5}};
    for (const auto& c : cases) {
        const std::string file = (dir / "c.bin").string();
        pctest::WriteFile(file, c.bytes);
        const auto objects = RunJson(Args({"decode", file, "--json"}), 0);
        const auto summary = OfKind(objects, "summary");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0]["packages"], 1);
        // The default is the opposite of what is expected, so a summary without this field fails
        // in both cases instead of agreeing with one of them.
        EXPECT_EQ(summary[0].value("ends_inside_frame", !c.bCut), c.bCut);
        EXPECT_EQ(summary[0]["trailing_bytes"], c.nTrailing);
        const RunResult t = Pchan(Args({"decode", file}));
        EXPECT_EQ(t.out.find("ends inside a frame: its last 5 bytes are no whole frame") !=
                      std::string::npos,
                  c.bCut)
            << t.out;
    }
}

// The log is written by the library at pchan's request, so a line of the library's own is searched
// for. One known line is enough; the rest of the log may change.
TEST(PchanLog, LogLevelWritesTheLibrarysTraceLog) {
    pctest::TempDir dir;
    const std::string log = (dir / "trace.log").string();
    CSim sim({});
    ASSERT_TRUE(sim.Ready());
    const RunResult r = Pchan(
        Args({"diag", "--tcp", sim.Tcp(), "--type", "6", "--log-level", "3", "--log-file", log}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0) << r.err;
    sim.Summary();
    const std::string text = pctest::ReadFile(log);
    EXPECT_NE(text.find("Write is called, action is 0"), std::string::npos) << text;
    // The received-data file beside it was only for the session.
    EXPECT_FALSE(std::filesystem::exists(dir / "trace_Rd.bin"));
}

// ---- sim --replay ---------------------------------------------------------------------

namespace {

// A run's answers without their times: what a replay must give again.
std::vector<json> Responses(const std::vector<json>& objects) {
    // The elapsed time differs from run to run, so it is taken out before two runs are compared as
    // whole objects. What remains, such as type, subtype, sequence number and payload, has to be
    // equal.
    std::vector<json> responses = OfKind(objects, "response");
    for (json& response : responses)
        response.erase("elapsed_ms");
    return responses;
}

} // namespace

// diag --pcap records a conversation (the byte-order probe, a multi-package answer); the
// same command against sim --replay of it gets the same answers.
TEST(PchanReplay, ADiagCaptureReplayedGivesTheSameAnswers) {
    pctest::TempDir dir;
    const std::string pcap = (dir / "diag.pcap").string();
    // The arguments are kept in one place because the replay finds an answer by the request:
    // recording and replaying must send the same ones.
    const std::vector<std::string> request = {"--order", "detect",   "--type", "16",    "--payload",
                                              "7e01",    "--repeat", "2",      "--json"};
    // Used twice, once to record and once against the replay. The capture is written in the first
    // run only, so the second does not overwrite the file that is being replayed.
    auto run = [&](const std::string& tcp, bool bRecord) {
        std::vector<std::string> args = Args({"diag", "--tcp", tcp});
        args.insert(args.end(), request.begin(), request.end());
        if (bRecord) {
            args.push_back("--pcap");
            args.push_back(pcap);
        }
        return Responses(RunJson(args, 0));
    };
    std::vector<json> recorded;
    {
        CSim sim({"--order", "little"});
        ASSERT_TRUE(sim.Ready());
        recorded = run(sim.Tcp(), true);
        sim.Summary();
    }
    // Type 16 is answered in three packages here, two intermediate and the one that ends it.
    // Checking the number first keeps two empty lists from being taken for a good replay.
    ASSERT_EQ(recorded.size(), 1u + 2 * 3); // the probe's answer, then three packages twice
    // Neither protocol nor order is given, since the capture tells both. With --strict an unknown
    // request would make the simulator itself fail.
    CSim replay({"--replay", pcap, "--timing", "fast", "--strict"});
    ASSERT_TRUE(replay.Ready());
    EXPECT_EQ(run(replay.Tcp(), false), recorded);
    const json summary = replay.Summary();
    // Answered counts requests and not packages: the probe and the two repeats are 3.
    EXPECT_EQ(summary["replay"]["answered"], 3);
    EXPECT_EQ(summary["replay"]["unmatched"], 0);
}

// A request never recorded: counted and told, answered with nothing (--strict: exit 1), or
// under --nearest with the answer of the nearest recorded request.
TEST(PchanReplay, ARequestNeverRecordedIsCountedOrAnsweredWithTheNearest) {
    pctest::TempDir dir;
    const std::string pcap = (dir / "diag.pcap").string();
    {
        CSim sim({});
        ASSERT_TRUE(sim.Ready());
        RunJson(Args({"diag", "--tcp", sim.Tcp(), "--type", "0x3B", "--payload", "0102", "--pcap",
                      pcap, "--json"}),
                0);
        sim.Summary();
    }
    {
        // Run as a plain child process, because this simulator is expected to fail and the test
        // needs its exit code and each line it printed.
        CChildProcess replay;
        ASSERT_TRUE(
            replay.Start(Args({"sim", "--replay", pcap, "--json", "--sessions", "1", "--strict"})));
        // The first line is the simulator's notice that it is ready; its "where" is the address to
        // connect to.
        std::string line;
        ASSERT_TRUE(replay.WaitLine(&line, kRunMs));
        const std::string where = json::parse(line).value("where", "");
        // Type 0x3C was not recorded, 0x3B was. The client sees nothing but a time-out, while the
        // replay names the request as unmatched.
        const auto objects = RunJson(
            Args({"diag", "--tcp", where, "--type", "0x3C", "--timeout", "300", "--json"}), 1);
        EXPECT_EQ(OfKind(objects, "timeout").size(), 1u);
        ASSERT_TRUE(replay.Wait(kRunMs));
        EXPECT_EQ(replay.ExitCode(), 1); // --strict
        const auto lines = JsonLines(replay.Stdout());
        ASSERT_EQ(OfKind(lines, "unmatched").size(), 1u);
        EXPECT_EQ(OfKind(lines, "summary").at(0)["replay"]["unmatched"], 1);
    }
    // Without --strict this time. The request has the recorded type and differs in one payload
    // byte, so there is a recorded request close to it.
    CSim nearest({"--replay", pcap, "--nearest"});
    ASSERT_TRUE(nearest.Ready());
    const auto objects = RunJson(
        Args({"diag", "--tcp", nearest.Tcp(), "--type", "0x3B", "--payload", "0103", "--json"}), 0);
    const auto responses = OfKind(objects, "response");
    ASSERT_EQ(responses.size(), 1u);
    // The simulator normally echoes, so an answer of 0102 to a request with 0103 can only come
    // from the recording.
    EXPECT_EQ(responses[0]["payload"], "0102"); // the recorded answer
    const json summary = nearest.Summary();
    // Helping out with the nearest answer does not hide the mismatch: the request is still counted
    // as unmatched, and as nearest besides.
    EXPECT_EQ(summary["replay"]["unmatched"], 1);
    EXPECT_EQ(summary["replay"]["nearest"], 1);
}

// A monitor's capture holds only what the device sent by itself: the replay sends it again,
// at its recorded times.
TEST(PchanReplay, AMonitorCaptureSendsItsPackagesAgain) {
    // There is no request in this capture to wait for, so the replay has to start sending by
    // itself once a host is connected.
    pctest::TempDir dir;
    const std::string pcap = (dir / "monitor.pcap").string();
    std::vector<json> recorded;
    {
        CSim sim({"--unsolicited", "5"});
        ASSERT_TRUE(sim.Ready());
        recorded = OfKind(
            RunJson(Args({"monitor", "--tcp", sim.Tcp(), "--count", "4", "--pcap", pcap, "--json"}),
                    0),
            "package");
        sim.Summary();
    }
    // The four packages are compared one by one below, so at least that many must have been
    // recorded.
    ASSERT_GE(recorded.size(), 4u);
    CSim replay({"--replay", pcap});
    ASSERT_TRUE(replay.Ready());
    const auto replayed = OfKind(
        RunJson(Args({"monitor", "--tcp", replay.Tcp(), "--count", "4", "--json"}), 0), "package");
    ASSERT_EQ(replayed.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // Equal sequence numbers show that the recorded packages are sent and not new ones of the
        // same type. 0xA0 is the type the first simulator used without being told.
        EXPECT_EQ(replayed[i]["sn"], recorded[i]["sn"]);
        EXPECT_EQ(replayed[i]["type"], 0xA0);
        EXPECT_EQ(replayed[i]["payload"], recorded[i]["payload"]);
    }
    EXPECT_GE(replay.Summary()["replay"]["unsolicited"], 4);
}

// BM: answers by the order they came in, marked packages sent as they were recorded.
TEST(PchanReplay, ABmCaptureReplayedGivesTheSameAnswersAndMarkedPackages) {
    // BM answers carry no sequence number to match them by in this test, so three equal requests
    // must get their three answers in the recorded order.
    pctest::TempDir dir;
    const std::string pcap = (dir / "bm.pcap").string();
    // Returns the answers and the packages that belonged to no request. The extra arguments let
    // the recording run write its capture while the replay run sends exactly the same requests.
    auto run = [&](const std::string& tcp, const std::vector<std::string>& extra) {
        std::vector<std::string> args = Args({"bm", "--tcp", tcp, "--crc", "--type", "0x0102",
                                              "--payload", "7d7e01", "--repeat", "3", "--json"});
        args.insert(args.end(), extra.begin(), extra.end());
        const auto objects = RunJson(args, 0);
        return std::make_pair(Responses(objects), OfKind(objects, "unclaimed"));
    };
    std::pair<std::vector<json>, std::vector<json>> recorded;
    {
        CSim sim({"--protocol", "bm", "--crc", "--marked"});
        ASSERT_TRUE(sim.Ready());
        recorded = run(sim.Tcp(), {"--pcap", pcap});
        sim.Summary();
    }
    ASSERT_EQ(recorded.first.size(), 3u);
    ASSERT_EQ(recorded.second.size(), 3u);
    CSim replay({"--replay", pcap, "--timing", "fast", "--strict"});
    ASSERT_TRUE(replay.Ready());
    const auto replayed = run(replay.Tcp(), {});
    EXPECT_EQ(replayed.first, recorded.first);
    ASSERT_EQ(replayed.second.size(), 3u);
    // The marked packages are compared by their payload; their number is asserted before, so each
    // index exists in both lists.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(replayed.second[i]["payload"], recorded.second[i]["payload"]);
    EXPECT_EQ(replay.Summary()["replay"]["answered"], 3);
}

// A capture that can be read is made first, so the refusals below are about the options and not
// about the file. Protocol, order and unsolicited packages are settled by the capture; an option
// that sets one of them as well is a usage error.
TEST(PchanReplay, TheCaptureSaysTheProtocolAndTheByteOrder) {
    pctest::TempDir dir;
    const std::string pcap = (dir / "diag.pcap").string();
    {
        CSim sim({});
        ASSERT_TRUE(sim.Ready());
        RunJson(Args({"diag", "--tcp", sim.Tcp(), "--type", "1", "--pcap", pcap, "--json"}), 0);
        sim.Summary();
    }
    for (const auto& rest : {std::vector<std::string>{"--protocol", "bm"},
                             std::vector<std::string>{"--order", "little"},
                             std::vector<std::string>{"--unsolicited", "5"}}) {
        std::vector<std::string> args = Args({"sim", "--replay", pcap});
        args.insert(args.end(), rest.begin(), rest.end());
        const RunResult r = Pchan(args);
        ASSERT_TRUE(r.bFinished);
        EXPECT_EQ(r.nExitCode, 2) << rest[0] << "\n" << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    }
    // A capture that is not there is a failure with 1, unlike the contradicting options above,
    // which end with 2.
    const RunResult missing = Pchan(Args({"sim", "--replay", (dir / "none.pcap").string()}));
    ASSERT_TRUE(missing.bFinished);
    EXPECT_EQ(missing.nExitCode, 1);
    ASSERT_EQ(Lines(missing.err).size(), 1u);
    EXPECT_NE(missing.err.find("cannot read the capture"), std::string::npos) << missing.err;
}

// ---- ports and demo ---------------------------------------------------------------

TEST(PchanPorts, ListsTheSystemsPorts) {
    // What ports a machine has is unknown here, possibly none. The test can ask only that listing
    // them succeeds and that the summary counts what was listed.
    const auto objects = RunJson(Args({"ports", "--json"}), 0);
    const auto summary = OfKind(objects, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["ports"], OfKind(objects, "port").size());
}

#if !defined(_WIN32)
// Builds a small /dev and /sys in a temporary folder and points pchan at it with --root, so the
// result does not depend on the machine. Seven names are made in dev, of which three are real
// ports.
TEST(PchanPorts, ReadsDevAndSysfs) {
    namespace fs = std::filesystem;
    pctest::TempDir root;
    const fs::path dev = root / "dev", tty = root / "sys" / "class" / "tty";
    const fs::path usb = root / "sys" / "devices" / "usb1" / "1-1";
    fs::create_directories(dev / "serial" / "by-id");
    fs::create_directories(usb / "1-1:1.0" / "ttyUSB0");
    fs::create_directories(root / "sys" / "devices" / "platform" / "serial8250");
    fs::create_directories(root / "sys" / "bus" / "usb-serial" / "drivers" / "ftdi_sio");
    // tty0 is a console and ttyUSBx has no number, so neither may be listed. The files are empty:
    // the names and the entries under sys decide.
    for (const char* name : {"ttyUSB0", "ttyS0", "ttyS1", "ttyS10", "ttyACM0", "tty0", "ttyUSBx"})
        pctest::WriteFile(dev / name, "");
    // The target is relative to the folder of the link: from dev/serial/by-id two steps up lead to
    // dev. An absolute target would lead out of the temporary folder into the machine's own /dev.
    fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-FTDI_Cable_A1-if00-port0");
    pctest::WriteFile(usb / "idVendor", "0403\n");
    pctest::WriteFile(usb / "idProduct", "6001\n");
    pctest::WriteFile(usb / "serial", "A1\n");
    pctest::WriteFile(usb / "manufacturer", "FTDI\n");
    pctest::WriteFile(usb / "product", "Cable\n");
    fs::create_directories(tty / "ttyUSB0");
    // The port's entry points to its interface folder, and the vendor and product files lie two
    // levels above it, in 1-1. pchan has to follow the link and climb to find them.
    fs::create_directory_symlink(usb / "1-1:1.0" / "ttyUSB0", tty / "ttyUSB0" / "device");
    fs::create_directory_symlink(root / "sys" / "bus" / "usb-serial" / "drivers" / "ftdi_sio",
                                 usb / "1-1:1.0" / "ttyUSB0" / "driver");
    // ttyS0 has a UART (type 4), ttyS1 and ttyS10 are slots without one.
    for (const char* name : {"ttyS0", "ttyS1", "ttyS10"}) {
        fs::create_directories(tty / name);
        fs::create_directory_symlink(root / "sys" / "devices" / "platform" / "serial8250",
                                     tty / name / "device");
        // Slots without a UART have type 0 and must be left out, although they have a name in dev
        // and a device link like ttyS0.
        pctest::WriteFile(tty / name / "type", std::string(name) == "ttyS0" ? "4\n" : "0\n");
    }
    fs::create_directories(tty / "ttyACM0");

    const RunResult r = Pchan(Args({"ports", "--json", "--root", root.Path().string()}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0) << r.err;
    const auto ports = OfKind(JsonLines(r.out), "port");
    // ttyACM0, ttyS0 and ttyUSB0 remain of the seven. They are read by index below, so their
    // order, by name, is part of what is checked.
    ASSERT_EQ(ports.size(), 3u) << r.out;
    // The paths begin with /dev and not with the temporary folder: they are what a user passes to
    // --serial. This port has no device link in sys and is listed all the same.
    EXPECT_EQ(ports[0]["device"], "/dev/ttyACM0");
    EXPECT_EQ(ports[1]["device"], "/dev/ttyS0");
    EXPECT_EQ(ports[2]["device"], "/dev/ttyUSB0");
    // Manufacturer and product are joined by a space. The files end with a line break, which must
    // not get into the description or the ids.
    EXPECT_EQ(ports[2]["description"], "FTDI Cable");
    EXPECT_EQ(ports[2]["hwid"], "USB VID:PID=0403:6001 SER=A1");
    EXPECT_EQ(ports[2]["driver"], "ftdi_sio");
    ASSERT_EQ(ports[2]["links"].size(), 1u);
    EXPECT_EQ(ports[2]["links"][0], "/dev/serial/by-id/usb-FTDI_Cable_A1-if00-port0");
}
#endif

// The header fields the demo prints are the library's, decoded into the host's order; the
// device's bytes are shown beside them, framed and escaped as they came.
TEST(PchanDemo, TheDecodedHeaderIsToldFromTheWireBytes) {
    // The output is read in groups: a line with an answer, right after it the decoded header and,
    // for most answers, the bytes on the wire. The loop finds the first line of a group and looks
    // at the two that follow.
    const RunResult r = Pchan(Args({"demo"}));
    ASSERT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, 0) << r.out;
    const auto lines = Lines(r.out);
    size_t nWire = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("   <- ") != 0)
            continue;
        // The answer must have a line after it, which is asserted before that line is read. The
        // text expected there names little-endian, so it describes a little-endian host.
        ASSERT_LT(i + 1, lines.size());
        EXPECT_NE(lines[i + 1].find("decoded, header in host order (little-endian): "),
                  std::string::npos)
            << lines[i + 1];
        // Not each answer needs its wire bytes, so their absence is no failure here; the total is
        // checked after the loop.
        if (i + 2 < lines.size() && lines[i + 2].find("on the wire") != std::string::npos)
            ++nWire;
    }
    // Each answer to a request has its frame; the single answer's payload shows escaped.
    EXPECT_GE(nWire, 7u) << r.out;
    // The length 00 0D is 13: 8 header bytes and the payload 01 7E 02 7D 03. On the wire 7E
    // becomes 7D 5E and 7D becomes 7D 5D, so these 13 bytes take 15, and with the two flags 17.
    // The length does not count the escapes.
    EXPECT_NE(r.out.find("7E 00 00 00 00 00 0D 3B 05 01 7D 5E 02 7D 5D 03 7E"), std::string::npos)
        << r.out;
}

// The demo checks its own exchanges and marks each one. The test asks for at least 7, so that more
// can be added, and for the summary to agree that as many passed as were run.
TEST(PchanDemo, EveryExchangeChecksOut) {
    const auto objects = RunJson(Args({"demo", "--json"}), 0);
    const auto exchanges = OfKind(objects, "exchange");
    EXPECT_GE(exchanges.size(), 7u);
    for (const json& exchange : exchanges)
        EXPECT_EQ(exchange["ok"], true) << exchange.dump();
    const auto summary = OfKind(objects, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["passed"], summary[0]["exchanges"]);
}
