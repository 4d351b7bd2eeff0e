// SPDX-License-Identifier: Apache-2.0
// Serial ports on Linux: any rate but 0 may be asked for (the driver decides), set through
// termios2, and /dev/ttyS<n> for a port number.
//
// The kernel's own termios (asm/termbits.h) cannot share a file with the C library's
// <termios.h>: this file sets and reads only the speed.
#include "serial.h"
#include "serialspeed_posix.h"

#include "text.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace pc::sys {

bool IsSupportedBaudRate(uint32_t dwRate) {
    return dwRate != 0;
}

size_t DefaultSerialDevice(uint32_t dwPortNum, char* lpszDevice, size_t cbDevice) {
    return FormatNarrow(lpszDevice, cbDevice, "/dev/ttyS%u", static_cast<unsigned>(dwPortNum));
}

namespace posix {

int SetSerialSpeed(int nFd, uint32_t dwRate) {
    struct termios2 tio {};
    if (::ioctl(nFd, TCGETS2, &tio) != 0)
        return errno;
    // BOTHER with the rate itself; the kernel maps a rate that has a B constant to it.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ospeed = dwRate;
    tio.c_ispeed = dwRate;
    int nResult;
    do {
        nResult = ::ioctl(nFd, TCSETS2, &tio);
    } while (nResult != 0 && errno == EINTR);
    return nResult == 0 ? 0 : errno;
}

uint32_t SerialSpeed(int nFd) {
    struct termios2 tio {};
    if (::ioctl(nFd, TCGETS2, &tio) != 0)
        return 0;
    return tio.c_ospeed;
}

} // namespace posix

} // namespace pc::sys
