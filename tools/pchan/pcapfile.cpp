// SPDX-License-Identifier: Apache-2.0
#include "pcapfile.h"

#include "platform.h"

#include "protochan.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pchan {

namespace {

// Packs frames into pcap records behind a pseudo-header, writes them to a file or standard output,
// and parses such files back. On the way out, Write has BuildCaptureRecord lay out the record,
// puts the pcap record header before it and hands both to WriteAll as one block. On the way in,
// ReadCaptureFile checks the lengths and the pseudo-header before it copies a frame. Pcap's own
// fields are written little-endian and the pseudo-header's big-endian, hence the two families of
// Put helpers. The writer's state is shared between threads under m_Mutex, and records are
// accepted only after Open.
constexpr uint8_t kVersion = 1;
constexpr uint8_t kFlagBigEndian = 0x01;
constexpr uint8_t kFlagOrderUnknown = 0x02;
constexpr uint8_t kFlagCrc = 0x04;

constexpr uint32_t kPcapMagic = 0xA1B2C3D4; // microsecond time stamps
constexpr uint16_t kPcapMajor = 2, kPcapMinor = 4;
constexpr size_t kPcapRecordHeaderSize = 16;

void PutLe16(Bytes& out, uint16_t wValue) {
    out.push_back(static_cast<uint8_t>(wValue));
    out.push_back(static_cast<uint8_t>(wValue >> 8));
}

// Low half first: 0xA1B2C3D4 goes out as D4 C3 B2 A1.
void PutLe32(Bytes& out, uint32_t dwValue) {
    PutLe16(out, static_cast<uint16_t>(dwValue));
    PutLe16(out, static_cast<uint16_t>(dwValue >> 16));
}

// Writes the low nBytes bytes of the value, highest first: 0x0102 in 4 bytes gives 00 00 01 02.
void PutBe(Bytes& out, uint64_t nValue, int nBytes) {
    for (int nShift = (nBytes - 1) * 8; nShift >= 0; nShift -= 8)
        out.push_back(static_cast<uint8_t>(nValue >> nShift));
}

} // namespace

// The first fault that applies wins, so a frame with both a bad length and a bad check value
// counts as BadLength.
ECaptureStatus CaptureStatus(const FrameResult& frame) {
    if (frame.bAccepted)
        return ECaptureStatus::Good;
    if (frame.bBadLength)
        return ECaptureStatus::BadLength;
    if (frame.bBadCheck)
        return ECaptureStatus::BadCheck;
    return ECaptureStatus::Malformed;
}

// record.pFrame must point to a frame. The order of the pushes is the layout, so a field added or
// moved here has to be matched in ReadCaptureFile.
Bytes BuildCaptureRecord(const CaptureRecord& record) {
    const FrameResult& frame = *record.pFrame;
    uint8_t byFlags = 0;
    if (record.byOrder == ENDIAN_BIG)
        byFlags |= kFlagBigEndian;
    else if (record.byOrder != ENDIAN_LITTLE)
        byFlags |= kFlagOrderUnknown;
    if (record.eProtocol == EProtocol::Bm && record.bCrc)
        byFlags |= kFlagCrc;
    // The frame knows where it ends, so its start is the end less its size: with a base of 1000,
    // an end at 120 and 20 raw bytes, the offset is 1100.
    const uint64_t nOffset = record.nOffsetBase + frame.nEndOffset - frame.raw.size();
    const size_t nHeader = record.bProxy ? kProxyPseudoHeaderSize : kPseudoHeaderSize;

    Bytes out;
    out.reserve(nHeader + frame.raw.size());
    out.push_back(kVersion);
    out.push_back(static_cast<uint8_t>(nHeader));
    out.push_back(static_cast<uint8_t>(record.eDirection));
    out.push_back(record.eProtocol == EProtocol::Diag ? 1 : 2);
    out.push_back(static_cast<uint8_t>(CaptureStatus(frame)));
    out.push_back(byFlags);
    PutBe(out, 0, 2);
    PutBe(out, nOffset, 8);
    if (record.bProxy)
        PutBe(out, record.dwClient, 4);
    out.insert(out.end(), frame.raw.begin(), frame.raw.end());
    return out;
}

CPcapWriter::~CPcapWriter() {
    Close();
}

bool CPcapWriter::Open(const std::string& path, std::string* pError) {
    // Close takes m_Mutex itself, so it has to run before the lock below. It also lets go of the
    // old stream before m_Buffer, which that stream uses, is resized.
    Close();
    std::lock_guard<std::mutex> lock(m_Mutex);
    const bool bStdout = path == "-";
    m_Path = bStdout ? std::string("standard output") : path;
    // Standard output gets a stream of its own (on a copy of the descriptor), so that
    // closing the capture leaves stdout as it was.
    m_pFile = bStdout ? OpenStdoutCopy() : std::fopen(path.c_str(), "wb");
    if (!m_pFile) {
        *pError = "cannot write the capture " + m_Path + ": " + std::strerror(errno);
        return false;
    }
    // Each record leaves in one write: the stream's buffer holds the largest.
    m_Buffer.resize(kPcapRecordHeaderSize + kCaptureSnapLength + 64);
    // The buffer must be set before anything else is done with the stream, and must outlive it.
    std::setvbuf(m_pFile, reinterpret_cast<char*>(m_Buffer.data()), _IOFBF, m_Buffer.size());
    Bytes header;
    PutLe32(header, kPcapMagic);
    PutLe16(header, kPcapMajor);
    PutLe16(header, kPcapMinor);
    PutLe32(header, 0); // time zone: the stamps are UTC
    PutLe32(header, 0); // accuracy of the stamps
    PutLe32(header, kCaptureSnapLength);
    PutLe32(header, kCaptureLinkType);
    // The file header at once: a capture killed before its first record still opens.
    m_nRecords = 0;
    return WriteAll(header, pError);
}

bool CPcapWriter::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_pFile != nullptr;
}

uint64_t CPcapWriter::Records() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nRecords;
}

bool CPcapWriter::Write(const CaptureRecord& record, std::string* pError) {
    // The record is built before the lock is taken, so other threads wait only for the write
    // itself.
    const Bytes bytes = BuildCaptureRecord(record);
    const uint32_t dwLength = static_cast<uint32_t>(bytes.size());
    // Only the kept length is limited; the full one is stored beside it. A record of 262200 bytes
    // keeps 262144 and still states 262200.
    const uint32_t dwKept = dwLength < kCaptureSnapLength ? dwLength : kCaptureSnapLength;
    // The stamp's fields are unsigned, so a time before 1970 becomes 0. 1500000 microseconds are
    // stored as 1 second and 500000.
    const int64_t nMicros = record.nMicros < 0 ? 0 : record.nMicros;
    Bytes out;
    out.reserve(kPcapRecordHeaderSize + dwKept);
    PutLe32(out, static_cast<uint32_t>(nMicros / 1000000));
    PutLe32(out, static_cast<uint32_t>(nMicros % 1000000));
    PutLe32(out, dwKept);
    PutLe32(out, dwLength);
    out.insert(out.end(), bytes.begin(), bytes.begin() + dwKept);
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_pFile) {
        *pError = "no capture is open";
        return false;
    }
    if (!WriteAll(out, pError))
        return false;
    ++m_nRecords;
    return true;
}

// The caller holds m_Mutex and has an open m_pFile.
bool CPcapWriter::WriteAll(const Bytes& bytes, std::string* pError) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_pFile) != bytes.size() ||
        std::fflush(m_pFile) != 0) {
        *pError = "cannot write the capture " + m_Path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void CPcapWriter::Close() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_pFile)
        std::fclose(m_pFile);
    m_pFile = nullptr;
}

uint8_t CapturedRecord::Order() const {
    // The unknown flag is tested first, since the big-endian bit says nothing while the order is
    // not known.
    if (byFlags & kFlagOrderUnknown)
        return ENDIAN_DETECT;
    return (byFlags & kFlagBigEndian) ? ENDIAN_BIG : ENDIAN_LITTLE;
}

bool CapturedRecord::Crc() const {
    return (byFlags & kFlagCrc) != 0;
}

// A bad file header leaves pRecords untouched; a bad record ends the reading with the records
// before it still in the list.
bool ReadCaptureFile(const std::string& path, std::vector<CapturedRecord>* pRecords,
                     std::string* pError) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *pError = "cannot read the capture " + path + ": " + std::strerror(errno);
        return false;
    }
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string bad = path + " is not a capture of pchan's: ";
    if (bytes.size() < 24) {
        *pError = bad + "no pcap file header";
        return false;
    }
    // The magic number gives the fields' order and the stamps' unit.
    bool bSwapped = false;
    // bSwapped is captured by reference, so setting it below changes how every later field is
    // read.
    auto u32 = [&](size_t nAt) {
        const uint32_t a = bytes[nAt], b = bytes[nAt + 1], c = bytes[nAt + 2], d = bytes[nAt + 3];
        return bSwapped ? (a << 24 | b << 16 | c << 8 | d) : (d << 24 | c << 16 | b << 8 | a);
    };
    uint32_t dwMagic = u32(0);
    // A file in the other byte order shows the magic as 0xD4C3B2A1 at first; read again with
    // bSwapped set, it is 0xA1B2C3D4. 0xA1B23C4D marks nanosecond stamps.
    if (dwMagic != kPcapMagic && dwMagic != 0xA1B23C4D) {
        bSwapped = true;
        dwMagic = u32(0);
    }
    if (dwMagic != kPcapMagic && dwMagic != 0xA1B23C4D) {
        *pError = bad + "not a pcap file";
        return false;
    }
    const bool bNanos = dwMagic == 0xA1B23C4D;
    if (u32(20) != kCaptureLinkType) {
        *pError = bad + "link type " + std::to_string(u32(20)) + ", not " +
                  std::to_string(kCaptureLinkType) + " (USER0)";
        return false;
    }
    pRecords->clear();
    for (size_t nAt = 24; nAt < bytes.size();) {
        const std::string where = "record " + std::to_string(pRecords->size() + 1) + ": ";
        if (bytes.size() - nAt < kPcapRecordHeaderSize) {
            *pError = bad + where + "its header is cut";
            return false;
        }
        const uint32_t dwFraction = u32(nAt + 4), dwKept = u32(nAt + 8);
        CapturedRecord record;
        // Nanoseconds are cut down to whole microseconds: 1999 becomes 1.
        record.nMicros = int64_t(u32(nAt)) * 1000000 + (bNanos ? dwFraction / 1000 : dwFraction);
        nAt += kPcapRecordHeaderSize;
        // Comparing with the bytes left, rather than adding dwKept to nAt, cannot overflow.
        if (bytes.size() - nAt < dwKept) {
            *pError = bad + where + "it is cut";
            return false;
        }
        const uint8_t* p = bytes.data() + nAt;
        const size_t nHeader = dwKept >= 2 ? p[1] : 0;
        // The size test comes first, so that the bytes of p are read only when a whole 16-byte
        // pseudo-header is there.
        if (dwKept < kPseudoHeaderSize || p[0] != kVersion || nHeader < kPseudoHeaderSize ||
            nHeader > dwKept || p[2] > 1 || p[3] < 1 || p[3] > 2 || p[4] > 3) {
            *pError = bad + where + "no pseudo-header of pchan's";
            return false;
        }
        record.eDirection = p[2] == 1 ? EDirection::ToDevice : EDirection::FromDevice;
        record.eProtocol = p[3] == 1 ? EProtocol::Diag : EProtocol::Bm;
        record.eStatus = static_cast<ECaptureStatus>(p[4]);
        record.byFlags = p[5];
        // The length field decides, not a flag: 20 bytes or more hold a client. The frame starts
        // at nHeader, so extra header bytes are skipped.
        record.bProxy = nHeader >= kProxyPseudoHeaderSize;
        if (record.bProxy)
            record.dwClient =
                uint32_t(p[16]) << 24 | uint32_t(p[17]) << 16 | uint32_t(p[18]) << 8 | p[19];
        record.frame.assign(p + nHeader, p + dwKept);
        pRecords->push_back(std::move(record));
        nAt += dwKept;
    }
    return true;
}

} // namespace pchan
