// SPDX-License-Identifier: Apache-2.0
// A pcap file read back for the tool tests, written from the format itself (a 24-byte
// file header whose magic number gives the byte order and the stamps' unit, then records
// of a 16-byte header and their bytes), so that pchan's writer is checked against another
// reading than its own. Records carry pchan's pseudo-header; its fields are read here too.
#ifndef PC_TESTS_TOOLS_PCAPREADER_H
#define PC_TESTS_TOOLS_PCAPREADER_H

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pchantest {

struct PcapRecord {
    int64_t nMicros = 0;
    uint32_t dwLength = 0;     // on the wire
    std::vector<uint8_t> data; // as captured

    uint8_t Version() const { return data.at(0); }
    uint8_t HeaderLength() const { return data.at(1); }
    uint8_t Direction() const { return data.at(2); }
    uint8_t Protocol() const { return data.at(3); }
    uint8_t Status() const { return data.at(4); }
    uint8_t Flags() const { return data.at(5); }
    uint64_t Offset() const { return Be(8, 8); }
    // A proxy's records: the client of the frame.
    uint32_t Client() const { return HeaderLength() >= 20 ? static_cast<uint32_t>(Be(16, 4)) : 0; }
    std::vector<uint8_t> Frame() const {
        return std::vector<uint8_t>(data.begin() + HeaderLength(), data.end());
    }

private:
    uint64_t Be(size_t nAt, size_t nSize) const {
        uint64_t nValue = 0;
        for (size_t i = nAt; i < nAt + nSize; ++i)
            nValue = nValue << 8 | data.at(i);
        return nValue;
    }
};

struct PcapFile {
    bool bOpened = false;
    int nLinkType = -1;
    uint32_t dwSnapLength = 0;
    std::vector<PcapRecord> records;
    std::string error; // why reading stopped before the end, if it did
};

inline PcapFile ReadPcap(const std::filesystem::path& path) {
    PcapFile file;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        file.error = "cannot open " + path.string();
        return file;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (bytes.size() < 24) {
        file.error = "no file header";
        return file;
    }
    bool bSwapped = false, bNanos = false;
    auto u32 = [&](size_t nAt) {
        const uint32_t a = bytes[nAt], b = bytes[nAt + 1], c = bytes[nAt + 2], d = bytes[nAt + 3];
        return bSwapped ? (a << 24 | b << 16 | c << 8 | d) : (d << 24 | c << 16 | b << 8 | a);
    };
    const uint32_t dwMagic = u32(0);
    if (dwMagic == 0xA1B2C3D4 || dwMagic == 0xA1B23C4D) {
        bNanos = dwMagic == 0xA1B23C4D;
    } else {
        bSwapped = true;
        const uint32_t dwSwapped = u32(0);
        if (dwSwapped != 0xA1B2C3D4 && dwSwapped != 0xA1B23C4D) {
            file.error = "not a pcap file";
            return file;
        }
        bNanos = dwSwapped == 0xA1B23C4D;
    }
    file.bOpened = true;
    file.dwSnapLength = u32(16);
    file.nLinkType = static_cast<int>(u32(20));
    size_t nAt = 24;
    while (nAt < bytes.size()) {
        if (bytes.size() - nAt < 16) {
            file.error = "a record header was cut";
            break;
        }
        PcapRecord record;
        const uint32_t dwFraction = u32(nAt + 4);
        record.nMicros = int64_t(u32(nAt)) * 1000000 + (bNanos ? dwFraction / 1000 : dwFraction);
        const uint32_t dwKept = u32(nAt + 8);
        record.dwLength = u32(nAt + 12);
        nAt += 16;
        if (bytes.size() - nAt < dwKept) {
            file.error = "a record was cut";
            break;
        }
        record.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(nAt),
                           bytes.begin() + static_cast<std::ptrdiff_t>(nAt + dwKept));
        nAt += dwKept;
        file.records.push_back(std::move(record));
    }
    return file;
}

} // namespace pchantest

#endif // PC_TESTS_TOOLS_PCAPREADER_H
