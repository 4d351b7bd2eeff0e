#include "diagnose.h"

#include "platform.h"
#include "session.h"

namespace pchan {

namespace {

std::string Plural(uint64_t n, const char* lpszOne, const char* lpszMany) {
    return std::to_string(n) + " " + (n == 1 ? lpszOne : lpszMany);
}

nlohmann::json StatusJson(DWORD dwStatus) {
    const unsigned nErrors = dwStatus >> 16;
    return nlohmann::json{{"frames", dwStatus & 0xFF},
                          {"packages", (dwStatus >> 8) & 0xFF},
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
    const unsigned nErrors = dwLastStatus >> 16;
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
    return nlohmann::json{{"nothing_arrived", NothingArrived()},
                          {"received", received.ToJson()},
                          {"unclaimed", unclaimedJson},
                          {"events", eventsJson},
                          {"last_decode", StatusJson(dwLastStatus)}};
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
    const ChannelOptions& options = session.Options();
    CFrameTally tally(options.eProtocol, session.LowOrder(), options.bCrc);
    session.Files().ReadData(nCaptureFrom, [&](const uint8_t* pData, size_t nSize) {
        tally.Feed(pData, nSize, nullptr);
    });
    report.received = tally.Totals();
    report.dwLastStatus = session.PackageStatus();
    return report;
}

std::string DescribeOpenFailure(const LinkOptions& link) {
    if (!link.tcp.empty())
        return "cannot connect to " + link.tcp + ": refused, unreachable, or no answer within " +
               std::to_string(link.nConnectTimeoutMs) +
               " ms (the library does not pass on the system's reason yet)";
    const std::string why = CheckSerialDevice(SerialDevicePath(link.serial));
    if (!why.empty())
        return "cannot open " + link.serial + ": " + why;
    return "cannot open " + link.serial + " at " + std::to_string(link.nBaud) +
           " baud (the device is there; the library does not pass on the system's reason yet)";
}

} // namespace pchan
