// SPDX-License-Identifier: Apache-2.0
// The Diag channel end to end over an attached link: Write leaves a condition, the
// response the link delivers is matched by sequence number and type, Read returns it.
#include "channel_fixture.h"
#include "diag_bm/diagchannel.h"
#include "platform/thread.h"
#include "support/diagframes.h"
#include "tracelog_fixture.h"

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A framed Diag package in the big-endian low-level order, escaped.
std::vector<uint8_t> Frame(uint32_t dwSn, uint8_t byType, uint8_t bySubtype,
                           std::vector<uint8_t> payload = {}) {
    return pctest::DiagFrame(dwSn, byType, bySubtype, payload);
}

uint32_t SnOf(const PackageBuffer* pPackage) {
    uint32_t dwSn;
    std::memcpy(&dwSn, pPackage->lpData, 4); // handed out little-endian
    return dwSn;
}

class DiagChannelTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        m_pChannel->SetLowerChannel(&m_lower, false);
    }

    // Writes a request of the given type; returns the condition id.
    int32_t WriteRequest(uint8_t byType, uint32_t dwSn = 0xFFFFFFFF,
                         int32_t nAction = WRITE_WITH_CONDITION) {
        DiagRequest request{dwSn, 0, byType, 0, nullptr};
        WriteArgument arg{nAction, -7, &request};
        EXPECT_GT(m_pChannel->Write(&arg, sizeof request, 0), 0u);
        return arg.nCondId;
    }
    void Deliver(const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(m_lower.Deliver(bytes.data(), bytes.size()));
    }
    // Waits until the receive thread has handled everything delivered so far.
    void Drain() {
        ASSERT_TRUE(pctest::WaitUntil([&] { return m_lower.BlocksOutstanding() == 0; }));
    }
    // Reads by id; returns the package (owned by the caller) or null.
    PackageBuffer* ReadById(int32_t& nCondId, DWORD dwTimeout = 5000) {
        PackageBuffer* pPackage = nullptr;
        ReadArgument arg{nCondId, nullptr, &pPackage};
        DWORD n = m_pChannel->Read(&arg, 1, dwTimeout, 0);
        nCondId = arg.nCondId;
        EXPECT_EQ(n == 1, pPackage != nullptr);
        return pPackage;
    }
    CDiagChannel* Diag() { return static_cast<CDiagChannel*>(m_pChannel); }
};

TEST_F(DiagChannelTest, FirstRequestFrameAndItsResponse) {
    int32_t nId = WriteRequest(0x3B);
    EXPECT_EQ(nId, 0);
    std::vector<uint8_t> expected = {0x7E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x3B, 0x00, 0x7E};
    EXPECT_EQ(m_lower.Written(), expected);
    EXPECT_TRUE(LoggedInOrder({"Write is called, action is 0",
                               "Condition data: sn = 0,type = 59,subtype = 0",
                               "The condition is add to internal list,condition id is 0",
                               "lower Write is called,return value is 10"}));

    Deliver(Frame(0, 0x3B, 7, {0x41}));
    PackageBuffer* pPackage = ReadById(nId);
    ASSERT_NE(pPackage, nullptr);
    EXPECT_EQ(pPackage->dwSize, 9u);
    EXPECT_EQ(SnOf(pPackage), 0u);
    EXPECT_EQ(pPackage->lpData[8], 0x41);
    EXPECT_EQ(nId, -1) << "a one-package response removes its condition";
    m_pChannel->FreePackage(pPackage);

    // The next assigned sequence number is 1.
    WriteRequest(0x3B);
    std::vector<uint8_t> written = m_lower.Written();
    EXPECT_EQ(written[14], 0x01);
}

TEST_F(DiagChannelTest, MatchingRuleOfSequenceNumberAndType) {
    struct Case {
        const char* what;
        uint32_t dwSn;
        uint8_t byType;
        bool bAnswers;
    } cases[] = {
        {"same sn, same type, any subtype", 5, 0x3B, true},
        {"same sn, other type", 5, 0x3C, false},
        {"same sn, type 212 matches by sn alone", 5, 212, true},
        {"other sn, same type", 6, 0x3B, false},
        {"sn 0xFFFFFFFF matches by type", 0xFFFFFFFF, 0x3B, true},
        {"type 254 answers any request of type 254", 99, 254, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t nId = WriteRequest(0x3B, 5);
        Deliver(Frame(c.dwSn, c.byType, 3));
        Drain();
        PackageBuffer* pPackage = ReadById(nId, 0);
        EXPECT_EQ(pPackage != nullptr, c.bAnswers);
        EXPECT_EQ(nId, -1) << "answered or timed out, the condition is gone";
        if (pPackage)
            m_pChannel->FreePackage(pPackage);
        // What did not answer waits in the package list; drop it for the next case.
        Base()->RemovePackages(nullptr);
    }
}

TEST_F(DiagChannelTest, Type254AnswersAnyRequestOfItsType) {
    int32_t nId = WriteRequest(254, 12);
    Deliver(Frame(77, 254, 9));
    PackageBuffer* pPackage = ReadById(nId);
    ASSERT_NE(pPackage, nullptr);
    m_pChannel->FreePackage(pPackage);
    EXPECT_TRUE(Logged("Condition data: sn = 77,type = 254,subtype = 9"));
}

TEST_F(DiagChannelTest, ReadWaitsForAResponseThatArrivesLater) {
    int32_t nId = WriteRequest(0x10);
    std::thread device([&] {
        // Answer only once the reader is waiting.
        pctest::WaitUntil([&] { return Logged("Wait for data"); });
        Deliver(Frame(0, 0x10, 0));
    });
    PackageBuffer* pPackage = ReadById(nId);
    device.join();
    ASSERT_NE(pPackage, nullptr);
    EXPECT_TRUE(
        LoggedInOrder({"Wait for data", "Read function is wakedup,check data is received or not",
                       "Data is received", "Remove condition data"}));
    m_pChannel->FreePackage(pPackage);
}

TEST_F(DiagChannelTest, MultiPackageResponseEndsWhereTheTableSays) {
    pctest::WriteFile(m_dir / "type_def.def", "header 1\nheader 2\ntype=16,subtype=2\n");
    Diag()->LoadTypeDef((m_dir / "type_def.def").wstring().c_str());
    ASSERT_EQ(Diag()->TypeDefCount(), 1u);

    int32_t nId = WriteRequest(16);
    for (uint8_t sub : {0, 1, 2})
        Deliver(Frame(0, 16, sub));
    for (uint8_t sub : {0, 1, 2}) {
        PackageBuffer* pPackage = ReadById(nId);
        ASSERT_NE(pPackage, nullptr);
        EXPECT_EQ(pPackage->lpData[7], sub);
        m_pChannel->FreePackage(pPackage);
        EXPECT_EQ(nId, sub < 2 ? 0 : -1) << "open until the subtype that ends it";
    }
    // A type the table does not list ends its response with its first package.
    nId = WriteRequest(17);
    Deliver(Frame(1, 17, 0));
    PackageBuffer* pPackage = ReadById(nId);
    ASSERT_NE(pPackage, nullptr);
    EXPECT_EQ(nId, -1);
    m_pChannel->FreePackage(pPackage);
}

TEST_F(DiagChannelTest, AReadAfterOneThatDidNotWaitStillWaitsForTheNextPackage) {
    pctest::WriteFile(m_dir / "type_def.def", "h\nh\ntype=16,subtype=2\n");
    Diag()->LoadTypeDef((m_dir / "type_def.def").wstring().c_str());
    int32_t nId = WriteRequest(16);
    Deliver(Frame(0, 16, 0));
    Drain();
    // Taken without a wait: the package's signal stays set on the condition's event.
    PackageBuffer* pFirst = ReadById(nId);
    ASSERT_NE(pFirst, nullptr);
    m_pChannel->FreePackage(pFirst);
    ASSERT_EQ(nId, 0);
    std::thread device([&] {
        // The next package comes only after the reader has woken on the stale signal.
        pctest::WaitUntil(
            [&] { return Logged("Read function is wakedup,check data is received or not"); });
        Deliver(Frame(0, 16, 2));
    });
    PackageBuffer* pSecond = ReadById(nId);
    device.join();
    ASSERT_NE(pSecond, nullptr) << "a stale wake is not the end of the wait";
    EXPECT_EQ(pSecond->lpData[7], 2);
    EXPECT_EQ(nId, -1);
    m_pChannel->FreePackage(pSecond);
}

TEST_F(DiagChannelTest, TypeDefFileReading) {
    struct Case {
        const char* what;
        std::string text;
        DWORD nCount;
    } cases[] = {
        {"no entries after the header", "a\nb\n", 0},
        {"entries on one line", "a\nb\ntype=1,subtype=2type=3,subtype=4", 2},
        {"one entry per line", "a\nb\ntype=1,subtype=2\ntype=3,subtype=4\n", 2},
        {"blank space and CRLF", "a\r\nb\r\n  type = 1 , subtype = 2 \r\n\r\ntype=3,subtype=4\r\n",
         2},
        {"a bad line is skipped", "a\nb\ntype=1,subtype=2\ntype=x\ntype=3,subtype=4\n", 2},
        {"at most 20 entries", "a\nb\n", 20},
        {"a long header line takes more than one read",
         std::string(300, 'h') + "\nb\ntype=1,subtype=1\n", 1},
    };
    for (int i = 0; i < 21; ++i)
        cases[5].text += "type=" + std::to_string(i) + ",subtype=1\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pctest::WriteFile(m_dir / "t.def", c.text);
        EXPECT_EQ(Diag()->LoadTypeDef((m_dir / "t.def").wstring().c_str()),
                  pc::sys::ReadFileResult::Read);
        EXPECT_EQ(Diag()->TypeDefCount(), c.nCount);
    }
    EXPECT_EQ(Diag()->LoadTypeDef((m_dir / "missing.def").wstring().c_str()),
              pc::sys::ReadFileResult::Missing);
    EXPECT_EQ(Diag()->TypeDefCount(), 0u);
}

// A line that does not read is reported with the file, its number and its text, and
// skipped: nothing of it is guessed (no number cut to its low bits, no entry taken from a
// line that goes on with something else). The entries around it count.
TEST_F(DiagChannelTest, TypeDefLinesThatDoNotReadAreReportedAndSkipped) {
    const fs::path file = m_dir / "bad.def";
    pctest::WriteFile(file, "header\n"
                            "header\n"
                            "type=16,subtype=2\n"
                            "type=272,subtype=3\n"     // 272 is not a type
                            "type=17,subtype=1 junk\n" // something after the entry
                            "type=-1,subtype=1\r\n"
                            "\n"
                            "type=76,subtype=255\n"
                            "subtype=1,type=18\n");
    ASSERT_EQ(Diag()->LoadTypeDef(file.wstring().c_str()), pc::sys::ReadFileResult::Read);
    EXPECT_EQ(Diag()->TypeDefCount(), 2u);
    const std::string strFile = pctest::Narrow(file.wstring());
    for (const std::string& expected : {
             strFile + " line 4 cannot be read,it is skipped: type=272,subtype=3",
             strFile + " line 5 cannot be read,it is skipped: type=17,subtype=1 junk",
             strFile + " line 6 cannot be read,it is skipped: type=-1,subtype=1",
             strFile + " line 9 cannot be read,it is skipped: subtype=1,type=18",
         })
        EXPECT_TRUE(Logged(expected)) << expected;
    // 272 was not taken as 16 (its low 8 bits): type 16 still ends at subtype 2 only.
    int32_t nId = WriteRequest(16);
    Deliver(Frame(0, 16, 3));
    PackageBuffer* pPackage = ReadById(nId);
    ASSERT_NE(pPackage, nullptr);
    m_pChannel->FreePackage(pPackage);
    EXPECT_EQ(nId, 0) << "subtype 3 does not end type 16";

    // The first lines are reported one by one, the rest counted; entries past 20 are said.
    std::string strMany = "h\nh\n";
    for (int i = 0; i < 11; ++i)
        strMany += "bad " + std::to_string(i) + "\n";
    for (int i = 0; i < 22; ++i)
        strMany += "type=" + std::to_string(i) + ",subtype=1\n";
    pctest::WriteFile(file, strMany);
    ASSERT_EQ(Diag()->LoadTypeDef(file.wstring().c_str()), pc::sys::ReadFileResult::Read);
    EXPECT_EQ(Diag()->TypeDefCount(), 20u);
    EXPECT_TRUE(Logged(strFile + " line 10 cannot be read,it is skipped: bad 7"));
    EXPECT_FALSE(Logged(strFile + " line 11 cannot be read,it is skipped: bad 8"));
    EXPECT_TRUE(Logged(strFile + " has 3 more lines that cannot be read"));
    EXPECT_TRUE(Logged(strFile + " has more than 20 entries,2 are ignored"));
}

// PROTOCHAN_TYPE_DEF names the table's file for every channel made while it is set, in
// place of the type_def.def beside the program; a file it names that cannot be had leaves
// no table and says so once the log opens.
TEST_F(DiagChannelTest, TheEnvironmentNamesTheTypeDefFile) {
    const fs::path file = m_dir / "types.txt";
    pctest::WriteFile(file, "h\nh\ntype=16,subtype=2\ntype=33,subtype=1\n");
    struct Case {
        const char* what;
        std::string value; // empty: unset
        DWORD nCount;
        std::string line; // the level-1 line the log gets at its open, if any
    } cases[] = {
        {"unset: the file beside the program (none here)", "", 0, ""},
        {"a file", file.string(), 2, ""},
        {"a file that is missing", (m_dir / "none.def").string(), 0,
         pctest::Narrow((m_dir / "none.def").wstring()) +
             " (named by PROTOCHAN_TYPE_DEF) does not exist,no type is read"},
        {"a directory", m_dir.Path().string(), 0,
         pctest::Narrow(m_dir.Path().wstring()) + " is not a regular file,it is not read"},
        {"a path too long", std::string(300, 'p'), 0,
         "The path in PROTOCHAN_TYPE_DEF is too long,no type is read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pctest::ScopedEnvironment env("PROTOCHAN_TYPE_DEF",
                                      c.value.empty() ? nullptr : c.value.c_str());
        IProtocolChannel* pChannel = nullptr;
        ASSERT_TRUE(CreateDiagChannel(&pChannel));
        EXPECT_EQ(static_cast<CDiagChannel*>(pChannel)->TypeDefCount(), c.nCount);
        ConfigureLog(pChannel, "env.log", LOG_LEVEL_ERROR);
        ReleaseDiagChannel(pChannel);
        const auto texts = LogTexts("env.log");
        if (c.line.empty())
            EXPECT_TRUE(texts.empty()) << texts[0];
        else
            EXPECT_EQ(texts, std::vector<std::string>{c.line});
    }
}

TEST_F(DiagChannelTest, EqualRequestsAreAnsweredOldestFirst) {
    int32_t nFirst = WriteRequest(0x3B, 0xFFFFFFFF);
    int32_t nSecond = WriteRequest(0x3B, 0xFFFFFFFF);
    EXPECT_NE(nFirst, nSecond);
    // Responses that match both requests (sn 0xFFFFFFFF): the older one gets the first.
    Deliver(Frame(0xFFFFFFFF, 0x3B, 1));
    Deliver(Frame(0xFFFFFFFF, 0x3B, 2));
    PackageBuffer* pA = ReadById(nFirst);
    PackageBuffer* pB = ReadById(nSecond);
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pB, nullptr);
    EXPECT_EQ(pA->lpData[7], 1);
    EXPECT_EQ(pB->lpData[7], 2);
    m_pChannel->FreePackage(pA);
    m_pChannel->FreePackage(pB);
}

TEST_F(DiagChannelTest, ReadByConditionFindsAResponseThatCameFirst) {
    Deliver(Frame(9, 0x3B, 0));
    Drain();
    BYTE header[8] = {9, 0, 0, 0, 8, 0, 0x3B, 0};
    ConditionData pCond = Base()->GetCondition(header, 8, false);
    PackageBuffer* pPackage = nullptr;
    ReadArgument arg{-1, pCond, &pPackage};
    EXPECT_EQ(m_pChannel->Read(&arg, 1, 0, 0), 1u);
    ASSERT_NE(pPackage, nullptr);
    EXPECT_EQ(SnOf(pPackage), 9u);
    EXPECT_EQ(arg.nCondId, -1);
    m_pChannel->FreePackage(pPackage);

    // Nothing there and no time: 0 at once, the condition it added removed again.
    arg = ReadArgument{-1, pCond, &pPackage};
    EXPECT_EQ(m_pChannel->Read(&arg, 1, 0, 0), 0u);
    EXPECT_EQ(pPackage, nullptr);
    EXPECT_EQ(arg.nCondId, -1);
    Base()->FreeCond(pCond);
}

TEST_F(DiagChannelTest, WriteActionsAndFailures) {
    // Unclaimed packages are kept for this test (an attached channel trims to its capacity).
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_PACKAGE_CAPACITY, 10));
    // Action 1 leaves no condition and leaves nCondId alone.
    DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
    WriteArgument arg{WRITE_NO_CONDITION, 42, &request};
    EXPECT_EQ(m_pChannel->Write(&arg, sizeof request, 0), 10u);
    EXPECT_EQ(arg.nCondId, 42);
    EXPECT_FALSE(Logged("Add condition data to list"));

    // Action 2 drops stale responses that satisfy the new request, and only those.
    Deliver(Frame(1, 0x3B, 0));
    Deliver(Frame(1, 0x3C, 0));
    Drain();
    int32_t nId = WriteRequest(0x3B, 1, WRITE_REMOVE_SATISFIED);
    EXPECT_TRUE(Logged("Remove all packages which satisfied the condition"));
    EXPECT_EQ(ReadById(nId, 0), nullptr) << "the stale response was dropped";
    BYTE header[8] = {1, 0, 0, 0, 8, 0, 0x3C, 0};
    ConditionData pCond = Base()->GetCondition(header, 8, false);
    PackageBuffer* pPackage = nullptr;
    ReadArgument read{-1, pCond, &pPackage};
    EXPECT_EQ(m_pChannel->Read(&read, 1, 0, 0), 1u) << "the other one stayed";
    m_pChannel->FreePackage(pPackage);
    Base()->FreeCond(pCond);

    // A lower write of 0 removes the condition it added.
    m_lower.m_nWriteLimit = 0;
    WriteArgument failed{WRITE_WITH_CONDITION, 42, &request};
    EXPECT_EQ(m_pChannel->Write(&failed, sizeof request, 0), 0u);
    EXPECT_EQ(failed.nCondId, 42);
    auto texts = LogTexts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Write failed,remove previously added conditon:", 0) == 0;
    }));

    // A codec refusal: a payload that cannot be framed truthfully.
    m_lower.m_nWriteLimit = -1;
    std::vector<BYTE> big(65535, 1);
    DiagRequest huge{1, 65535, 0x3B, 0, big.data()};
    WriteArgument hugeArg{WRITE_WITH_CONDITION, 42, &huge};
    EXPECT_EQ(m_pChannel->Write(&hugeArg, sizeof huge, 0), 0u);
    EXPECT_TRUE(Logged("Call package failed,error code is 4!"));
}

TEST_F(DiagChannelTest, FrameModeCannotChangeUnderAnOpenLink) {
    DWORD dwMode = 9;
    EXPECT_TRUE(m_pChannel->GetProperty(0, PROP_DIAG_FRAME_MODE, &dwMode));
    EXPECT_EQ(dwMode, 0u);
    EXPECT_FALSE(m_pChannel->SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
    EXPECT_TRUE(m_pChannel->SetProperty(0, PROP_DIAG_FRAME_MODE, 0));
    m_pChannel->Close();
    EXPECT_TRUE(m_pChannel->SetProperty(0, PROP_DIAG_FRAME_MODE, 1));
    EXPECT_TRUE(m_pChannel->GetProperty(0, PROP_DIAG_FRAME_MODE, &dwMode));
    EXPECT_EQ(dwMode, 1u);
    DWORD dwCodecMode = 0;
    EXPECT_TRUE(Base()->Codec()->GetProperty(0, PROP_DIAG_FRAME_MODE, &dwCodecMode));
    EXPECT_EQ(dwCodecMode, 1u);
    EXPECT_FALSE(m_pChannel->GetProperty(0, PROP_DIAG_FRAME_MODE, nullptr));
}

TEST_F(DiagChannelTest, HighLevelBigEndianConditionSn) {
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_ENDIAN, 0x0101));
    BYTE header[8] = {0, 0, 0, 7, 0, 8, 0x3B, 0};
    ConditionData pCond = Base()->GetCondition(header, 8, false);
    ASSERT_NE(pCond, nullptr);
    EXPECT_TRUE(Logged("Condition data: sn = 7,type = 59,subtype = 0"));
    Base()->FreeCond(pCond);
    EXPECT_EQ(Base()->GetCondition(header, 7, false), nullptr) << "short input";
    EXPECT_EQ(Base()->GetCondition(nullptr, 8, false), nullptr);
}

// A client's worker thread may have a small stack; a Write with its condition must fit.
struct SmallStackWrite {
    IProtocolChannel* pChannel;
    std::atomic<DWORD> dwWritten{0};
    std::atomic<int32_t> nCondId{-7};
    static unsigned Main(void* pArg) {
        auto* pSelf = static_cast<SmallStackWrite*>(pArg);
        const BYTE abyPayload[16] = {1, 2, 3};
        DiagRequest request{0xFFFFFFFF, sizeof abyPayload, 0x3B, 0, abyPayload};
        WriteArgument arg{WRITE_WITH_CONDITION, -7, &request};
        pSelf->dwWritten = pSelf->pChannel->Write(&arg, sizeof request, 0);
        pSelf->nCondId = arg.nCondId;
        return 0;
    }
};

TEST_F(DiagChannelTest, WriteWorksOnAThreadWithA64KiBStack) {
    ConfigureLog(m_pChannel, "chan.log", LOG_LEVEL_DATA); // the dumps as well
    SmallStackWrite write{m_pChannel};
    std::unique_ptr<pc::sys::Thread> pThread =
        pc::sys::Thread::Start(&SmallStackWrite::Main, &write, 64 * 1024);
    ASSERT_NE(pThread, nullptr);
    ASSERT_TRUE(pThread->Wait(30000));
    EXPECT_EQ(write.dwWritten.load(), 26u);
    EXPECT_EQ(write.nCondId.load(), 0) << "the condition was built from the frame";
    Deliver(Frame(0, 0x3B, 0));
    int32_t nId = 0;
    PackageBuffer* pPackage = ReadById(nId);
    ASSERT_NE(pPackage, nullptr) << "and it matches the response";
    m_pChannel->FreePackage(pPackage);
}

TEST_F(DiagChannelTest, CloseWakesAWaitingRead) {
    int32_t nId = WriteRequest(0x3B);
    std::thread closer([&] {
        pctest::WaitUntil([&] { return Logged("Wait for data"); });
        m_pChannel->Close();
    });
    PackageBuffer* pPackage = ReadById(nId, pc::sys::kInfinite);
    closer.join();
    EXPECT_EQ(pPackage, nullptr);
    EXPECT_TRUE(Logged("WaitForResponse success but no data received,maybe Close is called!"));
}

} // namespace
