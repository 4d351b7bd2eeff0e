// SPDX-License-Identifier: Apache-2.0
#include "codec.h"

namespace pchan {

CCodec::CCodec(EProtocol eProtocol, uint8_t byOrder, bool bCrc) : m_eProtocol(eProtocol) {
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

CCodec::~CCodec() {
    if (!m_pCodec)
        return;
    if (m_eProtocol == EProtocol::Diag)
        ReleaseDiagPackage(m_pCodec);
    else
        ReleaseBmPackage(m_pCodec);
}

uint8_t CCodec::LowOrder() const {
    DWORD dwValue = ENDIAN_DETECT;
    if (m_pCodec)
        m_pCodec->GetProperty(0, PROP_ENDIAN, &dwValue);
    return static_cast<uint8_t>(dwValue & 0xFF);
}

CCodec::Decoded CCodec::Decode(const uint8_t* pData, size_t nSize,
                               const std::function<void(const PackageBuffer&)>& onPackage) {
    Decoded decoded;
    if (!m_pCodec)
        return decoded;
    DWORD nQueued = m_pCodec->DecodeData(pData, static_cast<DWORD>(nSize));
    DWORD dwStatus = 0, dwFrames = 0, dwPackages = 0;
    m_pCodec->GetProperty(0, PROP_PACKAGE_STATUS, &dwStatus);
    decoded.nErrors = (dwStatus & PACKAGE_STATUS_ERROR_MASK) >> PACKAGE_STATUS_ERROR_SHIFT;
    // The codec's totals, not the call's 8-bit counts, which wrap in a chunk of many frames.
    m_pCodec->GetProperty(0, PROP_DECODE_FRAMES, &dwFrames);
    m_pCodec->GetProperty(0, PROP_DECODE_PACKAGES, &dwPackages);
    decoded.nFrames = dwFrames - m_dwFrames;
    decoded.nPackages = dwPackages - m_dwPackages;
    m_dwFrames = dwFrames;
    m_dwPackages = dwPackages;
    PackageBuffer* apPackages[8];
    while (nQueued > 0) {
        const DWORD n = m_pCodec->GetPackages(apPackages, 8);
        if (n == 0)
            break;
        for (DWORD i = 0; i < n; ++i) {
            onPackage(*apPackages[i]);
            apPackages[i]->pfnRelease(apPackages[i]);
        }
        nQueued -= n < nQueued ? n : nQueued;
    }
    return decoded;
}

} // namespace pchan
