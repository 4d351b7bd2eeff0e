// SPDX-License-Identifier: Apache-2.0
// The options that name a link (--tcp, --serial, --baud, --connect-timeout) and the
// device's protocol settings (--order, --crc/--checksum), shared by the commands that
// open a channel.
#ifndef PCHAN_LINKOPTS_H
#define PCHAN_LINKOPTS_H

#include "commands.h"
#include "session.h"

namespace pchan {

struct LinkArgs {
    std::string tcp, serial, baud = "115200", connectTimeout = "3000", wait = "0";
    bool bReconnect = false;
};

struct ProtocolArgs {
    std::string order = "big";
    bool bCrc = false;
    bool bChecksum = false;
};

// With bReconnect, --reconnect too (what reconnecting means is the command's: say it in
// reconnectHelp).
void AddLinkOptions(CCommand& command, LinkArgs* pArgs, const char* lpszReconnectHelp = nullptr);
// bBm adds --crc/--checksum; bDetect allows --order detect.
void AddProtocolOptions(CCommand& command, ProtocolArgs* pArgs, bool bBm, bool bDetect);
// --capture FILE.
void AddCaptureOption(CCommand& command, std::string* pCapture);
// --pcap FILE (or, with bStdout, - for standard output).
void AddPcapOption(CCommand& command, std::string* pPcap, bool bStdout = true);

// "diag" or "bm".
EProtocol ParseProtocol(const std::string& text, const std::string& option);

LinkOptions ReadLinkArgs(const LinkArgs& args);

// The rates that every system's serial ports take; a driver may take others.
bool IsStandardBaudRate(unsigned nBaud);
// The usage error for a rate the system refused at Open, with the standard rates.
std::string BaudRateRefused(const std::string& rate);
// Fills the protocol fields of the channel options.
void ReadProtocolArgs(const ProtocolArgs& args, bool bDetect, ChannelOptions* pOptions);

} // namespace pchan

#endif // PCHAN_LINKOPTS_H
