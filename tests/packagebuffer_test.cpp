// SPDX-License-Identifier: Apache-2.0
// PackageBuffer records: allocation, shared references across threads, release.
#include "protochan/packageheap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(PackageBuffer, AllocationSetsTheHeader) {
    int64_t nStart = pc::LivePackageBuffers();
    for (DWORD n : {0u, 1u, 4096u}) {
        PackageBuffer* p = AllocPackageBuffer(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->dwReserved, 0u);
        EXPECT_EQ(p->lRefCount, 1);
        EXPECT_EQ(p->dwSize, n);
        EXPECT_EQ(p->pfnRelease, &ReleasePackageBuffer);
        EXPECT_EQ(p->lpData, reinterpret_cast<BYTE*>(p + 1)) << "data right after the header";
        EXPECT_EQ(pc::LivePackageBuffers(), nStart + 1);
        p->pfnRelease(p);
        EXPECT_EQ(pc::LivePackageBuffers(), nStart);
    }
}

TEST(PackageBuffer, FreedAtTheLastReleaseAndNotBefore) {
    int64_t nStart = pc::LivePackageBuffers();
    PackageBuffer* p = AllocPackageBuffer(8);
    ASSERT_NE(p, nullptr);
    pc::AddRefPackage(p);
    p->pfnRelease(p);
    EXPECT_EQ(p->lRefCount, 1);
    EXPECT_EQ(pc::LivePackageBuffers(), nStart + 1);
    p->pfnRelease(p);
    EXPECT_EQ(pc::LivePackageBuffers(), nStart);
    ReleasePackageBuffer(nullptr);
    pc::ReleasePackage(nullptr);
    EXPECT_EQ(pc::LivePackageBuffers(), nStart);
}

TEST(PackageBuffer, HoldersOnManyThreadsShareOneRecord) {
    int64_t nStart = pc::LivePackageBuffers();
    constexpr int kThreads = 8, kRounds = 10000;
    PackageBuffer* p = AllocPackageBuffer(16);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i)
        p->lpData[i] = static_cast<BYTE>(i);
    // Every thread gets one reference, takes and gives back many more, then its own.
    for (int i = 0; i < kThreads; ++i)
        pc::AddRefPackage(p);
    std::vector<std::thread> threads;
    std::atomic<int> nBadReads{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                pc::AddRefPackage(p);
                if (p->lpData[r % 16] != r % 16)
                    ++nBadReads;
                p->pfnRelease(p);
            }
            p->pfnRelease(p);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(nBadReads, 0);
    EXPECT_EQ(p->lRefCount, 1);
    p->pfnRelease(p);
    EXPECT_EQ(pc::LivePackageBuffers(), nStart);
}

// Every size maps to the smallest class that holds it; past the largest, to a block of its own.
TEST(PackageHeap, EverySizeGetsTheSmallestClassThatHoldsIt) {
    using pc::detail::HeapClassOf;
    using pc::detail::HeapClassSize;
    const size_t cbLargest = HeapClassSize(pc::detail::kHeapClasses - 1);
    EXPECT_EQ(cbLargest, 98304u);
    for (size_t cb = 1; cb <= cbLargest + 64; ++cb) {
        const uint32_t dwClass = HeapClassOf(cb);
        if (cb > cbLargest) {
            ASSERT_EQ(dwClass, pc::detail::kHeapLarge) << cb;
            continue;
        }
        ASSERT_LT(dwClass, pc::detail::kHeapClasses) << cb;
        ASSERT_GE(HeapClassSize(dwClass), cb) << cb;
        if (dwClass > 0) {
            ASSERT_LT(HeapClassSize(dwClass - 1), cb) << cb;
        }
    }
}

// Records of every class and beyond keep their bytes, and each comes back to the heap once.
TEST(PackageHeap, RecordsOfEverySizeKeepTheirBytes) {
    const int64_t nStart = pc::LivePackageBuffers();
    // 16-byte aligned data after a header of 32 bytes; the 24 of a 32-bit target leave 8.
    const uintptr_t nAlign = sizeof(PackageBuffer) % 16 == 0 ? 16 : 8;
    std::vector<PackageBuffer*> records;
    for (DWORD n : {0u, 1u, 31u, 32u, 33u, 1000u, 4096u, 65535u, 65536u, 98272u, 98273u, 200000u}) {
        PackageBuffer* p = AllocPackageBuffer(n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(p->dwSize, n);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p->lpData) % nAlign, 0u);
        std::memset(p->lpData, int(n & 0xFF), n);
        records.push_back(p);
    }
    EXPECT_EQ(pc::LivePackageBuffers(), nStart + int64_t(records.size()));
    for (PackageBuffer* p : records) {
        for (DWORD i = 0; i < p->dwSize; ++i)
            ASSERT_EQ(p->lpData[i], BYTE(p->dwSize & 0xFF)) << p->dwSize;
        p->pfnRelease(p);
    }
    EXPECT_EQ(pc::LivePackageBuffers(), nStart);
}

TEST(PackageHeap, RawBlocksAreCountedApartFromRecords) {
    const int64_t nRecords = pc::LivePackageBuffers();
    const int64_t nBlocks = pc::LiveHeapBlocks();
    void* a = pc::PackageHeapAlloc(0);
    void* b = pc::PackageHeapAlloc(70000);
    void* c = pc::PackageHeapAlloc(500000);
    ASSERT_TRUE(a && b && c);
    std::memset(b, 0xAB, 70000);
    std::memset(c, 0xCD, 500000);
    EXPECT_EQ(pc::LiveHeapBlocks(), nBlocks + 3);
    EXPECT_EQ(pc::LivePackageBuffers(), nRecords);
    pc::PackageHeapFree(a);
    pc::PackageHeapFree(b);
    pc::PackageHeapFree(c);
    pc::PackageHeapFree(nullptr);
    EXPECT_EQ(pc::LiveHeapBlocks(), nBlocks);
}

// A record's footprint covers at least its header, its bytes and its size class; one of a
// class needs no more than one class of another size.
TEST(PackageHeap, AFootprintCoversTheRecordsWholeBlock) {
    using pc::detail::HeapClassOf;
    using pc::detail::HeapClassSize;
    for (DWORD n : {0u, 8u, 24u, 25u, 100u, 4000u, 65536u, 98304u, 200000u}) {
        PackageBuffer* p = AllocPackageBuffer(n);
        ASSERT_NE(p, nullptr);
        const size_t cb = sizeof(PackageBuffer) + n;
        const uint32_t dwClass = HeapClassOf(cb);
        const size_t cbBlock = dwClass == pc::detail::kHeapLarge ? cb : HeapClassSize(dwClass);
        EXPECT_GE(pc::PackageFootprint(p), cbBlock) << n;
        EXPECT_LE(pc::PackageFootprint(p), cbBlock + 64) << n;
        p->pfnRelease(p);
    }
}

// After a flood the blocks kept for reuse go back to malloc: those the central lists hold
// (the spill of the thread that gave the records back) and the calling thread's own.
TEST(PackageHeap, TrimGivesTheKeptBlocksBack) {
    const int64_t nStart = pc::LivePackageBuffers();
    constexpr int kRecords = 50000;
    std::vector<PackageBuffer*> made(kRecords);
    std::thread maker([&] {
        for (PackageBuffer*& p : made)
            p = AllocPackageBuffer(8);
    });
    maker.join();
    for (PackageBuffer* p : made) {
        ASSERT_NE(p, nullptr);
        p->pfnRelease(p);
    }
    EXPECT_GT(pc::PackageHeapKeptBlocks(), 1000);
    pc::PackageHeapTrim();
    EXPECT_EQ(pc::PackageHeapKeptBlocks(), 0);
    EXPECT_EQ(pc::LivePackageBuffers(), nStart);
    // The heap works on as before.
    PackageBuffer* p = AllocPackageBuffer(8);
    ASSERT_NE(p, nullptr);
    p->pfnRelease(p);
    EXPECT_EQ(pc::LivePackageBuffers(), nStart);
}

// The receive path's pattern: one thread makes records, others give them back, long after
// the maker has ended. Enough records pass that caches spill to the central lists and
// refill from them; every record keeps its bytes and the counts come out exact.
TEST(PackageHeap, RecordsMadeOnOneThreadAreFreedOnOthersAfterItEnds) {
    const int64_t nStart = pc::LivePackageBuffers();
    const int64_t nCachesAtStart = pc::PackageHeapThreadCaches();
    constexpr int kConsumers = 3, kRecords = 30000;
    std::vector<PackageBuffer*> made(kRecords);
    std::thread maker([&] {
        for (int i = 0; i < kRecords; ++i) {
            const DWORD n = DWORD(i % 3000);
            PackageBuffer* p = AllocPackageBuffer(n);
            ASSERT_NE(p, nullptr);
            std::memset(p->lpData, i & 0xFF, n);
            made[i] = p;
        }
    });
    maker.join();
    EXPECT_EQ(pc::LivePackageBuffers(), nStart + kRecords);
    std::atomic<int> nBad{0};
    std::vector<std::thread> consumers;
    for (int t = 0; t < kConsumers; ++t)
        consumers.emplace_back([&, t] {
            for (int i = t; i < kRecords; i += kConsumers) {
                PackageBuffer* p = made[i];
                for (DWORD k = 0; k < p->dwSize; k += 97)
                    nBad += p->lpData[k] != BYTE(i & 0xFF);
                p->pfnRelease(p);
                // And the consumers make and give back records of their own meanwhile.
                PackageBuffer* q = AllocPackageBuffer(DWORD(i % 700));
                ASSERT_NE(q, nullptr);
                q->pfnRelease(q);
            }
        });
    for (auto& thread : consumers)
        thread.join();
    EXPECT_EQ(nBad, 0);
    EXPECT_EQ(pc::LivePackageBuffers(), nStart);
    EXPECT_EQ(pc::PackageHeapThreadCaches(), nCachesAtStart) << "an ended thread kept its cache";
}

// A record given back on a thread that holds no cache yet, and records still held by the
// main thread while other threads come and go.
TEST(PackageHeap, ThreadsComeAndGoWhileRecordsLive) {
    const int64_t nStart = pc::LivePackageBuffers();
    PackageBuffer* pKept = AllocPackageBuffer(100); // this thread's cache, if it had none
    ASSERT_NE(pKept, nullptr);
    const int64_t nCachesAtStart = pc::PackageHeapThreadCaches();
    for (int round = 0; round < 20; ++round) {
        PackageBuffer* pMade = nullptr;
        std::thread([&] { pMade = AllocPackageBuffer(DWORD(round * 50)); }).join();
        ASSERT_NE(pMade, nullptr);
        EXPECT_EQ(pc::PackageHeapThreadCaches(), nCachesAtStart);
        std::thread([&] { pMade->pfnRelease(pMade); }).join();
    }
    EXPECT_EQ(pc::LivePackageBuffers(), nStart + 1);
    pKept->pfnRelease(pKept);
    EXPECT_EQ(pc::LivePackageBuffers(), nStart);
}

} // namespace
