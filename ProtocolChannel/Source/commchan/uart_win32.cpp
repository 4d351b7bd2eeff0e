// SPDX-License-Identifier: Apache-2.0
// Serial port link on the COM API: 8 data bits, no parity, 1 stop bit, no flow control,
// overlapped ReadFile / WriteFile.
#include "overlappedlink_win32.h"

#include "platform/error.h"
#include "platform/serial.h"
#include "platform/text.h"

#include <cstring>

namespace commchan {
namespace {

// A read waits for its first byte as long as it takes, then returns once the line has
// been quiet this long (or the buffer is full). The other common set-up, "return at once
// with what is there, else wait for one byte" (MAXDWORD, MAXDWORD, n), is not honoured
// by every serial layer: under Wine such a read never returns.
constexpr DWORD kReadQuietMs = 1;

constexpr size_t kMaxDevicePath = 260;

using pc::sys::win32::UniqueHandle;

// "\\.\COMn" from the port number, or the caller's path; false when it does not fit.
bool DevicePath(const OpenArgument& openArgument, wchar_t* lpszPath, size_t cchPath) {
    if (openArgument.lpszDevicePath != nullptr && openArgument.lpszDevicePath[0] != '\0') {
        // A byte gives at most one character, so a path shorter than the buffer in bytes
        // is never cut; a longer one is refused rather than opening some other device.
        if (std::strlen(openArgument.lpszDevicePath) >= cchPath)
            return false;
        return pc::sys::NarrowToWide(openArgument.lpszDevicePath, lpszPath, cchPath) > 0;
    }
    char szDevice[32];
    pc::sys::DefaultSerialDevice(openArgument.dwPortNum, szDevice, sizeof szDevice);
    return pc::sys::NarrowToWide(szDevice, lpszPath, cchPath) > 0;
}

class CUartLink final : public COverlappedLink {
public:
    ~CUartLink() override { Close(); }

    bool Open(const OpenArgument& openArgument, DWORD* pdwError) override {
        if (!pc::sys::IsSupportedBaudRate(openArgument.dwBaudrate)) {
            *pdwError = pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid);
            return false;
        }
        wchar_t szPath[kMaxDevicePath];
        if (!DevicePath(openArgument, szPath, kMaxDevicePath)) {
            *pdwError = ERROR_INVALID_NAME;
            return false;
        }
        UniqueHandle hPort(::CreateFileW(szPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (!hPort) {
            *pdwError = ::GetLastError();
            return false;
        }
        DCB dcb{};
        dcb.DCBlength = sizeof(dcb);
        if (!::GetCommState(hPort.Get(), &dcb)) {
            *pdwError = ::GetLastError();
            return false;
        }
        dcb.BaudRate = openArgument.dwBaudrate;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        if (!::SetCommState(hPort.Get(), &dcb)) {
            *pdwError = ::GetLastError();
            return false;
        }
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = kReadQuietMs;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = 0;
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = 0; // writes wait as long as the port needs
        if (!::SetCommTimeouts(hPort.Get(), &timeouts)) {
            *pdwError = ::GetLastError();
            return false;
        }
        // Bytes that arrived before the port was ours belong to nobody.
        ::PurgeComm(hPort.Get(), PURGE_RXCLEAR | PURGE_TXCLEAR);
        if (!CreateEvents(pdwError))
            return false;
        m_hPort = std::move(hPort);
        return true;
    }

    // Only the driver's input buffer: PURGE_RXABORT would also end the reader's read.
    // No flow control is configured: a peer that is not read loses its bytes.
    bool HasFlowControl() const override { return false; }

    bool Clear() override { return m_hPort && ::PurgeComm(m_hPort.Get(), PURGE_RXCLEAR); }

protected:
    Start StartRead(void* pBuffer, DWORD nSize, OVERLAPPED* pOverlapped, DWORD* pdwError) override {
        if (::ReadFile(m_hPort.Get(), pBuffer, nSize, nullptr, pOverlapped))
            return Start::Done;
        return Pending(pdwError);
    }

    Start StartWrite(const void* pData, DWORD nSize, OVERLAPPED* pOverlapped,
                     DWORD* pdwError) override {
        if (::WriteFile(m_hPort.Get(), pData, nSize, nullptr, pOverlapped))
            return Start::Done;
        return Pending(pdwError);
    }

    bool FinishIo(OVERLAPPED* pOverlapped, DWORD* pdwBytes, bool bWait, DWORD* pdwError) override {
        if (::GetOverlappedResult(m_hPort.Get(), pOverlapped, pdwBytes, bWait ? TRUE : FALSE))
            return true;
        *pdwError = ::GetLastError();
        return false;
    }

    void CancelIo(OVERLAPPED* pOverlapped) override { ::CancelIoEx(m_hPort.Get(), pOverlapped); }

    void CloseLink() override { m_hPort.Reset(); }

    // A terminal that was hung up (Wine serves host terminals as ports) ends its stream.
    bool IsEndOfStream(DWORD dwError) const override {
        return dwError == ERROR_BROKEN_PIPE || dwError == ERROR_HANDLE_EOF;
    }

    // Wine's serial layer, on a busy machine, can end a read at the quiet time with a
    // time-out instead of a short count; the bytes it moved are kept.
    bool IsQuietLine(DWORD dwError) const override { return dwError == ERROR_TIMEOUT; }

private:
    static Start Pending(DWORD* pdwError) {
        DWORD dwError = ::GetLastError();
        if (dwError == ERROR_IO_PENDING)
            return Start::Pending;
        *pdwError = dwError;
        return Start::Failed;
    }

    UniqueHandle m_hPort;
};

} // namespace

std::unique_ptr<ILink> CreateUartLink() {
    return std::make_unique<CUartLink>();
}

} // namespace commchan
