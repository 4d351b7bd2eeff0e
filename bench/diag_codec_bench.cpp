// SPDX-License-Identifier: Apache-2.0
// Decode throughput of the Diag codec against memcpy of the same bytes and against three
// simple decoders written here (diag_peers.h: memchr run-copy, AVX2 scan with run copies, a
// byte loop), all fed the same streams in the same chunks.
//
// Streams of Diag frames with sequence numbers as the codec assigns them:
//   random: payloads of 8 to 2048 random bytes (flag or escape bytes at their natural 0.78%);
//   esc1.8: the same with one payload byte in a hundred made a flag or an escape (1.8%);
//   clean:  payloads of 256 to 4096 bytes without a flag or an escape;
//   empty:  packages without payload (10-byte frames).
// Each 8 MiB ("8M", out of the core's caches) and its first 64 KiB cut at a frame's end
// ("64K", in cache), fed in 4 KiB and in 64 KiB chunks. The codec's packages are taken in
// batches of 8 after every chunk, as the channel's receive path does. Memcpy copies every
// chunk into a destination as large as the stream; MemcpyReused into one chunk-sized
// destination, the limit of any decoder that writes where it wrote before.
//
// Before any timing every decoder's packages are checked against the codec's: the same
// packages, byte for byte (the codec's headers in the user's order, the others' as sent).
// "Records" (empty frames only) is the package heap alone: what the records cost there.
#include "codec_bench_util.h"
#include "diag_peers.h"

#include "diag_bm/diagpackage.h"
#include "platform/cpu.h"
#include "protochan/packageheap.h"
#include "records.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kStreamBytes = size_t(8) << 20;
constexpr size_t kInCacheBytes = size_t(64) << 10;

struct Stream {
    std::string name; // "random/8M/4K": kind, size, chunk
    const Bytes* pBytes;
    size_t nPackages;
    size_t nChunk;
};

enum class Kind { Random, Escapes, Clean, Empty };

struct Encoded {
    Bytes full, inCache;
    size_t nFull = 0, nInCache = 0;
};

Encoded Encode(Kind kind, const char* pszName) {
    std::mt19937 rng(42);
    CDiagPackage codec;
    Encoded out;
    size_t nSpecial = 0, nPayload = 0;
    while (out.full.size() < kStreamBytes) {
        size_t n = 0;
        if (kind == Kind::Clean)
            n = 256 + rng() % (4096 - 256 + 1);
        else if (kind != Kind::Empty)
            n = 8 + rng() % (2048 - 8 + 1);
        Bytes payload(n);
        for (auto& b : payload) {
            b = uint8_t(rng());
            if (kind == Kind::Clean && (b == 0x7E || b == 0x7D))
                b = 0x11;
            else if (kind == Kind::Escapes && rng() % 100 == 0)
                b = rng() % 2 ? 0x7E : 0x7D;
            nSpecial += b == 0x7E || b == 0x7D;
        }
        nPayload += n;
        const DiagRequest request{0xFFFFFFFF, WORD(n), 0x3B, 0, payload.data()};
        BYTE* pFrame = nullptr;
        DWORD dwSize = 0;
        if (codec.EncodeData(&request, sizeof request, &pFrame, &dwSize) != 0)
            std::abort();
        out.full.insert(out.full.end(), pFrame, pFrame + dwSize);
        codec.FreeBuffer(pFrame);
        ++out.nFull;
        if (out.full.size() <= kInCacheBytes) {
            out.inCache = out.full;
            out.nInCache = out.nFull;
        }
    }
    std::printf("%-7s %zu bytes, %zu packages, %.2f%% flag/escape payload bytes; in cache: %zu "
                "bytes, %zu packages\n",
                pszName, out.full.size(), out.nFull,
                nPayload ? 100.0 * double(nSpecial) / double(nPayload) : 0.0, out.inCache.size(),
                out.nInCache);
    return out;
}

// ---- the check before timing ----

// A package as the check compares it: its size and a hash of its bytes.
struct Seen {
    size_t nSize;
    uint64_t qwHash;
    bool operator==(const Seen&) const = default;
};

uint64_t Hash(const uint8_t* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// A peer's package as the codec hands it out: the device sent sn and length big-endian, the
// codec gives them little-endian (its default orders).
struct CollectingSink {
    std::vector<Seen>* pSeen;
    void operator()(const uint8_t* p, size_t n) {
        uint8_t ab[8];
        std::memcpy(ab, p, 8);
        std::reverse(ab, ab + 4);
        std::swap(ab[4], ab[5]);
        uint64_t h = Hash(ab, 8);
        for (size_t i = 8; i < n; ++i)
            h = (h ^ p[i]) * 0x100000001b3ull;
        pSeen->push_back({n, h});
    }
};

std::vector<Seen> CodecPackages(const Stream& s) {
    CDiagPackage codec;
    std::vector<Seen> seen;
    const Bytes& bytes = *s.pBytes;
    PackageBuffer* apBatch[8];
    for (size_t i = 0; i < bytes.size(); i += s.nChunk) {
        codec.DecodeData(bytes.data() + i, DWORD(std::min(s.nChunk, bytes.size() - i)));
        while (const DWORD n = codec.GetPackages(apBatch, 8))
            for (DWORD j = 0; j < n; ++j) {
                seen.push_back({apBatch[j]->dwSize, Hash(apBatch[j]->lpData, apBatch[j]->dwSize)});
                apBatch[j]->pfnRelease(apBatch[j]);
            }
    }
    return seen;
}

template <class Peer, class Sink> void PeerStream(Peer& peer, const Stream& s, Sink& sink) {
    const Bytes& bytes = *s.pBytes;
    for (size_t i = 0; i < bytes.size(); i += s.nChunk)
        peer.Chunk(bytes.data() + i, bytes.data() + std::min(bytes.size(), i + s.nChunk), sink);
}

template <class Peer>
bool PeerFindsTheSame(const char* pszPeer, const Stream& s, const std::vector<Seen>& codec) {
    Peer peer;
    std::vector<Seen> seen;
    CollectingSink sink{&seen};
    PeerStream(peer, s, sink);
    if (seen == codec)
        return true;
    std::fprintf(stderr, "%s/%s: %zu packages, the codec %zu, or their bytes differ\n", pszPeer,
                 s.name.c_str(), seen.size(), codec.size());
    return false;
}

bool HasAvx2() {
    return (pc::sys::CpuFeaturesDetected() & pc::sys::kCpuAvx2) != 0;
}

// Every decoder, the codec on each of its kernel levels, finds the codec's packages.
bool CheckPeers(const Stream& s) {
    const std::vector<Seen> codec = CodecPackages(s);
    if (codec.size() != s.nPackages) {
        std::fprintf(stderr, "Codec/%s: %zu packages instead of %zu\n", s.name.c_str(),
                     codec.size(), s.nPackages);
        return false;
    }
    for (const uint32_t dwMask : {uint32_t(pc::sys::kCpuSse2), 0u}) {
        pc::sys::LimitCpuFeatures(dwMask);
        const bool bSame = CodecPackages(s) == codec;
        pc::sys::LimitCpuFeatures(~0u);
        if (!bSame) {
            std::fprintf(stderr, "Codec/%s, kernels 0x%x: other packages\n", s.name.c_str(),
                         unsigned(dwMask));
            return false;
        }
    }
    bool bOk = PeerFindsTheSame<pcbench::CMemchrDecoder>("Memchr", s, codec) &&
               PeerFindsTheSame<pcbench::CNaiveDecoder>("Naive", s, codec);
#if defined(PC_PEERS_AVX2)
    if (HasAvx2())
        bOk = bOk && PeerFindsTheSame<pcbench::CAvx2Decoder>("Avx2", s, codec);
#endif
    return bOk;
}

// ---- the timed cases ----

template <class Peer> void AddPeer(pcbench::CSuite& suite, const char* pszName, const Stream& s) {
    auto pPeer = std::make_shared<Peer>();
    suite.Add(std::string(pszName) + "/" + s.name, "Memcpy/" + s.name, s.pBytes->size(),
              s.nPackages, [&s, pPeer] {
                  pcbench::CountingSink sink;
                  PeerStream(*pPeer, s, sink);
                  pcbench::KeepAlive(sink.nBytes);
                  return sink.nPackages;
              });
}

void AddCases(pcbench::CSuite& suite, const Stream& s) {
    const Bytes& bytes = *s.pBytes;
    const size_t nChunk = s.nChunk;
    auto pStreamSized = std::make_shared<Bytes>(bytes.size());
    suite.Add("Memcpy/" + s.name, "", bytes.size(), 0, [&bytes, nChunk, pStreamSized] {
        for (size_t i = 0; i < bytes.size(); i += nChunk)
            std::memcpy(pStreamSized->data() + i, bytes.data() + i,
                        std::min(nChunk, bytes.size() - i));
        pcbench::KeepAlive(pStreamSized->data());
        return size_t(0);
    });
    auto pReused = std::make_shared<Bytes>(nChunk);
    suite.Add(
        "MemcpyReused/" + s.name, "Memcpy/" + s.name, bytes.size(), 0, [&bytes, nChunk, pReused] {
            for (size_t i = 0; i < bytes.size(); i += nChunk) {
                std::memcpy(pReused->data(), bytes.data() + i, std::min(nChunk, bytes.size() - i));
                pcbench::KeepAlive(pReused->data());
            }
            return size_t(0);
        });
    auto pCodec = std::make_shared<CDiagPackage>();
    suite.Add("Codec/" + s.name, "Memcpy/" + s.name, bytes.size(), s.nPackages,
              [&bytes, nChunk, pCodec] {
                  return pcbench::DecodeStream(*pCodec, bytes.data(), bytes.size(), nChunk);
              });
    // The narrower kernels too, where the processor would pick a wider one.
    for (const auto& [pszLevel, dwMask] :
         {std::pair{"CodecSse2/", uint32_t(pc::sys::kCpuSse2)}, std::pair{"CodecWords/", 0u}}) {
        if (pc::sys::CpuFeatures() == (pc::sys::CpuFeatures() & dwMask))
            continue;
        suite.Add(pszLevel + s.name, "Memcpy/" + s.name, bytes.size(), s.nPackages,
                  [&bytes, nChunk, pCodec, dwMask = dwMask] {
                      pc::sys::LimitCpuFeatures(dwMask);
                      const size_t n =
                          pcbench::DecodeStream(*pCodec, bytes.data(), bytes.size(), nChunk);
                      pc::sys::LimitCpuFeatures(~0u);
                      return n;
                  });
    }
    AddPeer<pcbench::CMemchrDecoder>(suite, "Memchr", s);
#if defined(PC_PEERS_AVX2)
    if (HasAvx2())
        AddPeer<pcbench::CAvx2Decoder>(suite, "Avx2", s);
#endif
    AddPeer<pcbench::CNaiveDecoder>(suite, "Naive", s);
}

// What the records alone cost on a stream of empty frames: per chunk, as many records as the
// codec makes for it, made from a stash, filled and queued, then given back in batches of 8
// as the packages are: the floor under the codec's packages per second there.
void AddRecords(pcbench::CSuite& suite, const Stream& s) {
    auto pStash = std::make_shared<pc::CRecordStash>();
    const size_t nPerChunk = s.nPackages * s.nChunk / s.pBytes->size();
    suite.Add("Records/" + s.name, "", s.pBytes->size(), s.nPackages, [&s, pStash, nPerChunk] {
        std::vector<PackageBuffer*> queued(nPerChunk);
        size_t nDone = 0;
        while (nDone < s.nPackages) {
            const size_t n = std::min(nPerChunk, s.nPackages - nDone);
            for (size_t i = 0; i < n; ++i) {
                PackageBuffer* p = pStash->Take(8, 32);
                std::memcpy(p->lpData, s.pBytes->data() + 1, 32);
                queued[i] = p;
            }
            pStash->Flush();
            for (size_t i = 0; i < n; ++i)
                queued[i]->pfnRelease(queued[i]);
            nDone += n;
        }
        return nDone;
    });
}

// The closing table: one row per stream, size and chunk; the codec's speed over each other
// case's, and the codec's packages per second.
void AddRatios(pcbench::CSuite& suite, const Stream& s) {
    const bool bClean = s.name.rfind("clean/", 0) == 0;
    const bool bEmpty = s.name.rfind("empty/", 0) == 0;
    const bool bDenseOut = s.name.rfind("esc1.8/8M/", 0) == 0;
    std::string row = s.name;
    std::replace(row.begin(), row.end(), '/', ' ');
    const std::string codec = "Codec/" + s.name;
    const auto add = [&](const char* pszColumn, const std::string& b, const char* pszTarget) {
        suite.AddRatio({"diag decode", row, codec, b, pszTarget, pszColumn});
    };
    add("/memcpy", "Memcpy/" + s.name, bDenseOut ? ">= 0.5" : "");
    add("/memcpy reused", "MemcpyReused/" + s.name, bClean ? ">= 0.83" : "");
    add("/memchr", "Memchr/" + s.name, ">= 1.5");
    add("/avx2", "Avx2/" + s.name, ">= 1.2");
    add("/naive", "Naive/" + s.name, bEmpty ? ">= 1.2" : "");
    add("M pkg/s", "", "");
}

} // namespace

int main(int argc, char** argv) {
    pcbench::CSuite suite(argc, argv);
    static std::vector<std::pair<std::string, Encoded>> encoded;
    for (const auto& [kind, pszName] :
         {std::pair{Kind::Random, "random"}, std::pair{Kind::Escapes, "esc1.8"},
          std::pair{Kind::Clean, "clean"}, std::pair{Kind::Empty, "empty"}})
        encoded.emplace_back(pszName, Encode(kind, pszName));

    static std::vector<Stream> streams;
    for (const auto& [name, e] : encoded)
        for (const size_t nChunk : {size_t(4096), size_t(65536)}) {
            const std::string chunk = nChunk == 4096 ? "/4K" : "/64K";
            streams.push_back({name + "/8M" + chunk, &e.full, e.nFull, nChunk});
            streams.push_back({name + "/64K" + chunk, &e.inCache, e.nInCache, nChunk});
        }
    for (const Stream& s : streams)
        if (suite.Wants(s.name) && !CheckPeers(s))
            return 1;
    std::printf("every decoder found the codec's packages in every stream\n");

    for (const Stream& s : streams) {
        AddCases(suite, s);
        if (s.name.rfind("empty/", 0) == 0)
            AddRecords(suite, s);
        AddRatios(suite, s);
    }
    return suite.Run();
}
