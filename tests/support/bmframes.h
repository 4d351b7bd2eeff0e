// SPDX-License-Identifier: Apache-2.0
// BM frames as a board sends them, made by a codec of their own.
#ifndef PC_TESTS_BMFRAMES_H
#define PC_TESTS_BMFRAMES_H

#include "diag_bm/bmpackage.h"
#include "support/codec_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pctest {

inline std::vector<uint8_t> BmFrame(uint16_t wType, std::vector<uint8_t> payload = {}) {
    CBmPackage codec;
    BmRequest request{wType, static_cast<uint16_t>(payload.size()), payload.data()};
    DWORD dwError = 0;
    std::vector<uint8_t> frame = EncodeFrame(codec, &request, sizeof request, &dwError);
    EXPECT_EQ(dwError, DWORD(ENCODE_OK));
    return frame;
}

} // namespace pctest

#endif // PC_TESTS_BMFRAMES_H
