// SPDX-License-Identifier: Apache-2.0
// The Diag and BM wire formats, named once: the framing bytes, the package headers and the
// type numbers that change how a package is framed or checked. docs/WIRE.md describes them.
#ifndef PC_DIAG_BM_WIREFORMAT_H
#define PC_DIAG_BM_WIREFORMAT_H

#include "pctypes.h"

#include <cstddef>

namespace pc::codec {

// Framing, the same for Diag and BM: a package between two flags, flag and escape bytes in
// it sent as the escape followed by the byte XOR 0x20.
constexpr BYTE kFrameFlag = 0x7E;
constexpr BYTE kFrameEscape = 0x7D;
constexpr BYTE kEscapeXor = 0x20;

// The Diag header: sn (4 bytes) and length (2 bytes, the whole package) in the device's byte
// order, then type and subtype.
constexpr size_t kDiagSnOffset = 0;
constexpr size_t kDiagSnSize = 4;
constexpr size_t kDiagLengthOffset = 4;
constexpr size_t kDiagLengthSize = 2;
constexpr size_t kDiagTypeOffset = 6;
constexpr size_t kDiagSubtypeOffset = 7;
constexpr size_t kDiagHeaderSize = 8;
// Unframed packages are sized by sn and length, before type and subtype have come.
constexpr size_t kDiagUnframedPrefix = kDiagLengthOffset + kDiagLengthSize;
// A request with this sn asks the codec for the next one.
constexpr DWORD kDiagAssignSn = 0xFFFFFFFFu;

// Diag types that the codec treats apart.
constexpr BYTE kDiagTypeProbe = 0;        // with the order unknown: the byte-order probe
constexpr BYTE kDiagTypeRaw = 0xFF;       // a request's payload goes out as it is
constexpr BYTE kDiagTypeAnyLength1 = 10;  // may carry any length field
constexpr BYTE kDiagTypeAnyLength2 = 33;  // may carry any length field
constexpr BYTE kDiagTypeRawSwitch = 0x62; // raw-mode switch: request and answer
constexpr BYTE kDiagSubtypeSwitchRequest = 0;
constexpr BYTE kDiagSubtypeSwitchAnswer = 1;
// A raw-data frame may count its length without the header, or carry just this.
constexpr DWORD kDiagRawLengthHeaderOnly = 8;
// The framing property's value for packages sent and received without flags.
constexpr DWORD kDiagModeUnframed = 1;

// How the Diag channel pairs a response with its request: types in this range by sn alone;
// an sn of kDiagAnySn matches any of the same type; a condition of type kDiagTypeNoSn or
// kDiagTypeRaw keeps neither sn nor subtype, so any package of that type answers it.
constexpr BYTE kDiagTypeSnOnlyFirst = 211;
constexpr BYTE kDiagTypeSnOnlyLast = 216;
constexpr DWORD kDiagAnySn = 0xFFFFFFFFu;
constexpr BYTE kDiagTypeNoSn = 254;

// The BM package: type and length (2 bytes each, the device's byte order), the payload
// padded to an even length, then the 16-bit check value (not part of the decoded package).
constexpr size_t kBmTypeOffset = 0;
constexpr size_t kBmLengthOffset = 2;
constexpr size_t kBmHeaderSize = 4;
constexpr size_t kBmCheckSize = 2;
// A request of this type is a run of flag bytes, not a frame.
constexpr WORD kBmTypeFlagRun = 0x007E;
// A received package that starts with these two bytes (type 0x00FF, low byte first) is a
// marked one: it answers no request.
constexpr BYTE kBmMarkedLead[2] = {0xFF, 0x00};

} // namespace pc::codec

#endif // PC_DIAG_BM_WIREFORMAT_H
