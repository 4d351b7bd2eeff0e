// SPDX-License-Identifier: Apache-2.0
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
    constexpr size_t cchTarget = sizeof szTarget / sizeof szTarget[0];
    DescribeOpenTarget(
        pOpenArgument,
        [&](DWORD dwPortNum, DWORD dwBaudrate) {
            // The device as the lower module opens it: the caller's path, or the port's.
            char szDevice[pc::sys::kMaxPath];
            const char* lpszDevice = pOpenArgument->lpszDevicePath;
            if (!lpszDevice || !*lpszDevice) {
                pc::sys::DefaultSerialDevice(dwPortNum, szDevice, sizeof szDevice);
                lpszDevice = szDevice;
            }
            wchar_t szWideDevice[pc::sys::kMaxPath];
            pc::sys::NarrowToWide(lpszDevice, szWideDevice, pc::sys::kMaxPath);
            pc::sys::FormatWide(szTarget, cchTarget, L"UART %s at %u baud", szWideDevice,
                                dwBaudrate);
            // The system would only say "invalid argument" for it.
            if (dwError == pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid) &&
                !pc::sys::IsSupportedBaudRate(dwBaudrate))
                std::wcscpy(szWords, L"the baud rate is not supported");
        },
        [&](DWORD dwAddress, DWORD dwPortNum) {
            pc::sys::FormatWide(szTarget, cchTarget, L"socket %u.%u.%u.%u:%u", dwAddress >> 24,
                                (dwAddress >> 16) & 0xFF, (dwAddress >> 8) & 0xFF, dwAddress & 0xFF,
                                dwPortNum);
        },
        [&](int32_t nType) {
            pc::sys::FormatWide(szTarget, cchTarget, L"channel type %d", nType);
        });
    m_Log.LogFormatW(LOG_LEVEL_ERROR, L"Open of %s failed: %s (error %u)", szTarget, szWords,
                     dwError);
}
