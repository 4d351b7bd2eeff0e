// CBaseChannel: why a call failed. The reason line of the log, and the figures of the link
// (its last system error, its byte counts) that a client reads as properties, also once the
// link is gone.
#include "basechan.h"

#include "constants.h"
#include "platform/error.h"
#include "platform/serial.h"
#include "platform/text.h"

#include <cwchar>
#include <mutex>

namespace {

constexpr size_t kMaxWords = 256;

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

} // namespace

void CBaseChannel::LogReason(const wchar_t* lpszCall, uint32_t dwError) {
    if (!m_Log.Writes(LOG_LEVEL_ERROR))
        return;
    wchar_t szWords[kMaxWords];
    pc::sys::ErrorText(dwError, szWords, kMaxWords);
    m_Log.LogFormatW(LOG_LEVEL_ERROR, L"%s failed: %s (error %u)", lpszCall, szWords, dwError);
}

void CBaseChannel::LogOpenReason(const OpenArgument* pOpenArgument, uint32_t dwError) {
    if (!pOpenArgument) {
        LogReason(L"Open", dwError);
        return;
    }
    if (!m_Log.Writes(LOG_LEVEL_ERROR))
        return;
    wchar_t szWords[kMaxWords];
    pc::sys::ErrorText(dwError, szWords, kMaxWords);
    wchar_t szTarget[pc::sys::kMaxPath + 32];
    switch (pOpenArgument->nChannelType) {
    case CHANNEL_TYPE_UART: {
        // The device as the lower module opens it: the caller's path, or the port's.
        char szDevice[pc::sys::kMaxPath];
        const char* lpszDevice = pOpenArgument->lpszDevicePath;
        if (!lpszDevice || !*lpszDevice) {
            pc::sys::DefaultSerialDevice(pOpenArgument->dwPortNum, szDevice, sizeof szDevice);
            lpszDevice = szDevice;
        }
        wchar_t szWideDevice[pc::sys::kMaxPath];
        pc::sys::NarrowToWide(lpszDevice, szWideDevice, pc::sys::kMaxPath);
        pc::sys::FormatWide(szTarget, sizeof szTarget / sizeof szTarget[0], L"UART %s at %u baud",
                            szWideDevice, pOpenArgument->dwBaudrate);
        // The system would only say "invalid argument" for it.
        if (dwError == pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid) &&
            !pc::sys::IsSupportedBaudRate(pOpenArgument->dwBaudrate))
            std::wcscpy(szWords, L"the baud rate is not supported");
        break;
    }
    case CHANNEL_TYPE_SOCKET: {
        const DWORD dwAddress = pOpenArgument->dwAddress;
        pc::sys::FormatWide(szTarget, sizeof szTarget / sizeof szTarget[0],
                            L"socket %u.%u.%u.%u:%u", dwAddress >> 24, (dwAddress >> 16) & 0xFF,
                            (dwAddress >> 8) & 0xFF, dwAddress & 0xFF, pOpenArgument->dwPortNum);
        break;
    }
    default:
        pc::sys::FormatWide(szTarget, sizeof szTarget / sizeof szTarget[0], L"channel type %d",
                            pOpenArgument->nChannelType);
        break;
    }
    m_Log.LogFormatW(LOG_LEVEL_ERROR, L"Open of %s failed: %s (error %u)", szTarget, szWords,
                     dwError);
}

namespace {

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
