// The device a port number names: \\.\COM<n>, the form that reaches ports above 9.
#include "serial.h"

#include "text.h"

namespace pc::sys {

size_t DefaultSerialDevice(uint32_t dwPortNum, char* lpszDevice, size_t cbDevice) {
    return FormatNarrow(lpszDevice, cbDevice, "\\\\.\\COM%u", static_cast<unsigned>(dwPortNum));
}

} // namespace pc::sys
