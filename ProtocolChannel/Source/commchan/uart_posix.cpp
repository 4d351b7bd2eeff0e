// Serial port link: termios raw mode, 8 data bits, no parity, 1 stop bit, no flow control.
#include "fdlink_posix.h"

#include "platform/error.h"
#include "platform/serial.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace commchan {
namespace {

// The terminal driver's name for a rate of the common table; false for any other.
bool LookUpSpeed(DWORD dwRate, speed_t* pnSpeed) {
    if (!pc::sys::IsSupportedBaudRate(dwRate))
        return false;
    switch (dwRate) {
    // clang-format off
    case 50: *pnSpeed = B50; return true;
    case 75: *pnSpeed = B75; return true;
    case 110: *pnSpeed = B110; return true;
    case 134: *pnSpeed = B134; return true;
    case 150: *pnSpeed = B150; return true;
    case 200: *pnSpeed = B200; return true;
    case 300: *pnSpeed = B300; return true;
    case 600: *pnSpeed = B600; return true;
    case 1200: *pnSpeed = B1200; return true;
    case 1800: *pnSpeed = B1800; return true;
    case 2400: *pnSpeed = B2400; return true;
    case 4800: *pnSpeed = B4800; return true;
    case 9600: *pnSpeed = B9600; return true;
    case 19200: *pnSpeed = B19200; return true;
    case 38400: *pnSpeed = B38400; return true;
    case 57600: *pnSpeed = B57600; return true;
    case 115200: *pnSpeed = B115200; return true;
    case 230400: *pnSpeed = B230400; return true;
#ifdef B4000000
    // A system without the high rates refuses them like any other unknown rate.
    case 460800: *pnSpeed = B460800; return true;
    case 500000: *pnSpeed = B500000; return true;
    case 576000: *pnSpeed = B576000; return true;
    case 921600: *pnSpeed = B921600; return true;
    case 1000000: *pnSpeed = B1000000; return true;
    case 1152000: *pnSpeed = B1152000; return true;
    case 1500000: *pnSpeed = B1500000; return true;
    case 2000000: *pnSpeed = B2000000; return true;
    case 2500000: *pnSpeed = B2500000; return true;
    case 3000000: *pnSpeed = B3000000; return true;
    case 3500000: *pnSpeed = B3500000; return true;
    case 4000000: *pnSpeed = B4000000; return true;
#endif
    // clang-format on
    default:
        return false;
    }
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
        speed_t nSpeed;
        if (!LookUpSpeed(openArgument.dwBaudrate, &nSpeed)) {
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
        if (::cfsetispeed(&tio, nSpeed) != 0 || ::cfsetospeed(&tio, nSpeed) != 0 ||
            ::tcsetattr(port.Get(), TCSANOW, &tio) != 0) {
            *pdwError = static_cast<DWORD>(errno);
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
