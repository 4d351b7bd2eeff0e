// pchan monitor: print every package and event as it arrives, until Ctrl-C, --count or
// --duration. With --hex the raw frames too, read back from the received-data file,
// each just before the package it became (or marked as refused).
#include "args.h"
#include "commands.h"
#include "linkopts.h"
#include "listing.h"
#include "output.h"
#include "platform.h"

#include <memory>

namespace pchan {

namespace {

struct MonitorArgs {
    CommonOptions common;
    LinkArgs link;
    ProtocolArgs protocol;
    std::string protocolName = "diag", capture, count = "0", duration = "0";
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

    std::unique_ptr<IListing> pListing =
        args.common.bJson ? MakeJsonListing(args.bHex) : MakeTextListing(args.bHex);
    CSession session;
    std::string reason;
    if (!session.Open(options, &reason)) {
        if (args.common.bJson)
            PrintJson({{"kind", "error"}, {"message", reason}});
        PrintNote(reason);
        return 1;
    }
    if (!args.common.bJson)
        PrintNote("monitoring " + options.link.Describe() + " (" + ProtocolName(options.eProtocol) +
                  "); Ctrl-C ends it");

    const Clock::time_point start = Clock::now();
    auto seconds = [&](Clock::time_point at) {
        return std::chrono::duration<double>(at - start).count();
    };
    // The raw view: the same bytes the channel decoded, cut into frames again.
    CFrameTally tap(options.eProtocol, options.byOrder, options.bCrc);
    uint64_t nTapped = 0;
    auto drainTap = [&] {
        if (!args.bHex)
            return;
        const double dNow = seconds(Clock::now());
        nTapped += session.Files().ReadData(nTapped, [&](const uint8_t* pData, size_t nSize) {
            tap.Feed(pData, nSize,
                     [&](FrameResult& frame) { pListing->Frame(frame, dNow, false); });
        });
    };

    uint64_t nPackages = 0, nEvents = 0;
    bool bPeerClosed = false;
    while (!Interrupted() && (nCount == 0 || nPackages < nCount)) {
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
    nlohmann::json fields{{"packages", nPackages},
                          {"events", nEvents},
                          {"seconds", dSeconds},
                          {"peer_closed", bPeerClosed}};
    if (!session.CapturePath().empty())
        fields["capture"] = session.CapturePath().string();
    std::string text = std::to_string(nPackages) + " packages, " + std::to_string(nEvents) +
                       " events in " + FormatMs(dSeconds * 1000);
    if (args.bHex) {
        fields["frames"] = tap.Totals().ToJson();
        text += "; " + std::to_string(tap.Totals().nFrames) + " frames, " +
                std::to_string(tap.Totals().nBadLength) + " refused for their length, " +
                std::to_string(tap.Totals().nBadCheck) + " for their check value";
    }
    if (!session.CapturePath().empty())
        text += "; capture: " + session.CapturePath().string();
    pListing->Summary(fields, text);
    return 0;
}

} // namespace

Command AddMonitorCommand(CLI::App& app) {
    auto args = std::make_shared<MonitorArgs>();
    CLI::App* pApp =
        app.add_subcommand("monitor", "print every package and event as it arrives, until Ctrl-C");
    AddLinkOptions(pApp, &args->link);
    pApp->add_option("--protocol", args->protocolName, "diag (default) or bm")
        ->type_name("diag|bm");
    AddProtocolOptions(pApp, &args->protocol, true, true);
    pApp->add_option("--count", args->count, "end after N packages")->type_name("N");
    pApp->add_option("--duration", args->duration, "end after S seconds")->type_name("S");
    pApp->add_flag("--hex", args->bHex, "the raw frames too, and whole payloads");
    AddCaptureOption(pApp, &args->capture);
    AddCommonOptions(pApp, &args->common, true);
    return Command{pApp, [args] { return RunMonitor(*args); }};
}

} // namespace pchan
