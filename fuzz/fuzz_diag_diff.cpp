// SPDX-License-Identifier: Apache-2.0
// The fast Diag decoder against the byte-by-byte reference decoder (tests/support): after
// every chunk both must have queued the same packages, and report the same statistics
// (property 1) and byte orders (property 0). The first byte sets both up:
//   bits 0-1  low-level byte order 0, 1, 2 (detect); 3: the next byte as it is
//   bit 2     high-level byte order big-endian
//   bit 3     package mode 1 (unframed)
//   bits 4-5  the kernels (fuzzsupport.h, CKernelChoice)
//   bits 6-7  packages taken after each chunk: 0 all, 1 a few, 2 none (only at drain steps)
// The rest is a step script (fuzzsupport.h).
#include "diag_bm/diagpackage.h"

#include "constants.h"
#include "fuzzsupport.h"
#include "protochan/packageheap.h"
#include "records.h"
#include "support/diag_reference_decoder.h"

#include <algorithm>

using namespace pcfuzz;
using pctest::CDiagReferenceDecoder;

namespace {

// Runs after each chunk, before any package is taken, so the two counts cover whole queues,
// leftovers from earlier chunks included. Each mismatch is printed before its check fails, because
// the check alone would not show the values.
void Compare(IProtocolPackage& codec, CDiagReferenceDecoder& ref, DWORD dwQueued, size_t nRef) {
    if (dwQueued != nRef) {
        std::fprintf(stderr, "queue length: codec %u, reference %zu\n", unsigned(dwQueued), nRef);
        PCFUZZ_CHECK(dwQueued == nRef);
    }
    DWORD dwStatus = 0;
    DWORD dwEndian = 0;
    PCFUZZ_CHECK(codec.GetProperty(0, PROP_PACKAGE_STATUS, &dwStatus));
    PCFUZZ_CHECK(codec.GetProperty(0, PROP_ENDIAN, &dwEndian));
    // Status and byte orders are printed together, so a failure in one also shows the state of the
    // other.
    if (dwStatus != ref.Status() || dwEndian != ref.GetEndian()) {
        std::fprintf(stderr, "status codec %08x reference %08x; orders codec %04x reference %04x\n",
                     unsigned(dwStatus), unsigned(ref.Status()), unsigned(dwEndian),
                     unsigned(ref.GetEndian()));
        PCFUZZ_CHECK(dwStatus == ref.Status());
        PCFUZZ_CHECK(dwEndian == ref.GetEndian());
    }
}

// Takes up to nMax packages from both and compares them one by one.
void Take(IProtocolPackage& codec, CDiagReferenceDecoder& ref, size_t nMax) {
    PackageBuffer* apBatch[16];
    while (nMax > 0) {
        // The cap keeps the batch within apBatch and the count within int32_t even when nMax is
        // ~size_t(0). With nMax 20 and a full queue the loop asks for 16, then 4.
        const int32_t nAsk = int32_t(std::min<size_t>(nMax, 16));
        const DWORD n = codec.GetPackages(apBatch, nAsk);
        // This also bounds the loop below: n never exceeds the reference queue, so front() always
        // has an element.
        PCFUZZ_CHECK(n == std::min<size_t>(size_t(nAsk), ref.queue.size()));
        for (DWORD i = 0; i < n; ++i) {
            const pctest::Bytes& want = ref.queue.front();
            // The sizes are compared first because std::equal reads want.size() bytes from lpData,
            // which a shorter package would not have.
            const bool bSame = apBatch[i]->dwSize == want.size() &&
                               std::equal(want.begin(), want.end(), apBatch[i]->lpData);
            if (!bSame)
                std::fprintf(stderr, "package differs: codec %u bytes, reference %zu bytes\n",
                             unsigned(apBatch[i]->dwSize), want.size());
            PCFUZZ_CHECK(bSame);
            // want refers to the queue's front element, so the pop has to come after its last use.
            ref.queue.pop_front();
            apBatch[i]->pfnRelease(apBatch[i]);
        }
        // A short batch means the queue has run dry. Without this exit an unlimited nMax would
        // keep looping, since n would be 0 and nMax would stop shrinking.
        if (n < DWORD(nAsk))
            break;
        nMax -= n;
    }
}

// Drives both decoders in lockstep: each setting or step applied to the codec is mirrored on the
// reference, otherwise the next Compare would report a difference that is not a decoding error.
void Run(CInput& in) {
    const uint8_t bySettings = in.Byte();
    // A settings byte of 0x07 has both low bits set, so the next input byte becomes the low-level
    // order unchanged, even if it is above 2.
    const BYTE byLow = (bySettings & 3) == 3 ? in.Byte() : BYTE(bySettings & 3);
    const BYTE byHigh = (bySettings & 4) ? ENDIAN_BIG : ENDIAN_LITTLE;
    const unsigned nTakePolicy = bySettings >> 6;
    const CKernelChoice kernels(bySettings >> 4);

    CDiagPackage codec;
    CDiagReferenceDecoder ref(CDiagReferenceDecoder::Protocol::Diag);
    const DWORD dwEndian = DWORD(byHigh) << 8 | byLow;
    PCFUZZ_CHECK(codec.SetProperty(0, PROP_ENDIAN, dwEndian));
    ref.SetEndian(dwEndian);
    if (bySettings & 8) {
        PCFUZZ_CHECK(codec.SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
        ref.SetPackageMode(1);
    }

    Step step;
    size_t nTake = 0;
    CAlignedChunks aligned;
    while (NextStep(in, step)) {
        switch (step.eKind) {
        case Step::kChunk: {
            const DWORD dwQueued =
                codec.DecodeData(aligned.Place(step.chunk), DWORD(step.chunk.size()));
            const size_t nRef = ref.Decode(step.chunk.data(), step.chunk.size());
            Compare(codec, ref, dwQueued, nRef);
            // The limit runs 0, 1, 2, 3, 4, 0 and so on, so the first chunk's packages stay queued
            // and later decodes meet a queue that is partly full.
            if (nTakePolicy == 1)
                Take(codec, ref, nTake++ % 5);
            else if (nTakePolicy != 2)
                Take(codec, ref, ~size_t(0));
            break;
        }
        case Step::kReset:
            codec.Reset();
            ref.Reset();
            break;
        case Step::kEndian:
            PCFUZZ_CHECK(codec.SetProperty(0, PROP_ENDIAN, step.dwValue));
            ref.SetEndian(step.dwValue);
            break;
        case Step::kSwitchRequest: {
            // A negative value stands for a request without payload: -1 gives length 0, and the
            // 0xFF left in byPayload is not counted as payload.
            const int nPayload = SwitchPayload(step.dwValue);
            const BYTE byPayload = BYTE(nPayload);
            const DiagRequest request{0xFFFFFFFFu, WORD(nPayload >= 0 ? 1 : 0), 0x62, 0,
                                      &byPayload};
            BYTE* pFrame = nullptr;
            DWORD dwFrame = 0;
            // The encoder may refuse the request, for instance while the byte order is undetected,
            // so the reference hears of it only on success. The frame itself is dropped; any
            // answer has to come from the input's chunks.
            if (codec.EncodeData(&request, sizeof request, &pFrame, &dwFrame) == ENCODE_OK) {
                ref.NoteSwitchRequest(nPayload);
                codec.FreeBuffer(pFrame);
            }
            break;
        }
        case Step::kPackageMode:
            PCFUZZ_CHECK(codec.SetProperty(0, PROP_DIAG_FRAME_MODE, step.dwValue));
            ref.SetPackageMode(step.dwValue);
            break;
        case Step::kDrain:
            Take(codec, ref, step.dwValue);
            break;
        }
    }
    // Packages held back by the take policy are still compared here, before the codec goes away.
    Take(codec, ref, ~size_t(0));
    PCFUZZ_CHECK(ref.queue.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const int64_t nLive = pc::LivePackageBuffers();
    {
        CInput in(pData, nSize);
        Run(in);
    }
    // The codec is local to Run, so its buffers must be back by now. Comparing with the count at
    // entry pins a leak on the input that caused it.
    PCFUZZ_CHECK(pc::LivePackageBuffers() == nLive);
    return 0;
}
