// SPDX-License-Identifier: Apache-2.0
#include "tally.h"

#include <cstddef>
#include <cstring>

namespace pchan {

nlohmann::json TallyTotals::ToJson() const {
    return nlohmann::json{{"bytes", nBytes},
                          {"frames", nFrames},
                          {"packages", nPackages},
                          {"refused_length", nBadLength},
                          {"refused_check", nBadCheck},
                          {"refused_other", nOtherRefused}};
}

CFrameTally::CFrameTally(EProtocol eProtocol, uint8_t byOrder, bool bCrc)
    : m_Codec(eProtocol, byOrder, bCrc) {}

void CFrameTally::Feed(const uint8_t* pData, size_t nSize,
                       const std::function<void(FrameResult&)>& onFrame) {
    if (!m_Codec.Valid())
        return;
    while (nSize > 0) {
        const void* pFlag = std::memchr(pData, 0x7E, nSize);
        const size_t nPiece =
            pFlag ? static_cast<size_t>(static_cast<const uint8_t*>(pFlag) - pData) + 1 : nSize;
        FeedPiece(pData, nPiece, onFrame);
        pData += nPiece;
        nSize -= nPiece;
    }
}

void CFrameTally::FeedPiece(const uint8_t* pData, size_t nSize,
                            const std::function<void(FrameResult&)>& onFrame) {
    m_Totals.nBytes += nSize;
    m_Raw.insert(m_Raw.end(), pData, pData + nSize);
    // No frame the codec can still take is longer than its buffer escaped twice over, with
    // its flags: bytes before that belong to no frame, and a stream without flags must not
    // grow the buffer for ever.
    if (m_Raw.size() > kMaxFrameBytes)
        m_Raw.erase(m_Raw.begin(), m_Raw.end() - static_cast<std::ptrdiff_t>(kMaxFrameBytes));
    FrameResult result;
    const CCodec::Decoded decoded = m_Codec.Decode(pData, nSize, [&](const PackageBuffer& package) {
        result.packages.emplace_back(package.lpData, package.lpData + package.dwSize);
    });
    const unsigned nFrames = decoded.nFrames;
    const unsigned nGood = decoded.nPackages;
    if (nFrames == 0 && result.packages.empty())
        return;

    result.raw.swap(m_Raw);
    result.nEndOffset = m_Totals.nBytes;
    result.bAccepted = nGood > 0;
    result.bBadLength = nFrames > nGood && (decoded.nErrors & PACKAGE_ERROR_INVALID_LENGTH) != 0;
    result.bBadCheck = nFrames > nGood && (decoded.nErrors & PACKAGE_ERROR_CHECK) != 0;
    m_Totals.nFrames += nFrames;
    if (nFrames > nGood) {
        if (result.bBadLength)
            ++m_Totals.nBadLength;
        else if (result.bBadCheck)
            ++m_Totals.nBadCheck;
        else
            ++m_Totals.nOtherRefused;
    }
    m_Totals.nPackages += result.packages.size();
    if (onFrame)
        onFrame(result);
}

} // namespace pchan
