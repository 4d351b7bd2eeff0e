// The device a port number names when no path is given: /dev/ttyS<n>.
#include "serial.h"

#include "text.h"

namespace pc::sys {

size_t DefaultSerialDevice(uint32_t dwPortNum, char* lpszDevice, size_t cbDevice) {
    return FormatNarrow(lpszDevice, cbDevice, "/dev/ttyS%u", static_cast<unsigned>(dwPortNum));
}

} // namespace pc::sys
