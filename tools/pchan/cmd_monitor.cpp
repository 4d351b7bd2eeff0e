// pchan monitor: print every package and event as it arrives, until Ctrl-C, --count or
// --duration. With --hex the raw frames too, read back from the received-data file,
// each just before the package it became (or marked as refused); with --pcap every
// frame goes to a capture as well, stamped when pchan read it back.
#include "args.h"
#include "commands.h"
#include "linkopts.h"
#include "listing.h"
#include "output.h"
#include "pcaptap.h"
#include "platform.h"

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

int RunMonitor(const MonitorArgs& args) {
    ChannelOptions options;
    options.eProtocol = ParseProtocol(args.protocolName, "--protocol");
    options.link = ReadLinkArgs(args.link);
    ReadProtocolArgs(args.protocol, true, &options);
    options.nLogLevel = args.common.nLogLevel;
    options.logFile = args.common.logFile;
    options.capture = args.capture;
    const uint64_t nCount = ParseNumber(args.count, "--count", 0, UINT64_MAX);
    const uint64_t nDurationMs = ParseNumber(args.duration, "--duration", 0, 100000000) * 1000;

    const bool bPcapToStdout = args.pcap == "-";
    if (bPcapToStdout && (args.common.bJson || args.bHex))
        throw CUsageError("--pcap - writes the capture to standard output: leave out --json and "
                          "--hex");

    auto fail = [&](const std::string& reason) {
        PrintError(reason);
        return 1;
    };
    // The capture first: a file that cannot be written is told before the link opens.
    CPcapWriter pcap;
    std::string reason;
    if (!args.pcap.empty() && !pcap.Open(args.pcap, &reason))
        return fail(reason);
    std::unique_ptr<IListing> pListing = bPcapToStdout       ? MakeQuietListing()
                                         : args.common.bJson ? MakeJsonListing(args.bHex)
                                                             : MakeTextListing(args.bHex);
    CSession session;
    if (!session.Open(options, &reason))
        return fail(reason);
    if (!args.common.bJson)
        PrintNote("monitoring " + options.link.Describe() + " (" + ProtocolName(options.eProtocol) +
                  "); Ctrl-C ends it");

    const Clock::time_point start = Clock::now();
    auto seconds = [&](Clock::time_point at) {
        return std::chrono::duration<double>(at - start).count();
    };
    // The raw view: the same bytes the channel decoded, cut into frames again.
    CPcapTap tap(pcap, options.eProtocol, options.byOrder, options.bCrc);
    std::string pcapError;
    auto drainTap = [&] {
        if (!args.bHex && !pcap.IsOpen())
            return;
        const double dNow = seconds(Clock::now());
        auto list = [&](FrameResult& frame) { pListing->Frame(frame, dNow, false, false); };
        if (pcapError.empty())
            tap.Received(session.Files(), &pcapError,
                         args.bHex ? std::function<void(FrameResult&)>(list) : nullptr);
    };

    uint64_t nPackages = 0, nEvents = 0;
    bool bPeerClosed = false;
    while (!Interrupted() && (nCount == 0 || nPackages < nCount) && pcapError.empty()) {
        if (nDurationMs != 0 && Clock::now() - start >= std::chrono::milliseconds(nDurationMs))
            break;
        Arrival arrival;
        if (!session.Arrivals().WaitNext(&arrival, 100)) {
            drainTap();
            continue;
        }
        drainTap();
        if (arrival.eKind == Arrival::EKind::Event) {
            ++nEvents;
            pListing->Event(arrival, seconds(arrival.at));
            if (arrival.dwEvent == CHANNEL_EVENT_PEER_CLOSED) {
                bPeerClosed = true;
                break;
            }
            continue;
        }
        ListedPackage package;
        package.nIndex = ++nPackages;
        package.dSeconds = seconds(arrival.at);
        package.view = ViewPackage(options.eProtocol, arrival.bytes.data(), arrival.bytes.size());
        pListing->Package(package);
    }
    drainTap();
    const double dSeconds = seconds(Clock::now());
    session.Close();
    pcap.Close();
    nlohmann::json fields{{"packages", nPackages},
                          {"events", nEvents},
                          {"seconds", dSeconds},
                          {"peer_closed", bPeerClosed}};
    if (!session.CapturePath().empty())
        fields["capture"] = session.CapturePath().string();
    std::string text = std::to_string(nPackages) + " packages, " + std::to_string(nEvents) +
                       " events in " + FormatMs(dSeconds * 1000);
    if (args.bHex) {
        fields["frames"] = tap.ReceivedTally().Totals().ToJson();
        text += "; " + std::to_string(tap.ReceivedTally().Totals().nFrames) + " frames, " +
                std::to_string(tap.ReceivedTally().Totals().nBadLength) +
                " refused for their length, " +
                std::to_string(tap.ReceivedTally().Totals().nBadCheck) + " for their check value";
    }
    if (!session.CapturePath().empty())
        text += "; capture: " + session.CapturePath().string();
    if (!args.pcap.empty()) {
        fields["pcap"] = args.pcap;
        fields["pcap_records"] = pcap.Records();
        text += "; " + std::to_string(pcap.Records()) + " frames in the pcap capture";
    }
    pListing->Summary(fields, text);
    if (!pcapError.empty()) {
        PrintError(pcapError);
        return 1;
    }
    return 0;
}

} // namespace

Command AddMonitorCommand(CCommandLine& line) {
    auto args = std::make_shared<MonitorArgs>();
    CCommand command =
        line.AddCommand("monitor", "print every package and event as it arrives, until Ctrl-C");
    AddLinkOptions(command, &args->link);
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
