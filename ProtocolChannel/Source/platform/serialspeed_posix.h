// SPDX-License-Identifier: Apache-2.0
// A terminal's line speed in baud, any rate the driver takes (Linux: termios2 with BOTHER,
// so rates the B constants do not name, 14400 or 250000, work where the hardware can).
#ifndef PC_PLATFORM_SERIALSPEED_POSIX_H
#define PC_PLATFORM_SERIALSPEED_POSIX_H

#ifdef _WIN32
#error "serialspeed_posix.h belongs to the POSIX backends"
#endif

#include <cstdint>

namespace pc::sys::posix {

// Sets both directions of the terminal to dwRate; 0, or the system's error (the driver's
// own refusal included).
int SetSerialSpeed(int nFd, uint32_t dwRate);
// The output rate the terminal runs at, as its driver reports it; 0 when it cannot be had.
uint32_t SerialSpeed(int nFd);

} // namespace pc::sys::posix

#endif // PC_PLATFORM_SERIALSPEED_POSIX_H
