// SPDX-License-Identifier: Apache-2.0
// The proxy's threads: the main thread opens the device (again, under --reconnect) and
// keeps the time; one I/O thread accepts clients, reads their requests, writes them to
// the device and flushes what clients have not taken yet; the channel's process thread
// routes every package the device sends (the proxy writes without conditions, so every
// package reaches its observer, in the order it came) and sends it on at once where the
// client's link takes it. The route lock guards the clients, the open requests and the
// capture; a client's own lock its queue of bytes; the device lock the channel.
#include "proxy.h"

#include "args.h"
#include "codec.h"
#include "interrupt.h"
#include "output.h"
#include "pairing.h"
#include "platform.h"
#include "proxycapture.h"
#include "tcpserver.h"

#include "wire.h" // devsim's framing, for the two packages a codec frames otherwise

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace pchan {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Shares one device among many TCP clients: Run opens the device and watches for losses and time
// limits while IoLoop serves the links. A Diag request gets a device-wide number before it is
// written, and Route uses that number to find the asker and put its own number back. BM requests
// have no such number, so they go to the device one at a time. A package that matches no request
// goes to the connected clients alike. Where locks nest, the device lock comes before the route
// lock, and the route lock before a client's own.
constexpr unsigned kDiagAnswerTimeoutMs = 10000;
constexpr unsigned kBmAnswerTimeoutMs = 2000;
// Counted from the end of an attempt, so a slow failure does not lead straight into the next one.
constexpr auto kReopenEvery = std::chrono::milliseconds(500);
constexpr unsigned kProbeTimeoutMs = 2000;
// The longest sleep of both the main loop and the I/O loop, so Ctrl-C, the time limits and expired
// Diag requests are noticed up to about this much late.
constexpr int kIdleWaitMs = 100;
// An answer that comes after its request was given up still goes to its asker, if it comes
// within this long.
constexpr auto kLateFor = std::chrono::seconds(60);
// A second bound beside the time: past this many the oldest are forgotten first, so that a silent
// device cannot make the table grow without end.
constexpr size_t kLateKept = 4096;
// How much one client may be read in one turn, so that none starves the others.
constexpr size_t kReadPerTurn = 256 * 1024;
// Requests of one client in flight at once, at most; more wait in its link.
constexpr size_t kMaxInFlight = 1024;

// NextDeviceSn skips this number, so a request forwarded for a client does not carry it. With the
// type kDiagProbe it marks a byte-order probe, both the proxy's own and a client's.
constexpr uint32_t kAnySn = 0xFFFFFFFF;
constexpr uint8_t kDiagProbe = 0;
constexpr uint8_t kDiagNoSn = 254; // and 255: the types that keep no sn
constexpr uint8_t kDiagRaw = 0xFF;
constexpr uint8_t kRawSwitch = 0x62;
constexpr uint8_t kSwitchRequest = 0, kSwitchAnswer = 1;
constexpr uint16_t kBmFlagRun = 0x007E;

const char* const kRawRefusal =
    "raw mode cannot be shared: it turns the device's whole link into bytes that belong to "
    "no request, so no other client's frames or answers could be told apart";

// ---- output ---------------------------------------------------------------------------

class CProxyLog {
public:
    explicit CProxyLog(bool bJson) : m_bJson(bJson), m_Start(Clock::now()) {}

    // The main thread, the I/O thread and the channel's threads all log here, and the lock keeps
    // their lines whole and in order. The fields are taken by value because the JSON form adds two
    // of its own: the time there is in seconds since the log was made, whereas the text form shows
    // the local time of day.
    void Line(const std::string& kind, json fields, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_bJson) {
            fields["kind"] = kind;
            fields["time"] = std::chrono::duration<double>(Clock::now() - m_Start).count();
            PrintJson(fields);
            return;
        }
        PrintLine(Stamp() + " " + text);
    }

private:
    static std::string Stamp() {
        const auto now = std::chrono::system_clock::now();
        const LocalTime local = LocalTimeOf(std::chrono::system_clock::to_time_t(now));
        // The remainder is the part within the second: 1700000000123 ms gives 123.
        const long nMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000);
        char sz[32];
        std::snprintf(sz, sizeof sz, "%02d:%02d:%02d.%03ld", local.nHour, local.nMinute,
                      local.nSecond, nMs);
        return sz;
    }

    bool m_bJson;
    Clock::time_point m_Start;
    std::mutex m_Mutex;
};

std::string Plural(uint64_t n, const char* lpszOne, const char* lpszMany) {
    return std::to_string(n) + " " + (n == 1 ? lpszOne : lpszMany);
}

// ---- clients ---------------------------------------------------------------------------

struct ClientCounts {
    uint64_t nRequests = 0;    // taken from the client
    uint64_t nAnswers = 0;     // answer packages sent to it
    uint64_t nUnsolicited = 0; // packages for every client sent to it
    uint64_t nLocal = 0;       // answered by the proxy itself (probes, raw-mode switches)
    uint64_t nRefused = 0;     // frames of the client's that its decoder refused
};

// One client's link, the bytes it has not taken yet and the decoder of its requests. Any thread
// that routes may call Deliver, while reading, flushing and closing belong to the I/O thread, or
// to the main thread once the I/O thread has ended. A failure found in Deliver is just noted as
// the drop reason; the I/O loop reads it and closes the client.
class CClient {
public:
    CClient(uint32_t dwId, Endpoint peer, std::unique_ptr<CTcpConnection> pConnection)
        : m_dwId(dwId), m_Peer(peer), m_pConnection(std::move(pConnection)) {}

    uint32_t Id() const { return m_dwId; }
    std::string Name() const { return "client " + std::to_string(m_dwId) + " " + m_Peer.Text(); }
    const Endpoint& Peer() const { return m_Peer; }

    // Sends now what the link takes and queues the rest; false when the client is being
    // dropped. *pbWake: the I/O thread must now watch the link for room.
    bool Deliver(const Bytes& frame, size_t nBacklog, bool* pbWake) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Once a reason is set nothing more is taken, so the queue of a client about to be closed
        // stops growing.
        if (!m_pConnection || !m_DropReason.empty())
            return false;
        size_t nSent = 0;
        // A direct send is allowed with an empty queue alone; otherwise this frame would overtake
        // the bytes still waiting and break into the middle of a frame.
        if (m_Queue.empty()) {
            const long n = m_pConnection->Send(frame.data(), frame.size());
            if (n < 0) {
                m_DropReason = "its link failed";
                *pbWake = true;
                return false;
            }
            nSent = static_cast<size_t>(n);
            if (nSent == frame.size())
                return true;
        }
        const bool bWasEmpty = m_Queue.empty();
        // Just the unsent tail is stored: if the link took 600 bytes of a 1000-byte frame, the
        // entry holds the last 400 and m_nFrontSent stays 0.
        m_Queue.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(nSent), frame.end());
        m_nQueued += frame.size() - nSent;
        // The limit itself is still allowed; one byte more drops the client. A slow reader is cut
        // off rather than waited for, since waiting here would hold up the device's packages for
        // the others.
        if (m_nQueued > nBacklog) {
            m_DropReason = "dropped: " + std::to_string(m_nQueued) +
                           " bytes waited to be read, more than --backlog " +
                           std::to_string(nBacklog);
            *pbWake = true;
            return false;
        }
        *pbWake = *pbWake || bWasEmpty;
        return true;
    }

    // On the I/O thread, when the link has room.
    void Flush() {
        // The lock is held for the whole loop, so a Deliver on another thread cannot slip a frame
        // in between the queued ones.
        std::lock_guard<std::mutex> lock(m_Mutex);
        while (m_pConnection && !m_Queue.empty()) {
            Bytes& front = m_Queue.front();
            const long n =
                m_pConnection->Send(front.data() + m_nFrontSent, front.size() - m_nFrontSent);
            if (n < 0) {
                m_DropReason = "its link failed";
                return;
            }
            // The link is full for now. The queue stays as it is, and WantsWrite makes the I/O
            // loop ask for room again.
            if (n == 0)
                return;
            // A frame may leave in several pieces: of 400 bytes, a send of 150 leaves m_nFrontSent
            // at 150, and the next one starts there. The entry is removed when the two sizes meet.
            m_nFrontSent += static_cast<size_t>(n);
            m_nQueued -= static_cast<size_t>(n);
            if (m_nFrontSent == front.size()) {
                m_Queue.pop_front();
                m_nFrontSent = 0;
            }
        }
    }

    bool WantsWrite() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return !m_Queue.empty();
    }
    size_t Backlog() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nQueued;
    }
    std::string DropReason() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_DropReason;
    }
    // Ends the link; nothing is sent after.
    void Disconnect() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_pConnection.reset();
        m_Queue.clear();
        m_nQueued = 0;
    }
    // The I/O thread's: the connection is only reset under the lock, on that thread.
    CTcpConnection* Connection() { return m_pConnection.get(); }

    // The I/O thread's decoder of the client's requests.
    CCodec* Decoder() const { return m_pDecoder.get(); }
    // Set before the client enters the table, with the byte order the device has at that time. A
    // new order needs no new decoder, because the clients are closed when the device goes.
    void SetDecoder(std::unique_ptr<CCodec> pDecoder) { m_pDecoder = std::move(pDecoder); }

    ClientCounts counts; // under the route lock

private:
    const uint32_t m_dwId;
    const Endpoint m_Peer;
    std::mutex m_Mutex;
    std::unique_ptr<CTcpConnection> m_pConnection;
    std::deque<Bytes> m_Queue;
    // How much of the first queue entry has been sent; 0 whenever a new entry becomes the first.
    size_t m_nFrontSent = 0;
    // The unsent bytes over the whole queue, kept as a running sum so that the backlog check need
    // not walk it.
    size_t m_nQueued = 0;
    // Empty while the client is in order. A text that starts with "dropped" makes CloseClient
    // count the client as a slow one, so the wording matters.
    std::string m_DropReason;
    std::unique_ptr<CCodec> m_pDecoder;
};

using ClientPtr = std::shared_ptr<CClient>;

// ---- the proxy ---------------------------------------------------------------------------

class CProxy : public IProtocolObserver {
public:
    explicit CProxy(const ProxyConfig& config)
        : m_Config(config), m_eProtocol(config.device.eProtocol),
          m_Rule(config.device.eProtocol, LoadMultiPackageTable()), m_Open(m_Rule),
          m_Log(config.bJson) {
        // A configured timeout of 0 stands for the protocol's own default: 10000 ms for Diag, 2000
        // ms for BM.
        m_nTimeoutMs = config.nAnswerTimeoutMs != 0     ? config.nAnswerTimeoutMs
                       : m_eProtocol == EProtocol::Diag ? kDiagAnswerTimeoutMs
                                                        : kBmAnswerTimeoutMs;
    }

    int Run();

    DWORD OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) override;
    DWORD OnChannelData(PackageBuffer* pPackage, DWORD dwReserved) override;

private:
    // A Diag request at the device, stored under the number the proxy gave it. The client is kept
    // by id, not by pointer, so an answer for one that has left is recognised by the failed
    // lookup.
    struct Pending {
        uint32_t dwClient;
        uint32_t dwClientSn;
        uint8_t byType;
        // Moved forward by each package of the answer, so it limits the silence between packages,
        // not the length of the whole answer.
        Clock::time_point deadline;
        uint64_t nPackages = 0;
    };
    // What remains of a Diag request after its timeout: enough to check a late answer and to give
    // it back under the asker's own number.
    struct Late {
        uint32_t dwClient;
        uint32_t dwClientSn;
        uint8_t byType;
        Clock::time_point since;
    };
    // A BM request waiting for its turn. It has its own copy of the bytes, because the decoder's
    // package is at hand only during the callback.
    struct BmRequestQueued {
        uint32_t dwClient;
        Bytes package;
    };

    // Main thread.
    // bWait: the first open, which waits for the device up to --wait; a reopen under
    // --reconnect tries once, the loop tries again later.
    bool OpenDevice(std::string* pReason, bool bWait);
    bool ProbeOrder(CSession& session, std::string* pReason);
    void CloseDevice();
    void DeviceGone(const std::string& reason);
    void AwaitDelivery();
    json Stats(std::string* pText);

    // I/O thread.
    void IoLoop();
    void Accept();
    bool Admitted(const Endpoint& peer, std::string* pWhy) const;
    void ReadClient(const ClientPtr& pClient, std::string* pGone);
    void OnRequest(const ClientPtr& pClient, const PackageBuffer& package);
    void OnDiagRequest(const ClientPtr& pClient, const PackageView& view);
    void AnswerLocally(const ClientPtr& pClient, const PackageView& request,
                       const PackageView* pAnswer, uint8_t byType, uint8_t bySubtype,
                       const Bytes& payload);
    void SendNextBm();
    bool WriteToDevice(void* pRequest, DWORD dwSize);
    void CloseClient(const ClientPtr& pClient, const std::string& reason);
    void Expire(Clock::time_point now);
    int NextWaitMs(Clock::time_point now);

    // Under the route lock.
    Bytes FrameForClient(const uint8_t* pPackage, size_t nSize, uint32_t dwSn);
    void DeliverTo(const ClientPtr& pClient, const Bytes& frame);
    uint32_t NextDeviceSn();
    void Route(const uint8_t* pPackage, size_t nSize);
    void RememberLate(uint32_t dwDeviceSn, const Pending& pending, Clock::time_point now);

    // A reference, so the configuration must outlive the proxy; RunProxy keeps both within one
    // call.
    const ProxyConfig& m_Config;
    const EProtocol m_eProtocol;
    CAnswerRule m_Rule;
    unsigned m_nTimeoutMs = 0;

    std::unique_ptr<CTcpListener> m_pListener;
    std::unique_ptr<CPoller> m_pPoller;
    std::thread m_IoThread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bAccepting{false}; // the device is there

    // The device: replaced by the main thread under the exclusive lock, written to by the
    // I/O thread under the shared one.
    std::shared_mutex m_DeviceMutex;
    std::unique_ptr<CSession> m_pDevice;
    uint8_t m_byOrder = ENDIAN_BIG; // the device's, once known

    // The main thread's wake-up: the device went away, or the I/O thread has closed every
    // client as asked.
    std::mutex m_StateMutex;
    std::condition_variable m_StateChanged;
    bool m_bGone = false;         // under m_StateMutex
    std::string m_GoneReason;     // under m_StateMutex
    std::string m_CloseAllReason; // under m_StateMutex: the I/O thread is to close all
    bool m_bCloseAllDone = false; // under m_StateMutex

    // Under the route lock.
    std::mutex m_RouteMutex;
    // Being in this table is what makes a client connected: Route delivers to its entries alone,
    // and CloseClient takes the entry out before it touches the link.
    std::map<uint32_t, ClientPtr> m_Clients;
    // The conditions that answers are matched against, keyed by the device-side number for Diag
    // and by m_nBmKey for BM. It has to change together with m_Pending or m_bBmBusy, under one
    // hold of the lock, or a match would point at a request that is not there.
    COpenRequests m_Open;
    std::unordered_map<uint32_t, Pending> m_Pending; // Diag, by the sn the device sees
    std::unordered_map<uint32_t, Late> m_Late;       // Diag: given up, an answer may still come
    // The numbers in the order they were given up, oldest first. A number may stay here after its
    // late answer has removed it from m_Late.
    std::deque<uint32_t> m_LateOrder;
    uint32_t m_dwNextSn = 0;
    std::deque<BmRequestQueued> m_BmQueue;
    bool m_bBmBusy = false; // a BM request is at the device
    uint32_t m_dwBmClient = 0;
    uint16_t m_wBmType = 0;
    // Counted up for each BM request sent, so that two requests of the same type still have
    // different keys.
    uint64_t m_nBmKey = 0;
    Clock::time_point m_BmDeadline;
    std::unique_ptr<CCodec> m_pEncoder; // frames packages for clients, in the device's order
    Bytes m_ProbeAnswer;                // the device's answer to the proxy's own probe
    CProxyCapture m_Capture;
    uint64_t m_nRequests = 0, m_nAnswers = 0; // of every client served
    uint64_t m_nUnsolicited = 0, m_nOrphaned = 0, m_nLate = 0, m_nGivenUp = 0;
    uint64_t m_nClientsServed = 0, m_nClientsEnded = 0, m_nClientsDropped = 0, m_nRefused = 0;

    // AwaitDelivery adds this to the claimed and dropped packages and compares the sum with what
    // the channel decoded.
    uint64_t m_nRouted = 0;      // packages of this session the observer got
    uint64_t m_nClaimed = 0;     // packages of this session read by condition (the proxy's probe)
    uint32_t m_dwNextClient = 0; // I/O thread
    CProxyLog m_Log;
};

// ---- main thread ---------------------------------------------------------------------

int CProxy::Run() {
    std::string error;
    if (!m_Config.pcap.empty() && !m_Capture.Open(m_Config.pcap, &error)) {
        PrintError(error);
        return 1;
    }
    // The capture, the listener and the poller come before the device, so a bad path or a port in
    // use is reported without the device having been touched.
    m_pListener = ListenOn(m_Config.listen, &error);
    m_pPoller = m_pListener ? MakePoller(&error) : nullptr;
    if (!m_pListener || !m_pPoller) {
        PrintError(error);
        return 1;
    }
    const Endpoint where = m_pListener->Where();
    const ChannelOptions& device = m_Config.device;
    m_Log.Line("listening",
               {{"where", where.Text()},
                {"port", where.wPort},
                {"device", device.link.Describe()},
                {"protocol", ProtocolName(m_eProtocol)}},
               "proxy: " + std::string(ProtocolName(m_eProtocol)) + " device on " +
                   device.link.Describe() + "; listening on " + where.Text() + "; Ctrl-C ends it");

    std::string reason;
    if (!OpenDevice(&reason, true)) {
        if (!m_Config.bReconnect) {
            PrintError(reason);
            return 1;
        }
        m_Log.Line("device", {{"event", "waiting"}, {"reason", reason}},
                   "device: " + reason + "; waiting for it (--reconnect)");
    }
    // The listener is open already, so a client that connects during the first open waits in the
    // system's queue until this thread accepts or refuses it.
    m_IoThread = std::thread([this] { IoLoop(); });

    int nExit = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point nextStats = start + std::chrono::seconds(m_Config.nEverySeconds);
    Clock::time_point nextOpen = start + kReopenEvery;
    for (;;) {
        if (Interrupted())
            break;
        const Clock::time_point now = Clock::now();
        if (m_Config.nSessions != 0) {
            std::lock_guard<std::mutex> lock(m_RouteMutex);
            // The limit counts clients that have ended, not those that connected, so the last one
            // is served to its end.
            if (m_nClientsEnded >= m_Config.nSessions)
                break;
        }
        if (m_Config.nDurationMs != 0 &&
            now - start >= std::chrono::milliseconds(m_Config.nDurationMs))
            break;
        if (m_Config.nEverySeconds != 0 && now >= nextStats) {
            std::string text;
            json stats = Stats(&text);
            m_Log.Line("stats", stats, text);
            // Set from now rather than from the planned moment, so that a long wait for the device
            // is not followed by a burst of overdue lines.
            nextStats = now + std::chrono::seconds(m_Config.nEverySeconds);
        }
        std::string gone;
        {
            std::unique_lock<std::mutex> lock(m_StateMutex);
            // The main loop's pause: it ends early for a lost device, while the other conditions
            // are looked at when it times out.
            m_StateChanged.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs),
                                    [&] { return m_bGone; });
            if (m_bGone) {
                gone = m_GoneReason;
                m_bGone = false;
            }
        }
        // A loss can be reported more than once, or for a session that is already closed; without
        // a device in use the report is taken and ignored.
        if (!gone.empty() && m_bAccepting) {
            // Cleared first, so that newcomers are refused while the device is being taken down.
            // The steps then go in a fixed order: the last packages are routed, the clients are
            // closed, and the session ends after that.
            m_bAccepting = false;
            AwaitDelivery();
            size_t nClients = 0;
            {
                std::lock_guard<std::mutex> lock(m_RouteMutex);
                nClients = m_Clients.size();
            }
            m_Log.Line("device", {{"event", "gone"}, {"reason", gone}, {"clients", nClients}},
                       "device: " + gone + "; closing " + Plural(nClients, "client", "clients"));
            {
                // The I/O thread owns the clients' links: it closes them.
                std::unique_lock<std::mutex> lock(m_StateMutex);
                // The request and its answer go through the state lock: the I/O thread reads the
                // reason, closes the clients, clears it and sets the done flag. The wait gives the
                // lock up, so the woken thread can get in.
                m_CloseAllReason = gone;
                m_bCloseAllDone = false;
                m_pPoller->Wake();
                m_StateChanged.wait(lock, [&] { return m_bCloseAllDone; });
            }
            CloseDevice();
            if (!m_Config.bReconnect) {
                PrintError(gone);
                nExit = 1;
                break;
            }
            m_Log.Line("device", {{"event", "waiting"}},
                       "device: waiting for it to come back (--reconnect)");
            nextOpen = Clock::now() + kReopenEvery;
        }
        // Runs on this thread, so the time limits and Ctrl-C are looked at again after the attempt
        // has returned.
        if (!m_bAccepting && m_Config.bReconnect && Clock::now() >= nextOpen) {
            if (OpenDevice(&reason, false))
                m_Log.Line("device", {{"event", "back"}}, "device: back; taking clients again");
            nextOpen = Clock::now() + kReopenEvery;
        }
    }

    // The flag goes before the wake-up, so the I/O loop finds it when its wait ends. After the
    // join no other thread reads or closes a link, which is what lets this thread call CloseClient
    // itself.
    m_bStop = true;
    m_pPoller->Wake();
    m_IoThread.join();
    std::vector<ClientPtr> clients;
    {
        // A copy is needed: CloseClient takes the route lock itself and removes the client from
        // the table that would otherwise be walked here.
        std::lock_guard<std::mutex> lock(m_RouteMutex);
        for (const auto& entry : m_Clients)
            clients.push_back(entry.second);
    }
    for (const ClientPtr& pClient : clients)
        CloseClient(pClient, "the proxy ends");
    CloseDevice();
    if (m_Config.bStats) {
        std::string text;
        json stats = Stats(&text);
        m_Log.Line("summary", stats, text);
    }
    m_Capture.Close();
    // Asked after the close, so that an error met while finishing the file counts as well and
    // changes the exit code.
    if (!m_Capture.Error().empty()) {
        PrintError(m_Capture.Error());
        nExit = 1;
    }
    return nExit;
}

// Opens a session, learns the byte order if it is not given, and puts the session in place for the
// I/O thread. On false m_pDevice is as before, with the reason in *pReason. The observer is set
// from the start, so packages may be routed before this returns; no client is connected at that
// point.
bool CProxy::OpenDevice(std::string* pReason, bool bWait) {
    auto pSession = std::make_unique<CSession>();
    ChannelOptions options = m_Config.device;
    options.pObserver = this;
    if (!bWait)
        options.link.nWaitMs = 0;
    // The main loop looks at Ctrl-C itself and ends the device's session in order.
    options.bCloseOnInterrupt = false;
    // The channel keeps a copy of what it received just when one of the two captures reads it.
    options.kept.bReceived = m_Capture.IsOpen() || !options.capture.empty();
    options.kept.bSent = false;
    if (!pSession->Open(options, pReason))
        return false;
    {
        std::lock_guard<std::mutex> lock(m_RouteMutex);
        m_Capture.Begin(&pSession->Files(), m_eProtocol, options.byOrder, options.bCrc);
        m_nRouted = m_nClaimed = 0;
    }
    uint8_t byOrder = options.byOrder;
    if (m_eProtocol == EProtocol::Diag && byOrder == ENDIAN_DETECT) {
        if (!ProbeOrder(*pSession, pReason)) {
            pSession->Close();
            std::lock_guard<std::mutex> lock(m_RouteMutex);
            m_Capture.End();
            return false;
        }
        byOrder = pSession->LowOrder();
        m_Log.Line("device", {{"event", "order"}, {"order", OrderName(byOrder)}},
                   std::string("device: byte order ") + OrderName(byOrder) + " (detected)");
    }
    {
        std::lock_guard<std::mutex> lock(m_RouteMutex);
        // Made once the order is settled, because it frames what clients get in that order; Accept
        // reads m_byOrder under the same lock for their decoders.
        m_pEncoder = std::make_unique<CCodec>(m_eProtocol, byOrder, options.bCrc);
        m_byOrder = byOrder;
    }
    {
        // The exclusive lock waits for a write in progress to finish before the pointer changes.
        std::unique_lock<std::shared_mutex> lock(m_DeviceMutex);
        m_pDevice = std::move(pSession);
    }
    {
        // An end the channel reported before it was ours to lose is this session's.
        std::lock_guard<std::mutex> lock(m_StateMutex);
        m_bGone = false;
    }
    // The link's state is asked for after the flag was cleared, so an end reported before that is
    // found again here and not lost.
    DWORD dwState = 0;
    m_pDevice->Channel()->GetProperty(0, PROP_LINK_STATE, &dwState);
    m_bAccepting = true;
    if (dwState != 0)
        DeviceGone(EventName(dwState));
    return true;
}

// The proxy's own byte-order probe; a client's probe is then answered with the device's
// answer to it.
bool CProxy::ProbeOrder(CSession& session, std::string* pReason) {
    DiagRequest probe{kAnySn, 0, kDiagProbe, 0, nullptr};
    // The probe is read by condition, so its answer comes back through Read and does not pass the
    // observer. That is why it is counted as claimed below.
    int32_t nCondId = session.Write(probe);
    Bytes answer;
    // An answer alone is not enough: the session must also have learned the order from it.
    const bool bAnswered = nCondId >= 0 && session.Read(&nCondId, kProbeTimeoutMs, &answer) &&
                           session.LowOrder() != ENDIAN_DETECT;
    if (bAnswered && m_Capture.IsOpen()) {
        // Its two frames as the device's order reads them, then the answer.
        CCodec codec(EProtocol::Diag, ENDIAN_DETECT, false);
        BYTE* pFrame = nullptr;
        DWORD dwFrame = 0;
        std::lock_guard<std::mutex> lock(m_RouteMutex);
        m_Capture.LearnOrder(session.LowOrder());
        if (codec.Valid() &&
            codec->EncodeData(&probe, sizeof probe, &pFrame, &dwFrame) == ENCODE_OK) {
            m_Capture.Request(kClientNone, Bytes(pFrame, pFrame + dwFrame));
            codec->FreeBuffer(pFrame);
        }
        m_Capture.Received(kClientNone);
    }
    if (bAnswered) {
        std::lock_guard<std::mutex> lock(m_RouteMutex);
        m_ProbeAnswer = answer;
        m_nClaimed = 1;
        return true;
    }
    *pReason = "the device did not answer the byte-order probe within " +
               std::to_string(kProbeTimeoutMs) + " ms (give --order big or little)";
    return false;
}

// Ends the session and forgets the requests that were at the device. Safe to call without a
// session, in which case just the tables are cleared.
void CProxy::CloseDevice() {
    std::unique_ptr<CSession> pSession;
    {
        std::unique_lock<std::shared_mutex> lock(m_DeviceMutex);
        // Taken out under the exclusive lock, so a later WriteToDevice finds no device and returns
        // false instead of using a session that is being stopped.
        pSession = std::move(m_pDevice);
    }
    // Stopped with no lock held: the process thread may be waiting for the route lock in
    // OnChannelData and could not end while this thread had it.
    if (pSession)
        pSession->Stop(); // the process thread ends: no package is routed after this
    std::lock_guard<std::mutex> lock(m_RouteMutex);
    m_Capture.End();
    if (pSession)
        pSession->Close(); // its files go
    // Answers belong to the session that was asked, so neither open nor given-up requests are
    // carried into the next one.
    for (const auto& entry : m_Pending)
        m_Open.Close(entry.first);
    m_Pending.clear();
    m_Late.clear();
    m_LateOrder.clear();
    if (m_bBmBusy)
        m_Open.Close(m_nBmKey);
    m_bBmBusy = false;
    m_BmQueue.clear();
}

// What the device sent before it went reaches its clients before they are closed: every
// package decoded is routed (on the process thread, after the end was reported), or was
// read by condition, or dropped at the receive limit.
void CProxy::AwaitDelivery() {
    // Held to keep the session in place; the I/O thread's writes share this lock and can go on
    // meanwhile.
    std::shared_lock<std::shared_mutex> device(m_DeviceMutex);
    if (!m_pDevice)
        return;
    IProtocolChannel* pChannel = m_pDevice->Channel();
    // An upper limit, so that a count that does not come out even cannot stop the shutdown for
    // good.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        DWORD dwDecoded = 0, dwDropped = 0;
        pChannel->GetProperty(0, PROP_DECODE_PACKAGES, &dwDecoded);
        pChannel->GetProperty(0, PROP_DROPPED_PACKAGES, &dwDropped);
        {
            std::lock_guard<std::mutex> lock(m_RouteMutex);
            // With 120 packages decoded, 5 dropped and 1 claimed by the probe, the wait ends when
            // 114 have been routed.
            if (m_nRouted + m_nClaimed + dwDropped >= dwDecoded)
                return;
        }
        if (Clock::now() >= deadline)
            return;
        // Serves as a short sleep; being woken early just brings the next comparison forward.
        std::unique_lock<std::mutex> lock(m_StateMutex);
        m_StateChanged.wait_for(lock, std::chrono::milliseconds(5));
    }
}

// Can be called from any of the proxy's threads, since it just records the loss for the main loop
// to act on. The first reason stands until the main loop has taken it, because later errors are
// often a result of the first.
void CProxy::DeviceGone(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        if (m_bGone)
            return;
        m_bGone = true;
        m_GoneReason = reason;
    }
    m_StateChanged.notify_all();
}

json CProxy::Stats(std::string* pText) {
    // The text and the JSON are filled under one hold of the lock, so both show the same moment.
    std::lock_guard<std::mutex> lock(m_RouteMutex);
    json clients = json::array();
    std::string answers;
    for (const auto& entry : m_Clients) {
        const CClient& client = *entry.second;
        const ClientCounts& counts = client.counts;
        clients.push_back({{"client", client.Id()},
                           {"peer", client.Peer().Text()},
                           {"requests", counts.nRequests},
                           {"answers", counts.nAnswers},
                           {"unsolicited", counts.nUnsolicited},
                           {"local", counts.nLocal},
                           {"backlog", entry.second->Backlog()}});
        answers += (answers.empty() ? "" : ", ") + std::to_string(client.Id()) + ": " +
                   std::to_string(counts.nAnswers);
    }
    // Waiting BM requests count too, as does the single one at the device: 2 queued and 1 sent
    // give 3.
    const size_t nInFlight = m_Pending.size() + m_BmQueue.size() + (m_bBmBusy ? 1 : 0);
    *pText = "stats: " + Plural(m_Clients.size(), "client", "clients") + ", " +
             Plural(nInFlight, "request", "requests") + " in flight" +
             (answers.empty() ? std::string() : "; answers per client " + answers) + "; " +
             std::to_string(m_nUnsolicited) +
             " unsolicited; dropped: " + Plural(m_nClientsDropped, "slow client", "slow clients") +
             ", " + Plural(m_nOrphaned, "package", "packages") + " of gone clients; " +
             Plural(m_nGivenUp, "request", "requests") + " given up, " +
             Plural(m_nLate, "late answer", "late answers") + "; " +
             Plural(m_nClientsServed, "client", "clients") + " served, " +
             Plural(m_nRequests, "request", "requests") + ", " +
             Plural(m_nAnswers, "answer package", "answer packages") + ", " +
             Plural(m_nRefused, "connection", "connections") + " refused";
    return json{{"clients", clients},
                {"connected", m_Clients.size()},
                {"in_flight", nInFlight},
                {"requests", m_nRequests},
                {"answers", m_nAnswers},
                {"unsolicited", m_nUnsolicited},
                {"dropped_clients", m_nClientsDropped},
                {"dropped_packages", m_nOrphaned},
                {"given_up", m_nGivenUp},
                {"late", m_nLate},
                {"served", m_nClientsServed},
                {"refused", m_nRefused}};
}

// ---- the device's side: the channel's threads ----------------------------------------

DWORD CProxy::OnChannelEvent(DWORD dwEvent, PackageBuffer* pPackage) {
    const Arrival event = EventArrival(dwEvent, pPackage);
    // The first three events mean the link is lost, and the main thread takes it down. The next
    // three are logged and leave the session running.
    switch (dwEvent) {
    case CHANNEL_EVENT_PEER_CLOSED:
    case CHANNEL_EVENT_READ_ERROR:
    case CHANNEL_EVENT_WRITE_ERROR:
        DeviceGone(DescribeEvent(event));
        break;
    case CHANNEL_EVENT_OVERRUN:
    case CHANNEL_EVENT_DEVICE:
    case CHANNEL_EVENT_LINK:
        m_Log.Line("device", {{"event", dwEvent}, {"text", DescribeEvent(event)}},
                   "device: " + DescribeEvent(event));
        break;
    default:
        break; // the byte order: the proxy says it when it opens the device
    }
    return 0;
}

DWORD CProxy::OnChannelData(PackageBuffer* pPackage, DWORD) {
    if (!pPackage)
        return 0;
    {
        // Held across the whole routing, so packages are delivered and captured in the order the
        // device sent them, and no client joins or leaves halfway.
        std::lock_guard<std::mutex> lock(m_RouteMutex);
        Route(pPackage->lpData, pPackage->dwSize);
    }
    // The package is the observer's to give back. That comes after Route, which reads straight
    // from its buffer.
    pPackage->pfnRelease(pPackage);
    return 0;
}

// Decides who gets a package, in this order: the asker of an open request, then the asker of a
// Diag request given up earlier, and otherwise the connected clients alike. An answer whose asker
// has left goes to no one. Needs the route lock.
void CProxy::Route(const uint8_t* pPackage, size_t nSize) {
    ++m_nRouted;
    const Clock::time_point now = Clock::now();
    const PairingCond cond = m_Rule.OfAnswer(pPackage, nSize);
    const PackageView view = ViewPackage(m_eProtocol, pPackage, nSize);
    uint64_t nKey = 0;
    bool bEnd = false;
    // On a match nKey names the request and bEnd tells whether this is the last package of its
    // answer.
    if (m_Open.Take(cond, &nKey, &bEnd)) {
        uint32_t dwClient = 0;
        uint32_t dwSn = view.dwSn;
        if (m_eProtocol == EProtocol::Diag) {
            const auto found = m_Pending.find(static_cast<uint32_t>(nKey));
            if (found == m_Pending.end())
                return; // cannot be: a key is open exactly while it is pending
            Pending& pending = found->second;
            dwClient = pending.dwClient;
            // The asker's own number, where the device echoed the one the proxy gave.
            if (view.bHeader && view.dwSn == nKey)
                dwSn = pending.dwClientSn;
            // An answer of many packages may take longer than the timeout in total, as long as no
            // gap between two of them does.
            pending.deadline = now + std::chrono::milliseconds(m_nTimeoutMs);
            ++pending.nPackages;
            // The client and its number were copied above, because the entry they came from ends
            // here.
            if (bEnd)
                m_Pending.erase(found);
        } else {
            dwClient = m_dwBmClient;
            m_bBmBusy = false;
            m_pPoller->Wake(); // the next BM request may go
        }
        const auto client = m_Clients.find(dwClient);
        if (client == m_Clients.end()) {
            // Not passed on as unsolicited, as the others would see an answer to something they
            // did not ask.
            ++m_nOrphaned; // the asker has gone; its answer goes to no one else
            m_Capture.Package(pPackage, nSize, kClientNone);
            return;
        }
        ++client->second->counts.nAnswers;
        ++m_nAnswers;
        DeliverTo(client->second, FrameForClient(pPackage, nSize, dwSn));
        m_Capture.Package(pPackage, nSize, dwClient);
        return;
    }
    if (m_eProtocol == EProtocol::Diag && view.bHeader) {
        // An answer to a request the proxy gave up on goes to its asker, late.
        const auto late = m_Late.find(view.dwSn);
        PairingCond asked;
        if (late != m_Late.end()) {
            asked.dwSn = late->first;
            asked.byType = late->second.byType;
        }
        // A late match has to be certain: the number must be a real one, the type must be one that
        // keeps its number, and the rule must accept the pair. Otherwise the package is treated as
        // unsolicited.
        if (late != m_Late.end() && view.dwSn != kAnySn && cond.byType < kDiagNoSn &&
            m_Rule.Answers(cond, asked)) {
            // Copied before the entry may be erased below. An answer of several packages keeps its
            // entry until the last one, so the rest find the asker too.
            const uint32_t dwClient = late->second.dwClient;
            const uint32_t dwSn = late->second.dwClientSn;
            if (m_Rule.Ends(cond))
                m_Late.erase(late);
            ++m_nLate;
            const auto client = m_Clients.find(dwClient);
            if (client != m_Clients.end()) {
                ++client->second->counts.nAnswers;
                ++m_nAnswers;
                DeliverTo(client->second, FrameForClient(pPackage, nSize, dwSn));
                m_Capture.Package(pPackage, nSize, dwClient);
            } else {
                m_Capture.Package(pPackage, nSize, kClientNone);
            }
            return;
        }
    }
    ++m_nUnsolicited;
    if (!m_Clients.empty()) {
        // Framed once for all receivers, with the number the device gave it, since there is no
        // asker whose number could replace it.
        const Bytes frame = FrameForClient(pPackage, nSize, view.dwSn);
        for (const auto& entry : m_Clients) {
            ++entry.second->counts.nUnsolicited;
            DeliverTo(entry.second, frame);
        }
    }
    m_Capture.Package(pPackage, nSize, m_Clients.empty() ? kClientNone : kClientEvery);
}

// Turns a decoded package into the bytes a client's link carries, with dwSn in place of the
// package's own number. If the device answers request 57 and the asker had called it 3, the client
// sees 3. Uses m_pEncoder, so it needs the route lock.
Bytes CProxy::FrameForClient(const uint8_t* pPackage, size_t nSize, uint32_t dwSn) {
    const PackageView view = ViewPackage(m_eProtocol, pPackage, nSize);
    const devsim::EByteOrder eOrder =
        m_byOrder == ENDIAN_LITTLE ? devsim::EByteOrder::Little : devsim::EByteOrder::Big;
    Bytes frame;
    const uint8_t* pPayload = pPackage + view.nPayloadAt;
    if (m_pEncoder && m_pEncoder->Valid() && view.bHeader &&
        (m_eProtocol == EProtocol::Diag ? view.wType != kDiagRaw && dwSn != kAnySn
                                        : view.wType != kBmFlagRun)) {
        BYTE* pFrame = nullptr;
        DWORD dwFrame = 0;
        // Starts as an error, so that the code below takes over unless the encoder has produced a
        // frame.
        DWORD dwError = ENCODE_NULL_OUTPUT;
        if (m_eProtocol == EProtocol::Diag) {
            DiagRequest request{dwSn, static_cast<WORD>(view.nPayloadSize),
                                static_cast<BYTE>(view.wType), view.bySubtype, pPayload};
            dwError = (*m_pEncoder)->EncodeData(&request, sizeof request, &pFrame, &dwFrame);
        } else {
            BmRequest request{view.wType, static_cast<WORD>(view.nPayloadSize), pPayload};
            dwError = (*m_pEncoder)->EncodeData(&request, sizeof request, &pFrame, &dwFrame);
        }
        if (dwError == ENCODE_OK) {
            // The frame is copied first, because the buffer belongs to the codec and is handed
            // back on the next line.
            frame.assign(pFrame, pFrame + dwFrame);
            (*m_pEncoder)->FreeBuffer(pFrame);
            return frame;
        }
    }
    // What a codec frames otherwise (a Diag package of the raw-data type goes out
    // unframed, one with the sn 0xFFFFFFFF gets the codec's next number, a BM one of the
    // flag-run type goes as flags), and anything without a header, framed as they are.
    Bytes content;
    if (m_eProtocol == EProtocol::Diag && view.bHeader) {
        devsim::PutU32(content, dwSn, eOrder);
        // The length field counts the whole package with its 8 header bytes (4 number, 2 length, 1
        // type, 1 subtype): a payload of 20 bytes gives 28.
        devsim::PutU16(content, static_cast<uint16_t>(nSize), eOrder);
        content.push_back(static_cast<uint8_t>(view.wType));
        content.push_back(view.bySubtype);
        content.insert(content.end(), pPayload, pPayload + view.nPayloadSize);
    } else if (m_eProtocol == EProtocol::Bm && view.bHeader) {
        content = devsim::BuildBmPackage(
            view.wType, Bytes(pPayload, pPayload + view.nPayloadSize), eOrder,
            m_Config.device.bCrc ? devsim::ECheck::Crc16 : devsim::ECheck::Checksum);
    } else {
        content.assign(pPackage, pPackage + nSize);
    }
    devsim::AppendFrame(frame, content);
    return frame;
}

void CProxy::DeliverTo(const ClientPtr& pClient, const Bytes& frame) {
    bool bWake = false;
    // The result is not needed: a client that is to be dropped has its reason noted and asks for
    // the wake-up, and the I/O loop closes it. Closing it here would change the table Route may be
    // walking.
    pClient->Deliver(frame, m_Config.nBacklogBytes, &bWake);
    if (bWake)
        m_pPoller->Wake();
}

// ---- the clients' side: the I/O thread -----------------------------------------------

void CProxy::IoLoop() {
    std::vector<CPoller::Entry> entries;
    std::vector<ClientPtr> polled;
    while (!m_bStop) {
        entries.clear();
        polled.clear();
        // The listener takes the first place, so the client in polled[i] has its result in
        // entries[i + 1]. Both lists must be filled in step.
        entries.push_back({m_pListener->Handle(), kPollRead, 0});
        {
            std::lock_guard<std::mutex> lock(m_RouteMutex);
            // A client with many requests in flight is not read until answers come: its
            // link holds its further requests back.
            std::unordered_map<uint32_t, size_t> inFlight;
            // While the total is below the limit no single client can have reached it, so the
            // counting is skipped in the usual case.
            if (m_Pending.size() + m_BmQueue.size() >= kMaxInFlight) {
                for (const auto& entry : m_Pending)
                    ++inFlight[entry.second.dwClient];
                for (const BmRequestQueued& queued : m_BmQueue)
                    ++inFlight[queued.dwClient];
            }
            for (const auto& entry : m_Clients) {
                CTcpConnection* pConnection = entry.second->Connection();
                if (!pConnection)
                    continue;
                const auto busy = inFlight.find(entry.first);
                // A client that is not read is still watched for hanging up, and for room if it
                // has bytes waiting.
                const bool bRead = busy == inFlight.end() || busy->second < kMaxInFlight;
                entries.push_back(
                    {pConnection->Handle(),
                     (bRead ? kPollRead : 0u) | (entry.second->WantsWrite() ? kPollWrite : 0u), 0});
                // The shared pointer keeps the client alive through this turn, even if it is
                // closed on the way.
                polled.push_back(entry.second);
            }
        }
        // Waits without a lock, so packages can be routed meanwhile. A wake-up makes the loop
        // build its list anew, with writing asked for where a queue has filled.
        m_pPoller->Wait(entries, NextWaitMs(Clock::now()));
        if (m_bStop)
            break;

        std::string closeAll;
        {
            std::lock_guard<std::mutex> lock(m_StateMutex);
            closeAll = m_CloseAllReason;
        }
        if (!closeAll.empty()) {
            std::vector<ClientPtr> all;
            {
                std::lock_guard<std::mutex> lock(m_RouteMutex);
                for (const auto& entry : m_Clients)
                    all.push_back(entry.second);
            }
            for (const ClientPtr& pClient : all)
                CloseClient(pClient, "closed: " + closeAll);
            {
                std::lock_guard<std::mutex> lock(m_StateMutex);
                m_CloseAllReason.clear();
                m_bCloseAllDone = true;
            }
            m_StateChanged.notify_all();
            // The results of this wait belong to clients that are closed now, so the turn starts
            // over.
            continue;
        }

        if (entries[0].nReady & kPollRead)
            Accept();
        for (size_t i = 0; i < polled.size(); ++i) {
            const ClientPtr& pClient = polled[i];
            const unsigned nReady = entries[i + 1].nReady;
            std::string gone;
            // A hang-up leads to a read as well, so that bytes sent before it are still taken and
            // the read itself reports the end.
            if (nReady & (kPollRead | kPollHangUp))
                ReadClient(pClient, &gone);
            if (gone.empty() && (nReady & kPollWrite))
                pClient->Flush();
            // Read after the flush, so a link that failed there, or a backlog exceeded on the
            // channel's thread, closes the client in this same turn.
            if (gone.empty())
                gone = pClient->DropReason();
            if (!gone.empty())
                CloseClient(pClient, gone);
        }
        const Clock::time_point now = Clock::now();
        Expire(now);
        // Route and Expire free the BM slot without sending the next request; this is where it
        // goes out.
        SendNextBm();
    }
}

int CProxy::NextWaitMs(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_RouteMutex);
    if (m_bBmBusy) {
        // The count cuts off parts of a millisecond, so one is added: with 0.4 ms left the wait is
        // 1, not 0, which would spin until the deadline. A deadline 5 ms past gives -4 and is
        // raised to 0.
        const auto nMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_BmDeadline - now).count() + 1;
        return static_cast<int>(std::clamp<long long>(nMs, 0, kIdleWaitMs));
    }
    // Diag deadlines are not looked at here; a request may be given up to about 100 ms after its
    // time.
    return kIdleWaitMs;
}

bool CProxy::Admitted(const Endpoint& peer, std::string* pWhy) const {
    // No rules means that anyone may connect. With rules, one match is enough, and a refusal names
    // them all.
    if (m_Config.allow.empty())
        return true;
    std::string rules;
    for (const AllowRule& rule : m_Config.allow) {
        if (rule.Admits(peer.dwAddress))
            return true;
        rules += (rules.empty() ? "" : ", ") + rule.text;
    }
    *pWhy = "not in --allow " + rules;
    return false;
}

void CProxy::Accept() {
    // Takes all connections that are waiting, until the listener has none left to give.
    for (;;) {
        Endpoint peer;
        std::unique_ptr<CTcpConnection> pConnection = m_pListener->Accept(&peer);
        if (!pConnection)
            return;
        std::string why;
        // The address is tested first, so a peer that is not allowed hears nothing of the device
        // in the log's reason. An empty text means accepted.
        if (Admitted(peer, &why) && !m_bAccepting)
            why = "the device is away";
        if (!why.empty()) {
            {
                std::lock_guard<std::mutex> lock(m_RouteMutex);
                ++m_nRefused;
            }
            m_Log.Line("refused", {{"peer", peer.Text()}, {"reason", why}},
                       "refused " + peer.Text() + ": " + why);
            continue; // the connection closes here
        }
        // Ids count up from 1 and are not given out again when a client leaves, so an old request
        // cannot be taken for a newcomer's.
        auto pClient = std::make_shared<CClient>(++m_dwNextClient, peer, std::move(pConnection));
        {
            std::lock_guard<std::mutex> lock(m_RouteMutex);
            pClient->SetDecoder(
                std::make_unique<CCodec>(m_eProtocol, m_byOrder, m_Config.device.bCrc));
            m_Clients[pClient->Id()] = pClient;
            ++m_nClientsServed;
        }
        m_Log.Line("connected", {{"client", pClient->Id()}, {"peer", peer.Text()}},
                   pClient->Name() + ": connected");
    }
}

// Reads what the link has, up to the share for one turn, and hands each decoded request to
// OnRequest before the next read. *pGone stays empty unless the link has ended.
void CProxy::ReadClient(const ClientPtr& pClient, std::string* pGone) {
    uint8_t abyBuffer[16 * 1024];
    CCodec* pDecoder = pClient->Decoder();
    // With the 16 KiB buffer, 16 full reads make up the 256 KiB share; what is left is found by
    // the next wait.
    for (size_t nTaken = 0; nTaken < kReadPerTurn;) {
        CTcpConnection* pConnection = pClient->Connection();
        if (!pConnection)
            return;
        const long n = pConnection->Receive(abyBuffer, sizeof abyBuffer);
        // The results differ in meaning: -1 is nothing to read for now, 0 the peer's orderly end,
        // and other negative values a failed link.
        if (n == -1)
            return;
        if (n == 0) {
            *pGone = "hung up";
            return;
        }
        if (n < 0) {
            *pGone = "its link failed";
            return;
        }
        nTaken += static_cast<size_t>(n);
        if (!pDecoder)
            continue;
        const CCodec::Decoded decoded =
            pDecoder->Decode(abyBuffer, static_cast<size_t>(n),
                             [&](const PackageBuffer& package) { OnRequest(pClient, package); });
        // A frame that yielded no package was refused by the decoder: 5 frames and 3 packages add
        // 2.
        if (decoded.nFrames > decoded.nPackages) {
            std::lock_guard<std::mutex> lock(m_RouteMutex);
            pClient->counts.nRefused += decoded.nFrames - decoded.nPackages;
        }
    }
}

void CProxy::OnRequest(const ClientPtr& pClient, const PackageBuffer& package) {
    {
        std::lock_guard<std::mutex> lock(m_RouteMutex);
        // Counted before the request is looked at, so probes and raw-mode switches the proxy
        // answers itself are included.
        ++pClient->counts.nRequests;
        ++m_nRequests;
    }
    const PackageView view = ViewPackage(m_eProtocol, package.lpData, package.dwSize);
    if (m_eProtocol == EProtocol::Diag) {
        OnDiagRequest(pClient, view);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_RouteMutex);
        // Queued even when the device is free, so that requests of different clients keep the
        // order in which they were read.
        m_BmQueue.push_back(BmRequestQueued{pClient->Id(), view.bytes});
    }
    SendNextBm();
}

void CProxy::OnDiagRequest(const ClientPtr& pClient, const PackageView& view) {
    // Raw data goes out without a header: the channel cannot frame it for the device.
    if (!view.bHeader || view.wType == kDiagRaw)
        return;
    if (view.wType == kDiagProbe && view.dwSn == kAnySn) {
        // A byte-order probe (the library sends its probe so): the proxy knows the order.
        PackageView answer;
        {
            std::lock_guard<std::mutex> lock(m_RouteMutex);
            // Empty when the order was configured and no probe was sent; the client then gets its
            // own payload and subtype back as the answer.
            if (!m_ProbeAnswer.empty())
                answer = ViewPackage(EProtocol::Diag, m_ProbeAnswer.data(), m_ProbeAnswer.size());
        }
        AnswerLocally(pClient, view, answer.bHeader ? &answer : nullptr, kDiagProbe, view.bySubtype,
                      Bytes(view.bytes.begin() + static_cast<std::ptrdiff_t>(view.nPayloadAt),
                            view.bytes.end()));
        return;
    }
    if (view.wType == kRawSwitch && view.bySubtype == kSwitchRequest) {
        // Switching raw mode off is confirmed, as it is never on: a first payload byte of 0 is
        // answered with 0. Another value, or no payload, is answered with 1 and the reason for the
        // refusal.
        const bool bOff = view.nPayloadSize >= 1 && view.bytes[view.nPayloadAt] == 0;
        Bytes payload{static_cast<uint8_t>(bOff ? 0 : 1)};
        if (!bOff) {
            payload.insert(payload.end(), kRawRefusal, kRawRefusal + std::strlen(kRawRefusal));
            m_Log.Line("refused_raw", {{"client", pClient->Id()}, {"reason", kRawRefusal}},
                       pClient->Name() + ": raw mode refused: " + kRawRefusal);
        }
        AnswerLocally(pClient, view, nullptr, kRawSwitch, kSwitchAnswer, payload);
        return;
    }
    const Clock::time_point now = Clock::now();
    uint32_t dwSn = 0;
    {
        // The request is entered before it is written, since the answer may come on the channel's
        // thread before the write returns and would then pass for unsolicited.
        std::lock_guard<std::mutex> lock(m_RouteMutex);
        dwSn = NextDeviceSn();
        uint8_t abyHeader[8];
        std::memcpy(abyHeader, view.bytes.data(), 8);
        // The decoded package has its number in the first four bytes, lowest first: 0x01020304 is
        // stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i)
            abyHeader[i] = static_cast<uint8_t>(dwSn >> (8 * i));
        m_Open.Open(dwSn, m_Rule.OfRequest(abyHeader, sizeof abyHeader));
        m_Pending[dwSn] = Pending{pClient->Id(), view.dwSn, static_cast<uint8_t>(view.wType),
                                  now + std::chrono::milliseconds(m_nTimeoutMs)};
        if (m_Capture.IsOpen()) {
            Bytes packageWithSn = view.bytes;
            std::memcpy(packageWithSn.data(), abyHeader, 4);
            m_Capture.Request(pClient->Id(),
                              FrameForClient(packageWithSn.data(), packageWithSn.size(), dwSn));
        }
    }
    DiagRequest request{dwSn, static_cast<WORD>(view.nPayloadSize), static_cast<BYTE>(view.wType),
                        view.bySubtype, view.bytes.data() + view.nPayloadAt};
    if (WriteToDevice(&request, sizeof request))
        return;
    // The write failed, so no answer will come: the entry goes at once and does not wait for its
    // timeout. The lock was not held during the write, as Route needs it meanwhile.
    std::lock_guard<std::mutex> lock(m_RouteMutex);
    m_Open.Close(dwSn);
    m_Pending.erase(dwSn);
}

void CProxy::AnswerLocally(const ClientPtr& pClient, const PackageView& request,
                           const PackageView* pAnswer, uint8_t byType, uint8_t bySubtype,
                           const Bytes& payload) {
    // A made-up answer has the 8 header bytes of a Diag package, with type and subtype at offsets
    // 6 and 7. The number stays zero here, because FrameForClient is given the request's number to
    // put in.
    Bytes package;
    if (pAnswer) {
        package = pAnswer->bytes;
    } else {
        package.resize(8);
        package[6] = byType;
        package[7] = bySubtype;
        package.insert(package.end(), payload.begin(), payload.end());
    }
    std::lock_guard<std::mutex> lock(m_RouteMutex);
    ++pClient->counts.nLocal;
    DeliverTo(pClient, FrameForClient(package.data(), package.size(), request.dwSn));
}

uint32_t CProxy::NextDeviceSn() {
    // Every number once among those in flight and those given up on, never the one that
    // pairs by type alone.
    do {
        // From 0 the first number is 1, and after 0xFFFFFFFE comes 0. Skipping the given-up
        // numbers keeps a late answer from being taken for a new request's.
        m_dwNextSn = m_dwNextSn + 1 == kAnySn ? 0 : m_dwNextSn + 1;
    } while (m_Pending.count(m_dwNextSn) != 0 || m_Late.count(m_dwNextSn) != 0);
    return m_dwNextSn;
}

// Sends the next waiting BM request if none is at the device. It is called after a request is
// queued and at the end of each I/O turn, which follows an answer's wake-up or a timeout.
void CProxy::SendNextBm() {
    for (;;) {
        BmRequestQueued next;
        {
            std::lock_guard<std::mutex> lock(m_RouteMutex);
            if (m_eProtocol != EProtocol::Bm || m_bBmBusy || m_BmQueue.empty())
                return;
            next = std::move(m_BmQueue.front());
            m_BmQueue.pop_front();
            // The client left after this was taken from the queue's front; the next one is tried.
            if (m_Clients.count(next.dwClient) == 0)
                continue;
            const PackageView view =
                ViewPackage(EProtocol::Bm, next.package.data(), next.package.size());
            // Marked busy and opened before the write, for the same reason as with Diag: the
            // answer may be routed before the write returns.
            m_bBmBusy = true;
            m_dwBmClient = next.dwClient;
            m_wBmType = view.wType;
            m_BmDeadline = Clock::now() + std::chrono::milliseconds(m_nTimeoutMs);
            m_Open.Open(++m_nBmKey, m_Rule.OfRequest(next.package.data(), next.package.size()));
            if (m_Capture.IsOpen())
                m_Capture.Request(next.dwClient,
                                  FrameForClient(next.package.data(), next.package.size(), 0));
        }
        const PackageView view =
            ViewPackage(EProtocol::Bm, next.package.data(), next.package.size());
        BmRequest request{view.wType, static_cast<WORD>(view.nPayloadSize),
                          next.package.data() + view.nPayloadAt};
        if (WriteToDevice(&request, sizeof request))
            return;
        // The slot is freed again, and the loop goes on to the next request in the queue.
        std::lock_guard<std::mutex> lock(m_RouteMutex);
        m_Open.Close(m_nBmKey);
        m_bBmBusy = false;
    }
}

bool CProxy::WriteToDevice(void* pRequest, DWORD dwSize) {
    std::shared_lock<std::shared_mutex> lock(m_DeviceMutex);
    if (!m_pDevice)
        return false;
    // Written without a condition, so the answers come to OnChannelData and not to a reader
    // waiting in the channel.
    WriteArgument arg{WRITE_NO_CONDITION, -1, pRequest};
    // A result other than 0 is success. The shared lock keeps the session from being taken away
    // during the call; the callers let go of the route lock before it.
    if (m_pDevice->Channel()->Write(&arg, dwSize, 0) != 0)
        return true;
    // The link's own state gives a better reason than the failed write, where there is one.
    DWORD dwState = 0;
    m_pDevice->Channel()->GetProperty(0, PROP_LINK_STATE, &dwState);
    DeviceGone(dwState != 0 ? std::string(EventName(dwState))
                            : std::string("the device's link took nothing"));
    return false;
}

void CProxy::CloseClient(const ClientPtr& pClient, const std::string& reason) {
    size_t nInFlight = 0;
    ClientCounts counts;
    bool bDropped = false;
    {
        std::lock_guard<std::mutex> lock(m_RouteMutex);
        // Taken out of the table first, so no further package is delivered to it. A client that is
        // already gone is left alone, which keeps the counts from rising twice.
        if (m_Clients.erase(pClient->Id()) == 0)
            return;
        // Its requests in flight stay open, so that the rest of their answers go to no
        // one else.
        for (const auto& entry : m_Pending)
            nInFlight += entry.second.dwClient == pClient->Id();
        // Requests still waiting were not sent, so they are removed; the one at the device stays,
        // as its answer has to be recognised.
        for (auto it = m_BmQueue.begin(); it != m_BmQueue.end();) {
            if (it->dwClient == pClient->Id()) {
                it = m_BmQueue.erase(it);
                ++nInFlight;
            } else {
                ++it;
            }
        }
        nInFlight += m_bBmBusy && m_dwBmClient == pClient->Id();
        counts = pClient->counts;
        // Goes by the text Deliver writes when the backlog is exceeded; a changed wording there
        // would have to be followed here.
        bDropped = reason.rfind("dropped", 0) == 0;
        m_nClientsDropped += bDropped;
        ++m_nClientsEnded;
    }
    pClient->Flush(); // what its link takes now still goes
    pClient->Disconnect();
    std::string text = pClient->Name() + ": " + reason + "; " +
                       Plural(counts.nRequests, "request", "requests") + ", " +
                       Plural(counts.nAnswers, "answer package", "answer packages") + ", " +
                       std::to_string(counts.nUnsolicited) + " unsolicited";
    if (counts.nLocal != 0)
        text += ", " + std::to_string(counts.nLocal) + " answered by the proxy";
    if (counts.nRefused != 0)
        text += ", " + Plural(counts.nRefused, "frame", "frames") + " refused";
    if (nInFlight != 0)
        text += "; the answers to its " + Plural(nInFlight, "request", "requests") +
                " in flight go to no one";
    m_Log.Line(bDropped ? "dropped" : "closed",
               {{"client", pClient->Id()},
                {"peer", pClient->Peer().Text()},
                {"reason", reason},
                {"requests", counts.nRequests},
                {"answers", counts.nAnswers},
                {"unsolicited", counts.nUnsolicited},
                {"local", counts.nLocal},
                {"refused_frames", counts.nRefused},
                {"in_flight", nInFlight}},
               text);
}

// Keeps a request that timed out, so that Route can still find its asker. Called under the route
// lock, before the caller erases the entry that pending refers to.
void CProxy::RememberLate(uint32_t dwDeviceSn, const Pending& pending, Clock::time_point now) {
    m_Late[dwDeviceSn] = Late{pending.dwClient, pending.dwClientSn, pending.byType, now};
    m_LateOrder.push_back(dwDeviceSn);
    // Entries are added in the order of time, so the front is the oldest and the loop can stop at
    // the first one that is recent enough and within the number kept.
    while (!m_LateOrder.empty() &&
           (m_LateOrder.size() > kLateKept || now - m_Late[m_LateOrder.front()].since > kLateFor)) {
        m_Late.erase(m_LateOrder.front());
        m_LateOrder.pop_front();
    }
}

void CProxy::Expire(Clock::time_point now) {
    // The lines to log are collected here and written after the lock is released, so that slow
    // output does not hold up the routing.
    std::vector<std::pair<uint32_t, uint32_t>> givenUp; // client, its sn (or BM type)
    {
        std::lock_guard<std::mutex> lock(m_RouteMutex);
        for (auto it = m_Pending.begin(); it != m_Pending.end();) {
            if (it->second.deadline > now) {
                ++it;
                continue;
            }
            m_Open.Close(it->first);
            RememberLate(it->first, it->second, now);
            // A client that has left is not mentioned, but its request still counts as given up.
            if (m_Clients.count(it->second.dwClient) != 0)
                givenUp.emplace_back(it->second.dwClient, it->second.dwClientSn);
            ++m_nGivenUp;
            // erase returns the next entry, so the walk goes on correctly after a removal.
            it = m_Pending.erase(it);
        }
        if (m_bBmBusy && m_BmDeadline <= now) {
            m_Open.Close(m_nBmKey);
            m_bBmBusy = false;
            ++m_nGivenUp;
            givenUp.emplace_back(m_dwBmClient, m_wBmType);
        }
    }
    for (const auto& [dwClient, dwWhat] : givenUp) {
        const std::string what = m_eProtocol == EProtocol::Diag
                                     ? "its request sn " + std::to_string(dwWhat)
                                     : "its BM request of type " + Hex4(dwWhat);
        m_Log.Line("given_up", {{"client", dwClient}, {"timeout_ms", m_nTimeoutMs}},
                   "client " + std::to_string(dwClient) + ": no answer to " + what + " within " +
                       std::to_string(m_nTimeoutMs) + " ms; given up (--answer-timeout)");
    }
}

} // namespace

// Blocks until the proxy ends, and returns its exit code.
int RunProxy(const ProxyConfig& config) {
    CProxy proxy(config);
    return proxy.Run();
}

} // namespace pchan
