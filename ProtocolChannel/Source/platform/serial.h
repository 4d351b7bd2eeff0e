// What serial ports have in common on every system: the baud rates a port may be opened at,
// and the device a port number names.
#ifndef PC_PLATFORM_SERIAL_H
#define PC_PLATFORM_SERIAL_H

#include <cstddef>
#include <cstdint>

namespace pc::sys {

// One table on every system: the rates the POSIX terminal interface names. Many Windows
// drivers would take any number and quietly run at the nearest rate they can make, where a
// board on the other end then sees garbage; so a rate not here is refused everywhere.
bool IsSupportedBaudRate(uint32_t dwRate);
const uint32_t* SupportedBaudRates(size_t* pnCount);

// The device that port dwPortNum names when no path is given ("/dev/ttyS<n>" on POSIX,
// "\\.\COM<n>" on Windows), cut to fit; returns the bytes written.
size_t DefaultSerialDevice(uint32_t dwPortNum, char* lpszDevice, size_t cbDevice);

} // namespace pc::sys

#endif // PC_PLATFORM_SERIAL_H
