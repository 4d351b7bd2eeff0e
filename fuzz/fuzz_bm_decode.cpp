// SPDX-License-Identifier: Apache-2.0
// The BM decoder on arbitrary bytes in arbitrary chunks, in both check modes and all byte
// orders, against the byte-by-byte reference decoder (tests/support): after every chunk both
// must have queued the same packages, with the same statistics and byte orders, and every
// package must carry its payload length in the high-level order. The first byte sets it up:
//   bits 0-1  low-level byte order 0, 1, 2 (detect); 3: the next byte as it is
//   bit 2     high-level byte order big-endian
//   bit 3     check mode: CRC-16 (otherwise the checksum)
//   bits 4-5  the kernels (fuzzsupport.h, CKernelChoice)
//   bits 6-7  packages taken after each chunk: 0 all, 1 a few, 2 none (only at drain steps)
// The rest is a step script (fuzzsupport.h); its switch-request step (F2) sets the check
// mode instead (its value's low bit), as property 257 may be set at any time.
#include "diag_bm/bmpackage.h"

#include "constants.h"
#include "fuzzsupport.h"
#include "protochan/packageheap.h"
#include "records.h"
#include "support/diag_reference_decoder.h"

#include <algorithm>
#include <deque>

using namespace pcfuzz;
using pctest::CDiagReferenceDecoder;

namespace {

class CBmCodec : public CBmPackage {
public:
    DWORD PackageMode() const { return m_dwPackageMode; }
};

void Compare(IProtocolPackage& codec, CDiagReferenceDecoder& ref, DWORD dwQueued, size_t nRef) {
    if (dwQueued != nRef)
        std::fprintf(stderr, "queue length: codec %u, reference %zu\n", unsigned(dwQueued), nRef);
    PCFUZZ_CHECK(dwQueued == nRef);
    DWORD dwStatus = 0;
    DWORD dwEndian = 0;
    PCFUZZ_CHECK(codec.GetProperty(0, PROP_PACKAGE_STATUS, &dwStatus));
    PCFUZZ_CHECK(codec.GetProperty(0, PROP_ENDIAN, &dwEndian));
    if (dwStatus != ref.Status() || dwEndian != ref.GetEndian())
        std::fprintf(stderr, "status codec %08x reference %08x; orders codec %04x reference %04x\n",
                     unsigned(dwStatus), unsigned(ref.Status()), unsigned(dwEndian),
                     unsigned(ref.GetEndian()));
    PCFUZZ_CHECK(dwStatus == ref.Status());
    PCFUZZ_CHECK(dwEndian == ref.GetEndian());
}

struct Origin {
    bool bFramed;
    BYTE byHigh;
};

class CDriver {
public:
    CDriver(CBmCodec& codec, CDiagReferenceDecoder& ref) : m_codec(codec), m_ref(ref) {}

    void Decode(const Bytes& chunk) {
        const bool bFramed = m_codec.PackageMode() != 1;
        const DWORD dwQueued = m_codec.DecodeData(m_aligned.Place(chunk), DWORD(chunk.size()));
        const size_t nRef = m_ref.Decode(chunk.data(), chunk.size());
        Compare(m_codec, m_ref, dwQueued, nRef);
        PCFUZZ_CHECK(dwQueued >= m_origins.size());
        for (size_t n = dwQueued - m_origins.size(); n > 0; --n)
            m_origins.push_back(Origin{bFramed, BYTE(m_ref.GetEndian() >> 8)});
    }

    void Take(size_t nMax) {
        PackageBuffer* apBatch[16];
        while (nMax > 0) {
            const int32_t nAsk = int32_t(std::min<size_t>(nMax, 16));
            const DWORD n = m_codec.GetPackages(apBatch, nAsk);
            PCFUZZ_CHECK(n == std::min<size_t>(size_t(nAsk), m_ref.queue.size()));
            PCFUZZ_CHECK(n <= m_origins.size());
            for (DWORD i = 0; i < n; ++i) {
                const PackageBuffer* pPackage = apBatch[i];
                const pctest::Bytes& want = m_ref.queue.front();
                const bool bSame = pPackage->dwSize == want.size() &&
                                   std::equal(want.begin(), want.end(), pPackage->lpData);
                if (!bSame)
                    std::fprintf(stderr, "package differs: codec %u bytes, reference %zu bytes\n",
                                 unsigned(pPackage->dwSize), want.size());
                PCFUZZ_CHECK(bSame);
                const Origin origin = m_origins.front();
                if (origin.bFramed) {
                    // Type and length in the user's order; the check value is gone.
                    const BYTE* p = pPackage->lpData;
                    PCFUZZ_CHECK(pPackage->dwSize >= 4);
                    const DWORD dwLength = origin.byHigh == ENDIAN_BIG ? DWORD(p[2] << 8 | p[3])
                                                                       : DWORD(p[2] | p[3] << 8);
                    PCFUZZ_CHECK(dwLength + 4 == pPackage->dwSize);
                }
                m_origins.pop_front();
                m_ref.queue.pop_front();
                apBatch[i]->pfnRelease(apBatch[i]);
            }
            if (n < DWORD(nAsk))
                break;
            nMax -= n;
        }
    }

    void Forget() { m_origins.clear(); }

private:
    CBmCodec& m_codec;
    CDiagReferenceDecoder& m_ref;
    std::deque<Origin> m_origins;
    CAlignedChunks m_aligned;
};

void Run(CInput& in) {
    const uint8_t bySettings = in.Byte();
    const BYTE byLow = (bySettings & 3) == 3 ? in.Byte() : BYTE(bySettings & 3);
    const BYTE byHigh = (bySettings & 4) ? ENDIAN_BIG : ENDIAN_LITTLE;
    const unsigned nTakePolicy = bySettings >> 6;
    const CKernelChoice kernels(bySettings >> 4);

    CBmCodec codec;
    CDiagReferenceDecoder ref(CDiagReferenceDecoder::Protocol::Bm);
    CDriver driver(codec, ref);
    const DWORD dwEndian = DWORD(byHigh) << 8 | byLow;
    PCFUZZ_CHECK(codec.SetProperty(0, PROP_ENDIAN, dwEndian));
    ref.SetEndian(dwEndian);
    PCFUZZ_CHECK(codec.SetProperty(0, PROP_BM_CHECK_MODE, (bySettings & 8) ? 1 : 0));
    ref.SetCheckMode((bySettings & 8) != 0);

    Step step;
    size_t nTake = 0;
    while (NextStep(in, step)) {
        switch (step.eKind) {
        case Step::kChunk:
            driver.Decode(step.chunk);
            if (nTakePolicy == 1)
                driver.Take(nTake++ % 5);
            else if (nTakePolicy != 2)
                driver.Take(~size_t(0));
            break;
        case Step::kReset:
            codec.Reset();
            ref.Reset();
            driver.Forget();
            break;
        case Step::kEndian:
            PCFUZZ_CHECK(codec.SetProperty(0, PROP_ENDIAN, step.dwValue));
            ref.SetEndian(step.dwValue);
            break;
        case Step::kSwitchRequest:
            PCFUZZ_CHECK(codec.SetProperty(0, PROP_BM_CHECK_MODE, step.dwValue & 1));
            ref.SetCheckMode((step.dwValue & 1) != 0);
            break;
        case Step::kPackageMode:
            if (codec.PackageMode() != step.dwValue)
                driver.Forget();
            PCFUZZ_CHECK(codec.SetProperty(0, PROP_DIAG_FRAME_MODE, step.dwValue));
            ref.SetPackageMode(step.dwValue);
            break;
        case Step::kDrain:
            driver.Take(step.dwValue);
            break;
        }
    }
    driver.Take(~size_t(0));
    PCFUZZ_CHECK(ref.queue.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const int64_t nLive = pc::LivePackageBuffers();
    {
        CInput in(pData, nSize);
        Run(in);
    }
    PCFUZZ_CHECK(pc::LivePackageBuffers() == nLive);
    return 0;
}
