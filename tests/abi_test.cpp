// SPDX-License-Identifier: Apache-2.0
// The virtual slot order of the public interfaces is a contract between separately built
// modules: these tests pin it, so an operation inserted in the middle fails here first.
// Compilers with the Itanium C++ ABI (GCC, Clang, MinGW) encode a pointer to a virtual
// member function as 1 + its byte offset in the vtable. On Windows the slots are Visual
// Studio's (one entry for a destructor), which tests/msvc_client checks from the other side.
#include "diag_bm/bmpackage.h"
#include "diag_bm/diagpackage.h"
#include "protochan.h"
#include "protochan/basechan.h"
#include "protochan/packageheap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace {

#if defined(__GNUC__) || defined(__clang__)

template <class F> long VtableIndex(F pmf) {
    static_assert(sizeof(F) == 2 * sizeof(void*));
    uintptr_t raw;
    std::memcpy(&raw, &pmf, sizeof raw);
    EXPECT_EQ(raw & 1, 1u) << "not a virtual function";
    return static_cast<long>((raw - 1) / sizeof(void*));
}

// The destructor of slot 0 takes two vtable entries in this ABI (complete and deleting),
// except where the interfaces declare Visual Studio's single entry themselves.
constexpr long kDestructorEntries = PC_MSVC_DESTRUCTOR_SLOT ? 1 : 2;

#if PC_MSVC_DESTRUCTOR_SLOT
// Slot 0 is protected: only a class of the family may name it.
struct CSlotZero : ICommChannel {
    static long Index() { return VtableIndex(&CSlotZero::DeletingDtor); }
};

TEST(Abi, SlotZeroIsTheOneEntryOfVisualStudiosDeletingDestructor) {
    EXPECT_EQ(CSlotZero::Index(), 0);
}
#endif

TEST(Abi, CommChannelSlotsFollowTheTable) {
    long k = kDestructorEntries - 1; // slot n is entry n + k
    EXPECT_EQ(VtableIndex(&ICommChannel::ConfigLog), k + 1);
    EXPECT_EQ(VtableIndex(&ICommChannel::SetReceiver), k + 2);
    EXPECT_EQ(VtableIndex(&ICommChannel::Reserved), k + 3);
    EXPECT_EQ(VtableIndex(&ICommChannel::Open), k + 4);
    EXPECT_EQ(VtableIndex(&ICommChannel::Close), k + 5);
    EXPECT_EQ(VtableIndex(&ICommChannel::Clear), k + 6);
    EXPECT_EQ(VtableIndex(&ICommChannel::Read), k + 7);
    EXPECT_EQ(VtableIndex(&ICommChannel::Write), k + 8);
    EXPECT_EQ(VtableIndex(&ICommChannel::FreePackage), k + 9);
    EXPECT_EQ(VtableIndex(&ICommChannel::GetProperty), k + 10);
    EXPECT_EQ(VtableIndex(&ICommChannel::SetProperty), k + 11);
}

TEST(Abi, ProtocolChannelAddsSlots12To15) {
    long k = kDestructorEntries - 1;
    EXPECT_EQ(VtableIndex(&IProtocolChannel::GetLowerChannel), k + 12);
    EXPECT_EQ(VtableIndex(&IProtocolChannel::SetLowerChannel), k + 13);
    EXPECT_EQ(VtableIndex(&IProtocolChannel::AddObserver), k + 14);
    EXPECT_EQ(VtableIndex(&IProtocolChannel::RemoveObserver), k + 15);
}

TEST(Abi, BaseChannelSlots16To27) {
    long k = kDestructorEntries - 1;
    EXPECT_EQ(VtableIndex(&CBaseChannel::AddCond), k + 16);
    EXPECT_EQ(VtableIndex(&CBaseChannel::RemoveCond), k + 17);
    EXPECT_EQ(VtableIndex(&CBaseChannel::SearchPackage), k + 18);
    EXPECT_EQ(VtableIndex(&CBaseChannel::GetCondPackage), k + 19);
    EXPECT_EQ(VtableIndex(&CBaseChannel::RemovePackages), k + 20);
    EXPECT_EQ(VtableIndex(&CBaseChannel::IsSatisfied), k + 21);
    EXPECT_EQ(VtableIndex(&CBaseChannel::CompareCond), k + 22);
    EXPECT_EQ(VtableIndex(&CBaseChannel::GetCondition), k + 23);
    EXPECT_EQ(VtableIndex(&CBaseChannel::CloneCond), k + 24);
    EXPECT_EQ(VtableIndex(&CBaseChannel::FreeCond), k + 25);
    EXPECT_EQ(VtableIndex(&CBaseChannel::IsCondEnd), k + 26);
    EXPECT_EQ(VtableIndex(&CBaseChannel::LoadLogConfig), k + 27);
}

TEST(Abi, ObserverAndPackageSlots) {
    EXPECT_EQ(VtableIndex(&IProtocolObserver::OnChannelEvent), 0);
    EXPECT_EQ(VtableIndex(&IProtocolObserver::OnChannelData), 1);
    EXPECT_EQ(VtableIndex(&IProtocolPackage::DecodeData), 0);
    EXPECT_EQ(VtableIndex(&IProtocolPackage::Reset), 1);
    EXPECT_EQ(VtableIndex(&IProtocolPackage::GetPackages), 2);
    EXPECT_EQ(VtableIndex(&IProtocolPackage::FreeBuffer), 3);
    EXPECT_EQ(VtableIndex(&IProtocolPackage::EncodeData), 4);
    EXPECT_EQ(VtableIndex(&IProtocolPackage::GetProperty), 5);
    EXPECT_EQ(VtableIndex(&IProtocolPackage::SetProperty), 6);
}

TEST(Abi, CodecSlots7To10OnEverySystem) {
    EXPECT_EQ(VtableIndex(&CDiagPackage::DeletingDtor), 7);
    EXPECT_EQ(VtableIndex(&CDiagPackage::DecodeUnframed), 8);
    EXPECT_EQ(VtableIndex(&CDiagPackage::EndFrame), 9);
    EXPECT_EQ(VtableIndex(&CDiagPackage::CheckFrame), 10);
    EXPECT_EQ(VtableIndex(&CBmPackage::CheckFrame), 10);
}

// Slot 7 runs the destructor of the codec's own class, which gives back what it queued, and
// frees the codec only when bit 0 says so.
TEST(Abi, CodecSlotSevenDestroysTheWholeCodec) {
    const int64_t nStart = pc::LivePackageBuffers();
    const BYTE abyPayload[] = {1, 2};
    const BmRequest request{0x0102, sizeof abyPayload, abyPayload};
    auto queueOne = [&](CDiagPackage* pCodec) {
        BYTE* pFrame = nullptr;
        DWORD dwSize = 0;
        ASSERT_EQ(pCodec->EncodeData(&request, sizeof request, &pFrame, &dwSize), DWORD(ENCODE_OK));
        EXPECT_EQ(pCodec->DecodeData(pFrame, dwSize), 1u);
        pCodec->FreeBuffer(pFrame);
        EXPECT_EQ(pc::LivePackageBuffers(), nStart + 1);
    };
    CDiagPackage* pCodec = new CBmPackage;
    queueOne(pCodec);
    EXPECT_EQ(pCodec->DeletingDtor(1), pCodec);
    EXPECT_EQ(pc::LivePackageBuffers(), nStart);

    const std::align_val_t align{alignof(CBmPackage)};
    void* pStorage = ::operator new(sizeof(CBmPackage), align);
    pCodec = new (pStorage) CBmPackage;
    queueOne(pCodec);
    EXPECT_EQ(pCodec->DeletingDtor(0), pStorage);
    EXPECT_EQ(pc::LivePackageBuffers(), nStart);
    ::operator delete(pStorage, align); // still ours: bit 0 was clear
}

TEST(Abi, BaseChannelIsAProtocolChannelFirstAndItsOwnObserverSecond) {
    // The IProtocolChannel side sits at offset 0, so the interface pointer is the object.
    CBaseChannel channel;
    EXPECT_EQ(static_cast<void*>(static_cast<IProtocolChannel*>(&channel)),
              static_cast<void*>(&channel));
    EXPECT_NE(static_cast<void*>(static_cast<IProtocolObserver*>(&channel)),
              static_cast<void*>(&channel));
}

#endif

TEST(Abi, PackageBufferHeader) {
    // Six fields, the data right after them.
    EXPECT_EQ(offsetof(PackageBuffer, dwReserved), 0u);
    EXPECT_EQ(offsetof(PackageBuffer, lRefCount), 4u);
    EXPECT_EQ(offsetof(PackageBuffer, dwSize), 8u);
    EXPECT_EQ(offsetof(PackageBuffer, dwReserved2), 12u);
    EXPECT_EQ(offsetof(PackageBuffer, pfnRelease), 16u);
    EXPECT_EQ(offsetof(PackageBuffer, lpData), 16u + sizeof(void*));
    EXPECT_EQ(sizeof(DWORD), 4u);
    EXPECT_EQ(sizeof(BOOL), 4u);
    EXPECT_EQ(sizeof(bool), 1u);
}

TEST(Abi, OpenArgumentIsReadAsFarAsTheCallerSaysItGoes) {
    static const char kPath[] = "/dev/ttyUSB0";
    struct Case {
        int32_t nChannelType;
        int32_t nReadType;
        bool bExtended;
    };
    const Case cases[] = {
        {CHANNEL_TYPE_UART, CHANNEL_TYPE_UART, false},
        {CHANNEL_TYPE_UART | CHANNEL_TYPE_EXTENDED, CHANNEL_TYPE_UART, true},
        {CHANNEL_TYPE_SOCKET | CHANNEL_TYPE_EXTENDED, CHANNEL_TYPE_SOCKET, true},
        {CHANNEL_TYPE_DEVICE_CHANGE, CHANNEL_TYPE_DEVICE_CHANGE, false},
        {-1, -1 & ~CHANNEL_TYPE_EXTENDED, true}, // a module's own type keeps its other bits
        {0x1234, 0x1234, false},
    };
    for (const Case& c : cases) {
        OpenArgument argument{};
        argument.nChannelType = c.nChannelType;
        argument.dwPortNum = 7;
        argument.dwBaudrate = 115200;
        argument.lpszDevicePath = kPath;
        argument.dwConnectTimeout = 250;
        const OpenArgument read = ReadOpenArgument(&argument);
        EXPECT_EQ(read.nChannelType, c.nReadType) << c.nChannelType;
        EXPECT_EQ(read.dwPortNum, 7u);
        EXPECT_EQ(read.dwBaudrate, 115200u);
        EXPECT_EQ(read.lpszDevicePath, c.bExtended ? kPath : nullptr) << c.nChannelType;
        EXPECT_EQ(read.dwConnectTimeout, c.bExtended ? 250u : 0u) << c.nChannelType;
    }
}

} // namespace
