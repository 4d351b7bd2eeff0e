#include "linkopts.h"

#include "args.h"

namespace pchan {

void AddLinkOptions(CCommand& command, LinkArgs* pArgs) {
    COption tcp = command.Option("--tcp", pArgs->tcp, "the device's TCP address, HOST:PORT")
                      .TypeName("HOST:PORT");
    COption serial =
        command.Option("--serial", pArgs->serial, "the device's serial port: a path, or COMn")
            .TypeName("PATH|COMn");
    tcp.Excludes(serial);
    command.Option("--baud", pArgs->baud, "serial baud rate (default 115200)").TypeName("N");
    command
        .Option("--connect-timeout", pArgs->connectTimeout,
                "TCP connect time-out in ms (default 3000)")
        .TypeName("MS");
}

void AddProtocolOptions(CCommand& command, ProtocolArgs* pArgs, bool bBm, bool bDetect) {
    command
        .Option("--order", pArgs->order,
                bDetect ? "the device's byte order: big (default), little or detect"
                        : "the device's byte order: big (default) or little")
        .TypeName("ORDER");
    if (!bBm)
        return;
    COption crc = command.Flag("--crc", pArgs->bCrc, "frames end with a CRC-16");
    COption sum = command.Flag("--checksum", pArgs->bChecksum,
                               "frames end with the ones'-complement checksum (default)");
    crc.Excludes(sum);
}

void AddCaptureOption(CCommand& command, std::string* pCapture) {
    command
        .Option("--capture", *pCapture,
                "keep every byte received in FILE (pchan decode reads it back)")
        .TypeName("FILE");
}

void AddPcapOption(CCommand& command, std::string* pPcap, bool bStdout) {
    command
        .Option("--pcap", *pPcap,
                bStdout ? "write every frame to a pcap capture for Wireshark (- : standard output)"
                        : "write every frame, both ways, to a pcap capture for Wireshark")
        .TypeName("FILE");
}

EProtocol ParseProtocol(const std::string& text, const std::string& option) {
    const std::string value = ToLower(text);
    if (value == "diag")
        return EProtocol::Diag;
    if (value == "bm")
        return EProtocol::Bm;
    throw CUsageError("bad protocol '" + text + "' for " + option + ": give diag or bm");
}

LinkOptions ReadLinkArgs(const LinkArgs& args) {
    if (args.tcp.empty() && args.serial.empty())
        throw CUsageError("name the device's link: --tcp HOST:PORT or --serial PATH");
    LinkOptions link;
    link.tcp = args.tcp;
    link.serial = args.serial;
    if (!link.tcp.empty())
        ParseTcpTarget(link.tcp, "--tcp"); // reports a bad target before anything opens
    link.nBaud = static_cast<unsigned>(ParseNumber(args.baud, "--baud", 50, 20000000));
    link.nConnectTimeoutMs =
        static_cast<unsigned>(ParseNumber(args.connectTimeout, "--connect-timeout", 1, 600000));
    return link;
}

void ReadProtocolArgs(const ProtocolArgs& args, bool bDetect, ChannelOptions* pOptions) {
    pOptions->byOrder = ParseOrder(args.order, "--order", bDetect);
    pOptions->bCrc = args.bCrc;
}

} // namespace pchan
