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
    return "\\\\.\\COM231"; // a port number no system hands out
}

uint32_t MissingSerialDeviceCode() {
    return ERROR_FILE_NOT_FOUND;
}

std::vector<uint32_t> NotATerminalCodes() {
    return {ERROR_INVALID_FUNCTION, ERROR_INVALID_HANDLE};
}

} // namespace pctest
