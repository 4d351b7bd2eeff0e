// SPDX-License-Identifier: Apache-2.0
#include "syserrors.h"

#include <cerrno>

namespace pctest {

// Gives the POSIX answers as plain errno constants, and builds the missing device's path inside
// the directory the caller passes.
uint32_t ConnectionRefusedCode() {
    return ECONNREFUSED;
}

uint32_t ConnectionResetCode() {
    return ECONNRESET;
}

std::string MissingSerialDevice(const std::string& dir) {
    return dir + "/ttyUSB9";
}

uint32_t MissingSerialDeviceCode() {
    return ENOENT;
}

std::vector<uint32_t> NotATerminalCodes() {
    return {ENOTTY};
}

} // namespace pctest
