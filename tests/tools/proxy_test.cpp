// SPDX-License-Identifier: Apache-2.0
// pchan proxy through real parts: `pchan sim` (or the test itself, over a loopback socket)
// as the device, `pchan proxy` in its own process, and as its clients the library's own
// channels in this process, `pchan monitor`, and raw sockets where a client must misbehave.
// The Python client's share of the crowd is python/tests/test_proxy.py.
#include "childprocess.h"
#include "pcapreader.h"
#include "pchanrun.h"

#include "protochan.h"

#include "support/deadline.h"
#include "support/netsocket.h"
#include "support/tcppeer.h"
#include "support/testutil.h"
#include "wire.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

using namespace pchantest;
namespace fs = std::filesystem;
namespace net = pctest::net;
using devsim::Bytes;
using devsim::EByteOrder;

namespace {

// Bounds a single wait for a log line, a socket read or an observer's package. It is half of
// kRunMs (60000), which bounds the wait for a whole process to end. A wait that is met returns at
// once, so the length costs time only when a test fails.
constexpr uint32_t kWaitMs = 30000;

// `pchan proxy --listen 0 --json` in its own process; its log lines read as they come.
class CProxyRun {
public:
    // Port 0 lets the system pick a free port, so the constructor must read the "listening" line
    // to learn the real one. Its blocking wait also means that a test going on after Ready can
    // connect straight away. The extra arguments come after the fixed ones.
    explicit CProxyRun(const std::vector<std::string>& extra) {
        std::vector<std::string> args = Args({"proxy", "--listen", "0", "--json"});
        args.insert(args.end(), extra.begin(), extra.end());
        if (m_Child.Start(args)) {
            const json listening = Next("listening");
            m_wPort = static_cast<uint16_t>(listening.value("port", 0));
        }
    }

    // m_wPort is set only from the "listening" line, so zero marks a proxy that never got as far
    // as naming a port, for instance because its process did not start.
    bool Ready() const { return m_wPort != 0; }
    uint16_t Port() const { return m_wPort; }
    std::string Tcp() const { return "127.0.0.1:" + std::to_string(m_wPort); }

    // The next log line of this kind that the predicate takes (null when none came in time);
    // the lines passed over are kept for Seen.
    json Next(const std::string& kind, const std::function<bool(const json&)>& pred = {},
              uint32_t dwTimeoutMs = kWaitMs) {
        // One deadline covers the whole search. Each WaitLine gets only the time that is left, so
        // a steady flow of lines of other kinds cannot stretch the wait beyond dwTimeoutMs.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
        std::string line;
        while (m_Child.WaitLine(&line, pctest::MsLeft(deadline))) {
            json object = json::parse(line, nullptr, false);
            if (object.is_discarded())
                continue;
            // The line is kept before it is tested, so Seen holds the match as well as the lines
            // passed over. Next only moves forward: a line one call has skipped cannot be found by
            // a later call, so tests must ask for log lines in the order the proxy writes them.
            m_Seen.push_back(object);
            if (object.value("kind", "") == kind && (!pred || pred(object)))
                return object;
        }
        return json();
    }

    const std::vector<json>& Seen() const { return m_Seen; }

    // Waits for the end: the exit code, its last lines read.
    int End() {
        // The exit is awaited first, then the remaining lines are taken with a zero timeout. They
        // go into m_Seen beside those Next has read, which is where Summary looks, so End must be
        // called before Summary.
        EXPECT_TRUE(m_Child.Wait(kRunMs)) << "the proxy did not end";
        std::string line;
        while (m_Child.WaitLine(&line, 0)) {
            json object = json::parse(line, nullptr, false);
            if (!object.is_discarded())
                m_Seen.push_back(object);
        }
        return m_Child.ExitCode();
    }
    json Summary() {
        // Searches backwards, so the last summary wins. It looks only at lines already read by
        // Next or End and gives a null value when there is none among them.
        for (auto it = m_Seen.rbegin(); it != m_Seen.rend(); ++it) {
            if (it->value("kind", "") == "summary")
                return *it;
        }
        return json();
    }
    std::string Stderr() const { return m_Child.Stderr(); }
    void Interrupt() { m_Child.Interrupt(); }

private:
    CChildProcess m_Child;
    uint16_t m_wPort = 0;
    // Every JSON line read so far, in the order of the output, filled by both Next and End.
    std::vector<json> m_Seen;
};

// A client of the library's own: a Diag or BM channel on the proxy's port, and an observer
// that keeps what no request claimed.
class CLibraryClient : public IProtocolObserver {
public:
    // The channel calls back into this object, which locks m_Mutex and signals m_Changed. Closing
    // in the destructor's body ends that before the members are destroyed, also when a failed
    // assertion leaves the test early.
    ~CLibraryClient() { Close(); }

    // Properties and observer are set before the channel opens, so that the link starts with the
    // right byte order and check mode and no early package is missed. When it returns false after
    // the channel was created, the channel is still held and Close releases it.
    bool Open(uint16_t wPort, bool bBm = false, uint8_t byOrder = ENDIAN_BIG, bool bCrc = false) {
        m_bBm = bBm;
        if (!(bBm ? CreateBmChannel(&m_pChannel) : CreateDiagChannel(&m_pChannel)))
            return false;
        m_pChannel->SetProperty(0, PROP_ENDIAN, byOrder); // headers little-endian to the test
        if (bBm)
            m_pChannel->SetProperty(0, PROP_BM_CHECK_MODE, bCrc ? 1 : 0);
        m_pChannel->AddObserver(this);
        OpenArgument arg{};
        arg.nChannelType = CHANNEL_TYPE_SOCKET;
        arg.dwAddress = 0x7F000001;
        arg.dwPortNum = wPort;
        return m_pChannel->Open(&arg) != FALSE;
    }

    void Close() {
        // Makes a second call harmless: tests close explicitly to end their session with the
        // proxy, and the destructor then calls Close again.
        if (!m_pChannel)
            return;
        m_pChannel->Close();
        // The release function must be the partner of the create function Open used, which is why
        // m_bBm is remembered.
        if (m_bBm)
            ReleaseBmChannel(m_pChannel);
        else
            ReleaseDiagChannel(m_pChannel);
        m_pChannel = nullptr;
    }

    // One request and every package of its answer; false when a package did not come.
    bool Diag(uint32_t dwSn, uint8_t byType, const Bytes& payload, std::vector<Bytes>* pAnswer,
              uint8_t bySubtype = 0, uint32_t dwTimeoutMs = 10000) {
        // The request only points at the payload. That holds because Exchange returns after the
        // last package or a failure, while the caller's payload is still alive. The size field is
        // a WORD, so a payload may have at most 65535 bytes. dwTimeoutMs applies to each package,
        // not to the answer as a whole: three packages may take up to three times as long.
        DiagRequest request{dwSn, static_cast<WORD>(payload.size()), byType, bySubtype,
                            payload.data()};
        return Exchange(&request, sizeof request, pAnswer, dwTimeoutMs);
    }

    bool Bm(uint16_t wType, const Bytes& payload, std::vector<Bytes>* pAnswer) {
        BmRequest request{wType, static_cast<WORD>(payload.size()), payload.data()};
        return Exchange(&request, sizeof request, pAnswer, 10000);
    }

    // Waits until the observer holds a package the predicate takes.
    bool WaitUnsolicited(const std::function<bool(const std::vector<Bytes>&)>& pred,
                         uint32_t dwTimeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // The predicate sees everything gathered since the channel opened and is tested before the
        // first sleep, so packages that came earlier count. It runs with m_Mutex held and must not
        // call Unsolicited, which would lock the same mutex again.
        return m_Changed.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                                  [&] { return pred(m_Unsolicited); });
    }
    std::vector<Bytes> Unsolicited() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Gives a copy made under the lock, so the caller can walk through it while the observer
        // goes on adding packages.
        return m_Unsolicited;
    }
    bool WaitClosed(uint32_t dwTimeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // m_bClosed is never reset, so a close that happened before this call is still reported.
        return m_Changed.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                                  [&] { return m_bClosed; });
    }
    uint8_t LowOrder() const {
        // The starting value is what comes back if the channel leaves dwValue alone, so an order
        // not yet found reads as ENDIAN_DETECT. Only the low byte is given. The channel must
        // exist, so call this between Open and Close.
        DWORD dwValue = ENDIAN_DETECT;
        m_pChannel->GetProperty(0, PROP_ENDIAN, &dwValue);
        return static_cast<uint8_t>(dwValue & 0xFF);
    }

    DWORD OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) override {
        // A package that comes with an event is not looked at, but the observer still has to hand
        // it back through its own release function.
        if (pPackage)
            pPackage->pfnRelease(pPackage);
        // The end of the link can show up as a close by the peer or as a failed read, depending on
        // how the connection went down. WaitClosed takes both.
        if (dwEvent == CHANNEL_EVENT_PEER_CLOSED || dwEvent == CHANNEL_EVENT_READ_ERROR) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bClosed = true;
        }
        m_Changed.notify_all();
        return 0;
    }
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // The bytes are copied out because the package is released just below and its memory
            // must not be touched after that. The inner block gives up the lock before the
            // notification, so a woken waiter does not run into a held mutex.
            m_Unsolicited.emplace_back(pPackage->lpData, pPackage->lpData + pPackage->dwSize);
        }
        pPackage->pfnRelease(pPackage);
        m_Changed.notify_all();
        return 0;
    }

private:
    // The path of both Diag and Bm: the write asks for a condition id, and the reads on that id
    // then collect the answer package by package. On failure pAnswer keeps the packages that came
    // before it, so callers must look at the return value and not only at the size.
    bool Exchange(void* pRequest, DWORD dwSize, std::vector<Bytes>* pAnswer, uint32_t dwTimeoutMs) {
        pAnswer->clear();
        WriteArgument write{WRITE_WITH_CONDITION, -1, pRequest};
        if (m_pChannel->Write(&write, dwSize, 0) == 0)
            return false;
        ReadArgument read{write.nCondId, nullptr, nullptr};
        do {
            PackageBuffer* pPackage = nullptr;
            // The pointer is fresh for every round, so a read that delivers nothing leaves it null
            // and is caught by the check below instead of reusing the package freed in the round
            // before.
            read.ppPackage = &pPackage;
            if (m_pChannel->Read(&read, 1, dwTimeoutMs, 0) != 1 || !pPackage)
                return false;
            pAnswer->emplace_back(pPackage->lpData, pPackage->lpData + pPackage->dwSize);
            m_pChannel->FreePackage(pPackage);
        } while (read.nCondId >= 0);
        return true;
    }

    IProtocolChannel* m_pChannel = nullptr;
    bool m_bBm = false;
    // Guards m_Unsolicited and m_bClosed, which the observer's callbacks write while the test's
    // thread waits for them or copies them.
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Bytes> m_Unsolicited;
    bool m_bClosed = false;
};

// A decoded Diag package's fields (headers little-endian).
struct Diag {
    uint32_t dwSn;
    uint8_t byType, bySubtype;
    Bytes payload;
};

// The header takes eight bytes: sn in bytes 0 to 3, type in byte 6, subtype in byte 7, and the
// payload starts at byte 8. A shorter package gives a Diag of zeros with an empty payload, so the
// caller's comparison fails rather than the read running past the end.
Diag Parse(const Bytes& package) {
    Diag diag{};
    if (package.size() < 8)
        return diag;
    diag.dwSn = devsim::GetU32(package.data(), EByteOrder::Little);
    diag.byType = package[6];
    diag.bySubtype = package[7];
    diag.payload.assign(package.begin() + 8, package.end());
    return diag;
}

Bytes Framed(const Bytes& content) {
    Bytes frame;
    devsim::AppendFrame(frame, content);
    return frame;
}

// Reads from a raw socket until nFrames whole frames have come (or the time is up).
std::vector<Bytes> ReadFrames(net::Socket socket, size_t nFrames) {
    // The deframer lives across the reads, so a frame split between two receives is put together
    // again. The time limit holds for each receive. The result can be longer than nFrames when one
    // receive completes several frames, and shorter when the link ends first, so callers check the
    // size.
    devsim::CDeframer deframer;
    std::vector<Bytes> frames;
    uint8_t aby[4096];
    while (frames.size() < nFrames) {
        const int n = net::ReceiveFor(socket, aby, sizeof aby, kWaitMs);
        if (n <= 0)
            break;
        for (Bytes& frame : deframer.Feed(aby, static_cast<size_t>(n)))
            frames.push_back(std::move(frame));
    }
    return frames;
}

// Builds a package as it travels on the wire, with a big-endian header. That differs from Parse,
// which reads the little-endian headers a library channel hands out, so raw frames in these tests
// are read with ParseDiagPackage and EByteOrder::Big instead.
Bytes DiagFrame(uint32_t dwSn, uint8_t byType, uint8_t bySubtype, const Bytes& payload) {
    devsim::DiagPackage package{dwSn, byType, bySubtype, payload};
    return Framed(devsim::BuildDiagPackage(package, EByteOrder::Big));
}

// One client's run of requests: sn 0, 1, 2, ... (the same in every client), its own
// payload, every tenth of a type with a multi-package answer (type_def.def beside pchan
// ends type 16 with subtype 2); what came back.
struct Answers {
    // answers[i] holds the packages of request i, whose sn is also i.
    std::vector<std::vector<Bytes>> answers;
    int nFailed = 0;
};

Answers Requests(CLibraryClient& client, uint8_t byClient, int nCount) {
    Answers run;
    for (int i = 0; i < nCount; ++i) {
        // Requests 9, 19, 29 and so on are of type 16. With nCount 1000 that makes 100 of them and
        // 900 of type 0x3B.
        const uint8_t byType = i % 10 == 9 ? 16 : 0x3B;
        // The index goes in as two bytes because it can pass 255: request 999 is 0x03E7, so client
        // 1 sends 01 E7 03. No two requests of a test share a payload, which lets an echo prove
        // whose it is.
        const Bytes payload{byClient, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        std::vector<Bytes> answer;
        // The count goes up only when Diag fails, and the third failure ends the run. The first
        // two still store what they got, which keeps the position in the list equal to the sn.
        if (!client.Diag(static_cast<uint32_t>(i), byType, payload, &answer) && ++run.nFailed > 2)
            break; // a proxy that stopped answering fails the test, not its time-outs
        run.answers.push_back(answer);
    }
    return run;
}

void ExpectOwnAnswers(const Answers& run, uint8_t byClient) {
    // A run cut short has fewer entries, and the loop below would not notice. This check is the
    // one that does.
    EXPECT_EQ(run.nFailed, 0);
    for (size_t i = 0; i < run.answers.size(); ++i) {
        const uint8_t byType = i % 10 == 9 ? 16 : 0x3B;
        const std::vector<Bytes>& answer = run.answers[i];
        // Leaves this function at the first answer of the wrong length, so the loop over its parts
        // can rely on the count: one package for 0x3B, three for type 16.
        ASSERT_EQ(answer.size(), byType == 16 ? 3u : 1u) << "client " << int(byClient) << " #" << i;
        for (size_t part = 0; part < answer.size(); ++part) {
            const Diag diag = Parse(answer[part]);
            EXPECT_EQ(diag.dwSn, i); // the asker's own sn, restored
            EXPECT_EQ(diag.byType, byType);
            // The three packages of a type 16 answer must come in order, with subtypes 0, 1 and 2.
            EXPECT_EQ(diag.bySubtype, byType == 16 ? part : 0u);
            // The simulator echoes the payload: it names the asker and the request.
            EXPECT_EQ(diag.payload,
                      (Bytes{byClient, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}))
                << "client " << int(byClient) << " #" << i << " got another's answer";
        }
    }
}

} // namespace

// ---- many clients, one device -----------------------------------------------------

TEST(PchanProxy, ClientsWithClashingSequenceNumbersGetEachTheirOwnAnswers) {
    CSim sim({});
    ASSERT_TRUE(sim.Ready());
    // With two sessions the proxy ends by itself once both clients have come and gone, so both
    // must be closed before End. To the simulator the proxy is one single session.
    CProxyRun proxy({"--tcp", sim.Tcp(), "--sessions", "2", "--stats"});
    ASSERT_TRUE(proxy.Ready());
    CLibraryClient a, b;
    ASSERT_TRUE(a.Open(proxy.Port()));
    ASSERT_TRUE(b.Open(proxy.Port()));
    Answers runA, runB;
    // The second client runs on a thread of its own, so that both have requests with the same sn
    // under way at the same time. The results are checked after the join, when no other thread
    // writes them.
    std::thread other([&] { runB = Requests(b, 2, 1000); });
    runA = Requests(a, 1, 1000);
    other.join();
    ExpectOwnAnswers(runA, 1);
    ExpectOwnAnswers(runB, 2);
    a.Close();
    b.Close();
    EXPECT_EQ(proxy.End(), 0) << proxy.Stderr();
    const json summary = proxy.Summary();
    EXPECT_EQ(summary["requests"], 2000);
    // Counts packages, not requests: each client gets 900 single ones and 100 answers of three, so
    // 1200, and both together 2400.
    EXPECT_EQ(summary["answers"], 2 * (900 + 100 * 3));
    EXPECT_EQ(summary["in_flight"], 0);
    EXPECT_EQ(sim.Summary()["requests"], 2000);
}

// PROTOCHAN_TYPE_DEF names the multi-package table for the proxy as for the library, so an
// answer of a type only that table lists reaches its asker whole.
TEST(PchanProxy, TheTableTypeDefNamesPairsTheAnswers) {
    pctest::TempDir dir;
    const std::string board = (dir / "board.def").string();
    pctest::WriteFile(board, "h\nh\ntype=16,subtype=2\ntype=17,subtype=1\n");
    const std::string table = (dir / "table.def").string();
    pctest::WriteFile(table, "h\nh\ntype=17,subtype=1\n");
    // Must be set before the proxy starts, because a child process takes over the environment as
    // it is at that moment. The library channel in this process runs under the same setting, while
    // the simulator is given its own table on the command line.
    pctest::ScopedEnvironment env("PROTOCHAN_TYPE_DEF", table.c_str());
    CSim sim({"--type-def", board});
    ASSERT_TRUE(sim.Ready());
    CProxyRun proxy({"--tcp", sim.Tcp(), "--sessions", "1", "--stats"});
    ASSERT_TRUE(proxy.Ready());
    CLibraryClient client;
    ASSERT_TRUE(client.Open(proxy.Port()));
    // The board answers type 17 with subtypes 0 and 2, then 1, which ends the answer.
    std::vector<Bytes> answer;
    ASSERT_TRUE(client.Diag(7, 17, Bytes{1}, &answer));
    ASSERT_EQ(answer.size(), 3u);
    for (size_t part = 0; part < answer.size(); ++part)
        EXPECT_EQ(Parse(answer[part]).dwSn, 7u);
    client.Close();
    EXPECT_EQ(proxy.End(), 0) << proxy.Stderr();
    EXPECT_EQ(proxy.Summary()["answers"], 3);
}

TEST(PchanProxy, UnsolicitedPackagesReachEveryClientAndTheMonitor) {
    CSim sim({"--unsolicited", "10", "--unsolicited-type", "0xA5"});
    ASSERT_TRUE(sim.Ready());
    CProxyRun proxy({"--tcp", sim.Tcp(), "--sessions", "2"});
    ASSERT_TRUE(proxy.Ready());
    CChildProcess monitor;
    // The monitor ends by itself after five packages. It is one of the proxy's two sessions and
    // the library client below is the other.
    ASSERT_TRUE(monitor.Start(Args({"monitor", "--tcp", proxy.Tcp(), "--count", "5", "--json"})));
    CLibraryClient client;
    ASSERT_TRUE(client.Open(proxy.Port()));
    const Answers run = Requests(client, 7, 20);
    ExpectOwnAnswers(run, 7);
    // The requester sees the device's unsolicited packages too, and none of its answers.
    ASSERT_TRUE(
        client.WaitUnsolicited([](const std::vector<Bytes>& got) { return got.size() >= 3; }));
    // The requests use types 0x3B and 16, so an answer that strayed to the observer would show up
    // here by its type.
    for (const Bytes& package : client.Unsolicited())
        EXPECT_EQ(Parse(package).byType, 0xA5);
    client.Close();
    ASSERT_TRUE(monitor.Wait(kRunMs));
    EXPECT_EQ(monitor.ExitCode(), 0) << monitor.Stderr();
    const auto packages = OfKind(JsonLines(monitor.Stdout()), "package");
    ASSERT_EQ(packages.size(), 5u);
    for (size_t i = 1; i < packages.size(); ++i) {
        EXPECT_EQ(packages[i]["type"], 0xA5);
        // Strictly rising numbers mean that no package came twice or out of order. The loop starts
        // at 1 because it compares neighbours.
        EXPECT_GT(packages[i]["sn"].get<uint32_t>(), packages[i - 1]["sn"].get<uint32_t>());
    }
    EXPECT_EQ(proxy.End(), 0) << proxy.Stderr();
    sim.Summary();
}

TEST(PchanProxy, BmAnswersGoToTheirAskersAndMarkedPackagesToEveryone) {
    CSim sim({"--protocol", "bm", "--crc", "--marked", "--order", "little"});
    ASSERT_TRUE(sim.Ready());
    CProxyRun proxy({"--tcp", sim.Tcp(), "--protocol", "bm", "--crc", "--order", "little",
                     "--sessions", "2", "--stats"});
    ASSERT_TRUE(proxy.Ready());
    CLibraryClient a, b;
    ASSERT_TRUE(a.Open(proxy.Port(), true, ENDIAN_LITTLE, true));
    ASSERT_TRUE(b.Open(proxy.Port(), true, ENDIAN_LITTLE, true));
    constexpr int kEach = 100;
    // Counts bad answers instead of checking on the spot. Each thread has its own counter, which
    // is read only after the join, so no lock is needed.
    auto run = [](CLibraryClient& client, uint8_t byClient, int* pnBad) {
        for (int i = 0; i < kEach; ++i) {
            const Bytes payload{byClient, static_cast<uint8_t>(i)};
            std::vector<Bytes> answer;
            // The order of the tests matters: the size is checked before answer[0] is touched. The
            // payload starts behind the first four bytes of the package.
            if (!client.Bm(0x0102, payload, &answer) || answer.size() != 1 ||
                Bytes(answer[0].begin() + 4, answer[0].end()) != payload)
                ++*pnBad;
        }
    };
    int nBadA = 0, nBadB = 0;
    std::thread other([&] { run(b, 2, &nBadB); });
    run(a, 1, &nBadA);
    other.join();
    EXPECT_EQ(nBadA, 0);
    EXPECT_EQ(nBadB, 0);
    // A marked package before every answer, to every client: all of them to each.
    for (CLibraryClient* pClient : {&a, &b}) {
        // The two clients make 2 * 100 requests, so 200 marked packages go to each of them, also
        // those set off by the other's requests. They can arrive after the last answer, which is
        // why the test waits for them before it closes the channels.
        EXPECT_TRUE(pClient->WaitUnsolicited(
            [](const std::vector<Bytes>& got) { return got.size() >= 2 * kEach; }));
        for (const Bytes& package : pClient->Unsolicited())
            EXPECT_EQ(devsim::GetU16(package.data(), EByteOrder::Little), 0x00FF);
    }
    a.Close();
    b.Close();
    EXPECT_EQ(proxy.End(), 0) << proxy.Stderr();
    // Each package from the device counts once, however many clients it went to: 200 here, not
    // 400.
    EXPECT_EQ(proxy.Summary()["unsolicited"], 2 * kEach);
    EXPECT_EQ(sim.Summary()["requests"], 2 * kEach);
}

// ---- clients that misbehave -----------------------------------------------------------

TEST(PchanProxy, AClientThatStopsReadingIsDroppedAndNeverStallsTheOthers) {
    CSim sim({});
    ASSERT_TRUE(sim.Ready());
    CProxyRun proxy({"--tcp", sim.Tcp(), "--backlog", "65536", "--sessions", "2"});
    ASSERT_TRUE(proxy.Ready());
    // Sends big requests and reads none of their answers.
    const net::Socket slow = net::ConnectLoopback(proxy.Port(), 0, 4096);
    ASSERT_NE(slow, net::kNoSocket);
    // Waiting for this line before the second client opens makes the slow one client number 1,
    // which the check on the "dropped" line relies on.
    ASSERT_TRUE(proxy.Next("connected").is_object());
    std::atomic<bool> bStop{false};
    std::thread flood([&] {
        // The simulator echoes the payload, so each answer is about 60000 bytes. Once the system's
        // socket buffers are full, two unread answers already exceed the backlog of 65536.
        const Bytes frame = DiagFrame(1, 0x3B, 0, Bytes(60000, 0x55));
        // The flood ends when a send does not get through within 100 ms or when the test says
        // stop. The short limit keeps the join below from waiting long.
        while (!bStop && net::SendAllFor(slow, frame.data(), frame.size(), 100)) {
        }
    });
    CLibraryClient client;
    ASSERT_TRUE(client.Open(proxy.Port()));
    const json dropped = proxy.Next("dropped");
    // Stop and join come before the first assertion that can leave the test. Returning with the
    // thread still joinable would end the whole test program.
    bStop = true;
    flood.join();
    ASSERT_TRUE(dropped.is_object()) << "the client that reads nothing was not dropped";
    EXPECT_EQ(dropped["client"], 1);
    EXPECT_NE(dropped.value("reason", "").find("--backlog 65536"), std::string::npos) << dropped;
    // Its link is closed: what is left to read ends.
    char aby[65536];
    int nGot = 0;
    // Reads away what was already on its way to the client, so that the last return value shows
    // how the link ended.
    while ((nGot = net::ReceiveFor(slow, aby, sizeof aby, kWaitMs)) > 0) {
    }
    EXPECT_TRUE(nGot == 0 || nGot == -2) << nGot;
    net::CloseSocket(slow);
    // The other client was served all along, and still is.
    ExpectOwnAnswers(Requests(client, 3, 50), 3);
    client.Close();
    EXPECT_EQ(proxy.End(), 0) << proxy.Stderr();
    sim.Summary();
}

// The test is the device here, so that the client can go between two packages of one
// answer: the rest of that answer reaches no one, the next unsolicited package everyone.
TEST(PchanProxy, AClientThatHangsUpMidAnswerLosesOnlyItsOwnAnswer) {
    CTcpPeer device;
    ASSERT_TRUE(device.Start());
    CProxyRun proxy(
        {"--tcp", "127.0.0.1:" + std::to_string(device.Port()), "--sessions", "2", "--stats"});
    ASSERT_TRUE(proxy.Ready());
    ASSERT_TRUE(device.WaitConnected());
    CLibraryClient watcher;
    ASSERT_TRUE(watcher.Open(proxy.Port()));
    // Makes the watcher client 1 and so the asker client 2, the number the search for the "closed"
    // line uses below.
    ASSERT_TRUE(proxy.Next("connected").is_object());

    const net::Socket asker = net::ConnectLoopback(proxy.Port());
    ASSERT_NE(asker, net::kNoSocket);
    const Bytes request = DiagFrame(7, 16, 0, {0x42});
    ASSERT_TRUE(net::SendAllFor(asker, request.data(), request.size(), kWaitMs));
    ASSERT_TRUE(device.WaitReceived(request.size()));
    devsim::CDeframer deframer;
    const Bytes received = device.Received();
    const std::vector<Bytes> frames = deframer.Feed(received.data(), received.size());
    ASSERT_EQ(frames.size(), 1u);
    devsim::DiagPackage asked;
    // The proxy puts a number of its own in place of the client's 7. The test, as the device, must
    // answer with asked.dwSn, because that is the number the proxy knows the request by.
    ASSERT_TRUE(devsim::ParseDiagPackage(frames[0], EByteOrder::Big, &asked));
    EXPECT_EQ(asked.byType, 16);
    EXPECT_EQ(asked.payload, Bytes{0x42});

    // The first package of three, with the number the device was given.
    const Bytes first = DiagFrame(asked.dwSn, 16, 0, {0x42});
    ASSERT_TRUE(device.Send(first.data(), first.size()));
    // The first package has to be read before the socket is closed, so that the client really
    // leaves in the middle of its answer and not ahead of it.
    const std::vector<Bytes> answers = ReadFrames(asker, 1);
    ASSERT_EQ(answers.size(), 1u);
    devsim::DiagPackage answer;
    ASSERT_TRUE(devsim::ParseDiagPackage(answers[0], EByteOrder::Big, &answer));
    EXPECT_EQ(answer.dwSn, 7u); // its own number again
    EXPECT_EQ(answer.bySubtype, 0);
    net::CloseSocket(asker);
    // The rest of the answer may be sent only once the proxy has noticed the hang-up. Sent
    // earlier, it could still go to the client and the test would prove nothing. The one request
    // in flight is the one whose final package is still to come.
    const json closed = proxy.Next("closed", [](const json& j) { return j["client"] == 2; });
    ASSERT_TRUE(closed.is_object());
    EXPECT_EQ(closed["in_flight"], 1);

    // The rest of the answer, then a package for everyone.
    Bytes rest = DiagFrame(asked.dwSn, 16, 1, {0x42});
    const Bytes end = DiagFrame(asked.dwSn, 16, 2, {0x42});
    const Bytes unsolicited = DiagFrame(99, 0xA0, 0, {0x01});
    // All three frames go out in one piece, the one for everyone last. When the watcher has got
    // that one, the proxy has already dealt with the two before it, so a stray package would be in
    // the list by then.
    rest.insert(rest.end(), end.begin(), end.end());
    rest.insert(rest.end(), unsolicited.begin(), unsolicited.end());
    ASSERT_TRUE(device.Send(rest.data(), rest.size()));
    ASSERT_TRUE(watcher.WaitUnsolicited([](const std::vector<Bytes>& packages) {
        return !packages.empty() && Parse(packages.back()).byType == 0xA0;
    }));
    for (const Bytes& package : watcher.Unsolicited())
        EXPECT_EQ(Parse(package).byType, 0xA0) << "another's answer reached the watcher";

    // The proxy still serves: the watcher's own request, answered by the test as the device.
    std::vector<Bytes> own;
    bool bAnswered = false;
    // Diag blocks until its answer comes, and that answer is sent by this thread further down, so
    // the request needs a thread of its own.
    std::thread ask([&] { bAnswered = watcher.Diag(5, 0x3B, {0x05}, &own); });
    std::vector<Bytes> requests;
    EXPECT_TRUE(pctest::WaitUntil(
        [&] {
            // Received gives everything since the device started, so the stream is taken apart
            // from the beginning each time. Frame 0 is the asker's request and frame 1 the
            // watcher's.
            const Bytes now = device.Received();
            devsim::CDeframer all;
            requests = all.Feed(now.data(), now.size());
            return requests.size() >= 2;
        },
        std::chrono::milliseconds(kWaitMs)));
    devsim::DiagPackage next;
    if (requests.size() >= 2 && devsim::ParseDiagPackage(requests[1], EByteOrder::Big, &next)) {
        const Bytes reply = DiagFrame(next.dwSn, next.byType, 0, next.payload);
        EXPECT_TRUE(device.Send(reply.data(), reply.size()));
    }
    // Joined before any assertion can return. If no request reached the device, Diag gives up
    // after its own 10 seconds and bAnswered stays false.
    ask.join();
    ASSERT_TRUE(bAnswered);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(Parse(own[0]).dwSn, 5u);
    EXPECT_EQ(Parse(own[0]).payload, Bytes{0x05});
    watcher.Close();
    EXPECT_EQ(proxy.End(), 0) << proxy.Stderr();
    // These are the packages with subtypes 1 and 2, which came after their asker had gone.
    EXPECT_EQ(proxy.Summary()["dropped_packages"], 2);
}

// The test as the device: the nth request the proxy sent it, once it has come.
bool NthRequest(CTcpPeer& device, size_t n, devsim::DiagPackage* pRequest) {
    std::vector<Bytes> frames;
    const bool bCame = pctest::WaitUntil(
        [&] {
            const Bytes received = device.Received();
            devsim::CDeframer deframer;
            frames = deframer.Feed(received.data(), received.size());
            return frames.size() > n;
        },
        std::chrono::milliseconds(kWaitMs));
    return bCame && devsim::ParseDiagPackage(frames[n], EByteOrder::Big, pRequest);
}

// Answers of every kind the Diag channel pairs: a client of the library takes each as the
// answer to its request, so the proxy paired it as the channel does.
TEST(PchanProxy, AnswersOfEveryKindTheChannelPairsReachTheirAsker) {
    CTcpPeer device;
    ASSERT_TRUE(device.Start());
    CProxyRun proxy({"--tcp", "127.0.0.1:" + std::to_string(device.Port()), "--sessions", "1"});
    ASSERT_TRUE(proxy.Ready());
    ASSERT_TRUE(device.WaitConnected());
    CLibraryClient client;
    ASSERT_TRUE(client.Open(proxy.Port()));
    struct Case {
        const char* what;
        uint32_t dwSn;
        uint8_t byType;
        // The device's answer to the request it got, as frames.
        std::function<Bytes(const devsim::DiagPackage&)> answer;
        // What the client must get: sn and type of each package.
        std::vector<std::pair<uint32_t, uint8_t>> expected;
    } cases[] = {
        {"sn and type",
         5,
         0x3B,
         [](const devsim::DiagPackage& r) { return DiagFrame(r.dwSn, 0x3B, 9, {1}); },
         {{5, 0x3B}}},
        {"a request of a type paired by sn alone",
         6,
         212,
         [](const devsim::DiagPackage& r) { return DiagFrame(r.dwSn, 0x20, 0, {2}); },
         {{6, 0x20}}},
        {"an answer of a type paired by sn alone",
         7,
         0x21,
         [](const devsim::DiagPackage& r) { return DiagFrame(r.dwSn, 213, 0, {3}); },
         {{7, 213}}},
        {"a type that keeps no sn: the device's own number passes",
         8,
         254,
         [](const devsim::DiagPackage&) { return DiagFrame(1234, 254, 3, {4}); },
         {{1234, 254}}},
        {"the any-sn answer",
         9,
         0x3C,
         [](const devsim::DiagPackage&) { return DiagFrame(0xFFFFFFFF, 0x3C, 0, {5}); },
         {{0xFFFFFFFF, 0x3C}}},
        {"a multi-package answer",
         10,
         16,
         [](const devsim::DiagPackage& r) {
             // Joins the three frames into a single send. Subtype 2 comes last because it ends an
             // answer of type 16.
             Bytes frames;
             for (uint8_t bySubtype : {0, 1, 2}) {
                 const Bytes frame = DiagFrame(r.dwSn, 16, bySubtype, {6});
                 frames.insert(frames.end(), frame.begin(), frame.end());
             }
             return frames;
         },
         {{10, 16}, {10, 16}, {10, 16}}},
    };
    // Runs on over the cases, because NthRequest counts from the first request of the connection:
    // the case at position 3 is request 3.
    size_t nRequest = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> answer;
        bool bAnswered = false;
        // The client waits on its own thread while this one plays the device. It is joined before
        // the assertions, so a case that fails cannot leave it running.
        std::thread ask([&] { bAnswered = client.Diag(c.dwSn, c.byType, {}, &answer); });
        devsim::DiagPackage request;
        const bool bCame = NthRequest(device, nRequest++, &request);
        if (bCame) {
            EXPECT_EQ(request.byType, c.byType);
            const Bytes frames = c.answer(request);
            EXPECT_TRUE(device.Send(frames.data(), frames.size()));
        }
        ask.join();
        ASSERT_TRUE(bCame);
        ASSERT_TRUE(bAnswered);
        ASSERT_EQ(answer.size(), c.expected.size());
        for (size_t i = 0; i < answer.size(); ++i) {
            // For most cases this is the client's own number, put back by the proxy. The numbers
            // 1234 and 0xFFFFFFFF are not ones the client asked with and must arrive just as the
            // device sent them.
            EXPECT_EQ(Parse(answer[i]).dwSn, c.expected[i].first);
            EXPECT_EQ(Parse(answer[i]).byType, c.expected[i].second);
        }
    }
    // Nothing went astray to the observer.
    EXPECT_TRUE(client.Unsolicited().empty());
    client.Close();
    EXPECT_EQ(proxy.End(), 0) << proxy.Stderr();
}

TEST(PchanProxy, ProbesAndRawModeSwitchesAreAnsweredByTheProxy) {
    CSim sim({});
    ASSERT_TRUE(sim.Ready());
    CProxyRun proxy({"--tcp", sim.Tcp(), "--order", "detect", "--sessions", "1"});
    ASSERT_TRUE(proxy.Ready());
    // The constructor has already read up to the "listening" line, so this finds the "device" line
    // only because the proxy writes it later.
    EXPECT_EQ(proxy.Next("device")["order"], "big-endian"); // the proxy's own probe
    CLibraryClient client;
    ASSERT_TRUE(client.Open(proxy.Port(), false, ENDIAN_DETECT));
    std::vector<Bytes> answer;
    ASSERT_TRUE(client.Diag(0xFFFFFFFF, 0, {}, &answer)); // the library's probe
    // The client was opened with ENDIAN_DETECT, so the order can be asked for only after the
    // probe's answer has come. Getting ENDIAN_BIG shows that the proxy answered in the device's
    // order.
    EXPECT_EQ(client.LowOrder(), ENDIAN_BIG);
    ASSERT_TRUE(client.Diag(0xFFFFFFFF, 0x3B, {0x01}, &answer));
    EXPECT_EQ(Parse(answer.at(0)).payload, Bytes{0x01});
    // Raw mode cannot be shared: refused with a status of 1 and the reason.
    ASSERT_TRUE(client.Diag(0xFFFFFFFF, 0x62, {0x01}, &answer));
    const Diag refusal = Parse(answer.at(0));
    EXPECT_EQ(refusal.byType, 0x62);
    EXPECT_EQ(refusal.bySubtype, 1);
    // Guards the two steps below: the first payload byte is the status, and the text is everything
    // from the second byte on.
    ASSERT_FALSE(refusal.payload.empty());
    EXPECT_EQ(refusal.payload[0], 1);
    const std::string reason(refusal.payload.begin() + 1, refusal.payload.end());
    EXPECT_NE(reason.find("raw mode cannot be shared"), std::string::npos) << reason;
    EXPECT_TRUE(proxy.Next("refused_raw").is_object());
    // Still framed: the next request is answered as before.
    ASSERT_TRUE(client.Diag(0xFFFFFFFF, 0x3B, {0x02}, &answer));
    EXPECT_EQ(Parse(answer.at(0)).payload, Bytes{0x02});
    client.Close();
    EXPECT_EQ(proxy.End(), 0) << proxy.Stderr();
    // The device saw the proxy's probe and the two requests, nothing of the client's own
    // probe or switch.
    EXPECT_EQ(sim.Summary()["requests"], 3);
}

// ---- the device goes away -----------------------------------------------------------

TEST(PchanProxy, TheDeviceHangingUpClosesEveryClientAndEndsTheProxy) {
    // The simulator hangs up after one request. Only the first client sends one, yet the second
    // must be closed as well.
    CSim sim({"--hang-up-after", "1"});
    ASSERT_TRUE(sim.Ready());
    CProxyRun proxy({"--tcp", sim.Tcp()});
    ASSERT_TRUE(proxy.Ready());
    CLibraryClient a, b;
    ASSERT_TRUE(a.Open(proxy.Port()));
    ASSERT_TRUE(b.Open(proxy.Port()));
    std::vector<Bytes> answer;
    EXPECT_TRUE(a.Diag(1, 0x3B, {0x01}, &answer));
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    EXPECT_EQ(proxy.End(), 1);
    EXPECT_NE(proxy.Stderr().find("the device closed the link"), std::string::npos)
        << proxy.Stderr();
    // Looks through the lines End has read, so it has to come after End. The null value it gives
    // when nothing matches fails the assertion below.
    const json gone = [&] {
        for (const json& line : proxy.Seen()) {
            if (line.value("kind", "") == "device" && line.value("event", "") == "gone")
                return line;
        }
        return json();
    }();
    ASSERT_TRUE(gone.is_object());
    EXPECT_EQ(gone["clients"], 2);
    sim.Summary();
}

TEST(PchanProxy, WithReconnectTheProxyWaitsForTheDeviceAndTakesClientsAgain) {
    // Two sessions of the simulator, each hung up after one request: the first serves the first
    // client, the second the client that comes after the reconnect.
    CSim sim({"--hang-up-after", "1"}, 2);
    ASSERT_TRUE(sim.Ready());
    CProxyRun proxy({"--tcp", sim.Tcp(), "--reconnect", "--sessions", "2"});
    ASSERT_TRUE(proxy.Ready());
    CLibraryClient first;
    ASSERT_TRUE(first.Open(proxy.Port()));
    std::vector<Bytes> answer;
    EXPECT_TRUE(first.Diag(1, 0x3B, {0x01}, &answer));
    EXPECT_TRUE(first.WaitClosed());
    // The second client may open only after this line, when the proxy has its device again. Other
    // "device" lines on the way are passed over by the predicate.
    EXPECT_TRUE(
        proxy.Next("device", [](const json& j) { return j["event"] == "back"; }).is_object());
    CLibraryClient second;
    ASSERT_TRUE(second.Open(proxy.Port()));
    EXPECT_TRUE(second.Diag(2, 0x3B, {0x02}, &answer));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(Parse(answer[0]).payload, Bytes{0x02});
    EXPECT_TRUE(second.WaitClosed()); // the simulator hangs up once more
    EXPECT_EQ(proxy.End(), 0) << proxy.Stderr();
    EXPECT_EQ(sim.Summary()["connections"], 2);
}

// ---- who may connect ----------------------------------------------------------------

TEST(PchanProxy, APeerOutsideAllowIsRefusedAndLogged) {
    CSim sim({});
    ASSERT_TRUE(sim.Ready());
    CProxyRun proxy({"--tcp", sim.Tcp(), "--allow", "127.0.0.1/32", "--allow", "10.0.0.0/8",
                     "--sessions", "1"});
    ASSERT_TRUE(proxy.Ready());
    // 127.0.0.2 stands for a machine outside, where the system lets a socket take it.
    const net::Socket outside = net::ConnectLoopback(proxy.Port(), 0x7F000002);
    if (outside != net::kNoSocket) {
        const json refused = proxy.Next("refused");
        ASSERT_TRUE(refused.is_object());
        // A search backwards from position 0 can match only at the very start, so this tests the
        // prefix. The port after the colon is a different one on every run.
        EXPECT_EQ(refused.value("peer", "").rfind("127.0.0.2:", 0), 0u) << refused;
        EXPECT_NE(refused.value("reason", "").find("not in --allow 127.0.0.1/32, 10.0.0.0/8"),
                  std::string::npos)
            << refused;
        char ch = 0;
        EXPECT_TRUE(net::ReceiveFor(outside, &ch, 1, kWaitMs) <= 0) << "the link stayed open";
        net::CloseSocket(outside);
    } else {
        std::printf("127.0.0.2 cannot be bound here: the outside peer is left out\n");
    }
    CLibraryClient inside;
    // The proxy was started for one session. That this client still gets in and is answered shows
    // that the refused peer did not use it up.
    ASSERT_TRUE(inside.Open(proxy.Port()));
    const json connected = proxy.Next("connected");
    ASSERT_TRUE(connected.is_object());
    EXPECT_EQ(connected.value("peer", "").rfind("127.0.0.1:", 0), 0u);
    std::vector<Bytes> answer;
    EXPECT_TRUE(inside.Diag(1, 0x3B, {}, &answer));
    inside.Close();
    EXPECT_EQ(proxy.End(), 0) << proxy.Stderr();
    sim.Summary();
}

TEST(PchanProxy, OnlyTheNetworksOfAllowMayConnect) {
    CSim sim({}, 0);
    ASSERT_TRUE(sim.Ready());
    CProxyRun proxy({"--tcp", sim.Tcp(), "--allow", "192.168.0.0/255.255.0.0", "--duration", "60"});
    ASSERT_TRUE(proxy.Ready());
    const net::Socket peer = net::ConnectLoopback(proxy.Port());
    ASSERT_NE(peer, net::kNoSocket);
    const json refused = proxy.Next("refused");
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused.value("peer", "").rfind("127.0.0.1:", 0), 0u) << refused;
    char ch = 0;
    EXPECT_TRUE(net::ReceiveFor(peer, &ch, 1, kWaitMs) <= 0) << "the link stayed open";
    net::CloseSocket(peer);
    // No client gets in, so nothing but the 60 second limit would end the proxy; the test
    // interrupts it instead. Interrupt kills the process on Windows, so the exit code is not
    // compared.
    proxy.Interrupt();
    proxy.End();
}

// ---- a recorded conversation, replayed ---------------------------------------------

TEST(PchanProxy, AProxyCaptureReplayedGivesTheSameClientsTheSameResults) {
    pctest::TempDir dir;
    const fs::path pcap = dir / "proxy.pcap";
    // Run twice, once against the simulator and once against the recording, so both see the same
    // requests. Both clients close when the lambda returns, which uses up the proxy's two sessions
    // and lets End succeed. A failed assertion in here leaves only the lambda, not the test.
    auto conversation = [](uint16_t wPort, Answers* pRunA, Answers* pRunB) {
        CLibraryClient a, b;
        ASSERT_TRUE(a.Open(wPort, false, ENDIAN_LITTLE));
        ASSERT_TRUE(b.Open(wPort, false, ENDIAN_LITTLE));
        std::thread other([&] { *pRunB = Requests(b, 2, 100); });
        *pRunA = Requests(a, 1, 100);
        other.join();
    };
    Answers recordedA, recordedB;
    {
        CSim sim({"--order", "little"});
        ASSERT_TRUE(sim.Ready());
        CProxyRun proxy(
            {"--tcp", sim.Tcp(), "--order", "little", "--pcap", pcap.string(), "--sessions", "2"});
        ASSERT_TRUE(proxy.Ready());
        conversation(proxy.Port(), &recordedA, &recordedB);
        // The capture is read only after the proxy has ended, when all of it has been written. The
        // block around this part also does away with the first proxy and simulator before the
        // replay begins.
        EXPECT_EQ(proxy.End(), 0) << proxy.Stderr();
        sim.Summary();
    }
    ExpectOwnAnswers(recordedA, 1);
    ExpectOwnAnswers(recordedB, 2);
    // Every record names its client.
    const PcapFile file = ReadPcap(pcap);
    ASSERT_TRUE(file.bOpened) << file.error;
    // Each client makes 100 requests and gets 90 single answers and 10 of three packages: 100 + 90
    // + 30 = 220 records, so 440 for both.
    ASSERT_EQ(file.records.size(), 2u * (100 + 90 + 10 * 3));
    for (const PcapRecord& record : file.records) {
        EXPECT_EQ(record.HeaderLength(), 20);
        EXPECT_TRUE(record.Client() == 1 || record.Client() == 2) << record.Client();
    }

    // The same clients against the recording, through a proxy again.
    CSim replay({"--replay", pcap.string(), "--timing", "fast", "--strict"});
    ASSERT_TRUE(replay.Ready());
    CProxyRun proxy({"--tcp", replay.Tcp(), "--order", "little", "--sessions", "2"});
    ASSERT_TRUE(proxy.Ready());
    Answers replayedA, replayedB;
    conversation(proxy.Port(), &replayedA, &replayedB);
    EXPECT_EQ(proxy.End(), 0) << proxy.Stderr();
    const json summary = replay.Summary();
    // Each of the 2 * 100 requests has to find its counterpart in the recording, although the two
    // clients use the same numbers and may be interleaved differently this time.
    EXPECT_EQ(summary["replay"]["answered"], 200);
    EXPECT_EQ(summary["replay"]["unmatched"], 0);
    // Compares whole packages byte by byte, headers included. That works because both runs use the
    // same sequence numbers and the proxy gives each client its own number back.
    EXPECT_EQ(replayedA.answers, recordedA.answers);
    EXPECT_EQ(replayedB.answers, recordedB.answers);
}
