// SPDX-License-Identifier: Apache-2.0
// A slow observer under a fast peer: the undelivered backlog stays within the receive
// limit (the oldest unclaimed packages go, counted and announced), and the response a Read
// waits for does not wait behind that backlog. The limit counts what a package costs, not
// only its bytes; and an answer of many packages that nobody reads is bounded by it too.
#include "channel_fixture.h"
#include "diag_bm/diagchannel.h"
#include "platform/error.h"
#include "support/actingobserver.h"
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

// Packages of 8 bytes cost many times that in memory: the limit counts the cost.
TEST_F(ChannelTest, TheLimitCountsWhatSmallPackagesCost) {
    constexpr DWORD kLimit = 64 * 1024;
    constexpr int kFlood = 20000; // 8-byte packages: 160 KB of bytes, far more in records
    CTcpPeer peer;
    CStuckObserver observer;
    m_pChannel->AddObserver(&observer);
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_RECEIVE_LIMIT, kLimit));
    OpenOnPeer(peer);
    std::vector<uint8_t> first = pctest::DiagFrame(1, 0x10, 0);
    ASSERT_TRUE(peer.Send(first.data(), first.size()));
    ASSERT_TRUE(pctest::WaitUntil([&] { return observer.m_bInside.load(); }));
    std::vector<uint8_t> flood;
    for (int i = 0; i < kFlood; ++i) {
        std::vector<uint8_t> frame = pctest::DiagFrame(uint32_t(2 + i), 0x10, 0);
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(peer.Send(flood.data(), flood.size()));
    // Everything read from the link and decoded: each package is filed or dropped.
    ICommChannel* pLink = nullptr;
    m_pChannel->GetLowerChannel(&pLink, true);
    ASSERT_NE(pLink, nullptr);
    ASSERT_TRUE(pctest::WaitUntil(
        [&] {
            DWORD dwRead = 0, dwPending = 1;
            pLink->GetProperty(0, COMM_PROP_BYTES_READ, &dwRead);
            pLink->GetProperty(0, COMM_PROP_RECEIVE_PENDING, &dwPending);
            return dwRead == first.size() + flood.size() && dwPending == 0;
        },
        std::chrono::seconds(20)));
    DWORD dwDropped = 0;
    ASSERT_TRUE(m_pChannel->GetProperty(0, PROP_DROPPED_PACKAGES, &dwDropped));
    EXPECT_EQ(int64_t(dwDropped) + pc::LivePackageBuffers() - m_nLiveAtStart, kFlood + 1);
    const int64_t nHeld = pc::LivePackageBuffers() - m_nLiveAtStart;
    EXPECT_LE(nHeld * int64_t(sizeof(PackageBuffer) + 8), int64_t(kLimit))
        << nHeld << " packages held: more than their records fit in the limit";
    EXPECT_GT(nHeld, 16);
    observer.m_bGo = true;
    m_pChannel->Close(); // before the observer goes
}

// A device that streams the intermediate packages of an answer for ever, to a client that
// read one and stopped: the answer keeps its newest packages within the limit, the oldest
// go (counted, announced once), and the Read that comes gets what is left, the first with
// the overrun as its last error.
TEST_F(ChannelTest, AnAnswerNobodyReadsStaysWithinTheLimit) {
    constexpr DWORD kLimit = 32 * 1024;
    constexpr int kFlood = 2000; // about 250 KB of packages
    FakeLower& link = m_lower;
    RecordingObserver& observer = m_observer;
    m_pChannel->AddObserver(&observer);
    pctest::WriteFile(m_dir / "type_def.def", "h\nh\ntype=16,subtype=2\n");
    auto* pDiag = static_cast<CDiagChannel*>(m_pChannel);
    pDiag->LoadTypeDef((m_dir / "type_def.def").wstring().c_str());
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_RECEIVE_LIMIT, kLimit));
    m_pChannel->SetLowerChannel(&link, false);

    DiagRequest request{0xFFFFFFFF, 0, 0x10, 0, nullptr};
    WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
    ASSERT_GT(m_pChannel->Write(&write, sizeof request, 0), 0u); // sn 0
    int32_t nId = write.nCondId;
    auto deliver = [&](int nIndex, uint8_t bySubtype) {
        std::vector<uint8_t> payload(100, 0x55);
        payload[0] = uint8_t(nIndex);
        payload[1] = uint8_t(nIndex >> 8);
        std::vector<uint8_t> frame = pctest::DiagFrame(0, 0x10, bySubtype, payload);
        ASSERT_TRUE(link.Deliver(frame.data(), frame.size()));
    };
    auto indexOf = [](const PackageBuffer* pPackage) {
        return int(pPackage->lpData[8]) | int(pPackage->lpData[9]) << 8;
    };
    deliver(0, 0);
    PackageBuffer* pPackage = nullptr;
    ReadArgument read{nId, nullptr, &pPackage};
    ASSERT_EQ(m_pChannel->Read(&read, 1, 5000, 0), 1u);
    EXPECT_EQ(indexOf(pPackage), 0);
    m_pChannel->FreePackage(pPackage);

    for (int i = 1; i <= kFlood; ++i)
        deliver(i, 0);
    deliver(kFlood + 1, 2); // the end of the answer
    ASSERT_TRUE(pctest::WaitUntil([&] { return link.BlocksOutstanding() == 0; }));
    const int64_t nHeld = pc::LivePackageBuffers() - m_nLiveAtStart;
    EXPECT_LE(nHeld * int64_t(sizeof(PackageBuffer) + 108), int64_t(kLimit));
    DWORD dwDropped = 0;
    ASSERT_TRUE(m_pChannel->GetProperty(0, PROP_DROPPED_PACKAGES, &dwDropped));
    EXPECT_EQ(int64_t(dwDropped) + nHeld, kFlood + 1);
    auto events = observer.Events();
    ASSERT_EQ(events.size(), 1u) << "announced once";
    EXPECT_EQ(events[0].dwEvent, DWORD(CHANNEL_EVENT_OVERRUN));
    EXPECT_TRUE(Logged("Receive limit reached,packages of condition 0 are dropped (1)"));

    // The rest of the answer, newest last; only the first Read says that some went.
    int nRead = 0, nLast = -1;
    while (read.nCondId != -1) {
        pc::sys::SetThreadError(0);
        ASSERT_EQ(m_pChannel->Read(&read, 1, 0, 0), 1u) << nRead;
        const uint32_t dwError = pc::sys::ThreadError();
        EXPECT_EQ(dwError, nRead == 0 ? pc::sys::ErrorCode(pc::sys::ErrorKind::Overrun) : 0u)
            << nRead;
        EXPECT_GT(indexOf(pPackage), nLast);
        nLast = indexOf(pPackage);
        m_pChannel->FreePackage(pPackage);
        ++nRead;
    }
    EXPECT_EQ(nRead, nHeld);
    EXPECT_EQ(nLast, kFlood + 1) << "the end of the answer was kept";
    EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart);
    EXPECT_TRUE(Logged(std::to_string(dwDropped) +
                       " packages of this answer were dropped at the receive limit before it"));
}

// A channel that Open made files what its link reads on the link's own reader thread; a
// drop at the receive limit is still told to the observers on the receive thread, so an
// observer may close the channel from that call (on the reader it would wait for itself).
TEST_F(ChannelTest, AnObserverMayCloseTheChannelWhenTheLimitDropsPackages) {
    constexpr DWORD kLimit = 32 * 1024;
    constexpr int kFlood = 2000; // about 250 KB of one answer, never read
    CTcpPeer peer;
    CActingObserver closer;
    std::atomic<bool> bClosed{false};
    closer.m_fnOnEvent = [&](DWORD dwEvent) {
        if (dwEvent == CHANNEL_EVENT_OVERRUN && !bClosed) {
            m_pChannel->Close();
            bClosed = true;
        }
    };
    m_pChannel->AddObserver(&closer);
    pctest::WriteFile(m_dir / "type_def.def", "h\nh\ntype=16,subtype=2\n");
    static_cast<CDiagChannel*>(m_pChannel)->LoadTypeDef((m_dir / "type_def.def").wstring().c_str());
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_RECEIVE_LIMIT, kLimit));
    OpenOnPeer(peer);
    DiagRequest request{0xFFFFFFFF, 0, 0x10, 0, nullptr};
    WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
    ASSERT_GT(m_pChannel->Write(&write, sizeof request, 0), 0u); // sn 0
    std::vector<uint8_t> flood;
    for (int i = 0; i < kFlood; ++i) {
        std::vector<uint8_t> frame = pctest::DiagFrame(0, 0x10, 0, std::vector<uint8_t>(100, 7));
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(peer.Send(flood.data(), flood.size()));
    pctest::RunWithDeadline(
        [&] { pctest::WaitUntil([&] { return bClosed.load(); }, std::chrono::minutes(1)); },
        "a Close from the observer of an overrun");
    EXPECT_FALSE(Base()->IsActive());
    EXPECT_TRUE(Logged("Receive limit reached,packages of condition 0 are dropped (1)"));
    EXPECT_EQ(closer.m_nEvents.load(), 1);
}

// Once a flood has gone the heap's kept blocks go back to malloc (and malloc's free pages
// to the system): here at Close, on the closing thread.
TEST_F(ChannelTest, CloseAfterAFloodGivesTheHeapsKeptBlocksBack) {
    FakeLower& link = m_lower;
    m_pChannel->SetLowerChannel(&link, false);
    std::vector<uint8_t> block;
    for (int i = 0; i < 1000; ++i) {
        std::vector<uint8_t> frame = pctest::DiagFrame(uint32_t(i), 0x10, 0);
        block.insert(block.end(), frame.begin(), frame.end());
    }
    for (int i = 0; i < 20; ++i) // 20,000 packages held, well over a megabyte
        ASSERT_TRUE(link.Deliver(block.data(), block.size()));
    ASSERT_TRUE(pctest::WaitUntil([&] { return link.BlocksOutstanding() == 0; }));
    ASSERT_EQ(pc::LivePackageBuffers() - m_nLiveAtStart, 20000);
    m_pChannel->Close();
    EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart);
    // Of the 20,000 blocks none is kept; the receive thread that Close ended may have
    // handed in the few blocks of its own cache after the trim.
    EXPECT_LT(pc::PackageHeapKeptBlocks(), 200);
}

} // namespace
