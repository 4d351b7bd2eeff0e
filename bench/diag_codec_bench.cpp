// Decode throughput of the Diag codec against memcpy of the same bytes.
//
// Streams (about 1 MiB, fed in 4 KiB chunks, packages taken in batches of 8 after every
// chunk, as the channel's receive path does):
//   realistic: payloads of 16 to 2048 bytes, random, about 1% flag or escape bytes;
//   clean:     the same without any flag or escape byte in the payloads (what escapes cost);
//   minimal:   packages without payload (10-byte frames).
// Baselines: "Memcpy" copies each chunk into a destination as large as the stream;
// "MemcpyHot" copies every chunk into the same 4 KiB buffer (always in L1).
#include "codec_bench_util.h"

#include "diag_bm/diagpackage.h"
#include "records.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kChunk = 4096;
constexpr size_t kStreamBytes = 1 << 20;

struct Stream {
    Bytes bytes;
    size_t nPackages = 0;
};

enum class Kind { Realistic, Clean, Minimal };

Stream MakeStream(Kind kind) {
    const bool bRealistic = kind != Kind::Minimal;
    std::mt19937 rng(42);
    CDiagPackage codec;
    Stream s;
    size_t nSpecial = 0, nPayload = 0;
    while (s.bytes.size() < kStreamBytes) {
        Bytes payload(bRealistic ? 16 + rng() % (2048 - 16 + 1) : 0);
        for (auto& b : payload) {
            b = uint8_t(rng());
            if (kind == Kind::Clean && (b == 0x7E || b == 0x7D))
                b = 0x11;
            else if (kind == Kind::Realistic && rng() % 400 == 0) // random: 0.78% already
                b = rng() % 2 ? 0x7E : 0x7D;
            nSpecial += b == 0x7E || b == 0x7D;
        }
        nPayload += payload.size();
        const DiagRequest request{0xFFFFFFFF, WORD(payload.size()), 0x3B, 0, payload.data()};
        BYTE* pFrame = nullptr;
        DWORD dwSize = 0;
        if (codec.EncodeData(&request, sizeof request, &pFrame, &dwSize) != 0)
            std::abort();
        s.bytes.insert(s.bytes.end(), pFrame, pFrame + dwSize);
        codec.FreeBuffer(pFrame);
        ++s.nPackages;
    }
    std::printf("%s stream: %zu bytes, %zu packages, %.2f%% flag/escape payload bytes\n",
                kind == Kind::Realistic ? "realistic"
                : kind == Kind::Clean   ? "clean"
                                        : "minimal",
                s.bytes.size(), s.nPackages,
                nPayload ? 100.0 * double(nSpecial) / double(nPayload) : 0.0);
    return s;
}

void Decode(benchmark::State& state, const Stream* pStream) {
    auto pCodec = std::make_unique<CDiagPackage>();
    const Bytes& bytes = pStream->bytes;
    size_t nTaken = 0;
    for (auto _ : state)
        nTaken += pcbench::DecodeStream(*pCodec, bytes, kChunk);
    if (nTaken != pStream->nPackages * size_t(state.iterations()))
        state.SkipWithError("the decoder lost packages");
    state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
    state.SetItemsProcessed(int64_t(pStream->nPackages) * state.iterations());
}

void Memcpy(benchmark::State& state, const Stream* pStream, bool bHot) {
    const Bytes& bytes = pStream->bytes;
    Bytes dst(bHot ? kChunk : bytes.size());
    for (auto _ : state) {
        for (size_t i = 0; i < bytes.size(); i += kChunk) {
            std::memcpy(dst.data() + (bHot ? 0 : i), bytes.data() + i,
                        std::min(kChunk, bytes.size() - i));
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
}

} // namespace

int main(int argc, char** argv) {
    static const Stream realistic = MakeStream(Kind::Realistic);
    static const Stream clean = MakeStream(Kind::Clean);
    static const Stream minimal = MakeStream(Kind::Minimal);
    for (const auto& [pszName, pStream] :
         {std::pair{"realistic", &realistic}, std::pair{"clean", &clean},
          std::pair{"minimal", &minimal}}) {
        const std::string name = pszName;
        benchmark::RegisterBenchmark(("Memcpy/" + name).c_str(), Memcpy, pStream, false);
        benchmark::RegisterBenchmark(("MemcpyHot/" + name).c_str(), Memcpy, pStream, true);
        benchmark::RegisterBenchmark(("Decode/" + name).c_str(), Decode, pStream);
    }
    return pcbench::RunWithRatios(argc, argv);
}
