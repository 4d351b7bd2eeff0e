// SPDX-License-Identifier: Apache-2.0
// Channels stacked on protocol channels: what a Write of the upper channel becomes below,
// cycles, and Close, detach and release of a stacked channel while the lower channel's
// threads call into it.
#include "channel_fixture.h"
#include "support/actingobserver.h"
#include "support/bmframes.h"
#include "support/childrun.h"
#include "support/diagframes.h"
#include "support/tcppeer.h"

#include <mutex>
#include <thread>

namespace {

using pctest::SocketArgument;

using pctest::BmFrame;

PackageBuffer* ReadById(IProtocolChannel* pChannel, int32_t* pnCondId, DWORD dwTimeout) {
    PackageBuffer* pPackage = nullptr;
    ReadArgument arg{*pnCondId, nullptr, &pPackage};
    pChannel->Read(&arg, 1, dwTimeout, 0);
    *pnCondId = arg.nCondId;
    return pPackage;
}

// A protocol channel of somebody else's: the library cannot know what its Write takes.
class CForeignChannel final : public IProtocolChannel {
public:
    PC_IMPLEMENT_DESTRUCTOR_SLOT(CForeignChannel)
    BOOL ConfigLog(const wchar_t*, DWORD, DWORD, DWORD, DWORD) override { return FALSE; }
    bool SetReceiver(DWORD, DWORD, DWORD) override { return false; }
    void Reserved(DWORD, DWORD, DWORD) override {}
    BOOL Open(OpenArgument*) override { return FALSE; }
    void Close() override {}
    BOOL Clear() override { return TRUE; }
    DWORD Read(void*, DWORD, DWORD, DWORD) override { return 0; }
    DWORD Write(void*, DWORD, DWORD) override {
        ++m_nWrites;
        return 0;
    }
    void FreePackage(void*) override {}
    BOOL GetProperty(DWORD, DWORD, DWORD*) override { return FALSE; }
    BOOL SetProperty(DWORD, DWORD, uintptr_t) override { return FALSE; }
    void GetLowerChannel(ICommChannel** ppChannel, bool) override {
        if (ppChannel)
            *ppChannel = nullptr;
    }
    void SetLowerChannel(ICommChannel*, bool) override {}
    int32_t AddObserver(IProtocolObserver* pObserver) override {
        m_pObserver = pObserver;
        return 0;
    }
    bool RemoveObserver(int32_t) override {
        m_pObserver = nullptr;
        return true;
    }
    std::atomic<int> m_nWrites{0};
    IProtocolObserver* m_pObserver = nullptr;
};

class StackingTest : public ChannelTest {
protected:
    void TearDown() override {
        for (IProtocolChannel* pChannel : m_extra) {
            pChannel->Close();
            ReleaseDiagChannel(pChannel);
        }
        ChannelTest::TearDown();
        EXPECT_EQ(pc::LiveHeapBlocks(), m_nHeapAtStart) << "frames or conditions leaked";
    }
    void SetUp() override {
        m_nHeapAtStart = pc::LiveHeapBlocks();
        ChannelTest::SetUp();
    }
    // A channel released in TearDown; create is CreateDiagChannel or CreateBmChannel.
    IProtocolChannel* Extra(const std::string& logName,
                            bool (*create)(IProtocolChannel**) = &CreateDiagChannel) {
        IProtocolChannel* pChannel = nullptr;
        EXPECT_TRUE(create(&pChannel));
        ConfigureLog(pChannel, logName, LOG_LEVEL_INFO);
        m_extra.push_back(pChannel);
        return pChannel;
    }
    std::vector<IProtocolChannel*> m_extra;
    int64_t m_nHeapAtStart = 0;
};

// --- What a stacked channel's Write becomes ---------------------------------------------

TEST_F(StackingTest, BmStackedOnDiagWritesItsFramesAsRawDataAndReadsTheAnswer) {
    CTcpPeer peer;
    OpenOnPeer(peer); // the Diag channel below

    // The board is switched into raw mode: from then on it speaks BM frames as they are.
    const BYTE byOn = 1;
    DiagRequest toRaw{0xFFFFFFFF, 1, 0x62, 0, &byOn};
    WriteArgument write{WRITE_WITH_CONDITION, -1, &toRaw};
    DWORD nSwitch = m_pChannel->Write(&write, sizeof toRaw, 0);
    ASSERT_GT(nSwitch, 0u);
    ASSERT_TRUE(peer.WaitReceived(nSwitch));
    std::vector<uint8_t> answer = pctest::DiagFrame(0, 0x62, 1, {0});
    ASSERT_TRUE(peer.Send(answer.data(), answer.size()));
    int32_t nId = write.nCondId;
    PackageBuffer* pAnswer = ReadById(m_pChannel, &nId, 5000);
    ASSERT_NE(pAnswer, nullptr);
    m_pChannel->FreePackage(pAnswer);

    IProtocolChannel* pBm = Extra("bm.log", &CreateBmChannel);
    pBm->SetLowerChannel(m_pChannel, true);
    std::vector<uint8_t> payload = {0x11, 0x7E, 0x22};
    BmRequest request{0x0102, static_cast<uint16_t>(payload.size()), payload.data()};
    WriteArgument bmWrite{WRITE_WITH_CONDITION, -1, &request};
    std::vector<uint8_t> expected = BmFrame(0x0102, payload);
    ASSERT_EQ(pBm->Write(&bmWrite, sizeof request, 0), expected.size());
    ASSERT_TRUE(peer.WaitReceived(nSwitch + expected.size()));
    std::vector<uint8_t> received = peer.Received();
    EXPECT_EQ(std::vector<uint8_t>(received.begin() + nSwitch, received.end()), expected)
        << "the BM frame went out as it is";
    EXPECT_TRUE(Logged("Write is called, action is 1")) << "a raw-data request below";

    std::vector<uint8_t> response = BmFrame(0x0A02, {0x55, 0x66});
    ASSERT_TRUE(peer.Send(response.data(), response.size()));
    int32_t nBmId = bmWrite.nCondId;
    PackageBuffer* pResponse = ReadById(pBm, &nBmId, 5000);
    ASSERT_NE(pResponse, nullptr) << "through both channels";
    ASSERT_EQ(pResponse->dwSize, 6u);
    EXPECT_EQ(pResponse->lpData[0], 0x02);
    EXPECT_EQ(pResponse->lpData[1], 0x0A);
    EXPECT_EQ(pResponse->lpData[4], 0x55);
    EXPECT_EQ(nBmId, -1);
    pBm->FreePackage(pResponse);
}

TEST_F(StackingTest, AWriteTheLowerChannelCannotCarryIsRefused) {
    // Below: a BM channel (no raw-data request), a Diag channel in unframed mode (type
    // 0xFF is a package there) and somebody else's channel.
    IProtocolChannel* pBmLower = Extra("bmlower.log", &CreateBmChannel);
    pBmLower->SetLowerChannel(&m_lower, false);
    IProtocolChannel* pUnframed = Extra("unframed.log");
    ASSERT_TRUE(pUnframed->SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
    FakeLower unframedLink;
    pUnframed->SetLowerChannel(&unframedLink, false);
    CForeignChannel foreign;
    struct Case {
        const char* lpszWhat;
        ICommChannel* pLower;
    } cases[] = {{"BM below", pBmLower}, {"unframed Diag below", pUnframed}, {"foreign", &foreign}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lpszWhat);
        m_pChannel->SetLowerChannel(c.pLower, true);
        DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
        WriteArgument write{WRITE_WITH_CONDITION, 42, &request};
        EXPECT_EQ(m_pChannel->Write(&write, sizeof request, 0), 0u);
        EXPECT_EQ(write.nCondId, 42) << "no condition is left behind";
        EXPECT_EQ(Base()->RemoveCond(0, true), false);
        m_pChannel->SetLowerChannel(nullptr, true);
    }
    EXPECT_TRUE(Logged("The lower channel cannot carry this frame,nothing is write"));
    EXPECT_TRUE(m_lower.Written().empty());
    EXPECT_TRUE(unframedLink.Written().empty());
    EXPECT_EQ(foreign.m_nWrites, 0);
    pUnframed->Close();
}

// --- Cycles ----------------------------------------------------------------------------

TEST_F(StackingTest, AttachingThatWouldMakeACycleIsRefused) {
    IProtocolChannel* pY = Extra("y.log");
    IProtocolChannel* pZ = Extra("z.log");
    pY->SetLowerChannel(m_pChannel, true); // y on x
    m_pChannel->SetLowerChannel(pY, true); // x on y: refused
    EXPECT_TRUE(Logged("The lower channel is stacked on this one,SetLowerChannel does nothing"));
    m_pChannel->SetLowerChannel(m_pChannel, true); // x on itself
    pZ->SetLowerChannel(pY, true);                 // z on y on x
    m_pChannel->SetLowerChannel(pZ, true);         // x on z: refused too
    ICommChannel* pLower = reinterpret_cast<ICommChannel*>(1);
    m_pChannel->GetLowerChannel(&pLower, false);
    EXPECT_EQ(pLower, nullptr) << "x stayed alone";
    pZ->GetLowerChannel(&pLower, false); // ends: the lowest is x's (no) link
    EXPECT_EQ(pLower, nullptr);
    pZ->GetLowerChannel(&pLower, true);
    EXPECT_EQ(pLower, pY);
    auto texts = LogTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "The lower channel is stacked on this one,SetLowerChannel does nothing"),
              3);
    // Top down, so no channel is released under one stacked on it.
    pZ->SetLowerChannel(nullptr, true);
    pY->SetLowerChannel(nullptr, true);
}

// A channel of ours passed as a raw link (itself, one in a cycle with it, any other) is
// refused before anything changes: written to as a link, it would take our frames for its
// request records. That Write used to crash, so the case runs in a child.
TEST_F(StackingTest, AProtocolChannelOfOursIsRefusedAsARawLink) {
    pctest::RunInChild("protocol channels as raw links", [&] {
        IProtocolChannel* pOther = Extra("other.log");
        IProtocolChannel* pBm = Extra("bm.log", &CreateBmChannel);
        auto writeOnce = [](IProtocolChannel* pChannel) {
            DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
            WriteArgument write{WRITE_NO_CONDITION, -1, &request};
            return pChannel->Write(&write, sizeof request, 0);
        };
        m_pChannel->SetLowerChannel(&m_lower, false);
        struct Case {
            const char* lpszWhat;
            IProtocolChannel* pLink;
        } cases[] = {{"itself", m_pChannel}, {"another Diag channel", pOther}, {"a BM one", pBm}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.lpszWhat);
            m_pChannel->SetLowerChannel(c.pLink, false);
            ICommChannel* pLower = nullptr;
            m_pChannel->GetLowerChannel(&pLower, true);
            EXPECT_EQ(pLower, &m_lower) << "still on its link";
            EXPECT_GT(writeOnce(m_pChannel), 0u) << "to the link";
        }
        // Two channels, each the other's link.
        m_pChannel->SetLowerChannel(nullptr, false);
        pOther->SetLowerChannel(m_pChannel, false);
        m_pChannel->SetLowerChannel(pOther, false);
        for (IProtocolChannel* pChannel : {m_pChannel, pOther}) {
            ICommChannel* pLower = reinterpret_cast<ICommChannel*>(1);
            pChannel->GetLowerChannel(&pLower, true);
            EXPECT_EQ(pLower, nullptr);
            EXPECT_EQ(writeOnce(pChannel), 0u);
        }
        const std::string kRefused =
            "The lower channel is a protocol channel,not a link,SetLowerChannel does nothing";
        auto texts = LogTexts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), kRefused), 4);
        EXPECT_TRUE(Logged(kRefused, "other.log"));
        EXPECT_EQ(m_lower.m_nClose, 0);
    });
}

// --- Close and detach while the lower channel calls in ---------------------------------

TEST_F(StackingTest, CloseIsBoundedWhileALowerThreadCallbackWaitsForTheClosingThread) {
    // x (m_pChannel) is attached to a link; the upper channel is stacked on x and its
    // observer, called on x's receive thread, needs a lock the closing thread holds.
    m_pChannel->SetLowerChannel(&m_lower, false);
    IProtocolChannel* pUpper = Extra("upper.log");
    pUpper->SetLowerChannel(m_pChannel, true);
    std::mutex clientLock;
    std::atomic<bool> bInside{false}, bAfterClose{false};
    CActingObserver observer;
    observer.m_fnOnEvent = [&](DWORD) {
        bInside = true;
        std::lock_guard<std::mutex> lock(clientLock);
    };
    pUpper->AddObserver(&observer);
    {
        std::unique_lock<std::mutex> lock(clientLock);
        ASSERT_TRUE(m_lower.DeliverEvent(COMM_EVENT_INFO, 1));
        ASSERT_TRUE(pctest::WaitUntil([&] { return bInside.load(); }));
        pctest::RunWithDeadline([&] { pUpper->Close(); }, "Close of the stacked channel");
        bAfterClose = true;
    }
    // The held call finishes on its own; the observer is never called again.
    ASSERT_TRUE(pctest::WaitUntil([&] { return m_lower.BlocksOutstanding() == 0; }));
    EXPECT_EQ(observer.m_nEvents, 1);
    ASSERT_TRUE(m_lower.DeliverEvent(COMM_EVENT_INFO, 2));
    ASSERT_TRUE(pctest::WaitUntil([&] { return m_lower.BlocksOutstanding() == 0; }));
    EXPECT_EQ(observer.m_nEvents, 1);
}

TEST_F(StackingTest, AttachingElsewhereWhileACallbackWritesDoesNotDeadlock) {
    // The upper channel's observer writes through the upper channel from the lower
    // channel's thread while the client moves the upper channel to another link.
    m_pChannel->SetLowerChannel(&m_lower, false);
    IProtocolChannel* pUpper = Extra("upper.log");
    pUpper->SetLowerChannel(m_pChannel, true);
    std::atomic<bool> bInside{false}, bMoving{false};
    std::atomic<DWORD> dwWritten{12345};
    CActingObserver observer;
    observer.m_fnOnEvent = [&](DWORD) {
        bInside = true;
        // Write only once the move is inside its Close.
        pctest::WaitUntil(
            [&] { return bMoving && Logged("Close current Channel first", "upper.log"); });
        DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
        WriteArgument write{WRITE_NO_CONDITION, -1, &request};
        dwWritten = pUpper->Write(&write, sizeof request, 0);
    };
    pUpper->AddObserver(&observer);
    ASSERT_TRUE(m_lower.DeliverEvent(COMM_EVENT_INFO, 1));
    ASSERT_TRUE(pctest::WaitUntil([&] { return bInside.load(); }));
    FakeLower other;
    pctest::RunWithDeadline(
        [&] {
            bMoving = true;
            pUpper->SetLowerChannel(&other, false);
        },
        "SetLowerChannel while a callback writes");
    EXPECT_NE(dwWritten.load(), 12345u) << "the callback's Write finished";
    ICommChannel* pNow = nullptr;
    pUpper->GetLowerChannel(&pNow, true);
    EXPECT_EQ(pNow, &other);
    pUpper->Close();
}

// Two observers of one channel that remove each other from callbacks running at the same
// moment, one on the process thread and one on the receive thread.
TEST_F(StackingTest, ObserversRemovingEachOtherFromTwoThreadsDoNotDeadlock) {
    CTcpPeer peer;
    std::atomic<bool> bDataInside{false}, bEventInside{false};
    std::atomic<bool> bDataRemoved{false}, bEventRemoved{false};
    CActingObserver onData, onEvent;
    int32_t nData = m_pChannel->AddObserver(&onData);
    int32_t nEvent = m_pChannel->AddObserver(&onEvent);
    // Each one, inside its callback, waits for the other to be inside too, then removes it.
    auto removeOther = [&](std::atomic<bool>& bMe, std::atomic<bool>& bOther,
                           std::atomic<bool>& bRemoved, int32_t nOther) {
        if (bMe.exchange(true))
            return;
        pctest::WaitUntil([&] { return bOther.load(); });
        m_pChannel->RemoveObserver(nOther);
        bRemoved = true;
    };
    onData.m_fnOnData = [&] { removeOther(bDataInside, bEventInside, bDataRemoved, nEvent); };
    onEvent.m_fnOnEvent = [&](DWORD dwEvent) {
        if (dwEvent == CHANNEL_EVENT_PEER_CLOSED)
            removeOther(bEventInside, bDataInside, bEventRemoved, nData);
    };
    OpenOnPeer(peer);
    std::vector<uint8_t> frame = pctest::DiagFrame(1, 0x3B, 0);
    ASSERT_TRUE(peer.Send(frame.data(), frame.size()));
    peer.CloseConnection();
    pctest::RunWithDeadline(
        [&] {
            pctest::WaitUntil([&] { return bDataRemoved && bEventRemoved; },
                              std::chrono::minutes(1));
        },
        "observers removing each other");
    EXPECT_TRUE(bDataRemoved);
    EXPECT_TRUE(bEventRemoved);
    m_pChannel->Close();
}

// --- Threads and records left behind -----------------------------------------------------

TEST_F(StackingTest, CloseStopsTheReceiveThreadOfADetachedLinkWhileStacked) {
    m_pChannel->SetLowerChannel(&m_lower, false);
    m_pChannel->SetLowerChannel(nullptr, false);
    IProtocolChannel* pLower = Extra("lower.log");
    m_pChannel->SetLowerChannel(pLower, true);
    m_pChannel->Close();
    EXPECT_FALSE(Base()->IsActive());
}

TEST_F(StackingTest, ReleasingADetachedStackedChannelFreesItsPackagesAndConditions) {
    CTcpPeer peer;
    IProtocolChannel* pLower = Extra("lower.log");
    OpenOnPeer(peer, pLower);

    IProtocolChannel* pUpper = nullptr;
    ASSERT_TRUE(CreateDiagChannel(&pUpper));
    ConfigureLog(pUpper, "upper.log", LOG_LEVEL_INFO);
    pUpper->SetLowerChannel(pLower, true);
    // A package of the lower channel that holds a whole Diag frame for the upper one.
    std::vector<uint8_t> inner = pctest::DiagFrame(5, 0x3C, 0);
    std::vector<uint8_t> outer = pctest::DiagFrame(1, 0x10, 0, inner);
    ASSERT_TRUE(peer.Send(outer.data(), outer.size()));
    ASSERT_TRUE(pctest::WaitUntil([&] {
        return Logged("AddtoPackageList: add 1 item to package "
                      "list",
                      "upper.log");
    }));
    // And an open condition, as a Write would leave it.
    auto* pUpperBase = static_cast<CBaseChannel*>(pUpper);
    const BYTE header[8] = {9, 0, 0, 0, 8, 0, 0x3B, 0};
    ASSERT_EQ(pUpperBase->AddCond(pUpperBase->GetCondition(header, 8, false)), 0);
    pUpper->SetLowerChannel(nullptr, true);
    ReleaseDiagChannel(pUpper); // holds a package and a condition, and no link
    pLower->Close();
    // TearDown checks that the records and the condition were freed.
}

} // namespace
