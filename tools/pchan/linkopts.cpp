#include "linkopts.h"

#include "args.h"

namespace pchan {

void AddLinkOptions(CLI::App* pApp, LinkArgs* pArgs) {
    auto* pTcp = pApp->add_option("--tcp", pArgs->tcp, "the device's TCP address, HOST:PORT")
                     ->type_name("HOST:PORT");
    auto* pSerial =
        pApp->add_option("--serial", pArgs->serial, "the device's serial port: a path, or COMn")
            ->type_name("PATH|COMn");
    pTcp->excludes(pSerial);
    pApp->add_option("--baud", pArgs->baud, "serial baud rate (default 115200)")->type_name("N");
    pApp->add_option("--connect-timeout", pArgs->connectTimeout,
                     "TCP connect time-out in ms (default 3000)")
        ->type_name("MS");
}

void AddProtocolOptions(CLI::App* pApp, ProtocolArgs* pArgs, bool bBm, bool bDetect) {
    pApp->add_option("--order", pArgs->order,
                     bDetect ? "the device's byte order: big (default), little or detect"
                             : "the device's byte order: big (default) or little")
        ->type_name("ORDER");
    if (!bBm)
        return;
    auto* pCrc = pApp->add_flag("--crc", pArgs->bCrc, "frames end with a CRC-16");
    auto* pSum = pApp->add_flag("--checksum", pArgs->bChecksum,
                                "frames end with the ones'-complement checksum (default)");
    pCrc->excludes(pSum);
}

void AddCaptureOption(CLI::App* pApp, std::string* pCapture) {
    pApp->add_option("--capture", *pCapture,
                     "keep every byte received in FILE (pchan decode reads it back)")
        ->type_name("FILE");
}

void AddPcapOption(CLI::App* pApp, std::string* pPcap) {
    pApp->add_option("--pcap", *pPcap,
                     "write every frame to a pcap capture for Wireshark (- : standard output)")
        ->type_name("FILE");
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
