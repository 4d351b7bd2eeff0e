// SPDX-License-Identifier: Apache-2.0
#include "diagnose.h"

#include "output.h"
#include "platform.h"
#include "session.h"

#include <algorithm>

namespace pchan {

namespace {

std::string SystemReason(unsigned long nError, const std::string& more = std::string()) {
    return SystemErrorText(nError) + " (error " + std::to_string(nError) + more + ")";
}

DWORD ChannelProperty(const CSession& session, DWORD dwPropId) {
    DWORD dwValue = 0;
    if (!session.Channel() || !session.Channel()->GetProperty(0, dwPropId, &dwValue))
        return 0;
    return dwValue;
}

// What the channel decoded since its Open, and the bytes that came since nFrom: the same
// as decoding the received-data file from nFrom when nothing had come before it.
TallyTotals DecodeTotals(const CSession& session, uint64_t nFrom) {
    TallyTotals totals;
    totals.nBytes = session.Files().DataSize() - nFrom;
    totals.nFrames = ChannelProperty(session, PROP_DECODE_FRAMES);
    totals.nPackages = ChannelProperty(session, PROP_DECODE_PACKAGES);
    totals.nBadLength = ChannelProperty(session, PROP_DECODE_BAD_LENGTH);
    totals.nBadCheck = ChannelProperty(session, PROP_DECODE_BAD_CHECK);
    const uint64_t nSorted = totals.nPackages + totals.nBadLength + totals.nBadCheck;
    totals.nOtherRefused = totals.nFrames > nSorted ? totals.nFrames - nSorted : 0;
    return totals;
}

nlohmann::json StatusJson(DWORD dwStatus) {
    const unsigned nErrors = (dwStatus & PACKAGE_STATUS_ERROR_MASK) >> PACKAGE_STATUS_ERROR_SHIFT;
    return nlohmann::json{
        {"frames", dwStatus & PACKAGE_STATUS_FRAME_MASK},
        {"packages", (dwStatus & PACKAGE_STATUS_PACKAGE_MASK) >> PACKAGE_STATUS_PACKAGE_SHIFT},
        {"invlen", (nErrors & PACKAGE_ERROR_INVALID_LENGTH) != 0},
        {"notail", (nErrors & PACKAGE_ERROR_NO_TAIL) != 0},
        {"crcerr", (nErrors & PACKAGE_ERROR_CHECK) != 0}};
}

} // namespace

bool TimeoutReport::NothingArrived() const {
    return unclaimed.empty() && events.empty() && received.nBytes == 0;
}

std::vector<std::string> TimeoutReport::Lines() const {
    std::vector<std::string> lines;
    lines.push_back("no answer to " + request + " within " + std::to_string(nTimeoutMs) + " ms");
    if (NothingArrived()) {
        lines.push_back("  meanwhile nothing arrived from the device");
        return lines;
    }
    for (const Arrival& event : events)
        lines.push_back("  meanwhile: " + DescribeEvent(event));
    lines.push_back("  meanwhile " + Plural(received.nBytes, "byte", "bytes") +
                    " arrived: " + Plural(received.nFrames, "frame", "frames") + ", " +
                    Plural(received.nPackages, "package", "packages") + ", " +
                    std::to_string(received.nBadLength) + " refused for their length, " +
                    std::to_string(received.nBadCheck) + " for their check value" +
                    (received.nOtherRefused != 0
                         ? ", " + std::to_string(received.nOtherRefused) + " for other reasons"
                         : std::string()));
    if (!unclaimed.empty()) {
        lines.push_back("  " + Plural(unclaimed.size(), "package", "packages") +
                        " arrived that no request claimed:");
        constexpr size_t kShown = 8;
        for (size_t i = 0; i < unclaimed.size() && i < kShown; ++i)
            lines.push_back("    " + Describe(unclaimed[i]));
        if (unclaimed.size() > kShown)
            lines.push_back("    ... and " + std::to_string(unclaimed.size() - kShown) + " more");
    }
    if (dwLinkError != 0)
        lines.push_back("  the link's last system error: " + SystemReason(dwLinkError));
    const unsigned nErrors = dwLastStatus >> PACKAGE_STATUS_ERROR_SHIFT;
    if (nErrors != 0) {
        lines.push_back(std::string("  the channel's last decode flagged:") +
                        ((nErrors & PACKAGE_ERROR_INVALID_LENGTH) ? " invlen" : "") +
                        ((nErrors & PACKAGE_ERROR_NO_TAIL) ? " notail" : "") +
                        ((nErrors & PACKAGE_ERROR_CHECK) ? " crcerr" : ""));
    }
    return lines;
}

nlohmann::json TimeoutReport::ToJson() const {
    nlohmann::json unclaimedJson = nlohmann::json::array();
    for (const PackageView& view : unclaimed)
        unclaimedJson.push_back(pchan::ToJson(view));
    nlohmann::json eventsJson = nlohmann::json::array();
    for (const Arrival& event : events)
        eventsJson.push_back(EventJson(event));
    nlohmann::json out{{"nothing_arrived", NothingArrived()},
                       {"received", received.ToJson()},
                       {"unclaimed", unclaimedJson},
                       {"events", eventsJson},
                       {"last_decode", StatusJson(dwLastStatus)},
                       {"link_error", dwLinkError}};
    if (dwLinkError != 0)
        out["link_error_text"] = SystemErrorText(dwLinkError);
    return out;
}

TimeoutReport DiagnoseTimeout(CSession& session, const std::string& request, unsigned nTimeoutMs,
                              uint64_t nCaptureFrom, std::deque<Arrival> arrivals) {
    TimeoutReport report;
    report.request = request;
    report.nTimeoutMs = nTimeoutMs;
    for (Arrival& arrival : arrivals) {
        if (arrival.eKind == Arrival::EKind::Package)
            report.unclaimed.push_back(ViewPackage(session.Options().eProtocol,
                                                   arrival.bytes.data(), arrival.bytes.size()));
        else
            report.events.push_back(std::move(arrival));
    }
    if (nCaptureFrom == 0) {
        report.received = DecodeTotals(session, nCaptureFrom);
    } else {
        const ChannelOptions& options = session.Options();
        CFrameTally tally(options.eProtocol, session.LowOrder(), options.bCrc);
        session.Files().ReadData(nCaptureFrom, [&](const uint8_t* pData, size_t nSize) {
            tally.Feed(pData, nSize, nullptr);
        });
        report.received = tally.Totals();
    }
    report.dwLastStatus = session.PackageStatus();
    report.dwLinkError = ChannelProperty(session, PROP_LINK_ERROR);
    // A Read that the end of the link woke returns before the observers hear of that end:
    // the channel's state tells it all the same.
    const DWORD dwLinkState = ChannelProperty(session, PROP_LINK_STATE);
    const bool bHeard =
        std::any_of(report.events.begin(), report.events.end(),
                    [&](const Arrival& event) { return event.dwEvent == dwLinkState; });
    if (dwLinkState != 0 && !bHeard) {
        Arrival ended;
        ended.eKind = Arrival::EKind::Event;
        ended.at = Clock::now();
        ended.dwEvent = dwLinkState;
        ended.bHasValue = dwLinkState != CHANNEL_EVENT_PEER_CLOSED;
        ended.dwValue = ended.bHasValue ? report.dwLinkError : 0;
        report.events.push_back(std::move(ended));
    }
    return report;
}

std::string DescribeOpenFailure(const LinkOptions& link, unsigned long nError) {
    if (!link.tcp.empty()) {
        if (nError == 0)
            return "cannot connect to " + link.tcp +
                   ": refused, unreachable, or no answer within " +
                   std::to_string(link.nConnectTimeoutMs) + " ms";
        return "cannot connect to " + link.tcp + ": " +
               SystemReason(nError,
                            "; connect time-out " + std::to_string(link.nConnectTimeoutMs) + " ms");
    }
    const std::string why = CheckSerialDevice(SerialDevicePath(link.serial));
    if (!why.empty())
        return "cannot open " + link.serial + ": " + why +
               (nError != 0 ? "; the system says: " + SystemReason(nError) : std::string());
    return "cannot open " + link.serial + " at " + std::to_string(link.nBaud) +
           " baud: " + (nError != 0 ? SystemReason(nError) : std::string("the device is there"));
}

} // namespace pchan
