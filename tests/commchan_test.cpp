// SPDX-License-Identifier: Apache-2.0
// The lower communication-channel module over real links: loopback TCP and a
// pseudo-terminal, with a real receive thread taking the posted messages.
#include "commchan.h" // first: the public header stands alone

#include "constants.h"
#include "platform/error.h"
#include "platform/serial.h"
#include "platform/thread.h"
#if !defined(_WIN32)
#include "platform/fd_posix.h"
#include "platform/serialspeed_posix.h"

#include <cerrno>
#include <fcntl.h>
#endif
#include "support/commreceiver.h"
#include "support/guardpage.h"
#include "support/ptypair.h"
#include "support/syserrors.h"
#include "support/tcppeer.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kLargeSize = 4 * 1024 * 1024;

Bytes RandomBytes(size_t nSize, uint32_t dwSeed) {
    std::mt19937 rng(dwSeed);
    Bytes bytes(nSize);
    for (auto& byValue : bytes)
        byValue = static_cast<uint8_t>(rng());
    return bytes;
}

Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

DWORD Property(ICommChannel* pChannel, DWORD dwPropId) {
    DWORD dwValue = 0xDEADBEEF;
    EXPECT_TRUE(pChannel->GetProperty(0, dwPropId, &dwValue));
    return dwValue;
}

// The kinds of the event records, for failure messages.
std::vector<DWORD> EventKinds(const std::vector<CommEventRecord>& events) {
    std::vector<DWORD> kinds;
    for (const CommEventRecord& record : events)
        kinds.push_back(record.dwKind);
    return kinds;
}

// Blocks and records of the whole module that nobody has given back yet.
DWORD LiveBlocks() {
    ICommChannel* pProbe = nullptr;
    if (!CreateChannel(&pProbe, CHANNEL_TYPE_DEVICE_CHANGE))
        return 0xFFFFFFFF;
    DWORD dwLive = Property(pProbe, COMM_PROP_LIVE_BLOCKS);
    ReleaseChannel(pProbe);
    return dwLive;
}

OpenArgument SocketArgument(uint16_t wPort) {
    OpenArgument argument{};
    argument.nChannelType = CHANNEL_TYPE_SOCKET | CHANNEL_TYPE_EXTENDED;
    argument.dwPortNum = wPort;
    argument.dwAddress = CTcpPeer::kLoopbackAddress;
    argument.dwConnectTimeout = 5000;
    return argument;
}

OpenArgument UartArgument(const char* lpszPath, DWORD dwBaudrate, DWORD dwPortNum = 0) {
    OpenArgument argument{};
    argument.nChannelType = CHANNEL_TYPE_UART | CHANNEL_TYPE_EXTENDED;
    argument.dwPortNum = dwPortNum;
    argument.dwBaudrate = dwBaudrate;
    argument.lpszDevicePath = lpszPath;
    return argument;
}

// Waits with a deadline until the reader has taken nBytes off the link in total.
bool WaitBytesRead(ICommChannel* pChannel, DWORD dwBytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Property(pChannel, COMM_PROP_BYTES_READ) >= dwBytes)
            return true;
        std::this_thread::yield();
    }
    return false;
}

// A channel with its receive thread. TearDown closes the channel, lets the receiver
// hand back everything already posted, and then checks that no block is left over.
class CommChanTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_pChannel != nullptr) {
            m_pChannel->Close();
            EXPECT_TRUE(m_receiver.Sync());
            ReleaseChannel(m_pChannel);
            m_pChannel = nullptr;
        }
        m_receiver.Stop();
        EXPECT_EQ(LiveBlocks(), 0u);
        EXPECT_EQ(m_receiver.OddMessages(), 0u);
    }

    void Create(DWORD nType) {
        ASSERT_TRUE(CreateChannel(&m_pChannel, nType));
        ASSERT_NE(m_pChannel, nullptr);
        ASSERT_TRUE(m_receiver.Start(m_pChannel));
        ASSERT_TRUE(m_pChannel->SetReceiver(WM_CHANNEL_DATA, 1, m_receiver.ThreadId()));
    }

    void OpenSocket() {
        ASSERT_TRUE(m_peer.Start());
        Create(CHANNEL_TYPE_SOCKET);
        OpenArgument argument = SocketArgument(m_peer.Port());
        ASSERT_TRUE(m_pChannel->Open(&argument));
        ASSERT_TRUE(m_peer.WaitConnected());
    }

    void OpenPty() {
        if (!m_pty.Open())
            GTEST_SKIP() << "no pseudo-terminals on this system";
        Create(CHANNEL_TYPE_UART);
        OpenArgument argument = UartArgument(m_pty.SlavePath().c_str(), 115200);
        ASSERT_TRUE(m_pChannel->Open(&argument));
    }

    DWORD Write(const Bytes& bytes) {
        return m_pChannel->Write(const_cast<uint8_t*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size()), 0);
    }
    // A Write that must end (a deadlock fails the program); its result and reason.
    std::pair<DWORD, uint32_t> WriteThatEnds(const Bytes& bytes, const char* lpszWhat) {
        DWORD dwWritten = 1;
        uint32_t dwError = 0;
        pctest::RunWithDeadline(
            [&] {
                dwWritten = Write(bytes);
                dwError = pc::sys::ThreadError();
            },
            lpszWhat);
        return {dwWritten, dwError};
    }

    CTcpPeer m_peer;
    CPtyPair m_pty;
    CCommReceiver m_receiver;
    ICommChannel* m_pChannel = nullptr;
};

// --- Factory ---------------------------------------------------------------------------

TEST(CommChanFactory, CreatesTheThreeKnownTypes) {
    for (DWORD nType : {CHANNEL_TYPE_UART, CHANNEL_TYPE_SOCKET, CHANNEL_TYPE_DEVICE_CHANGE}) {
        ICommChannel* pChannel = nullptr;
        EXPECT_TRUE(CreateChannel(&pChannel, nType)) << nType;
        EXPECT_NE(pChannel, nullptr) << nType;
        ReleaseChannel(pChannel);
    }
}

TEST(CommChanFactory, RefusesUnknownTypesAndStoresNull) {
    for (DWORD nType : {2u, 4u, 100u, 0xFFFFFFFFu}) {
        auto* pSentinel = reinterpret_cast<ICommChannel*>(uintptr_t{0x1234});
        ICommChannel* pChannel = pSentinel;
        EXPECT_FALSE(CreateChannel(&pChannel, nType)) << nType;
        EXPECT_EQ(pChannel, nullptr) << nType;
    }
    EXPECT_FALSE(CreateChannel(nullptr, CHANNEL_TYPE_SOCKET));
}

TEST(CommChanFactory, ReleaseIgnoresNullAndASecondRelease) {
    ReleaseChannel(nullptr);
    ICommChannel* pChannel = nullptr;
    ASSERT_TRUE(CreateChannel(&pChannel, CHANNEL_TYPE_SOCKET));
    ReleaseChannel(pChannel);
    ReleaseChannel(pChannel); // must not destroy it again (ASan would report it)
}

TEST(CommChanFactory, ReleasingAnOpenChannelClosesTheLink) {
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    ICommChannel* pChannel = nullptr;
    ASSERT_TRUE(CreateChannel(&pChannel, CHANNEL_TYPE_SOCKET));
    OpenArgument argument = SocketArgument(peer.Port());
    ASSERT_TRUE(pChannel->Open(&argument));
    ASSERT_TRUE(peer.WaitConnected());
    ReleaseChannel(pChannel);
    EXPECT_TRUE(peer.WaitStreamEnd());
}

TEST(CommChanFactory, OpensOnAThreeFieldRecordReadingNothingPastIt) {
    // A caller that knows only the first three fields: what follows them is not the module's
    // to read, so the record ends where the process may read no further.
    struct ThreeFieldArgument {
        int32_t nChannelType;
        DWORD dwPortNum;
        DWORD dwAddress;
    };
    pctest::CGuardPage guard;
    ASSERT_TRUE(guard.Valid());
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    auto* pArgument = reinterpret_cast<OpenArgument*>(guard.Place(
        ThreeFieldArgument{CHANNEL_TYPE_SOCKET, peer.Port(), CTcpPeer::kLoopbackAddress}));
    ICommChannel* pChannel = nullptr;
    ASSERT_TRUE(CreateChannel(&pChannel, CHANNEL_TYPE_SOCKET));
    EXPECT_TRUE(pChannel->Open(pArgument));
    EXPECT_TRUE(peer.WaitConnected());
    ReleaseChannel(pChannel);
}

// --- Operations without a link ---------------------------------------------------------

TEST(CommChanChannel, DeviceChangeChannelKeepsItsFlagAndHasNoLink) {
    ICommChannel* pChannel = nullptr;
    ASSERT_TRUE(CreateChannel(&pChannel, CHANNEL_TYPE_DEVICE_CHANGE));

    bool bFlag = false;
    ASSERT_TRUE(
        pChannel->GetProperty(0, LOWER_PROP_DEVICE_CHANGE, reinterpret_cast<DWORD*>(&bFlag)));
    EXPECT_FALSE(bFlag);
    bool bTrue = true;
    EXPECT_TRUE(
        pChannel->SetProperty(0, LOWER_PROP_DEVICE_CHANGE, reinterpret_cast<uintptr_t>(&bTrue)));
    ASSERT_TRUE(
        pChannel->GetProperty(0, LOWER_PROP_DEVICE_CHANGE, reinterpret_cast<DWORD*>(&bFlag)));
    EXPECT_TRUE(bFlag);
    bool bFalse = false;
    EXPECT_TRUE(
        pChannel->SetProperty(0, LOWER_PROP_DEVICE_CHANGE, reinterpret_cast<uintptr_t>(&bFalse)));
    ASSERT_TRUE(
        pChannel->GetProperty(0, LOWER_PROP_DEVICE_CHANGE, reinterpret_cast<DWORD*>(&bFlag)));
    EXPECT_FALSE(bFlag);
    EXPECT_FALSE(pChannel->SetProperty(0, LOWER_PROP_DEVICE_CHANGE, 0));

    // Nothing to open: the protocol channel never opens this type, and a stray Open fails.
    OpenArgument argument{};
    argument.nChannelType = CHANNEL_TYPE_DEVICE_CHANGE;
    EXPECT_FALSE(pChannel->Open(&argument));
    uint8_t abyData[4] = {1, 2, 3, 4};
    EXPECT_EQ(pChannel->Write(abyData, sizeof(abyData), 0), 0u);
    EXPECT_FALSE(pChannel->Clear());
    pChannel->Close();
    ReleaseChannel(pChannel);
}

TEST(CommChanChannel, RefusesBadArgumentsAndUnservedOperations) {
    ICommChannel* pChannel = nullptr;
    ASSERT_TRUE(CreateChannel(&pChannel, CHANNEL_TYPE_SOCKET));
    EXPECT_FALSE(pChannel->Open(nullptr));
    OpenArgument uartArgument = UartArgument("/dev/null", 115200);
    EXPECT_FALSE(pChannel->Open(&uartArgument)); // not this channel's type
    for (DWORD dwPort : {0u, 65536u, 0xFFFFFFFFu}) {
        OpenArgument argument = SocketArgument(0);
        argument.dwPortNum = dwPort;
        EXPECT_FALSE(pChannel->Open(&argument)) << dwPort;
    }

    EXPECT_FALSE(pChannel->GetProperty(0, LOWER_PROP_DEVICE_CHANGE, nullptr));
    DWORD dwValue = 7;
    EXPECT_FALSE(pChannel->GetProperty(0, 12345, &dwValue));
    EXPECT_EQ(dwValue, 7u);
    EXPECT_FALSE(pChannel->SetProperty(0, 12345, 1));
    EXPECT_FALSE(pChannel->SetReceiver(WM_CHANNEL_DATA, 2, 42)); // only thread messages
    EXPECT_FALSE(pChannel->SetReceiver(0, 1, 42));
    EXPECT_TRUE(pChannel->SetReceiver(0, 0, 0));
    EXPECT_FALSE(pChannel->ConfigLog(L"log", 0x5002, 3, 0, 0)); // the module keeps no log
    uint8_t abyBuffer[8];
    EXPECT_EQ(pChannel->Read(abyBuffer, sizeof(abyBuffer), 100, 0), 0u);
    pChannel->Reserved(1, 2, 3);
    EXPECT_EQ(pChannel->Write(nullptr, 10, 0), 0u);
    EXPECT_EQ(pChannel->Write(abyBuffer, sizeof(abyBuffer), 0), 0u); // not open
    pChannel->FreePackage(nullptr);
    pChannel->FreePackage(abyBuffer); // not a block of ours: ignored
    pChannel->Close();
    pChannel->Close();
    ReleaseChannel(pChannel);
}

// Every refusal and failure leaves its reason as the thread's last error; what succeeds
// leaves the caller's value alone.
TEST(CommChanChannel, EveryFailedCallLeavesItsReason) {
    constexpr uint32_t kUntouched = 4242;
    const uint32_t dwInvalid = pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid);
    ICommChannel* pSocket = nullptr;
    ICommChannel* pDevice = nullptr;
    ASSERT_TRUE(CreateChannel(&pSocket, CHANNEL_TYPE_SOCKET));
    ASSERT_TRUE(CreateChannel(&pDevice, CHANNEL_TYPE_DEVICE_CHANGE));
    CTcpPeer peer;
    ASSERT_TRUE(peer.Start());
    OpenArgument deviceArgument{};
    deviceArgument.nChannelType = CHANNEL_TYPE_DEVICE_CHANGE;
    OpenArgument uartArgument = UartArgument("/dev/null", 115200);
    uint8_t abyData[4] = {1, 2, 3, 4};
    DWORD dwValue = 0;
    ICommChannel* pMade = nullptr;
    struct Case {
        const char* lpszWhat;
        std::function<DWORD()> fnCall; // 0: the call failed
        uint32_t dwError;              // 0: it succeeds and leaves the last error alone
    };
    const Case cases[] = {
        {"CreateChannel without a place", [&] { return DWORD(CreateChannel(nullptr, 1)); },
         dwInvalid},
        {"CreateChannel of an unknown type", [&] { return DWORD(CreateChannel(&pMade, 7)); },
         pc::sys::ErrorCode(pc::sys::ErrorKind::Unsupported)},
        {"Open without an argument", [&] { return DWORD(pSocket->Open(nullptr)); }, dwInvalid},
        {"Open of another type", [&] { return DWORD(pSocket->Open(&uartArgument)); }, dwInvalid},
        {"Open of port 0",
         [&] {
             OpenArgument argument = SocketArgument(0);
             return DWORD(pSocket->Open(&argument));
         },
         dwInvalid},
        {"Open of the device-change channel", [&] { return DWORD(pDevice->Open(&deviceArgument)); },
         pc::sys::ErrorCode(pc::sys::ErrorKind::Unsupported)},
        {"Clear when not open", [&] { return DWORD(pSocket->Clear()); },
         pc::sys::ErrorCode(pc::sys::ErrorKind::NotOpen)},
        {"Write when not open", [&] { return pSocket->Write(abyData, sizeof abyData, 0); },
         pc::sys::ErrorCode(pc::sys::ErrorKind::NotOpen)},
        {"Read", [&] { return pSocket->Read(abyData, sizeof abyData, 0, 0); },
         pc::sys::ErrorCode(pc::sys::ErrorKind::Unsupported)},
        {"ConfigLog", [&] { return DWORD(pSocket->ConfigLog(L"log", 0x5002, 3, 0, 0)); },
         pc::sys::ErrorCode(pc::sys::ErrorKind::Unsupported)},
        {"SetReceiver in another mode", [&] { return DWORD(pSocket->SetReceiver(1357, 2, 42)); },
         dwInvalid},
        {"GetProperty of an unknown id",
         [&] { return DWORD(pSocket->GetProperty(0, 1, &dwValue)); }, dwInvalid},
        {"GetProperty without a place",
         [&] { return DWORD(pSocket->GetProperty(0, COMM_PROP_BYTES_READ, nullptr)); }, dwInvalid},
        {"SetProperty of an unknown id", [&] { return DWORD(pSocket->SetProperty(0, 1, 1)); },
         dwInvalid},
        {"Open", // a connect that is in progress for a while on the way
         [&] {
             OpenArgument argument = SocketArgument(peer.Port());
             return DWORD(pSocket->Open(&argument));
         },
         0},
        {"Open when open",
         [&] {
             OpenArgument argument = SocketArgument(peer.Port());
             return DWORD(pSocket->Open(&argument));
         },
         pc::sys::ErrorCode(pc::sys::ErrorKind::AlreadyOpen)},
        {"Write", [&] { return pSocket->Write(abyData, sizeof abyData, 0); }, 0},
        {"Write of nothing", [&] { return pSocket->Write(abyData, 0, 0); }, dwInvalid},
        {"Clear", [&] { return DWORD(pSocket->Clear()); }, 0},
        {"GetProperty",
         [&] { return DWORD(pSocket->GetProperty(0, COMM_PROP_BYTES_WRITTEN, &dwValue)); }, 0},
        {"Close",
         [&] {
             pSocket->Close();
             return DWORD(1);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lpszWhat);
        pc::sys::SetThreadError(kUntouched);
        const DWORD dwResult = c.fnCall();
        const uint32_t dwError = pc::sys::ThreadError();
        if (c.dwError == 0) {
            EXPECT_NE(dwResult, 0u);
            EXPECT_EQ(dwError, kUntouched);
        } else {
            EXPECT_EQ(dwResult, 0u);
            EXPECT_EQ(dwError, c.dwError);
        }
    }
    EXPECT_EQ(pMade, nullptr);
    EXPECT_EQ(dwValue, sizeof abyData) << "the bytes the link wrote";
    ReleaseChannel(pSocket);
    ReleaseChannel(pDevice);
}

// --- The same cases over a socket and over a serial line ------------------------------

enum class LinkKind { Socket, Pty };

// The channel opened over one kind of link, and that link's far end.
class CommChanLinkTest : public CommChanTest, public ::testing::WithParamInterface<LinkKind> {
protected:
    // Large transfers through a pseudo-terminal (a bridge under Wine) take their time.
    static constexpr uint32_t kLargeTimeoutMs = 60000;

    bool IsSocket() const { return GetParam() == LinkKind::Socket; }
    void OpenLink() {
        if (IsSocket())
            OpenSocket();
        else
            OpenPty();
    }
    bool PeerSend(const Bytes& bytes, uint32_t dwTimeoutMs = CTcpPeer::kDefaultTimeoutMs) {
        return IsSocket() ? m_peer.Send(bytes.data(), bytes.size(), dwTimeoutMs)
                          : m_pty.Send(bytes.data(), bytes.size(), dwTimeoutMs);
    }
    bool PeerWaitReceived(size_t nBytes, uint32_t dwTimeoutMs = CTcpPeer::kDefaultTimeoutMs) {
        return IsSocket() ? m_peer.WaitReceived(nBytes, dwTimeoutMs)
                          : m_pty.WaitReceived(nBytes, dwTimeoutMs);
    }
    Bytes PeerReceived() const { return IsSocket() ? m_peer.Received() : m_pty.Received(); }
    void PeerHangUp() {
        if (IsSocket())
            m_peer.CloseConnection();
        else
            m_pty.CloseMaster();
    }
};

TEST_P(CommChanLinkTest, CarriesEveryByteValueBothWays) {
    OpenLink();
    if (IsSkipped())
        return; // a skip in the helper ends only the helper
    // Control characters (XON/XOFF, ^C, ^D, CR, LF) must pass untouched in raw mode.
    Bytes allValues(256);
    for (size_t i = 0; i < allValues.size(); ++i)
        allValues[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(Write(allValues), allValues.size());
    ASSERT_TRUE(PeerWaitReceived(allValues.size()));
    EXPECT_EQ(PeerReceived(), allValues);

    Bytes reply(allValues.rbegin(), allValues.rend());
    ASSERT_TRUE(PeerSend(reply));
    ASSERT_TRUE(m_receiver.WaitForBytes(reply.size()));
    EXPECT_EQ(m_receiver.Bytes(), reply);
    ASSERT_TRUE(WaitBytesRead(m_pChannel, static_cast<DWORD>(reply.size())));
    EXPECT_EQ(Property(m_pChannel, COMM_PROP_BYTES_READ), reply.size());
    EXPECT_TRUE(m_receiver.Events().empty());
}

TEST_P(CommChanLinkTest, CarriesLargeTransfersBothWaysAtOnce) {
    OpenLink();
    if (IsSkipped())
        return; // a skip in the helper ends only the helper
    const uint32_t dwSeed = IsSocket() ? 1 : 3;
    const Bytes outgoing = RandomBytes(kLargeSize, dwSeed);
    const Bytes incoming = RandomBytes(kLargeSize, dwSeed + 1);
    std::atomic<DWORD> dwWritten{0};
    std::thread writer([&] { dwWritten = Write(outgoing); });
    EXPECT_TRUE(PeerSend(incoming, kLargeTimeoutMs));
    writer.join();
    EXPECT_EQ(dwWritten.load(), kLargeSize);
    ASSERT_TRUE(PeerWaitReceived(kLargeSize, kLargeTimeoutMs));
    ASSERT_TRUE(m_receiver.WaitForBytes(kLargeSize, kLargeTimeoutMs))
        << m_receiver.ByteCount() << " bytes in " << m_receiver.DataMessages()
        << " blocks; events: " << testing::PrintToString(EventKinds(m_receiver.Events()))
        << "; bytes read " << Property(m_pChannel, COMM_PROP_BYTES_READ) << ", dropped "
        << Property(m_pChannel, COMM_PROP_BYTES_DROPPED) << ", last error "
        << Property(m_pChannel, COMM_PROP_LAST_ERROR);
    EXPECT_TRUE(PeerReceived() == outgoing);
    EXPECT_TRUE(m_receiver.Bytes() == incoming);
    EXPECT_GT(m_receiver.DataMessages(), 1u); // it really came in several blocks
}

TEST_P(CommChanLinkTest, HangUpGivesOnePeerClosedEventAfterTheData) {
    OpenLink();
    if (IsSkipped())
        return; // a skip in the helper ends only the helper
    // What a socket's peer sent before it closed is read first; a terminal's hang-up is
    // checked for its event alone.
    Bytes last = IsSocket() ? ToBytes("last words") : Bytes();
    if (!last.empty()) {
        ASSERT_TRUE(PeerSend(last));
    }
    PeerHangUp();
    ASSERT_TRUE(m_receiver.WaitForEvent(COMM_EVENT_PEER_CLOSED));
    EXPECT_EQ(m_receiver.Bytes(), last); // the data was posted before the event
    m_pChannel->Close();
    ASSERT_TRUE(m_receiver.Sync());
    ASSERT_EQ(m_receiver.Events().size(), 1u);
    EXPECT_EQ(m_receiver.Events()[0].dwKind, static_cast<DWORD>(COMM_EVENT_PEER_CLOSED));
}

INSTANTIATE_TEST_SUITE_P(Links, CommChanLinkTest,
                         ::testing::Values(LinkKind::Socket, LinkKind::Pty),
                         [](const ::testing::TestParamInfo<LinkKind>& info) {
                             return std::string(info.param == LinkKind::Socket ? "Socket" : "Pty");
                         });

// --- TCP socket ------------------------------------------------------------------------
TEST_F(CommChanTest, ConcurrentWritesNeverInterleave) {
    // A small window at the peer makes the system take each frame in many parts.
    m_peer.SetReceiveBuffer(16 * 1024);
    OpenSocket();
    constexpr int kFrames = 8;
    constexpr size_t kFrameSize = 1024 * 1024;
    auto writeFrames = [&](uint8_t byFill) {
        Bytes frame(kFrameSize, byFill);
        for (int i = 0; i < kFrames; ++i)
            EXPECT_EQ(Write(frame), kFrameSize);
    };
    std::thread first(writeFrames, uint8_t{0xA1});
    std::thread second(writeFrames, uint8_t{0xB2});
    first.join();
    second.join();
    ASSERT_TRUE(m_peer.WaitReceived(2 * kFrames * kFrameSize));
    Bytes received = m_peer.Received();
    ASSERT_EQ(received.size(), 2 * kFrames * kFrameSize);
    for (size_t nFrame = 0; nFrame < received.size() / kFrameSize; ++nFrame) {
        const uint8_t* pFrame = received.data() + nFrame * kFrameSize;
        for (size_t i = 1; i < kFrameSize; ++i)
            if (pFrame[i] != pFrame[0])
                FAIL() << "frame " << nFrame << " is mixed from byte " << i;
    }
}

TEST_F(CommChanTest, RefusedConnectionFailsOpen) {
    ASSERT_TRUE(m_peer.ReservePort()); // bound, never listening
    Create(CHANNEL_TYPE_SOCKET);
    OpenArgument argument = SocketArgument(m_peer.Port());
    EXPECT_FALSE(m_pChannel->Open(&argument));
    // The system's reason, not what the connect in progress left on the way.
    EXPECT_EQ(pc::sys::ThreadError(), pctest::ConnectionRefusedCode());
    EXPECT_EQ(Property(m_pChannel, COMM_PROP_LAST_ERROR), pctest::ConnectionRefusedCode());
    uint8_t byData = 1;
    EXPECT_EQ(m_pChannel->Write(&byData, 1, 0), 0u);
    ASSERT_TRUE(m_receiver.Sync());
    EXPECT_TRUE(m_receiver.Events().empty()); // a failed Open is its result, not an event
}

TEST_F(CommChanTest, ResetByPeerGivesReadErrorWithTheSystemCode) {
    OpenSocket();
    m_peer.AbortConnection();
    CommEventRecord record{};
    ASSERT_TRUE(
        m_receiver.WaitForEvent(COMM_EVENT_READ_ERROR, CCommReceiver::kDefaultTimeoutMs, &record));
    EXPECT_NE(record.dwValue, 0u);
    EXPECT_EQ(Property(m_pChannel, COMM_PROP_LAST_ERROR), record.dwValue);
}

TEST_F(CommChanTest, WriteAfterThePeerVanishedReturnsZeroAndPostsWriteError) {
    OpenSocket();
    m_peer.CloseConnection();
    ASSERT_TRUE(m_receiver.WaitForEvent(COMM_EVENT_PEER_CLOSED));
    // The first bytes after a close may still be taken by the system; the peer's reset
    // then fails the writes that follow.
    Bytes frame = ToBytes("anyone there?");
    DWORD dwWritten = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dwWritten != 0 && std::chrono::steady_clock::now() < deadline)
        dwWritten = Write(frame);
    ASSERT_EQ(dwWritten, 0u);
    CommEventRecord record{};
    ASSERT_TRUE(
        m_receiver.WaitForEvent(COMM_EVENT_WRITE_ERROR, CCommReceiver::kDefaultTimeoutMs, &record));
    EXPECT_NE(record.dwValue, 0u);
}

TEST_F(CommChanTest, CloseWhileDataStreamsInLosesAndLeaksNothing) {
    OpenSocket();
    std::atomic<bool> bStop{false};
    std::thread streamer([&] {
        Bytes chunk(8192);
        size_t nOffset = 0;
        while (!bStop) {
            for (auto& byValue : chunk)
                byValue = static_cast<uint8_t>(nOffset++ % 251);
            if (!m_peer.Send(chunk.data(), chunk.size(), 2000))
                break;
        }
    });
    ASSERT_TRUE(m_receiver.WaitForBytes(1024 * 1024));
    m_pChannel->Close();
    bStop = true;
    streamer.join();
    ASSERT_TRUE(m_receiver.Sync());
    // What arrived is an unbroken prefix of the stream, and nothing came after Close.
    Bytes received = m_receiver.Bytes();
    for (size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], static_cast<uint8_t>(i % 251)) << i;
    EXPECT_EQ(Property(m_pChannel, COMM_PROP_BYTES_READ), static_cast<DWORD>(received.size()));
    EXPECT_TRUE(m_receiver.Events().empty());
    EXPECT_EQ(LiveBlocks(), 0u);
}

TEST_F(CommChanTest, CloseWakesAWriteBlockedOnAFullLink) {
    m_peer.SetReceiveBuffer(16 * 1024);
    m_peer.HoldReceiving();
    OpenSocket();
    const Bytes huge(64 * 1024 * 1024, 0x5A); // far more than the buffers on the way hold
    std::atomic<DWORD> dwWritten{1};
    std::thread writer([&] { dwWritten = Write(huge); });
    // Bytes at the peer show that the Write is under way; it cannot finish while the
    // peer reads nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_peer.QueuedBytes() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GT(m_peer.QueuedBytes(), 0u);
    m_pChannel->Close();
    writer.join();
    EXPECT_EQ(dwWritten.load(), 0u);
    ASSERT_TRUE(m_receiver.Sync());
    EXPECT_TRUE(m_receiver.Events().empty()); // cut short by Close: not a link failure
}

TEST_F(CommChanTest, DetachedChannelPostsNothingAndDropsWhatItReads) {
    OpenSocket();
    ASSERT_TRUE(m_peer.Send("a", 1));
    ASSERT_TRUE(m_receiver.WaitForBytes(1));

    ASSERT_TRUE(m_pChannel->SetReceiver(0, 0, 0));
    Bytes unseen(100, 'x');
    ASSERT_TRUE(m_peer.Send(unseen.data(), unseen.size()));
    ASSERT_TRUE(WaitBytesRead(m_pChannel, 101));
    ASSERT_TRUE(m_receiver.Sync());
    EXPECT_EQ(m_receiver.ByteCount(), 1u);
    EXPECT_EQ(LiveBlocks(), 0u); // the dropped blocks were freed at once

    ASSERT_TRUE(m_pChannel->SetReceiver(WM_CHANNEL_DATA, 1, m_receiver.ThreadId()));
    ASSERT_TRUE(m_peer.Send("z", 1));
    ASSERT_TRUE(m_receiver.WaitForBytes(2));
    EXPECT_EQ(m_receiver.Bytes(), ToBytes("az"));
}

TEST_F(CommChanTest, CloseTwiceThenOpenAgain) {
    Create(CHANNEL_TYPE_SOCKET);
    m_pChannel->Close(); // never opened

    ASSERT_TRUE(m_peer.Start());
    OpenArgument argument = SocketArgument(m_peer.Port());
    ASSERT_TRUE(m_pChannel->Open(&argument));
    EXPECT_FALSE(m_pChannel->Open(&argument)); // already open
    EXPECT_TRUE(m_pChannel->Clear());
    m_pChannel->Close();
    m_pChannel->Close();
    EXPECT_TRUE(m_peer.WaitStreamEnd());
    EXPECT_FALSE(m_pChannel->Clear());
    Bytes frame = ToBytes("late");
    EXPECT_EQ(Write(frame), 0u);

    CTcpPeer second;
    ASSERT_TRUE(second.Start());
    argument = SocketArgument(second.Port());
    ASSERT_TRUE(m_pChannel->Open(&argument));
    ASSERT_TRUE(second.Send("again", 5));
    ASSERT_TRUE(m_receiver.WaitForBytes(5));
    EXPECT_EQ(m_receiver.Bytes(), ToBytes("again"));
    m_pChannel->Close();
    ASSERT_TRUE(m_receiver.Sync());
    EXPECT_TRUE(m_receiver.Events().empty()); // Close and a closed Write post no event
}

// --- Write time-out ----------------------------------------------------------------------

TEST_F(CommChanTest, AWriteToAPeerThatDoesNotReadTimesOut) {
    m_peer.SetReceiveBuffer(16 * 1024);
    m_peer.HoldReceiving();
    OpenSocket();
    EXPECT_EQ(Property(m_pChannel, COMM_PROP_WRITE_TIMEOUT), DWORD(WRITE_TIMEOUT_DEFAULT));
    ASSERT_TRUE(m_pChannel->SetProperty(0, COMM_PROP_WRITE_TIMEOUT, 200));
    EXPECT_EQ(Property(m_pChannel, COMM_PROP_WRITE_TIMEOUT), 200u);
    auto [dwWritten, dwError] =
        WriteThatEnds(Bytes(64 * 1024 * 1024, 0x5A), "Write to a full link");
    EXPECT_EQ(dwWritten, 0u);
    EXPECT_EQ(dwError, pc::sys::ErrorCode(pc::sys::ErrorKind::Timeout));
    EXPECT_EQ(Property(m_pChannel, COMM_PROP_LAST_ERROR), dwError);
    ASSERT_TRUE(m_receiver.Sync());
    EXPECT_TRUE(m_receiver.Events().empty()) << "a slow peer is no write error";
    // 0 is the default again.
    ASSERT_TRUE(m_pChannel->SetProperty(0, COMM_PROP_WRITE_TIMEOUT, 0));
    EXPECT_EQ(Property(m_pChannel, COMM_PROP_WRITE_TIMEOUT), DWORD(WRITE_TIMEOUT_DEFAULT));
}

TEST_F(CommChanTest, AWriteToASerialLineNobodyReadsTimesOut) {
    m_pty.HoldReceiving();
    OpenPty();
    if (IsSkipped())
        return; // a skip in the helper ends only the helper
    ASSERT_TRUE(m_pChannel->SetProperty(0, COMM_PROP_WRITE_TIMEOUT, 200));
    auto [dwWritten, dwError] = WriteThatEnds(Bytes(4 * 1024 * 1024, 0x5A), "Write to a full line");
    EXPECT_EQ(dwWritten, 0u);
    EXPECT_EQ(dwError, pc::sys::ErrorCode(pc::sys::ErrorKind::Timeout));
}

// --- Receive limit ---------------------------------------------------------------------

// Waits until the count of bytes read has stopped moving (the reader is not reading).
// --- A direct receiver ------------------------------------------------------------------

// Keeps what a channel hands it by COMM_PROP_DIRECT_RECEIVER and the threads it came on;
// fnInside runs inside each call.
class CDirectSink {
public:
    std::function<void()> fnInside;

    bool Attach(ICommChannel* pChannel) {
        CommDirectReceiver receiver{&CDirectSink::Receive, this};
        return pChannel->SetProperty(0, COMM_PROP_DIRECT_RECEIVER,
                                     reinterpret_cast<uintptr_t>(&receiver)) != FALSE;
    }
    Bytes Got() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }
    std::vector<uint32_t> Threads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

private:
    static void Receive(void* pContext, const BYTE* pData, DWORD dwSize) {
        auto* pThis = static_cast<CDirectSink*>(pContext);
        {
            std::lock_guard<std::mutex> lock(pThis->m_mutex);
            pThis->m_bytes.insert(pThis->m_bytes.end(), pData, pData + dwSize);
            pThis->m_threads.push_back(pc::sys::CurrentThreadId());
        }
        if (pThis->fnInside)
            pThis->fnInside();
    }
    std::mutex m_mutex;
    Bytes m_bytes;
    std::vector<uint32_t> m_threads;
};

// The bytes come by the call, on the reader; while a posted block is still out they are
// posted behind it, so the receiver gets them in the order they came.
TEST_F(CommChanTest, ADirectReceiverTakesTheBytesUnlessAPostedBlockIsStillOut) {
    OpenSocket();
    CDirectSink sink;
    m_receiver.Hold();
    ASSERT_TRUE(m_receiver.Sync()); // taken by the wait it was in, so it holds from here
    ASSERT_TRUE(m_peer.Send("a", 1));
    ASSERT_TRUE(WaitBytesRead(m_pChannel, 1));
    ASSERT_TRUE(sink.Attach(m_pChannel));
    ASSERT_TRUE(m_peer.Send("b", 1));
    ASSERT_TRUE(WaitBytesRead(m_pChannel, 2));
    EXPECT_TRUE(sink.Got().empty()) << "behind the block still out";
    EXPECT_EQ(Property(m_pChannel, COMM_PROP_RECEIVE_PENDING), 2u);

    m_receiver.Resume();
    ASSERT_TRUE(m_receiver.WaitForBytes(2));
    ASSERT_TRUE(
        pctest::WaitUntil([&] { return Property(m_pChannel, COMM_PROP_RECEIVE_PENDING) == 0; }));
    ASSERT_TRUE(m_peer.Send("c", 1));
    ASSERT_TRUE(pctest::WaitUntil([&] { return sink.Got() == ToBytes("c"); }));
    ASSERT_EQ(sink.Threads().size(), 1u);
    EXPECT_NE(sink.Threads()[0], pc::sys::CurrentThreadId());
    EXPECT_NE(sink.Threads()[0], m_receiver.ThreadId());

    // Ended, the messages carry the bytes again.
    ASSERT_TRUE(m_pChannel->SetProperty(0, COMM_PROP_DIRECT_RECEIVER, 0));
    ASSERT_TRUE(m_peer.Send("d", 1));
    ASSERT_TRUE(m_receiver.WaitForBytes(3));
    ASSERT_TRUE(m_receiver.Sync());
    EXPECT_EQ(m_receiver.Bytes(), ToBytes("abd"));
    EXPECT_EQ(sink.Got(), ToBytes("c"));
    EXPECT_TRUE(m_receiver.Events().empty());
}

// Either way of ending a direct receiver returns only once a call in flight has returned,
// and no call comes after it.
TEST_F(CommChanTest, EndingADirectReceiverWaitsForTheCallInFlight) {
    OpenSocket();
    const std::pair<const char*, std::function<bool()>> ends[] = {
        {"SetProperty with 0",
         [&] { return m_pChannel->SetProperty(0, COMM_PROP_DIRECT_RECEIVER, 0) != FALSE; }},
        {"SetReceiver(0, 0, 0)", [&] { return m_pChannel->SetReceiver(0, 0, 0); }},
    };
    DWORD dwRead = 0;
    for (const auto& [lpszEnd, fnEnd] : ends) {
        SCOPED_TRACE(lpszEnd);
        std::atomic<bool> bInside{false}, bGo{false}, bReturned{false};
        CDirectSink sink;
        sink.fnInside = [&] {
            bInside = true;
            pctest::WaitUntil([&] { return bGo.load(); }, std::chrono::minutes(1));
            bReturned = true;
        };
        ASSERT_TRUE(sink.Attach(m_pChannel));
        ASSERT_TRUE(m_peer.Send("x", 1));
        ASSERT_TRUE(pctest::WaitUntil([&] { return bInside.load(); }));
        std::atomic<bool> bEnding{false}, bEnded{false}, bReturnedFirst{false};
        std::thread ender([&] {
            bEnding = true;
            bEnded = fnEnd();
            bReturnedFirst = bReturned.load();
        });
        ASSERT_TRUE(pctest::WaitUntil([&] { return bEnding.load(); }));
        bGo = true;
        ender.join();
        EXPECT_TRUE(bEnded);
        EXPECT_TRUE(bReturnedFirst);
        dwRead += 1;
        ASSERT_TRUE(m_peer.Send("y", 1));
        dwRead += 1;
        ASSERT_TRUE(WaitBytesRead(m_pChannel, dwRead));
        EXPECT_EQ(sink.Got(), ToBytes("x"));
        // The next "x" would queue behind a "y" still out, and never reach the sink.
        ASSERT_TRUE(pctest::WaitUntil(
            [&] { return Property(m_pChannel, COMM_PROP_RECEIVE_PENDING) == 0; }));
        ASSERT_TRUE(m_pChannel->SetReceiver(WM_CHANNEL_DATA, 1, m_receiver.ThreadId()));
    }
    ASSERT_TRUE(m_receiver.Sync());
    EXPECT_EQ(m_receiver.Bytes(), ToBytes("y")) << "posted once the first receiver ended";
}

bool WaitReaderSettled(ICommChannel* pChannel) {
    DWORD dwLast = 0xFFFFFFFF;
    int nSteady = 0;
    return pctest::WaitUntil(
        [&] {
            DWORD dwNow = Property(pChannel, COMM_PROP_BYTES_READ);
            nSteady = dwNow == dwLast ? nSteady + 1 : 0;
            dwLast = dwNow;
            return nSteady >= 100;
        },
        std::chrono::seconds(20));
}

TEST_F(CommChanTest, ASocketIsNotReadWhileTheReceiverIsOverItsLimitAndNothingIsLost) {
    constexpr DWORD kLimit = 256 * 1024;
    m_receiver.Hold();
    OpenSocket();
    ASSERT_TRUE(m_pChannel->SetProperty(0, COMM_PROP_RECEIVE_LIMIT, kLimit));
    const Bytes flood = RandomBytes(8 * 1024 * 1024, 5);
    std::atomic<bool> bSent{false};
    std::thread sender([&] { bSent = m_peer.Send(flood.data(), flood.size(), 60000); });
    ASSERT_TRUE(WaitReaderSettled(m_pChannel));
    // One read may go over the limit, no more.
    EXPECT_LE(Property(m_pChannel, COMM_PROP_RECEIVE_PENDING), kLimit + 64 * 1024);
    EXPECT_LE(Property(m_pChannel, COMM_PROP_BYTES_READ), kLimit + 64 * 1024);
    EXPECT_FALSE(bSent) << "the peer is made to wait";
    m_receiver.Resume();
    sender.join();
    EXPECT_TRUE(bSent);
    ASSERT_TRUE(m_receiver.WaitForBytes(flood.size(), 30000));
    EXPECT_TRUE(m_receiver.Bytes() == flood);
    EXPECT_EQ(Property(m_pChannel, COMM_PROP_BYTES_DROPPED), 0u);
    EXPECT_TRUE(
        pctest::WaitUntil([&] { return Property(m_pChannel, COMM_PROP_RECEIVE_PENDING) == 0; }));
}

TEST_F(CommChanTest, ASerialLineOverTheLimitDropsWithACountAndOneEvent) {
    constexpr DWORD kLimit = 16 * 1024;
    m_receiver.Hold();
    OpenPty();
    if (IsSkipped())
        return; // a skip in the helper ends only the helper
    ASSERT_TRUE(m_pChannel->SetProperty(0, COMM_PROP_RECEIVE_LIMIT, kLimit));
    EXPECT_EQ(Property(m_pChannel, COMM_PROP_RECEIVE_LIMIT), kLimit);
    const Bytes flood(256 * 1024, 0x33);
    ASSERT_TRUE(m_pty.Send(flood.data(), flood.size(), 60000));
    // Every byte is read, posted or dropped, while the receiver stays behind.
    ASSERT_TRUE(pctest::WaitUntil(
        [&] { return Property(m_pChannel, COMM_PROP_BYTES_READ) == flood.size(); },
        std::chrono::seconds(30)));
    EXPECT_GT(Property(m_pChannel, COMM_PROP_BYTES_DROPPED), 0u);
    // A receiver with nothing pending takes one block of any size.
    EXPECT_LE(Property(m_pChannel, COMM_PROP_RECEIVE_PENDING), kLimit + 64 * 1024);
    m_receiver.Resume();
    ASSERT_TRUE(m_receiver.WaitForEvent(COMM_EVENT_OVERRUN));
    ASSERT_TRUE(m_receiver.Sync());
    EXPECT_EQ(m_receiver.ByteCount() + Property(m_pChannel, COMM_PROP_BYTES_DROPPED), flood.size());
    size_t nOverruns = 0;
    for (const CommEventRecord& record : m_receiver.Events())
        nOverruns += record.dwKind == COMM_EVENT_OVERRUN ? 1 : 0;
    EXPECT_EQ(nOverruns, 1u) << "announced once while the receiver is behind";
}

// --- Serial port over a pseudo-terminal ------------------------------------------------

// The rates a port opens at. Windows: every rate the table names (the COM API's 14400,
// 56000, 128000 and 256000 among them) and no other, refused before the device is touched.
// Linux: any rate the terminal driver takes, set as asked (through termios2 where no B
// constant names it); a pseudo-terminal takes every one. 0 is no rate anywhere.
TEST_F(CommChanTest, SerialPortOpensAtTheRatesTheSystemTakes) {
    if (!m_pty.Open())
        GTEST_SKIP() << "no pseudo-terminals on this system";
    Create(CHANNEL_TYPE_UART);
    std::vector<DWORD> refused = {0};
#if defined(_WIN32)
    for (DWORD dwBaud : {1u, 12345u, 115201u, 250000u, 0xFFFFFFFFu})
        refused.push_back(dwBaud);
#endif
    for (DWORD dwBaud : refused) {
        OpenArgument argument = UartArgument(m_pty.SlavePath().c_str(), dwBaud);
        EXPECT_FALSE(m_pChannel->Open(&argument)) << dwBaud;
        EXPECT_EQ(pc::sys::ThreadError(), pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid))
            << dwBaud;
        EXPECT_FALSE(pc::sys::IsSupportedBaudRate(dwBaud)) << dwBaud;
    }
    size_t nNamed = 0;
    const uint32_t* pdwNamed = pc::sys::NamedBaudRates(&nNamed);
    std::vector<DWORD> rates(pdwNamed, pdwNamed + nNamed);
    for (DWORD dwBaud : {14400u, 56000u, 128000u, 256000u, 921600u, 1000000u, 3000000u})
        EXPECT_TRUE(pc::sys::IsNamedBaudRate(dwBaud)) << dwBaud;
#if !defined(_WIN32)
    for (DWORD dwBaud : {1u, 12345u, 115201u, 250000u, 5000000u})
        rates.push_back(dwBaud);
#endif
    // Each rate has a terminal of its own: Wine has been seen to refuse a port for good
    // once it was opened a few times in a row.
    for (DWORD dwBaud : rates) {
        CPtyPair pty;
        ASSERT_TRUE(pty.Open());
        OpenArgument argument = UartArgument(pty.SlavePath().c_str(), dwBaud);
        EXPECT_TRUE(m_pChannel->Open(&argument))
            << dwBaud << " baud, error " << pc::sys::ThreadError();
#if !defined(_WIN32)
        // The terminal runs at the rate asked for, whoever looks.
        pc::sys::posix::UniqueFd terminal(
            ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(terminal);
        EXPECT_EQ(pc::sys::posix::SerialSpeed(terminal.Get()), dwBaud);
#endif
        m_pChannel->Close();
    }
}

#if !defined(_WIN32)
// What refuses a rate is the driver, with its own error: here a device that is no terminal.
TEST(SerialSpeed, TheDriversRefusalIsItsOwnError) {
    pc::sys::posix::UniqueFd notATerminal(::open("/dev/null", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(notATerminal);
    EXPECT_EQ(pc::sys::posix::SetSerialSpeed(notATerminal.Get(), 115200), ENOTTY);
    EXPECT_EQ(pc::sys::posix::SerialSpeed(notATerminal.Get()), 0u);
}
#endif

TEST_F(CommChanTest, SerialPortFailsOnMissingOrWrongDevices) {
    Create(CHANNEL_TYPE_UART);
    const std::string notATerminal = std::string(PC_TEST_DATA_DIR) + "/crc16_xmodem.txt";
    struct Case {
        const char* lpszPath;
        DWORD dwPortNum;
    };
    const Case cases[] = {
        {"/nonexistent/ttyUSB0", 0},
        {notATerminal.c_str(), 0},
        {nullptr, 4000000}, // falls back to a port number that names no device
        {"", 4000000},
    };
    for (const Case& c : cases) {
        OpenArgument argument = UartArgument(c.lpszPath, 115200, c.dwPortNum);
        EXPECT_FALSE(m_pChannel->Open(&argument)) << (c.lpszPath ? c.lpszPath : "(null)");
        const uint32_t dwError = pc::sys::ThreadError();
        EXPECT_NE(dwError, 0u);
        EXPECT_EQ(Property(m_pChannel, COMM_PROP_LAST_ERROR), dwError);
    }
}

} // namespace
