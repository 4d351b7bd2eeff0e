// SPDX-License-Identifier: Apache-2.0
// pchan diag / pchan bm: send one request (or --repeat N) and print the answer. --pcap
// writes both directions to a capture, each frame as it was written or read back.
#include "args.h"
#include "commands.h"
#include "diagnose.h"
#include "interrupt.h"
#include "linkopts.h"
#include "output.h"
#include "pcaptap.h"
#include "platform.h"

#include <algorithm>
#include <memory>

namespace pchan {

namespace {

struct RequestArgs {
    EProtocol eProtocol = EProtocol::Diag;
    CommonOptions common;
    LinkArgs link;
    ProtocolArgs protocol;
    std::string capture, pcap, typeDef;
    std::string type, subtype = "0", sn, payload, timeout = "1000", repeat = "1";
};

struct Request {
    EProtocol eProtocol;
    uint16_t wType = 0;
    uint8_t bySubtype = 0;
    uint32_t dwSn = 0xFFFFFFFF; // Diag: the channel assigns one
    Bytes payload;

    std::string Describe() const {
        std::string text = ProtocolName(eProtocol);
        if (eProtocol == EProtocol::Diag)
            text += std::string(" sn=") + (dwSn == 0xFFFFFFFF ? "auto" : std::to_string(dwSn)) +
                    " type=" + Hex2(wType) + " subtype=" + Hex2(bySubtype);
        else
            text += " type=" + Hex4(wType);
        text += " payload(" + std::to_string(payload.size()) + ")";
        if (!payload.empty()) {
            // Piece by piece, as in Describe of a package (a false -Wrestrict of GCC 12).
            text += '=';
            text += Hex(payload, 32);
        }
        return text;
    }

    nlohmann::json ToJson() const {
        nlohmann::json out{{"protocol", ProtocolName(eProtocol)},
                           {"type", wType},
                           {"payload", HexCompact(payload.data(), payload.size())}};
        if (eProtocol == EProtocol::Diag) {
            out["subtype"] = bySubtype;
            out["sn"] = dwSn == 0xFFFFFFFF ? nlohmann::json() : nlohmann::json(dwSn);
        }
        return out;
    }

    int32_t WriteTo(CSession& session, unsigned long* pnError) const {
        if (eProtocol == EProtocol::Diag) {
            DiagRequest request{dwSn, static_cast<WORD>(payload.size()), static_cast<BYTE>(wType),
                                bySubtype, payload.data()};
            return session.Write(request, pnError);
        }
        BmRequest request{wType, static_cast<WORD>(payload.size()), payload.data()};
        return session.Write(request, pnError);
    }
};

// How long the end of a run waits for unclaimed packages still on their way.
constexpr unsigned kStragglerWaitMs = 1000;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What became of one request.
enum class EOutcome { Answered, TimedOut, LinkLost, NotTaken, Interrupted };

class CRequestRun {
public:
    CRequestRun(const RequestArgs& args, const Request& request, unsigned nTimeoutMs)
        : m_Args(args), m_Request(request), m_nTimeoutMs(nTimeoutMs) {}

    int Run(const ChannelOptions& options, uint64_t nRepeat) {
        std::string reason;
        // The capture first: a file that cannot be written is told before the link opens.
        if (!m_Args.pcap.empty() && !m_Pcap.Open(m_Args.pcap, &reason)) {
            PrintError(reason);
            return 1;
        }
        m_pTap =
            std::make_unique<CPcapTap>(m_Pcap, options.eProtocol, options.byOrder, options.bCrc);
        if (!m_Session.Open(options, &reason)) {
            PrintError(reason);
            return 1;
        }
        if (!Json())
            PrintLine("connected: " + options.link.Describe() + ", " +
                      ProtocolName(options.eProtocol) + ", device byte order " +
                      OrderName(options.byOrder));
        bool bOk = true;
        const bool bDetect =
            options.eProtocol == EProtocol::Diag && options.byOrder == ENDIAN_DETECT;
        if (bDetect && m_Request.wType != 0)
            bOk = DetectOrder(nRepeat);
        for (uint64_t i = 0; bOk && i < nRepeat && !Interrupted(); ++i) {
            const EOutcome eOutcome = Exchange(m_Request, i);
            if (eOutcome == EOutcome::Answered)
                continue;
            m_bAllAnswered = false;
            if (eOutcome == EOutcome::TimedOut)
                continue;
            if (eOutcome == EOutcome::Interrupted)
                break;
            // Nothing more can go over this link.
            const uint64_t nLeft = nRepeat - i - 1;
            std::string why;
            if (eOutcome == EOutcome::LinkLost && options.link.bReconnect && nLeft != 0 &&
                Reconnect(&why))
                continue;
            ReportStop(eOutcome, nLeft, why);
            break;
        }
        if (bDetect && m_Request.wType == 0)
            ShowOrder(); // the request was the probe
        CFrameTally tally(m_Request.eProtocol, m_Session.LowOrder(), m_Session.Options().bCrc);
        auto feed = [&](const uint8_t* pData, size_t nSize) { tally.Feed(pData, nSize, nullptr); };
        const uint64_t nTallied = m_Session.Files().ReadData(0, feed);
        m_Received = tally.Totals();
        // Every package the channel decoded that no Read took goes to the observer, on the
        // channel's process thread: the last of them may still be on their way.
        if (!Interrupted() && m_Received.nPackages > m_nPackagesRead + m_nUnclaimed)
            m_Session.Arrivals().WaitPackages(
                static_cast<size_t>(m_Received.nPackages - m_nPackagesRead - m_nUnclaimed),
                kStragglerWaitMs);
        ShowUnclaimed();
        // The received bytes are complete once the link is closed: the last of them are
        // counted, and go to the pcap capture, before the file becomes the capture.
        m_Session.Stop();
        Tap(false);
        m_Session.Files().ReadData(nTallied, feed);
        m_Received = tally.Totals();
        m_Session.Close();
        m_Pcap.Close();
        if (Interrupted())
            PrintNote("interrupted after " + Plural(m_nSent, "request", "requests"));
        Summary(nRepeat);
        if (!m_PcapError.empty())
            PrintError(m_PcapError);
        return bOk && m_bAllAnswered && m_PcapError.empty() && !Interrupted() ? 0 : 1;
    }

private:
    bool Json() const { return m_Args.common.bJson; }

    // How the link ended, in words: "the device closed the link", "reading the link
    // failed: ...".
    std::string LinkEnd() const {
        const DWORD dwState = m_Session.LinkState();
        const DWORD dwError = m_Session.LinkError();
        const std::string code = dwError != 0 ? ": " + SystemErrorText(dwError) + " (error " +
                                                    std::to_string(dwError) + ")"
                                              : std::string();
        switch (dwState) {
        case CHANNEL_EVENT_PEER_CLOSED:
            return "the device closed the link";
        case CHANNEL_EVENT_READ_ERROR:
            return "reading the link failed" + code;
        case CHANNEL_EVENT_WRITE_ERROR:
            return "writing to the link failed" + code;
        default:
            return "the link ended";
        }
    }

    std::string AfterAnswers() const {
        return m_nAnsweredHere == 0 ? "before any answer"
                                    : "after the " + Ordinal(m_nAnsweredHere) + " answer";
    }

    // The link is gone: said at once in JSON (and in text when the run goes on after it).
    void AnnounceLoss(const Request& request, uint64_t nIndex, bool bInRead) {
        m_LostText = LinkEnd() + " " + AfterAnswers();
        if (bInRead)
            m_LostText += ", while " + request.Describe() + " waited for its answer";
        if (Json())
            PrintJson({{"kind", "link"},
                       {"state", "lost"},
                       {"index", nIndex},
                       {"request", request.ToJson()},
                       {"event", m_Session.LinkState()},
                       {"text", m_LostText}});
    }

    // Why the run stops early, once.
    void ReportStop(EOutcome eOutcome, uint64_t nLeft, const std::string& reconnectFailed) {
        ShowUnclaimed();
        std::string why;
        if (eOutcome == EOutcome::LinkLost) {
            why = m_LostText;
            if (!reconnectFailed.empty())
                why += "; it did not come back: " + reconnectFailed;
        } else {
            why = "the link took nothing of " + m_Request.Describe();
            if (m_nWriteError != 0)
                why += ": " + SystemErrorText(m_nWriteError);
            if (m_Session.LowOrder() == ENDIAN_DETECT && m_Request.wType != 0)
                why += " (the byte order is not known yet)";
        }
        if (nLeft != 0)
            why += "; " + Plural(nLeft, "request was", "requests were") + " not sent";
        PrintError(why);
    }

    // Waits for the device to take the link again; false with the reason.
    bool Reconnect(std::string* pWhy) {
        ShowUnclaimed();
        if (!Json())
            PrintNote(m_LostText + "; waiting for it to come back");
        const Clock::time_point start = Clock::now();
        const unsigned nWaitMs =
            m_Session.Options().link.nWaitMs != 0 ? m_Session.Options().link.nWaitMs : kWaitForever;
        if (!m_Session.Reopen(nWaitMs, pWhy))
            return false;
        const double dGapMs = MsSince(start);
        ++m_nGaps;
        m_dGapMs += dGapMs;
        m_nAnsweredHere = 0;
        if (Json())
            PrintJson({{"kind", "link"}, {"state", "back"}, {"gap_ms", dGapMs}});
        else
            PrintNote("the link is back after " + FormatSeconds(dGapMs / 1000));
        return true;
    }

    // A byte-order probe (a type-0 request) first, so that the real request can be
    // framed in the order the device answered in.
    bool DetectOrder(uint64_t nRepeat) {
        Request probe = m_Request;
        probe.wType = 0;
        probe.bySubtype = 0;
        probe.payload.clear();
        if (!Json())
            PrintLine("probing the device's byte order");
        const EOutcome eOutcome = Exchange(probe, 0, true);
        if (eOutcome == EOutcome::LinkLost || eOutcome == EOutcome::NotTaken)
            ReportStop(eOutcome, nRepeat, std::string());
        if (eOutcome != EOutcome::Answered)
            return false;
        return ShowOrder();
    }

    bool ShowOrder() {
        const uint8_t byOrder = m_Session.LowOrder();
        if (Json())
            PrintJson({{"kind", "order"}, {"order", OrderName(byOrder)}, {"value", byOrder}});
        else
            PrintLine(std::string("device byte order: ") + OrderName(byOrder) +
                      (byOrder == ENDIAN_DETECT ? "" : " (detected)"));
        return byOrder != ENDIAN_DETECT;
    }

    void ShowUnclaimed() {
        for (Arrival& arrival : m_Session.Arrivals().TakeAll()) {
            if (arrival.eKind == Arrival::EKind::Event) {
                if (Json())
                    PrintJson(EventJson(arrival));
                else
                    PrintLine("   event: " + DescribeEvent(arrival));
                continue;
            }
            ++m_nUnclaimed;
            const PackageView view =
                ViewPackage(m_Request.eProtocol, arrival.bytes.data(), arrival.bytes.size());
            if (Json()) {
                nlohmann::json out = ToJson(view);
                out["kind"] = "unclaimed";
                PrintJson(out);
            } else {
                PrintLine("   unclaimed: " + Describe(view));
            }
        }
    }

    EOutcome Exchange(const Request& request, uint64_t nIndex, bool bProbe = false) {
        ShowUnclaimed();
        const uint64_t nCaptureFrom = m_Session.Files().DataSize();
        const Clock::time_point start = Clock::now();
        unsigned long nError = 0;
        int32_t nCondId = request.WriteTo(m_Session, &nError);
        ++m_nSent;
        Tap(true);
        if (!Json())
            PrintLine("-> " + request.Describe());
        if (nCondId < 0) {
            if (Interrupted())
                return EOutcome::Interrupted;
            m_nWriteError = nError;
            if (m_Session.LinkState() == 0)
                return EOutcome::NotTaken;
            ++m_nLost;
            AnnounceLoss(request, nIndex, false);
            return EOutcome::LinkLost;
        }
        for (unsigned nPart = 0;; ++nPart) {
            Bytes package;
            const bool bRead = m_Session.Read(&nCondId, m_nTimeoutMs, &package);
            Tap(false);
            if (!bRead) {
                if (Interrupted())
                    return EOutcome::Interrupted;
                if (m_Session.LinkState() != 0) {
                    // The end of the link woke the Read: no answer can come any more.
                    ++m_nLost;
                    AnnounceLoss(request, nIndex, true);
                    return EOutcome::LinkLost;
                }
                TimeoutReport report =
                    DiagnoseTimeout(m_Session, request.Describe(), m_nTimeoutMs, nCaptureFrom,
                                    m_Session.Arrivals().TakeAll());
                ++m_nTimedOut;
                m_nUnclaimed += report.unclaimed.size();
                if (Json()) {
                    PrintJson({{"kind", "timeout"},
                               {"index", nIndex},
                               {"probe", bProbe},
                               {"request", request.ToJson()},
                               {"timeout_ms", m_nTimeoutMs},
                               {"packages_before", nPart},
                               {"diagnosis", report.ToJson()}});
                }
                for (const std::string& line : report.Lines())
                    PrintNote(line);
                return EOutcome::TimedOut;
            }
            ++m_nPackagesRead;
            const double dMs = MsSince(start);
            const bool bLast = nCondId < 0;
            const PackageView view = ViewPackage(request.eProtocol, package.data(), package.size());
            if (Json()) {
                nlohmann::json out = ToJson(view);
                out["kind"] = "response";
                out["index"] = nIndex;
                out["part"] = nPart;
                out["last"] = bLast;
                out["probe"] = bProbe;
                out["elapsed_ms"] = dMs;
                PrintJson(out);
            } else {
                PrintLine("<- " + Describe(view, 64) + "  " + FormatMs(dMs) +
                          (bLast && nPart == 0 ? ""
                                               : "  [part " + std::to_string(nPart + 1) +
                                                     (bLast ? ", last]" : "]")));
            }
            if (bLast) {
                ShowUnclaimed();
                ++m_nAnsweredHere;
                if (!bProbe) {
                    ++m_nAnswered;
                    m_Times.push_back(dMs);
                }
                return EOutcome::Answered;
            }
        }
    }

    // The new frames of one direction into the capture, if there is one.
    void Tap(bool bSent) {
        if (!m_Pcap.IsOpen() || !m_PcapError.empty())
            return;
        if (bSent)
            m_pTap->Sent(m_Session.Files(), &m_PcapError);
        else
            m_pTap->Received(m_Session.Files(), &m_PcapError);
    }

    void Summary(uint64_t nRepeat) {
        if (m_Times.empty() && !Json() && nRepeat <= 1)
            return;
        double dMin = 0, dMax = 0, dSum = 0;
        if (!m_Times.empty()) {
            dMin = *std::min_element(m_Times.begin(), m_Times.end());
            dMax = *std::max_element(m_Times.begin(), m_Times.end());
            for (double d : m_Times)
                dSum += d;
        }
        const double dAvg = m_Times.empty() ? 0 : dSum / static_cast<double>(m_Times.size());
        const bool bTimes = !m_Times.empty();
        if (Json()) {
            const nlohmann::json none;
            nlohmann::json out{{"kind", "summary"},
                               {"requests", m_nSent},
                               {"answered", m_nAnswered},
                               {"timed_out", m_nTimedOut},
                               {"lost", m_nLost},
                               {"min_ms", bTimes ? nlohmann::json(dMin) : none},
                               {"avg_ms", bTimes ? nlohmann::json(dAvg) : none},
                               {"max_ms", bTimes ? nlohmann::json(dMax) : none},
                               {"received", m_Received.ToJson()},
                               {"gaps", m_nGaps},
                               {"gap_ms", m_dGapMs},
                               {"interrupted", Interrupted()}};
            if (!m_Session.CapturePath().empty())
                out["capture"] = m_Session.CapturePath().string();
            if (!m_Args.pcap.empty()) {
                out["pcap"] = m_Args.pcap;
                out["pcap_records"] = m_Pcap.Records();
            }
            PrintJson(out);
        } else if (nRepeat > 1) {
            std::string line = Plural(m_nSent, "request", "requests") + ", " +
                               std::to_string(m_nAnswered) + " answered, " +
                               std::to_string(m_nTimedOut) + " timed out";
            if (m_nLost != 0)
                line += ", " + std::to_string(m_nLost) + " lost with the link";
            if (bTimes)
                line += "; min " + FormatMs(dMin) + ", avg " + FormatMs(dAvg) + ", max " +
                        FormatMs(dMax);
            PrintLine(line);
            PrintLine("received " + Plural(m_Received.nFrames, "frame", "frames") + ": " +
                      Plural(m_Received.nPackages, "package", "packages") + ", " +
                      std::to_string(m_Received.nBadLength) + " refused for their length, " +
                      std::to_string(m_Received.nBadCheck) + " for their check value");
            if (m_nGaps != 0)
                PrintLine(Plural(m_nGaps, "gap", "gaps") + " in the link, " +
                          FormatSeconds(m_dGapMs / 1000) + " in all");
        }
        if (!Json() && !m_Session.CapturePath().empty())
            PrintLine("capture: " + m_Session.CapturePath().string());
        if (!m_Args.common.bJson && !m_Args.pcap.empty())
            PrintLine("pcap capture: " + m_Args.pcap + ", " + std::to_string(m_Pcap.Records()) +
                      " frames");
    }

    const RequestArgs& m_Args;
    Request m_Request;
    unsigned m_nTimeoutMs;
    CPcapWriter m_Pcap; // --pcap, written through the tap
    std::unique_ptr<CPcapTap> m_pTap;
    std::string m_PcapError;
    CSession m_Session;
    uint64_t m_nSent = 0, m_nAnswered = 0, m_nTimedOut = 0, m_nLost = 0;
    uint64_t m_nAnsweredHere = 0; // answers since the link was (re)opened, probe included
    uint64_t m_nPackagesRead = 0, m_nUnclaimed = 0;
    uint64_t m_nGaps = 0;
    double m_dGapMs = 0;
    unsigned long m_nWriteError = 0; // the reason of a request the link took nothing of
    std::string m_LostText;          // how the link was lost, the last time
    bool m_bAllAnswered = true;
    std::vector<double> m_Times;
    TallyTotals m_Received;
};

int RunRequest(const RequestArgs& args) {
    if (!args.typeDef.empty())
        UseTypeDef(args.typeDef, "--type-def");
    ChannelOptions options;
    options.eProtocol = args.eProtocol;
    options.link = ReadLinkArgs(args.link);
    ReadProtocolArgs(args.protocol, args.eProtocol == EProtocol::Diag, &options);
    options.nLogLevel = args.common.nLogLevel;
    options.logFile = args.common.logFile;
    options.capture = args.capture;
    options.kept.bSent = !args.pcap.empty();
    if (args.pcap == "-")
        throw CUsageError("--pcap - is for monitor and decode: the answers are printed on "
                          "standard output; give a file");

    Request request;
    request.eProtocol = args.eProtocol;
    const bool bDiag = args.eProtocol == EProtocol::Diag;
    request.wType =
        static_cast<uint16_t>(ParseNumber(args.type, "--type", 0, bDiag ? 0xFF : 0xFFFF));
    if (bDiag) {
        request.bySubtype = static_cast<uint8_t>(ParseNumber(args.subtype, "--subtype", 0, 0xFF));
        if (!args.sn.empty())
            request.dwSn = static_cast<uint32_t>(ParseNumber(args.sn, "--sn", 0, 0xFFFFFFFF));
        if (request.wType == 0xFF)
            throw CUsageError("--type 0xFF sends raw data without a header; it has no answer "
                              "to wait for");
    }
    request.payload = ParseHex(args.payload, "--payload");
    const size_t nMaxPayload = bDiag ? 0xFFFF - 8 : 0xFFFE;
    if (request.payload.size() > nMaxPayload)
        throw CUsageError("--payload is " + std::to_string(request.payload.size()) +
                          " bytes; at most " + std::to_string(nMaxPayload) + " fit a package");
    const unsigned nTimeoutMs =
        static_cast<unsigned>(ParseNumber(args.timeout, "--timeout", 0, 3600000));
    const uint64_t nRepeat = ParseNumber(args.repeat, "--repeat", 1, 100000000);
    CRequestRun run(args, request, nTimeoutMs);
    return run.Run(options, nRepeat);
}

Command AddRequestCommand(CCommandLine& line, EProtocol eProtocol) {
    const bool bDiag = eProtocol == EProtocol::Diag;
    auto args = std::make_shared<RequestArgs>();
    args->eProtocol = eProtocol;
    CCommand command = line.AddCommand(
        bDiag ? "diag" : "bm", bDiag ? "send a Diag request and print every package of its answer"
                                     : "send a BM request and print its answer");
    AddLinkOptions(command, &args->link,
                   "with --repeat: when the link is lost, wait for the device (up to --wait S "
                   "when given), open it again and go on");
    AddProtocolOptions(command, &args->protocol, !bDiag, bDiag);
    command.Option("--type", args->type, bDiag ? "request type, 0 to 0xFE" : "request type")
        .TypeName("N")
        .Required();
    if (bDiag) {
        command.Option("--subtype", args->subtype, "request subtype (default 0)").TypeName("N");
        command.Option("--sn", args->sn, "sequence number (default: the channel assigns one)")
            .TypeName("N");
        command
            .Option("--type-def", args->typeDef,
                    "the multi-package table (default: the file PROTOCHAN_TYPE_DEF names, else "
                    "type_def.def beside pchan)")
            .TypeName("FILE");
    }
    command.Option("--payload", args->payload, "payload as hex, e.g. \"01 02 0A\"").TypeName("HEX");
    command.Option("--timeout", args->timeout, "ms to wait for each package (default 1000)")
        .TypeName("MS");
    command.Option("--repeat", args->repeat, "send the request N times (default 1)").TypeName("N");
    AddCaptureOption(command, &args->capture);
    AddPcapOption(command, &args->pcap, false);
    AddCommonOptions(command, &args->common, true);
    return Command{command, [args] { return RunRequest(*args); }};
}

} // namespace

Command AddDiagCommand(CCommandLine& line) {
    return AddRequestCommand(line, EProtocol::Diag);
}

Command AddBmCommand(CCommandLine& line) {
    return AddRequestCommand(line, EProtocol::Bm);
}

} // namespace pchan
