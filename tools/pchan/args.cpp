// SPDX-License-Identifier: Apache-2.0
#include "args.h"

#include "protochan.h"

#include <cctype>

namespace pchan {

namespace {

int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

} // namespace

std::string ToLower(std::string text) {
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

uint64_t ParseNumber(const std::string& text, const std::string& option, uint64_t nMin,
                     uint64_t nMax) {
    const std::string bad = "bad number '" + text + "' for " + option;
    size_t i = 0;
    unsigned nBase = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        nBase = 16;
        i = 2;
    }
    if (i >= text.size())
        throw CUsageError(bad);
    uint64_t nValue = 0;
    for (; i < text.size(); ++i) {
        const int nDigit = HexDigit(text[i]);
        if (nDigit < 0 || static_cast<unsigned>(nDigit) >= nBase)
            throw CUsageError(bad);
        if (nValue > (UINT64_MAX - static_cast<unsigned>(nDigit)) / nBase)
            throw CUsageError(bad + " (too large)");
        nValue = nValue * nBase + static_cast<unsigned>(nDigit);
    }
    if (nValue < nMin || nValue > nMax)
        throw CUsageError(option + " must be between " + std::to_string(nMin) + " and " +
                          std::to_string(nMax) + ", not " + text);
    return nValue;
}

std::vector<uint8_t> ParseHex(const std::string& text, const std::string& option) {
    std::vector<uint8_t> bytes;
    int nHigh = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == ' ' || ch == ':' || ch == '-') {
            if (nHigh >= 0)
                throw CUsageError("bad hex for " + option + ": odd digit before position " +
                                  std::to_string(i + 1));
            continue;
        }
        const int nDigit = HexDigit(ch);
        if (nDigit < 0)
            throw CUsageError("bad hex for " + option + ": '" + std::string(1, ch) +
                              "' at position " + std::to_string(i + 1));
        if (nHigh < 0) {
            nHigh = nDigit;
        } else {
            bytes.push_back(static_cast<uint8_t>(nHigh << 4 | nDigit));
            nHigh = -1;
        }
    }
    if (nHigh >= 0)
        throw CUsageError("bad hex for " + option + ": odd number of digits");
    return bytes;
}

uint8_t ParseOrder(const std::string& text, const std::string& option, bool bAllowDetect) {
    const std::string value = ToLower(text);
    if (value == "big" || value == "be")
        return ENDIAN_BIG;
    if (value == "little" || value == "le")
        return ENDIAN_LITTLE;
    if (bAllowDetect && value == "detect")
        return ENDIAN_DETECT;
    throw CUsageError("bad byte order '" + text + "' for " + option + ": give big, little" +
                      (bAllowDetect ? " or detect" : ""));
}

const char* OrderName(uint8_t byOrder) {
    switch (byOrder) {
    case ENDIAN_LITTLE:
        return "little-endian";
    case ENDIAN_BIG:
        return "big-endian";
    default:
        return "not yet known";
    }
}

TcpTarget ParseTcpTarget(const std::string& text, const std::string& option) {
    const size_t nColon = text.rfind(':');
    if (nColon == std::string::npos || nColon == 0)
        throw CUsageError("bad target '" + text + "' for " + option + ": give HOST:PORT");
    TcpTarget target;
    target.host = text.substr(0, nColon);
    if (target.host.find(':') != std::string::npos || target.host.front() == '[')
        throw CUsageError("bad host '" + target.host + "' for " + option +
                          ": the library connects over IPv4; give an IPv4 address or name");
    target.wPort =
        static_cast<uint16_t>(ParseNumber(text.substr(nColon + 1), option + " (port)", 1, 65535));
    const std::string& host = target.host;
    if (host.find_first_not_of("0123456789.") != std::string::npos) {
        // A name: letters, digits, '-', '_' and dots, resolved when the link opens.
        for (char ch : host) {
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' &&
                ch != '.')
                throw CUsageError("bad host '" + host + "' for " + option +
                                  ": give an IPv4 address (a.b.c.d) or a host name");
        }
        target.bName = true;
        return target;
    }
    uint32_t dwAddress = 0;
    size_t nPos = 0;
    for (int nPart = 0; nPart < 4; ++nPart) {
        size_t nEnd = nPos;
        while (nEnd < host.size() && std::isdigit(static_cast<unsigned char>(host[nEnd])))
            ++nEnd;
        const bool bLast = nPart == 3;
        if (nEnd == nPos || nEnd - nPos > 3 || (bLast ? nEnd != host.size() : host[nEnd] != '.'))
            throw CUsageError("bad host '" + target.host + "' for " + option +
                              ": give an IPv4 address (a.b.c.d) or a host name");
        const unsigned nValue = static_cast<unsigned>(std::stoul(host.substr(nPos, nEnd - nPos)));
        if (nValue > 255)
            throw CUsageError("bad host '" + target.host + "' for " + option +
                              ": each part of an IPv4 address is at most 255");
        dwAddress = dwAddress << 8 | nValue;
        nPos = nEnd + 1;
    }
    target.dwAddress = dwAddress;
    return target;
}

} // namespace pchan
