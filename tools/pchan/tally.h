// SPDX-License-Identifier: Apache-2.0
// Decodes received bytes with a codec of the library and says what became of every
// frame: a package, or refused for its length or its check value.
// The bytes go in cut after each flag, so each decode call ends at most one frame and
// the codec's statistics of that call (PROP_PACKAGE_STATUS) belong to that frame alone.
#ifndef PCHAN_TALLY_H
#define PCHAN_TALLY_H

#include "codec.h"
#include "package.h"

#include "protochan.h"

#include <functional>

namespace pchan {

struct FrameResult {
    uint64_t nEndOffset = 0; // stream offset just after the frame's closing flag
    Bytes raw;               // the bytes since the previous frame ended, as received
    bool bAccepted = false;
    bool bBadLength = false;
    bool bBadCheck = false;
    std::vector<Bytes> packages; // what the frame became (one, or none)
};

struct TallyTotals {
    uint64_t nBytes = 0;
    uint64_t nFrames = 0; // frames that ended (accepted or refused)
    uint64_t nPackages = 0;
    uint64_t nBadLength = 0; // refused: length field does not fit the frame
    uint64_t nBadCheck = 0;  // refused: wrong check value
    uint64_t nOtherRefused = 0;

    nlohmann::json ToJson() const;
};

class CFrameTally {
public:
    // byOrder: ENDIAN_BIG, ENDIAN_LITTLE or ENDIAN_DETECT; bCrc only for BM.
    CFrameTally(EProtocol eProtocol, uint8_t byOrder, bool bCrc);
    CFrameTally(const CFrameTally&) = delete;
    CFrameTally& operator=(const CFrameTally&) = delete;

    bool Valid() const { return m_Codec.Valid(); }
    void Feed(const uint8_t* pData, size_t nSize, const std::function<void(FrameResult&)>& onFrame);
    const TallyTotals& Totals() const { return m_Totals; }
    // Bytes after the last frame end that no frame has closed yet (the newest
    // kMaxFrameBytes of them: no frame the codec accepts is longer on the wire).
    size_t Pending() const { return m_Raw.size(); }
    static constexpr size_t kMaxFrameBytes = 2 * 65536 + 2;
    uint8_t LowOrder() const { return m_Codec.LowOrder(); }

private:
    void FeedPiece(const uint8_t* pData, size_t nSize,
                   const std::function<void(FrameResult&)>& onFrame);

    CCodec m_Codec;
    TallyTotals m_Totals;
    Bytes m_Raw;
};

} // namespace pchan

#endif // PCHAN_TALLY_H
