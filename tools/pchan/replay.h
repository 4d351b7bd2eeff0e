// SPDX-License-Identifier: Apache-2.0
// pchan sim --replay FILE: a device built from a capture that pchan proxy, diag, bm or
// monitor --pcap wrote. Each request it receives gets the answer recorded for the same
// request (Diag: type, subtype and payload; BM: type and payload), every package of it,
// with the new request's sequence number where the recorded answer carried its request's;
// packages that answered no request are sent as they were recorded.
#ifndef PCHAN_REPLAY_H
#define PCHAN_REPLAY_H

#include "package.h"

#include "devsim.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace pchan {

// A recorded conversation, paired as the channel pairs it.
class CReplayScript {
public:
    struct Exchange {
        Bytes request;              // the decoded request, header little-endian
        std::vector<Bytes> answers; // each package as it came, unescaped, in the device's order
        std::vector<bool> snEchoed; // the answer carried its request's sn
    };
    struct Unsolicited {
        Bytes content;         // as it came, unescaped
        int64_t nAtMicros;     // since the capture's first record
        size_t nAfterRequests; // requests recorded before it
        size_t nAfterAnswers;  // answer packages recorded before it
    };

    bool Load(const std::string& path, std::string* pError);

    EProtocol Protocol() const { return m_eProtocol; }
    uint8_t Order() const { return m_byOrder; }
    bool Crc() const { return m_bCrc; }
    const std::vector<Exchange>& Exchanges() const { return m_Exchanges; }
    const std::vector<Unsolicited>& UnsolicitedPackages() const { return m_Unsolicited; }
    // The recorded exchanges of a request like this one, in the order recorded.
    const std::vector<size_t>* Find(const Bytes& request) const;
    // The recorded exchange nearest to it: the same type (and, in Diag, preferably the
    // same subtype) with the payload that differs least; SIZE_MAX when there is none.
    size_t Nearest(const Bytes& request) const;
    std::string Key(const Bytes& request) const;

private:
    EProtocol m_eProtocol = EProtocol::Diag;
    uint8_t m_byOrder = 1;
    bool m_bCrc = false;
    std::vector<Exchange> m_Exchanges;
    std::vector<Unsolicited> m_Unsolicited;
    std::unordered_map<std::string, std::vector<size_t>> m_ByKey;
};

struct ReplayOptions {
    bool bFast = false;    // unsolicited packages in their place among the requests, no waits
    bool bNearest = false; // a request with no recorded answer gets the nearest one's
};

// What the replay did, over all of its hosts.
struct ReplayCounts {
    std::atomic<uint64_t> nAnswered{0};  // requests with a recorded answer
    std::atomic<uint64_t> nUnmatched{0}; // requests without one (answered with the nearest, or
                                         // with nothing)
    std::atomic<uint64_t> nNearest{0};   // of these, answered with the nearest
    std::atomic<uint64_t> nUnsolicited{0};
};

// Told of every request without a recorded answer: the line and its JSON.
using ReplayNote = std::function<void(const std::string& text, const nlohmann::json& fields)>;

// A board per host; each starts the conversation from its beginning.
devsim::BoardFactory ReplayBoards(std::shared_ptr<const CReplayScript> pScript,
                                  ReplayOptions options, std::shared_ptr<ReplayCounts> pCounts,
                                  ReplayNote note);

} // namespace pchan

#endif // PCHAN_REPLAY_H
