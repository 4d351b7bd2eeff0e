// Decode throughput of the Diag codec against memcpy of the same bytes and against a
// run-copy decoder of our own (memchr for the next 0x7D and 0x7E, memcpy between: the best
// simple decoder), all fed the same streams in 4 KiB chunks.
//
// Streams, 8 MiB each ("out of cache": well past the 512 KiB L2 of a core), and the first
// 192 KiB of each, cut at a frame's end ("hot": stream and output stay in L2):
//   realistic: payloads of 16 to 2048 bytes, random, about 1.8% flag or escape bytes;
//   clean:     the same without any flag or escape byte in the payloads;
//   minimal:   packages without payload (10-byte frames).
// The codec's packages are taken in batches of 8 after every chunk, as the channel's receive
// path does; the run-copy decoder unescapes into one output block and notes where each
// package lies (no allocation of its own). "PackageAlloc/minimal" is the package heap alone:
// one record allocated, filled and given back per package, for what the decoder itself
// costs per package.
#include "codec_bench_util.h"

#include "diag_bm/diagpackage.h"
#include "platform/cpu.h"
#include "protochan/packageheap.h"
#include "records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kChunk = 4096;
constexpr size_t kStreamBytes = size_t(8) << 20;
constexpr size_t kHotBytes = size_t(192) << 10;

struct Stream {
    std::string name;
    Bytes bytes;
    size_t nPackages = 0;
};

enum class Kind { Realistic, Clean, Minimal };

// The full stream and its hot prefix.
std::pair<Stream, Stream> MakeStreams(Kind kind, const char* pszName) {
    std::mt19937 rng(42);
    CDiagPackage codec;
    Stream full{pszName, {}, 0};
    Stream hot{std::string(pszName) + "_hot", {}, 0};
    size_t nSpecial = 0, nPayload = 0;
    while (full.bytes.size() < kStreamBytes) {
        Bytes payload(kind != Kind::Minimal ? 16 + rng() % (2048 - 16 + 1) : 0);
        for (auto& b : payload) {
            b = uint8_t(rng());
            if (kind == Kind::Clean && (b == 0x7E || b == 0x7D))
                b = 0x11;
            else if (kind == Kind::Realistic && rng() % 100 == 0) // random: 0.78% already
                b = rng() % 2 ? 0x7E : 0x7D;
            nSpecial += b == 0x7E || b == 0x7D;
        }
        nPayload += payload.size();
        const DiagRequest request{0xFFFFFFFF, WORD(payload.size()), 0x3B, 0, payload.data()};
        BYTE* pFrame = nullptr;
        DWORD dwSize = 0;
        if (codec.EncodeData(&request, sizeof request, &pFrame, &dwSize) != 0)
            std::abort();
        full.bytes.insert(full.bytes.end(), pFrame, pFrame + dwSize);
        codec.FreeBuffer(pFrame);
        ++full.nPackages;
        if (full.bytes.size() <= kHotBytes) {
            hot.bytes = full.bytes;
            hot.nPackages = full.nPackages;
        }
    }
    std::printf("%s: %zu bytes, %zu packages, %.2f%% flag/escape payload bytes; hot: %zu bytes, "
                "%zu packages\n",
                pszName, full.bytes.size(), full.nPackages,
                nPayload ? 100.0 * double(nSpecial) / double(nPayload) : 0.0, hot.bytes.size(),
                hot.nPackages);
    return {std::move(full), std::move(hot)};
}

// memchr for the next escape and the next flag (each found again only once passed), memcpy
// of the run before the nearer one. Every flag delimits; what lies between two flags is a
// package when it has at least 8 bytes. Enough for well-formed streams, which is all it is
// given here.
class CRunCopyDecoder {
public:
    explicit CRunCopyDecoder(size_t nOutput) : m_output(nOutput) {}

    size_t Decode(const Bytes& stream) {
        m_nOut = m_nStart = 0;
        m_bEscape = false;
        m_packages.clear();
        for (size_t i = 0; i < stream.size(); i += kChunk)
            Chunk(stream.data() + i, stream.data() + std::min(stream.size(), i + kChunk));
        return m_packages.size();
    }

private:
    static const uint8_t* Find(const uint8_t* p, const uint8_t* pEnd, uint8_t byWhat) {
        const void* pHit = std::memchr(p, byWhat, size_t(pEnd - p));
        return pHit ? static_cast<const uint8_t*>(pHit) : pEnd;
    }

    void Chunk(const uint8_t* p, const uint8_t* const pEnd) {
        uint8_t* const pOut = m_output.data();
        if (m_bEscape) {
            m_bEscape = false;
            pOut[m_nOut++] = uint8_t(*p++ ^ 0x20);
        }
        const uint8_t* pEsc = Find(p, pEnd, 0x7D);
        const uint8_t* pFlag = Find(p, pEnd, 0x7E);
        while (p < pEnd) {
            if (pEsc < p)
                pEsc = Find(p, pEnd, 0x7D);
            if (pFlag < p)
                pFlag = Find(p, pEnd, 0x7E);
            const uint8_t* q = pEsc < pFlag ? pEsc : pFlag;
            std::memcpy(pOut + m_nOut, p, size_t(q - p));
            m_nOut += size_t(q - p);
            p = q;
            if (q == pEnd)
                break;
            if (q == pFlag) {
                if (m_nOut - m_nStart >= 8)
                    m_packages.push_back({m_nStart, m_nOut - m_nStart});
                else
                    m_nOut = m_nStart;
                m_nStart = m_nOut;
                p = q + 1;
            } else if (q + 1 == pEnd) {
                m_bEscape = true;
                p = pEnd;
            } else {
                pOut[m_nOut++] = uint8_t(q[1] ^ 0x20);
                p = q + 2;
            }
        }
    }

    struct Package {
        size_t nOffset, nSize;
    };
    Bytes m_output;
    size_t m_nOut = 0, m_nStart = 0;
    bool m_bEscape = false;
    std::vector<Package> m_packages;
};

// Copies the stream in chunks into a destination as large as the stream.
void AddMemcpy(pcbench::CSuite& suite, const Stream& s) {
    auto pDst = std::make_shared<Bytes>(s.bytes.size());
    suite.Add("Memcpy/" + s.name, "", s.bytes.size(), 0, [&s, pDst] {
        for (size_t i = 0; i < s.bytes.size(); i += kChunk)
            std::memcpy(pDst->data() + i, s.bytes.data() + i, std::min(kChunk, s.bytes.size() - i));
        pcbench::KeepAlive(pDst->data());
        return size_t(0);
    });
}

void AddDecoders(pcbench::CSuite& suite, const Stream& s) {
    auto pCodec = std::make_shared<CDiagPackage>();
    suite.Add("Decode/" + s.name, "Memcpy/" + s.name, s.bytes.size(), s.nPackages, [&s, pCodec] {
        return pcbench::DecodeStream(*pCodec, s.bytes.data(), s.bytes.size(), kChunk);
    });
    // The narrower kernels too, where the processor would pick a wider one.
    for (const auto& [pszLevel, dwMask] :
         {std::pair{"DecodeSse2/", uint32_t(pc::sys::kCpuSse2)}, std::pair{"DecodeWords/", 0u}}) {
        if (pc::sys::CpuFeatures() == (pc::sys::CpuFeatures() & dwMask))
            continue;
        suite.Add(pszLevel + s.name, "Memcpy/" + s.name, s.bytes.size(), s.nPackages,
                  [&s, pCodec, dwMask = dwMask] {
                      pc::sys::LimitCpuFeatures(dwMask);
                      const size_t n =
                          pcbench::DecodeStream(*pCodec, s.bytes.data(), s.bytes.size(), kChunk);
                      pc::sys::LimitCpuFeatures(~0u);
                      return n;
                  });
    }
    auto pPeer = std::make_shared<CRunCopyDecoder>(s.bytes.size());
    suite.Add("RunCopy/" + s.name, "Memcpy/" + s.name, s.bytes.size(), s.nPackages,
              [&s, pPeer] { return pPeer->Decode(s.bytes); });
}

// Per package what the queue costs without decoding: allocate, fill, queue, take, release.
void AddPackageAlloc(pcbench::CSuite& suite, const Stream& s) {
    suite.Add("PackageAlloc/" + s.name, "", s.bytes.size(), s.nPackages, [&s] {
        PackageBuffer* apBatch[8];
        size_t nBatch = 0;
        for (size_t i = 0; i < s.nPackages; ++i) {
            PackageBuffer* p = AllocPackageBuffer(8);
            std::memcpy(p->lpData, s.bytes.data() + 1, 8);
            apBatch[nBatch++] = p;
            if (nBatch == 8) {
                for (PackageBuffer* q : apBatch)
                    q->pfnRelease(q);
                nBatch = 0;
            }
        }
        for (size_t i = 0; i < nBatch; ++i)
            apBatch[i]->pfnRelease(apBatch[i]);
        return s.nPackages;
    });
}

} // namespace

int main(int argc, char** argv) {
    pcbench::CSuite suite(argc, argv);
    static std::vector<Stream> streams;
    for (const auto& [kind, pszName] :
         {std::pair{Kind::Realistic, "realistic"}, std::pair{Kind::Clean, "clean"},
          std::pair{Kind::Minimal, "minimal"}}) {
        auto [full, hot] = MakeStreams(kind, pszName);
        streams.push_back(std::move(full));
        streams.push_back(std::move(hot));
    }
    for (const Stream& s : streams) {
        AddMemcpy(suite, s);
        AddDecoders(suite, s);
        if (s.name.rfind("minimal", 0) == 0)
            AddPackageAlloc(suite, s);
    }
    for (const Stream& s : streams) {
        const std::string where = s.name.find("_hot") != std::string::npos ? "hot" : "8 MiB";
        const std::string stream = s.name.substr(0, s.name.find('_'));
        suite.AddRatio({"diag decode", stream + ", " + where + ": codec / memcpy",
                        "Decode/" + s.name, "Memcpy/" + s.name,
                        s.name == "realistic" ? ">= 0.5" : ""});
        suite.AddRatio({"diag decode", stream + ", " + where + ": codec / run-copy",
                        "Decode/" + s.name, "RunCopy/" + s.name, ">= 1.5"});
    }
    return suite.Run();
}
