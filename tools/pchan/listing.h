// SPDX-License-Identifier: Apache-2.0
// Where `monitor` and `decode` put what they see: packages, refused frames, events and a
// closing summary, as text or JSON lines on standard output. The pcap capture is not a
// listing: it takes every frame as the tally cut it (pcapfile.h).
#ifndef PCHAN_LISTING_H
#define PCHAN_LISTING_H

#include "arrivals.h"
#include "package.h"
#include "tally.h"

#include <memory>
#include <string>

namespace pchan {

struct ListedPackage {
    uint64_t nIndex = 0;
    double dSeconds = 0;  // since the listing started (monitor) or 0 (decode)
    int64_t nOffset = -1; // in the file, where the frame ended (decode)
    PackageView view;
    const Bytes* pRaw = nullptr; // the frame as received, when known
    bool bSent = false;          // decode --sent: written to the device
};

class IListing {
public:
    virtual ~IListing() = default;
    virtual void Package(const ListedPackage& package) = 0;
    // A frame as received (monitor --hex) or refused (both); bSent as for packages.
    virtual void Frame(const FrameResult& frame, double dSeconds, bool bWithOffset, bool bSent) = 0;
    virtual void Event(const Arrival& event, double dSeconds) = 0;
    virtual void Summary(const nlohmann::json& fields, const std::string& text) = 0;
};

// bHex: whole payloads and raw frames.
std::unique_ptr<IListing> MakeTextListing(bool bHex);
std::unique_ptr<IListing> MakeJsonListing(bool bHex);
// Nothing on standard output (it carries a capture); the summary as a note on standard
// error.
std::unique_ptr<IListing> MakeQuietListing();

const char* RefusalReason(const FrameResult& frame);

} // namespace pchan

#endif // PCHAN_LISTING_H
