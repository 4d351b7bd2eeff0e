// SPDX-License-Identifier: Apache-2.0
// Detaching an attached link while its messages are still queued for the receive thread:
// every block goes back to the link that posted it, before the detach returns, and never
// to a link attached later; the receive thread a detach leaves is not lost; and what was
// filed before the detach is still read.
#include "channel_fixture.h"
#include "platform/error.h"
#include "support/actingobserver.h"
#include "support/diagframes.h"

#include <functional>

namespace {

class DetachTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        // The first event holds the receive thread inside its callback while m_fnInside runs.
        m_gate.m_fnOnEvent = [this](DWORD) {
            if (!m_bInside.exchange(true) && m_fnInside)
                m_fnInside();
        };
        m_pChannel->AddObserver(&m_gate);
    }
    // An event that the gate holds, then frames queued behind it.
    void QueueBehindAnEvent(FakeLower& link, int nFrames) {
        ASSERT_TRUE(link.DeliverEvent(COMM_EVENT_INFO, 7));
        ASSERT_TRUE(pctest::WaitUntil([&] { return m_bInside.load(); }));
        for (int i = 0; i < nFrames; ++i) {
            std::vector<uint8_t> frame = pctest::DiagFrame(uint32_t(i), 0x3B, 0);
            ASSERT_TRUE(link.Deliver(frame.data(), frame.size()));
        }
    }
    size_t Decodes() {
        auto texts = LogTexts();
        return size_t(std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
            return text.find(" bytes received") != std::string::npos;
        }));
    }
    // A frame on the second link goes back to it, and only its own blocks come back.
    void ExpectTheNextLinkGetsOnlyItsOwn(FakeLower& second,
                                         const std::function<void()>& fnAttached = {}) {
        m_pChannel->SetLowerChannel(&second, false);
        if (fnAttached)
            fnAttached();
        std::vector<uint8_t> frame = pctest::DiagFrame(1, 0x3B, 0);
        ASSERT_TRUE(second.Deliver(frame.data(), frame.size()));
        ASSERT_TRUE(pctest::WaitUntil([&] { return second.BlocksOutstanding() == 0; }));
        EXPECT_EQ(second.ForeignFrees(), 0) << "the first link's blocks never reach the second";
    }
    CActingObserver m_gate;
    std::atomic<bool> m_bInside{false};
    std::function<void()> m_fnInside;
};

TEST_F(DetachTest, QueuedBlocksGoBackToTheirLinkBeforeTheDetachReturns) {
    FakeLower& first = m_lower;
    // Let the held callback go as soon as the detach has begun.
    m_fnInside = [&] {
        pctest::WaitUntil([&] {
            return Logged("The lower channel is passed from outside,stop receiving data from it");
        });
    };
    m_pChannel->SetLowerChannel(&first, false);
    QueueBehindAnEvent(first, 200);
    m_pChannel->SetLowerChannel(nullptr, false);
    EXPECT_EQ(first.BlocksOutstanding(), 0) << "all given back before the detach returned";
    EXPECT_EQ(Decodes(), 0u) << "a detached link's bytes are not decoded";

    FakeLower second;
    ExpectTheNextLinkGetsOnlyItsOwn(second);
    EXPECT_EQ(first.ForeignFrees(), 0);
    EXPECT_EQ(Decodes(), 1u);
    m_pChannel->Close();
}

TEST_F(DetachTest, ADetachFromInsideACallbackGivesBackWhatIsQueued) {
    FakeLower& first = m_lower;
    std::atomic<int> nLeftAfterDetach{-1};
    m_fnInside = [&] {
        // On the receive thread itself: the frames are queued behind this very call.
        pctest::WaitUntil([&] { return first.BlocksOutstanding() == 51; });
        m_pChannel->SetLowerChannel(nullptr, false);
        nLeftAfterDetach = first.BlocksOutstanding();
    };
    m_pChannel->SetLowerChannel(&first, false);
    ASSERT_TRUE(first.DeliverEvent(COMM_EVENT_INFO, 7));
    for (int i = 0; i < 50; ++i) {
        std::vector<uint8_t> frame = pctest::DiagFrame(uint32_t(i), 0x3B, 0);
        ASSERT_TRUE(first.Deliver(frame.data(), frame.size()));
    }
    ASSERT_TRUE(pctest::WaitUntil([&] { return nLeftAfterDetach.load() >= 0; }));
    EXPECT_EQ(nLeftAfterDetach.load(), 0) << "the event's block and the 50 queued ones";
    EXPECT_EQ(Decodes(), 0u);
    FakeLower second;
    ExpectTheNextLinkGetsOnlyItsOwn(second);
    m_pChannel->Close();
}

TEST_F(DetachTest, ABlockTheDetachCouldNotWaitForIsDroppedNotHandedToTheNextLink) {
    FakeLower& first = m_lower;
    std::atomic<bool> bGo{false};
    m_fnInside = [&] { pctest::WaitUntil([&] { return bGo.load(); }, std::chrono::minutes(1)); };
    m_pChannel->SetLowerChannel(&first, false);
    QueueBehindAnEvent(first, 20);
    // The callback outlives the detach's wait.
    m_pChannel->SetLowerChannel(nullptr, false);
    EXPECT_TRUE(Logged("Blocks of the detached lower channel are not all given back,the rest is "
                       "dropped"));
    FakeLower second;
    // The held call finishes only once the second link is in place.
    ExpectTheNextLinkGetsOnlyItsOwn(second, [&] { bGo = true; });
    EXPECT_EQ(first.BlocksOutstanding(), 21) << "dropped, not given to anybody";
    EXPECT_TRUE(Logged("A block of a detached lower channel is dropped"));
    EXPECT_EQ(Decodes(), 1u) << "only the second link's frame";
    m_pChannel->Close();
}

TEST_F(DetachTest, OpenAfterADetachLeavesNoThreadBehind) {
    const int64_t nThreads = CBaseChannel::LiveThreads();
    m_pChannel->SetLowerChannel(&m_lower, false);
    m_pChannel->SetLowerChannel(nullptr, false);
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_DEVICE_CHANGE;
    ASSERT_TRUE(m_pChannel->Open(&arg));
    m_pChannel->Close();
    EXPECT_FALSE(Base()->IsActive());
    ReleaseDiagChannel(m_pChannel);
    m_pChannel = nullptr;
    EXPECT_TRUE(pctest::WaitUntil([&] { return CBaseChannel::LiveThreads() == nThreads; }));
}

// What was filed before a detach is still read, by id and by condition; a Read without a
// link fails at once only when nothing it could return is there, and leaves no condition.
TEST_F(DetachTest, WhatArrivedBeforeADetachIsStillRead) {
    m_pChannel->SetLowerChannel(&m_lower, false);
    DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
    WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
    ASSERT_GT(m_pChannel->Write(&write, sizeof request, 0), 0u); // sn 0
    // The answer, and a package no condition claims.
    for (const std::vector<uint8_t>& frame :
         {pctest::DiagFrame(0, 0x3B, 0, {0x41}), pctest::DiagFrame(9, 0x3C, 0, {0x42})})
        ASSERT_TRUE(m_lower.Deliver(frame.data(), frame.size()));
    ASSERT_TRUE(pctest::WaitUntil([&] { return m_lower.BlocksOutstanding() == 0; }));
    m_pChannel->SetLowerChannel(nullptr, false);

    PackageBuffer* pPackage = nullptr;
    ReadArgument byId{write.nCondId, nullptr, &pPackage};
    ASSERT_EQ(m_pChannel->Read(&byId, 1, 0, 0), 1u) << "the answer at its condition";
    EXPECT_EQ(pctest::DiagPayload(pPackage), std::vector<uint8_t>{0x41});
    EXPECT_EQ(byId.nCondId, -1);
    m_pChannel->FreePackage(pPackage);

    const BYTE header[8] = {9, 0, 0, 0, 8, 0, 0x3C, 0}; // sn 9 in host order, type 0x3C
    ConditionData pCond = Base()->GetCondition(header, sizeof header, false);
    ReadArgument byCondition{-1, pCond, &pPackage};
    ASSERT_EQ(m_pChannel->Read(&byCondition, 1, 0, 0), 1u) << "the unclaimed package";
    EXPECT_EQ(pctest::DiagPayload(pPackage), std::vector<uint8_t>{0x42});
    EXPECT_EQ(byCondition.nCondId, -1);
    m_pChannel->FreePackage(pPackage);

    // Nothing is left: even without a time limit both fail at once, as not open.
    for (int32_t nId : {-1, write.nCondId}) {
        SCOPED_TRACE(nId);
        pPackage = reinterpret_cast<PackageBuffer*>(1);
        ReadArgument read{nId, pCond, &pPackage};
        DWORD dwResult = 99;
        uint32_t dwError = 0;
        pctest::RunWithDeadline(
            [&] {
                dwResult = m_pChannel->Read(&read, 1, pc::sys::kInfinite, 0);
                dwError = pc::sys::ThreadError();
            },
            "Read without a link");
        EXPECT_EQ(dwResult, 0u);
        EXPECT_EQ(pPackage, nullptr);
        EXPECT_EQ(dwError, pc::sys::ErrorCode(pc::sys::ErrorKind::NotOpen));
        EXPECT_EQ(read.nCondId, nId) << "no condition left for an answer that cannot come";
    }
    EXPECT_FALSE(Logged("Add conditon to the condition list,id is 0"));
    Base()->FreeCond(pCond);
}

} // namespace
