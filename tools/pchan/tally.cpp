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

CFrameTally::CFrameTally(EProtocol eProtocol, uint8_t byOrder, bool bCrc) : m_eProtocol(eProtocol) {
    const bool bMade =
        eProtocol == EProtocol::Diag ? CreateDiagPackage(&m_pCodec) : CreateBmPackage(&m_pCodec);
    if (!bMade || !m_pCodec) {
        m_pCodec = nullptr;
        return;
    }
    m_pCodec->SetProperty(0, PROP_ENDIAN, byOrder);
    if (eProtocol == EProtocol::Bm)
        m_pCodec->SetProperty(0, PROP_BM_CHECK_MODE, bCrc ? 1 : 0);
}

CFrameTally::~CFrameTally() {
    if (!m_pCodec)
        return;
    if (m_eProtocol == EProtocol::Diag)
        ReleaseDiagPackage(m_pCodec);
    else
        ReleaseBmPackage(m_pCodec);
}

uint8_t CFrameTally::LowOrder() const {
    DWORD dwValue = ENDIAN_DETECT;
    if (m_pCodec)
        m_pCodec->GetProperty(0, PROP_ENDIAN, &dwValue);
    return static_cast<uint8_t>(dwValue & 0xFF);
}

void CFrameTally::Feed(const uint8_t* pData, size_t nSize,
                       const std::function<void(FrameResult&)>& onFrame) {
    if (!m_pCodec)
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
    DWORD nQueued = m_pCodec->DecodeData(pData, static_cast<DWORD>(nSize));
    DWORD dwStatus = 0;
    m_pCodec->GetProperty(0, PROP_PACKAGE_STATUS, &dwStatus);
    const unsigned nFrames = dwStatus & 0xFF;
    const unsigned nGood = (dwStatus >> 8) & 0xFF;
    const unsigned nErrors = dwStatus >> 16;

    if (nFrames == 0 && nQueued == 0)
        return;

    FrameResult result;
    result.raw.swap(m_Raw);
    result.nEndOffset = m_Totals.nBytes;
    result.bAccepted = nGood > 0;
    result.bBadLength = nFrames > nGood && (nErrors & PACKAGE_ERROR_INVALID_LENGTH) != 0;
    result.bBadCheck = nFrames > nGood && (nErrors & PACKAGE_ERROR_CHECK) != 0;
    m_Totals.nFrames += nFrames;
    if (nFrames > nGood) {
        if (result.bBadLength)
            ++m_Totals.nBadLength;
        else if (result.bBadCheck)
            ++m_Totals.nBadCheck;
        else
            ++m_Totals.nOtherRefused;
    }
    PackageBuffer* apPackages[8];
    while (nQueued > 0) {
        const DWORD n = m_pCodec->GetPackages(apPackages, 8);
        if (n == 0)
            break;
        for (DWORD i = 0; i < n; ++i) {
            result.packages.emplace_back(apPackages[i]->lpData,
                                         apPackages[i]->lpData + apPackages[i]->dwSize);
            apPackages[i]->pfnRelease(apPackages[i]);
        }
        nQueued -= n < nQueued ? n : nQueued;
    }
    m_Totals.nPackages += result.packages.size();
    if (onFrame)
        onFrame(result);
}

} // namespace pchan
