// SPDX-License-Identifier: Apache-2.0
// A decoded package as pchan shows it: the header fields of its protocol, the payload,
// and the same in JSON. Packages come from the library with their headers in the
// user's byte order, which pchan always sets to little-endian.
#ifndef PCHAN_PACKAGE_H
#define PCHAN_PACKAGE_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pchan {

using Bytes = std::vector<uint8_t>;

enum class EProtocol { Diag, Bm };

const char* ProtocolName(EProtocol eProtocol);

struct PackageView {
    EProtocol eProtocol = EProtocol::Diag;
    Bytes bytes;           // the whole package as delivered
    bool bHeader = false;  // long enough for its header (raw-mode data is not)
    uint32_t dwSn = 0;     // Diag
    uint16_t wLength = 0;  // Diag: whole package; BM: payload with its pad byte
    uint16_t wType = 0;    // Diag: 8 bits
    uint8_t bySubtype = 0; // Diag
    size_t nPayloadAt = 0;
    size_t nPayloadSize = 0;

    bool IsMarked() const; // BM: first field 0x00FF, never an answer
};

PackageView ViewPackage(EProtocol eProtocol, const uint8_t* pData, size_t nSize);

// "01 02 03"; past nMax bytes "... (N bytes)".
std::string Hex(const uint8_t* pData, size_t nSize, size_t nMax = SIZE_MAX);
std::string HexCompact(const uint8_t* pData, size_t nSize);
inline std::string Hex(const Bytes& bytes, size_t nMax = SIZE_MAX) {
    return Hex(bytes.data(), bytes.size(), nMax);
}
std::string Hex2(unsigned nValue); // "0x3B"
std::string Hex4(unsigned nValue); // "0x00FF"

// One line: the header fields and the payload (cut after nMaxPayload bytes).
std::string Describe(const PackageView& view, size_t nMaxPayload = 32);
nlohmann::json ToJson(const PackageView& view);

std::string FormatMs(double dMs);

} // namespace pchan

#endif // PCHAN_PACKAGE_H
