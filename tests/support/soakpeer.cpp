// SPDX-License-Identifier: Apache-2.0
#include "soakpeer.h"

#include "support/diagframes.h"
#include "support/netsocket.h"

#include <chrono>
#include <deque>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;
using pctest::net::Socket;

// Runs an echo server for Diag frames with one acceptor thread and one thread per connection.
// Bytes from a socket go through a CFrameCutter, and each request it finds gets a random roll that
// picks the way of answering. Delayed answers wait in a queue local to the connection, so the
// threads share just the stop flag, the counters and the connection list. Start comes first; Stop
// ends the acceptor before it joins the rest.
constexpr uint32_t kPollMs = 5;
constexpr uint32_t kSendMs = 5000;

struct Request {
    uint32_t dwSn;
    uint8_t byType;
    std::vector<uint8_t> payload;
};

// Cuts Diag frames (big-endian header) out of a byte stream, a chunk at a time.
class CFrameCutter {
public:
    // State is kept between calls, so a frame or an escape pair may be split over two chunks. 0x7E
    // ends a frame, and fewer than 8 bytes before it are ignored, which also covers back-to-back
    // terminators. After 0x7D the next byte is XORed with 0x20: 7D 5E gives 7E. The size limit
    // keeps a stream without terminators from growing the buffer for ever.
    template <class Fn> void Feed(const uint8_t* p, size_t n, Fn&& fnRequest) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t b = p[i];
            if (b == 0x7E) {
                if (m_frame.size() >= 8)
                    fnRequest(Parse());
                m_frame.clear();
                m_bEscape = false;
            } else if (b == 0x7D) {
                m_bEscape = true;
            } else if (m_frame.size() < 70000) {
                m_frame.push_back(m_bEscape ? uint8_t(b ^ 0x20) : b);
                m_bEscape = false;
            }
        }
    }

private:
    // Needs the 8 bytes that Feed checks for; with exactly 8 the payload is empty. Sequence bytes
    // 00 00 01 02 give 258.
    Request Parse() const {
        Request request;
        request.dwSn = (uint32_t(m_frame[0]) << 24) | (uint32_t(m_frame[1]) << 16) |
                       (uint32_t(m_frame[2]) << 8) | m_frame[3];
        request.byType = m_frame[6];
        request.payload.assign(m_frame.begin() + 8, m_frame.end());
        return request;
    }
    std::vector<uint8_t> m_frame;
    bool m_bEscape = false;
};

} // namespace

CSoakPeer::CSoakPeer(uint32_t dwSeed) : m_dwSeed(dwSeed) {}

CSoakPeer::~CSoakPeer() {
    Stop();
}

bool CSoakPeer::Start() {
    if (!pctest::net::ListenLoopback(&m_listen, &m_wPort))
        return false;
    m_acceptor = std::thread([this] { AcceptLoop(); });
    return true;
}

void CSoakPeer::Stop() {
    m_bStop = true;
    // The acceptor goes first, so that nobody adds to the list once it is swapped out.
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<Connection> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections.swap(m_connections);
    }
    for (Connection& connection : connections)
        connection.thread.join();
    pctest::net::CloseSocket(m_listen);
    m_listen = pctest::net::kNoSocket;
}

void CSoakPeer::AcceptLoop() {
    uint32_t nConnection = 0;
    while (!m_bStop) {
        Socket socket = pctest::net::AcceptFor(m_listen, 20);
        if (socket == pctest::net::kNoSocket)
            continue;
        ++m_counts.nConnections;
        // The seed depends on the order of accepting: with m_dwSeed 1 the first connection gets
        // 7920, the second 7921.
        uint32_t dwSeed = m_dwSeed * 7919u + ++nConnection;
        std::lock_guard<std::mutex> lock(m_mutex);
        // An ended thread that nobody joins keeps its stack mapped: over a long soak the
        // process runs out of mappings and can start no thread.
        std::erase_if(m_connections, [](Connection& connection) {
            // The flag is set as the thread's last step, so this join hardly waits although the
            // mutex is held.
            if (!*connection.pDone)
                return false;
            connection.thread.join();
            return true;
        });
        // Shared by the thread and its list entry, so it stays valid when the vector moves its
        // entries.
        auto pDone = std::make_shared<std::atomic<bool>>(false);
        m_connections.push_back({std::thread([this, socket, dwSeed, pDone] {
                                     Serve(socket, dwSeed);
                                     *pDone = true;
                                 }),
                                 pDone});
    }
}

void CSoakPeer::Serve(intptr_t socket, uint32_t dwSeed) {
    std::mt19937 rng(dwSeed);
    auto chance = [&](int nPercent) { return int(rng() % 1000) < nPercent * 10; };
    struct Late {
        Clock::time_point due;
        std::vector<uint8_t> frame;
    };
    // In order of arrival, not of due time, so the whole queue is looked through on each pass.
    std::deque<Late> late;
    CFrameCutter cutter;
    bool bHangUp = false;
    bool bReset = false;
    bool bFailed = false;
    auto send = [&](const std::vector<uint8_t>& bytes) {
        if (!bFailed && !pctest::net::SendAllFor(socket, bytes.data(), bytes.size(), kSendMs))
            bFailed = true;
    };
    uint8_t abyBuffer[16 * 1024];
    while (!m_bStop && !bHangUp && !bFailed) {
        int nGot = pctest::net::ReceiveFor(socket, abyBuffer, sizeof abyBuffer, kPollMs);
        if (nGot == 0 || nGot == -2)
            break; // the channel closed its link
        if (nGot > 0) {
            cutter.Feed(abyBuffer, size_t(nGot), [&](const Request& request) {
                ++m_counts.nRequests;
                // Requests behind the hang-up in the same chunk are still counted, but get no
                // answer.
                if (bHangUp)
                    return;
                std::vector<uint8_t> frame =
                    pctest::DiagFrame(request.dwSn, request.byType, 0, request.payload);
                // Out of 1000: 0-4 hang up, 5-59 drop, 60-109 corrupt, 110-209 late, 210-309
                // split, and the other 690 are answered at once.
                const int nRoll = int(rng() % 1000);
                if (nRoll < 5) { // hang up in the middle of the conversation
                    ++m_counts.nHangUps;
                    bHangUp = true;
                    bReset = chance(50);
                } else if (nRoll < 60) {
                    ++m_counts.nDropped;
                } else if (nRoll < 110) {
                    // The length field lies: the decoder drops it, the request times out.
                    ++m_counts.nCorrupted;
                    send(pctest::DiagFrame(request.dwSn, request.byType, 0, request.payload,
                                           int(request.payload.size() + 9)));
                } else if (nRoll < 210) {
                    ++m_counts.nLate;
                    // Due 0 to 399 ms from now, so answers to later requests can overtake this
                    // one.
                    late.push_back({Clock::now() + std::chrono::milliseconds(rng() % 400), frame});
                } else if (nRoll < 310) {
                    ++m_counts.nSplit;
                    for (size_t nAt = 0; nAt < frame.size();) {
                        // Pieces of 1 to 5 bytes, the last cut to what is left: 12 bytes may go as
                        // 5, 5, 2.
                        size_t nPiece = std::min<size_t>(1 + rng() % 5, frame.size() - nAt);
                        send(std::vector<uint8_t>(frame.begin() + long(nAt),
                                                  frame.begin() + long(nAt + nPiece)));
                        nAt += nPiece;
                    }
                    ++m_counts.nAnswered;
                } else {
                    if (chance(10))
                        send({0x01, 0x02, 0x03}); // noise the decoder skips
                    send(frame);
                    ++m_counts.nAnswered;
                }
            });
        }
        // Reached after a quiet poll too, so a late answer goes out without new traffic.
        const auto now = Clock::now();
        for (auto it = late.begin(); it != late.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            send(it->frame);
            ++m_counts.nAnswered;
            it = late.erase(it);
        }
    }
    pctest::net::CloseSocket(socket, bReset);
}
