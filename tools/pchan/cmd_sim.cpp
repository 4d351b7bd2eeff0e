// SPDX-License-Identifier: Apache-2.0
// pchan sim: the device simulator on its own, until Ctrl-C, --sessions or --duration;
// with --replay FILE a device built from a capture instead (replay.h).
#include "args.h"
#include "commands.h"
#include "interrupt.h"
#include "linkopts.h"
#include "output.h"
#include "platform.h"
#include "replay.h"

#include "devsim.h"
#include "protochan.h"

#include <memory>
#include <thread>

namespace pchan {

namespace {

struct SimArgs {
    CommonOptions common;
    std::string protocol, order, typeDef, intermediate = "2";
    bool bCrc = false, bChecksum = false, bMarked = false, bPty = false;
    std::string tcp, unsolicited = "0", unsolicitedType = "0xA0";
    std::string delay = "0", jitter = "0", dropEvery = "0", corruptCheck = "0", corruptLength = "0",
                hangUpAfter = "0", stopReading, seed = "1";
    bool bSplit = false, bGarbage = false;
    std::string sessions = "0", duration = "0";
    std::string replay, timing = "recorded";
    bool bNearest = false, bStrict = false;
};

unsigned Count(const std::string& text, const std::string& option) {
    return static_cast<unsigned>(ParseNumber(text, option, 0, 1000000000));
}

devsim::SimConfig ReadSimArgs(const SimArgs& args) {
    devsim::SimConfig config;
    devsim::ProtocolConfig& protocol = config.protocol;
    protocol.eProtocol = ParseProtocol(args.protocol.empty() ? "diag" : args.protocol,
                                       "--protocol") == EProtocol::Diag
                             ? devsim::EProtocol::Diag
                             : devsim::EProtocol::Bm;
    const bool bBm = protocol.eProtocol == devsim::EProtocol::Bm;
    protocol.eOrder =
        ParseOrder(args.order.empty() ? "big" : args.order, "--order", false) == ENDIAN_BIG
            ? devsim::EByteOrder::Big
            : devsim::EByteOrder::Little;
    if ((args.bCrc || args.bMarked) && !bBm)
        throw CUsageError(std::string(args.bCrc ? "--crc" : "--marked") + " is for --protocol bm");
    protocol.eCheck = args.bCrc ? devsim::ECheck::Crc16 : devsim::ECheck::Checksum;
    protocol.bMarked = args.bMarked;
    protocol.typeDef = ReadTypeDef(args.typeDef, "--type-def");
    protocol.nIntermediate =
        static_cast<unsigned>(ParseNumber(args.intermediate, "--intermediate", 0, 200));
    protocol.byUnsolicitedType =
        static_cast<uint8_t>(ParseNumber(args.unsolicitedType, "--unsolicited-type", 0, 0xFE));
    config.nUnsolicitedMs = Count(args.unsolicited, "--unsolicited");

    devsim::Faults& faults = config.faults;
    faults.nDelayMs = Count(args.delay, "--delay");
    faults.nJitterMs = Count(args.jitter, "--jitter");
    faults.nDropEvery = Count(args.dropEvery, "--drop-every");
    faults.nCorruptCheck = Count(args.corruptCheck, "--corrupt-check");
    if (faults.nCorruptCheck != 0 && !bBm)
        throw CUsageError("--corrupt-check is for --protocol bm: Diag frames carry no check value");
    faults.nCorruptLength = Count(args.corruptLength, "--corrupt-length");
    faults.bSplit = args.bSplit;
    faults.bGarbage = args.bGarbage;
    faults.nHangUpAfter = Count(args.hangUpAfter, "--hang-up-after");
    if (!args.stopReading.empty())
        faults.nStopReadingAfter =
            static_cast<int>(ParseNumber(args.stopReading, "--stop-reading", 0, 1000000));
    config.dwSeed = static_cast<uint32_t>(ParseNumber(args.seed, "--seed", 0, 0xFFFFFFFF));
    return config;
}

nlohmann::json StatsJson(const devsim::SimStats& stats) {
    return nlohmann::json{{"connections", stats.nConnections},
                          {"requests", stats.responder.nRequests},
                          {"answers", stats.nAnswers},
                          {"dropped", stats.nDropped},
                          {"corrupted", stats.nCorrupted},
                          {"unsolicited", stats.nUnsolicited},
                          {"ignored", stats.responder.nIgnored},
                          {"refused_length", stats.responder.nRefusedLength},
                          {"refused_check", stats.responder.nRefusedCheck},
                          {"raw_bytes", stats.responder.nRawBytes},
                          {"bytes_in", stats.nBytesIn},
                          {"bytes_out", stats.nBytesOut}};
}

// --replay: the capture says the protocol, the byte order and the check value; an option
// that says otherwise is a usage error.
std::shared_ptr<CReplayScript> LoadReplay(const SimArgs& args, devsim::SimConfig* pConfig,
                                          std::shared_ptr<ReplayCounts> pCounts) {
    if (args.timing != "recorded" && args.timing != "fast")
        throw CUsageError("bad --timing '" + args.timing + "': give recorded or fast");
    if (args.bMarked || args.unsolicited != "0" || !args.typeDef.empty())
        throw CUsageError("--replay answers as recorded: leave out --marked, --unsolicited and "
                          "--type-def");
    auto pScript = std::make_shared<CReplayScript>();
    std::string error;
    if (!pScript->Load(args.replay, &error))
        throw std::runtime_error(error);
    devsim::ProtocolConfig& protocol = pConfig->protocol;
    const bool bDiag = pScript->Protocol() == EProtocol::Diag;
    const bool bLittle = pScript->Order() == ENDIAN_LITTLE;
    if (!args.protocol.empty() && ParseProtocol(args.protocol, "--protocol") != pScript->Protocol())
        throw CUsageError("--protocol " + args.protocol + ": the capture is " +
                          ProtocolName(pScript->Protocol()));
    if (!args.order.empty() &&
        ParseOrder(args.order, "--order", false) != (bLittle ? ENDIAN_LITTLE : ENDIAN_BIG))
        throw CUsageError("--order " + args.order + ": the capture is " +
                          OrderName(pScript->Order()));
    if ((args.bCrc && !pScript->Crc()) || (args.bChecksum && pScript->Crc()))
        throw CUsageError(std::string("the capture's BM frames end with the ") +
                          (pScript->Crc() ? "CRC-16" : "checksum"));
    protocol.eProtocol = bDiag ? devsim::EProtocol::Diag : devsim::EProtocol::Bm;
    protocol.eOrder = bLittle ? devsim::EByteOrder::Little : devsim::EByteOrder::Big;
    protocol.eCheck = pScript->Crc() ? devsim::ECheck::Crc16 : devsim::ECheck::Checksum;
    ReplayOptions options;
    options.bFast = args.timing == "fast";
    options.bNearest = args.bNearest;
    const bool bJson = args.common.bJson;
    pConfig->board = ReplayBoards(pScript, options, std::move(pCounts),
                                  [bJson](const std::string& text, const nlohmann::json& fields) {
                                      if (!bJson) {
                                          PrintLine(text);
                                          return;
                                      }
                                      nlohmann::json out = fields;
                                      out["kind"] = "unmatched";
                                      PrintJson(out);
                                  });
    return pScript;
}

int RunSim(const SimArgs& args) {
    // With --replay the capture's protocol holds: the options that name one are only checked
    // against it.
    SimArgs own = args;
    if (!args.replay.empty()) {
        own.protocol.clear();
        own.order.clear();
        own.bCrc = own.bChecksum = false;
    }
    devsim::SimConfig config = ReadSimArgs(own);
    if ((args.bNearest || args.bStrict || args.timing != "recorded") && args.replay.empty())
        throw CUsageError("--timing, --nearest and --strict are for --replay FILE");
    auto pCounts = std::make_shared<ReplayCounts>();
    std::shared_ptr<CReplayScript> pScript;
    if (!args.replay.empty())
        pScript = LoadReplay(args, &config, pCounts);
    if (args.bPty && !args.tcp.empty())
        throw CUsageError("give either --tcp PORT or --pty, not both");
    const uint16_t wPort =
        args.tcp.empty() ? 0 : static_cast<uint16_t>(ParseNumber(args.tcp, "--tcp", 0, 65535));
    const uint64_t nSessions = ParseNumber(args.sessions, "--sessions", 0, 1000000000);
    const uint64_t nDurationMs = ParseNumber(args.duration, "--duration", 0, 100000000) * 1000;

    // A host that tries again after the last session finds nothing there.
    config.nMaxConnections = nSessions;
    devsim::CDeviceSim sim(config);
    std::string error;
    const bool bStarted = args.bPty ? sim.StartTerminal(&error) : sim.StartTcp(wPort, &error);
    if (!bStarted) {
        const bool bUsage = args.bPty && error.find("not available") != std::string::npos;
        PrintError(error, bUsage);
        return bUsage ? 2 : 1;
    }
    const char* lpszProtocol = config.protocol.eProtocol == devsim::EProtocol::Diag ? "diag" : "bm";
    const char* lpszOrder = config.protocol.eOrder == devsim::EByteOrder::Big ? "big" : "little";
    if (pScript && !args.common.bJson)
        PrintLine("replay of " + args.replay + ": " + std::to_string(pScript->Exchanges().size()) +
                  " requests with their answers, " +
                  std::to_string(pScript->UnsolicitedPackages().size()) + " unsolicited packages");
    if (args.common.bJson) {
        nlohmann::json out{{"kind", "listening"},  {"transport", sim.IsTerminal() ? "pty" : "tcp"},
                           {"where", sim.Where()}, {"protocol", lpszProtocol},
                           {"order", lpszOrder},   {"multi_types", config.protocol.typeDef.size()}};
        if (!sim.IsTerminal())
            out["port"] = sim.Port();
        PrintJson(out);
    } else {
        PrintLine(std::string("devsim: ") + lpszProtocol + ", " + lpszOrder +
                  "-endian, listening on " + sim.Where() +
                  (sim.IsTerminal() ? " (open it as the serial port)" : "") + "; Ctrl-C ends it");
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (Interrupted())
            break;
        if (nDurationMs != 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(nDurationMs))
            break;
        // Woken at once when the sessions have ended (or nothing more can be served);
        // otherwise a look at the clock and at Ctrl-C now and then.
        if (sim.WaitSessionsEnded(nSessions == 0 ? UINT64_MAX : nSessions, 100))
            break;
    }
    sim.Stop();
    const devsim::SimStats stats = sim.Stats();
    const uint64_t nUnmatched = pCounts->nUnmatched;
    if (args.common.bJson) {
        nlohmann::json out = StatsJson(stats);
        out["kind"] = "summary";
        if (pScript)
            out["replay"] = {{"answered", pCounts->nAnswered.load()},
                             {"unmatched", nUnmatched},
                             {"nearest", pCounts->nNearest.load()},
                             {"unsolicited", pCounts->nUnsolicited.load()}};
        PrintJson(out);
    } else {
        PrintLine("devsim: " + Plural(stats.nConnections, "connection", "connections") + ", " +
                  Plural(stats.responder.nRequests, "request", "requests") + ", " +
                  Plural(stats.nAnswers, "answer", "answers") + ", " +
                  std::to_string(stats.nDropped) + " dropped, " + std::to_string(stats.nCorrupted) +
                  " corrupted, " + std::to_string(stats.nUnsolicited) + " unsolicited");
        if (pScript)
            PrintLine("replay: " + Plural(pCounts->nAnswered.load(), "request", "requests") +
                      " answered as recorded, " + std::to_string(nUnmatched) + " unmatched (" +
                      std::to_string(pCounts->nNearest.load()) + " answered with the nearest), " +
                      std::to_string(pCounts->nUnsolicited.load()) + " unsolicited sent");
    }
    return pScript && args.bStrict && nUnmatched != 0 ? 1 : 0;
}

} // namespace

Command AddSimCommand(CCommandLine& line) {
    auto args = std::make_shared<SimArgs>();
    CCommand command =
        line.AddCommand("sim", "run the device simulator and print where it listens");
    command.Option("--tcp", args->tcp, "listen on 127.0.0.1:PORT (default: 0, a free port)")
        .TypeName("PORT");
    command.Flag("--pty", args->bPty, "serve a pseudo-terminal instead (POSIX)");
    command.Option("--protocol", args->protocol, "diag (default) or bm").TypeName("diag|bm");
    command.Option("--order", args->order, "the board's byte order: big (default) or little")
        .TypeName("ORDER");
    COption crc = command.Flag("--crc", args->bCrc, "BM: frames end with a CRC-16");
    COption sum = command.Flag("--checksum", args->bChecksum, "BM: the checksum (default)");
    crc.Excludes(sum);
    command.Flag("--marked", args->bMarked, "BM: a marked package before every answer");
    command
        .Option("--type-def", args->typeDef,
                "multi-package table (default: the file PROTOCHAN_TYPE_DEF names, else "
                "type_def.def beside pchan)")
        .TypeName("FILE");
    command
        .Option("--intermediate", args->intermediate,
                "packages before the last one of a multi-package answer (default 2)")
        .TypeName("N");
    command.Option("--unsolicited", args->unsolicited, "an unsolicited package every MS ms")
        .TypeName("MS");
    command
        .Option("--unsolicited-type", args->unsolicitedType,
                "Diag type of unsolicited packages (default 0xA0)")
        .TypeName("N");
    command.Option("--delay", args->delay, "fault: every answer waits MS ms").TypeName("MS");
    command.Option("--jitter", args->jitter, "fault: and up to MS ms more, at random")
        .TypeName("MS");
    command.Option("--drop-every", args->dropEvery, "fault: the Nth answer is not sent")
        .TypeName("N");
    command
        .Option("--corrupt-check", args->corruptCheck,
                "fault (BM): the Nth answer has a wrong check value")
        .TypeName("N");
    command
        .Option("--corrupt-length", args->corruptLength,
                "fault: the Nth answer has a wrong length field")
        .TypeName("N");
    command.Flag("--split", args->bSplit, "fault: writes go out in random pieces of 1-7 bytes");
    command.Flag("--garbage", args->bGarbage, "fault: random bytes between frames");
    command.Option("--hang-up-after", args->hangUpAfter, "fault: close the link after N answers")
        .TypeName("N");
    command
        .Option("--stop-reading", args->stopReading,
                "fault: stop reading after N requests (0: never read)")
        .TypeName("N");
    command.Option("--seed", args->seed, "seed of the random faults (default 1)").TypeName("N");
    command.Option("--sessions", args->sessions, "end after N host connections have ended")
        .TypeName("N");
    command.Option("--duration", args->duration, "end after S seconds").TypeName("S");
    command
        .Option("--replay", args->replay,
                "answer as a capture recorded (pchan proxy, diag, bm or monitor --pcap)")
        .TypeName("FILE");
    command
        .Option("--timing", args->timing,
                "replay: unsolicited packages at their recorded times (recorded, the default) "
                "or among the requests as recorded, without waiting (fast)")
        .TypeName("recorded|fast");
    command.Flag("--nearest", args->bNearest,
                 "replay: a request without a recorded answer gets the nearest recorded one's");
    command.Flag("--strict", args->bStrict, "replay: exit 1 if a request went unmatched");
    AddCommonOptions(command, &args->common, false);
    return Command{command, [args] { return RunSim(*args); }};
}

} // namespace pchan
