// SPDX-License-Identifier: Apache-2.0
// The BM channel over an attached link: frame splitting at multiples of 64 bytes, the
// first-come pairing of requests and responses, marked packages, the check-mode property.
#include "channel_fixture.h"
#include "diag_bm/bmpackage.h"
#include "support/bmframes.h"

#include <map>
#include <memory>

namespace {

// Drives a BM channel from both ends: requests enter at the top through Write, and a fake link
// below records what comes out and delivers frames as a device would. WriteRequest and ReadById
// pass on the condition id that ties a request to its answer. A package that a read hands out must
// go back through FreePackage, because TearDown closes and releases the channel and then expects
// the count of live package buffers to be what SetUp found.
class BmChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_nLiveAtStart = pc::LivePackageBuffers();
        ASSERT_TRUE(CreateBmChannel(&m_pChannel));
        std::wstring path = (m_dir / "bm.log").wstring();
        ASSERT_TRUE(m_pChannel->ConfigLog(path.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0, 0));
        m_pChannel->SetLowerChannel(&m_lower, false);
    }
    void TearDown() override {
        m_pChannel->Close();
        ReleaseBmChannel(m_pChannel);
        EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart);
    }

    // A response frame as a device would send it, made by a codec of its own.
    static std::vector<uint8_t> Frame(uint16_t wType, std::vector<uint8_t> payload = {}) {
        return pctest::BmFrame(wType, std::move(payload));
    }
    // Returns the id that Write stored in the argument. It starts as -7, so an id left unset
    // cannot pass for the 0 or 1 a test expects.
    int32_t WriteRequest(uint16_t wType, std::vector<uint8_t> payload = {}) {
        BmRequest request{wType, static_cast<uint16_t>(payload.size()), payload.data()};
        WriteArgument arg{WRITE_WITH_CONDITION, -7, &request};
        EXPECT_GT(m_pChannel->Write(&arg, sizeof request, 0), 0u);
        return arg.nCondId;
    }
    // nCondId goes in as the id to wait for and comes back as the channel left it, -1 after an
    // answer. The result is null when nothing came in time; otherwise the caller must free the
    // package.
    PackageBuffer* ReadById(int32_t& nCondId, DWORD dwTimeout) {
        PackageBuffer* pPackage = nullptr;
        ReadArgument arg{nCondId, nullptr, &pPackage};
        m_pChannel->Read(&arg, 1, dwTimeout, 0);
        nCondId = arg.nCondId;
        return pPackage;
    }
    uint16_t TypeOf(const PackageBuffer* pPackage) {
        return static_cast<uint16_t>(pPackage->lpData[0] | (pPackage->lpData[1] << 8));
    }
    // The bracket before the text and the line end behind it make it a whole message: a search
    // ending in 64 does not match a line ending in 640.
    bool Logged(const std::string& text) {
        return pctest::ReadFile(m_dir / "bm.log").find("] " + text + "\r\n") != std::string::npos;
    }

    pctest::TempDir m_dir;
    FakeLower m_lower;
    IProtocolChannel* m_pChannel = nullptr;
    int64_t m_nLiveAtStart = 0;
};

TEST_F(BmChannelTest, FramesOfAMultipleOf64BytesGoInTwoWrites) {
    // Frame sizes for payload lengths, measured with a codec of the same settings.
    std::map<size_t, size_t> payloadForFrame;
    // An odd payload is padded to the next even size, so two lengths can share a frame size, and
    // emplace keeps the smaller. Without escapes, 55 bytes become 56, and 4 bytes of header, 2 of
    // check value and 2 flags make 64.
    for (size_t n = 0; n < 140; ++n) {
        size_t nFrame = Frame(0x0101, std::vector<uint8_t>(n, 0x11)).size();
        payloadForFrame.emplace(nFrame, n);
    }
    struct Case {
        size_t nFrame;
        std::vector<DWORD> writes;
    } cases[] = {{64, {63, 1}}, {128, {127, 1}}, {66, {66}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nFrame);
        ASSERT_TRUE(payloadForFrame.count(c.nFrame));
        size_t nBefore = m_lower.WriteSizes().size();
        BmRequest request{0x0101, static_cast<uint16_t>(payloadForFrame[c.nFrame]), nullptr};
        std::vector<uint8_t> payload(request.wLength, 0x11);
        request.pPayload = payload.data();
        WriteArgument arg{WRITE_NO_CONDITION, -1, &request};
        EXPECT_EQ(m_pChannel->Write(&arg, sizeof request, 0), c.nFrame);
        std::vector<DWORD> sizes = m_lower.WriteSizes();
        EXPECT_EQ(std::vector<DWORD>(sizes.begin() + nBefore, sizes.end()), c.writes);
    }
    EXPECT_TRUE(Logged("lower Write is called,return value is 64"));
    EXPECT_TRUE(Logged("lower Write is called,return value is 128"));
}

TEST_F(BmChannelTest, AFrameWhoseBodyTheLinkDidNotTakeIsNotWritten) {
    size_t nPayload = 0;
    while (Frame(0x0101, std::vector<uint8_t>(nPayload, 0x11)).size() != 64)
        ASSERT_LT(++nPayload, 64u);
    std::vector<uint8_t> payload(nPayload, 0x11);
    BmRequest request{0x0101, static_cast<uint16_t>(nPayload), payload.data()};
    struct Case {
        int nFailing;   // Writes of the link that take nothing
        int nLimit;     // bytes a Write of the link takes at most
        DWORD dwResult; // what the channel's Write says
        std::vector<DWORD> writes;
    } cases[] = {{1, -1, 0, {63}}, {0, 10, 10, {63}}, {0, -1, 64, {63, 1}}};
    // When the link refuses the body or cuts it short, the last byte, the closing flag, must stay
    // unsent. Each row sets both knobs again, and the last row shows that the failed writes before
    // it do not disturb a good one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dwResult);
        m_lower.m_nFailingWrites = c.nFailing;
        m_lower.m_nWriteLimit = c.nLimit;
        const size_t nBefore = m_lower.WriteSizes().size();
        WriteArgument arg{WRITE_NO_CONDITION, -1, &request};
        EXPECT_EQ(m_pChannel->Write(&arg, sizeof request, 0), c.dwResult);
        const std::vector<DWORD> sizes = m_lower.WriteSizes();
        EXPECT_EQ(std::vector<DWORD>(sizes.begin() + nBefore, sizes.end()), c.writes);
    }
}

TEST_F(BmChannelTest, RequestsAreAnsweredInTheOrderTheyWereWritten) {
    int32_t nFirst = WriteRequest(0x0001);
    int32_t nSecond = WriteRequest(0x0002);
    EXPECT_EQ(nFirst, 0);
    EXPECT_EQ(nSecond, 1) << "equal conditions: the newer one goes above the older";
    // The response types match neither request, so the pairing can go by order alone.
    for (uint16_t wType : {0x0A01, 0x0A02}) {
        auto frame = Frame(wType);
        ASSERT_TRUE(m_lower.Deliver(frame.data(), frame.size()));
    }
    PackageBuffer* pA = ReadById(nFirst, 5000);
    PackageBuffer* pB = ReadById(nSecond, 5000);
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pB, nullptr);
    EXPECT_EQ(TypeOf(pA), 0x0A01);
    EXPECT_EQ(TypeOf(pB), 0x0A02);
    EXPECT_EQ(pA->dwSize, 4u) << "header only, the check value dropped";
    EXPECT_EQ(nFirst, -1);
    EXPECT_EQ(nSecond, -1);
    m_pChannel->FreePackage(pA);
    m_pChannel->FreePackage(pB);
}

TEST_F(BmChannelTest, MarkedPackagesNeverAnswerARequest) {
    int32_t nId = WriteRequest(0x0001);
    auto marked = Frame(0x00FF, {1, 2});
    ASSERT_TRUE(m_lower.Deliver(marked.data(), marked.size()));
    // Once the link's block is back, the channel is done with the frame. Without this wait the
    // read with timeout 0 could return nothing just because the frame was still on its way.
    ASSERT_TRUE(pctest::WaitUntil([&] { return m_lower.BlocksOutstanding() == 0; }));
    int32_t nProbe = nId;
    EXPECT_EQ(ReadById(nProbe, 0), nullptr) << "the marked package did not wake the reader";

    // Answers go to the oldest request waiting, so this newer one can get its answer only if the
    // read that gave up above took the first request away.
    nId = WriteRequest(0x0001);
    auto answer = Frame(0x0102, {3, 4});
    ASSERT_TRUE(m_lower.Deliver(answer.data(), answer.size()));
    PackageBuffer* pPackage = ReadById(nId, 5000);
    ASSERT_NE(pPackage, nullptr);
    EXPECT_EQ(TypeOf(pPackage), 0x0102);
    m_pChannel->FreePackage(pPackage);

    // The marked one waits in the package list for a Read by its condition.
    PackageBuffer* pMarked = nullptr;
    // The number 255, the type of the marked package, is itself the condition data, not a pointer
    // to it.
    ReadArgument arg{-1, reinterpret_cast<ConditionData>(uintptr_t(255)), &pMarked};
    EXPECT_EQ(m_pChannel->Read(&arg, 1, 0, 0), 1u);
    ASSERT_NE(pMarked, nullptr);
    EXPECT_EQ(TypeOf(pMarked), 0x00FF);
    m_pChannel->FreePackage(pMarked);
}

TEST_F(BmChannelTest, CheckModeCanBeSetWhileOpen) {
    EXPECT_TRUE(m_pChannel->SetProperty(0, PROP_BM_CHECK_MODE, 1));
    // The channel now writes CRC frames: the request of type 1 without payload.
    BmRequest request{0x0001, 0, nullptr};
    WriteArgument arg{WRITE_NO_CONDITION, -1, &request};
    EXPECT_EQ(m_pChannel->Write(&arg, sizeof request, 0), 8u);
    std::vector<uint8_t> expected = {0x7E, 0x00, 0x01, 0x00, 0x00, 0x37, 0x30, 0x7E};
    EXPECT_EQ(m_lower.Written(), expected);
    EXPECT_FALSE(m_pChannel->GetProperty(0, PROP_BM_CHECK_MODE, nullptr));
}

} // namespace
