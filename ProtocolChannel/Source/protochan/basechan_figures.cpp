// SPDX-License-Identifier: Apache-2.0
// CBaseChannel: the figures of the link (its last system error, its byte counts) that a
// client reads as properties, also once the link is gone, and the decode totals a new link
// starts from.
#include "basechan.h"

#include "constants.h"

#include <mutex>

namespace {

// The lower module's id of a link figure.
DWORD CommFigureOf(DWORD dwPropId) {
    switch (dwPropId) {
    case PROP_LINK_ERROR:
        return COMM_PROP_LAST_ERROR;
    case PROP_LINK_BYTES_READ:
        return COMM_PROP_BYTES_READ;
    default:
        return COMM_PROP_BYTES_WRITTEN;
    }
}

constexpr DWORD kDecodeTotals[] = {PROP_DECODE_FRAMES, PROP_DECODE_PACKAGES, PROP_DECODE_BAD_LENGTH,
                                   PROP_DECODE_BAD_CHECK, PROP_DECODE_OVERLONG};

// A link figure as a lower channel of either kind answers it; false when it does not.
bool AskFigure(ICommChannel* pLower, bool bCommLower, DWORD dwPropId, DWORD* pValue) {
    DWORD dwValue = 0;
    // A lower protocol channel answers from the link below it.
    BOOL bRead = bCommLower ? pLower->GetProperty(0, CommFigureOf(dwPropId), &dwValue)
                            : pLower->GetProperty(0, dwPropId, &dwValue);
    if (bRead)
        *pValue = dwValue;
    return bRead != FALSE;
}

} // namespace

BOOL CBaseChannel::ReadLinkFigure(DWORD dwPropId, DWORD* pValue) {
    {
        std::lock_guard<std::mutex> lock(m_csFigures);
        // A client's link that does not know the figure leaves the one kept here.
        if (m_pFigureSource && AskFigure(m_pFigureSource, m_bFigureSourceComm, dwPropId, pValue))
            return TRUE;
    }
    switch (dwPropId) {
    case PROP_LINK_ERROR:
        *pValue = m_dwLinkError;
        break;
    case PROP_LINK_BYTES_READ:
        *pValue = m_dwLinkBytesRead;
        break;
    default:
        *pValue = m_dwLinkBytesWritten;
        break;
    }
    return TRUE;
}

void CBaseChannel::KeepFiguresOf(ICommChannel* pLower, bool bCommLower) {
    DWORD dwValue = 0;
    if (AskFigure(pLower, bCommLower, PROP_LINK_ERROR, &dwValue))
        m_dwLinkError = dwValue;
    if (AskFigure(pLower, bCommLower, PROP_LINK_BYTES_READ, &dwValue))
        m_dwLinkBytesRead = dwValue;
    if (AskFigure(pLower, bCommLower, PROP_LINK_BYTES_WRITTEN, &dwValue))
        m_dwLinkBytesWritten = dwValue;
}

void CBaseChannel::SetFigureSource(ICommChannel* pLower, bool bCommLower) {
    std::lock_guard<std::mutex> lock(m_csFigures);
    m_pFigureSource = pLower;
    m_bFigureSourceComm = bCommLower;
}

void CBaseChannel::LetGoOfFigures() {
    std::lock_guard<std::mutex> lock(m_csFigures);
    if (m_pFigureSource)
        KeepFiguresOf(m_pFigureSource, m_bFigureSourceComm);
    m_pFigureSource = nullptr;
}

void CBaseChannel::StartLinkFigures() {
    m_dwLinkError = 0;
    m_dwLinkBytesRead = 0;
    m_dwLinkBytesWritten = 0;
    for (DWORD dwPropId : kDecodeTotals)
        m_lpProtocolPackage->SetProperty(0, dwPropId, 0);
}
