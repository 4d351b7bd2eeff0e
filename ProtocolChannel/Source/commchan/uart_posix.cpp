// SPDX-License-Identifier: Apache-2.0
// Serial port link: termios raw mode, 8 data bits, no parity, 1 stop bit, no flow control,
// at any rate the terminal driver takes.
#include "fdlink_posix.h"

#include "platform/error.h"
#include "platform/serial.h"
#include "platform/serialspeed_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace commchan {
namespace {

// A UART receiver copes with a few per cent between the two ends' rates: a driver that
// runs the line further from the rate asked for has in effect refused it.
constexpr uint32_t kRateTolerancePercent = 3;

bool IsCloseEnough(uint32_t dwActual, uint32_t dwAsked) {
    const uint64_t qwDiff = dwActual > dwAsked ? dwActual - dwAsked : dwAsked - dwActual;
    return qwDiff * 100 <= static_cast<uint64_t>(dwAsked) * kRateTolerancePercent;
}

void MakeRaw(termios* pTio) {
    pTio->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                            ICRNL | IXON | IXOFF | IXANY | INPCK);
    pTio->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    pTio->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    pTio->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
    pTio->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    pTio->c_cflag |= CS8 | CREAD | CLOCAL;
    pTio->c_cc[VMIN] = 1;
    pTio->c_cc[VTIME] = 0;
}

class CUartLink final : public CFdLink {
public:
    bool Open(const OpenArgument& openArgument, DWORD* pdwError) override {
        if (!pc::sys::IsSupportedBaudRate(openArgument.dwBaudrate)) {
            *pdwError = pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid);
            return false;
        }
        std::string path;
        if (openArgument.lpszDevicePath != nullptr && openArgument.lpszDevicePath[0] != '\0') {
            path = openArgument.lpszDevicePath;
        } else {
            char szDevice[32];
            pc::sys::DefaultSerialDevice(openArgument.dwPortNum, szDevice, sizeof szDevice);
            path = szDevice;
        }

        // Non-blocking from the start: without CLOCAL yet, a modem line could block the open.
        pc::sys::posix::UniqueFd port(
            ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (!port) {
            *pdwError = static_cast<DWORD>(errno);
            return false;
        }
        termios tio{};
        if (::tcgetattr(port.Get(), &tio) != 0) {
            *pdwError = static_cast<DWORD>(errno);
            return false;
        }
        MakeRaw(&tio);
        if (::tcsetattr(port.Get(), TCSANOW, &tio) != 0) {
            *pdwError = static_cast<DWORD>(errno);
            return false;
        }
        // Any rate the driver takes, with its own error when it does not; one it would run
        // at another rate (a driver reports the rate it made) is refused too.
        if (int nError = pc::sys::posix::SetSerialSpeed(port.Get(), openArgument.dwBaudrate)) {
            *pdwError = static_cast<DWORD>(nError);
            return false;
        }
        const uint32_t dwActual = pc::sys::posix::SerialSpeed(port.Get());
        if (dwActual != 0 && !IsCloseEnough(dwActual, openArgument.dwBaudrate)) {
            *pdwError = pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid);
            return false;
        }
        // Bytes that arrived before the port was ours belong to nobody.
        ::tcflush(port.Get(), TCIFLUSH);
        return Adopt(std::move(port), pdwError);
    }

    // No flow control is configured: a peer that is not read loses its bytes.
    bool HasFlowControl() const override { return false; }

    bool Clear() override { return Fd() >= 0 && ::tcflush(Fd(), TCIFLUSH) == 0; }
};

} // namespace

std::unique_ptr<ILink> CreateUartLink() {
    return std::make_unique<CUartLink>();
}

} // namespace commchan
