// SPDX-License-Identifier: Apache-2.0
// Diag frames as a board sends them (big-endian header, the channel's default low-level
// order), and the small helpers the channel tests share around them.
#ifndef PC_TESTS_DIAGFRAMES_H
#define PC_TESTS_DIAGFRAMES_H

#include "packagebuffer.h"
#include "support/codec_test_util.h"

#include <cstdint>
#include <vector>

namespace pctest {

// 0x7E, the escaped header and payload, 0x7E. nLengthField other than -1 puts that number
// in the length field instead of the true length (a frame the decoder must refuse).
inline std::vector<uint8_t> DiagFrame(uint32_t dwSn, uint8_t byType, uint8_t bySubtype,
                                      const std::vector<uint8_t>& payload = {},
                                      int nLengthField = -1) {
    std::vector<uint8_t> package = {uint8_t(dwSn >> 24), uint8_t(dwSn >> 16), uint8_t(dwSn >> 8),
                                    uint8_t(dwSn)};
    uint16_t wLength = static_cast<uint16_t>(nLengthField >= 0 ? nLengthField : payload.size() + 8);
    package.push_back(uint8_t(wLength >> 8));
    package.push_back(uint8_t(wLength));
    package.push_back(byType);
    package.push_back(bySubtype);
    Append(package, payload);
    return Frame(package);
}

// The payload of a Diag package as the channel hands it out (after the 8-byte header).
inline std::vector<uint8_t> DiagPayload(const PackageBuffer* pPackage) {
    if (!pPackage || pPackage->dwSize < 8)
        return {};
    return std::vector<uint8_t>(pPackage->lpData + 8, pPackage->lpData + pPackage->dwSize);
}

} // namespace pctest

#endif // PC_TESTS_DIAGFRAMES_H
