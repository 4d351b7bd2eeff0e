// SPDX-License-Identifier: Apache-2.0
#include "syserrors.h"

#include "platform/win32_support.h"

namespace pctest {

uint32_t ConnectionRefusedCode() {
    return WSAECONNREFUSED;
}

uint32_t ConnectionResetCode() {
    return WSAECONNRESET;
}

std::string MissingSerialDevice(const std::string&) {
    return "\\\\.\\COM231"; // no system hands it out, and the serial test bridges stop at 199
}

uint32_t MissingSerialDeviceCode() {
    return ERROR_FILE_NOT_FOUND;
}

std::vector<uint32_t> NotATerminalCodes() {
    return {ERROR_INVALID_FUNCTION, ERROR_INVALID_HANDLE};
}

} // namespace pctest
