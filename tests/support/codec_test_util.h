// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the codec tests: hex text, frames built the plain way, and
// taking packages out of a codec.
#ifndef PC_TESTS_SUPPORT_CODEC_TEST_UTIL_H
#define PC_TESTS_SUPPORT_CODEC_TEST_UTIL_H

#include "constants.h"
#include "iprotocolpackage.h"
#include "platform/cpu.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pctest {

using Bytes = std::vector<uint8_t>;

// "7E 00 0a" or "7e000a"; "-" is empty.
inline Bytes Hex(std::string_view text) {
    Bytes out;
    int nHigh = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (nHigh < 0) {
            nHigh = v;
        } else {
            out.push_back(uint8_t(nHigh << 4 | v));
            nHigh = -1;
        }
    }
    return out;
}

inline std::string ToHex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            s += ' ';
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s;
}

// 0x7E, the package escaped byte by byte, 0x7E.
inline Bytes Frame(const Bytes& package) {
    Bytes out{0x7E};
    for (uint8_t b : package) {
        if (b == 0x7E || b == 0x7D) {
            out.push_back(0x7D);
            out.push_back(uint8_t(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}

inline void Append(Bytes& to, const Bytes& more) {
    // Not insert: GCC 12 warns (falsely, -Warray-bounds) on the elements after the insert
    // point, which at the end are none.
    const size_t nOld = to.size();
    to.resize(nOld + more.size());
    std::copy(more.begin(), more.end(), to.begin() + static_cast<ptrdiff_t>(nOld));
}

// Frames one request with the codec; its error code goes to *pdwError. Empty on failure.
inline Bytes EncodeFrame(IProtocolPackage& codec, const void* pRequest, DWORD dwSize,
                         DWORD* pdwError) {
    BYTE* pFrame = nullptr;
    DWORD dwFrame = 0;
    *pdwError = codec.EncodeData(pRequest, dwSize, &pFrame, &dwFrame);
    Bytes out;
    if (*pdwError == ENCODE_OK && pFrame) {
        out.assign(pFrame, pFrame + dwFrame);
        codec.FreeBuffer(pFrame);
    }
    return out;
}

// Every package waiting in the codec, in batches of 8 like the channel takes them.
inline std::vector<Bytes> TakeAll(IProtocolPackage& codec) {
    std::vector<Bytes> out;
    PackageBuffer* apBatch[8];
    for (;;) {
        const DWORD n = codec.GetPackages(apBatch, 8);
        for (DWORD i = 0; i < n; ++i) {
            out.emplace_back(apBatch[i]->lpData, apBatch[i]->lpData + apBatch[i]->dwSize);
            apBatch[i]->pfnRelease(apBatch[i]);
        }
        if (n < 8)
            return out;
    }
}

// The codecs' kernels: each level a test can run on, widest first ("avx2" needs AVX2 and
// PCLMULQDQ on x86; "words" is what a processor without vectors runs).
struct KernelLevel {
    const char* pszName;
    uint32_t dwMask; // for pc::sys::LimitCpuFeatures
};
inline const std::vector<KernelLevel>& AllKernelLevels() {
    static const std::vector<KernelLevel> levels{
        {"avx2", ~0u}, {"sse2", pc::sys::kCpuSse2}, {"words", 0u}};
    return levels;
}
// Whether the processor has what a level asks for (its widest level uses all it has).
inline bool KernelLevelRuns(const KernelLevel& level) {
    if (level.dwMask == ~0u)
        return pc::sys::CpuHas(pc::sys::kCpuAvx2 | pc::sys::kCpuPclmul);
    return (pc::sys::CpuFeaturesDetected() & level.dwMask) == level.dwMask;
}
// Limits the kernels for the life of the object.
class CKernelLimit {
public:
    explicit CKernelLimit(const KernelLevel& level) { pc::sys::LimitCpuFeatures(level.dwMask); }
    ~CKernelLimit() { pc::sys::LimitCpuFeatures(~0u); }
    CKernelLimit(const CKernelLimit&) = delete;
    CKernelLimit& operator=(const CKernelLimit&) = delete;
};

// Runs fn(level) once on every level the processor has, the kernels limited to it.
template <class Fn> void ForEachKernelLevel(Fn fn) {
    for (const KernelLevel& level : AllKernelLevels()) {
        if (!KernelLevelRuns(level))
            continue;
        const CKernelLimit limit(level);
        fn(level);
    }
}

struct Status {
    unsigned nFrames;
    unsigned nGood;
    unsigned wErrors;
};

inline Status GetStatus(IProtocolPackage& codec) {
    DWORD v = 0xDEADBEEF;
    if (!codec.GetProperty(0, 1, &v))
        return Status{~0u, ~0u, ~0u};
    return Status{v & 0xFF, (v >> 8) & 0xFF, v >> 16};
}

#if defined(PC_TEST_DATA_DIR) // the test programs; the fuzz targets, which share the rest, have
                              // none
// Lines of a test data file, without comments and blank lines, split at white space.
inline std::vector<std::vector<std::string>> ReadVectors(const std::string& name) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(std::string(PC_TEST_DATA_DIR) + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::vector<std::string> row;
        for (std::string f; fields >> f;)
            row.push_back(f);
        if (!row.empty())
            rows.push_back(row);
    }
    return rows;
}
#endif

} // namespace pctest

#endif // PC_TESTS_SUPPORT_CODEC_TEST_UTIL_H
