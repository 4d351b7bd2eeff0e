// CBaseChannel: why a call failed, in the reason line of the log.
#include "basechan.h"

#include "constants.h"
#include "platform/error.h"
#include "platform/serial.h"
#include "platform/text.h"

#include <cwchar>

namespace {

constexpr size_t kMaxWords = 256;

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
