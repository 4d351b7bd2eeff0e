// SPDX-License-Identifier: Apache-2.0
// Why a call failed, as a client reads it: the calling thread's last error, the reason line
// in the log, and the link's own figures, through the real lower module (a loopback TCP
// peer, real device paths, a plain file). The same cases pass on Linux and under Wine,
// each with the system's own codes.
#include "channel_fixture.h"
#include "platform/error.h"
#include "platform/text.h"
#include "support/diagframes.h"
#include "support/syserrors.h"

#include <functional>
#include <utility>

namespace {

using pctest::SocketArgument;

// Never set by any call: a value the tests put there to see whether a call changed it.
constexpr uint32_t kUntouched = 4242;

// The system's words for a code, as the channel writes them into its log.
std::string Words(uint32_t dwError) {
    wchar_t szWords[256];
    pc::sys::ErrorText(dwError, szWords, 256);
    char szNarrow[1024];
    pc::sys::WideToNarrow(szWords, szNarrow, sizeof szNarrow);
    return szNarrow;
}

std::string ReasonLine(const std::string& call, uint32_t dwError, const std::string& words = "") {
    return call + " failed: " + (words.empty() ? Words(dwError) : words) + " (error " +
           std::to_string(dwError) + ")";
}

OpenArgument UartArgument(const std::string& path, DWORD dwBaudrate) {
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_UART | CHANNEL_TYPE_EXTENDED;
    arg.dwBaudrate = dwBaudrate;
    arg.lpszDevicePath = path.c_str();
    return arg;
}

DWORD Property(IProtocolChannel* pChannel, DWORD dwPropId) {
    DWORD dwValue = 0xDEADBEEF;
    EXPECT_TRUE(pChannel->GetProperty(0, dwPropId, &dwValue)) << dwPropId;
    return dwValue;
}

DWORD WriteRequest(IProtocolChannel* pChannel, int32_t* pnCondId = nullptr) {
    DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
    WriteArgument arg{WRITE_WITH_CONDITION, -1, &request};
    DWORD n = pChannel->Write(&arg, sizeof request, 0);
    if (pnCondId)
        *pnCondId = arg.nCondId;
    return n;
}

DWORD ReadResponse(IProtocolChannel* pChannel, int32_t nCondId, DWORD dwTimeout,
                   DWORD nCapacity = 1) {
    PackageBuffer* pPackage = nullptr;
    ReadArgument arg{nCondId, nullptr, &pPackage};
    DWORD n = pChannel->Read(&arg, nCapacity, dwTimeout, 0);
    if (pPackage)
        pPackage->pfnRelease(pPackage);
    return n;
}

class ReasonsTest : public ChannelTest {
protected:
    // A channel whose log keeps level-1 lines only, in a file of its own.
    IProtocolChannel* NewChannel(const std::string& log) {
        IProtocolChannel* pChannel = nullptr;
        EXPECT_TRUE(CreateDiagChannel(&pChannel));
        ConfigureLog(pChannel, log, LOG_LEVEL_ERROR);
        return pChannel;
    }
    static void Release(IProtocolChannel* pChannel) {
        pChannel->Close();
        ReleaseDiagChannel(pChannel);
    }
    // The lines of a log that give a reason.
    std::vector<std::string> ReasonLines(const std::string& log) {
        std::vector<std::string> lines;
        for (const std::string& text : LogTexts(log)) {
            if (text.find(" failed: ") != std::string::npos)
                lines.push_back(text);
        }
        return lines;
    }
};

// The table of the issue: for each failure the result, the last error and the reason line.
TEST_F(ReasonsTest, EachFailureLeavesItsReasonAndOneLineThatSaysIt) {
    CTcpPeer closed;
    ASSERT_TRUE(closed.ReservePort()); // bound, never listening: connecting is refused
    const std::string missing = pctest::MissingSerialDevice(m_dir.Path().string());
    const std::string plainFile = (m_dir / "plain.txt").string();
    pctest::WriteFile(plainFile, "not a terminal");
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    CTcpPeer hangingUp;
    ASSERT_TRUE(hangingUp.Start());

    struct Case {
        const char* lpszWhat;
        // Brings a channel where the case needs it and makes the call that fails.
        std::function<DWORD(IProtocolChannel*)> fnCall;
        std::vector<uint32_t> dwErrors; // the reasons it may leave (systems differ)
        std::string call;               // how the reason line names the call; empty: none
        std::string words = {};         // the line's words when they are not the system's
    };
    const uint32_t dwInvalid = pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid);
    const Case cases[] = {
        {"refused TCP port",
         [&](IProtocolChannel* p) {
             OpenArgument arg = SocketArgument(closed.Port());
             return DWORD(p->Open(&arg));
         },
         {pctest::ConnectionRefusedCode()},
         "Open of socket 127.0.0.1:" + std::to_string(closed.Port())},
        {"unreachable serial path",
         [&](IProtocolChannel* p) {
             OpenArgument arg = UartArgument(missing, 115200);
             return DWORD(p->Open(&arg));
         },
         {pctest::MissingSerialDeviceCode()},
         "Open of UART " + missing + " at 115200 baud"},
        {"a path that is not a terminal",
         [&](IProtocolChannel* p) {
             OpenArgument arg = UartArgument(plainFile, 115200);
             return DWORD(p->Open(&arg));
         },
         pctest::NotATerminalCodes(), "Open of UART " + plainFile + " at 115200 baud"},
        {"an unsupported baud rate",
         [&](IProtocolChannel* p) {
             OpenArgument arg = UartArgument(missing, 0); // no system's rate
             return DWORD(p->Open(&arg));
         },
         {dwInvalid},
         "Open of UART " + missing + " at 0 baud",
         "the baud rate is not supported"},
        {"an unknown type",
         [&](IProtocolChannel* p) {
             OpenArgument arg{};
             arg.nChannelType = 7;
             return DWORD(p->Open(&arg));
         },
         {pc::sys::ErrorCode(pc::sys::ErrorKind::Unsupported)},
         "Open of channel type 7"},
        {"Read time-out",
         [&](IProtocolChannel* p) {
             OpenArgument arg = SocketArgument(peer.Port());
             int32_t nId = -1;
             if (!p->Open(&arg) || WriteRequest(p, &nId) == 0)
                 return DWORD(99);
             return ReadResponse(p, nId, 50);
         },
         {pc::sys::ErrorCode(pc::sys::ErrorKind::Timeout)},
         "Read"},
        {"Read after the device hung up",
         [&](IProtocolChannel* p) {
             OpenArgument arg = SocketArgument(hangingUp.Port());
             int32_t nId = -1;
             if (!p->Open(&arg) || WriteRequest(p, &nId) == 0 || !hangingUp.WaitReceived(10))
                 return DWORD(99);
             hangingUp.CloseConnection();
             if (!pctest::WaitUntil([&] { return Property(p, PROP_LINK_STATE) != 0; }))
                 return DWORD(98);
             return ReadResponse(p, nId, 60000);
         },
         {pc::sys::ErrorCode(pc::sys::ErrorKind::BrokenPipe)},
         "Read"},
        {"Write on a closed channel",
         [&](IProtocolChannel* p) { return WriteRequest(p); },
         {pc::sys::ErrorCode(pc::sys::ErrorKind::NotOpen)},
         "Write"},
        {"Read on a closed channel",
         [&](IProtocolChannel* p) { return ReadResponse(p, -1, 60000); },
         {pc::sys::ErrorCode(pc::sys::ErrorKind::NotOpen)},
         "Read"},
        {"Open without an argument",
         [&](IProtocolChannel* p) { return DWORD(p->Open(nullptr)); },
         {dwInvalid},
         "Open"},
        {"Write without a request",
         [&](IProtocolChannel* p) { return p->Write(nullptr, 8, 0); },
         {dwInvalid},
         "Write"},
        {"Write of a request that is not there",
         [&](IProtocolChannel* p) {
             p->SetLowerChannel(&m_lower, false);
             WriteArgument arg{WRITE_WITH_CONDITION, -1, nullptr};
             return p->Write(&arg, sizeof(DiagRequest), 0);
         },
         {dwInvalid},
         "Write"},
        {"Read without room",
         [&](IProtocolChannel* p) {
             OpenArgument arg{};
             arg.nChannelType = CHANNEL_TYPE_DEVICE_CHANGE;
             if (!p->Open(&arg))
                 return DWORD(99);
             return ReadResponse(p, -1, 60000, 0);
         },
         {dwInvalid},
         "Read"},
        {"a property without a place for it",
         [&](IProtocolChannel* p) { return DWORD(p->GetProperty(0, PROP_ENDIAN, nullptr)); },
         {dwInvalid},
         ""}, // the property calls write no line
        {"an unknown property",
         [&](IProtocolChannel* p) { return DWORD(p->SetProperty(0, 0x7777, 1)); },
         {dwInvalid},
         ""},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lpszWhat);
        const std::string log = "case" + std::to_string(nCase++) + ".log";
        IProtocolChannel* pChannel = NewChannel(log);
        ASSERT_NE(pChannel, nullptr);
        pc::sys::SetThreadError(kUntouched);
        const DWORD dwResult = c.fnCall(pChannel);
        const uint32_t dwError = pc::sys::ThreadError();
        EXPECT_EQ(dwResult, 0u);
        EXPECT_NE(std::find(c.dwErrors.begin(), c.dwErrors.end(), dwError), c.dwErrors.end())
            << "left " << dwError << " (" << Words(dwError) << ")";
        const std::vector<std::string> lines = ReasonLines(log);
        if (c.call.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], ReasonLine(c.call, dwError, c.words));
        }
        Release(pChannel);
    }
}

TEST_F(ReasonsTest, TheSystemHasWordsForEveryReasonOfTheTable) {
    // Else the lines above would hold "unknown error" and tell nothing.
    for (uint32_t dwError :
         {pctest::ConnectionRefusedCode(), pctest::MissingSerialDeviceCode(),
          pctest::NotATerminalCodes().front(), pc::sys::ErrorCode(pc::sys::ErrorKind::Timeout),
          pc::sys::ErrorCode(pc::sys::ErrorKind::BrokenPipe),
          pc::sys::ErrorCode(pc::sys::ErrorKind::NotOpen),
          pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid),
          pc::sys::ErrorCode(pc::sys::ErrorKind::Unsupported)}) {
        const std::string words = Words(dwError);
        EXPECT_FALSE(words.empty()) << dwError;
        EXPECT_NE(words, "unknown error") << dwError;
        EXPECT_NE(words.back(), '.') << words;
        EXPECT_EQ(words.find('\n'), std::string::npos) << words;
    }
    EXPECT_EQ(Words(0x7FFF1234), "unknown error");
}

TEST_F(ReasonsTest, LoggingAfterAFailedOpenKeepsTheSystemsCode) {
    // At level 5 Open writes the target, stops its threads and tells of all of it after
    // the connect has failed; none of that may overwrite the reason.
    CTcpPeer closed;
    ASSERT_TRUE(closed.ReservePort());
    ConfigureLog(m_pChannel, "level5.log", LOG_LEVEL_FUNCTION);
    OpenArgument arg = SocketArgument(closed.Port());
    pc::sys::SetThreadError(kUntouched);
    EXPECT_FALSE(m_pChannel->Open(&arg));
    EXPECT_EQ(pc::sys::ThreadError(), pctest::ConnectionRefusedCode());
    const std::vector<std::string> texts = LogTexts("level5.log");
    auto itFailed = std::find(texts.begin(), texts.end(), "Open lower channel failed");
    ASSERT_NE(itFailed, texts.end());
    EXPECT_GE(texts.end() - itFailed, 3) << "lines were written after the failure";
    EXPECT_EQ(texts.back(), ReasonLine("Open of socket 127.0.0.1:" + std::to_string(closed.Port()),
                                       pctest::ConnectionRefusedCode()))
        << "the reason is the last line of the call";
    // The lines the channel always wrote are all still there, in their order.
    EXPECT_TRUE(LoggedInOrder({"Channel type is socket",
                               "Address is 0x7f000001,port is " + std::to_string(closed.Port()),
                               "Open lower channel failed"},
                              "level5.log"));
    // The link's own error is kept although the failed Open let go of the link.
    EXPECT_EQ(Property(m_pChannel, PROP_LINK_ERROR), pctest::ConnectionRefusedCode());
    ICommChannel* pLink = reinterpret_cast<ICommChannel*>(8);
    m_pChannel->GetLowerChannel(&pLink, true);
    EXPECT_EQ(pLink, nullptr);
}

// Every call that succeeds leaves the caller's last error as it was, on a path that makes
// system calls that fail on the way (a connect in progress, a directory that is there).
TEST_F(ReasonsTest, ACallThatSucceedsLeavesTheLastErrorAlone) {
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    IProtocolChannel* pChannel = nullptr;
    IProtocolPackage* pCodec = nullptr;
    ICommChannel* pLink = nullptr;
    RecordingObserver observer;
    int32_t nObserver = -1;
    int32_t nCondId = -1;
    const std::wstring log = (m_dir / "quiet.log").wstring();
    const std::vector<uint8_t> response = pctest::DiagFrame(0, 0x3B, 0, {1, 2});
    struct Step {
        const char* lpszWhat;
        std::function<bool()> fnCall; // the library's call alone
        std::function<bool()> fnAfter = {};
    };
    const Step steps[] = {
        {"CreateDiagChannel", [&] { return CreateDiagChannel(&pChannel) && pChannel; }},
        {"ConfigLog",
         [&] { return pChannel->ConfigLog(log.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_FUNCTION, 0, 0); }},
        {"SetProperty", [&] { return pChannel->SetProperty(0, PROP_PACKAGE_CAPACITY, 4) != 0; }},
        {"AddObserver", [&] { return (nObserver = pChannel->AddObserver(&observer)) >= 0; }},
        {"Open",
         [&] {
             OpenArgument arg = SocketArgument(peer.Port());
             return pChannel->Open(&arg) != 0;
         },
         [&] { return peer.WaitConnected(); }},
        {"Write", [&] { return WriteRequest(pChannel, &nCondId) > 0; },
         [&] { return peer.Send(response.data(), response.size()); }},
        {"Read", [&] { return ReadResponse(pChannel, nCondId, 10000) == 1; },
         [&] {
             // The link counts a block once it has posted it: maybe after the Read has it.
             return pctest::WaitUntil(
                 [&] { return Property(pChannel, PROP_LINK_BYTES_READ) == response.size(); });
         }},
        {"GetProperty",
         [&] {
             DWORD dwValue = 0;
             return pChannel->GetProperty(0, PROP_LINK_BYTES_READ, &dwValue) &&
                    dwValue == response.size();
         }},
        {"Clear", [&] { return pChannel->Clear() != 0; }},
        {"GetLowerChannel",
         [&] {
             pChannel->GetLowerChannel(&pLink, true);
             return pLink != nullptr;
         }},
        {"RemoveObserver", [&] { return pChannel->RemoveObserver(nObserver); }},
        {"Close",
         [&] {
             pChannel->Close();
             return true;
         }},
        {"ReleaseDiagChannel",
         [&] {
             ReleaseDiagChannel(std::exchange(pChannel, nullptr));
             return true;
         }},
        {"CreateBmPackage", [&] { return CreateBmPackage(&pCodec) && pCodec; }},
        {"EncodeData",
         [&] {
             BYTE* pFrame = nullptr;
             DWORD dwSize = 0;
             BmRequest request{0x10, 0, nullptr};
             bool bMade =
                 pCodec->EncodeData(&request, sizeof request, &pFrame, &dwSize) == ENCODE_OK &&
                 pCodec->DecodeData(pFrame, dwSize) == 1;
             pCodec->FreeBuffer(pFrame);
             return bMade;
         }},
        {"GetPackages",
         [&] {
             PackageBuffer* pPackage = nullptr;
             bool bGot = pCodec->GetPackages(&pPackage, 1) == 1;
             if (pPackage)
                 pPackage->pfnRelease(pPackage);
             return bGot;
         }},
        {"ReleaseBmPackage",
         [&] {
             ReleaseBmPackage(std::exchange(pCodec, nullptr));
             return true;
         }},
    };
    // A step that fails ends the test: what it made goes before the observer does.
    struct CCleanUp {
        IProtocolChannel*& pChannel;
        IProtocolPackage*& pCodec;
        ~CCleanUp() {
            if (pChannel)
                ReleaseDiagChannel(pChannel);
            if (pCodec)
                ReleaseBmPackage(pCodec);
        }
    } cleanUp{pChannel, pCodec};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.lpszWhat);
        pc::sys::SetThreadError(kUntouched);
        const bool bDone = step.fnCall();
        const uint32_t dwError = pc::sys::ThreadError();
        ASSERT_TRUE(bDone);
        EXPECT_EQ(dwError, kUntouched) << Words(dwError);
        if (step.fnAfter) {
            ASSERT_TRUE(step.fnAfter());
        }
    }
}

TEST_F(ReasonsTest, ALogThatCannotBeOpenedLeavesTheSystemsReason) {
    // A folder where a file is: the system refuses the log's directory or its file.
    const std::filesystem::path plainFile = m_dir / "plain.txt";
    pctest::WriteFile(plainFile, "a file, not a folder");
    const std::wstring log = (plainFile / "logs" / "chan.log").wstring();
    pc::sys::SetThreadError(kUntouched);
    EXPECT_FALSE(m_pChannel->ConfigLog(log.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0, 0));
    const uint32_t dwError = pc::sys::ThreadError();
    EXPECT_NE(dwError, kUntouched);
    EXPECT_NE(dwError, 0u);
    EXPECT_NE(Words(dwError), "unknown error") << dwError;
}

TEST_F(ReasonsTest, TheLinksErrorAndByteCountsAreReadableAlsoOnceTheLinkIsGone) {
    CTcpPeer peer;
    OpenOnPeer(peer);
    EXPECT_EQ(Property(m_pChannel, PROP_LINK_ERROR), 0u);
    EXPECT_EQ(Property(m_pChannel, PROP_LINK_BYTES_READ), 0u);
    EXPECT_EQ(Property(m_pChannel, PROP_LINK_BYTES_WRITTEN), 0u);

    const DWORD dwWritten = WriteRequest(m_pChannel);
    ASSERT_GT(dwWritten, 0u);
    ASSERT_TRUE(peer.WaitReceived(dwWritten));
    EXPECT_EQ(Property(m_pChannel, PROP_LINK_BYTES_WRITTEN), dwWritten);
    const std::vector<uint8_t> bytes = pctest::DiagFrame(5, 0x10, 0, {7, 7, 7});
    ASSERT_TRUE(peer.Send(bytes.data(), bytes.size()));
    ASSERT_TRUE(pctest::WaitUntil(
        [&] { return Property(m_pChannel, PROP_LINK_BYTES_READ) == bytes.size(); }));

    peer.AbortConnection(); // a reset: the link fails with the system's code
    ASSERT_TRUE(pctest::WaitUntil([&] { return Property(m_pChannel, PROP_LINK_STATE) != 0; }));
    // Wine under load has been seen to end the read of a reset socket as a plain close
    // (Linux always reports the reset); the error is then 0, and must stay so.
    const DWORD dwState = Property(m_pChannel, PROP_LINK_STATE);
    ASSERT_TRUE(dwState == CHANNEL_EVENT_READ_ERROR || dwState == CHANNEL_EVENT_PEER_CLOSED)
        << dwState;
    const DWORD dwLinkError =
        dwState == CHANNEL_EVENT_PEER_CLOSED ? 0u : pctest::ConnectionResetCode();
    EXPECT_EQ(Property(m_pChannel, PROP_LINK_ERROR), dwLinkError) << "state " << dwState;

    m_pChannel->Close();
    EXPECT_EQ(Property(m_pChannel, PROP_LINK_ERROR), dwLinkError);
    EXPECT_EQ(Property(m_pChannel, PROP_LINK_BYTES_READ), bytes.size());
    EXPECT_EQ(Property(m_pChannel, PROP_LINK_BYTES_WRITTEN), dwWritten);

    // A new link starts afresh.
    CTcpPeer next;
    OpenOnPeer(next);
    EXPECT_EQ(Property(m_pChannel, PROP_LINK_ERROR), 0u);
    EXPECT_EQ(Property(m_pChannel, PROP_LINK_BYTES_READ), 0u);
    EXPECT_EQ(Property(m_pChannel, PROP_LINK_BYTES_WRITTEN), 0u);
    // The figures are read-only.
    pc::sys::SetThreadError(kUntouched);
    EXPECT_FALSE(m_pChannel->SetProperty(0, PROP_LINK_ERROR, 0));
    EXPECT_EQ(pc::sys::ThreadError(), pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid));
}

TEST_F(ReasonsTest, AStackedChannelReadsTheFiguresOfTheLinkBelow) {
    CTcpPeer peer;
    OpenOnPeer(peer);
    IProtocolChannel* pUpper = nullptr;
    ASSERT_TRUE(CreateBmChannel(&pUpper));
    pUpper->SetLowerChannel(m_pChannel, true);
    const std::vector<uint8_t> bytes = pctest::DiagFrame(1, 0x10, 0, {1});
    ASSERT_TRUE(peer.Send(bytes.data(), bytes.size()));
    ASSERT_TRUE(
        pctest::WaitUntil([&] { return Property(pUpper, PROP_LINK_BYTES_READ) == bytes.size(); }));
    EXPECT_EQ(Property(pUpper, PROP_LINK_BYTES_WRITTEN),
              Property(m_pChannel, PROP_LINK_BYTES_WRITTEN));
    pUpper->Close();
    EXPECT_EQ(Property(pUpper, PROP_LINK_BYTES_READ), bytes.size()) << "kept at the let-go";
    ReleaseBmChannel(pUpper);
}

// PROP_PACKAGE_STATUS covers the last decode only; the totals tell over the whole link
// whether nothing arrived or frames arrived that were refused.
TEST_F(ReasonsTest, DecodeTotalsTellNothingArrivedFromFramesRefused) {
    CTcpPeer peer;
    OpenOnPeer(peer);
    for (DWORD dwPropId : {PROP_DECODE_FRAMES, PROP_DECODE_PACKAGES, PROP_DECODE_BAD_LENGTH,
                           PROP_DECODE_BAD_CHECK, PROP_DECODE_OVERLONG})
        EXPECT_EQ(Property(m_pChannel, dwPropId), 0u) << "nothing arrived yet";
    std::vector<uint8_t> bytes = pctest::DiagFrame(1, 0x10, 0, {1, 2}, 99); // a lying length
    const std::vector<uint8_t> good = pctest::DiagFrame(2, 0x10, 0, {3});
    bytes.insert(bytes.end(), good.begin(), good.end());
    ASSERT_TRUE(peer.Send(bytes.data(), bytes.size()));
    ASSERT_TRUE(pctest::WaitUntil([&] { return Property(m_pChannel, PROP_DECODE_FRAMES) == 2; }));
    EXPECT_EQ(Property(m_pChannel, PROP_DECODE_PACKAGES), 1u);
    EXPECT_EQ(Property(m_pChannel, PROP_DECODE_BAD_LENGTH), 1u);
    EXPECT_EQ(Property(m_pChannel, PROP_DECODE_BAD_CHECK), 0u);
    // A last decode that held only the good frame says nothing of the refused one.
    ASSERT_TRUE(peer.Send(good.data(), good.size()));
    ASSERT_TRUE(pctest::WaitUntil([&] { return Property(m_pChannel, PROP_DECODE_FRAMES) == 3; }));
    const DWORD dwStatus = Property(m_pChannel, PROP_PACKAGE_STATUS);
    EXPECT_EQ(dwStatus & PACKAGE_STATUS_ERROR_MASK, 0u);
    EXPECT_EQ(Property(m_pChannel, PROP_DECODE_BAD_LENGTH), 1u);

    pc::sys::SetThreadError(kUntouched);
    EXPECT_FALSE(m_pChannel->SetProperty(0, PROP_DECODE_FRAMES, 5));
    EXPECT_EQ(pc::sys::ThreadError(), pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid));
    EXPECT_TRUE(m_pChannel->SetProperty(0, PROP_DECODE_BAD_LENGTH, 0));
    EXPECT_EQ(Property(m_pChannel, PROP_DECODE_BAD_LENGTH), 0u);
    EXPECT_EQ(Property(m_pChannel, PROP_DECODE_FRAMES), 3u) << "one count at a time";

    // A reopened channel counts its new link only.
    m_pChannel->Close();
    CTcpPeer next;
    OpenOnPeer(next);
    EXPECT_EQ(Property(m_pChannel, PROP_DECODE_FRAMES), 0u);
    EXPECT_EQ(Property(m_pChannel, PROP_DECODE_PACKAGES), 0u);
}

} // namespace
