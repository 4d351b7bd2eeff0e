// SPDX-License-Identifier: Apache-2.0
// A soak: eight client threads make requests with time-outs on one channel against a
// peer that delays, drops, corrupts, splits and hangs up at random; a link keeper reopens
// the channel whenever the link is lost; an observer of the channel closes it now and then
// from its callback, overlapping the keeper's Close and Open; another thread creates,
// opens, stacks, closes and releases channels all the while (some closed by their own
// observer as they are released); and a flooder streams answers of many packages that
// nobody reads for a while past a small receive limit. At the end every Read got its own
// answer or failed with a reason, none was answered twice or with another's answer, every
// flooded answer came in order with its end and its gaps reported, and no channel, thread,
// package record, heap block or lower-module block is left.
//
// It runs for PC_SOAK_SECONDS seconds (default 30).
#include "commchan.h"
#include "diag_bm/diagchannel.h"
#include "platform/error.h"
#include "protochan.h"
#include "protochan/basechan.h"
#include "protochan/packageheap.h"
#include "support/actingobserver.h"
#include "support/diagframes.h"
#include "support/soakpeer.h"
#include "support/tcppeer.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int SoakSeconds() {
    const char* lpszValue = std::getenv("PC_SOAK_SECONDS");
    int nSeconds = lpszValue ? std::atoi(lpszValue) : 0;
    return nSeconds > 0 ? nSeconds : 30;
}

OpenArgument SocketArgument(uint16_t wPort) {
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_SOCKET | CHANNEL_TYPE_EXTENDED;
    arg.dwAddress = 0x7F000001;
    arg.dwPortNum = wPort;
    arg.dwConnectTimeout = 5000;
    return arg;
}

DWORD LiveLowerBlocks() {
    ICommChannel* pProbe = nullptr;
    if (!CreateChannel(&pProbe, CHANNEL_TYPE_DEVICE_CHANGE))
        return 0xFFFFFFFF;
    DWORD dwLive = 0xFFFFFFFF;
    pProbe->GetProperty(0, COMM_PROP_LIVE_BLOCKS, &dwLive);
    ReleaseChannel(pProbe);
    return dwLive;
}

// Counts what an observer of the soaked channel is given, and gives it all back.
class CCountingObserver : public IProtocolObserver {
public:
    std::atomic<uint64_t> m_nPackages{0}, m_nEvents{0};
    DWORD OnChannelEvent(DWORD, PackageBuffer* pPackage) override {
        ++m_nEvents;
        if (pPackage)
            pPackage->pfnRelease(pPackage);
        return 0;
    }
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD) override {
        ++m_nPackages;
        pPackage->pfnRelease(pPackage);
        return 0;
    }
};

// An observer that closes the channel it observes from inside OnChannelData, at every
// nEvery-th package.
std::unique_ptr<CActingObserver> ClosingObserver(IProtocolChannel* pChannel, int nEvery,
                                                 std::atomic<uint64_t>* pnCloses = nullptr) {
    auto pObserver = std::make_unique<CActingObserver>();
    CActingObserver* pSelf = pObserver.get();
    pObserver->m_fnOnData = [pSelf, pChannel, nEvery, pnCloses] {
        if (pSelf->m_nPackages % nEvery != 0)
            return;
        pChannel->Close();
        if (pnCloses)
            ++*pnCloses;
    };
    return pObserver;
}

struct Tally {
    std::atomic<uint64_t> nWrites{0}, nWriteFailures{0}, nAnswers{0}, nReadFailures{0};
    std::atomic<uint64_t> nWrongAnswers{0}, nTwiceAnswered{0}, nFailuresWithoutReason{0};
    std::atomic<uint64_t> nChurned{0};
    std::atomic<uint64_t> nFloods{0}, nFloodDropped{0}, nFloodGaps{0}, nFloodBad{0};
};

bool IsAReason(uint32_t dwError) {
    // A Read that starts while the keeper has the channel closed finds it not open.
    for (pc::sys::ErrorKind eKind : {pc::sys::ErrorKind::Timeout, pc::sys::ErrorKind::BrokenPipe,
                                     pc::sys::ErrorKind::Cancelled, pc::sys::ErrorKind::Invalid,
                                     pc::sys::ErrorKind::NotOpen}) {
        if (dwError == pc::sys::ErrorCode(eKind))
            return true;
    }
    return false;
}

TEST(ChannelSoak, EveryReadGetsItsOwnAnswerOrAReasonAndNothingIsLeft) {
    const int64_t nRecords = pc::LivePackageBuffers();
    const int64_t nHeap = pc::LiveHeapBlocks();
    const int64_t nChannels = CBaseChannel::LiveChannels();
    const int64_t nThreads = CBaseChannel::LiveThreads();
    const auto deadline = Clock::now() + std::chrono::seconds(SoakSeconds());

    std::vector<std::unique_ptr<CActingObserver>> closingObservers; // the churn's, kept
    CSoakPeer peer(20240611);
    ASSERT_TRUE(peer.Start());
    Tally tally;
    CCountingObserver observer;

    IProtocolChannel* pChannel = nullptr;
    ASSERT_TRUE(CreateDiagChannel(&pChannel));
    pChannel->AddObserver(&observer);
    std::atomic<uint64_t> nCallbackCloses{0};
    std::unique_ptr<CActingObserver> pCloser = ClosingObserver(pChannel, 5, &nCallbackCloses);
    pChannel->AddObserver(pCloser.get());
    ASSERT_TRUE(pChannel->SetProperty(0, PROP_PACKAGE_CAPACITY, 16));
    OpenArgument arg = SocketArgument(peer.Port());
    ASSERT_TRUE(pChannel->Open(&arg));
    // A reopen never falls between one client's Write and its Read (a condition id names
    // another request after a reopen); a Close may.
    std::shared_mutex reopen;
    std::atomic<bool> bReopening{false}; // clients stand back, so the keeper gets the lock
    std::atomic<bool> bStop{false};

    auto client = [&](uint8_t byClient) {
        std::set<uint32_t> answered;
        for (uint32_t dwSeq = 0; !bStop; ++dwSeq) {
            pctest::WaitUntil([&] { return !bReopening || bStop; });
            std::shared_lock<std::shared_mutex> lock(reopen);
            const uint8_t payload[8] = {byClient,
                                        uint8_t(dwSeq >> 24),
                                        uint8_t(dwSeq >> 16),
                                        uint8_t(dwSeq >> 8),
                                        uint8_t(dwSeq),
                                        0xA5,
                                        0x5A,
                                        byClient};
            DiagRequest request{0xFFFFFFFF, sizeof payload, 0x3B, 0, payload};
            WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
            ++tally.nWrites;
            if (pChannel->Write(&write, sizeof request, 0) == 0) {
                ++tally.nWriteFailures;
                // A failed link write gives the link's own reason (a reset, ...).
                if (pc::sys::ThreadError() == 0)
                    ++tally.nFailuresWithoutReason;
                lock.unlock();
                std::this_thread::yield();
                continue;
            }
            PackageBuffer* pPackage = nullptr;
            ReadArgument read{write.nCondId, nullptr, &pPackage};
            if (pChannel->Read(&read, 1, 300, 0) == 0) {
                ++tally.nReadFailures;
                if (!IsAReason(pc::sys::ThreadError()))
                    ++tally.nFailuresWithoutReason;
                continue;
            }
            ++tally.nAnswers;
            if (pPackage->dwSize != 8 + sizeof payload ||
                std::memcmp(pPackage->lpData + 8, payload, sizeof payload) != 0)
                ++tally.nWrongAnswers;
            else if (!answered.insert(dwSeq).second)
                ++tally.nTwiceAnswered;
            pChannel->FreePackage(pPackage);
        }
    };

    auto keeper = [&] {
        std::mt19937 rng(7);
        while (!bStop) {
            DWORD dwState = 0;
            pChannel->GetProperty(0, PROP_LINK_STATE, &dwState);
            ICommChannel* pLink = nullptr;
            pChannel->GetLowerChannel(&pLink, true);
            // Reopen a lost link (or one whose Open failed), and now and then a good one.
            if (dwState != 0 || !pLink || rng() % 2000 == 0) {
                bReopening = true;
                pChannel->Close(); // wakes the Reads that wait
                {
                    std::unique_lock<std::shared_mutex> lock(reopen);
                    pChannel->Open(&arg);
                }
                bReopening = false;
            }
            std::this_thread::yield();
        }
    };

    auto churn = [&] {
        std::mt19937 rng(11);
        while (!bStop) {
            const bool bBm = rng() % 3 == 0;
            IProtocolChannel* pOther = nullptr;
            if (!(bBm ? CreateBmChannel(&pOther) : CreateDiagChannel(&pOther)) || !pOther)
                continue;
            auto release = [&] { (bBm ? ReleaseBmChannel : ReleaseDiagChannel)(pOther); };
            switch (rng() % 5) {
            case 0: { // stacked on the soaked channel, released while stacked
                pOther->SetLowerChannel(pChannel, true);
                DiagRequest request{0xFFFFFFFF, 0, 0x10, 0, nullptr};
                WriteArgument write{WRITE_NO_CONDITION, -1, &request};
                if (!bBm)
                    pOther->Write(&write, sizeof request, 0);
                release();
                break;
            }
            case 4: { // its observer closes it from a callback while it is released
                // The observer may still be returning from its call after the release: it
                // lives to the end of the test.
                closingObservers.push_back(ClosingObserver(pOther, 1));
                CActingObserver& closing = *closingObservers.back();
                pOther->AddObserver(&closing);
                if (!bBm && pOther->Open(&arg)) {
                    DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
                    WriteArgument write{WRITE_NO_CONDITION, -1, &request};
                    pOther->Write(&write, sizeof request, 0); // the answer goes to the observer
                    pctest::WaitUntil([&] { return closing.m_nPackages > 0; },
                                      std::chrono::milliseconds(rng() % 20));
                }
                release();
                break;
            }
            case 1: { // a Read waits while the channel is closed
                if (!pOther->Open(&arg)) {
                    release();
                    break;
                }
                DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
                WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
                if (!bBm)
                    pOther->Write(&write, sizeof request, 0);
                std::thread reader([&] {
                    PackageBuffer* pPackage = nullptr;
                    ReadArgument read{write.nCondId, nullptr, &pPackage};
                    if (pOther->Read(&read, 1, 2000, 0) == 1)
                        pPackage->pfnRelease(pPackage);
                });
                pOther->Close();
                reader.join();
                release();
                break;
            }
            default: { // opened, written to, closed (or not) and released
                if (pOther->Open(&arg)) {
                    DiagRequest request{0xFFFFFFFF, 0, 0x3B, 0, nullptr};
                    WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
                    if (!bBm && pOther->Write(&write, sizeof request, 0) > 0) {
                        PackageBuffer* pPackage = nullptr;
                        ReadArgument read{write.nCondId, nullptr, &pPackage};
                        if (pOther->Read(&read, 1, 50, 0) == 1)
                            pOther->FreePackage(pPackage);
                    }
                    if (rng() % 2)
                        pOther->Close();
                }
                release();
                break;
            }
            }
            ++tally.nChurned;
        }
    };

    // Answers of many packages (type 16, ended by subtype 2) that nobody reads until the
    // whole answer has been sent, past a small receive limit.
    pctest::TempDir floodDir;
    pctest::WriteFile(floodDir / "type_def.def", "h\nh\ntype=16,subtype=2\n");
    auto flooder = [&] {
        constexpr int kIntermediates = 400; // about 50 KB of packages, the limit 16 KiB
        std::vector<uint8_t> frames;
        for (int i = 0; i <= kIntermediates; ++i) {
            std::vector<uint8_t> payload(100, 0x33);
            payload[0] = uint8_t(i);
            payload[1] = uint8_t(i >> 8);
            std::vector<uint8_t> frame =
                pctest::DiagFrame(0, 16, i == kIntermediates ? 2 : 0, payload);
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        while (!bStop) {
            CTcpPeer floodPeer;
            IProtocolChannel* pFlooded = nullptr;
            if (!floodPeer.Start() || !CreateDiagChannel(&pFlooded))
                continue;
            static_cast<CDiagChannel*>(pFlooded)->LoadTypeDef(
                (floodDir / "type_def.def").wstring().c_str());
            pFlooded->SetProperty(0, PROP_RECEIVE_LIMIT, 16 * 1024);
            OpenArgument floodArg = SocketArgument(floodPeer.Port());
            DiagRequest request{0xFFFFFFFF, 0, 16, 0, nullptr};
            WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
            if (pFlooded->Open(&floodArg) && floodPeer.WaitConnected() &&
                pFlooded->Write(&write, sizeof request, 0) > 0 &&
                floodPeer.Send(frames.data(), frames.size())) {
                PackageBuffer* pPackage = nullptr;
                ReadArgument read{write.nCondId, nullptr, &pPackage};
                int nLast = -1, nRead = 0, nGaps = 0;
                while (read.nCondId != -1) {
                    pc::sys::SetThreadError(0);
                    if (pFlooded->Read(&read, 1, 2000, 0) != 1)
                        break;
                    nGaps +=
                        pc::sys::ThreadError() == pc::sys::ErrorCode(pc::sys::ErrorKind::Overrun);
                    const int nIndex = int(pPackage->lpData[8]) | int(pPackage->lpData[9]) << 8;
                    if (nIndex <= nLast)
                        ++tally.nFloodBad;
                    nLast = nIndex;
                    ++nRead;
                    pFlooded->FreePackage(pPackage);
                }
                DWORD dwDropped = 0;
                pFlooded->GetProperty(0, PROP_DROPPED_PACKAGES, &dwDropped);
                if (nLast != kIntermediates || nRead + int(dwDropped) != kIntermediates + 1 ||
                    (dwDropped > 0) != (nGaps > 0))
                    ++tally.nFloodBad;
                ++tally.nFloods;
                tally.nFloodDropped += dwDropped;
                tally.nFloodGaps += uint64_t(nGaps);
            }
            pFlooded->Close();
            ReleaseDiagChannel(pFlooded);
        }
    };

    std::vector<std::thread> threads;
    for (uint8_t byClient = 1; byClient <= 8; ++byClient)
        threads.emplace_back(client, byClient);
    threads.emplace_back(keeper);
    threads.emplace_back(churn);
    threads.emplace_back(flooder);
    while (Clock::now() < deadline)
        pctest::WaitUntil([&] { return Clock::now() >= deadline; }, std::chrono::seconds(1));
    // On a slow machine the soak goes on (within a bound) until each of its rarer cases has
    // been met once, so what it checks does not depend on the machine's speed.
    pctest::WaitUntil([&] { return nCallbackCloses > 0 && tally.nFloods > 0; },
                      std::chrono::seconds(60));
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();
    pChannel->Close();
    ReleaseDiagChannel(pChannel);
    peer.Stop();

    std::printf(
        "soak: %llu writes (%llu failed), %llu answers, %llu reads failed, %llu churned, "
        "%llu unclaimed delivered, %llu closes from a callback; %llu floods, %llu of their "
        "packages dropped, %llu "
        "gaps reported; peer: %llu requests, %llu answered, %llu late, %llu dropped, "
        "%llu corrupted, %llu split, %llu hang-ups, %llu connections\n",
        (unsigned long long)tally.nWrites, (unsigned long long)tally.nWriteFailures,
        (unsigned long long)tally.nAnswers, (unsigned long long)tally.nReadFailures,
        (unsigned long long)tally.nChurned, (unsigned long long)observer.m_nPackages,
        (unsigned long long)nCallbackCloses, (unsigned long long)tally.nFloods,
        (unsigned long long)tally.nFloodDropped, (unsigned long long)tally.nFloodGaps,
        (unsigned long long)peer.Stats().nRequests, (unsigned long long)peer.Stats().nAnswered,
        (unsigned long long)peer.Stats().nLate, (unsigned long long)peer.Stats().nDropped,
        (unsigned long long)peer.Stats().nCorrupted, (unsigned long long)peer.Stats().nSplit,
        (unsigned long long)peer.Stats().nHangUps, (unsigned long long)peer.Stats().nConnections);
    EXPECT_GT(tally.nAnswers.load(), 0u);
    EXPECT_GT(tally.nReadFailures.load(), 0u) << "the peer's faults were met";
    EXPECT_GT(peer.Stats().nHangUps.load(), 0u);
    EXPECT_EQ(tally.nWrongAnswers.load(), 0u);
    EXPECT_EQ(tally.nTwiceAnswered.load(), 0u);
    EXPECT_EQ(tally.nFailuresWithoutReason.load(), 0u);
    EXPECT_GT(nCallbackCloses.load(), 0u) << "no Close from a callback was met";
    EXPECT_GT(tally.nFloods.load(), 0u);
    EXPECT_EQ(tally.nFloodBad.load(), 0u) << "a flooded answer out of order, cut, or a gap unsaid";
    EXPECT_TRUE(pctest::WaitUntil(
        [&] {
            return CBaseChannel::LiveChannels() == nChannels &&
                   CBaseChannel::LiveThreads() == nThreads;
        },
        std::chrono::seconds(20)))
        << CBaseChannel::LiveChannels() - nChannels << " channels, "
        << CBaseChannel::LiveThreads() - nThreads << " threads left";
    EXPECT_EQ(pc::LivePackageBuffers(), nRecords);
    EXPECT_EQ(pc::LiveHeapBlocks(), nHeap);
    EXPECT_EQ(LiveLowerBlocks(), 0u);
}

} // namespace
