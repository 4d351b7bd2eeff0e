// SPDX-License-Identifier: Apache-2.0
// Reading the values of pchan's options: numbers, hex bytes, byte orders, link targets.
// Every bad value is a usage error (exit code 2) with one line that names the option.
#ifndef PCHAN_ARGS_H
#define PCHAN_ARGS_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pchan {

class CUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string ToLower(std::string text);

// Decimal or 0x-prefixed hexadecimal, within [nMin, nMax].
uint64_t ParseNumber(const std::string& text, const std::string& option, uint64_t nMin,
                     uint64_t nMax);
// Hex digits in pairs; spaces, ':' and '-' between bytes are allowed ("01 02", "01:02").
std::vector<uint8_t> ParseHex(const std::string& text, const std::string& option);

// The device's byte order: ENDIAN_BIG, ENDIAN_LITTLE or ENDIAN_DETECT.
uint8_t ParseOrder(const std::string& text, const std::string& option, bool bAllowDetect);
const char* OrderName(uint8_t byOrder);

struct TcpTarget {
    std::string host;       // as given
    bool bName = false;     // a name to resolve (ResolveIpv4), not an address
    uint32_t dwAddress = 0; // an address's, in host order as OpenArgument takes it
    uint16_t wPort = 0;
};
// HOST:PORT with an IPv4 address or a host name; an IPv6 address is refused, since
// OpenArgument holds an IPv4 address.
TcpTarget ParseTcpTarget(const std::string& text, const std::string& option);

} // namespace pchan

#endif // PCHAN_ARGS_H
