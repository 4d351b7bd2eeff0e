// Why a request failed, told from what exists today: for a time-out, what arrived in
// the meantime (packages that no request claimed, events of the link, and every frame
// the channel received, decoded again from its received-data file to say which were
// refused for their length or check value, beside the codec's statistics of its last
// decode); for an Open that failed, the target and only what pchan itself can find out
// about it. The library does not report the system's error of a failed Open yet.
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

    bool NothingArrived() const;
    std::vector<std::string> Lines() const;
    nlohmann::json ToJson() const;
};

// nCaptureFrom: the size of the received-data file when the request was written.
TimeoutReport DiagnoseTimeout(CSession& session, const std::string& request, unsigned nTimeoutMs,
                              uint64_t nCaptureFrom, std::deque<Arrival> arrivals);

std::string DescribeOpenFailure(const LinkOptions& link);

} // namespace pchan

#endif // PCHAN_DIAGNOSE_H
