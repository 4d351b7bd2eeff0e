// SPDX-License-Identifier: Apache-2.0
// What a codec tells about its failures and its decoding: the last error of a call that
// failed, the layout of PROP_PACKAGE_STATUS, and the decode totals that, unlike the status
// of the last decode, count every frame of a stream.
#include "diag_bm/bmpackage.h"
#include "diag_bm/diagpackage.h"
#include "platform/error.h"
#include "support/bmframes.h"
#include "support/codec_test_util.h"
#include "support/diagframes.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using pctest::Bytes;

// Put in the thread's last error before a call. If it is still there afterwards, the call left the
// last error alone, so it must differ from every code a test expects.
constexpr uint32_t kUntouched = 4242;

// The shift binds tighter than the comparison, so each line compares a ready-made status value
// with its error number moved into the error field. If one side is renumbered alone, the build
// stops here.
static_assert(PACKAGE_STATUS_INVALID_LENGTH == PACKAGE_ERROR_INVALID_LENGTH
                                                   << PACKAGE_STATUS_ERROR_SHIFT);
static_assert(PACKAGE_STATUS_NO_TAIL == PACKAGE_ERROR_NO_TAIL << PACKAGE_STATUS_ERROR_SHIFT);
static_assert(PACKAGE_STATUS_CHECK == PACKAGE_ERROR_CHECK << PACKAGE_STATUS_ERROR_SHIFT);
// Together the three masks cover all 32 bits, so a status has no bit outside a named field.
static_assert((PACKAGE_STATUS_FRAME_MASK | PACKAGE_STATUS_PACKAGE_MASK |
               PACKAGE_STATUS_ERROR_MASK) == 0xFFFFFFFFu);

// Reads one property. A refused read fails the test but doesn't end it, and the odd start value
// then shows up in the caller's comparison.
DWORD Property(IProtocolPackage& codec, DWORD dwPropId) {
    DWORD dwValue = 0xDEADBEEF;
    EXPECT_TRUE(codec.GetProperty(0, dwPropId, &dwValue)) << dwPropId;
    return dwValue;
}

// The tests fill this by position, so {4, 2, 1, 0, 1} reads as 4 frames, 2 packages, 1 bad length,
// 0 bad checks, 1 overlong. Reordering the fields changes the meaning of those literals.
struct Totals {
    DWORD dwFrames, dwPackages, dwBadLength, dwBadCheck, dwOverlong;
    bool operator==(const Totals&) const = default;
};

// The reads stand in the field order of Totals and must stay in step with it.
Totals TotalsOf(IProtocolPackage& codec) {
    return {Property(codec, PROP_DECODE_FRAMES), Property(codec, PROP_DECODE_PACKAGES),
            Property(codec, PROP_DECODE_BAD_LENGTH), Property(codec, PROP_DECODE_BAD_CHECK),
            Property(codec, PROP_DECODE_OVERLONG)};
}

// GoogleTest finds this by argument-dependent lookup and prints the named counts when a comparison
// fails, where it would otherwise dump raw bytes.
std::ostream& operator<<(std::ostream& out, const Totals& t) {
    return out << "{frames " << t.dwFrames << ", packages " << t.dwPackages << ", length "
               << t.dwBadLength << ", check " << t.dwBadCheck << ", overlong " << t.dwOverlong
               << "}";
}

// Takes up to 16 packages a round until GetPackages returns 0, and gives each back through its own
// release function.
void DropPackages(IProtocolPackage& codec) {
    PackageBuffer* apPackages[16];
    while (DWORD n = codec.GetPackages(apPackages, 16)) {
        for (DWORD i = 0; i < n; ++i)
            apPackages[i]->pfnRelease(apPackages[i]);
    }
}

TEST(PackageStatus, TheNamedFieldsAreWhereTheCodecPutsThem) {
    CDiagPackage codec;
    const Bytes good = pctest::DiagFrame(1, 0x10, 0, {1});
    codec.DecodeData(good.data(), DWORD(good.size()));
    DWORD dwStatus = Property(codec, PROP_PACKAGE_STATUS);
    EXPECT_EQ(dwStatus & PACKAGE_STATUS_FRAME_MASK, 1u);
    EXPECT_EQ((dwStatus & PACKAGE_STATUS_PACKAGE_MASK) >> PACKAGE_STATUS_PACKAGE_SHIFT, 1u);
    EXPECT_EQ(dwStatus & PACKAGE_STATUS_ERROR_MASK, 0u);

    // The codec has already decoded a good frame, yet the frame count expected is 1 and not 2: the
    // status describes the latest DecodeData alone. The refused frame counts as a frame but yields
    // no package.
    const Bytes lying = pctest::DiagFrame(2, 0x10, 0, {1}, 77);
    codec.DecodeData(lying.data(), DWORD(lying.size()));
    dwStatus = Property(codec, PROP_PACKAGE_STATUS);
    EXPECT_EQ(dwStatus & PACKAGE_STATUS_FRAME_MASK, 1u);
    EXPECT_EQ(dwStatus & PACKAGE_STATUS_PACKAGE_MASK, 0u);
    EXPECT_EQ(dwStatus & PACKAGE_STATUS_ERROR_MASK, PACKAGE_STATUS_INVALID_LENGTH);

    // A chunk that ends inside a frame: the rest comes with the next one.
    codec.DecodeData(good.data(), DWORD(good.size() - 1));
    // The whole value is compared, so both counts must be zero besides the error.
    EXPECT_EQ(Property(codec, PROP_PACKAGE_STATUS), PACKAGE_STATUS_NO_TAIL);
    // The single missing byte completes the frame, which works only if the codec kept the earlier
    // part between calls. 0x0101 is one frame in the low byte, one package in the next and no
    // error.
    codec.DecodeData(good.data() + good.size() - 1, 1);
    EXPECT_EQ(Property(codec, PROP_PACKAGE_STATUS), 0x0101u);
    DropPackages(codec);

    CBmPackage bm;
    Bytes damaged = pctest::BmFrame(0x22, {1, 2, 3, 4});
    // The byte after this one is the closing flag. It stays whole so that the frame is still found
    // and fails on its check value.
    damaged[damaged.size() - 2] ^= 0x01; // the check value's last byte
    bm.DecodeData(damaged.data(), DWORD(damaged.size()));
    EXPECT_EQ(Property(bm, PROP_PACKAGE_STATUS) & PACKAGE_STATUS_ERROR_MASK, PACKAGE_STATUS_CHECK);
}

TEST(DecodeTotals, CountEveryFrameWhereTheLastDecodesCountsWrap) {
    CDiagPackage codec;
    Bytes stream;
    // The payload byte runs through all 256 values, the flag value 0x7E among them.
    for (uint32_t i = 0; i < 300; ++i)
        pctest::Append(stream, pctest::DiagFrame(i, 0x10, 0, {uint8_t(i)}));
    codec.DecodeData(stream.data(), DWORD(stream.size()));
    // The frame field is eight bits wide, so 300 frames show as 44, while the totals below keep
    // the full 300.
    EXPECT_EQ(Property(codec, PROP_PACKAGE_STATUS) & PACKAGE_STATUS_FRAME_MASK, 300u % 256);
    EXPECT_EQ(TotalsOf(codec), (Totals{300, 300, 0, 0, 0}));
    DropPackages(codec);
}

// One stream of every kind of frame, fed whole and a byte at a time: the same totals.
TEST(DecodeTotals, SortTheFramesOfAStreamHoweverItIsCut) {
    struct Case {
        const char* lpszWhat;
        std::function<IProtocolPackage*()> fnMake;
        Bytes stream;
        Totals expected;
    };
    Bytes diag;
    pctest::Append(diag, pctest::DiagFrame(1, 0x10, 0, {1}));        // a package
    pctest::Append(diag, pctest::DiagFrame(2, 0x10, 0, {1, 2}, 99)); // refused: length
    pctest::Append(diag, pctest::Hex("7E 01 02 03 7E"));             // too short: not a frame
    pctest::Append(diag, pctest::Hex("7E 00 00 00 03 00 0C 10 00 55 7D 7E")); // cut: a frame
    // The run passes the limit once, for an overlong total of 1. The package behind it must still
    // be found.
    pctest::Append(diag, Bytes(70000, 0x41));                 // no flag within 65536
    pctest::Append(diag, pctest::DiagFrame(3, 0x10, 0, {3})); // a package
    Bytes bm;
    pctest::Append(bm, pctest::BmFrame(0x22, {1, 2}));
    Bytes damaged = pctest::BmFrame(0x22, {3, 4});
    damaged[damaged.size() - 2] ^= 0x01;
    pctest::Append(bm, damaged); // refused: check value
    // The length field, 09 00, claims nine payload bytes where only 01 02 are present.
    Bytes lying = pctest::Hex("7E 22 00 09 00 01 02 00 00 7E");
    pctest::Append(bm, lying); // refused: length
    pctest::Append(bm, pctest::BmFrame(0x23));
    // In the Diag stream, the two packages, the refused length and the cut frame make 4 frames.
    // The cut one adds to no other total, and the short one adds to none at all. In the BM stream,
    // two packages, one bad check and one bad length make 4.
    const Case cases[] = {
        {"Diag", [] { return new CDiagPackage; }, diag, {4, 2, 1, 0, 1}},
        {"BM", [] { return new CBmPackage; }, bm, {4, 2, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lpszWhat);
        for (bool bByByte : {false, true}) {
            SCOPED_TRACE(bByByte ? "a byte at a time" : "whole");
            // Each feeding gets a new codec, because totals add up over a codec's life. The
            // pointer owns what fnMake allocated.
            std::unique_ptr<CDiagPackage> pCodec(static_cast<CDiagPackage*>(c.fnMake()));
            if (bByByte) {
                // Here each frame is spread over many calls, so partial frames and the length of
                // the overlong run must carry over from call to call.
                for (uint8_t by : c.stream)
                    pCodec->DecodeData(&by, 1);
            } else {
                pCodec->DecodeData(c.stream.data(), DWORD(c.stream.size()));
            }
            EXPECT_EQ(TotalsOf(*pCodec), c.expected);
            DropPackages(*pCodec);
        }
    }
}

TEST(DecodeTotals, OutliveResetAndGoBackToZeroOnlyOneByOne) {
    CDiagPackage codec;
    const Bytes lying = pctest::DiagFrame(2, 0x10, 0, {1}, 77);
    codec.DecodeData(lying.data(), DWORD(lying.size()));
    codec.Reset();
    // The bad frame's counts survive Reset, while the status read next is back to 0.
    EXPECT_EQ(TotalsOf(codec), (Totals{1, 0, 1, 0, 0})) << "Reset forgets the last decode only";
    EXPECT_EQ(Property(codec, PROP_PACKAGE_STATUS), 0u);

    pc::sys::SetThreadError(kUntouched);
    // A total can't be set to a chosen number: 9 is refused with a reason, and only the writes of
    // 0 below succeed.
    EXPECT_FALSE(codec.SetProperty(0, PROP_DECODE_FRAMES, 9));
    EXPECT_EQ(pc::sys::ThreadError(), pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid));
    EXPECT_TRUE(codec.SetProperty(0, PROP_DECODE_BAD_LENGTH, 0));
    // Clearing the bad-length total leaves the frame total at 1, so each needs its own write.
    EXPECT_EQ(TotalsOf(codec), (Totals{1, 0, 0, 0, 0}));
    EXPECT_TRUE(codec.SetProperty(0, PROP_DECODE_FRAMES, 0));
    EXPECT_EQ(TotalsOf(codec), (Totals{0, 0, 0, 0, 0}));
}

TEST(CodecReasons, EveryFailedCallLeavesItsReason) {
    const uint32_t dwInvalid = pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid);
    CDiagPackage diag;
    CBmPackage bm;
    CDiagPackage detecting;
    // This codec is never given data, so its byte order stays unknown and EncodeData has to answer
    // NotReady.
    detecting.SetProperty(0, PROP_ENDIAN, ENDIAN_DETECT);
    BYTE* pFrame = nullptr;
    DWORD dwSize = 0;
    // Large enough to back the 0xFFFF bytes that the two overlong requests claim, so those
    // requests are refused for their length and not for a missing payload.
    static const BYTE kPayload[70000] = {};
    // A null payload is fine with length 0. The next request claims 4 bytes with the same null
    // pointer and must be refused.
    DiagRequest plain{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
    DiagRequest missing{0xFFFFFFFF, 4, 0x3B, 0, nullptr};
    DiagRequest longest{0xFFFFFFFF, 0xFFFF, 0x3B, 0, kPayload};
    BmRequest bmLong{0x22, 0xFFFF, kPayload};
    BmRequest bmMissing{0x22, 2, nullptr};
    DWORD dwValue = 0;
    PackageBuffer* pPackage = nullptr;
    struct Case {
        const char* lpszWhat;
        std::function<bool()> fnCall; // true: the call succeeded
        uint32_t dwError;             // 0: it succeeds and leaves the last error alone
    };
    // The cases run in order and capture by reference, so they share the codecs and the output
    // variables.
    const Case cases[] = {
        {"Diag EncodeData without a place for the frame",
         [&] { return diag.EncodeData(&plain, sizeof plain, nullptr, &dwSize) == ENCODE_OK; },
         dwInvalid},
        {"Diag EncodeData without its payload",
         [&] { return diag.EncodeData(&missing, sizeof missing, &pFrame, &dwSize) == ENCODE_OK; },
         dwInvalid},
        {"Diag EncodeData of a package too long",
         [&] { return diag.EncodeData(&longest, sizeof longest, &pFrame, &dwSize) == ENCODE_OK; },
         dwInvalid},
        {"Diag EncodeData before the byte order is known",
         [&] { return detecting.EncodeData(&plain, sizeof plain, &pFrame, &dwSize) == ENCODE_OK; },
         pc::sys::ErrorCode(pc::sys::ErrorKind::NotReady)},
        {"BM EncodeData of a package too long",
         [&] { return bm.EncodeData(&bmLong, sizeof bmLong, &pFrame, &dwSize) == ENCODE_OK; },
         dwInvalid},
        {"BM EncodeData without its payload",
         [&] { return bm.EncodeData(&bmMissing, sizeof bmMissing, &pFrame, &dwSize) == ENCODE_OK; },
         dwInvalid},
        {"GetProperty of an unknown id", [&] { return diag.GetProperty(0, 0x7777, &dwValue); },
         dwInvalid},
        {"GetProperty without a place", [&] { return diag.GetProperty(0, PROP_ENDIAN, nullptr); },
         dwInvalid},
        {"SetProperty of an unknown id", [&] { return diag.SetProperty(0, 0x7777, 1); }, dwInvalid},
        {"BM SetProperty of an unknown id", [&] { return bm.SetProperty(0, 0x7777, 1); },
         dwInvalid},
        {"GetPackages without a place", [&] { return diag.GetPackages(nullptr, 4) != 0; },
         dwInvalid},
        {"GetPackages without room", [&] { return diag.GetPackages(&pPackage, 0) != 0; },
         dwInvalid},
        {"EncodeData",
         [&] {
             // The result is saved first so that the frame can be freed before returning.
             // FreeBuffer runs before the last error is read, so it must leave that alone too.
             bool bMade = diag.EncodeData(&plain, sizeof plain, &pFrame, &dwSize) == ENCODE_OK;
             diag.FreeBuffer(pFrame);
             return bMade;
         },
         0},
        {"DecodeData and GetPackages",
         [&] {
             const Bytes frame = pctest::DiagFrame(1, 0x3B, 0);
             // GetPackages is reached only if DecodeData returned 1. Otherwise pPackage is still
             // null and the release below is skipped.
             bool bDecoded = diag.DecodeData(frame.data(), DWORD(frame.size())) == 1 &&
                             diag.GetPackages(&pPackage, 1) == 1;
             if (pPackage)
                 pPackage->pfnRelease(pPackage);
             return bDecoded;
         },
         0},
        {"SetProperty", [&] { return bm.SetProperty(0, PROP_BM_CHECK_MODE, 1); }, 0},
        {"GetProperty", [&] { return bm.GetProperty(0, PROP_DECODE_FRAMES, &dwValue); }, 0},
        {"Reset",
         [&] {
             // Reset has no result to judge, so this case tests only that the last error is
             // untouched.
             diag.Reset();
             return true;
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lpszWhat);
        pc::sys::SetThreadError(kUntouched);
        const bool bDone = c.fnCall();
        // Read straight after the call, before the checks below can run anything that changes the
        // thread's last error.
        const uint32_t dwError = pc::sys::ThreadError();
        // An expected error of 0 stands for success, and then the last error must still be the
        // value planted above.
        EXPECT_EQ(bDone, c.dwError == 0);
        EXPECT_EQ(dwError, c.dwError == 0 ? kUntouched : c.dwError);
    }
}

} // namespace
