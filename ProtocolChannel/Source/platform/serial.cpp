// The one table of baud rates the serial links accept on every system.
#include "serial.h"

namespace pc::sys {

namespace {

constexpr uint32_t kBaudRates[] = {
    50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

} // namespace

bool IsSupportedBaudRate(uint32_t dwRate) {
    for (uint32_t dwSupported : kBaudRates) {
        if (dwSupported == dwRate)
            return true;
    }
    return false;
}

const uint32_t* SupportedBaudRates(size_t* pnCount) {
    *pnCount = sizeof kBaudRates / sizeof kBaudRates[0];
    return kBaudRates;
}

} // namespace pc::sys
