// SPDX-License-Identifier: Apache-2.0
// pchan's capture files: pcap of link type DLT_USER0, one record per frame that a codec
// of the library cut from the bytes of one direction. Each record is a small pseudo-header
// followed by the frame's bytes as they came over the link; tools/wireshark/protochan.lua
// dissects it and docs/WIRESHARK.md describes it.
//
// The file is written here, on every system alike: a 24-byte file header, then each
// record's 16-byte header (seconds, microseconds, bytes kept, bytes on the wire) and its
// bytes, every field little-endian (readers take the order from the magic number).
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
// A proxy's records are 20 bytes long (the length field says so):
//  16  the client the frame was to or from (4 bytes): kClientNone, a client's number from
//      1, or kClientEvery for a package that went to every client
// Every record is flushed as it is written, so a capture cut short by a kill keeps all
// the records written before.
#ifndef PCHAN_PCAPFILE_H
#define PCHAN_PCAPFILE_H

#include "package.h"
#include "tally.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace pchan {

constexpr int kCaptureLinkType = 147; // DLT_USER0
constexpr size_t kPseudoHeaderSize = 16;
constexpr size_t kProxyPseudoHeaderSize = 20;
constexpr uint32_t kClientNone = 0;
constexpr uint32_t kClientEvery = 0xFFFFFFFF;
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
    int64_t nMicros = 0;      // the record's time, microseconds since 1970; 0 when not known
    uint64_t nOffsetBase = 0; // added to the frame's offset (a stream that went on)
    bool bProxy = false;      // a proxy's record: the client field follows
    uint32_t dwClient = kClientNone;
};

// The pseudo-header and the frame's bytes.
Bytes BuildCaptureRecord(const CaptureRecord& record);

// Safe to use from several threads: each record is written whole under a lock.
class CPcapWriter {
public:
    CPcapWriter() = default;
    ~CPcapWriter();
    CPcapWriter(const CPcapWriter&) = delete;
    CPcapWriter& operator=(const CPcapWriter&) = delete;

    // path "-" is standard output. False with one line saying why.
    bool Open(const std::string& path, std::string* pError);
    bool IsOpen() const;
    // Writes and flushes one record; false with one line saying why.
    bool Write(const CaptureRecord& record, std::string* pError);
    void Close();
    uint64_t Records() const;

private:
    bool WriteAll(const Bytes& bytes, std::string* pError);

    mutable std::mutex m_Mutex;
    std::FILE* m_pFile = nullptr;
    Bytes m_Buffer; // the stream's buffer: it holds a whole record
    std::string m_Path;
    uint64_t m_nRecords = 0;
};

// One record of a capture read back.
struct CapturedRecord {
    int64_t nMicros = 0;
    EDirection eDirection = EDirection::FromDevice;
    EProtocol eProtocol = EProtocol::Diag;
    ECaptureStatus eStatus = ECaptureStatus::Good;
    uint8_t byFlags = 0;
    bool bProxy = false;
    uint32_t dwClient = kClientNone;
    Bytes frame; // the bytes after the pseudo-header

    // ENDIAN_* as the record's flags say.
    uint8_t Order() const;
    bool Crc() const;
};

// Reads a capture pchan wrote (or any pcap of its link type with its pseudo-header); false
// with one line saying why. Records whose pseudo-header cannot be read are an error.
bool ReadCaptureFile(const std::string& path, std::vector<CapturedRecord>* pRecords,
                     std::string* pError);

} // namespace pchan

#endif // PCHAN_PCAPFILE_H
