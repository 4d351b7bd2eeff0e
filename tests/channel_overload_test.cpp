// A slow observer under a fast peer: the undelivered backlog stays within the receive
// limit (the oldest unclaimed packages go, counted and announced), and the response a Read
// waits for does not wait behind that backlog.
#include "channel_fixture.h"
#include "support/diagframes.h"
#include "support/tcppeer.h"

namespace {

using pctest::SocketArgument;

// Blocks in its first OnChannelData until released; keeps the events it is given.
class CStuckObserver : public RecordingObserver {
public:
    std::atomic<bool> m_bInside{false}, m_bGo{false};
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD dwReserved) override {
        if (!m_bInside.exchange(true))
            pctest::WaitUntil([&] { return m_bGo.load(); }, std::chrono::minutes(1));
        return RecordingObserver::OnChannelData(pPackage, dwReserved);
    }
};

TEST_F(ChannelTest, ASlowObserversBacklogStaysWithinTheLimitAndResponsesStillArrive) {
    constexpr DWORD kLimit = 64 * 1024;
    constexpr size_t kPayload = 100;
    constexpr int kFlood = 3000; // about 330 KB, five times the limit
    CTcpPeer peer;
    CStuckObserver observer;
    m_pChannel->AddObserver(&observer);
    DWORD dwValue = 0;
    ASSERT_TRUE(m_pChannel->GetProperty(0, PROP_RECEIVE_LIMIT, &dwValue));
    EXPECT_EQ(dwValue, DWORD(RECEIVE_LIMIT_DEFAULT));
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_RECEIVE_LIMIT, kLimit));
    OpenOnPeer(peer);
    std::vector<uint8_t> first = pctest::DiagFrame(100000, 0x10, 0);
    ASSERT_TRUE(peer.Send(first.data(), first.size()));
    ASSERT_TRUE(pctest::WaitUntil([&] { return observer.m_bInside.load(); }));

    DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
    WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
    ASSERT_GT(m_pChannel->Write(&write, sizeof request, 0), 0u); // sn 0
    std::vector<uint8_t> flood;
    for (int i = 0; i < kFlood; ++i) {
        std::vector<uint8_t> frame =
            pctest::DiagFrame(uint32_t(200000 + i), 0x10, 0, std::vector<uint8_t>(kPayload, 9));
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    std::vector<uint8_t> response = pctest::DiagFrame(0, 0x3B, 0, {0x42});
    flood.insert(flood.end(), response.begin(), response.end());
    ASSERT_TRUE(peer.Send(flood.data(), flood.size()));

    int32_t nId = write.nCondId;
    PackageBuffer* pPackage = nullptr;
    ReadArgument read{nId, nullptr, &pPackage};
    ASSERT_EQ(m_pChannel->Read(&read, 1, 10000, 0), 1u) << "the response came through";
    EXPECT_EQ(pctest::DiagPayload(pPackage), std::vector<uint8_t>{0x42});
    m_pChannel->FreePackage(pPackage);

    ASSERT_TRUE(m_pChannel->GetProperty(0, PROP_DROPPED_PACKAGES, &dwValue));
    EXPECT_GT(dwValue, 0u);
    const int64_t nHeld = pc::LivePackageBuffers() - m_nLiveAtStart;
    EXPECT_LE(nHeld, int64_t(kLimit / kPayload) + 16) << "the backlog is bounded";
    ASSERT_TRUE(observer.WaitForEvents(1));
    auto events = observer.Events();
    EXPECT_EQ(events[0].dwEvent, DWORD(CHANNEL_EVENT_OVERRUN));
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return e.dwEvent == CHANNEL_EVENT_OVERRUN; }),
              1)
        << "announced once until the observer catches up";
    EXPECT_TRUE(Logged("Receive limit reached,undelivered packages are dropped (1)"));

    // What was kept is delivered, newest last, once the observer moves again.
    observer.m_bGo = true;
    ASSERT_TRUE(pctest::WaitUntil([&] {
        auto packages = observer.Packages();
        return !packages.empty() && packages.back().size() == 8 + kPayload &&
               packages.back()[0] == uint8_t((200000 + kFlood - 1) & 0xFF);
    }));
    EXPECT_LT(observer.Packages().size(), size_t(kFlood));
    m_pChannel->Close(); // before the observer goes
}

} // namespace
