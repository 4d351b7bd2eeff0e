// pchan's capture files: pcap (through libpcap) of link type DLT_USER0, one record per
// frame that a codec of the library cut from the bytes of one direction. Each record is
// a small pseudo-header followed by the frame's bytes as they came over the link;
// tools/wireshark/protochan.lua dissects it and docs/WIRESHARK.md describes it.
//
// Pseudo-header, 16 bytes, multi-byte fields big-endian:
//   0  version (1)            1  its length (16)
//   2  direction: 0 from the device, 1 to the device
//   3  protocol: 1 Diag, 2 BM
//   4  status: 0 good, 1 bad length, 2 bad check value, 3 malformed (no closing flag)
//   5  flags: bit 0 the device's byte order is big-endian, bit 1 the order is not known
//      yet (headers read little-endian), bit 2 BM frames end with the CRC-16 (else the
//      checksum)
//   6  reserved (0, 2 bytes)
//   8  where the record's first byte lies in its direction's byte stream (8 bytes)
// Every record is flushed as it is written, so a capture cut short by a kill keeps all
// the records written before.
#ifndef PCHAN_PCAPFILE_H
#define PCHAN_PCAPFILE_H

#include "package.h"
#include "tally.h"

#include <cstdint>
#include <memory>
#include <string>

namespace pchan {

constexpr int kCaptureLinkType = 147; // DLT_USER0
constexpr size_t kPseudoHeaderSize = 16;
// Records are cut to this many bytes, pseudo-header included (caplen < len).
constexpr uint32_t kCaptureSnapLength = 262144;

enum class EDirection : uint8_t { FromDevice = 0, ToDevice = 1 };

enum class ECaptureStatus : uint8_t { Good = 0, BadLength = 1, BadCheck = 2, Malformed = 3 };

ECaptureStatus CaptureStatus(const FrameResult& frame);

struct CaptureRecord {
    EDirection eDirection = EDirection::FromDevice;
    EProtocol eProtocol = EProtocol::Diag;
    uint8_t byOrder = 1; // ENDIAN_*: the device's byte order as known after the frame
    bool bCrc = false;   // BM: CRC-16 rather than the checksum
    const FrameResult* pFrame = nullptr;
    int64_t nMicros = 0; // the record's time, microseconds since 1970; 0 when not known
};

// The pseudo-header and the frame's bytes.
Bytes BuildCaptureRecord(const CaptureRecord& record);

class CPcapWriter {
public:
    CPcapWriter();
    ~CPcapWriter();
    CPcapWriter(const CPcapWriter&) = delete;
    CPcapWriter& operator=(const CPcapWriter&) = delete;

    // False when this pchan was built without libpcap.
    static bool Available();
    // path "-" is standard output. False with one line saying why.
    bool Open(const std::string& path, std::string* pError);
    bool IsOpen() const;
    // Writes and flushes one record; false with one line saying why.
    bool Write(const CaptureRecord& record, std::string* pError);
    void Close();
    uint64_t Records() const { return m_nRecords; }

    struct Impl;

private:
    std::unique_ptr<Impl> m_pImpl;
    std::string m_Path;
    uint64_t m_nRecords = 0;
};

} // namespace pchan

#endif // PCHAN_PCAPFILE_H
