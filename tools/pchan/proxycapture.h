// SPDX-License-Identifier: Apache-2.0
// The proxy's --pcap: every frame between the proxy and the device, each with its time,
// its direction and the client it was for. A request is recorded as the proxy hands it to
// the channel, framed by a codec of the library as the channel frames it, so that its
// record always comes before its answer's; what the device sent is read back from the
// channel's received-data file and cut into frames, each recorded as its package is routed
// (refused frames, and frames the proxy routed to no one, with no client).
#ifndef PCHAN_PROXYCAPTURE_H
#define PCHAN_PROXYCAPTURE_H

#include "capture.h"
#include "pcapfile.h"
#include "tally.h"

#include <deque>
#include <memory>
#include <string>

namespace pchan {

class CProxyCapture {
public:
    bool Open(const std::string& path, std::string* pError);
    bool IsOpen() const { return m_Writer.IsOpen(); }
    // The first write error, if there was one (the capture stops there).
    const std::string& Error() const { return m_Error; }
    uint64_t Records() const { return m_Writer.Records(); }

    // A device session starts: its received bytes are in files' data file.
    void Begin(const CSessionFiles* pFiles, EProtocol eProtocol, uint8_t byOrder, bool bCrc);
    // The device's order, once learnt: the requests sent from now on are read in it.
    void LearnOrder(uint8_t byOrder);
    // The bytes of a request as they go to the device, for a client.
    void Request(uint32_t dwClient, const Bytes& bytes);
    // A package the channel handed over, and the client it went to.
    void Package(const uint8_t* pPackage, size_t nSize, uint32_t dwClient);
    // Every frame read back so far that no package claimed yet, for this client.
    void Received(uint32_t dwClient);
    // The session ends: the rest of what it received, with no client.
    void End();
    void Close();

private:
    bool Drain();
    void Write(EDirection eDirection, const FrameResult& frame, uint64_t nBase, uint32_t dwClient,
               uint8_t byOrder);

    CPcapWriter m_Writer;
    std::string m_Error;
    const CSessionFiles* m_pFiles = nullptr;
    EProtocol m_eProtocol = EProtocol::Diag;
    uint8_t m_byOrder = 1;
    bool m_bCrc = false;
    std::unique_ptr<CFrameTally> m_pReceived, m_pSent;
    uint64_t m_nRead = 0;
    // Offsets go on across sessions, as one stream per direction.
    uint64_t m_nReceivedBase = 0, m_nSentBase = 0;
    std::deque<FrameResult> m_Waiting; // read back, not yet recorded
};

} // namespace pchan

#endif // PCHAN_PROXYCAPTURE_H
