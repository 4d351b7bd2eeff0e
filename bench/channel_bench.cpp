// SPDX-License-Identifier: Apache-2.0
// A Diag channel over loopback TCP against raw sockets speaking the same frames to the same
// device: the request/response round trip, 8 clients with one request in flight each, and
// what open channels cost; and the same device shared through `pchan proxy` against the
// channel straight to it. The device answers every frame with the same frame (same sn and
// type: a valid response).
//
//     channel_bench [--rounds=N] [--min-time=S] [--channels=N,N...] [--only=PART]
//
// Every round times the channel case and its raw case one after the other, so a change of
// load on the shared machine hits both alike; a ratio is the median over the rounds of the
// two cases' figures in the same round. CPU time is the whole process's (device included,
// for both cases). Ratios also go to the file PC_BENCH_RATIOS names (bench/run.sh).
//
// Built with PC_HOP_PROBES (make bench-hops), the library stamps each hop of a response's
// way and the program prints their histograms instead.
#include "protochan.h"

#ifdef PC_HOP_PROBES
#include "platform/hop_stamps.h"
#endif

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <semaphore>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The steady clock never steps back, so differences between two readings are never negative. Every
// thread here reads the same clock, which lets a stamp made in the device be subtracted from one
// made in a client.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The kernel adds up all threads of the process for this clock, so the device's threads and the
// library's are in the figure along with the caller's.
int64_t ProcessCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Nearest rank on a sorted copy, so the caller's vector keeps its order. Five values at 0.5 give
// index int(0.5 * 4 + 0.5) = 2, the middle one; four values give int(0.5 * 3 + 0.5) = 2, the upper
// of the two middle ones. An empty vector gives 0.
double Percentile(std::vector<double> v, double dFraction) {
    // Without this, size() - 1 below would wrap round to a huge unsigned number.
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(dFraction * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double Median(std::vector<double> v) {
    return Percentile(std::move(v), 0.5);
}

// One row of a rate table: requests/s (median of the rounds), then p50 and p99 in us.
void PrintRateRow(const char* lpszName, const std::vector<double>& rates,
                  const std::vector<double>& latenciesNs) {
    std::printf("%8s %12.0f %10.1f %10.1f\n", lpszName, Median(rates),
                Percentile(latenciesNs, 0.5) / 1e3, Percentile(latenciesNs, 0.99) / 1e3);
}

int ListenLoopback(int nBacklog, uint16_t* pnPort) {
    int nListen = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one at bind; getsockname
    // then reads back which. Several runs can thus go on side by side without agreeing on a port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(nListen, nBacklog);
    ::getsockname(nListen, reinterpret_cast<sockaddr*>(&addr), &len);
    *pnPort = ntohs(addr.sin_port);
    return nListen;
}

// Turns Nagle's algorithm off. Otherwise a small frame could be held back until earlier data is
// acknowledged, and the round trips would measure that delay.
void NoDelay(int nSocket) {
    int nOne = 1;
    ::setsockopt(nSocket, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
}

// Echoes every complete 7E ... 7E frame back, one thread per connection; each connection
// ends when its peer closes.
class CEchoDevice {
public:
    CEchoDevice() {
        // The socket is already listening when the thread starts, so Port() is valid as soon as
        // the constructor returns and a client may connect before the first accept.
        m_nListen = ListenLoopback(64, &m_nPort);
        m_acceptor = std::thread([this] { Accept(); });
    }
    ~CEchoDevice() {
        ::shutdown(m_nListen, SHUT_RDWR);
        ::close(m_nListen);
        // The acceptor has to be gone first, since it is the one that adds to both lists. Then
        // each connection is shut down, which makes its recv return and its thread end. The
        // descriptors are closed only after the joins, so no number can be reused under a thread
        // that still reads from it.
        m_acceptor.join();
        // Serve never takes this mutex, so joining its threads while holding it cannot deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int nConn : m_connections)
            ::shutdown(nConn, SHUT_RDWR);
        for (std::thread& t : m_servers)
            t.join();
        for (int nConn : m_connections)
            ::close(nConn);
    }
    uint16_t Port() const { return m_nPort; }
    // When the device last had a whole frame, and when it last began to send (single link).
    std::atomic<int64_t> m_nGotNs{0}, m_nSentNs{0};

private:
    void Accept() {
        for (;;) {
            // A failing accept ends the thread; this is how the destructor's shutdown of the
            // listening socket stops it.
            int nConn = ::accept(m_nListen, nullptr, nullptr);
            if (nConn < 0)
                return;
            NoDelay(nConn);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.push_back(nConn);
            m_servers.emplace_back([this, nConn] { Serve(nConn); });
        }
    }
    void Serve(int nConn) {
        // Holds the bytes not yet echoed. The loop below moves nStart from frame to frame and
        // leaves nEnd behind the last complete one. With 7E 01 7E 7E 02 received, the first three
        // bytes go back and 7E 02 waits here for the rest of its frame.
        std::vector<uint8_t> pending;
        std::vector<uint8_t> buf(65536);
        for (;;) {
            ssize_t n = ::recv(nConn, buf.data(), buf.size(), 0);
            if (n <= 0)
                return;
            // Taken before the frames are looked for, so the scan counts as the device's own time
            // and not as the way to it.
            const int64_t nGotNs = NowNs();
            pending.insert(pending.end(), buf.data(), buf.data() + n);
            size_t nStart = 0, nEnd = 0;
            for (;;) {
                // A frame needs at least its two flags; 7E 7E with nothing between them already
                // counts as complete.
                if (pending.size() - nStart < 2 || pending[nStart] != 0x7E)
                    break;
                // The search starts one past the opening flag, or it would find that flag itself.
                auto it = std::find(pending.begin() + ptrdiff_t(nStart) + 1, pending.end(), 0x7E);
                if (it == pending.end())
                    break;
                nStart = nEnd = size_t(it - pending.begin()) + 1;
            }
            if (nEnd > 0) {
                // Every complete frame of this read in one send, as a board's link would.
                m_nGotNs.store(nGotNs);
                // Both stamps are stored before the send. A client with one request in flight that
                // has its answer in hand therefore reads the stamps of that very request, not of
                // the one before.
                m_nSentNs.store(NowNs());
                ::send(nConn, pending.data(), nEnd, MSG_NOSIGNAL);
                // Only what was sent is dropped; the start of an unfinished frame moves to the
                // front.
                pending.erase(pending.begin(), pending.begin() + ptrdiff_t(nEnd));
            }
        }
    }
    int m_nListen = -1;
    uint16_t m_nPort = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    // Descriptors stay open in this list until the destructor runs, even when the peer has closed
    // and Serve has returned. They therefore still count as open files of the process.
    std::vector<int> m_connections;
    std::vector<std::thread> m_servers;
};

// A fixed pattern, the same on every run. The flag value 0x7E is replaced: at i = 91, 91 * 7 + 1 =
// 638, which is 0x7E in its low byte, so 0x11 is stored there.
std::vector<uint8_t> Payload(size_t n) {
    std::vector<uint8_t> payload(n);
    for (size_t i = 0; i < n; ++i)
        payload[i] = uint8_t(i * 7 + 1) == 0x7E ? 0x11 : uint8_t(i * 7 + 1);
    return payload;
}

// The frame the channel writes for a request of this payload (sn 0).
std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
    IProtocolPackage* pCodec = nullptr;
    CreateDiagPackage(&pCodec);
    // The length field is a WORD, so a payload may have at most 65535 bytes. The const_cast only
    // satisfies the field's type.
    DiagRequest request{0, WORD(payload.size()), 0x3B, 0, const_cast<uint8_t*>(payload.data())};
    BYTE* pFrame = nullptr;
    DWORD dwFrame = 0;
    pCodec->EncodeData(&request, sizeof request, &pFrame, &dwFrame);
    // The frame is copied out because the encoder's buffer goes back to the codec on the next
    // line, and the codec itself is released after that.
    std::vector<uint8_t> frame(pFrame, pFrame + dwFrame);
    pCodec->FreeBuffer(pFrame);
    ReleaseDiagPackage(pCodec);
    return frame;
}

// Gives an open channel or null; if Open fails, the object already created is released here. The
// caller owns the result and ends it with CloseChannel.
IProtocolChannel* OpenChannel(uint16_t nPort) {
    IProtocolChannel* pChannel = nullptr;
    if (!CreateDiagChannel(&pChannel))
        return nullptr;
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_SOCKET;
    arg.dwAddress = 0x7F000001;
    arg.dwPortNum = nPort;
    if (!pChannel->Open(&arg)) {
        ReleaseDiagChannel(pChannel);
        return nullptr;
    }
    return pChannel;
}

void CloseChannel(IProtocolChannel* pChannel) {
    pChannel->Close();
    ReleaseDiagChannel(pChannel);
}

// One request written and its response read by id; false if none came.
// pnWriteNs, if given, gets how long the Write took.
bool ChannelRoundTrip(IProtocolChannel* pChannel, std::vector<uint8_t>& payload,
                      int64_t* pnWriteNs = nullptr) {
    DiagRequest request{0xFFFFFFFF, WORD(payload.size()), 0x3B, 0, payload.data()};
    // The -1 is only the starting value of nCondId. The Read below uses what the field holds after
    // the Write, which ties it to this request; that is what lets several threads share one
    // channel, each getting its own response.
    WriteArgument write{WRITE_WITH_CONDITION, -1, &request};
    // The clock is read only when the caller asked for the time, so the other runs do not pay for
    // it.
    const int64_t nStart = pnWriteNs ? NowNs() : 0;
    if (pChannel->Write(&write, sizeof request, 0) == 0)
        return false;
    if (pnWriteNs)
        *pnWriteNs = NowNs() - nStart;
    PackageBuffer* pPackage = nullptr;
    ReadArgument read{write.nCondId, nullptr, &pPackage};
    if (pChannel->Read(&read, 1, 2000, 0) != 1)
        return false;
    // A response of another size counts as a failure. For a 256-byte payload the package must have
    // 264 bytes. The result is kept in a variable so that the package is freed in either case.
    const bool bSame = pPackage->dwSize == payload.size() + 8;
    pChannel->FreePackage(pPackage);
    return bSame;
}

// A blocking socket with one request at a time. RoundTrip does not look for flags: it counts
// bytes, relying on the device to echo a frame at the same length. m_back is reused between calls,
// so one object must not serve two threads at once.
class CRawClient {
public:
    explicit CRawClient(uint16_t nPort) {
        m_nSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(nPort);
        m_bOk = ::connect(m_nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        NoDelay(m_nSocket);
    }
    ~CRawClient() { ::close(m_nSocket); }
    bool Ok() const { return m_bOk; }
    int Socket() const { return m_nSocket; }
    bool RoundTrip(const std::vector<uint8_t>& frame, int64_t* pnGotNs = nullptr) {
        // For frames of the same size only the first call allocates; later ones find the room
        // already there, which keeps allocation out of the timed loop.
        m_back.resize(frame.size());
        if (::send(m_nSocket, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
            return false;
        size_t nGot = 0;
        // TCP may deliver the echo in pieces, so reading goes on until the whole length is in.
        // Each recv asks for no more than what is left and cannot write past the buffer. A closed
        // connection (0) and an error (negative) both end it as a failure.
        while (nGot < frame.size()) {
            ssize_t n = ::recv(m_nSocket, m_back.data() + nGot, frame.size() - nGot, 0);
            if (n <= 0)
                return false;
            nGot += size_t(n);
        }
        if (pnGotNs)
            *pnGotNs = NowNs();
        return true;
    }

private:
    int m_nSocket = -1;
    bool m_bOk = false;
    std::vector<uint8_t> m_back;
};

// The raw yardstick of the channel's own shape: client threads share one socket, each
// sends its frame under a lock and waits; one reader thread takes the frames that come
// back and wakes their senders in the order they were sent (the device answers in order).
class CSharedRawClient {
public:
    explicit CSharedRawClient(uint16_t nPort) : m_link(nPort) {
        if (m_link.Ok())
            m_reader = std::thread([this] { ReadLoop(); });
    }
    ~CSharedRawClient() {
        ::shutdown(m_link.Socket(), SHUT_RDWR);
        // The shutdown above makes the reader's recv return, so this join comes to an end. Without
        // a connection no thread was ever started, hence the check. The socket itself is closed
        // later by m_link's destructor, when nobody reads from it any more.
        if (m_reader.joinable())
            m_reader.join();
    }
    bool Ok() const { return m_link.Ok(); }
    bool RoundTrip(const std::vector<uint8_t>& frame) {
        // Lives on this thread's stack while the queue holds its address, so it has to be out of
        // the queue before this function returns.
        Waiter waiter;
        {
            // Held over both the queueing and the send, so that the queue has the same order as
            // the bytes on the wire. If another thread could send in between, the first answer
            // would wake the wrong sender.
            std::lock_guard<std::mutex> lock(m_sendMutex);
            {
                std::lock_guard<std::mutex> queue(m_queueMutex);
                // Checked under the same lock as the push. Once the reader has ended nobody would
                // release a new waiter, and the acquire below would block for good.
                if (m_bEnded)
                    return false;
                // Queued before the send, because the answer can arrive before send has even
                // returned.
                m_waiting.push_back(&waiter);
            }
            if (::send(m_link.Socket(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
                ssize_t(frame.size())) {
                // No answer is to be expected for a frame that did not go out whole, so its waiter
                // is taken back out. It is searched for by address, as the reader may have removed
                // others from the front meanwhile.
                std::lock_guard<std::mutex> queue(m_queueMutex);
                m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), &waiter),
                                m_waiting.end());
                return false;
            }
        }
        // The send lock is already free here, so the other clients can put their requests in
        // flight while this one waits.
        waiter.done.acquire();
        // Still false if the waiter was woken because the connection ended. The semaphore orders
        // the reader's write to this flag before the read here.
        return waiter.bAnswered;
    }

private:
    struct Waiter {
        std::binary_semaphore done{0}; // each sender is woken on its own
        bool bAnswered = false;
    };
    // Runs in the reader thread until the connection ends. It matches answers to senders purely by
    // order and never looks at the contents of a frame.
    void ReadLoop() {
        std::vector<uint8_t> buf(65536);
        // Kept over the recv calls, since a frame may be split between two reads. If 7E 01 7E 7E
        // comes first and 02 7E next, the first read gives one answer and leaves this true, and
        // the second read gives the other.
        bool bInFrame = false;
        for (;;) {
            ssize_t n = ::recv(m_link.Socket(), buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[size_t(i)] != 0x7E)
                    continue;
                // Flags open and close frames in turn: a closing flag is an answer.
                bInFrame = !bInFrame;
                if (!bInFrame)
                    Answer(true);
            }
        }
        // Setting the flag and waking the waiters happen under one lock. A sender is thus either
        // in the queue and released here, or sees m_bEnded and never waits.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_bEnded = true;
        for (Waiter* pWaiter : m_waiting)
            pWaiter->done.release();
        m_waiting.clear();
    }
    void Answer(bool bAnswered) {
        Waiter* pWaiter = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            // A frame that nobody waits for is dropped.
            if (m_waiting.empty())
                return;
            pWaiter = m_waiting.front();
            m_waiting.pop_front();
        }
        // The flag must be set before the release. After the release the sender may return at once
        // and its Waiter is gone, so pWaiter must not be touched again.
        pWaiter->bAnswered = bAnswered;
        pWaiter->done.release();
    }

    CRawClient m_link;
    // m_queueMutex guards m_waiting and m_bEnded and is held only briefly, so the reader can take
    // waiters out even while a sender is blocked in send. Where both are held, m_sendMutex is
    // taken first.
    std::mutex m_sendMutex, m_queueMutex;
    std::deque<Waiter*> m_waiting;
    bool m_bEnded = false;
    std::thread m_reader;
};

struct Options {
    int nRounds = 5;
    // Seconds for each timed run, not for a whole round. With the defaults the round trip part
    // makes 5 rounds of 2 runs, 3 s per payload and about 9 s for its three payloads.
    double dMinTime = 0.3;
    std::vector<int> channelCounts{256, 1024};
    std::string only; // "round", "pipelined", "scale" or "proxy": that part alone
};

// Wall and whole-process CPU nanoseconds per operation of one timed run.
struct Figures {
    double dWallNs = 0, dCpuNs = 0;
};

// Runs op (one operation, false on failure) until dMinTime has passed.
bool TimeRun(double dMinTime, const std::function<bool()>& op, Figures* pFigures) {
    // The operation runs at least once, even for a time of 0, so nOps is never 0 in the divisions.
    // The last operation may run past the limit; the real elapsed time is divided, so that does
    // not distort the figure. On failure pFigures is left as it was.
    const int64_t nStart = NowNs(), nCpuStart = ProcessCpuNs();
    const int64_t nUntil = nStart + int64_t(dMinTime * 1e9);
    int64_t nOps = 0, nNow = nStart;
    do {
        if (!op())
            return false;
        ++nOps;
        nNow = NowNs();
    } while (nNow < nUntil);
    pFigures->dWallNs = double(nNow - nStart) / double(nOps);
    pFigures->dCpuNs = double(ProcessCpuNs() - nCpuStart) / double(nOps);
    return true;
}

void WriteRatio(const char* pszArea, const std::string& measure, double dRatio,
                const char* pszTarget) {
    // With the variable unset or empty nothing is written. Lines are appended, so the parts of one
    // run, and several runs, collect in the same file. The target is written along as text;
    // nothing here compares the ratio with it.
    const char* pszFile = std::getenv("PC_BENCH_RATIOS");
    if (!pszFile || !*pszFile)
        return;
    if (FILE* pOut = std::fopen(pszFile, "a")) {
        std::fprintf(pOut, "%s\t%s\t%.3f\t%s\n", pszArea, measure.c_str(), dRatio, pszTarget);
        std::fclose(pOut);
    }
}

// Used by the round trip, proxy and hop parts alike, so their rows can be set side by side.
const size_t kPayloads[] = {0, 256, 2048};

int RoundTrips(const Options& options) {
    // Declared before the raw client and therefore destroyed after it: the raw socket is closed by
    // the time the device joins its threads.
    CEchoDevice device;
    IProtocolChannel* pChannel = OpenChannel(device.Port());
    CRawClient raw(device.Port());
    if (!pChannel || !raw.Ok()) {
        std::fprintf(stderr, "round trip: cannot open the channel or the raw socket\n");
        return 1;
    }
    std::printf("round trip, Diag over loopback TCP (us per round trip, medians of %d rounds)\n",
                options.nRounds);
    std::printf("%8s %10s %10s %10s %10s %8s %8s\n", "payload", "channel", "raw", "chan cpu",
                "raw cpu", "ratio", "cpu x");
    for (size_t nPayload : kPayloads) {
        std::vector<uint8_t> payload = Payload(nPayload);
        // Encoded once, outside the timed runs, so the raw case's figures hold only the sending
        // and receiving of ready bytes.
        const std::vector<uint8_t> frame = Frame(payload);
        std::vector<double> wall, cpu, ratio, cpuRatio, rawWall, rawCpu;
        auto channelOp = [&] { return ChannelRoundTrip(pChannel, payload); };
        auto rawOp = [&] { return raw.RoundTrip(frame); };
        for (int r = 0; r < options.nRounds; ++r) {
            Figures a, b;
            if (!TimeRun(options.dMinTime, channelOp, &a) ||
                !TimeRun(options.dMinTime, rawOp, &b)) {
                std::fprintf(stderr, "round trip %zu: a response did not come\n", nPayload);
                CloseChannel(pChannel);
                return 1;
            }
            wall.push_back(a.dWallNs);
            cpu.push_back(a.dCpuNs);
            rawWall.push_back(b.dWallNs);
            rawCpu.push_back(b.dCpuNs);
            // The ratio is taken within the round and the median afterwards, so the printed ratio
            // need not equal the quotient of the printed times. Channel times 30, 60, 40 against
            // raw 20, 40, 20 give ratios 1.5, 1.5, 2 and thus 1.5, while the medians 40 and 20
            // would give 2.
            ratio.push_back(a.dWallNs / b.dWallNs);
            cpuRatio.push_back(a.dCpuNs / b.dCpuNs);
        }
        std::printf("%8zu %10.1f %10.1f %10.1f %10.1f %8.2f %8.2f\n", nPayload, Median(wall) / 1e3,
                    Median(rawWall) / 1e3, Median(cpu) / 1e3, Median(rawCpu) / 1e3, Median(ratio),
                    Median(cpuRatio));
        WriteRatio("channel", "round trip " + std::to_string(nPayload) + " B / raw ping-pong",
                   Median(ratio), "<= 1.5");
        WriteRatio("channel", "CPU per round trip " + std::to_string(nPayload) + " B / raw",
                   Median(cpuRatio), "<= 2");
    }
    CloseChannel(pChannel);
    return 0;
}

// Sets the number of threads, raw sockets, payload copies and proxy channels. Several printed
// labels and ratio names have the 8 written out and must be changed along with it.
constexpr int kClients = 8;

// kClients threads, each with one request in flight, for dSeconds; requests per second and
// the latency of each request.
// op(i, &nPartNs) may time a part of its request (the channel: its Write).
bool RunClients(double dSeconds, const std::function<bool(int, int64_t*)>& op, double* pdPerSecond,
                std::vector<double>* pLatencyNs, std::vector<double>* pPartNs) {
    std::atomic<bool> bStop{false}, bFailed{false};
    // One vector per client: each thread appends to its own without a lock, and they are read only
    // after the joins.
    std::vector<std::vector<double>> latencies(kClients), parts(kClients);
    std::vector<std::thread> threads;
    const int64_t nStart = NowNs();
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            while (!bStop.load(std::memory_order_relaxed)) {
                const int64_t t0 = NowNs();
                // Stays 0 if the operation does not time a part, so the parts then hold one zero
                // per request.
                int64_t nPartNs = 0;
                if (!op(i, &nPartNs)) {
                    // Only this client stops; the others go on until the time is up, and the whole
                    // run is then reported as failed.
                    bFailed = true;
                    return;
                }
                latencies[size_t(i)].push_back(double(NowNs() - t0));
                parts[size_t(i)].push_back(double(nPartNs));
            }
        });
    }
    // The main thread only keeps the time; a bounded sleep, not a wait for a thread.
    std::this_thread::sleep_for(std::chrono::duration<double>(dSeconds));
    bStop = true;
    for (std::thread& t : threads)
        t.join();
    // Read after the joins, because each thread still finishes and counts the request it had in
    // flight when bStop was set. The time for those requests belongs in the divisor too.
    const double dElapsed = double(NowNs() - nStart) / 1e9;
    size_t nTotal = 0;
    // Cleared on every call, so after several rounds the caller's latencies are those of the last
    // round, while the rates are collected by the caller over all rounds.
    pLatencyNs->clear();
    pPartNs->clear();
    for (int i = 0; i < kClients; ++i) {
        nTotal += latencies[size_t(i)].size();
        pLatencyNs->insert(pLatencyNs->end(), latencies[size_t(i)].begin(),
                           latencies[size_t(i)].end());
        pPartNs->insert(pPartNs->end(), parts[size_t(i)].begin(), parts[size_t(i)].end());
    }
    *pdPerSecond = double(nTotal) / dElapsed;
    return !bFailed;
}

int Pipelined(const Options& options) {
    CEchoDevice device;
    IProtocolChannel* pChannel = OpenChannel(device.Port());
    std::vector<std::unique_ptr<CRawClient>> raws;
    for (int i = 0; i < kClients; ++i)
        raws.push_back(std::make_unique<CRawClient>(device.Port()));
    if (!pChannel) {
        std::fprintf(stderr, "pipelined: cannot open the channel\n");
        return 1;
    }
    CSharedRawClient shared(device.Port());
    std::vector<uint8_t> payload = Payload(256);
    const std::vector<uint8_t> frame = Frame(payload);
    // A copy for each client, since ChannelRoundTrip hands the channel a pointer to non-const
    // bytes; this way no two threads share a buffer.
    std::vector<std::vector<uint8_t>> payloads(kClients, payload);
    // rawPart only fills the last parameter of RunClients for the raw cases; it receives zeros and
    // is not printed.
    std::vector<double> ratio, sharedRatio, chanRate, rawRate, sharedRate, chanLat, rawLat,
        sharedLat, chanWrite, rawPart;
    for (int r = 0; r < options.nRounds; ++r) {
        double dChan = 0, dRaw = 0, dShared = 0;
        // The three cases run one after another in each round, and the first that fails keeps the
        // rest from starting.
        if (!RunClients(
                options.dMinTime,
                [&](int i, int64_t* pnWriteNs) {
                    return ChannelRoundTrip(pChannel, payloads[size_t(i)], pnWriteNs);
                },
                &dChan, &chanLat, &chanWrite) ||
            !RunClients(
                options.dMinTime,
                [&](int i, int64_t*) { return raws[size_t(i)]->RoundTrip(frame); }, &dRaw, &rawLat,
                &rawPart) ||
            !RunClients(
                options.dMinTime, [&](int, int64_t*) { return shared.RoundTrip(frame); }, &dShared,
                &sharedLat, &rawPart)) {
            std::fprintf(stderr, "pipelined: a response did not come\n");
            CloseChannel(pChannel);
            return 1;
        }
        chanRate.push_back(dChan);
        rawRate.push_back(dRaw);
        sharedRate.push_back(dShared);
        ratio.push_back(dChan / dRaw);
        sharedRatio.push_back(dChan / dShared);
    }
    std::printf("\npipelined: %d client threads, one 256-byte request in flight each; the channel "
                "case on one channel, the raw cases on one shared socket (a reader thread "
                "waking each sender) and on a socket per thread (last round's latencies)\n",
                kClients);
    std::printf("%8s %12s %10s %10s\n", "", "requests/s", "p50 us", "p99 us");
    PrintRateRow("channel", chanRate, chanLat);
    PrintRateRow("raw, 1", sharedRate, sharedLat);
    PrintRateRow("raw, 8", rawRate, rawLat);
    std::printf("channel / raw on one socket: %.2f; / raw on 8 sockets: %.2f\n",
                Median(sharedRatio), Median(ratio));
    std::printf("channel Write alone: p50 %.1f us, p99 %.1f us\n", Percentile(chanWrite, 0.5) / 1e3,
                Percentile(chanWrite, 0.99) / 1e3);
    WriteRatio("channel", "requests/s, 8 clients / raw, one socket", Median(sharedRatio), ">= 0.5");
    // An empty target: the ratio is recorded without a limit beside it.
    WriteRatio("channel", "requests/s, 8 clients / raw, 8 sockets", Median(ratio), "");
    CloseChannel(pChannel);
    return 0;
}

#ifdef PC_PCHAN
// `pchan proxy` in a process of its own in front of the device, on a port it picks; its log
// is read (and dropped) so that it never waits for its standard output.
class CProxyProcess {
public:
    // Starts the program with its standard output on a pipe, reads the port from its first line
    // and leaves the rest to a thread. If a step fails, Port() stays 0, which is what the caller
    // checks.
    explicit CProxyProcess(uint16_t nDevicePort) {
        int an[2];
        if (::pipe(an) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These actions take place in the child only: the pipe's write end becomes its standard
        // output, and the read end, which it has no use for, is closed.
        posix_spawn_file_actions_adddup2(&actions, an[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, an[0]);
        const std::string device = "127.0.0.1:" + std::to_string(nDevicePort);
        const char* apArgs[] = {PC_PCHAN,   "proxy", "--tcp",  device.c_str(),
                                "--listen", "0",     "--json", nullptr};
        const bool bStarted = ::posix_spawn(&m_nPid, PC_PCHAN, &actions, nullptr,
                                            const_cast<char* const*>(apArgs), environ) == 0;
        // After this the parent closes its own copy of the write end. If it stayed open, the log
        // would not reach its end when the proxy exits, and the drain thread could not be joined.
        posix_spawn_file_actions_destroy(&actions);
        ::close(an[1]);
        m_pLog = ::fdopen(an[0], "r");
        if (!bStarted || !m_pLog)
            return;
        char szLine[512];
        // Blocks until the proxy has printed a line or has exited without one. The 7 below is the
        // length of "port": with its quotes and colon, so a line with "port":40123 gives 40123.
        if (std::fgets(szLine, sizeof szLine, m_pLog)) {
            if (const char* p = std::strstr(szLine, "\"port\":"))
                m_nPort = uint16_t(std::atoi(p + 7));
        }
        // Started only after the first line has been read, so that line cannot be swallowed by
        // this thread.
        m_drain = std::thread([this] {
            char szRest[512];
            while (std::fgets(szRest, sizeof szRest, m_pLog)) {
            }
        });
    }
    ~CProxyProcess() {
        // When the pipe could not be made, m_nPid is still -1, and kill with -1 would signal every
        // process this user may signal. Otherwise the proxy is stopped and reaped first; its exit
        // closes the write end, which ends the drain thread.
        if (m_nPid > 0) {
            ::kill(m_nPid, SIGINT);
            int nStatus = 0;
            ::waitpid(m_nPid, &nStatus, 0);
        }
        if (m_drain.joinable())
            m_drain.join();
        // Closed only after the join, since the drain thread reads from this stream.
        if (m_pLog)
            std::fclose(m_pLog);
    }
    uint16_t Port() const { return m_nPort; }
    // The proxy process's CPU time so far.
    int64_t CpuNs() const {
        std::ifstream stat("/proc/" + std::to_string(m_nPid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The last parenthesis is searched for, because the name itself may contain one. If the
        // file cannot be read the text is empty and the result is 0.
        const size_t nAfterName = text.rfind(')');
        if (nAfterName == std::string::npos)
            return 0;
        // Fields 14 and 15 (utime, stime) in clock ticks; the name (2) may hold spaces.
        std::istringstream fields(text.substr(nAfterName + 2));
        std::string field;
        long long nUser = 0, nSystem = 0;
        // Counting starts at 3 because the text now begins with the field right after the name.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                nUser = std::atoll(field.c_str());
            if (i == 15)
                nSystem = std::atoll(field.c_str());
        }
        // At 100 ticks a second one tick is 10,000,000 ns, so a single reading is coarse. It
        // becomes useful spread over many requests: 12 ticks over 3000 round trips are 40 us each.
        return (nUser + nSystem) * (1000000000 / ::sysconf(_SC_CLK_TCK));
    }

private:
    pid_t m_nPid = -1;
    std::FILE* m_pLog = nullptr;
    uint16_t m_nPort = 0;
    std::thread m_drain;
};

// The round trip through the proxy against the channel straight to the same device, and
// 8 programs' worth of clients through it (a channel each) against 8 threads sharing one
// channel to the device, the way one program shares a link.
int ProxyBench(const Options& options) {
    // Declared before the proxy, so on return the proxy is stopped first, while the device it
    // connects to still runs.
    CEchoDevice device;
    CProxyProcess proxy(device.Port());
    IProtocolChannel* pDirect = OpenChannel(device.Port());
    IProtocolChannel* pThrough = proxy.Port() ? OpenChannel(proxy.Port()) : nullptr;
    if (!pDirect || !pThrough) {
        std::fprintf(stderr, "proxy: cannot start pchan proxy (%s) or open the channels\n",
                     PC_PCHAN);
        return 1;
    }
    std::printf("\nthrough pchan proxy, Diag over loopback TCP (us per round trip, medians of %d "
                "rounds; the proxy's CPU is its own process's)\n",
                options.nRounds);
    std::printf("%8s %10s %10s %8s %12s\n", "payload", "proxy", "direct", "ratio", "proxy cpu");
    for (size_t nPayload : kPayloads) {
        std::vector<uint8_t> payload = Payload(nPayload);
        std::vector<double> through, direct, ratio, proxyCpu;
        for (int r = 0; r < options.nRounds; ++r) {
            Figures a, b;
            // TimeRun does not report how many operations it made, so they are counted here for
            // the CPU figure. It makes at least one, so the division below has no zero divisor.
            int64_t nOps = 0;
            const int64_t nCpu0 = proxy.CpuNs();
            if (!TimeRun(
                    options.dMinTime,
                    [&] {
                        ++nOps;
                        return ChannelRoundTrip(pThrough, payload);
                    },
                    &a) ||
                !TimeRun(
                    options.dMinTime, [&] { return ChannelRoundTrip(pDirect, payload); }, &b)) {
                std::fprintf(stderr, "proxy round trip %zu: a response did not come\n", nPayload);
                return 1;
            }
            // The difference spans both runs, but only requests through the proxy are counted.
            // During the second run the proxy has nothing to forward, as pDirect goes straight to
            // the device.
            proxyCpu.push_back(double(proxy.CpuNs() - nCpu0) / double(nOps));
            through.push_back(a.dWallNs);
            direct.push_back(b.dWallNs);
            ratio.push_back(a.dWallNs / b.dWallNs);
        }
        std::printf("%8zu %10.1f %10.1f %8.2f %12.1f\n", nPayload, Median(through) / 1e3,
                    Median(direct) / 1e3, Median(ratio), Median(proxyCpu) / 1e3);
        WriteRatio("proxy", "round trip " + std::to_string(nPayload) + " B / direct", Median(ratio),
                   "");
    }

    std::vector<IProtocolChannel*> clients;
    for (int i = 0; i < kClients; ++i) {
        if (IProtocolChannel* pChannel = OpenChannel(proxy.Port()))
            clients.push_back(pChannel);
    }
    // Client i uses clients[i], so the run needs all of them.
    if (clients.size() != size_t(kClients)) {
        std::fprintf(stderr, "proxy: cannot open %d clients\n", kClients);
        return 1;
    }
    std::vector<std::vector<uint8_t>> payloads(kClients, Payload(256));
    // RunClients wants a place for the partial times; no client here measures any.
    std::vector<double> throughRate, directRate, rateRatio, throughLat, directLat, unused;
    for (int r = 0; r < options.nRounds; ++r) {
        double dThrough = 0, dDirect = 0;
        if (!RunClients(
                options.dMinTime,
                [&](int i, int64_t*) {
                    return ChannelRoundTrip(clients[size_t(i)], payloads[size_t(i)]);
                },
                &dThrough, &throughLat, &unused) ||
            !RunClients(
                options.dMinTime,
                [&](int i, int64_t*) { return ChannelRoundTrip(pDirect, payloads[size_t(i)]); },
                &dDirect, &directLat, &unused)) {
            std::fprintf(stderr, "proxy, 8 clients: a response did not come\n");
            return 1;
        }
        throughRate.push_back(dThrough);
        directRate.push_back(dDirect);
        rateRatio.push_back(dThrough / dDirect);
    }
    std::printf("\n%d clients, one 256-byte request in flight each: through the proxy a channel "
                "each; direct, threads sharing one channel (last round's latencies)\n",
                kClients);
    std::printf("%8s %12s %10s %10s\n", "", "requests/s", "p50 us", "p99 us");
    PrintRateRow("proxy", throughRate, throughLat);
    PrintRateRow("direct", directRate, directLat);
    std::printf("proxy / direct: %.2f\n", Median(rateRatio));
    WriteRatio("proxy", "requests/s, 8 clients / direct, one channel", Median(rateRatio), "");
    // The channels are closed while the proxy and the device are still up; those two end when the
    // function returns.
    for (IProtocolChannel* pChannel : clients)
        CloseChannel(pChannel);
    CloseChannel(pThrough);
    CloseChannel(pDirect);
    return 0;
}
#endif

// Leaves out names beginning with a dot, which covers "." and "..". In /proc/self/fd the
// descriptor of the listing itself is counted too, but that happens on every call and cancels out
// in a difference. A directory that cannot be opened counts as 0.
int CountDir(const char* pszDir) {
    int n = 0;
    if (DIR* pDir = ::opendir(pszDir)) {
        while (dirent* pEntry = ::readdir(pDir))
            n += pEntry->d_name[0] != '.';
        ::closedir(pDir);
    }
    return n;
}

// The second field of statm is the resident size in pages: 500 pages of 4096 bytes are 2000 KiB.
long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long nPages = 0, nResident = 0;
    statm >> nPages >> nResident;
    return nResident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The first field is the whole address space. It also holds memory that is reserved but never
// touched, such as most of a thread's stack, and so can grow far more than the resident size.
long VirtualKiB() {
    std::ifstream statm("/proc/self/statm");
    long nPages = 0;
    statm >> nPages;
    return nPages * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Opens nChannels socket channels to one listening socket (the kernel completes the
// connections up to its backlog; a device thread accepts them) and reports their cost.
int Scale(int nChannels) {
    CEchoDevice device;
    // The base figures are taken when the device already exists, so its listening socket and
    // acceptor thread do not show up as added.
    const int nThreads = CountDir("/proc/self/task"), nFds = CountDir("/proc/self/fd");
    const long nKiB = ResidentKiB(), nVirtKiB = VirtualKiB();
    const int64_t nStart = NowNs();
    std::vector<IProtocolChannel*> channels;
    int nFailedAt = -1;
    for (int i = 0; i < nChannels; ++i) {
        IProtocolChannel* pChannel = OpenChannel(device.Port());
        if (!pChannel) {
            // Stops at the first channel that does not open; the figures below are then those of
            // the ones that did.
            nFailedAt = i;
            break;
        }
        channels.push_back(pChannel);
    }
    // Covers the opening alone, as it is read before the first request goes out.
    const double dOpenMs = double(NowNs() - nStart) / 1e6;
    const int nOpen = int(channels.size());
    // Every channel answers once, so each is really open end to end.
    std::vector<uint8_t> payload = Payload(16);
    // This must come before the counting below. A channel that has its answer has certainly been
    // accepted and given its serving thread, so exactly one device thread and one device socket
    // can be taken off for it.
    int nAnswered = 0;
    for (IProtocolChannel* pChannel : channels)
        nAnswered += ChannelRoundTrip(pChannel, payload);
    // The device's own threads (one per connection) are not the channels'.
    const int nDeviceThreads = nOpen;
    // With 256 channels open and the thread count risen from 3 to 771, 771 - 3 - 256 leaves 512,
    // or 2 threads per channel.
    const int nAddedThreads = CountDir("/proc/self/task") - nThreads - nDeviceThreads;
    const int nAddedFds = CountDir("/proc/self/fd") - nFds - nOpen; // less the device's ends
    // Nothing is subtracted for the device here, unlike for threads and descriptors: its stacks
    // and its 64 KiB buffer per connection are part of the memory figures.
    const long nAddedKiB = ResidentKiB() - nKiB, nAddedVirtKiB = VirtualKiB() - nVirtKiB;
    // The divisor is at least 1, so the row can be printed even if no channel opened.
    std::printf("%8d %6d %8d %9.1f %9.1f %11.0f %12.0f %9.0f\n", nChannels, nOpen, nAnswered,
                double(nAddedThreads) / std::max(nOpen, 1), double(nAddedFds) / std::max(nOpen, 1),
                double(nAddedKiB) / std::max(nOpen, 1), double(nAddedVirtKiB) / std::max(nOpen, 1),
                dOpenMs);
    if (nFailedAt >= 0)
        std::printf("         channel %d did not open: %s\n", nFailedAt, std::strerror(errno));
    for (IProtocolChannel* pChannel : channels)
        CloseChannel(pChannel);
    return nFailedAt >= 0 || nAnswered != nOpen;
}

int Scales(const Options& options) {
    // The limit is worth showing because both ends of every connection are in this process: 1024
    // channels need at least 2048 descriptors.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    std::printf("\nopen socket channels in one process (per channel; the device's threads and "
                "sockets not counted; fd limit %llu)\n",
                static_cast<unsigned long long>(limit.rlim_cur));
    std::printf("%8s %6s %8s %9s %9s %11s %12s %9s\n", "channels", "open", "answered", "threads",
                "fds", "RSS KiB", "virtual KiB", "open ms");
    // A failing count does not stop the following ones; it only makes the result nonzero.
    int nStatus = 0;
    for (int n : options.channelCounts)
        nStatus |= Scale(n);
    return nStatus;
}

#ifdef PC_HOP_PROBES
// Each hop of a response's way, per round trip, as p50 and p99. A block that the lower
// module's reader hands to the channel directly makes no "posted" or "receive thread woken"
// stamp: its hop runs from the read to the decode. Rows come in the order first seen.
int Hops(const Options& options) {
    CEchoDevice device;
    IProtocolChannel* pChannel = OpenChannel(device.Port());
    if (!pChannel)
        return 1;
    struct Row {
        std::string name;
        std::vector<double> ns;
    };
    // Fixed here, so --rounds and --min-time have no effect on this part.
    const int kRounds = 20000;
    // The stamps of a round trip in the order they are made; those marked may be absent.
    struct Point {
        const char* pszName;
        bool bOptional;
    };
    // The order must match the array t below entry by entry. The static_assert there compares only
    // the lengths, and t[5] and t[6] are also used by position.
    const Point points[] = {{"client Write", false},        {"lower write returned", false},
                            {"device has it", false},       {"device sends", false},
                            {"lower reader read", false},   {"posted", true},
                            {"receive thread woken", true}, {"decoded", false},
                            {"filed, Read woken", false},   {"Read returns", false}};
    std::printf("hops of a round trip, us (%d round trips per payload)\n", kRounds);
    for (size_t nPayload : kPayloads) {
        std::vector<uint8_t> payload = Payload(nPayload);
        const std::vector<uint8_t> frame = Frame(payload);
        std::deque<Row> rows; // a row's figures stay where they are as rows are added
        // Finds a row by name or adds it at the end. The reference it returns stays valid as more
        // rows come, since adding at the end of a deque does not move the elements.
        auto rowOf = [&](const std::string& name) -> std::vector<double>& {
            for (Row& row : rows)
                if (row.name == name)
                    return row.ns;
            rows.push_back({name, {}});
            return rows.back().ns;
        };
        std::vector<double> whole;
        int nSkipped = 0, nDirect = 0;
        for (int i = 0; i < kRounds; ++i) {
            // A hop that makes no stamp this time has to read as 0 below, so whatever earlier
            // round trips left is taken out first.
            for (int h = 0; h < pc::kHopCount; ++h)
                pc::TakeHopStamp(pc::Hop(h));
            const int64_t t0 = NowNs();
            if (!ChannelRoundTrip(pChannel, payload))
                return 1;
            const int64_t t9 = NowNs();
            const int64_t t[] = {t0,
                                 pc::TakeHopStamp(pc::kHopLowerWritten),
                                 device.m_nGotNs.load(),
                                 device.m_nSentNs.load(),
                                 pc::TakeHopStamp(pc::kHopReaderRead),
                                 pc::TakeHopStamp(pc::kHopPosted),
                                 pc::TakeHopStamp(pc::kHopRecvWoken),
                                 pc::TakeHopStamp(pc::kHopDecoded),
                                 pc::TakeHopStamp(pc::kHopReadWoken),
                                 t9};
            static_assert(std::size(t) == std::size(points));
            bool bComplete = true;
            // A 0 means the stamp was not made; that is accepted only for the points marked
            // optional.
            for (size_t h = 0; h < std::size(t); ++h)
                bComplete &= t[h] != 0 || points[h].bOptional;
            if (!bComplete) {
                ++nSkipped; // the response came before Read waited
                continue;
            }
            // Neither "posted" nor "receive thread woken" was stamped, so the reader handed this
            // one over itself.
            nDirect += t[5] == 0 && t[6] == 0;
            // The last stamp that is present. Absent ones are stepped over, so a hop may bridge
            // them: without points 5 and 6 the row is "lower reader read -> decoded", t[7] - t[4].
            // The hops of one round trip therefore add up to t9 - t0.
            size_t nFrom = 0;
            for (size_t h = 1; h < std::size(t); ++h) {
                if (t[h] == 0)
                    continue;
                rowOf(std::string(points[nFrom].pszName) + " -> " + points[h].pszName)
                    .push_back(double(t[h] - t[nFrom]));
                nFrom = h;
            }
            whole.push_back(double(t9 - t0));
        }
        // Added after the loop, so this row comes below the hops in the table.
        rowOf("whole round trip") = whole;
        // The device's two stamps are shared by all its connections. They can be used for this
        // socket because the channel has no request in flight meanwhile.
        CRawClient raw(device.Port());
        std::vector<double>& rawSend = rowOf("raw: send -> device has it");
        std::vector<double>& rawBack = rowOf("raw: device sends -> client has it");
        std::vector<double>& rawWhole = rowOf("raw: whole round trip");
        for (int i = 0; i < kRounds; ++i) {
            const int64_t t0 = NowNs();
            int64_t t3 = 0;
            if (!raw.RoundTrip(frame, &t3))
                return 1;
            rawSend.push_back(double(device.m_nGotNs.load() - t0));
            rawBack.push_back(double(t3 - device.m_nSentNs.load()));
            rawWhole.push_back(double(t3 - t0));
        }
        std::printf("\npayload %zu bytes (%d channel round trips left out: the response was "
                    "there before Read waited; %d handed over by the reader directly)\n",
                    nPayload, nSkipped, nDirect);
        std::printf("%-44s %8s %8s\n", "hop", "p50", "p99");
        for (const Row& row : rows)
            std::printf("%-44s %8.1f %8.1f\n", row.name.c_str(), Percentile(row.ns, 0.5) / 1e3,
                        Percentile(row.ns, 0.99) / 1e3);
    }
    (void)options;
    CloseChannel(pChannel);
    return 0;
}
#endif

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) {
            // Text that is not a number gives 0 and is raised to 1, so there is at least one round
            // to take medians of.
            options.nRounds = std::max(1, std::atoi(arg.c_str() + 9));
        } else if (arg.rfind("--min-time=", 0) == 0) {
            options.dMinTime = std::atof(arg.c_str() + 11);
        } else if (arg.rfind("--only=", 0) == 0) {
            options.only = arg.substr(7);
        } else if (arg.rfind("--channels=", 0) == 0) {
            // The given list replaces the default counts instead of adding to them.
            options.channelCounts.clear();
            // Reads "64,256" as 64, skips to the comma, steps over it and reads 256. The step is
            // taken only at a comma, so p never moves past the end of the string.
            for (const char* p = arg.c_str() + 11; *p;) {
                options.channelCounts.push_back(std::atoi(p));
                while (*p && *p != ',')
                    ++p;
                p += *p == ',';
            }
        } else {
            std::fprintf(stderr, "ignored argument: %s\n", arg.c_str());
        }
    }
#ifdef PC_HOP_PROBES
    // In a build with the probes the hops are the default, and the other parts run only when named
    // with --only.
    if (options.only.empty() || options.only == "hops")
        return Hops(options);
#endif
    // A name that matches no part runs nothing, and the program then ends with 0.
    auto wanted = [&](const char* pszPart) {
        return options.only.empty() || options.only == pszPart;
    };
    // Each wanted part runs even if an earlier one failed; the exit status is nonzero if one of
    // them did.
    int nStatus = 0;
    if (wanted("round"))
        nStatus |= RoundTrips(options);
    if (wanted("pipelined"))
        nStatus |= Pipelined(options);
    if (wanted("scale"))
        nStatus |= Scales(options);
#ifdef PC_PCHAN
    if (wanted("proxy"))
        nStatus |= ProxyBench(options);
#endif
    return nStatus;
}
