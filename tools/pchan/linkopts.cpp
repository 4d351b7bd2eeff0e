// SPDX-License-Identifier: Apache-2.0
#include "linkopts.h"

#include "args.h"

#include <algorithm>
#include <iterator>

namespace pchan {

namespace {

constexpr unsigned kStandardBaudRates[] = {
    50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

// Above it no serial driver goes.
constexpr uint64_t kMaxBaudRate = 20000000;

} // namespace

void AddLinkOptions(CCommand& command, LinkArgs* pArgs, const char* lpszReconnectHelp) {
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
    command
        .Option("--wait", pArgs->wait,
                "wait up to S seconds for the port or TCP endpoint to accept (default 0)")
        .TypeName("S");
    if (lpszReconnectHelp)
        command.Flag("--reconnect", pArgs->bReconnect, lpszReconnectHelp);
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
    // A number, then a rate: what no port takes at all is refused here, the rest by the
    // system when the port opens.
    const uint64_t nBaud = ParseNumber(args.baud, "--baud", 0, UINT64_MAX);
    if (nBaud < kStandardBaudRates[0] || nBaud > kMaxBaudRate)
        throw CUsageError(BaudRateRefused(std::to_string(nBaud)));
    link.nBaud = static_cast<unsigned>(nBaud);
    link.nConnectTimeoutMs =
        static_cast<unsigned>(ParseNumber(args.connectTimeout, "--connect-timeout", 1, 600000));
    link.nWaitMs = static_cast<unsigned>(ParseNumber(args.wait, "--wait", 0, 86400) * 1000);
    link.bReconnect = args.bReconnect;
    return link;
}

bool IsStandardBaudRate(unsigned nBaud) {
    return std::find(std::begin(kStandardBaudRates), std::end(kStandardBaudRates), nBaud) !=
           std::end(kStandardBaudRates);
}

std::string BaudRateRefused(const std::string& rate) {
    std::string rates;
    for (unsigned nRate : kStandardBaudRates)
        rates += (rates.empty() ? "" : ", ") + std::to_string(nRate);
    return "--baud " + rate + " is not a rate this system's serial ports take: give one of " +
           rates + " (a driver may take others)";
}

void ReadProtocolArgs(const ProtocolArgs& args, bool bDetect, ChannelOptions* pOptions) {
    pOptions->byOrder = ParseOrder(args.order, "--order", bDetect);
    pOptions->bCrc = args.bCrc;
}

} // namespace pchan
