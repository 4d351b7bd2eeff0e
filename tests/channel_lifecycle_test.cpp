// SPDX-License-Identifier: Apache-2.0
// Channel lifecycle: Open and Close on the real lower module, attaching and detaching
// lower channels, Clear, the properties, and bad input.
#include "channel_fixture.h"
#include "commchan.h"
#include "support/diagframes.h"
#include "platform/serial.h"
#include "support/fakelower.h"
#include "support/guardpage.h"
#include "support/recordingobserver.h"

namespace {

OpenArgument DeviceChangeArgument() {
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_DEVICE_CHANGE;
    return arg;
}

// A well-formed Diag frame in the default big-endian low-level order: sn, type 0x3B.
std::vector<BYTE> DiagFrame(BYTE bySn) {
    return {0x7E, 0x00, 0x00, 0x00, bySn, 0x00, 0x08, 0x3B, 0x00, 0x7E};
}

TEST_F(ChannelTest, NewChannelReportsItsDefaults) {
    DWORD dwValue = 0xFFFF;
    EXPECT_TRUE(m_pChannel->GetProperty(0, PROP_ENDIAN, &dwValue));
    EXPECT_EQ(dwValue, 1u);
    EXPECT_TRUE(m_pChannel->GetProperty(0, PROP_PACKAGE_CAPACITY, &dwValue));
    EXPECT_EQ(dwValue, 0u);
    dwValue = 0xFFFFFFFF;
    EXPECT_TRUE(m_pChannel->GetProperty(0, PROP_CLEAR_KEEP, &dwValue));
    EXPECT_EQ(dwValue & 0xFF, 0u) << "one byte, false";
    EXPECT_EQ(dwValue >> 8, 0xFFFFFFu) << "only one byte is written";

    ICommChannel* pLower = reinterpret_cast<ICommChannel*>(1);
    m_pChannel->GetLowerChannel(&pLower, true);
    EXPECT_EQ(pLower, nullptr);
    EXPECT_FALSE(m_pChannel->SetReceiver(WM_CHANNEL_DATA, 1, 1234));
    m_pChannel->Reserved(1, 2, 3);
    m_pChannel->GetLowerChannel(&pLower, false);
    EXPECT_EQ(pLower, nullptr);
}

TEST_F(ChannelTest, PropertiesReadAndWrite) {
    DWORD dwValue = 0;
    EXPECT_TRUE(m_pChannel->SetProperty(0, PROP_ENDIAN, 0x0201));
    EXPECT_TRUE(m_pChannel->GetProperty(0, PROP_ENDIAN, &dwValue));
    EXPECT_EQ(dwValue, 0x0201u);
    EXPECT_TRUE(Logged("Endian is set,Low level endian is 1,high level endian is 2."));

    EXPECT_TRUE(m_pChannel->SetProperty(0, PROP_PACKAGE_CAPACITY, 7));
    EXPECT_TRUE(m_pChannel->GetProperty(0, PROP_PACKAGE_CAPACITY, &dwValue));
    EXPECT_EQ(dwValue, 7u);
    EXPECT_TRUE(m_pChannel->GetProperty(0, PROP_PACKAGE_CAPACITY, &dwValue));
    EXPECT_EQ(dwValue, 7u) << "reading does not change it";
    EXPECT_TRUE(Logged("Internal package capacity is set to 7."));

    EXPECT_TRUE(m_pChannel->SetProperty(0, PROP_CLEAR_KEEP, 5));
    dwValue = 0;
    EXPECT_TRUE(m_pChannel->GetProperty(0, PROP_CLEAR_KEEP, &dwValue));
    EXPECT_EQ(dwValue & 0xFF, 1u);
    EXPECT_TRUE(Logged("Clear and keep package flag is set to 1."));

    // Without a lower channel the flag goes nowhere, but the call is known.
    EXPECT_TRUE(m_pChannel->SetProperty(0, PROP_DEVICE_CHANGE, 1));
    EXPECT_TRUE(Logged("Device change flag is set to 1."));

    // Refusals: write-only, read-only, unknown ids and a null result pointer.
    EXPECT_FALSE(m_pChannel->GetProperty(0, PROP_DEVICE_CHANGE, &dwValue));
    EXPECT_FALSE(m_pChannel->SetProperty(0, PROP_PACKAGE_STATUS, 1));
    EXPECT_FALSE(m_pChannel->GetProperty(0, 99, &dwValue));
    EXPECT_FALSE(m_pChannel->SetProperty(0, 99, 1));
    for (DWORD dwId : {0u, 1u, 3u, 4u})
        EXPECT_FALSE(m_pChannel->GetProperty(0, dwId, nullptr)) << dwId;
    // The codec's statistics are readable through the channel.
    EXPECT_TRUE(m_pChannel->GetProperty(0, PROP_PACKAGE_STATUS, &dwValue));
}

TEST_F(ChannelTest, EndianPropertyReachesTheCodec) {
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_ENDIAN, 0x0201));
    DWORD dwValue = 0;
    ASSERT_TRUE(Base()->Codec()->GetProperty(0, PROP_ENDIAN, &dwValue));
    EXPECT_EQ(dwValue, 0x0201u);
}

TEST_F(ChannelTest, DeviceChangeTypeOpensWithoutOpeningTheLink) {
    OpenArgument arg = DeviceChangeArgument();
    ASSERT_TRUE(m_pChannel->Open(&arg));
    EXPECT_TRUE(LoggedInOrder({"Channel type is 3", "Open channel successed"}));
    ICommChannel* pLower = nullptr;
    m_pChannel->GetLowerChannel(&pLower, true);
    ASSERT_NE(pLower, nullptr);
    DWORD dwFlag = 0;
    ASSERT_TRUE(pLower->GetProperty(0, LOWER_PROP_DEVICE_CHANGE, &dwFlag));
    EXPECT_EQ(dwFlag, 1u);

    // A second Open is refused and leaves the first one alone.
    EXPECT_FALSE(m_pChannel->Open(&arg));
    EXPECT_TRUE(Logged("m_pLowerChannel is not null,return false"));
    ICommChannel* pStill = nullptr;
    m_pChannel->GetLowerChannel(&pStill, true);
    EXPECT_EQ(pStill, pLower);

    m_pChannel->Close();
    EXPECT_TRUE(LoggedInOrder({"The lower channel is Created by Open,Close it now",
                               "Stop internal threads", "StopProcessThread..."}));
    EXPECT_FALSE(Base()->IsActive());
}

TEST_F(ChannelTest, SuccessLinesAreTraceLevel) {
    // At level 1 a successful Open writes none of its lines.
    ConfigureLog(m_pChannel, "errors.log", LOG_LEVEL_ERROR);
    OpenArgument arg = DeviceChangeArgument();
    ASSERT_TRUE(m_pChannel->Open(&arg));
    EXPECT_FALSE(Logged("Channel type is 3", "errors.log"));
    EXPECT_FALSE(Logged("Open channel successed", "errors.log"));
}

TEST_F(ChannelTest, UnknownTypeFailsToCreateTheLowerChannel) {
    ConfigureLog(m_pChannel, "errors.log", LOG_LEVEL_ERROR);
    OpenArgument arg{};
    arg.nChannelType = 42;
    EXPECT_FALSE(m_pChannel->Open(&arg));
    EXPECT_TRUE(Logged("Create lower channel failed", "errors.log"));
    EXPECT_FALSE(Base()->IsActive());
}

TEST_F(ChannelTest, NullArgumentIsRefused) {
    EXPECT_FALSE(m_pChannel->Open(nullptr));
    EXPECT_TRUE(Logged("pOpenArgument is NULL,Channel is not opened"));
    EXPECT_FALSE(Base()->IsActive());
}

// The first three fields are a whole record: a caller that knows nothing of the fields
// after them hands only these, and whatever follows in its memory is not the channel's.
struct ThreeFieldArgument {
    int32_t nChannelType;
    DWORD dwPortNum;
    DWORD dwBaudrateOrAddress;
};

TEST_F(ChannelTest, ThreeFieldRecordAtTheEndOfReadableMemoryOpensASocket) {
    pctest::CGuardPage guard;
    ASSERT_TRUE(guard.Valid());
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    // Read past its twelve bytes, the record would crash the test.
    ThreeFieldArgument record{CHANNEL_TYPE_SOCKET, peer.Port(), 0x7F000001};
    auto* pArg = reinterpret_cast<OpenArgument*>(guard.Place(record));
    ASSERT_TRUE(m_pChannel->Open(pArg));
    EXPECT_TRUE(peer.WaitConnected());
    EXPECT_TRUE(LoggedInOrder({"Channel type is socket",
                               "Address is 0x7f000001,port is " + std::to_string(peer.Port()),
                               "Open channel successed"}));
}

TEST_F(ChannelTest, ThreeFieldUartRecordOpensThePortsOwnDevice) {
    pctest::CGuardPage guard;
    ASSERT_TRUE(guard.Valid());
    ThreeFieldArgument record{CHANNEL_TYPE_UART, 231, 115200}; // a port this machine lacks
    auto* pArg = reinterpret_cast<OpenArgument*>(guard.Place(record));
    EXPECT_FALSE(m_pChannel->Open(pArg));
    char szDevice[pc::sys::kMaxPath];
    pc::sys::DefaultSerialDevice(231, szDevice, sizeof szDevice);
    const std::string reason = "Open of UART " + std::string(szDevice) + " at 115200 baud failed";
    auto texts = LogTexts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.rfind(reason, 0) == 0;
    })) << reason;
    EXPECT_FALSE(Base()->IsActive());
}

TEST_F(ChannelTest, ExtendedRecordCarriesThePathAndTheBitIsNoPartOfTheType) {
    const std::string missing = (m_dir / "no-such-tty").string();
    struct Case {
        int32_t nChannelType;
        const char* lpszPath;
        bool bOpens;
        std::string line; // a line of the log that begins so
    };
    const Case cases[] = {
        {CHANNEL_TYPE_UART | CHANNEL_TYPE_EXTENDED, missing.c_str(), false,
         "Open of UART " + missing + " at 115200 baud failed"},
        {CHANNEL_TYPE_UART | CHANNEL_TYPE_EXTENDED, missing.c_str(), false, "Channel type is UART"},
        {CHANNEL_TYPE_DEVICE_CHANGE | CHANNEL_TYPE_EXTENDED, nullptr, true, "Channel type is 3"},
        {7 | CHANNEL_TYPE_EXTENDED, nullptr, false, "Open of channel type 7 failed"},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        const std::string log = "case" + std::to_string(nCase++) + ".log";
        ConfigureLog(m_pChannel, log, LOG_LEVEL_INFO);
        OpenArgument arg{};
        arg.nChannelType = c.nChannelType;
        arg.dwBaudrate = 115200;
        arg.lpszDevicePath = c.lpszPath;
        EXPECT_EQ(m_pChannel->Open(&arg), c.bOpens ? TRUE : FALSE) << c.line;
        m_pChannel->Close();
        auto texts = LogTexts(log);
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
            return text.rfind(c.line, 0) == 0;
        })) << c.line;
    }
}

TEST_F(ChannelTest, CloseOnAClosedChannelSaysSo) {
    m_pChannel->Close();
    EXPECT_TRUE(Logged("No lower channel is valible now,Close does nothing"));
    m_pChannel->Close();
}

// Each Close writes the lines of the state it ends, in this order and no others; the lines
// of its threads are among them, since each thread has ended before Close goes on.
TEST_F(ChannelTest, EveryCloseWritesTheLinesOfItsStateInOrder) {
    // The lines written since a mark, and a wait for a thread's first lines after it.
    auto since = [&](size_t nMark) {
        auto texts = LogTexts();
        return std::vector<std::string>(texts.begin() + std::min(nMark, texts.size()), texts.end());
    };
    auto waitFor = [&](size_t nMark, const std::string& text) {
        return pctest::WaitUntil([&] {
            auto texts = since(nMark);
            return std::find(texts.begin(), texts.end(), text) != texts.end();
        });
    };
    auto closeLines = [&] {
        size_t nMark = LogTexts().size();
        m_pChannel->Close();
        return since(nMark);
    };
    const std::string kClosed = "No lower channel is valible now,Close does nothing";

    EXPECT_EQ(closeLines(), std::vector<std::string>{kClosed}) << "never opened";

    CTcpPeer peer;
    size_t nMark = LogTexts().size();
    OpenOnPeer(peer);
    ASSERT_TRUE(waitFor(nMark, "Enter Getpackage"));
    ASSERT_TRUE(waitFor(nMark, "RecvThread start!"));
    EXPECT_EQ(closeLines(),
              (std::vector<std::string>{"The lower channel is Created by Open,Close it now",
                                        "Stop internal threads", "RecvThread exit!",
                                        "StopProcessThread...", "Leave GetPackage",
                                        "Clear internal package list", "Leave ProcessData"}))
        << "opened";

    nMark = LogTexts().size();
    m_pChannel->SetLowerChannel(&m_lower, false);
    ASSERT_TRUE(waitFor(nMark, "RecvThread start!"));
    EXPECT_EQ(closeLines(),
              (std::vector<std::string>{
                  "The lower channel is passed from SetLowerChannel,stop recieving data from it",
                  "Stop internal threads", "RecvThread exit!", "StopProcessThread..."}))
        << "attached";

    IProtocolChannel* pLower = nullptr;
    ASSERT_TRUE(CreateDiagChannel(&pLower));
    m_pChannel->SetLowerChannel(pLower, true);
    EXPECT_EQ(closeLines(),
              (std::vector<std::string>{
                  "The lower channel is an IProtocolChannel,stop receiving data from it",
                  "StopProcessThread..."}))
        << "stacked";
    ReleaseDiagChannel(pLower);

    // Detached, the receive thread the attach started still runs until Close.
    m_pChannel->SetLowerChannel(&m_lower, false);
    m_pChannel->SetLowerChannel(nullptr, false);
    EXPECT_EQ(closeLines(), (std::vector<std::string>{kClosed, "RecvThread exit!"})) << "detached";
    EXPECT_EQ(closeLines(), std::vector<std::string>{kClosed}) << "closed again";
}

TEST_F(ChannelTest, AttachAndDetachALink) {
    FakeLower& lower = m_lower;
    m_pChannel->SetLowerChannel(&lower, false);
    EXPECT_TRUE(Logged("Attach to a ICommChannel"));
    ASSERT_NE(lower.ReceiverThread(), 0u);
    ICommChannel* pLower = nullptr;
    m_pChannel->GetLowerChannel(&pLower, false);
    EXPECT_EQ(pLower, &lower);

    // The receive thread copies each block and gives it back.
    std::vector<BYTE> frame = DiagFrame(1);
    ASSERT_TRUE(lower.Deliver(frame.data(), frame.size()));
    EXPECT_TRUE(pctest::WaitUntil([&] { return lower.BlocksOutstanding() == 0; }));

    m_pChannel->SetLowerChannel(nullptr, false);
    EXPECT_TRUE(LoggedInOrder({"Input channel pointer is NULL",
                               "The lower channel is passed from outside,stop receiving data "
                               "from it"}));
    EXPECT_EQ(lower.ReceiverThread(), 0u);
    m_pChannel->GetLowerChannel(&pLower, true);
    EXPECT_EQ(pLower, nullptr);

    // Attaching again reuses the receive thread left by the detach; Close stops it.
    m_pChannel->SetLowerChannel(&lower, false);
    ASSERT_NE(lower.ReceiverThread(), 0u);
    m_pChannel->Close();
    EXPECT_TRUE(
        Logged("The lower channel is passed from SetLowerChannel,stop recieving data from it"));
    EXPECT_EQ(lower.m_nClose, 0) << "the client's link is not closed";
    EXPECT_FALSE(Base()->IsActive());
}

TEST_F(ChannelTest, ClosedChannelStopsAReceiveThreadLeftByADetach) {
    FakeLower& lower = m_lower;
    m_pChannel->SetLowerChannel(&lower, false);
    m_pChannel->SetLowerChannel(nullptr, false);
    EXPECT_TRUE(Base()->IsActive());
    m_pChannel->Close();
    EXPECT_FALSE(Base()->IsActive());
}

TEST_F(ChannelTest, StackOnAProtocolChannel) {
    FakeLower& link = m_lower;
    m_pChannel->SetLowerChannel(&link, false);

    IProtocolChannel* pUpper = nullptr;
    ASSERT_TRUE(CreateDiagChannel(&pUpper));
    ConfigureLog(pUpper, "upper.log", LOG_LEVEL_INFO);
    pUpper->SetLowerChannel(m_pChannel, true);
    EXPECT_TRUE(Logged("Attach to a IProtocolChannel,Observer id is 0", "upper.log"));

    ICommChannel* pLower = nullptr;
    pUpper->GetLowerChannel(&pLower, true);
    EXPECT_EQ(pLower, m_pChannel);
    pUpper->GetLowerChannel(&pLower, false);
    EXPECT_EQ(pLower, &link) << "the lowest link of the stack";

    pUpper->SetLowerChannel(nullptr, false);
    EXPECT_TRUE(Logged("The lower channel is passed from outside,stop receiving data from it",
                       "upper.log"));
    // The upper channel is no longer an observer: its id is free again.
    RecordingObserver& observer = m_observer;
    EXPECT_EQ(m_pChannel->AddObserver(&observer), 0);

    pUpper->SetLowerChannel(m_pChannel, true);
    pUpper->Close();
    EXPECT_TRUE(Logged("The lower channel is an IProtocolChannel,stop receiving data from it",
                       "upper.log"));
    ReleaseDiagChannel(pUpper);
}

TEST_F(ChannelTest, DetachKeepsALowerChannelThatOpenCreated) {
    OpenArgument arg = DeviceChangeArgument();
    ASSERT_TRUE(m_pChannel->Open(&arg));
    m_pChannel->SetLowerChannel(nullptr, false);
    EXPECT_TRUE(Logged("The lower channel is created inside,SetLowerChannel does nothing"));
    ICommChannel* pLower = nullptr;
    m_pChannel->GetLowerChannel(&pLower, true);
    EXPECT_NE(pLower, nullptr);
}

TEST_F(ChannelTest, AttachingClosesTheCurrentChannelFirst) {
    OpenArgument arg = DeviceChangeArgument();
    ASSERT_TRUE(m_pChannel->Open(&arg));
    FakeLower& lower = m_lower;
    m_pChannel->SetLowerChannel(&lower, false);
    EXPECT_TRUE(LoggedInOrder({"Close current Channel first",
                               "The lower channel is Created by Open,Close it now",
                               "Attach to a ICommChannel"}));
    ICommChannel* pLower = nullptr;
    m_pChannel->GetLowerChannel(&pLower, true);
    EXPECT_EQ(pLower, &lower);
}

TEST_F(ChannelTest, DeviceChangePropertyGoesToTheLowerChannel) {
    FakeLower& lower = m_lower;
    m_pChannel->SetLowerChannel(&lower, false);
    EXPECT_TRUE(m_pChannel->SetProperty(0, PROP_DEVICE_CHANGE, 1));
    EXPECT_TRUE(lower.m_bDeviceChange);
    EXPECT_TRUE(m_pChannel->SetProperty(0, PROP_DEVICE_CHANGE, 0));
    EXPECT_FALSE(lower.m_bDeviceChange);
    EXPECT_EQ(lower.m_nDeviceChangeSets, 2);
}

TEST_F(ChannelTest, ClearDropsWhatThePeerQueuedButKeepsUndeliveredPackages) {
    // Attached by SetLowerChannel there is no process thread: nothing is ever delivered,
    // so Clear keeps every package.
    FakeLower& lower = m_lower;
    m_pChannel->SetLowerChannel(&lower, false);
    for (BYTE sn = 1; sn <= 3; ++sn) {
        auto frame = DiagFrame(sn);
        ASSERT_TRUE(lower.Deliver(frame.data(), frame.size()));
    }
    ASSERT_TRUE(pctest::WaitUntil([&] { return lower.BlocksOutstanding() == 0; }));
    EXPECT_TRUE(m_pChannel->Clear());
    EXPECT_EQ(lower.m_nClear, 1);
    EXPECT_TRUE(LoggedInOrder({"Clear lower channel data", "Erase 0 packages."}));

    // With the keep flag the lower channel and codec are still cleared, the list is not.
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_CLEAR_KEEP, 1));
    EXPECT_TRUE(m_pChannel->Clear());
    EXPECT_EQ(lower.m_nClear, 2);
    auto texts = LogTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Erase 0 packages."), 1);
}

TEST_F(ChannelTest, AnAttachedChannelKeepsUnclaimedPackagesUpToTheReceiveLimit) {
    // No process thread: nothing is ever delivered, so what arrives waits for a Read by
    // condition, the newest kept up to the receive limit whatever the capacity.
    FakeLower& lower = m_lower;
    RecordingObserver& observer = m_observer;
    m_pChannel->AddObserver(&observer);
    m_pChannel->SetLowerChannel(&lower, false);
    auto deliver = [&](uint32_t dwSn) {
        std::vector<uint8_t> frame = pctest::DiagFrame(dwSn, 0x3B, 0);
        ASSERT_TRUE(lower.Deliver(frame.data(), frame.size()));
    };
    auto readBySn = [&](uint32_t dwSn) {
        // The header as the channel hands packages out: sn little-endian.
        const BYTE header[8] = {BYTE(dwSn), BYTE(dwSn >> 8), BYTE(dwSn >> 16), BYTE(dwSn >> 24),
                                8,          0,           0x3B,        0};
        ConditionData pCond = Base()->GetCondition(header, sizeof header, false);
        PackageBuffer* pPackage = nullptr;
        ReadArgument arg{-1, pCond, &pPackage};
        m_pChannel->Read(&arg, 1, 0, 0);
        Base()->FreeCond(pCond);
        bool bFound = pPackage && pPackage->lpData[0] == BYTE(dwSn);
        m_pChannel->FreePackage(pPackage);
        return bFound;
    };

    // Three answers before their Reads: each Read gets its own.
    for (uint32_t dwSn : {1u, 2u, 3u})
        deliver(dwSn);
    ASSERT_TRUE(pctest::WaitUntil([&] { return lower.BlocksOutstanding() == 0; }));
    for (uint32_t dwSn : {1u, 2u, 3u})
        EXPECT_TRUE(readBySn(dwSn)) << dwSn;
    EXPECT_EQ(pc::LivePackageBuffers(), m_nLiveAtStart);

    // Past the limit the oldest go, counted and announced once.
    constexpr DWORD kLimit = 8192;
    constexpr int kFlood = 500;
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_RECEIVE_LIMIT, kLimit));
    for (int i = 0; i < kFlood; ++i)
        deliver(uint32_t(1000 + i));
    ASSERT_TRUE(pctest::WaitUntil([&] { return lower.BlocksOutstanding() == 0; }));
    const int64_t nKept = pc::LivePackageBuffers() - m_nLiveAtStart;
    EXPECT_GT(nKept, 8);
    EXPECT_LT(nKept, kFlood);
    DWORD dwDropped = 0;
    ASSERT_TRUE(m_pChannel->GetProperty(0, PROP_DROPPED_PACKAGES, &dwDropped));
    EXPECT_EQ(int64_t(dwDropped), kFlood - nKept);
    EXPECT_TRUE(readBySn(1000 + kFlood - 1)) << "the newest is kept";
    EXPECT_FALSE(readBySn(1000)) << "the oldest went";
    auto events = observer.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dwEvent, DWORD(CHANNEL_EVENT_OVERRUN));
    EXPECT_EQ(events[0].dwValue, 1u);
}

TEST_F(ChannelTest, LinkEventsReachTheObserversAsChannelEvents) {
    FakeLower& lower = m_lower;
    RecordingObserver& observer = m_observer;
    ASSERT_EQ(m_pChannel->AddObserver(&observer), 0);
    m_pChannel->SetLowerChannel(&lower, false);
    struct Case {
        DWORD dwKind;
        DWORD dwCode;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {3, 2}, {4, 3}, {5, 6}, {6, 6}, {7, 0}};
    DWORD dwValue = 100;
    for (const Case& c : cases)
        ASSERT_TRUE(lower.DeliverEvent(c.dwKind, dwValue++));
    ASSERT_TRUE(observer.WaitForEvents(std::size(cases)));
    auto events = observer.Events();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(events[i].dwEvent, cases[i].dwCode) << "kind " << cases[i].dwKind;
        EXPECT_TRUE(events[i].bHasRecord);
        EXPECT_EQ(events[i].dwValue, 100 + i);
    }
    EXPECT_TRUE(pctest::WaitUntil([&] { return lower.BlocksOutstanding() == 0; }));
    EXPECT_TRUE(Logged("Event 6 happened"));
}

TEST_F(ChannelTest, BadInputIsRefusedAndNothingBreaks) {
    m_pChannel->GetLowerChannel(nullptr, true);
    m_pChannel->SetLowerChannel(nullptr, true);
    EXPECT_TRUE(Logged("Input channel pointer is NULL"));
    EXPECT_EQ(m_pChannel->AddObserver(nullptr), -1);
    EXPECT_TRUE(Logged("Input observer pointer is NULL"));
    EXPECT_FALSE(m_pChannel->RemoveObserver(-1));
    EXPECT_FALSE(m_pChannel->RemoveObserver(0));
    EXPECT_TRUE(Logged("Input observer id is invalid"));
    m_pChannel->FreePackage(nullptr);
    EXPECT_EQ(m_pChannel->Write(nullptr, 10, 0), 0u);
    EXPECT_TRUE(Logged("Input data pointer is null or data size is zero,nothing is write"));
    EXPECT_EQ(m_pChannel->Read(nullptr, 1, 0, 0), 0u);
    EXPECT_TRUE(Logged("No space to contain read data"));

    // A name longer than the member is refused, never cut or overrun.
    std::wstring longName(600, L'n');
    EXPECT_FALSE(m_pChannel->ConfigLog(longName.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0, 0));
    std::wstring longPath = (m_dir.Path() / std::string(300, 'p')).wstring();
    EXPECT_FALSE(m_pChannel->ConfigLog(longPath.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0, 0));
    EXPECT_FALSE(Base()->Log().IsTextFileOpen());
    // Level 0 closes the log; Open then leaves it closed.
    EXPECT_TRUE(m_pChannel->ConfigLog(nullptr, LOG_TYPE_TEXT, 0, 0, 0));
    OpenArgument arg = DeviceChangeArgument();
    EXPECT_TRUE(m_pChannel->Open(&arg));
    EXPECT_FALSE(Base()->Log().IsTextFileOpen());
}

TEST_F(ChannelTest, OpenCloseAgainAndAgainLeaksNothing) {
    RecordingObserver& observer = m_observer;
    m_pChannel->AddObserver(&observer);
    for (int i = 0; i < 20; ++i) {
        OpenArgument arg = DeviceChangeArgument();
        ASSERT_TRUE(m_pChannel->Open(&arg));
        m_pChannel->Close();
        ASSERT_FALSE(Base()->IsActive());
    }
}

TEST(ChannelRelease, ReleasingAnOpenChannelClosesIt) {
    for (auto create : {&CreateDiagChannel, &CreateBmChannel}) {
        IProtocolChannel* pChannel = nullptr;
        ASSERT_TRUE(create(&pChannel));
        OpenArgument arg = DeviceChangeArgument();
        ASSERT_TRUE(pChannel->Open(&arg));
        FakeLower lower;
        IProtocolChannel* pAttached = nullptr;
        ASSERT_TRUE(create(&pAttached));
        pAttached->SetLowerChannel(&lower, false);
        // Released without Close: threads are stopped, nothing crashes later.
        if (create == &CreateDiagChannel) {
            ReleaseDiagChannel(pChannel);
            ReleaseDiagChannel(pAttached);
        } else {
            ReleaseBmChannel(pChannel);
            ReleaseBmChannel(pAttached);
        }
        EXPECT_EQ(lower.ReceiverThread(), 0u);
    }
}

TEST(Factories, NullOutPointersAndNullReleases) {
    EXPECT_FALSE(CreateDiagChannel(nullptr));
    EXPECT_FALSE(CreateBmChannel(nullptr));
    EXPECT_FALSE(CreateDiagPackage(nullptr));
    EXPECT_FALSE(CreateBmPackage(nullptr));
    ReleaseDiagChannel(nullptr);
    ReleaseBmChannel(nullptr);
    ReleaseDiagPackage(nullptr);
    ReleaseBmPackage(nullptr);

    IProtocolPackage* pPackage = nullptr;
    ASSERT_TRUE(CreateBmPackage(&pPackage));
    ASSERT_NE(pPackage, nullptr);
    ReleaseBmPackage(pPackage);
    ASSERT_TRUE(CreateDiagPackage(&pPackage));
    ASSERT_NE(pPackage, nullptr);
    ReleaseDiagPackage(pPackage);
}

} // namespace
