// pchan decode FILE: a raw capture (the bytes received, e.g. the library's "_Rd" data
// file or a --capture file) cut into packages, with statistics.
#include "args.h"
#include "commands.h"
#include "linkopts.h"
#include "listing.h"
#include "output.h"
#include "platform.h"

#include <cstdio>
#include <fstream>
#include <memory>

namespace pchan {

namespace {

constexpr uint64_t kProgressFrom = 4 * 1024 * 1024; // smaller files need no progress bar
constexpr size_t kChunk = 256 * 1024;

struct DecodeArgs {
    CommonOptions common;
    std::string file, protocolName = "diag", order = "big";
    bool bCrc = false, bChecksum = false, bHex = false, bQuiet = false;
};

void ShowProgress(uint64_t nDone, uint64_t nTotal) {
    const int nWidth = 40;
    const int nFilled = static_cast<int>(nTotal ? nDone * nWidth / nTotal : nWidth);
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", nFilled, "########################################",
                 nWidth - nFilled, "", static_cast<int>(nTotal ? nDone * 100 / nTotal : 100));
    std::fflush(stderr);
}

int RunDecode(const DecodeArgs& args) {
    const EProtocol eProtocol = ParseProtocol(args.protocolName, "--protocol");
    const uint8_t byOrder = ParseOrder(args.order, "--order", true);
    if (args.bCrc && eProtocol != EProtocol::Bm)
        throw CUsageError("--crc is for --protocol bm");

    std::ifstream in(args.file, std::ios::binary);
    if (!in) {
        PrintNote("cannot read " + args.file);
        return 1;
    }
    in.seekg(0, std::ios::end);
    const uint64_t nTotal = static_cast<uint64_t>(in.tellg());
    in.seekg(0);
    const bool bProgress = nTotal >= kProgressFrom && StderrIsTerminal();

    std::unique_ptr<IListing> pListing =
        args.common.bJson ? MakeJsonListing(args.bHex) : MakeTextListing(args.bHex);
    CFrameTally tally(eProtocol, byOrder, args.bCrc);
    uint64_t nIndex = 0, nDone = 0;
    std::vector<uint8_t> chunk(kChunk);
    auto onFrame = [&](FrameResult& frame) {
        if (!frame.bAccepted) {
            if (!args.bQuiet)
                pListing->Frame(frame, 0, true);
            return;
        }
        for (const Bytes& bytes : frame.packages) {
            ListedPackage package;
            package.nIndex = ++nIndex;
            package.nOffset = static_cast<int64_t>(frame.nEndOffset);
            package.view = ViewPackage(eProtocol, bytes.data(), bytes.size());
            package.pRaw = &frame.raw;
            if (!args.bQuiet)
                pListing->Package(package);
        }
    };
    while (in) {
        in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        const size_t nGot = static_cast<size_t>(in.gcount());
        if (nGot == 0)
            break;
        tally.Feed(chunk.data(), nGot, onFrame);
        nDone += nGot;
        if (bProgress)
            ShowProgress(nDone, nTotal);
    }
    if (bProgress)
        std::fputc('\n', stderr);

    const TallyTotals& totals = tally.Totals();
    nlohmann::json fields = totals.ToJson();
    fields["file"] = args.file;
    fields["protocol"] = ProtocolName(eProtocol);
    fields["order"] = OrderName(tally.LowOrder());
    fields["trailing_bytes"] = tally.Pending();
    pListing->Summary(
        fields,
        args.file + ": " + std::to_string(totals.nBytes) + " bytes, " +
            std::to_string(totals.nFrames) + " frames, " + std::to_string(totals.nPackages) +
            " packages, " + std::to_string(totals.nBadLength) + " refused for their length, " +
            std::to_string(totals.nBadCheck) + " for their check value" +
            (totals.nOtherRefused ? ", " + std::to_string(totals.nOtherRefused) + " malformed"
                                  : "") +
            "; device byte order " + OrderName(tally.LowOrder()));
    return 0;
}

} // namespace

Command AddDecodeCommand(CLI::App& app) {
    auto args = std::make_shared<DecodeArgs>();
    CLI::App* pApp = app.add_subcommand("decode", "list the packages of a raw capture file");
    pApp->add_option("file", args->file, "the capture (received bytes)")
        ->type_name("FILE")
        ->required();
    pApp->add_option("--protocol", args->protocolName, "diag (default) or bm")
        ->type_name("diag|bm");
    pApp->add_option("--order", args->order,
                     "the device's byte order: big (default), little or detect")
        ->type_name("ORDER");
    auto* pCrc = pApp->add_flag("--crc", args->bCrc, "BM: frames end with a CRC-16");
    auto* pSum = pApp->add_flag("--checksum", args->bChecksum, "BM: the checksum (default)");
    pCrc->excludes(pSum);
    pApp->add_flag("--hex", args->bHex, "whole payloads and the raw frames");
    pApp->add_flag("--stats", args->bQuiet, "only the statistics");
    AddCommonOptions(pApp, &args->common, false);
    return Command{pApp, [args] { return RunDecode(*args); }};
}

} // namespace pchan
