// SPDX-License-Identifier: Apache-2.0
#include "pcaptap.h"

#include <chrono>

namespace pchan {

// Reads what a session's files have gained since the last call, cuts it into frames, and passes
// them to the capture and, for received data, to a callback. Sent and Received both go through
// Drain, each with its own Direction, whose nRead and tally last from call to call. Stamps come
// from the system clock, because captures count time from 1970.
int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

CPcapTap::CPcapTap(CPcapWriter& writer, EProtocol eProtocol, uint8_t byOrder, bool bCrc)
    : m_Writer(writer), m_eProtocol(eProtocol), m_bCrc(bCrc),
      m_Sent(EDirection::ToDevice, eProtocol, byOrder, bCrc),
      m_Received(EDirection::FromDevice, eProtocol, byOrder, bCrc) {}

bool CPcapTap::Sent(const CSessionFiles& files, std::string* pError) {
    return Drain(m_Sent, files, pError, {});
}

bool CPcapTap::Received(const CSessionFiles& files, std::string* pError,
                        const std::function<void(FrameResult&)>& onFrame) {
    return Drain(m_Received, files, pError, onFrame);
}

bool CPcapTap::Drain(Direction& direction, const CSessionFiles& files, std::string* pError,
                     const std::function<void(FrameResult&)>& onFrame) {
    const bool bCapture = m_Writer.IsOpen();
    // With nobody to take the frames nothing is read, and nRead stays where it is.
    if (!bCapture && !onFrame)
        return true;
    CaptureRecord record;
    record.eDirection = direction.eDirection;
    record.eProtocol = m_eProtocol;
    record.bCrc = m_bCrc;
    // All frames of one call share this stamp.
    record.nMicros = NowMicros();
    bool bOk = true;
    auto onBytes = [&](const uint8_t* pData, size_t nSize) {
        direction.tally.Feed(pData, nSize, [&](FrameResult& frame) {
            // The callback runs before the write and gets the frame itself, so a change it makes
            // reaches the capture.
            if (onFrame)
                onFrame(frame);
            // After a failed write the callback still gets the remaining frames, but no more are
            // written.
            if (bCapture && bOk) {
                record.byOrder = direction.tally.LowOrder();
                record.pFrame = &frame;
                bOk = m_Writer.Write(record, pError);
            }
        });
    };
    direction.nRead += direction.eDirection == EDirection::ToDevice
                           ? files.ReadSent(direction.nRead, onBytes)
                           : files.ReadData(direction.nRead, onBytes);
    return bOk;
}

} // namespace pchan
