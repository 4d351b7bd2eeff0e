// Encode and decode throughput of the BM codec in each check mode, against memcpy of the
// same bytes, and the two check values on their own.
//
// payloads: about 1 MiB of random payloads of 16 to 2048 bytes (each as one request);
// crc_frames / sum_frames: the frames those requests encode to in either check mode, fed
// to the decoder in 4 KiB chunks, packages taken in batches of 8 after every chunk.
#include "codec_bench_util.h"

#include "diag_bm/bmpackage.h"
#include "diag_bm/checkvalue.h"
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
constexpr size_t kPayloadBytes = 1 << 20;

struct Payloads {
    Bytes bytes;                 // all payloads back to back
    std::vector<size_t> offsets; // where each starts; the last entry is the end
};

Payloads MakePayloads() {
    std::mt19937 rng(42);
    Payloads p;
    while (p.bytes.size() < kPayloadBytes) {
        p.offsets.push_back(p.bytes.size());
        const size_t n = 16 + rng() % (2048 - 16 + 1);
        for (size_t i = 0; i < n; ++i)
            p.bytes.push_back(uint8_t(rng()));
    }
    p.offsets.push_back(p.bytes.size());
    return p;
}

std::unique_ptr<CBmPackage> MakeCodec(bool bCrc) {
    auto pCodec = std::make_unique<CBmPackage>();
    pCodec->SetProperty(0, PROP_BM_CHECK_MODE, bCrc ? 1 : 0);
    return pCodec;
}

Bytes EncodeAll(const Payloads& payloads, bool bCrc) {
    auto pCodec = MakeCodec(bCrc);
    Bytes stream;
    for (size_t i = 0; i + 1 < payloads.offsets.size(); ++i) {
        const size_t n = payloads.offsets[i + 1] - payloads.offsets[i];
        const BmRequest request{0x0101, WORD(n), payloads.bytes.data() + payloads.offsets[i]};
        BYTE* pFrame = nullptr;
        DWORD dwSize = 0;
        if (pCodec->EncodeData(&request, sizeof request, &pFrame, &dwSize) != 0)
            std::abort();
        stream.insert(stream.end(), pFrame, pFrame + dwSize);
        pCodec->FreeBuffer(pFrame);
    }
    return stream;
}

void Encode(benchmark::State& state, const Payloads* pPayloads, bool bCrc) {
    auto pCodec = MakeCodec(bCrc);
    const size_t nRequests = pPayloads->offsets.size() - 1;
    for (auto _ : state) {
        for (size_t i = 0; i < nRequests; ++i) {
            const size_t n = pPayloads->offsets[i + 1] - pPayloads->offsets[i];
            const BmRequest request{0x0101, WORD(n),
                                    pPayloads->bytes.data() + pPayloads->offsets[i]};
            BYTE* pFrame = nullptr;
            DWORD dwSize = 0;
            pCodec->EncodeData(&request, sizeof request, &pFrame, &dwSize);
            benchmark::DoNotOptimize(pFrame);
            pCodec->FreeBuffer(pFrame);
        }
    }
    state.SetBytesProcessed(int64_t(pPayloads->bytes.size()) * state.iterations());
    state.SetItemsProcessed(int64_t(nRequests) * state.iterations());
}

void CheckValue(benchmark::State& state, const Payloads* pPayloads, bool bCrc) {
    const Bytes& bytes = pPayloads->bytes;
    for (auto _ : state) {
        WORD w = bCrc ? pc::Crc16Xmodem(bytes.data(), bytes.size())
                      : pc::Checksum16(bytes.data(), bytes.size(), true);
        benchmark::DoNotOptimize(w);
    }
    state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
}

void Decode(benchmark::State& state, const Bytes* pStream, size_t nPackages, bool bCrc) {
    auto pCodec = MakeCodec(bCrc);
    const Bytes& bytes = *pStream;
    size_t nTaken = 0;
    for (auto _ : state)
        nTaken += pcbench::DecodeStream(*pCodec, bytes, kChunk);
    if (nTaken != nPackages * size_t(state.iterations()))
        state.SkipWithError("the decoder lost packages");
    state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
    state.SetItemsProcessed(int64_t(nPackages) * state.iterations());
}

// Copies the bytes in pieces of nPiece into a destination as large as the source.
void Memcpy(benchmark::State& state, const Bytes* pBytes, size_t nPiece) {
    const Bytes& bytes = *pBytes;
    Bytes dst(bytes.size());
    for (auto _ : state) {
        for (size_t i = 0; i < bytes.size(); i += nPiece) {
            std::memcpy(dst.data() + i, bytes.data() + i, std::min(nPiece, bytes.size() - i));
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
}

} // namespace

int main(int argc, char** argv) {
    static const Payloads payloads = MakePayloads();
    static const Bytes crcFrames = EncodeAll(payloads, true);
    static const Bytes sumFrames = EncodeAll(payloads, false);
    const size_t nPackages = payloads.offsets.size() - 1;
    std::printf("payloads: %zu bytes in %zu requests; frames: %zu bytes (crc), %zu bytes (sum)\n",
                payloads.bytes.size(), nPackages, crcFrames.size(), sumFrames.size());

    benchmark::RegisterBenchmark("Memcpy/payloads", Memcpy, &payloads.bytes, size_t(1024));
    benchmark::RegisterBenchmark("EncodeCrc/payloads", Encode, &payloads, true);
    benchmark::RegisterBenchmark("EncodeSum/payloads", Encode, &payloads, false);
    benchmark::RegisterBenchmark("Crc16/payloads", CheckValue, &payloads, true);
    benchmark::RegisterBenchmark("Checksum16/payloads", CheckValue, &payloads, false);
    benchmark::RegisterBenchmark("Memcpy/crc_frames", Memcpy, &crcFrames, kChunk);
    benchmark::RegisterBenchmark("DecodeCrc/crc_frames", Decode, &crcFrames, nPackages, true);
    benchmark::RegisterBenchmark("Memcpy/sum_frames", Memcpy, &sumFrames, kChunk);
    benchmark::RegisterBenchmark("DecodeSum/sum_frames", Decode, &sumFrames, nPackages, false);
    return pcbench::RunWithRatios(argc, argv);
}
