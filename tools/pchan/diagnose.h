// SPDX-License-Identifier: Apache-2.0
// Why a request failed: for a time-out, what arrived in the meantime (packages that no
// request claimed, events of the link, its end among them even before the observer hears
// of it, and every frame the channel received, with those refused for their length or
// check value, beside the codec's statistics of its last decode), and the link's last
// system error; for an Open that failed, the target and the system's reason that the
// library left, with what pchan itself finds out about a serial device.
//
// The frames come from the channel's decode totals when they cover the request alone (no
// byte had arrived when it was written, and the totals start at Open); otherwise pchan
// decodes the received-data file again from where the request was written.
#ifndef PCHAN_DIAGNOSE_H
#define PCHAN_DIAGNOSE_H

#include "arrivals.h"
#include "package.h"
#include "tally.h"

#include <deque>
#include <string>
#include <vector>

namespace pchan {

class CSession;
struct LinkOptions;

struct TimeoutReport {
    std::string request; // what was asked, as shown to the user
    unsigned nTimeoutMs = 0;
    std::vector<PackageView> unclaimed;
    std::vector<Arrival> events;
    TallyTotals received;   // the frames that arrived since the request was written
    DWORD dwLastStatus = 0; // PROP_PACKAGE_STATUS: the channel's last decode
    DWORD dwLinkError = 0;  // PROP_LINK_ERROR: the system's code of the link's last failure

    bool NothingArrived() const;
    std::vector<std::string> Lines() const;
    nlohmann::json ToJson() const;
};

// nCaptureFrom: the size of the received-data file when the request was written.
TimeoutReport DiagnoseTimeout(CSession& session, const std::string& request, unsigned nTimeoutMs,
                              uint64_t nCaptureFrom, std::deque<Arrival> arrivals);

// nError: the code the failed Open left (LastLibraryError).
std::string DescribeOpenFailure(const LinkOptions& link, unsigned long nError);

} // namespace pchan

#endif // PCHAN_DIAGNOSE_H
