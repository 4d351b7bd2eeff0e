// A create function whose allocation fails reports failure, not success with a null
// object. This program replaces the non-throwing operator new to make it fail on demand.
#include "protochan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> g_bFailNothrowNew{false};
}

void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (g_bFailNothrowNew)
        return nullptr;
    return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

TEST(FactoriesOutOfMemory, CreateFunctionsReturnFalseAndStoreNull) {
    using ChannelFactory = bool (*)(IProtocolChannel**);
    using PackageFactory = bool (*)(IProtocolPackage**);
    for (ChannelFactory create : {&CreateDiagChannel, &CreateBmChannel}) {
        IProtocolChannel* pChannel = reinterpret_cast<IProtocolChannel*>(8);
        g_bFailNothrowNew = true;
        bool bCreated = create(&pChannel);
        g_bFailNothrowNew = false;
        EXPECT_FALSE(bCreated);
        EXPECT_EQ(pChannel, nullptr);
    }
    for (PackageFactory create : {&CreateDiagPackage, &CreateBmPackage}) {
        IProtocolPackage* pPackage = reinterpret_cast<IProtocolPackage*>(8);
        g_bFailNothrowNew = true;
        bool bCreated = create(&pPackage);
        g_bFailNothrowNew = false;
        EXPECT_FALSE(bCreated);
        EXPECT_EQ(pPackage, nullptr);
    }
}

} // namespace
