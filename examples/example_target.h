// SPDX-License-Identifier: Apache-2.0
// What the examples share: the link named on the command line, and a hex dump.
//
//   --tcp HOST:PORT       a device (or simulator) listening on TCP; HOST is an IPv4
//                         address such as 127.0.0.1, or localhost
//   --serial PATH         a serial port: /dev/ttyUSB0, /dev/pts/3, \\.\COM3
//   --baud N              the serial port's baud rate (115200 unless given)
#ifndef PROTOCHAN_EXAMPLE_TARGET_H
#define PROTOCHAN_EXAMPLE_TARGET_H

#include "protochan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Fills *pTarget from argv; prints the usage and returns false when no link is named.
// Options other than the link's are left to the caller (pszExtra names them for the usage).
inline bool ParseTarget(int argc, char** argv, OpenArgument* pTarget, const char* pszExtra = "") {
    *pTarget = OpenArgument{};
    pTarget->nChannelType = -1;
    DWORD dwBaud = 115200;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--tcp") == 0) {
            unsigned a = 127, b = 0, c = 0, d = 1, nPort = 0;
            const char* pszHost = argv[++i];
            bool bLocal = std::strncmp(pszHost, "localhost:", 10) == 0;
            if (bLocal ? std::sscanf(pszHost + 10, "%u", &nPort) != 1
                       : std::sscanf(pszHost, "%u.%u.%u.%u:%u", &a, &b, &c, &d, &nPort) != 5)
                break;
            if (a > 255 || b > 255 || c > 255 || d > 255 || nPort == 0 || nPort > 65535)
                break;
            pTarget->nChannelType = CHANNEL_TYPE_SOCKET;
            pTarget->dwAddress = (a << 24) | (b << 16) | (c << 8) | d; // host order
            pTarget->dwPortNum = nPort;
        } else if (std::strcmp(argv[i], "--serial") == 0) {
            pTarget->nChannelType = CHANNEL_TYPE_UART;
            pTarget->lpszDevicePath = argv[++i];
        } else if (std::strcmp(argv[i], "--baud") == 0) {
            dwBaud = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
        }
    }
    // A serial port is named by its path, which only an extended record carries.
    if (pTarget->nChannelType == CHANNEL_TYPE_UART) {
        pTarget->dwBaudrate = dwBaud;
        pTarget->nChannelType |= CHANNEL_TYPE_EXTENDED;
    }
    if (pTarget->nChannelType < 0) {
        std::fprintf(stderr, "usage: %s (--tcp HOST:PORT | --serial PATH [--baud N])%s\n", argv[0],
                     pszExtra);
        return false;
    }
    return true;
}

// The value of "--name N" in argv, or nDefault.
inline unsigned OptionValue(int argc, char** argv, const char* pszName, unsigned nDefault) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], pszName) == 0)
            return static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0));
    }
    return nDefault;
}

inline void PrintHex(const char* pszLabel, const BYTE* pData, DWORD dwSize) {
    std::printf("%s (%u bytes):", pszLabel, unsigned(dwSize));
    for (DWORD i = 0; i < dwSize; ++i)
        std::printf(" %02X", pData[i]);
    std::printf("\n");
}

// Decoded packages carry their header fields in the user's byte order, little-endian
// unless PROP_ENDIAN's high byte says otherwise.
inline DWORD ReadLe32(const BYTE* p) {
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}
inline WORD ReadLe16(const BYTE* p) {
    return WORD(p[0] | p[1] << 8);
}

// One Diag package: header fields, then the payload.
inline void PrintDiagPackage(const PackageBuffer* pPackage) {
    if (pPackage->dwSize < 8) {
        PrintHex("short package", pPackage->lpData, pPackage->dwSize);
        return;
    }
    const BYTE* p = pPackage->lpData;
    std::printf("sn %u, length %u, type 0x%02X, subtype %u; ", unsigned(ReadLe32(p)),
                unsigned(ReadLe16(p + 4)), p[6], p[7]);
    PrintHex("payload", p + 8, pPackage->dwSize - 8);
}

#endif // PROTOCHAN_EXAMPLE_TARGET_H
