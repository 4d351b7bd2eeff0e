// SPDX-License-Identifier: Apache-2.0
// pchan proxy: share one device among many programs (proxy.h).
#include "args.h"
#include "commands.h"
#include "linkopts.h"
#include "proxy.h"

#include <memory>

namespace pchan {

namespace {

struct ProxyArgs {
    CommonOptions common;
    LinkArgs link;
    ProtocolArgs protocol;
    std::string protocolName = "diag", listen, backlog = "1048576", answerTimeout, pcap;
    std::string every = "10", duration = "0", sessions = "0";
    std::vector<std::string> allow;
    bool bReconnect = false, bStats = false, bVerbose = false;
};

int Proxy(const ProxyArgs& args) {
    ProxyConfig config;
    ChannelOptions& device = config.device;
    device.eProtocol = ParseProtocol(args.protocolName, "--protocol");
    device.link = ReadLinkArgs(args.link);
    const bool bDiag = device.eProtocol == EProtocol::Diag;
    ReadProtocolArgs(args.protocol, bDiag, &device);
    if (args.protocol.bCrc && bDiag)
        throw CUsageError("--crc is for --protocol bm");
    device.nLogLevel = args.common.nLogLevel;
    device.logFile = args.common.logFile;
    config.listen = ParseListen(args.listen, "--listen");
    for (const std::string& allow : args.allow)
        config.allow.push_back(ParseAllow(allow, "--allow"));
    config.nBacklogBytes =
        static_cast<size_t>(ParseNumber(args.backlog, "--backlog", 1024, 1024ull * 1024 * 1024));
    if (!args.answerTimeout.empty())
        config.nAnswerTimeoutMs =
            static_cast<unsigned>(ParseNumber(args.answerTimeout, "--answer-timeout", 1, 3600000));
    config.bReconnect = args.bReconnect;
    config.pcap = args.pcap;
    config.bJson = args.common.bJson;
    config.bStats = args.bStats;
    if (args.bVerbose)
        config.nEverySeconds = static_cast<unsigned>(ParseNumber(args.every, "--every", 1, 86400));
    config.nDurationMs = ParseNumber(args.duration, "--duration", 0, 100000000) * 1000;
    config.nSessions = ParseNumber(args.sessions, "--sessions", 0, 1000000000);
    if (config.pcap == "-")
        throw CUsageError("--pcap - : the proxy's log goes to standard output; give a file");
    return RunProxy(config);
}

} // namespace

Command AddProxyCommand(CCommandLine& line) {
    auto args = std::make_shared<ProxyArgs>();
    CCommand command = line.AddCommand("proxy", "share one device among many programs over TCP");
    AddLinkOptions(command, &args->link);
    command.Option("--protocol", args->protocolName, "diag (default) or bm").TypeName("diag|bm");
    AddProtocolOptions(command, &args->protocol, true, true);
    command
        .Option("--listen", args->listen,
                "where clients connect: PORT (on 127.0.0.1) or ADDR:PORT; port 0 picks one")
        .TypeName("[ADDR:]PORT")
        .Required();
    command
        .Option("--allow", args->allow,
                "only peers in this network may connect: ADDR/BITS, ADDR/MASK or ADDR (again "
                "for more)")
        .TypeName("ADDR/MASK");
    command
        .Option("--backlog", args->backlog,
                "a client whose unread bytes pass this is dropped (default 1048576)")
        .TypeName("BYTES");
    command
        .Option("--answer-timeout", args->answerTimeout,
                "ms a request waits for (each package of) its answer before the proxy gives it "
                "up (default 10000 Diag, 2000 BM)")
        .TypeName("MS");
    command.Flag("--reconnect", args->bReconnect,
                 "when the device goes away, wait for it and take clients again");
    command
        .Option("--pcap", args->pcap,
                "write every frame to and from the device to a pcap capture, with its client")
        .TypeName("FILE");
    command.Flag("--stats", args->bStats, "the statistics when the proxy ends");
    command.Flag("-v,--verbose", args->bVerbose, "a statistics line every --every seconds");
    command.Option("--every", args->every, "seconds between statistics lines (default 10)")
        .TypeName("S");
    command.Option("--duration", args->duration, "end after S seconds").TypeName("S");
    command.Option("--sessions", args->sessions, "end once N clients have come and gone")
        .TypeName("N");
    AddCommonOptions(command, &args->common, true);
    return Command{command, [args] { return Proxy(*args); }};
}

} // namespace pchan
