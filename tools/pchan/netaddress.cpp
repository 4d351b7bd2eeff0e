// SPDX-License-Identifier: Apache-2.0
#include "netaddress.h"

#include "args.h"

namespace pchan {

namespace {

// The system's own reading of a dotted quad is not used: it takes "1.2" and octal parts.
bool ParseAddress(const std::string& text, uint32_t* pdwAddress) {
    uint32_t dwAddress = 0;
    size_t nPos = 0;
    for (int nPart = 0; nPart < 4; ++nPart) {
        size_t nEnd = nPos;
        unsigned nValue = 0;
        while (nEnd < text.size() && text[nEnd] >= '0' && text[nEnd] <= '9' && nEnd - nPos < 3)
            nValue = nValue * 10 + static_cast<unsigned>(text[nEnd++] - '0');
        const bool bLast = nPart == 3;
        if (nEnd == nPos || nValue > 255 || (bLast ? nEnd != text.size() : text[nEnd] != '.'))
            return false;
        dwAddress = dwAddress << 8 | nValue;
        nPos = nEnd + 1;
    }
    *pdwAddress = dwAddress;
    return true;
}

} // namespace

std::string AddressText(uint32_t dwAddress) {
    return std::to_string(dwAddress >> 24) + "." + std::to_string((dwAddress >> 16) & 0xFF) + "." +
           std::to_string((dwAddress >> 8) & 0xFF) + "." + std::to_string(dwAddress & 0xFF);
}

std::string Endpoint::Text() const {
    return AddressText(dwAddress) + ":" + std::to_string(wPort);
}

Endpoint ParseListen(const std::string& text, const std::string& option) {
    Endpoint where{0x7F000001, 0};
    const size_t nColon = text.rfind(':');
    std::string port = text;
    if (nColon != std::string::npos) {
        const std::string address = text.substr(0, nColon);
        if (ToLower(address) != "localhost" && !ParseAddress(address, &where.dwAddress))
            throw CUsageError("bad address '" + address + "' for " + option +
                              ": give an IPv4 address (a.b.c.d), as in 0.0.0.0:5000");
        port = text.substr(nColon + 1);
    }
    where.wPort = static_cast<uint16_t>(ParseNumber(port, option + " (port)", 0, 65535));
    return where;
}

AllowRule ParseAllow(const std::string& text, const std::string& option) {
    AllowRule rule;
    rule.text = text;
    const size_t nSlash = text.find('/');
    const std::string address = text.substr(0, nSlash);
    const std::string bad = "bad network '" + text + "' for " + option +
                            ": give ADDR/BITS (192.168.1.0/24), ADDR/MASK or an address";
    if (!ParseAddress(address, &rule.dwAddress))
        throw CUsageError(bad);
    if (nSlash != std::string::npos) {
        const std::string mask = text.substr(nSlash + 1);
        if (mask.find('.') != std::string::npos) {
            if (!ParseAddress(mask, &rule.dwMask))
                throw CUsageError(bad);
            // A mask is ones, then zeros.
            if ((~rule.dwMask & (~rule.dwMask + 1)) != 0)
                throw CUsageError(bad + " (the mask's ones must come first)");
        } else {
            const uint64_t nBits = ParseNumber(mask, option + " (prefix length)", 0, 32);
            rule.dwMask = nBits == 0 ? 0 : static_cast<uint32_t>(0xFFFFFFFFull << (32 - nBits));
        }
    }
    rule.dwAddress &= rule.dwMask;
    return rule;
}

} // namespace pchan
