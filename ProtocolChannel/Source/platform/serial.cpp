// SPDX-License-Identifier: Apache-2.0
// The table of baud rates that the systems name.
#include "serial.h"

namespace pc::sys {

namespace {

// The COM API's CBR_ rates and the POSIX terminal interface's B rates, together.
constexpr uint32_t kBaudRates[] = {
    50,      75,      110,     134,     150,     200,     300,     600,    1200,
    1800,    2400,    4800,    9600,    14400,   19200,   38400,   56000,  57600,
    115200,  128000,  230400,  256000,  460800,  500000,  576000,  921600, 1000000,
    1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

} // namespace

bool IsNamedBaudRate(uint32_t dwRate) {
    for (uint32_t dwNamed : kBaudRates) {
        if (dwNamed == dwRate)
            return true;
    }
    return false;
}

const uint32_t* NamedBaudRates(size_t* pnCount) {
    *pnCount = sizeof kBaudRates / sizeof kBaudRates[0];
    return kBaudRates;
}

} // namespace pc::sys
