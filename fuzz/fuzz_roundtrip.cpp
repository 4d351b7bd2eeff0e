// SPDX-License-Identifier: Apache-2.0
// Encode, then decode: arbitrary Diag and BM requests go through EncodeData, the frame is
// compared with one built the plain way, cut into pieces and decoded by a second codec, and
// the package that comes out must be the request again (header fields in the high-level
// order). Refusals must be the documented ones. The first byte chooses the protocol (bit 7:
// BM, below) and sets both codecs up; for Diag:
//   bits 0-1  low-level byte order 0, 1, 2 (detect); 3: the next byte as it is
//   bit 2     high-level byte order big-endian (of the decoding codec)
//   bit 3     package mode 1 (unframed)
//   bit 4     a sequence limit follows (Dword)
//   bits 5-6  the kernels (fuzzsupport.h, CKernelChoice)
// Then requests until the input ends, each: flags, type, subtype, [sn], length, payload:
//   flags bit 0  let the codec assign the sn; otherwise a Dword sn follows
//         bit 1  a Word length; otherwise a Byte length
//         bit 2  a null payload pointer
//         bit 3  cut the frame at 1 to 4 points (Word each)
//         bits 4-5  which probe frames the device answers: 1 the first, 2 the second, else both
//         bit 6  the out pointers and a null request are tried too
// For BM the first byte is:
//   bits 0-1  low-level byte order 0, 1, 2 (detect); 3: the next byte as it is
//   bit 2     high-level byte order big-endian (of the decoding codec)
//   bit 3     check mode CRC-16 (otherwise the checksum)
//   bits 5-6  the kernels (fuzzsupport.h, CKernelChoice)
// and each request: flags, type (Word), length, payload:
//   flags bit 1  a Word length; otherwise a Byte length
//         bit 2  a null payload pointer
//         bit 3  cut the frame at 1 to 4 points (Word each)
//         bit 4  also decode it with the order still to be detected (the reference decoder
//                says what must come out)
//         bit 5  switch the check mode of both codecs first
// A payload shorter than its length is filled with a pattern.
#include "diag_bm/bmpackage.h"
#include "diag_bm/diagpackage.h"

#include "constants.h"
#include "fuzzsupport.h"
#include "protochan/packageheap.h"
#include "records.h"
#include "support/diag_reference_decoder.h"

#include <algorithm>
#include <memory>

using namespace pcfuzz;

namespace {

// Encodes the request and checks the codec answers dwWant; true, with the frame, when it
// framed the request.
bool EncodeAs(IProtocolPackage& codec, const void* pRequest, DWORD dwSize, DWORD dwWant,
              Bytes* pFrame) {
    BYTE* pBuffer = nullptr;
    DWORD dwFrame = 0;
    const DWORD dwGot = codec.EncodeData(pRequest, dwSize, &pBuffer, &dwFrame);
    if (dwGot != dwWant)
        std::fprintf(stderr, "EncodeData gave %u, expected %u\n", unsigned(dwGot),
                     unsigned(dwWant));
    PCFUZZ_CHECK(dwGot == dwWant);
    if (dwGot != ENCODE_OK)
        return false;
    PCFUZZ_CHECK(pBuffer != nullptr);
    pFrame->assign(pBuffer, pBuffer + dwFrame);
    codec.FreeBuffer(pBuffer);
    return true;
}

constexpr DWORD kAssignSn = 0xFFFFFFFFu;

void PutDword(Bytes& out, DWORD d, bool bBig) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(d >> (bBig ? 24 - 8 * i : 8 * i)));
}

void PutWord(Bytes& out, WORD w, bool bBig) {
    out.push_back(uint8_t(bBig ? w >> 8 : w));
    out.push_back(uint8_t(bBig ? w : w >> 8));
}

Bytes Package(DWORD dwSn, WORD wLength, BYTE byType, BYTE bySubtype, const Bytes& payload,
              bool bSnBig, bool bLengthBig) {
    Bytes out;
    PutDword(out, dwSn, bSnBig);
    PutWord(out, wLength, bLengthBig);
    out.push_back(byType);
    out.push_back(bySubtype);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

DWORD ByteSwap32(DWORD d) {
    return d >> 24 | (d >> 8 & 0xFF00u) | (d << 8 & 0xFF0000u) | d << 24;
}

DWORD Status(IProtocolPackage& codec) {
    DWORD dwValue = 0;
    PCFUZZ_CHECK(codec.GetProperty(0, PROP_PACKAGE_STATUS, &dwValue));
    return dwValue;
}

// Feeds bytes in the pieces that the cut points make.
void Feed(IProtocolPackage& codec, const BYTE* p, size_t n, std::vector<size_t> cuts) {
    for (size_t& nCut : cuts)
        nCut %= n + 1;
    cuts.push_back(0);
    cuts.push_back(n);
    std::sort(cuts.begin(), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        if (cuts[i + 1] > cuts[i])
            codec.DecodeData(p + cuts[i], DWORD(cuts[i + 1] - cuts[i]));
    }
}

class CDiagRoundTrip {
public:
    CDiagRoundTrip(CInput& in, uint8_t bySettings) : m_in(in) {
        m_byLow = (bySettings & 3) == 3 ? in.Byte() : BYTE(bySettings & 3);
        m_byHigh = (bySettings & 4) ? ENDIAN_BIG : ENDIAN_LITTLE;
        m_bUnframed = (bySettings & 8) != 0;
        if (bySettings & 16)
            m_dwLimit = in.Dword();

        m_pEncoder = std::make_unique<CDiagPackage>();
        PCFUZZ_CHECK(m_pEncoder->SetProperty(0, PROP_ENDIAN, m_byLow));
        PCFUZZ_CHECK(m_pEncoder->SetProperty(0, PROP_DIAG_FRAME_MODE, m_bUnframed ? 1 : 0));
        if (bySettings & 16)
            PCFUZZ_CHECK(m_pEncoder->SetProperty(0, PROP_SEQUENCE_LIMIT, m_dwLimit));
        // Unframed packages are decoded only once the order is known; "detect" encodes them
        // little-endian.
        const BYTE byDecodeLow = m_byLow == ENDIAN_DETECT ? ENDIAN_LITTLE : m_byLow;
        m_pDecoder = std::make_unique<CDiagPackage>();
        PCFUZZ_CHECK(m_pDecoder->SetProperty(0, PROP_ENDIAN, DWORD(m_byHigh) << 8 | byDecodeLow));
        PCFUZZ_CHECK(m_pDecoder->SetProperty(0, PROP_DIAG_FRAME_MODE, m_bUnframed ? 1 : 0));
    }

    void Run() {
        while (!m_in.Empty())
            OneRequest();
    }

private:
    enum Path { kRefused, kRaw, kProbe, kPackage };

    void OneRequest() {
        const uint8_t byFlags = m_in.Byte();
        const BYTE byType = m_in.Byte();
        const BYTE bySubtype = m_in.Byte();
        const DWORD dwSn = (byFlags & 1) ? kAssignSn : m_in.Dword();
        const WORD wLength = (byFlags & 2) ? m_in.Word() : m_in.Byte();
        Bytes payload;
        m_in.Take(wLength, payload);
        for (size_t i = payload.size(); i < wLength; ++i)
            payload.push_back(uint8_t(i * 31 + wLength));
        const bool bNullPayload = (byFlags & 4) != 0;
        std::vector<size_t> cuts;
        if (byFlags & 8) {
            for (unsigned n = m_in.Byte() % 4 + 1; n > 0; --n)
                cuts.push_back(m_in.Word());
        }
        const unsigned nProbeAnswer = (byFlags >> 4) & 3;

        const DiagRequest request{dwSn, wLength, byType, bySubtype,
                                  bNullPayload ? nullptr : payload.data()};
        if (byFlags & 64)
            TryOutPointers(request);

        // What the codec must do with it.
        DWORD dwWant = ENCODE_OK;
        Path ePath = kPackage;
        const size_t nPackage = size_t(wLength) + 8;
        if (bNullPayload && wLength != 0) {
            dwWant = ENCODE_NULL_PAYLOAD; // announced bytes that are not there
            ePath = kRefused;
        } else if (m_byLow == ENDIAN_DETECT && byType == 0 && !m_bUnframed) {
            ePath = nPackage > 0xFFFF ? kRefused : kProbe;
            dwWant = nPackage > 0xFFFF ? ENCODE_TOO_LONG : ENCODE_OK;
        } else if (m_byLow == ENDIAN_DETECT && byType != 0xFF) {
            dwWant = ENCODE_ENDIAN_UNKNOWN;
            ePath = kRefused;
        } else if (byType == 0xFF && !m_bUnframed) {
            ePath = kRaw;
        } else if (nPackage > 0xFFFF) {
            dwWant = ENCODE_TOO_LONG; // the only length the 16-bit field cannot carry
            ePath = kRefused;
        }

        Bytes frame;
        if (!EncodeAs(*m_pEncoder, &request, sizeof request, dwWant, &frame))
            return;

        switch (ePath) {
        case kRaw:
            PCFUZZ_CHECK(frame == payload);
            break;
        case kProbe:
            CheckProbe(frame, dwSn, WORD(nPackage), byType, bySubtype, payload, cuts, nProbeAnswer);
            break;
        case kPackage: {
            DWORD dwWireSn = dwSn;
            if (dwSn == kAssignSn) {
                dwWireSn = m_dwCounter++;
                if (m_dwCounter >= m_dwLimit)
                    m_dwCounter = 0;
            }
            const bool bWireBig = m_byLow == ENDIAN_BIG;
            const Bytes wire =
                Package(dwWireSn, WORD(nPackage), byType, bySubtype, payload, bWireBig, bWireBig);
            PCFUZZ_CHECK(frame == (m_bUnframed ? wire : Frame(wire)));

            Feed(*m_pDecoder, frame.data(), frame.size(), cuts);
            PCFUZZ_CHECK(Status(*m_pDecoder) == 0x0101); // the last piece closed it
            const std::vector<Bytes> got = TakeAll(*m_pDecoder);
            PCFUZZ_CHECK(got.size() == 1);
            // Unframed packages leave little-endian; framed ones in the user's order.
            const bool bOutBig = !m_bUnframed && m_byHigh == ENDIAN_BIG;
            PCFUZZ_CHECK(got[0] == Package(dwWireSn, WORD(nPackage), byType, bySubtype, payload,
                                           bOutBig, bOutBig));
            break;
        }
        case kRefused:
            break;
        }
    }

    // Two frames, little-endian header first; a device answers the one it reads right, and
    // the decoder learns the order from it.
    void CheckProbe(const Bytes& frame, DWORD dwSn, WORD wLength, BYTE byType, BYTE bySubtype,
                    const Bytes& payload, const std::vector<size_t>& cuts, unsigned nAnswer) {
        const Bytes little =
            Frame(Package(dwSn, wLength, byType, bySubtype, payload, false, false));
        const Bytes big = Frame(Package(dwSn, wLength, byType, bySubtype, payload, true, true));
        Bytes both = little;
        both.insert(both.end(), big.begin(), big.end());
        PCFUZZ_CHECK(frame == both);

        const bool bHighBig = m_byHigh == ENDIAN_BIG;
        const bool bPalindrome = WORD(wLength >> 8 | wLength << 8) == wLength;
        const Bytes decided =
            Package(dwSn, wLength, byType, bySubtype, payload, bHighBig, bHighBig);
        // A length that reads the same both ways decides nothing: the frames are read
        // little-endian, so the big-endian one's sn arrives byte-reversed.
        const Bytes reversed =
            Package(ByteSwap32(dwSn), wLength, byType, bySubtype, payload, bHighBig, bHighBig);

        CDiagPackage device;
        PCFUZZ_CHECK(device.SetProperty(0, PROP_ENDIAN, DWORD(m_byHigh) << 8 | ENDIAN_DETECT));
        std::vector<Bytes> want;
        DWORD dwOrder;
        const Bytes* pFed;
        if (nAnswer == 1) {
            pFed = &little;
            want.push_back(decided);
            dwOrder = bPalindrome ? ENDIAN_DETECT : ENDIAN_LITTLE;
        } else if (nAnswer == 2) {
            pFed = &big;
            want.push_back(bPalindrome ? reversed : decided);
            dwOrder = bPalindrome ? ENDIAN_DETECT : ENDIAN_BIG;
        } else {
            // Once the little-endian frame decides, the big-endian one no longer fits.
            pFed = &both;
            want.push_back(decided);
            if (bPalindrome)
                want.push_back(reversed);
            dwOrder = bPalindrome ? ENDIAN_DETECT : ENDIAN_LITTLE;
        }
        Feed(device, pFed->data(), pFed->size(), cuts);
        PCFUZZ_CHECK(TakeAll(device) == want);
        DWORD dwEndian = 0;
        PCFUZZ_CHECK(device.GetProperty(0, PROP_ENDIAN, &dwEndian));
        PCFUZZ_CHECK(dwEndian == (DWORD(m_byHigh) << 8 | dwOrder));
    }

    void TryOutPointers(const DiagRequest& request) {
        BYTE* pFrame = reinterpret_cast<BYTE*>(&m_dwCounter); // must stay untouched
        DWORD dwFrame = 12345;
        PCFUZZ_CHECK(m_pEncoder->EncodeData(&request, sizeof request, nullptr, &dwFrame) ==
                     ENCODE_NULL_OUTPUT);
        PCFUZZ_CHECK(m_pEncoder->EncodeData(&request, sizeof request, &pFrame, nullptr) ==
                     ENCODE_NULL_OUTPUT);
        PCFUZZ_CHECK(dwFrame == 12345);
        PCFUZZ_CHECK(m_pEncoder->EncodeData(nullptr, 0, &pFrame, &dwFrame) == ENCODE_OK);
        PCFUZZ_CHECK(pFrame == nullptr && dwFrame == 0);
    }

    CInput& m_in;
    BYTE m_byLow = ENDIAN_BIG;
    BYTE m_byHigh = ENDIAN_LITTLE;
    bool m_bUnframed = false;
    DWORD m_dwLimit = 0xFFFFFFFFu;
    DWORD m_dwCounter = 0; // the sequence numbers the encoder must assign
    std::unique_ptr<CDiagPackage> m_pEncoder;
    std::unique_ptr<CDiagPackage> m_pDecoder;
};

class CBmRoundTrip {
public:
    CBmRoundTrip(CInput& in, uint8_t bySettings) : m_in(in) {
        m_byLow = (bySettings & 3) == 3 ? in.Byte() : BYTE(bySettings & 3);
        m_byHigh = (bySettings & 4) ? ENDIAN_BIG : ENDIAN_LITTLE;
        m_bCrc = (bySettings & 8) != 0;
        m_pEncoder = std::make_unique<CBmPackage>();
        m_pDecoder = std::make_unique<CBmPackage>();
        PCFUZZ_CHECK(m_pEncoder->SetProperty(0, PROP_ENDIAN, m_byLow));
        PCFUZZ_CHECK(m_pDecoder->SetProperty(0, PROP_ENDIAN, DWORD(m_byHigh) << 8 | m_byLow));
        SetCheckMode();
    }

    void Run() {
        while (!m_in.Empty())
            OneRequest();
    }

private:
    void SetCheckMode() {
        PCFUZZ_CHECK(m_pEncoder->SetProperty(0, PROP_BM_CHECK_MODE, m_bCrc ? 1 : 0));
        PCFUZZ_CHECK(m_pDecoder->SetProperty(0, PROP_BM_CHECK_MODE, m_bCrc ? 1 : 0));
    }

    void OneRequest() {
        const uint8_t byFlags = m_in.Byte();
        const WORD wType = m_in.Word();
        const WORD wLength = (byFlags & 2) ? m_in.Word() : m_in.Byte();
        Bytes payload;
        m_in.Take(wLength, payload);
        for (size_t i = payload.size(); i < wLength; ++i)
            payload.push_back(uint8_t(i * 31 + wLength));
        const bool bNullPayload = (byFlags & 4) != 0;
        std::vector<size_t> cuts;
        if (byFlags & 8) {
            for (unsigned n = m_in.Byte() % 4 + 1; n > 0; --n)
                cuts.push_back(m_in.Word());
        }
        if (byFlags & 32) {
            m_bCrc = !m_bCrc;
            SetCheckMode();
        }

        const BmRequest request{wType, wLength, bNullPayload ? nullptr : payload.data()};
        const size_t nPadded = size_t(wLength) + (wLength & 1);
        DWORD dwWant = ENCODE_OK;
        if (m_byLow == ENDIAN_DETECT)
            dwWant = ENCODE_ENDIAN_UNKNOWN;
        else if (wType == 0x007E)
            dwWant = ENCODE_OK; // a run of flags: no payload is read
        else if (bNullPayload && wLength != 0)
            dwWant = ENCODE_NULL_PAYLOAD;
        else if (4 + nPadded + 2 >= CDiagPackage::kFrameBufferSize)
            dwWant = ENCODE_TOO_LONG; // no decoder's frame buffer could take the frame

        Bytes frame;
        if (!EncodeAs(*m_pEncoder, &request, sizeof request, dwWant, &frame))
            return;
        if (wType == 0x007E) {
            PCFUZZ_CHECK(frame == Bytes(wLength, 0x7E));
            return;
        }

        // The body as the device order writes it, then its check value.
        const bool bBig = m_byLow == ENDIAN_BIG;
        Bytes body;
        PutWord(body, wType, bBig);
        PutWord(body, WORD(nPadded), bBig);
        body.insert(body.end(), payload.begin(), payload.end());
        if (nPadded != wLength)
            body.push_back(0);
        Bytes checked = body;
        if (m_bCrc) {
            PutWord(checked, pctest::ReferenceCrc16(body.data(), body.size()), true);
        } else {
            PutWord(checked, pctest::ReferenceChecksum(body.data(), body.size(), bBig), bBig);
        }
        PCFUZZ_CHECK(frame == Frame(checked));

        Feed(*m_pDecoder, frame.data(), frame.size(), cuts);
        const std::vector<Bytes> got = TakeAll(*m_pDecoder);
        PCFUZZ_CHECK(Status(*m_pDecoder) == 0x0101);
        PCFUZZ_CHECK(got.size() == 1);
        Bytes want;
        PutWord(want, wType, m_byHigh == ENDIAN_BIG);
        PutWord(want, WORD(nPadded), m_byHigh == ENDIAN_BIG);
        want.insert(want.end(), body.begin() + 4, body.end());
        PCFUZZ_CHECK(got[0] == want);

        if (byFlags & 16) {
            // A device whose order is not known yet: what a plain decoder makes of it.
            CBmPackage detect;
            pctest::CDiagReferenceDecoder ref(pctest::CDiagReferenceDecoder::Protocol::Bm);
            const DWORD dwEndian = DWORD(m_byHigh) << 8 | ENDIAN_DETECT;
            PCFUZZ_CHECK(detect.SetProperty(0, PROP_ENDIAN, dwEndian));
            PCFUZZ_CHECK(detect.SetProperty(0, PROP_BM_CHECK_MODE, m_bCrc ? 1 : 0));
            ref.SetEndian(dwEndian);
            ref.SetCheckMode(m_bCrc);
            Feed(detect, frame.data(), frame.size(), cuts);
            ref.Decode(frame.data(), frame.size());
            const std::vector<Bytes> detected = TakeAll(detect);
            PCFUZZ_CHECK(detected.size() == ref.queue.size());
            for (size_t i = 0; i < detected.size(); ++i)
                PCFUZZ_CHECK(detected[i] == ref.queue[i]);
            DWORD dwOrder = 0;
            PCFUZZ_CHECK(detect.GetProperty(0, PROP_ENDIAN, &dwOrder));
            PCFUZZ_CHECK(dwOrder == ref.GetEndian());
            // A length that reads differently in the two orders decides the order rightly;
            // one that reads alike (the frame is even-sized, so the check value cannot tell
            // either) is decoded and decides nothing.
            PCFUZZ_CHECK(detected.size() == 1);
            if (WORD(nPadded >> 8 | nPadded << 8) != WORD(nPadded)) {
                PCFUZZ_CHECK((dwOrder & 0xFF) == (bBig ? ENDIAN_BIG : ENDIAN_LITTLE));
                PCFUZZ_CHECK(detected[0] == want);
            } else {
                PCFUZZ_CHECK((dwOrder & 0xFF) == ENDIAN_DETECT);
            }
        }
    }

    CInput& m_in;
    BYTE m_byLow = ENDIAN_BIG;
    BYTE m_byHigh = ENDIAN_LITTLE;
    bool m_bCrc = false;
    std::unique_ptr<CBmPackage> m_pEncoder;
    std::unique_ptr<CBmPackage> m_pDecoder;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const int64_t nLive = pc::LivePackageBuffers();
    {
        CInput in(pData, nSize);
        const uint8_t bySettings = in.Byte();
        const CKernelChoice kernels(bySettings >> 5);
        if (bySettings & 0x80) {
            CBmRoundTrip trip(in, bySettings);
            trip.Run();
        } else {
            CDiagRoundTrip trip(in, bySettings);
            trip.Run();
        }
    }
    PCFUZZ_CHECK(pc::LivePackageBuffers() == nLive);
    return 0;
}
