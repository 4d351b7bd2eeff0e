// SPDX-License-Identifier: Apache-2.0
// The system's own codes that the failure tests expect, and the devices that produce them:
// errno values on POSIX, Win32 and Winsock codes on Windows (real ones, under Wine too).
#ifndef PC_TESTS_SYSERRORS_H
#define PC_TESTS_SYSERRORS_H

#include <cstdint>
#include <string>
#include <vector>

namespace pctest {

uint32_t ConnectionRefusedCode(); // ECONNREFUSED, WSAECONNREFUSED
uint32_t ConnectionResetCode();   // ECONNRESET, WSAECONNRESET

// A serial device that does not exist (in dir, where a path is a file name), and the code
// that opening it gives.
std::string MissingSerialDevice(const std::string& dir);
uint32_t MissingSerialDeviceCode();

// Opening a plain file as a serial port: the codes a system may give (Wine says "invalid
// handle"; "invalid function" is the other answer a Windows port driver gives).
std::vector<uint32_t> NotATerminalCodes();

} // namespace pctest

#endif // PC_TESTS_SYSERRORS_H
