// SPDX-License-Identifier: Apache-2.0
// pchan proxy: one device, many clients. The proxy owns the device through the library's
// channel and speaks the device's protocol to every client over TCP, as if it were the
// device. Requests go to the device renumbered (Diag) or one at a time (BM); each answer
// goes back to its asker only, whole, with the asker's own sequence number; packages that
// answer no one go to every client. docs/PCHAN.md tells the whole story.
#ifndef PCHAN_PROXY_H
#define PCHAN_PROXY_H

#include "netaddress.h"
#include "session.h"

#include <string>
#include <vector>

namespace pchan {

struct ProxyConfig {
    ChannelOptions device; // the device's link and protocol; byOrder may be ENDIAN_DETECT (Diag)
    Endpoint listen{0x7F000001, 0};
    std::vector<AllowRule> allow; // empty: every peer that reaches the port
    size_t nBacklogBytes = 1024 * 1024;
    unsigned nAnswerTimeoutMs = 0; // 0: the protocol's default
    bool bReconnect = false;
    std::string pcap;
    bool bJson = false;
    bool bStats = false;        // the statistics when the proxy ends
    unsigned nEverySeconds = 0; // a statistics line this often (-v)
    uint64_t nDurationMs = 0;
    uint64_t nSessions = 0; // end once this many clients have come and gone (0: never)
};

// Runs until Ctrl-C, --duration, --sessions, or the device going away without --reconnect;
// the exit code.
int RunProxy(const ProxyConfig& config);

} // namespace pchan

#endif // PCHAN_PROXY_H
