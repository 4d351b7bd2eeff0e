// SPDX-License-Identifier: Apache-2.0
// A session's traffic into a pcap capture as it happens: the bytes the channel wrote (its
// "_Wt" data file) and received (its "_Rd" file), each direction cut into frames by a codec
// of the library of its own, each record stamped when pchan read its frame back.
#ifndef PCHAN_PCAPTAP_H
#define PCHAN_PCAPTAP_H

#include "capture.h"
#include "pcapfile.h"
#include "tally.h"

#include <functional>
#include <string>

namespace pchan {

// Microseconds since 1970, as pcap stamps its records.
int64_t NowMicros();

class CPcapTap {
public:
    // The writer is the caller's; it may be closed (nothing is written then).
    CPcapTap(CPcapWriter& writer, EProtocol eProtocol, uint8_t byOrder, bool bCrc);

    // What the channel wrote since the last call, as records; false (with the reason) when
    // the capture cannot be written.
    bool Sent(const CSessionFiles& files, std::string* pError);
    // What it received since the last call; onFrame, if given, sees every frame as well.
    bool Received(const CSessionFiles& files, std::string* pError,
                  const std::function<void(FrameResult&)>& onFrame = {});
    const CFrameTally& ReceivedTally() const { return m_Received.tally; }

private:
    struct Direction {
        Direction(EDirection e, EProtocol eProtocol, uint8_t byOrder, bool bCrc)
            : eDirection(e), tally(eProtocol, byOrder, bCrc) {}
        EDirection eDirection;
        CFrameTally tally;
        uint64_t nRead = 0;
    };
    bool Drain(Direction& direction, const CSessionFiles& files, std::string* pError,
               const std::function<void(FrameResult&)>& onFrame);

    CPcapWriter& m_Writer;
    EProtocol m_eProtocol;
    bool m_bCrc;
    Direction m_Sent, m_Received;
};

} // namespace pchan

#endif // PCHAN_PCAPTAP_H
