// SPDX-License-Identifier: Apache-2.0
// The serial ports of this machine. Linux: /dev/serial/by-id, and the ttyS, ttyUSB and
// ttyACM devices with what sysfs says of them (16550-style ttyS entries without a UART
// behind them are left out). Windows: the COM ports the system knows.
#ifndef PCHAN_PORTS_H
#define PCHAN_PORTS_H

#include <string>
#include <vector>

namespace pchan {

struct PortInfo {
    std::string device;             // what --serial takes
    std::vector<std::string> links; // other names of it (/dev/serial/by-id/...)
    std::string driver;
    std::string description; // manufacturer and product, when known
    std::string hardwareId;  // "USB VID:PID=0403:6001 SER=..." when known
};

// root: "" for the real system; a folder standing for "/" (with dev/ and sys/ in it) in
// the tests.
std::vector<PortInfo> ListPorts(const std::string& root);

} // namespace pchan

#endif // PCHAN_PORTS_H
