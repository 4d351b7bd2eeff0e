// SPDX-License-Identifier: Apache-2.0
// Close and release always return, and free nothing a thread still uses: a Write blocked
// on a peer that does not read, a large receive backlog, an observer that outlives Close's
// wait, a Read blocked while the channel is released, Close from inside a callback, and
// Close, release and Open overlapping on several threads.
#include "channel_fixture.h"
#include "platform/error.h"
#include "support/actingobserver.h"
#include "support/childrun.h"
#include "support/diagframes.h"
#include "support/ptypair.h"
#include "support/tcppeer.h"

#include <thread>

namespace {

using pctest::SocketArgument;

class ShutdownTest : public ChannelTest {
protected:
    void SetUp() override {
        m_nChannels = CBaseChannel::LiveChannels();
        m_nThreads = CBaseChannel::LiveThreads();
        ChannelTest::SetUp();
    }
    void TearDown() override {
        ChannelTest::TearDown();
        EXPECT_TRUE(pctest::WaitUntil([&] {
            return CBaseChannel::LiveChannels() == m_nChannels &&
                   CBaseChannel::LiveThreads() == m_nThreads;
        })) << "a channel or a thread of one is left";
    }
    // One request of nPayload bytes; the result of Write and the thread's error.
    std::pair<DWORD, uint32_t> WriteBig(size_t nPayload, IProtocolChannel* pChannel = nullptr) {
        std::vector<BYTE> payload(nPayload, 0x5A);
        DiagRequest request{0xFFFFFFFF, static_cast<WORD>(nPayload), 0x3B, 0, payload.data()};
        WriteArgument arg{WRITE_NO_CONDITION, -1, &request};
        DWORD n = (pChannel ? pChannel : m_pChannel)->Write(&arg, sizeof request, 0);
        return {n, pc::sys::ThreadError()};
    }
    // Writes big requests on a thread of its own until one fails; WaitBlocked is true once
    // one has stayed inside a link that takes nothing.
    class CBlockedWriter {
    public:
        CBlockedWriter(ShutdownTest* pTest, IProtocolChannel* pChannel)
            : m_thread([this, pTest, pChannel] {
                  for (int i = 0; i < 4000; ++i) {
                      ++m_nStarted;
                      auto [n, dwWriteError] = pTest->WriteBig(60000, pChannel);
                      ++m_nFinished;
                      if (n == 0) {
                          m_dwError = dwWriteError;
                          break;
                      }
                  }
              }) {}
        ~CBlockedWriter() { Join(); }
        // A Write that has not moved for a second while the peer reads nothing; a busy
        // machine can hold a thread that long only rarely, and the buffers fill in any case.
        bool WaitBlocked() {
            int nLast = -1;
            auto since = std::chrono::steady_clock::now();
            return pctest::WaitUntil(
                [&] {
                    const int nNow = m_nFinished;
                    const auto now = std::chrono::steady_clock::now();
                    if (!Inside() || nNow != nLast) {
                        nLast = nNow;
                        since = now;
                    }
                    return now - since >= std::chrono::seconds(1);
                },
                std::chrono::seconds(30));
        }
        bool Inside() const { return m_nStarted == m_nFinished + 1; }
        void Join() {
            if (m_thread.joinable())
                m_thread.join();
        }
        uint32_t Error() const { return m_dwError; }

    private:
        std::atomic<int> m_nStarted{0}, m_nFinished{0};
        std::atomic<uint32_t> m_dwError{0};
        std::thread m_thread;
    };
    // Writes until a Write fails (the link is full and its time-out ran out).
    uint32_t WriteUntilItFails() {
        for (int i = 0; i < 4000; ++i) {
            auto [n, dwError] = WriteBig(60000);
            if (n == 0)
                return dwError;
        }
        return 0;
    }
    int64_t m_nChannels = 0;
    int64_t m_nThreads = 0;
};

// --- A link write that cannot finish ----------------------------------------------------

TEST_F(ShutdownTest, AWriteToAPeerThatDoesNotReadTimesOutWithItsReason) {
    CTcpPeer peer;
    peer.SetReceiveBuffer(16 * 1024);
    peer.HoldReceiving();
    DWORD dwTimeout = 0;
    ASSERT_TRUE(m_pChannel->GetProperty(0, PROP_WRITE_TIMEOUT, &dwTimeout));
    EXPECT_EQ(dwTimeout, DWORD(WRITE_TIMEOUT_DEFAULT));
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_WRITE_TIMEOUT, 200));
    OpenOnPeer(peer);
    uint32_t dwError = 0;
    pctest::RunWithDeadline([&] { dwError = WriteUntilItFails(); }, "Write to a full link");
    EXPECT_EQ(dwError, pc::sys::ErrorCode(pc::sys::ErrorKind::Timeout));
    DWORD dwState = 99;
    ASSERT_TRUE(m_pChannel->GetProperty(0, PROP_LINK_STATE, &dwState));
    EXPECT_EQ(dwState, 0u) << "a slow peer is not a dead link";
    pctest::RunWithDeadline([&] { m_pChannel->Close(); }, "Close after a timed-out Write");
}

TEST_F(ShutdownTest, AWriteToASerialLineNobodyReadsTimesOut) {
    CPtyPair pty;
    pty.HoldReceiving();
    if (!pty.Open())
        GTEST_SKIP() << "no pseudo-terminals on this system";
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_WRITE_TIMEOUT, 200));
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_UART | CHANNEL_TYPE_EXTENDED;
    arg.dwBaudrate = 115200;
    arg.lpszDevicePath = pty.SlavePath().c_str();
    ASSERT_TRUE(m_pChannel->Open(&arg));
    uint32_t dwError = 0;
    pctest::RunWithDeadline([&] { dwError = WriteUntilItFails(); }, "Write to a full line");
    EXPECT_EQ(dwError, pc::sys::ErrorCode(pc::sys::ErrorKind::Timeout));
    pctest::RunWithDeadline([&] { m_pChannel->Close(); }, "Close after a timed-out Write");
}

TEST_F(ShutdownTest, CloseEndsAWriteBlockedWithoutATimeLimit) {
    CTcpPeer peer;
    peer.SetReceiveBuffer(16 * 1024);
    peer.HoldReceiving();
    ASSERT_TRUE(m_pChannel->SetProperty(0, PROP_WRITE_TIMEOUT, 0xFFFFFFFF));
    OpenOnPeer(peer);
    // Blocked: inside one Write that does not return while the peer reads nothing.
    CBlockedWriter writer(this, m_pChannel);
    ASSERT_TRUE(writer.WaitBlocked());
    pctest::RunWithDeadline([&] { m_pChannel->Close(); }, "Close during a blocked Write");
    writer.Join();
    EXPECT_FALSE(writer.Inside());
    EXPECT_EQ(writer.Error(), pc::sys::ErrorCode(pc::sys::ErrorKind::Cancelled))
        << "cut short by Close";
}

// A Write blocked in a link below that this channel cannot end (one the client owns, or a
// lower protocol channel's, no write time-out): Close, release and detach let go of it
// within their bound and the Write keeps the old link alone, so a link attached meanwhile
// takes Writes at once; the blocked Write ends with its link. These hung, so each case
// runs in a child.
enum class LetGo { Close, Release, Detach };
struct LetGoCase {
    const char* lpszWhat;
    LetGo eHow;
};
constexpr LetGoCase kLetGoCases[] = {
    {"Close", LetGo::Close}, {"release", LetGo::Release}, {"detach", LetGo::Detach}};

// A release also forgets the channel.
void LetGoOfLink(IProtocolChannel*& pChannel, LetGo eHow) {
    if (eHow == LetGo::Release) {
        ReleaseDiagChannel(pChannel);
        pChannel = nullptr;
    } else if (eHow == LetGo::Close) {
        pChannel->Close();
    } else {
        pChannel->SetLowerChannel(nullptr, false);
    }
}

TEST_F(ShutdownTest, LettingGoOfAClientsLinkDoesNotWaitForAWriteBlockedInIt) {
    for (const LetGoCase& c : kLetGoCases) {
        pctest::RunInChild(c.lpszWhat, [&] {
            m_pChannel->SetLowerChannel(&m_lower, false);
            m_lower.HoldWrites(true);
            std::atomic<DWORD> dwResult{99};
            IProtocolChannel* pChannel = m_pChannel;
            std::thread writer([&, pChannel] {
                DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
                WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
                dwResult = pChannel->Write(&write, sizeof request, 0);
            });
            ASSERT_TRUE(pctest::WaitUntil([&] { return m_lower.WritesInside() == 1; }));
            LetGoOfLink(m_pChannel, c.eHow);
            EXPECT_TRUE(
                Logged("A Write does not end in the lower channel,it is left to end by itself"));
            if (m_pChannel) {
                FakeLower second;
                m_pChannel->SetLowerChannel(&second, false);
                EXPECT_GT(WriteBig(10).first, 0u) << "the new link's Write waits for nobody";
                EXPECT_FALSE(second.Written().empty());
                m_pChannel->Close();
            }
            EXPECT_EQ(m_lower.WritesInside(), 1);
            m_lower.HoldWrites(false);
            writer.join();
            EXPECT_GT(dwResult.load(), 0u) << "what the link returned";
            EXPECT_TRUE(pctest::WaitUntil([&] {
                return CBaseChannel::LiveThreads() == m_nThreads &&
                       CBaseChannel::LiveChannels() == m_nChannels + (m_pChannel ? 1 : 0);
            }));
        });
    }
}

TEST_F(ShutdownTest, LettingGoOfALowerChannelDoesNotWaitForAWriteBlockedInIt) {
    for (const LetGoCase& c : kLetGoCases) {
        pctest::RunInChild(c.lpszWhat, [&] {
            // The upper channel's Write goes down through the lower channel (m_pChannel)
            // into a link that takes nothing until it is let go: blocked for certain, on any
            // machine, however busy.
            m_pChannel->SetLowerChannel(&m_lower, false);
            m_lower.HoldWrites(true);
            IProtocolChannel* pUpper = nullptr;
            ASSERT_TRUE(CreateDiagChannel(&pUpper));
            ConfigureLog(pUpper, "upper.log", LOG_LEVEL_INFO);
            pUpper->SetLowerChannel(m_pChannel, true);
            std::atomic<DWORD> dwResult{99};
            std::thread writer([&, pUpper] { dwResult = WriteBig(100, pUpper).first; });
            ASSERT_TRUE(pctest::WaitUntil([&] { return m_lower.WritesInside() == 1; }));
            LetGoOfLink(pUpper, c.eHow);
            EXPECT_TRUE(Logged("A Write does not end in the lower channel,it is left to end by "
                               "itself",
                               "upper.log"));
            EXPECT_EQ(m_lower.WritesInside(), 1) << "still in the lower channel's link";
            m_pChannel->Close(); // gives up on it too: the link is the client's
            EXPECT_EQ(m_lower.WritesInside(), 1);
            m_lower.HoldWrites(false);
            writer.join();
            EXPECT_GT(dwResult.load(), 0u) << "what the link returned";
            if (pUpper)
                ReleaseDiagChannel(pUpper);
            EXPECT_TRUE(pctest::WaitUntil([&] {
                return CBaseChannel::LiveThreads() == m_nThreads &&
                       CBaseChannel::LiveChannels() == m_nChannels + 1;
            }));
        });
    }
}

// --- A large receive backlog -------------------------------------------------------------

TEST_F(ShutdownTest, CloseGivesAQueuedBacklogBackUndecoded) {
    // The first event holds the receive thread until Close has begun.
    std::atomic<bool> bInside{false};
    CActingObserver hold;
    hold.m_fnOnEvent = [&](DWORD) {
        if (!bInside.exchange(true))
            pctest::WaitUntil([&] { return Logged("Stop internal threads"); },
                              std::chrono::minutes(1));
    };
    m_pChannel->AddObserver(&hold);
    m_pChannel->SetLowerChannel(&m_lower, false);
    ASSERT_TRUE(m_lower.DeliverEvent(COMM_EVENT_INFO, 1));
    ASSERT_TRUE(pctest::WaitUntil([&] { return bInside.load(); }));
    std::vector<uint8_t> frames;
    for (uint32_t sn = 0; sn < 20; ++sn) {
        std::vector<uint8_t> frame = pctest::DiagFrame(sn, 0x3B, 0, std::vector<uint8_t>(40, 1));
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(m_lower.Deliver(frames.data(), frames.size()));
    m_pChannel->Close();
    EXPECT_EQ(m_lower.BlocksOutstanding(), 0) << "every block went back before Close returned";
    EXPECT_FALSE(Base()->IsActive());
    auto texts = LogTexts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& text) {
                                return text.find(" bytes received") != std::string::npos;
                            }),
              0)
        << "nothing queued was decoded after Close began";
}

// --- Observers and Reads that outlive Close ------------------------------------------

TEST_F(ShutdownTest, AnObserverThatOutlivesCloseKeepsTheChannelAliveUntilItReturns) {
    CTcpPeer peer;
    // The first package holds the process thread past Close's wait.
    std::atomic<bool> bInside{false}, bGo{false};
    CActingObserver slow;
    slow.m_fnOnData = [&] {
        if (!bInside.exchange(true))
            pctest::WaitUntil([&] { return bGo.load(); }, std::chrono::minutes(1));
    };
    m_pChannel->AddObserver(&slow);
    OpenOnPeer(peer);
    std::vector<uint8_t> frames;
    for (uint32_t sn = 0; sn < 3; ++sn) {
        std::vector<uint8_t> frame = pctest::DiagFrame(sn, 0x3B, 0);
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(peer.Send(frames.data(), frames.size()));
    ASSERT_TRUE(pctest::WaitUntil([&] { return bInside.load(); }));
    m_pChannel->Close(); // gives up waiting for the process thread
    EXPECT_TRUE(Logged("ProcessData does not end,it is left to end by itself"));
    const int nCalls = slow.Calls();
    ReleaseDiagChannel(m_pChannel);
    m_pChannel = nullptr;
    EXPECT_EQ(CBaseChannel::LiveChannels(), m_nChannels + 1) << "the process thread holds it";
    bGo = true;
    ASSERT_TRUE(pctest::WaitUntil([&] { return CBaseChannel::LiveChannels() == m_nChannels; }));
    EXPECT_EQ(slow.Calls(), nCalls) << "no observer call after Close returned";
}

TEST_F(ShutdownTest, ReleasingAChannelWhileAReadWaitsEndsTheRead) {
    CTcpPeer peer;
    OpenOnPeer(peer);
    DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
    WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
    ASSERT_GT(m_pChannel->Write(&write, sizeof request, 0), 0u);
    std::atomic<DWORD> dwResult{99};
    std::atomic<uint32_t> dwError{0};
    std::atomic<int32_t> nCondId{-7};
    IProtocolChannel* pChannel = m_pChannel;
    std::thread reader([&] {
        PackageBuffer* pPackage = nullptr;
        ReadArgument read{write.nCondId, nullptr, &pPackage};
        dwResult = pChannel->Read(&read, 1, pc::sys::kInfinite, 0);
        dwError = pc::sys::ThreadError();
        nCondId = read.nCondId;
    });
    ASSERT_TRUE(pctest::WaitUntil([&] { return Logged("Wait for data"); }));
    ReleaseDiagChannel(m_pChannel); // no Close first
    m_pChannel = nullptr;
    reader.join();
    EXPECT_EQ(dwResult.load(), 0u);
    EXPECT_EQ(nCondId.load(), -1);
    EXPECT_EQ(dwError.load(), pc::sys::ErrorCode(pc::sys::ErrorKind::Cancelled));
}

// --- Close from inside a callback ------------------------------------------------------

TEST_F(ShutdownTest, CloseFromACallbackDoesNotWaitForItsOwnThread) {
    struct Case {
        const char* lpszWhat;
        bool bOnData;
        const char* lpszWaitedAgain;
    } cases[] = {
        {"peer closed, on the receive thread", false, "StopRecvThread: WaitForSingleObject again."},
        {"a package, on the process thread", true, "StopProcessThread: WaitForSingleObject again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lpszWhat);
        CTcpPeer peer;
        std::atomic<bool> bClosed{false};
        auto closeOnce = [&] {
            if (!bClosed) {
                m_pChannel->Close();
                bClosed = true;
            }
        };
        CActingObserver closer;
        if (c.bOnData)
            closer.m_fnOnData = closeOnce;
        else
            closer.m_fnOnEvent = [&](DWORD dwEvent) {
                if (dwEvent == CHANNEL_EVENT_PEER_CLOSED)
                    closeOnce();
            };
        int32_t nId = m_pChannel->AddObserver(&closer);
        OpenOnPeer(peer);
        std::vector<uint8_t> frame = pctest::DiagFrame(1, 0x3B, 0);
        ASSERT_TRUE(peer.Send(frame.data(), frame.size()));
        peer.CloseConnection();
        ASSERT_TRUE(pctest::WaitUntil([&] { return bClosed.load(); }));
        EXPECT_FALSE(Logged(c.lpszWaitedAgain)) << "Close waited for the thread it ran on";
        EXPECT_FALSE(Base()->IsActive());
        ASSERT_TRUE(pctest::WaitUntil([&] { return CBaseChannel::LiveThreads() == m_nThreads; }));
        m_pChannel->RemoveObserver(nId);
    }
}

// --- Overlapping Close, release and Open --------------------------------------------

// An observer closes the channel in OnChannelData while the client thread closes or
// releases it, one beginning first or the other: one does the work, the other waits for
// it or leaves it to it, and nothing is left running. These crashed, so each runs in a
// child.
TEST_F(ShutdownTest, AnObserversCloseOverlapsTheClientsCloseOrRelease) {
    struct Case {
        const char* lpszWhat;
        bool bObserverFirst;
        bool bRelease;
    } cases[] = {
        {"the client's Close, then the observer's", false, false},
        {"the client's release, then the observer's Close", false, true},
        {"the observer's Close, then the client's", true, false},
        {"the observer's Close, then the client's release", true, true},
    };
    for (const Case& c : cases) {
        pctest::RunInChild(c.lpszWhat, [&] {
            CTcpPeer peer;
            std::atomic<bool> bInside{false}, bObserverDone{false};
            IProtocolChannel* pChannel = m_pChannel;
            CActingObserver closer;
            closer.m_fnOnData = [&] {
                if (bInside.exchange(true))
                    return;
                // The client's call waits for this very thread, the process thread.
                if (!c.bObserverFirst)
                    pctest::WaitUntil([&] { return Logged("StopProcessThread..."); });
                pChannel->Close();
                bObserverDone = true;
            };
            m_pChannel->AddObserver(&closer);
            OpenOnPeer(peer);
            std::vector<uint8_t> frame = pctest::DiagFrame(1, 0x3B, 0);
            ASSERT_TRUE(peer.Send(frame.data(), frame.size()));
            ASSERT_TRUE(pctest::WaitUntil([&] { return bInside.load(); }));
            if (c.bObserverFirst)
                pctest::WaitUntil(
                    [&] { return Logged("The lower channel is Created by Open,Close it now"); });
            if (c.bRelease) {
                ReleaseDiagChannel(m_pChannel);
                m_pChannel = nullptr;
            } else {
                m_pChannel->Close();
                EXPECT_FALSE(Base()->IsActive());
            }
            ASSERT_TRUE(pctest::WaitUntil([&] { return bObserverDone.load(); }));
            if (!c.bObserverFirst) {
                EXPECT_TRUE(
                    Logged("Another call is opening or closing the channel,Close is left to it"));
            }
            EXPECT_TRUE(pctest::WaitUntil([&] {
                return CBaseChannel::LiveThreads() == m_nThreads &&
                       CBaseChannel::LiveChannels() == m_nChannels + (c.bRelease ? 0 : 1);
            })) << "a thread or a channel is left";
        });
    }
}

// Client threads that open and close one channel at once: each call waits for the one
// running, and once released nothing of the channel is left.
TEST_F(ShutdownTest, OpenAndCloseOnSeveralThreadsTakeTurns) {
    pctest::RunInChild("Open and Close on three threads", [&] {
        OpenArgument arg{};
        arg.nChannelType = CHANNEL_TYPE_DEVICE_CHANGE;
        std::atomic<bool> bGo{false};
        std::atomic<int> nOpened{0};
        auto opener = [&] {
            pctest::WaitUntil([&] { return bGo.load(); });
            for (int i = 0; i < 200; ++i)
                nOpened += m_pChannel->Open(&arg) ? 1 : 0;
        };
        auto closer = [&] {
            pctest::WaitUntil([&] { return bGo.load(); });
            for (int i = 0; i < 200; ++i)
                m_pChannel->Close();
        };
        std::thread a(opener), b(closer), d(closer);
        bGo = true;
        a.join();
        b.join();
        d.join();
        EXPECT_GT(nOpened.load(), 0);
        ReleaseDiagChannel(m_pChannel);
        m_pChannel = nullptr;
        EXPECT_TRUE(pctest::WaitUntil([&] {
            return CBaseChannel::LiveThreads() == m_nThreads &&
                   CBaseChannel::LiveChannels() == m_nChannels;
        })) << "a thread or a channel is left";
    });
}

} // namespace
