// The check values that end every BM frame.
#ifndef PC_DIAG_BM_CHECKVALUE_H
#define PC_DIAG_BM_CHECKVALUE_H

#include "pctypes.h"

#include <cstddef>

namespace pc {

// CRC-16/XMODEM: polynomial 0x1021, most significant bit first, no reflection, no final
// XOR. wCrc carries a running value between pieces (0 to start). "123456789" gives 0x31C3.
WORD Crc16Xmodem(const BYTE* pData, size_t nSize, WORD wCrc = 0);

// The ones'-complement checksum of RFC 1071 over 16-bit words, each read big-endian when
// bBigEndianWords and little-endian otherwise; an odd last byte is added as it is, as the
// low-order byte. Taken over data followed by its checksum in the same word order, the
// result is 0.
WORD Checksum16(const BYTE* pData, size_t nSize, bool bBigEndianWords);

} // namespace pc

#endif // PC_DIAG_BM_CHECKVALUE_H
