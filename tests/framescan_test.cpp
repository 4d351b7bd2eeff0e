// SPDX-License-Identifier: Apache-2.0
// The frame scan's kernels: ScanCopy on every kernel level (and the AVX2 kernel in either
// of its steps) takes exactly what a plain byte loop takes, at every alignment of input and
// output, for every length and room, at every density of escapes, with flags, escapes after
// escapes and escapes before flags anywhere; and it neither writes past its room nor reads
// past its input. The block masks mark exactly the flags and the escapes.
#include "diag_bm/framescan.h"

#include "support/codec_test_util.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

using namespace pctest;

namespace {

// The byte loop the kernels must agree with.
pc::codec::ScanStop PlainScanCopy(BYTE* pOut, BYTE* pOutEnd, const BYTE* p, const BYTE* pEnd) {
    while (p < pEnd) {
        const BYTE by = *p;
        if (by == 0x7E)
            break;
        if (by == 0x7D) {
            if (p + 1 == pEnd || p[1] == 0x7E || pOut == pOutEnd)
                break;
            *pOut++ = BYTE(p[1] ^ 0x20);
            p += 2;
        } else {
            if (pOut == pOutEnd)
                break;
            *pOut++ = by;
            ++p;
        }
    }
    return {p, pOut};
}

// Package bytes in which one byte in nOneIn is an escape (its partner a byte to flip) or,
// with bOdd, anything: a flag, an escape after an escape, an escape before a flag.
Bytes MakeRun(std::mt19937& rng, size_t n, unsigned nOneIn, bool bOdd) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        BYTE by = BYTE(rng());
        if (by == 0x7E || by == 0x7D)
            by = 0x11;
        if (nOneIn && rng() % nOneIn == 0)
            by = bOdd && rng() % 4 == 0 ? 0x7E : 0x7D;
        b[i] = by;
    }
    return b;
}

// The AVX2 kernel's two steps: the scan history decides which one a call takes.
pc::codec::CScanHistory History(bool bDense) {
    pc::codec::CScanHistory history;
    if (bDense)
        history.Add(1000, 500);
    EXPECT_EQ(history.Dense(), bDense);
    return history;
}

// Runs ScanCopy on run at input offset nIn and output offset nOut with nRoom bytes of room,
// and compares with the plain loop; guard bytes around both catch a stray write, and flags
// past the input's end would stop a kernel that read them.
void ExpectSameAsPlain(const Bytes& run, size_t nIn, size_t nOut, size_t nRoom, bool bDense,
                       const std::string& what) {
    constexpr size_t kGuard = 96;
    Bytes in(kGuard + run.size() + kGuard, 0x7E);
    std::copy(run.begin(), run.end(), in.begin() + long(nIn));
    Bytes want(nOut + nRoom + kGuard, 0xA5), got = want;
    const BYTE* p = in.data() + nIn;
    const pc::codec::ScanStop plain =
        PlainScanCopy(want.data() + nOut, want.data() + nOut + nRoom, p, p + run.size());
    pc::codec::CScanHistory history = History(bDense);
    const pc::codec::ScanStop stop = pc::codec::ScanCopy(
        got.data() + nOut, got.data() + nOut + nRoom, p, p + run.size(), history);
    ASSERT_EQ(stop.pIn - p, plain.pIn - p) << what;
    ASSERT_EQ(stop.pOut - got.data(), plain.pOut - want.data()) << what;
    // What was written before the stop is the plain loop's; past it the kernels may leave
    // block stores within the room, but nothing past the room.
    ASSERT_TRUE(std::equal(want.begin(), want.begin() + (plain.pOut - want.data()), got.begin()))
        << what;
    for (size_t i = nOut + nRoom; i < got.size(); ++i)
        ASSERT_EQ(got[i], 0xA5) << what << ": written past the room at " << i - nOut - nRoom;
    for (size_t i = 0; i < nOut; ++i)
        ASSERT_EQ(got[i], 0xA5) << what << ": written before the output";
}

struct Density {
    const char* pszName;
    unsigned nOneIn; // 0: none
    bool bOdd;
};
const Density kDensities[] = {{"clean", 0, false},   {"random", 128, false}, {"1.8%", 56, false},
                              {"dense", 3, false},   {"all", 1, false},      {"odd", 20, true},
                              {"odd dense", 3, true}};

TEST(FrameScan, ScanCopyTakesWhatAByteLoopTakesAtEveryAlignmentAndLength) {
    std::mt19937 rng(7);
    ForEachKernelLevel([&](const KernelLevel& level) {
        for (const bool bDense : {false, true})
            for (const Density& d : kDensities)
                for (size_t n = 0; n <= 300; n += n < 70 ? 1 : 23) {
                    const Bytes run = MakeRun(rng, n, d.nOneIn, d.bOdd);
                    for (size_t nIn = 0; nIn < 64; nIn += 5)
                        ExpectSameAsPlain(run, nIn, (nIn * 7) % 64, n + 40, bDense,
                                          std::string(level.pszName) + " " + d.pszName +
                                              (bDense ? " dense" : " sparse") + ", " +
                                              std::to_string(n) + " bytes at " +
                                              std::to_string(nIn));
                }
    });
}

TEST(FrameScan, ScanCopyStopsWhereTheRoomEnds) {
    std::mt19937 rng(11);
    ForEachKernelLevel([&](const KernelLevel& level) {
        for (const bool bDense : {false, true})
            for (const Density& d : kDensities) {
                const Bytes run = MakeRun(rng, 400, d.nOneIn, d.bOdd);
                for (size_t nRoom = 0; nRoom <= 300; nRoom += nRoom < 100 ? 1 : 17)
                    ExpectSameAsPlain(run, nRoom % 32, (nRoom * 3) % 32, nRoom, bDense,
                                      std::string(level.pszName) + " " + d.pszName +
                                          (bDense ? " dense" : " sparse") + ", room " +
                                          std::to_string(nRoom));
            }
    });
}

TEST(FrameScan, LongRunsCrossEveryBlockBoundary) {
    std::mt19937 rng(13);
    ForEachKernelLevel([&](const KernelLevel& level) {
        for (const bool bDense : {false, true})
            for (const Density& d : kDensities)
                for (int nRound = 0; nRound < 20; ++nRound) {
                    const Bytes run = MakeRun(rng, 500 + rng() % 5000, d.nOneIn, d.bOdd);
                    ExpectSameAsPlain(run, rng() % 64, rng() % 64, run.size() - rng() % 64, bDense,
                                      std::string(level.pszName) + " " + d.pszName + " long");
                }
    });
}

TEST(FrameScan, BlockMasksMarkEveryFlagAndEscapeAndNothingElse) {
    // Bytes next to the two (0x7C, 0x7F, 0xFE, 0xFD) too: a borrow between bytes would
    // mark them, or a flag above the first.
    std::mt19937 rng(17);
    const BYTE kNear[] = {0x7E, 0x7D, 0x7C, 0x7F, 0xFE, 0xFD, 0x00, 0x5E, 0x5D, 0x01};
    for (int nRound = 0; nRound < 2000; ++nRound) {
        Bytes block(pc::codec::kMaskBlock + 7);
        for (BYTE& by : block)
            by = nRound % 3 ? kNear[rng() % std::size(kNear)] : BYTE(rng());
        const size_t nAt = size_t(nRound) % 8;
        const pc::codec::BlockMasks masks = pc::codec::FindInBlock(block.data() + nAt);
        uint64_t flags = 0, escapes = 0;
        for (size_t i = 0; i < pc::codec::kMaskBlock; ++i) {
            flags |= uint64_t(block[nAt + i] == 0x7E) << i;
            escapes |= uint64_t(block[nAt + i] == 0x7D) << i;
        }
        ASSERT_EQ(masks.flags, flags) << "round " << nRound;
        ASSERT_EQ(masks.escapes, escapes) << "round " << nRound;
    }
}

TEST(FrameScan, TheHistoryTurnsDenseWhereEscapesComeOftenAndBackWhereTheyStop) {
    pc::codec::CScanHistory history;
    EXPECT_FALSE(history.Dense());
    history.Add(4096, 0);
    EXPECT_FALSE(history.Dense());
    history.Add(4096, 40); // one in a hundred
    EXPECT_TRUE(history.Dense());
    for (int i = 0; i < 8; ++i)
        history.Add(4096, 0);
    EXPECT_FALSE(history.Dense());
}

} // namespace
