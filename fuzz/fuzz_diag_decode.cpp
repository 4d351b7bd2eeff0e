// SPDX-License-Identifier: Apache-2.0
// The Diag decoder on arbitrary bytes in arbitrary chunks. The first byte sets the codec up:
//   bits 0-1  low-level byte order 0, 1, 2 (detect); 3: the next byte as it is
//   bit 2     high-level byte order big-endian
//   bit 3     package mode 1 (unframed)
//   bit 4     raw mode on first (framed mode only): a switch request is encoded and the
//             device's answer fed
//   bit 5     the portable word kernels (otherwise the widest the processor has; the
//             differential targets try SSE2 too)
//   bits 6-7  when packages are taken: 0 or 3 all after every chunk, 1 a few after every
//             chunk, 2 only at drain steps and at the end
// The rest is a step script (fuzzsupport.h). Every package taken must keep the rules of its
// kind: a framed package carries its true length in the high-level order, an unframed one
// its length little-endian, a raw one exactly the chunk it came from.
#include "diag_bm/diagpackage.h"

#include "constants.h"
#include "fuzzsupport.h"
#include "protochan/packageheap.h"
#include "records.h"

#include <algorithm>
#include <deque>

using namespace pcfuzz;

namespace {

// The codec with its raw-mode state in view, so that each package's kind is known.
class CDiagCodec : public CDiagPackage {
public:
    bool RawMode() const { return m_bRawMode; }
    bool SwitchPending() const { return m_bSwitchPending; }
    DWORD PackageMode() const { return m_dwPackageMode; }
};

enum class Kind { kFramed, kUnframed, kRawWhole, kMixed };

struct Expected {
    Kind eKind;
    BYTE byHigh;
    const Bytes* pChunk; // kRawWhole: the chunk the package must equal
};

class CDriver {
public:
    explicit CDriver(CDiagCodec& codec) : m_codec(codec) {}

    DWORD Endian() {
        DWORD dwValue = 0;
        PCFUZZ_CHECK(m_codec.GetProperty(0, PROP_ENDIAN, &dwValue));
        return dwValue;
    }

    DWORD Status() {
        DWORD dwValue = 0;
        PCFUZZ_CHECK(m_codec.GetProperty(0, PROP_PACKAGE_STATUS, &dwValue));
        return dwValue;
    }

    void Decode(const Bytes& chunk) {
        const bool bRawBefore = m_codec.RawMode();
        const bool bPendingBefore = m_codec.SwitchPending();
        const bool bUnframed = m_codec.PackageMode() == 1;
        const DWORD dwEndianBefore = Endian();

        const DWORD dwQueued = m_codec.DecodeData(m_aligned.Place(chunk), DWORD(chunk.size()));
        PCFUZZ_CHECK(dwQueued >= m_expected.size());
        const size_t nAdded = dwQueued - m_expected.size();

        const DWORD dwStatus = Status();
        const DWORD dwEndian = Endian();
        // Every package queued by this call counts as good, and nothing else does.
        PCFUZZ_CHECK((dwStatus >> 8 & 0xFF) == (nAdded & 0xFF));
        PCFUZZ_CHECK(
            (dwStatus >> 16 & ~DWORD(PACKAGE_ERROR_INVALID_LENGTH | PACKAGE_ERROR_NO_TAIL)) == 0);
        // The user's order never changes; the device's only from "detect" to a decision.
        PCFUZZ_CHECK((dwEndian >> 8) == (dwEndianBefore >> 8));
        const DWORD dwLowBefore = dwEndianBefore & 0xFF;
        const DWORD dwLow = dwEndian & 0xFF;
        if (dwLowBefore == ENDIAN_DETECT)
            PCFUZZ_CHECK(dwLow <= ENDIAN_DETECT);
        else
            PCFUZZ_CHECK(dwLow == dwLowBefore);
        if (bUnframed && dwLowBefore == ENDIAN_DETECT && !bRawBefore)
            PCFUZZ_CHECK(nAdded == 0); // unframed decoding waits for a known order

        Kind eKind;
        const Bytes* pChunk = nullptr;
        if (bRawBefore && !bPendingBefore) {
            eKind = Kind::kRawWhole;
            PCFUZZ_CHECK(nAdded == 1);
            m_chunks.push_back(chunk);
            pChunk = &m_chunks.back();
        } else if (bUnframed) {
            eKind = Kind::kUnframed;
        } else if (!bRawBefore && !m_codec.RawMode()) {
            eKind = Kind::kFramed;
        } else {
            eKind = Kind::kMixed;
        }
        const BYTE byHigh = BYTE(dwEndian >> 8);
        for (size_t i = 0; i < nAdded; ++i)
            m_expected.push_back(Expected{eKind, byHigh, pChunk});
    }

    // Takes up to nMax packages and checks each against what its decode promised.
    void Take(size_t nMax) {
        PackageBuffer* apBatch[16];
        while (nMax > 0) {
            const int32_t nAsk = int32_t(std::min<size_t>(nMax, 16));
            const DWORD n = m_codec.GetPackages(apBatch, nAsk);
            PCFUZZ_CHECK(n <= DWORD(nAsk));
            PCFUZZ_CHECK(n <= m_expected.size());
            for (DWORD i = 0; i < n; ++i) {
                Check(apBatch[i], m_expected.front());
                m_expected.pop_front();
                apBatch[i]->pfnRelease(apBatch[i]);
            }
            if (m_expected.empty() || n < DWORD(nAsk)) {
                // A short batch means the queue is empty.
                PCFUZZ_CHECK(n == DWORD(nAsk) || m_expected.empty());
                break;
            }
            nMax -= size_t(n);
        }
        if (m_expected.empty())
            m_chunks.clear();
    }

    void Forget() {
        m_expected.clear();
        m_chunks.clear();
    }

    size_t Queued() const { return m_expected.size(); }

private:
    static void Check(const PackageBuffer* pPackage, const Expected& expected) {
        PCFUZZ_CHECK(pPackage != nullptr);
        PCFUZZ_CHECK(pPackage->lRefCount == 1);
        PCFUZZ_CHECK(pPackage->pfnRelease != nullptr);
        PCFUZZ_CHECK(pPackage->lpData == reinterpret_cast<const BYTE*>(pPackage + 1));
        const DWORD dwSize = pPackage->dwSize;
        const BYTE* p = pPackage->lpData;
        PCFUZZ_CHECK(dwSize > 0);
        // Every byte is read, so a size larger than the record shows up under ASan.
        volatile unsigned nSum = 0;
        for (DWORD i = 0; i < dwSize; ++i)
            nSum = nSum + p[i];
        switch (expected.eKind) {
        case Kind::kFramed: {
            PCFUZZ_CHECK(dwSize >= 8 && dwSize < CDiagPackage::kFrameBufferSize);
            const DWORD dwLength =
                expected.byHigh == ENDIAN_BIG ? DWORD(p[4] << 8 | p[5]) : DWORD(p[4] | p[5] << 8);
            PCFUZZ_CHECK(dwLength == dwSize);
            break;
        }
        case Kind::kUnframed:
            PCFUZZ_CHECK(dwSize >= 8);
            PCFUZZ_CHECK(DWORD(p[4] | p[5] << 8) == dwSize);
            break;
        case Kind::kRawWhole:
            PCFUZZ_CHECK(dwSize == expected.pChunk->size());
            PCFUZZ_CHECK(std::equal(p, p + dwSize, expected.pChunk->begin()));
            break;
        case Kind::kMixed:
            break;
        }
    }

    CDiagCodec& m_codec;
    std::deque<Expected> m_expected; // one entry per package in the codec's queue
    std::deque<Bytes> m_chunks;      // chunks that raw packages must equal
    CAlignedChunks m_aligned;
};

void EncodeSwitch(CDiagCodec& codec, int nPayload) {
    const BYTE byPayload = BYTE(nPayload);
    const DiagRequest request{0xFFFFFFFFu, WORD(nPayload >= 0 ? 1 : 0), 0x62, 0, &byPayload};
    BYTE* pFrame = nullptr;
    DWORD dwFrame = 0;
    const DWORD dwResult = codec.EncodeData(&request, sizeof request, &pFrame, &dwFrame);
    PCFUZZ_CHECK(dwResult == ENCODE_OK || dwResult == ENCODE_ENDIAN_UNKNOWN);
    if (dwResult == ENCODE_OK)
        codec.FreeBuffer(pFrame);
}

void Run(CInput& in) {
    const uint8_t bySettings = in.Byte();
    const BYTE byLow = (bySettings & 3) == 3 ? in.Byte() : BYTE(bySettings & 3);
    const BYTE byHigh = (bySettings & 4) ? ENDIAN_BIG : ENDIAN_LITTLE;
    const bool bUnframed = (bySettings & 8) != 0;
    const bool bRaw = (bySettings & 16) != 0 && !bUnframed && byLow != ENDIAN_DETECT;
    const unsigned nTakePolicy = bySettings >> 6;
    const CKernelChoice kernels((bySettings & 0x20) ? 2 : 0);

    CDiagCodec codec;
    CDriver driver(codec);
    PCFUZZ_CHECK(codec.SetProperty(0, PROP_ENDIAN, DWORD(byHigh) << 8 | byLow));
    PCFUZZ_CHECK(driver.Endian() == (DWORD(byHigh) << 8 | byLow));
    if (bUnframed)
        PCFUZZ_CHECK(codec.SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
    if (bRaw) {
        EncodeSwitch(codec, 1);
        PCFUZZ_CHECK(codec.SwitchPending());
        // The device's answer: success, in its own byte order.
        Bytes answer(9, 0);
        answer[byLow == ENDIAN_BIG ? 5 : 4] = 9;
        answer[6] = 0x62;
        answer[7] = 1;
        driver.Decode(Frame(answer));
        PCFUZZ_CHECK(codec.RawMode() && !codec.SwitchPending());
        driver.Take(~size_t(0));
    }

    Step step;
    size_t nTake = 1;
    while (NextStep(in, step)) {
        switch (step.eKind) {
        case Step::kChunk:
            driver.Decode(step.chunk);
            if (nTakePolicy == 1)
                driver.Take(nTake++ % 7);
            else if (nTakePolicy != 2)
                driver.Take(~size_t(0));
            break;
        case Step::kReset:
            codec.Reset();
            driver.Forget();
            PCFUZZ_CHECK(driver.Status() == 0);
            break;
        case Step::kEndian:
            PCFUZZ_CHECK(codec.SetProperty(0, PROP_ENDIAN, step.dwValue));
            break;
        case Step::kSwitchRequest:
            EncodeSwitch(codec, SwitchPayload(step.dwValue));
            break;
        case Step::kPackageMode: {
            const bool bChanges = codec.PackageMode() != step.dwValue;
            PCFUZZ_CHECK(codec.SetProperty(0, PROP_DIAG_FRAME_MODE, step.dwValue));
            if (bChanges) {
                // A change of mode resets: nothing is left to take.
                driver.Forget();
                PCFUZZ_CHECK(!codec.RawMode() && !codec.SwitchPending());
            }
            break;
        }
        case Step::kDrain:
            driver.Take(step.dwValue);
            break;
        }
    }
    driver.Take(~size_t(0));
    PCFUZZ_CHECK(driver.Queued() == 0);
    PackageBuffer* pOne = nullptr;
    PCFUZZ_CHECK(codec.GetPackages(nullptr, 4) == 0);
    PCFUZZ_CHECK(codec.GetPackages(&pOne, 0) == 0);
    PCFUZZ_CHECK(codec.GetPackages(&pOne, -1) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const int64_t nLive = pc::LivePackageBuffers();
    {
        CInput in(pData, nSize);
        Run(in);
    }
    // Whatever was queued or half received went back with the codec.
    PCFUZZ_CHECK(pc::LivePackageBuffers() == nLive);
    return 0;
}
