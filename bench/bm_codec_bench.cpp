// SPDX-License-Identifier: Apache-2.0
// Encode and decode throughput of the BM codec in each check mode, against memcpy of the
// same bytes, and the two check values on their own.
//
// payloads: about 8 MiB of random payloads of 16 to 2048 bytes (each as one request);
// crc_frames / sum_frames: the frames those requests encode to in either check mode, fed
// to the decoder in 4 KiB chunks, packages taken in batches of 8 after every chunk.
#include "codec_bench_util.h"

#include "diag_bm/bmpackage.h"
#include "diag_bm/checkvalue.h"
#include "records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kChunk = 4096;
constexpr size_t kPayloadBytes = size_t(8) << 20;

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

// Frames every payload as one request; returns the number of requests.
size_t EncodePass(CBmPackage& codec, const Payloads& payloads) {
    const size_t nRequests = payloads.offsets.size() - 1;
    for (size_t i = 0; i < nRequests; ++i) {
        const size_t n = payloads.offsets[i + 1] - payloads.offsets[i];
        const BmRequest request{0x0101, WORD(n), payloads.bytes.data() + payloads.offsets[i]};
        BYTE* pFrame = nullptr;
        DWORD dwSize = 0;
        codec.EncodeData(&request, sizeof request, &pFrame, &dwSize);
        pcbench::KeepAlive(pFrame);
        codec.FreeBuffer(pFrame);
    }
    return nRequests;
}

// Copies the bytes in pieces of nPiece into a destination as large as the source.
std::function<size_t()> MemcpyPass(const Bytes& bytes, size_t nPiece) {
    auto pDst = std::make_shared<Bytes>(bytes.size());
    return [&bytes, pDst, nPiece] {
        for (size_t i = 0; i < bytes.size(); i += nPiece)
            std::memcpy(pDst->data() + i, bytes.data() + i, std::min(nPiece, bytes.size() - i));
        pcbench::KeepAlive(pDst->data());
        return size_t(0);
    };
}

} // namespace

int main(int argc, char** argv) {
    pcbench::CSuite suite(argc, argv);
    static const Payloads payloads = MakePayloads();
    static const Bytes crcFrames = EncodeAll(payloads, true);
    static const Bytes sumFrames = EncodeAll(payloads, false);
    const size_t nPackages = payloads.offsets.size() - 1;
    const size_t nBytes = payloads.bytes.size();
    std::printf("payloads: %zu bytes in %zu requests; frames: %zu bytes (crc), %zu bytes (sum)\n",
                nBytes, nPackages, crcFrames.size(), sumFrames.size());

    suite.Add("Memcpy/payloads", "", nBytes, 0, MemcpyPass(payloads.bytes, 1024));
    for (const bool bCrc : {true, false}) {
        auto pCodec = std::shared_ptr<CBmPackage>(MakeCodec(bCrc));
        suite.Add(bCrc ? "EncodeCrc/payloads" : "EncodeSum/payloads", "Memcpy/payloads", nBytes,
                  nPackages, [pCodec] { return EncodePass(*pCodec, payloads); });
    }
    suite.Add("Crc16/payloads", "Memcpy/payloads", nBytes, 0, [] {
        pcbench::KeepAlive(pc::codec::Crc16Xmodem(payloads.bytes.data(), payloads.bytes.size()));
        return size_t(0);
    });
    suite.Add("Checksum16/payloads", "Memcpy/payloads", nBytes, 0, [] {
        pcbench::KeepAlive(
            pc::codec::Checksum16(payloads.bytes.data(), payloads.bytes.size(), true));
        return size_t(0);
    });
    for (const bool bCrc : {true, false}) {
        const Bytes& frames = bCrc ? crcFrames : sumFrames;
        const std::string stream = bCrc ? "crc_frames" : "sum_frames";
        suite.Add("Memcpy/" + stream, "", frames.size(), 0, MemcpyPass(frames, kChunk));
        auto pCodec = std::shared_ptr<CBmPackage>(MakeCodec(bCrc));
        suite.Add((bCrc ? "DecodeCrc/" : "DecodeSum/") + stream, "Memcpy/" + stream, frames.size(),
                  nPackages, [pCodec, &frames] {
                      return pcbench::DecodeStream(*pCodec, frames.data(), frames.size(), kChunk);
                  });
    }
    suite.AddRatio(
        {"bm", "encode, CRC-16 / memcpy", "EncodeCrc/payloads", "Memcpy/payloads", ">= 0.25", ""});
    suite.AddRatio({"bm", "decode, CRC-16 / memcpy", "DecodeCrc/crc_frames", "Memcpy/crc_frames",
                    ">= 0.25", ""});
    suite.AddRatio(
        {"bm", "encode, checksum / memcpy", "EncodeSum/payloads", "Memcpy/payloads", "", ""});
    suite.AddRatio(
        {"bm", "decode, checksum / memcpy", "DecodeSum/sum_frames", "Memcpy/sum_frames", "", ""});
    suite.AddRatio({"bm", "CRC-16 alone / memcpy", "Crc16/payloads", "Memcpy/payloads", "", ""});
    suite.AddRatio(
        {"bm", "checksum alone / memcpy", "Checksum16/payloads", "Memcpy/payloads", "", ""});
    return suite.Run();
}
