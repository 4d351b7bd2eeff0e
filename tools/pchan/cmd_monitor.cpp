// SPDX-License-Identifier: Apache-2.0
// pchan monitor: print every package and event as it arrives, until Ctrl-C, --count or
// --duration. With --hex the raw frames too, read back from the received-data file,
// each just before the package it became (or marked as refused); with --pcap every
// frame goes to a capture as well, stamped when pchan read it back.
#include "args.h"
#include "commands.h"
#include "interrupt.h"
#include "linkopts.h"
#include "listing.h"
#include "output.h"
#include "pcaptap.h"
#include "platform.h"

#include <algorithm>
#include <deque>
#include <memory>

namespace pchan {

namespace {

struct MonitorArgs {
    CommonOptions common;
    LinkArgs link;
    ProtocolArgs protocol;
    std::string protocolName = "diag", capture, pcap, count = "0", duration = "0";
    bool bHex = false;
};

bool IsLinkEnd(DWORD dwEvent) {
    return dwEvent == CHANNEL_EVENT_PEER_CLOSED || dwEvent == CHANNEL_EVENT_READ_ERROR ||
           dwEvent == CHANNEL_EVENT_WRITE_ERROR;
}

// A package the received bytes hold that the observer has not been given (yet).
struct TappedPackage {
    Bytes bytes, raw;
};

class CMonitor {
public:
    CMonitor(const MonitorArgs& args, const ChannelOptions& options)
        : m_Args(args), m_Options(options),
          m_Tap(m_Pcap, options.eProtocol, options.byOrder, options.bCrc) {}

    int Run(uint64_t nCount, uint64_t nDurationMs) {
        const bool bPcapToStdout = m_Args.pcap == "-";
        // The capture first: a file that cannot be written is told before the link opens.
        std::string reason;
        if (!m_Args.pcap.empty() && !m_Pcap.Open(m_Args.pcap, &reason)) {
            PrintError(reason);
            return 1;
        }
        m_pListing = bPcapToStdout         ? MakeQuietListing()
                     : m_Args.common.bJson ? MakeJsonListing(m_Args.bHex)
                                           : MakeTextListing(m_Args.bHex);
        if (!m_Session.Open(m_Options, &reason)) {
            PrintError(reason);
            return 1;
        }
        if (!m_Args.common.bJson)
            PrintNote("monitoring " + m_Options.link.Describe() + " (" +
                      ProtocolName(m_Options.eProtocol) + "); Ctrl-C ends it");
        m_Start = Clock::now();
        std::string end = Watch(nCount, nDurationMs);
        DrainTap();
        // What the observer was not given before the end is in the received bytes all the
        // same: listed from there, once the file is complete.
        const bool bCounted = nCount != 0 && m_nPackages >= nCount;
        if (!bCounted)
            WaitForObserver();
        const double dSeconds = Seconds(Clock::now());
        // Once the link is closed the received bytes are complete: the last ones are read
        // before the file becomes the capture.
        m_Session.Stop();
        DrainTap();
        if (!bCounted)
            ListLeftovers(dSeconds);
        m_Session.Close();
        m_Pcap.Close();
        Summarise(dSeconds, end);
        if (!m_PcapError.empty()) {
            PrintError(m_PcapError);
            return 1;
        }
        if (!m_LinkLost.empty()) {
            PrintError(m_LinkLost);
            return 1;
        }
        return 0;
    }

private:
    double Seconds(Clock::time_point at) const {
        return std::chrono::duration<double>(at - m_Start).count();
    }

    // Until the count, the duration, Ctrl-C or the end of the link; what ended it.
    std::string Watch(uint64_t nCount, uint64_t nDurationMs) {
        const auto deadline = nDurationMs != 0 ? m_Start + std::chrono::milliseconds(nDurationMs)
                                               : Clock::time_point::max();
        for (;;) {
            if (Interrupted())
                return "interrupted";
            if (nCount != 0 && m_nPackages >= nCount)
                return "count";
            if (!m_PcapError.empty())
                return "pcap";
            if (Clock::now() >= deadline)
                return "duration";
            Arrival arrival;
            if (!m_Session.Arrivals().WaitNext(&arrival, 100)) {
                DrainTap();
                continue;
            }
            DrainTap();
            if (arrival.eKind == Arrival::EKind::Package) {
                ListPackage(arrival.bytes, nullptr, Seconds(arrival.at));
                if (!m_Tapped.empty())
                    m_Tapped.pop_front();
                else
                    ++m_nObserverAhead;
                continue;
            }
            ++m_nEvents;
            m_pListing->Event(arrival, Seconds(arrival.at));
            if (!IsLinkEnd(arrival.dwEvent))
                continue;
            const std::string lost =
                DescribeEvent(arrival) + " after " + FormatSeconds(Seconds(arrival.at));
            if (!m_Options.link.bReconnect) {
                m_LinkLost = lost;
                return "link lost";
            }
            std::string why;
            if (Reconnect(lost, deadline, &why))
                continue;
            // Ctrl-C or the end of the duration while it waited is the usual end.
            m_bLinkDown = true;
            if (Interrupted())
                return "interrupted";
            if (Clock::now() >= deadline)
                return "duration";
            m_LinkLost = lost + "; it did not come back: " + why;
            return "link lost";
        }
    }

    bool Reconnect(const std::string& lost, Clock::time_point deadline, std::string* pWhy) {
        DrainTap();
        if (m_Args.common.bJson)
            PrintJson({{"kind", "link"}, {"state", "lost"}, {"text", lost}});
        else
            PrintNote(lost + "; waiting for it to come back");
        const Clock::time_point start = Clock::now();
        unsigned nWaitMs = m_Options.link.nWaitMs != 0 ? m_Options.link.nWaitMs : kWaitForever;
        if (deadline != Clock::time_point::max()) {
            const auto nLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start).count();
            nWaitMs = static_cast<unsigned>(
                std::clamp<long long>(nLeft, 1, std::min<long long>(nWaitMs, kWaitForever - 1)));
        }
        if (!m_Session.Reopen(nWaitMs, pWhy))
            return false;
        const double dGapMs =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++m_nGaps;
        m_dGapMs += dGapMs;
        if (m_Args.common.bJson)
            PrintJson({{"kind", "link"}, {"state", "back"}, {"gap_ms", dGapMs}});
        else
            PrintNote("the link is back after " + FormatSeconds(dGapMs / 1000));
        return true;
    }

    void ListPackage(const Bytes& bytes, const Bytes* pRaw, double dSeconds) {
        ListedPackage package;
        package.nIndex = ++m_nPackages;
        package.dSeconds = dSeconds;
        package.view = ViewPackage(m_Options.eProtocol, bytes.data(), bytes.size());
        package.pRaw = pRaw;
        m_pListing->Package(package);
    }

    // The raw view: the same bytes the channel decoded, cut into frames again, for --hex,
    // the pcap capture, the summary's counts and the packages the observer has not had.
    void DrainTap() {
        const double dNow = Seconds(Clock::now());
        auto onFrame = [&](FrameResult& frame) {
            if (m_Args.bHex)
                m_pListing->Frame(frame, dNow, false, false);
            for (const Bytes& package : frame.packages) {
                if (m_nObserverAhead > 0)
                    --m_nObserverAhead;
                else
                    m_Tapped.push_back({package, frame.raw});
            }
        };
        // A capture that cannot be written any more is told once; the listing goes on.
        std::string error;
        if (!m_Tap.Received(m_Session.Files(), &error, onFrame) && m_PcapError.empty())
            m_PcapError = error;
    }

    // Packages decoded by the end reach the observer a moment later, on the channel's
    // process thread.
    void WaitForObserver() {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kStragglerMs);
        Arrival arrival;
        while (!m_Tapped.empty() && Clock::now() < until &&
               m_Session.Arrivals().WaitNext(&arrival, kStragglerMs)) {
            if (arrival.eKind == Arrival::EKind::Event) {
                ++m_nEvents;
                m_pListing->Event(arrival, Seconds(arrival.at));
                continue;
            }
            ListPackage(arrival.bytes, nullptr, Seconds(arrival.at));
            m_Tapped.pop_front();
        }
    }

    void ListLeftovers(double dSeconds) {
        for (const TappedPackage& package : m_Tapped)
            ListPackage(package.bytes, &package.raw, dSeconds);
        m_Tapped.clear();
    }

    void Summarise(double dSeconds, const std::string& end) {
        const TallyTotals& totals = m_Tap.ReceivedTally().Totals();
        nlohmann::json fields{{"packages", m_nPackages},     {"events", m_nEvents},
                              {"seconds", dSeconds},         {"end", end},
                              {"received", totals.ToJson()}, {"gaps", m_nGaps},
                              {"gap_ms", m_dGapMs},          {"link_down", m_bLinkDown}};
        std::string text = Plural(m_nPackages, "package", "packages") + ", " +
                           Plural(m_nEvents, "event", "events") + " in " + FormatSeconds(dSeconds) +
                           "; received " + Plural(totals.nBytes, "byte", "bytes") + ": " +
                           Plural(totals.nFrames, "frame", "frames") + ", " +
                           Plural(totals.nPackages, "package", "packages") + ", " +
                           std::to_string(totals.nBadLength) + " refused for their length, " +
                           std::to_string(totals.nBadCheck) + " for their check value";
        if (totals.nOtherRefused != 0)
            text += ", " + std::to_string(totals.nOtherRefused) + " malformed";
        if (m_nGaps != 0)
            text += "; " + Plural(m_nGaps, "gap", "gaps") + " in the link, " +
                    FormatSeconds(m_dGapMs / 1000) + " in all";
        if (m_bLinkDown)
            text += "; the link was down at the end";
        if (!m_Session.CapturePath().empty()) {
            fields["capture"] = m_Session.CapturePath().string();
            text += "; capture: " + m_Session.CapturePath().string();
        }
        if (!m_Args.pcap.empty()) {
            fields["pcap"] = m_Args.pcap;
            fields["pcap_records"] = m_Pcap.Records();
            text += "; " + Plural(m_Pcap.Records(), "frame", "frames") + " in the pcap capture";
        }
        m_pListing->Summary(fields, text);
    }

    static constexpr unsigned kStragglerMs = 1000;

    const MonitorArgs& m_Args;
    ChannelOptions m_Options;
    CSession m_Session;
    CPcapWriter m_Pcap;
    std::string m_PcapError;
    std::unique_ptr<IListing> m_pListing;
    Clock::time_point m_Start;
    CPcapTap m_Tap; // the received bytes read back: --hex, --pcap, the counts, the leftovers
    std::deque<TappedPackage> m_Tapped; // in the bytes, not yet given to the observer
    uint64_t m_nObserverAhead = 0;      // given to the observer, not yet in the tap
    uint64_t m_nPackages = 0, m_nEvents = 0, m_nGaps = 0;
    double m_dGapMs = 0;
    std::string m_LinkLost; // why the monitor ended early, when the device went away
    bool m_bLinkDown = false;
};

int RunMonitor(const MonitorArgs& args) {
    ChannelOptions options;
    options.eProtocol = ParseProtocol(args.protocolName, "--protocol");
    options.link = ReadLinkArgs(args.link);
    ReadProtocolArgs(args.protocol, true, &options);
    options.nLogLevel = args.common.nLogLevel;
    options.logFile = args.common.logFile;
    options.capture = args.capture;
    // The monitor looks at Ctrl-C itself, every 100 ms, and lists what came before it.
    options.bCloseOnInterrupt = false;
    const uint64_t nCount = ParseNumber(args.count, "--count", 0, UINT64_MAX);
    const uint64_t nDurationMs = ParseNumber(args.duration, "--duration", 0, 100000000) * 1000;
    if (args.pcap == "-" && (args.common.bJson || args.bHex))
        throw CUsageError("--pcap - writes the capture to standard output: leave out --json and "
                          "--hex");
    CMonitor monitor(args, options);
    return monitor.Run(nCount, nDurationMs);
}

} // namespace

Command AddMonitorCommand(CCommandLine& line) {
    auto args = std::make_shared<MonitorArgs>();
    CCommand command =
        line.AddCommand("monitor", "print every package and event as it arrives, until Ctrl-C");
    AddLinkOptions(command, &args->link,
                   "when the link is lost, wait for the device (up to --wait S when given), "
                   "open it again and go on");
    command.Option("--protocol", args->protocolName, "diag (default) or bm").TypeName("diag|bm");
    AddProtocolOptions(command, &args->protocol, true, true);
    command.Option("--count", args->count, "end after N packages").TypeName("N");
    command.Option("--duration", args->duration, "end after S seconds").TypeName("S");
    command.Flag("--hex", args->bHex, "the raw frames too, and whole payloads");
    AddCaptureOption(command, &args->capture);
    AddPcapOption(command, &args->pcap);
    AddCommonOptions(command, &args->common, true);
    return Command{command, [args] { return RunMonitor(*args); }};
}

} // namespace pchan
