// SPDX-License-Identifier: Apache-2.0
// A create function whose allocation fails reports failure, not success with a null
// object. This program replaces the non-throwing operator new to make it fail on demand.
#include "protochan.h"

#include "platform/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

namespace {
std::atomic<bool> g_bFailNothrowNew{false};
// The throwing operator new fails once this many more allocations have been made; -1 never.
std::atomic<int> g_nThrowAfter{-1};
} // namespace

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (g_bFailNothrowNew)
        return nullptr;
    return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void* operator new(std::size_t n) {
    if (g_nThrowAfter >= 0 && g_nThrowAfter-- == 0)
        throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Every operator new above takes its memory from malloc, so free is its match; GCC, seeing
// a delete expression end in free, does not know that and warns (-Wmismatched-new-delete).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

TEST(FactoriesOutOfMemory, CreateFunctionsReturnFalseAndStoreNull) {
    using ChannelFactory = bool (*)(IProtocolChannel**);
    using PackageFactory = bool (*)(IProtocolPackage**);
    for (ChannelFactory create : {&CreateDiagChannel, &CreateBmChannel}) {
        IProtocolChannel* pChannel = reinterpret_cast<IProtocolChannel*>(8);
        g_bFailNothrowNew = true;
        bool bCreated = create(&pChannel);
        const uint32_t dwError = pc::sys::ThreadError();
        g_bFailNothrowNew = false;
        EXPECT_FALSE(bCreated);
        EXPECT_EQ(pChannel, nullptr);
        EXPECT_EQ(dwError, pc::sys::ErrorCode(pc::sys::ErrorKind::NoMemory));
    }
    for (PackageFactory create : {&CreateDiagPackage, &CreateBmPackage}) {
        IProtocolPackage* pPackage = reinterpret_cast<IProtocolPackage*>(8);
        g_bFailNothrowNew = true;
        bool bCreated = create(&pPackage);
        const uint32_t dwError = pc::sys::ThreadError();
        g_bFailNothrowNew = false;
        EXPECT_FALSE(bCreated);
        EXPECT_EQ(pPackage, nullptr);
        EXPECT_EQ(dwError, pc::sys::ErrorCode(pc::sys::ErrorKind::NoMemory));
    }
    pc::sys::SetThreadError(4242);
    EXPECT_FALSE(CreateDiagChannel(nullptr));
    EXPECT_EQ(pc::sys::ThreadError(), pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid));
}

TEST(FactoriesOutOfMemory, AConstructorRunningOutOfMemoryThrowsNothingAcross) {
    // Every allocation a constructor makes fails once, in turn, until one that makes none.
    using ChannelFactory = bool (*)(IProtocolChannel**);
    using ChannelRelease = void (*)(IProtocolChannel*);
    const std::pair<ChannelFactory, ChannelRelease> factories[] = {
        {&CreateDiagChannel, &ReleaseDiagChannel}, {&CreateBmChannel, &ReleaseBmChannel}};
    for (const auto& [create, release] : factories) {
        int nFailures = 0;
        for (int nAfter = 0; nAfter < 200; ++nAfter) {
            IProtocolChannel* pChannel = reinterpret_cast<IProtocolChannel*>(8);
            bool bCreated = false;
            bool bThrew = false;
            g_nThrowAfter = nAfter;
            try {
                bCreated = create(&pChannel);
            } catch (...) {
                bThrew = true;
            }
            const bool bReachedTheFailure = g_nThrowAfter < 0;
            g_nThrowAfter = -1;
            ASSERT_FALSE(bThrew) << "an exception crossed the factory at allocation " << nAfter;
            if (!bCreated) {
                EXPECT_EQ(pChannel, nullptr);
                ++nFailures;
                continue;
            }
            ASSERT_NE(pChannel, nullptr);
            release(pChannel);
            if (!bReachedTheFailure)
                break; // the constructor made fewer allocations: all of them were tried
        }
        EXPECT_GT(nFailures, 0) << "the constructor allocates, so some runs must fail";
    }
}

} // namespace
