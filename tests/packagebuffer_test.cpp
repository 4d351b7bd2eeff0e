// PackageBuffer records: allocation, shared references across threads, release.
#include "protochan/packageheap.h"

#include <gtest/gtest.h>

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

} // namespace
