// SPDX-License-Identifier: Apache-2.0
// pchan decode FILE: a raw capture (the bytes received, e.g. the library's "_Rd" data
// file or a --capture file) cut into packages, with statistics; --sent FILE does the same
// for the bytes written to the device (the "_Wt" data file), with a codec of its own.
// --pcap writes every frame of both to a capture; the files carry no times, so records
// are stamped 0 and keep their offset in the file. Without --order the files tell the
// device's byte order: the first frame that only one order reads right decides it for all.
#include "args.h"
#include "commands.h"
#include "interrupt.h"
#include "linkopts.h"
#include "listing.h"
#include "output.h"
#include "pcapfile.h"
#include "platform.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace pchan {

namespace {

constexpr uint64_t kProgressFrom = 4 * 1024 * 1024; // smaller files need no progress bar
constexpr size_t kChunk = 256 * 1024;

struct DecodeArgs {
    CommonOptions common;
    std::string file, sent, pcap, protocolName = "diag", order;
    bool bCrc = false, bChecksum = false, bHex = false, bQuiet = false;
};

void ShowProgress(uint64_t nDone, uint64_t nTotal) {
    const int nWidth = 40;
    const int nFilled = static_cast<int>(nTotal ? nDone * nWidth / nTotal : nWidth);
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", nFilled, "########################################",
                 nWidth - nFilled, "", static_cast<int>(nTotal ? nDone * 100 / nTotal : 100));
    std::fflush(stderr);
}

// Only a regular file ends: a device (/dev/zero) or a pipe may be read for ever. False, with
// the reason told, for what is no capture file.
bool IsCaptureFile(const std::string& file) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    if (std::filesystem::is_directory(status)) {
        PrintError(file + " is a directory, not a capture file");
        return false;
    }
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        PrintError(file + " is not a regular file (a device or a pipe?): decode reads files");
        return false;
    }
    return true;
}

// The byte order the files' frames tell, as a channel learning it would decide: the first
// frame that only one order reads right. ENDIAN_DETECT when no frame tells.
uint8_t LearnOrder(const std::vector<std::string>& files, EProtocol eProtocol, bool bCrc) {
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        CFrameTally tally(eProtocol, ENDIAN_DETECT, bCrc);
        std::vector<uint8_t> chunk(kChunk);
        while (in && tally.LowOrder() == ENDIAN_DETECT && !Interrupted()) {
            in.read(reinterpret_cast<char*>(chunk.data()),
                    static_cast<std::streamsize>(chunk.size()));
            const size_t nGot = static_cast<size_t>(in.gcount());
            if (nGot == 0)
                break;
            tally.Feed(chunk.data(), nGot, nullptr);
        }
        if (tally.LowOrder() != ENDIAN_DETECT)
            return tally.LowOrder();
    }
    return ENDIAN_DETECT;
}

class CDecoder {
public:
    CDecoder(const DecodeArgs& args, uint8_t byOrder, const char* lpszOrderFrom, IListing& listing,
             CPcapWriter& pcap)
        : m_Args(args), m_eProtocol(ParseProtocol(args.protocolName, "--protocol")),
          m_byOrder(byOrder), m_lpszOrderFrom(lpszOrderFrom), m_Listing(listing), m_Pcap(pcap) {}

    // Lists one file's packages and its summary; false (with a note) when it cannot be
    // read or the capture cannot be written.
    bool Run(const std::string& file, EDirection eDirection) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            PrintError("cannot read " + file);
            return false;
        }
        in.seekg(0, std::ios::end);
        const uint64_t nTotal = static_cast<uint64_t>(in.tellg());
        in.seekg(0);
        const bool bProgress = nTotal >= kProgressFrom && StderrIsTerminal();
        const bool bSent = eDirection == EDirection::ToDevice;

        CFrameTally tally(m_eProtocol, m_byOrder, m_Args.bCrc);
        CaptureRecord record;
        record.eDirection = eDirection;
        record.eProtocol = m_eProtocol;
        record.bCrc = m_Args.bCrc;
        std::string pcapError;
        uint64_t nIndex = 0, nDone = 0;
        auto onFrame = [&](FrameResult& frame) {
            if (m_Pcap.IsOpen() && pcapError.empty()) {
                record.byOrder = tally.LowOrder();
                record.pFrame = &frame;
                m_Pcap.Write(record, &pcapError);
            }
            if (m_Args.bQuiet)
                return;
            if (!frame.bAccepted) {
                m_Listing.Frame(frame, 0, true, bSent);
                return;
            }
            for (const Bytes& bytes : frame.packages) {
                ListedPackage package;
                package.nIndex = ++nIndex;
                package.nOffset = static_cast<int64_t>(frame.nEndOffset);
                package.view = ViewPackage(m_eProtocol, bytes.data(), bytes.size());
                package.pRaw = &frame.raw;
                package.bSent = bSent;
                m_Listing.Package(package);
            }
        };
        std::vector<uint8_t> chunk(kChunk);
        while (in && pcapError.empty() && !Interrupted()) {
            in.read(reinterpret_cast<char*>(chunk.data()),
                    static_cast<std::streamsize>(chunk.size()));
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
        if (!pcapError.empty()) {
            PrintError(pcapError);
            return false;
        }
        Summarise(file, bSent, tally, Interrupted() ? nDone : UINT64_MAX);
        if (Interrupted()) {
            PrintError("interrupted after " + Plural(nDone, "byte", "bytes") + " of " + file);
            return false;
        }
        return true;
    }

private:
    // nInterruptedAt: where reading stopped at an interrupt, UINT64_MAX after the whole file.
    void Summarise(const std::string& file, bool bSent, const CFrameTally& tally,
                   uint64_t nInterruptedAt) {
        const TallyTotals& totals = tally.Totals();
        const bool bInterrupted = nInterruptedAt != UINT64_MAX;
        // Bytes after the last frame's end that no flag closed: the capture stopped in the
        // middle of a frame (or the device sent half of one).
        const bool bCut = tally.Pending() != 0 && !bInterrupted;
        nlohmann::json fields = totals.ToJson();
        fields["file"] = file;
        fields["direction"] = bSent ? "sent" : "received";
        fields["protocol"] = ProtocolName(m_eProtocol);
        fields["order"] = OrderName(tally.LowOrder());
        fields["order_from"] = m_lpszOrderFrom;
        fields["trailing_bytes"] = tally.Pending();
        fields["ends_inside_frame"] = bCut;
        fields["interrupted"] = bInterrupted;
        if (m_Pcap.IsOpen())
            fields["pcap_records"] = m_Pcap.Records();
        std::string text =
            std::string(bSent ? "sent " : "") + file + ": " +
            Plural(totals.nBytes, "byte", "bytes") + ", " +
            Plural(totals.nFrames, "frame", "frames") + ", " +
            Plural(totals.nPackages, "package", "packages") + ", " +
            std::to_string(totals.nBadLength) + " refused for their length, " +
            std::to_string(totals.nBadCheck) + " for their check value" +
            (totals.nOtherRefused ? ", " + std::to_string(totals.nOtherRefused) + " malformed"
                                  : "") +
            "; device byte order " + OrderName(tally.LowOrder()) + OrderNote();
        if (bCut)
            text += "; the file ends inside a frame: its last " +
                    Plural(tally.Pending(), "byte is", "bytes are") + " no whole frame";
        if (bInterrupted)
            text += "; interrupted, the rest of the file was not read";
        m_Listing.Summary(fields, text);
    }

    std::string OrderNote() const {
        if (std::string(m_lpszOrderFrom) == "file")
            return " (told by the file)";
        if (std::string(m_lpszOrderFrom) == "default")
            return " (no frame tells the order: give --order)";
        return "";
    }

    const DecodeArgs& m_Args;
    EProtocol m_eProtocol;
    uint8_t m_byOrder;
    const char* m_lpszOrderFrom; // "option", "file" or "default"
    IListing& m_Listing;
    CPcapWriter& m_Pcap;
};

int RunDecode(const DecodeArgs& args) {
    const EProtocol eProtocol = ParseProtocol(args.protocolName, "--protocol");
    if (args.bCrc && eProtocol != EProtocol::Bm)
        throw CUsageError("--crc is for --protocol bm");
    if (args.file.empty() && args.sent.empty())
        throw CUsageError("give the bytes received (FILE), the bytes sent (--sent FILE) or both");
    const bool bPcapToStdout = args.pcap == "-";
    if (bPcapToStdout && (args.common.bJson || args.bHex))
        throw CUsageError("--pcap - writes the capture to standard output: leave out --json and "
                          "--hex");

    for (const std::string& file : {args.file, args.sent}) {
        if (!file.empty() && !IsCaptureFile(file))
            return 1;
    }
    std::unique_ptr<IListing> pListing = bPcapToStdout       ? MakeQuietListing()
                                         : args.common.bJson ? MakeJsonListing(args.bHex)
                                                             : MakeTextListing(args.bHex);
    uint8_t byOrder = ENDIAN_BIG;
    const char* lpszOrderFrom = "option";
    if (!args.order.empty()) {
        byOrder = ParseOrder(args.order, "--order", true);
    } else {
        std::vector<std::string> files;
        for (const std::string& file : {args.file, args.sent}) {
            if (!file.empty())
                files.push_back(file);
        }
        byOrder = LearnOrder(files, eProtocol, args.bCrc);
        lpszOrderFrom = "file";
        if (byOrder == ENDIAN_DETECT) {
            byOrder = ENDIAN_BIG; // the library's own default
            lpszOrderFrom = "default";
        }
    }
    CPcapWriter pcap;
    CDecoder decoder(args, byOrder, lpszOrderFrom, *pListing, pcap);
    std::string error;
    if (!args.pcap.empty() && !pcap.Open(args.pcap, &error)) {
        PrintError(error);
        return 1;
    }
    if (!args.file.empty() && !decoder.Run(args.file, EDirection::FromDevice))
        return 1;
    if (!args.sent.empty() && !decoder.Run(args.sent, EDirection::ToDevice))
        return 1;
    pcap.Close();
    return 0;
}

} // namespace

Command AddDecodeCommand(CCommandLine& line) {
    auto args = std::make_shared<DecodeArgs>();
    CCommand command = line.AddCommand("decode", "list the packages of a raw capture file");
    command.Option("file", args->file, "the bytes received (a \"_Rd\" data file, a --capture)")
        .TypeName("FILE");
    command.Option("--sent", args->sent, "the bytes sent to the device (a \"_Wt\" data file)")
        .TypeName("FILE");
    command.Option("--protocol", args->protocolName, "diag (default) or bm").TypeName("diag|bm");
    command
        .Option("--order", args->order,
                "the device's byte order: big, little or detect (default: the files tell it; "
                "big when no frame does)")
        .TypeName("ORDER");
    COption crc = command.Flag("--crc", args->bCrc, "BM: frames end with a CRC-16");
    COption sum = command.Flag("--checksum", args->bChecksum, "BM: the checksum (default)");
    crc.Excludes(sum);
    command.Flag("--hex", args->bHex, "whole payloads and the raw frames");
    command.Flag("--stats", args->bQuiet, "only the statistics");
    AddPcapOption(command, &args->pcap);
    AddCommonOptions(command, &args->common, false);
    return Command{command, [args] { return RunDecode(*args); }};
}

} // namespace pchan
