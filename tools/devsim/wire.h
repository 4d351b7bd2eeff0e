// SPDX-License-Identifier: Apache-2.0
// The wire formats as the simulated board sees them: flags and escaping, the Diag
// header, the BM body with its check value. Written from the formats themselves and
// kept apart from the library's codecs, so that a conversation between the two checks
// both.
#ifndef DEVSIM_WIRE_H
#define DEVSIM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devsim {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
// A frame that grows past this without its closing flag is dropped.
constexpr size_t kMaxFrame = 65536;

enum class EByteOrder : uint8_t { Little = 0, Big = 1 };

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
uint16_t Crc16Xmodem(const uint8_t* pData, size_t nSize);
// RFC 1071 ones'-complement checksum over 16-bit words in the given order; an odd last
// byte is added as the low-order byte.
uint16_t Rfc1071Checksum(const uint8_t* pData, size_t nSize, EByteOrder eOrder);

void PutU16(Bytes& out, uint16_t wValue, EByteOrder eOrder);
void PutU32(Bytes& out, uint32_t dwValue, EByteOrder eOrder);
uint16_t GetU16(const uint8_t* p, EByteOrder eOrder);
uint32_t GetU32(const uint8_t* p, EByteOrder eOrder);

// Appends 0x7E, the package escaped (0x7E -> 7D 5E, 0x7D -> 7D 5D), 0x7E.
void AppendFrame(Bytes& out, const Bytes& package);

// Cuts a byte stream, chunked in any way, into unescaped frame contents. Empty frames
// (flags back to back) are skipped; bytes before the first flag are not a frame.
class CDeframer {
public:
    // Feeds bytes; returns the frames closed by them, in order.
    std::vector<Bytes> Feed(const uint8_t* pData, size_t nSize);
    void Reset();
    // Frames dropped for growing past kMaxFrame.
    uint64_t Overflows() const { return m_nOverflows; }

private:
    Bytes m_Current;
    bool m_bInFrame = false;
    bool m_bEscape = false;
    bool m_bOverflow = false;
    uint64_t m_nOverflows = 0;
};

// Diag: sn (4), length of the whole package (2), type, subtype, payload.
struct DiagPackage {
    uint32_t dwSn = 0;
    uint8_t byType = 0;
    uint8_t bySubtype = 0;
    Bytes payload;
};

constexpr size_t kDiagHeader = 8;

Bytes BuildDiagPackage(const DiagPackage& package, EByteOrder eOrder);
// True when the content is a Diag package in this order: at least a header, and a
// length field that counts exactly the bytes there are.
bool ParseDiagPackage(const Bytes& content, EByteOrder eOrder, DiagPackage* pPackage);

// BM: type (2), length (2, the payload with its pad byte), payload, pad, check value (2).
enum class ECheck : uint8_t { Checksum, Crc16 };

struct BmPackage {
    uint16_t wType = 0;
    Bytes payload; // as carried, pad byte included
};

constexpr size_t kBmHeader = 4;

// Header and payload (padded to an even length) followed by the check value.
Bytes BuildBmPackage(uint16_t wType, const Bytes& payload, EByteOrder eOrder, ECheck eCheck);
// The check value of a BM body as it is written: CRC big-endian, checksum in the order.
void AppendBmCheck(Bytes& body, EByteOrder eOrder, ECheck eCheck);

enum class EBmVerdict { Ok, Short, Length, Check };
EBmVerdict ParseBmPackage(const Bytes& content, EByteOrder eOrder, ECheck eCheck,
                          BmPackage* pPackage);

} // namespace devsim

#endif // DEVSIM_WIRE_H
