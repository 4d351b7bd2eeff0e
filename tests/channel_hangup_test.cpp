// SPDX-License-Identifier: Apache-2.0
// What a client sees when the link goes: a Read waiting for a response ends at once with a
// broken pipe, a Write on the dead link fails at once, and the channel says why. Also how
// a Read ends when Close comes, and for an id the channel does not know.
#include "channel_fixture.h"
#include "platform/error.h"
#include "support/diagframes.h"
#include "support/tcppeer.h"

#include <thread>

namespace {

using pctest::SocketArgument;

// A Read on its own thread, with what it returned and the reason it left.
struct CReader {
    std::atomic<DWORD> dwResult{99};
    std::atomic<uint32_t> dwError{0};
    std::atomic<int32_t> nCondId{-7};
    std::thread thread;

    void Start(IProtocolChannel* pChannel, int32_t nId, DWORD dwTimeout) {
        thread = std::thread([this, pChannel, nId, dwTimeout] {
            PackageBuffer* pPackage = nullptr;
            ReadArgument arg{nId, nullptr, &pPackage};
            dwResult = pChannel->Read(&arg, 1, dwTimeout, 0);
            dwError = pc::sys::ThreadError();
            nCondId = arg.nCondId;
            if (pPackage)
                pPackage->pfnRelease(pPackage);
        });
    }
    void Join() { thread.join(); }
};

int32_t WriteRequest(IProtocolChannel* pChannel) {
    DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
    WriteArgument arg{WRITE_WITH_CONDITION, -1, &request};
    EXPECT_GT(pChannel->Write(&arg, sizeof request, 0), 0u);
    return arg.nCondId;
}

class HangUpTest : public ChannelTest {
protected:
    size_t Count(const std::string& text, const std::string& name = "chan.log") {
        auto texts = LogTexts(name);
        return size_t(std::count(texts.begin(), texts.end(), text));
    }
};

TEST_F(HangUpTest, AWaitingReadEndsWhenThePeerGoesAndWritesFailAtOnce) {
    struct Case {
        const char* lpszWhat;
        bool bReset;
        DWORD dwState;
    } cases[] = {{"peer closes", false, CHANNEL_EVENT_PEER_CLOSED},
                 {"peer resets", true, CHANNEL_EVENT_READ_ERROR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lpszWhat);
        CTcpPeer peer;
        OpenOnPeer(peer);
        DWORD dwState = 99;
        ASSERT_TRUE(m_pChannel->GetProperty(0, PROP_LINK_STATE, &dwState));
        EXPECT_EQ(dwState, 0u);
        size_t nWaits = Count("Wait for data");
        CReader reader;
        reader.Start(m_pChannel, WriteRequest(m_pChannel), 60000);
        ASSERT_TRUE(pctest::WaitUntil([&] { return Count("Wait for data") > nWaits; }));
        // Nothing unread at the peer, or even an orderly close turns into a reset.
        ASSERT_TRUE(peer.WaitReceived(10));
        if (c.bReset)
            peer.AbortConnection();
        else
            peer.CloseConnection();
        reader.Join();
        EXPECT_EQ(reader.dwResult.load(), 0u);
        EXPECT_EQ(reader.dwError.load(), pc::sys::ErrorCode(pc::sys::ErrorKind::BrokenPipe));
        EXPECT_EQ(reader.nCondId.load(), -1);
        EXPECT_EQ(Count("Wait timeout"), 0u) << "it did not sit out its time-out";
        EXPECT_TRUE(Logged("The link is closed or has failed,Read returns"));
        ASSERT_TRUE(m_pChannel->GetProperty(0, PROP_LINK_STATE, &dwState));
        EXPECT_EQ(dwState, c.dwState);

        DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
        WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
        EXPECT_EQ(m_pChannel->Write(&write, sizeof request, 0), 0u);
        EXPECT_EQ(pc::sys::ThreadError(), pc::sys::ErrorCode(pc::sys::ErrorKind::BrokenPipe));
        EXPECT_TRUE(Logged("The link is closed or has failed,nothing is write"));
        EXPECT_EQ(write.nCondId, -1);
        m_pChannel->Close();
    }
    // A new link is a live one again.
    CTcpPeer peer;
    OpenOnPeer(peer);
    DWORD dwState = 99;
    ASSERT_TRUE(m_pChannel->GetProperty(0, PROP_LINK_STATE, &dwState));
    EXPECT_EQ(dwState, 0u);
    EXPECT_GE(WriteRequest(m_pChannel), 0);
}

TEST_F(HangUpTest, AResponseThatCameBeforeTheHangUpIsStillRead) {
    CTcpPeer peer;
    OpenOnPeer(peer);
    int32_t nId = WriteRequest(m_pChannel);
    std::vector<uint8_t> response = pctest::DiagFrame(0, 0x3B, 0, {0x42});
    ASSERT_TRUE(peer.Send(response.data(), response.size()));
    ASSERT_TRUE(peer.WaitReceived(10)); // nothing unread: an orderly close
    peer.CloseConnection();
    ASSERT_TRUE(pctest::WaitUntil([&] {
        DWORD dwState = 0;
        return m_pChannel->GetProperty(0, PROP_LINK_STATE, &dwState) && dwState != 0;
    }));
    PackageBuffer* pPackage = nullptr;
    ReadArgument read{nId, nullptr, &pPackage};
    ASSERT_EQ(m_pChannel->Read(&read, 1, 5000, 0), 1u);
    EXPECT_EQ(pctest::DiagPayload(pPackage), std::vector<uint8_t>{0x42});
    m_pChannel->FreePackage(pPackage);
}

TEST_F(HangUpTest, AStackedChannelsReadEndsWhenTheLinkBelowGoes) {
    CTcpPeer peer;
    OpenOnPeer(peer);
    IProtocolChannel* pUpper = nullptr;
    ASSERT_TRUE(CreateDiagChannel(&pUpper));
    ConfigureLog(pUpper, "upper.log", LOG_LEVEL_INFO);
    pUpper->SetLowerChannel(m_pChannel, true);
    CReader reader;
    reader.Start(pUpper, WriteRequest(pUpper), 60000);
    ASSERT_TRUE(pctest::WaitUntil([&] { return Count("Wait for data", "upper.log") > 0; }));
    ASSERT_TRUE(peer.WaitReceived(10)); // nothing unread: an orderly close
    peer.CloseConnection();
    reader.Join();
    EXPECT_EQ(reader.dwResult.load(), 0u);
    EXPECT_EQ(reader.dwError.load(), pc::sys::ErrorCode(pc::sys::ErrorKind::BrokenPipe));
    DWORD dwState = 0;
    ASSERT_TRUE(pUpper->GetProperty(0, PROP_LINK_STATE, &dwState));
    EXPECT_EQ(dwState, DWORD(CHANNEL_EVENT_PEER_CLOSED));
    pUpper->Close();
    ReleaseDiagChannel(pUpper);
}

TEST_F(HangUpTest, AReadEndedByCloseGivesBackNoConditionId) {
    m_pChannel->SetLowerChannel(&m_lower, false);
    CReader reader;
    reader.Start(m_pChannel, WriteRequest(m_pChannel), pc::sys::kInfinite);
    ASSERT_TRUE(pctest::WaitUntil([&] { return Logged("Wait for data"); }));
    m_pChannel->Close();
    reader.Join();
    EXPECT_EQ(reader.dwResult.load(), 0u);
    EXPECT_EQ(reader.nCondId.load(), -1) << "after a reopen the old id names another request";
    EXPECT_EQ(reader.dwError.load(), pc::sys::ErrorCode(pc::sys::ErrorKind::Cancelled));
}

TEST_F(HangUpTest, AReadOfAnIdOutsideTheListReturnsAtOnce) {
    m_pChannel->SetLowerChannel(&m_lower, false);
    DWORD dwResult = 99;
    uint32_t dwError = 0;
    PackageBuffer* pPackage = nullptr;
    ReadArgument arg{17, nullptr, &pPackage};
    pctest::RunWithDeadline(
        [&] {
            dwResult = m_pChannel->Read(&arg, 1, pc::sys::kInfinite, 0);
            dwError = pc::sys::ThreadError();
        },
        "Read of an unknown id");
    EXPECT_EQ(dwResult, 0u);
    EXPECT_EQ(pPackage, nullptr);
    EXPECT_EQ(dwError, pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid));
    EXPECT_EQ(arg.nCondId, 17);
}

} // namespace
