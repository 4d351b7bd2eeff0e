// SPDX-License-Identifier: Apache-2.0
// The check values that end every BM frame.
#ifndef PC_DIAG_BM_CHECKVALUE_H
#define PC_DIAG_BM_CHECKVALUE_H

#include "pctypes.h"

#include <cstddef>

namespace pc::codec {

// CRC-16/XMODEM: polynomial 0x1021, most significant bit first, no reflection, no final
// XOR. wCrc carries a running value between pieces (0 to start). "123456789" gives 0x31C3.
WORD Crc16Xmodem(const BYTE* pData, size_t nSize, WORD wCrc = 0);

// The ones'-complement checksum of RFC 1071 over 16-bit words, each read big-endian when
// bBigEndianWords and little-endian otherwise; an odd last byte is added as it is, as the
// low-order byte. Taken over data followed by its checksum in the same word order, the
// result is 0.
WORD Checksum16(const BYTE* pData, size_t nSize, bool bBigEndianWords);

// The CRC's two kernels, which Crc16Xmodem chooses between: slicing by sixteen (any
// processor), and folding by carry-less multiplication (x86 with PCLMULQDQ, at least
// kCrc16ClmulMinSize bytes).
namespace detail {
WORD Crc16Slicing(const BYTE* pData, size_t nSize, WORD wCrc);
#if (defined(__x86_64__) || defined(__i386__)) && !defined(PC_FRAMESCAN_PORTABLE)
#define PC_CHECKVALUE_X86 1
constexpr size_t kCrc16ClmulMinSize = 64;
WORD Crc16Clmul(const BYTE* pData, size_t nSize, WORD wCrc); // nSize >= kCrc16ClmulMinSize
#endif
} // namespace detail

} // namespace pc::codec

#endif // PC_DIAG_BM_CHECKVALUE_H
