// Serial port link: termios raw mode, 8 data bits, no parity, 1 stop bit, no flow control.
#include "fdlink_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace commchan {
namespace {

struct BaudRate {
    DWORD dwRate;
    speed_t nSpeed;
};

// Only rates the terminal driver names; anything else would silently run at another speed.
constexpr BaudRate kBaudRates[] = {
    {50, B50},           {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},         {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},     {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

bool LookUpSpeed(DWORD dwRate, speed_t* pnSpeed) {
    for (const BaudRate& rate : kBaudRates) {
        if (rate.dwRate == dwRate) {
            *pnSpeed = rate.nSpeed;
            return true;
        }
    }
    return false;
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
            *pdwError = EINVAL;
            return false;
        }
        std::string path;
        if (openArgument.lpszDevicePath != nullptr && openArgument.lpszDevicePath[0] != '\0')
            path = openArgument.lpszDevicePath;
        else
            path = "/dev/ttyS" + std::to_string(openArgument.dwPortNum);

        // Non-blocking from the start: without CLOCAL yet, a modem line could block the open.
        int nFd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (nFd < 0) {
            *pdwError = static_cast<DWORD>(errno);
            return false;
        }
        termios tio{};
        if (::tcgetattr(nFd, &tio) != 0) {
            *pdwError = static_cast<DWORD>(errno);
            ::close(nFd);
            return false;
        }
        MakeRaw(&tio);
        if (::cfsetispeed(&tio, nSpeed) != 0 || ::cfsetospeed(&tio, nSpeed) != 0 ||
            ::tcsetattr(nFd, TCSANOW, &tio) != 0) {
            *pdwError = static_cast<DWORD>(errno);
            ::close(nFd);
            return false;
        }
        // Bytes that arrived before the port was ours belong to nobody.
        ::tcflush(nFd, TCIFLUSH);
        return Adopt(nFd, pdwError);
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
