// SPDX-License-Identifier: Apache-2.0
// Serial ports on Windows: the rates the table names, and \\.\COM<n>, the form that reaches
// ports above 9.
#include "serial.h"

#include "text.h"

namespace pc::sys {

bool IsSupportedBaudRate(uint32_t dwRate) {
    return IsNamedBaudRate(dwRate);
}

size_t DefaultSerialDevice(uint32_t dwPortNum, char* lpszDevice, size_t cbDevice) {
    return FormatNarrow(lpszDevice, cbDevice, "\\\\.\\COM%u", static_cast<unsigned>(dwPortNum));
}

} // namespace pc::sys
