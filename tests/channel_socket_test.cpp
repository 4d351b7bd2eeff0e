// SPDX-License-Identifier: Apache-2.0
// A Diag channel opened by Open on the real lower module, talking to a loopback TCP peer.
#include "channel_fixture.h"
#include "support/recordingobserver.h"
#include "support/tcppeer.h"

#include <cstdio>

namespace {

using pctest::SocketArgument;

std::string AddressLine(uint16_t nPort) {
    char sz[64];
    std::snprintf(sz, sizeof sz, "Address is 0x7f000001,port is %u", unsigned(nPort));
    return sz;
}

// Three Diag frames in the default big-endian order, sn 1 to 3.
std::vector<uint8_t> ThreeFrames() {
    std::vector<uint8_t> bytes;
    for (uint8_t sn = 1; sn <= 3; ++sn) {
        const uint8_t frame[] = {0x7E, 0x00, 0x00, 0x00, sn, 0x00, 0x09, 0x3B, 0x00, sn, 0x7E};
        // Byte by byte: GCC 12 warns (falsely, -Warray-bounds) on an insert at the end.
        for (uint8_t by : frame)
            bytes.push_back(by);
    }
    return bytes;
}

TEST_F(ChannelTest, OpenOnALoopbackPeerAndCloseIt) {
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    OpenArgument arg = SocketArgument(peer.Port());
    ASSERT_TRUE(m_pChannel->Open(&arg));
    EXPECT_TRUE(peer.WaitConnected());
    // Open waits for each thread to start, so their first lines come before Open's own; each
    // thread's second line follows its first, in its own time.
    EXPECT_TRUE(LoggedInOrder({"Enter ProcessData", "Enter RecvThread", "Channel type is socket",
                               AddressLine(peer.Port()), "Open channel successed"}));
    EXPECT_TRUE(pctest::WaitUntil([&] {
        return LoggedInOrder({"Enter ProcessData", "ProcessData start"}) &&
               LoggedInOrder({"Enter RecvThread", "RecvThread start!"});
    }));
    EXPECT_TRUE(Base()->IsActive());

    m_pChannel->Close();
    EXPECT_TRUE(peer.WaitStreamEnd()) << "Close shuts the link";
    EXPECT_TRUE(
        LoggedInOrder({"The lower channel is Created by Open,Close it now", "Stop internal threads",
                       "RecvThread exit!", "StopProcessThread...", "Leave ProcessData"}));
    EXPECT_FALSE(Base()->IsActive());
    ICommChannel* pLower = nullptr;
    m_pChannel->GetLowerChannel(&pLower, true);
    EXPECT_EQ(pLower, nullptr);
}

TEST_F(ChannelTest, RefusedConnectionFailsOpenWithErrorLines) {
    ConfigureLog(m_pChannel, "errors.log", LOG_LEVEL_ERROR);
    CTcpPeer peer;
    ASSERT_TRUE(peer.ReservePort());
    OpenArgument arg = SocketArgument(peer.Port());
    EXPECT_FALSE(m_pChannel->Open(&arg));
    EXPECT_TRUE(LoggedInOrder(
        {"Channel type is socket", AddressLine(peer.Port()), "Open lower channel failed"},
        "errors.log"));
    EXPECT_FALSE(Base()->IsActive()) << "both threads stopped, no lower channel held";
    ICommChannel* pLower = nullptr;
    m_pChannel->GetLowerChannel(&pLower, true);
    EXPECT_EQ(pLower, nullptr);

    // The channel can be opened again once a peer is there.
    CTcpPeer live;
    ASSERT_TRUE(live.Start());
    arg = SocketArgument(live.Port());
    EXPECT_TRUE(m_pChannel->Open(&arg));
}

TEST_F(ChannelTest, PeerFramesReachTheObserverAndClearDropsTheDeliveredOnes) {
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    RecordingObserver& observer = m_observer;
    ASSERT_EQ(m_pChannel->AddObserver(&observer), 0);
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_PACKAGE_CAPACITY, 10));
    OpenArgument arg = SocketArgument(peer.Port());
    ASSERT_TRUE(m_pChannel->Open(&arg));
    ASSERT_TRUE(peer.WaitConnected());

    std::vector<uint8_t> bytes = ThreeFrames();
    ASSERT_TRUE(peer.Send(bytes.data(), bytes.size()));
    ASSERT_TRUE(observer.WaitForPackages(3));
    auto packages = observer.Packages();
    for (size_t i = 0; i < 3; ++i) {
        // Delivered with the header in the high-level (little-endian) order.
        std::vector<BYTE> expected = {BYTE(i + 1), 0, 0, 0, 0x09, 0x00, 0x3B, 0x00, BYTE(i + 1)};
        EXPECT_EQ(packages[i], expected) << i;
    }

    // With the keep flag nothing goes; without it the three delivered packages go.
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_CLEAR_KEEP, 1));
    EXPECT_TRUE(m_pChannel->Clear());
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_CLEAR_KEEP, 0));
    EXPECT_TRUE(m_pChannel->Clear());
    auto texts = LogTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Erase 3 packages."), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Clear lower channel data"), 2);
}

TEST_F(ChannelTest, PeerCloseReachesTheObserverAsAnEvent) {
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    RecordingObserver& observer = m_observer;
    m_pChannel->AddObserver(&observer);
    OpenArgument arg = SocketArgument(peer.Port());
    ASSERT_TRUE(m_pChannel->Open(&arg));
    ASSERT_TRUE(peer.WaitConnected());
    peer.CloseConnection();
    ASSERT_TRUE(observer.WaitForEvents(1));
    EXPECT_EQ(observer.Events()[0].dwEvent, DWORD(CHANNEL_EVENT_PEER_CLOSED));
}

TEST(ChannelSocket, ReleasingAnOpenSocketChannelClosesItsLink) {
    int64_t nStart = pc::LivePackageBuffers();
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    IProtocolChannel* pChannel = nullptr;
    ASSERT_TRUE(CreateBmChannel(&pChannel));
    OpenArgument arg = SocketArgument(peer.Port());
    ASSERT_TRUE(pChannel->Open(&arg));
    ASSERT_TRUE(peer.WaitConnected());
    std::vector<uint8_t> noise(4096, 0x55);
    ASSERT_TRUE(peer.Send(noise.data(), noise.size()));
    ReleaseBmChannel(pChannel);
    EXPECT_TRUE(peer.WaitStreamEnd());
    EXPECT_EQ(pc::LivePackageBuffers(), nStart);
}

} // namespace

namespace {

// Blocks in its first OnChannelData until the test has started removing it, then watches
// whether RemoveObserver returns while the call is still running.
class SlowObserver : public IProtocolObserver {
public:
    DWORD OnChannelEvent(DWORD, PackageBuffer* pPackage) override {
        if (pPackage)
            pPackage->pfnRelease(pPackage);
        return 0;
    }
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD) override {
        pPackage->pfnRelease(pPackage);
        if (m_bEntered.exchange(true))
            return 0;
        pctest::WaitUntil([&] { return m_bRemoveStarted.load(); });
        // Give a RemoveObserver that does not wait every chance to return meanwhile.
        if (pctest::WaitUntil([&] { return m_bRemoveReturned.load(); },
                              std::chrono::milliseconds(200)))
            m_bReturnedDuringCall = true;
        m_bLeft = true;
        return 0;
    }
    std::atomic<bool> m_bEntered{false}, m_bRemoveStarted{false}, m_bRemoveReturned{false};
    std::atomic<bool> m_bReturnedDuringCall{false}, m_bLeft{false};
};

TEST_F(ChannelTest, RemoveObserverWaitsForACallOnAnotherThread) {
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    SlowObserver slow;
    int32_t nId = m_pChannel->AddObserver(&slow);
    OpenArgument arg = SocketArgument(peer.Port());
    ASSERT_TRUE(m_pChannel->Open(&arg));
    ASSERT_TRUE(peer.WaitConnected());
    std::vector<uint8_t> bytes = ThreeFrames();
    ASSERT_TRUE(peer.Send(bytes.data(), bytes.size()));
    ASSERT_TRUE(pctest::WaitUntil([&] { return slow.m_bEntered.load(); }));

    std::thread remover([&] {
        slow.m_bRemoveStarted = true;
        EXPECT_TRUE(m_pChannel->RemoveObserver(nId));
        slow.m_bRemoveReturned = true;
        EXPECT_TRUE(slow.m_bLeft) << "returned while the observer was still being called";
    });
    remover.join();
    EXPECT_FALSE(slow.m_bReturnedDuringCall);
    m_pChannel->Close();
}

} // namespace

namespace {

TEST_F(ChannelTest, DetectedByteOrderIsAnnouncedOnce) {
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    RecordingObserver& observer = m_observer;
    m_pChannel->AddObserver(&observer);
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_ENDIAN, ENDIAN_DETECT));
    OpenArgument arg = SocketArgument(peer.Port());
    ASSERT_TRUE(m_pChannel->Open(&arg));
    ASSERT_TRUE(peer.WaitConnected());
    // Garbage first: no package, the order stays undecided.
    const uint8_t noise[] = {0x01, 0x02, 0x03};
    ASSERT_TRUE(peer.Send(noise, sizeof noise));
    std::vector<uint8_t> bytes = ThreeFrames(); // big-endian headers
    ASSERT_TRUE(peer.Send(bytes.data(), bytes.size()));
    ASSERT_TRUE(observer.WaitForPackages(3));
    ASSERT_TRUE(observer.WaitForEvents(1));
    auto events = observer.Events();
    EXPECT_EQ(events[0].dwEvent, DWORD(CHANNEL_EVENT_ENDIAN_BIG));
    EXPECT_FALSE(events[0].bHasRecord);
    DWORD dwValue = 0;
    ASSERT_TRUE(m_pChannel->GetProperty(0, PROP_ENDIAN, &dwValue));
    EXPECT_EQ(dwValue, DWORD(ENDIAN_BIG));
    auto texts = LogTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Endian decided,value is 1"), 1);
    EXPECT_EQ(events.size(), 1u) << "announced once";
}

} // namespace
