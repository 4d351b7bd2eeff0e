// SPDX-License-Identifier: Apache-2.0
// What serial ports have in common on every system: the baud rates a port may be opened at,
// and the device a port number names.
#ifndef PC_PLATFORM_SERIAL_H
#define PC_PLATFORM_SERIAL_H

#include <cstddef>
#include <cstdint>

namespace pc::sys {

// Whether a port may be opened at the rate. Windows: a rate of NamedBaudRates, since many
// drivers take any number and quietly run at the nearest rate they can make, where a board
// on the other end then sees garbage. Linux: any rate but 0; the terminal driver decides,
// and the port tells the rate it runs at, which the opener checks.
bool IsSupportedBaudRate(uint32_t dwRate);
// The rates the COM API or the POSIX terminal interface names, ascending: every one of
// them opens on Windows, and a terminal driver on Linux offers them where it can.
const uint32_t* NamedBaudRates(size_t* pnCount);
bool IsNamedBaudRate(uint32_t dwRate);

// The device that port dwPortNum names when no path is given ("/dev/ttyS<n>" on POSIX,
// "\\.\COM<n>" on Windows), cut to fit; returns the bytes written.
size_t DefaultSerialDevice(uint32_t dwPortNum, char* lpszDevice, size_t cbDevice);

} // namespace pc::sys

#endif // PC_PLATFORM_SERIAL_H
