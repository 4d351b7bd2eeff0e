// Channels stacked on protocol channels: what a Write of the upper channel becomes below,
// cycles, and Close, detach and release of a stacked channel while the lower channel's
// threads call into it.
#include "channel_fixture.h"
#include "support/actingobserver.h"
#include "support/bmframes.h"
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
class CForeignChannel : public IProtocolChannel {
public:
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

} // namespace
