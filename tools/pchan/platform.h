// SPDX-License-Identifier: Apache-2.0
// The few things pchan asks of the system itself, one backend per platform.
#ifndef PCHAN_PLATFORM_H
#define PCHAN_PLATFORM_H

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

namespace pchan {

std::filesystem::path ExecutableDir();
bool StderrIsTerminal();
unsigned long ProcessId();

// The time of day of a moment, in the local time zone.
struct LocalTime {
    int nHour = 0, nMinute = 0, nSecond = 0;
};
LocalTime LocalTimeOf(std::time_t t);

// A binary stream of its own on a copy of standard output, null with errno set when there
// is none. A reader that goes away is then a write error to report, not a signal that
// ends pchan.
std::FILE* OpenStdoutCopy();

// Watches for Ctrl-C (POSIX: SIGINT and SIGTERM) from now on: the first calls
// pfnOnInterrupt on a thread of the watch's, the second ends the process at once. From
// main, before any other thread starts (interrupt.h is what the commands use).
void StartInterruptWatch(void (*pfnOnInterrupt)());

// The reason the library's last failed call on this thread left (errno on POSIX, the
// thread's last error on Windows); read it before anything else can overwrite it.
unsigned long LastLibraryError();

// What the code a failed Open left says: the library refused an argument (a baud rate),
// waiting will not mend it (a path that is no terminal, no memory), or the device may
// still come (not there yet, refused, busy, no permission yet while udev sets it).
enum class EOpenFailure { BadArgument, Lasting, Passing };
EOpenFailure ClassifyOpenFailure(unsigned long nError);

// The IPv4 address of a host name, in host order, as OpenArgument takes it; false with the
// reason in *pWhy (a name with IPv6 addresses only says so), *pbPassing when asking again
// later may find it.
bool ResolveIpv4(const std::string& host, uint32_t* pdwAddress, std::string* pWhy, bool* pbPassing);

// Sets a variable of this process's environment, as the library reads it (getenv on
// POSIX, GetEnvironmentVariableW on Windows). Before other threads start.
void SetEnvironmentValue(const std::string& name, const std::string& value);

// The system's text for an error code the lower module reported (errno on POSIX, a
// Win32 error code on Windows).
std::string SystemErrorText(unsigned long nCode);

// Why a serial device cannot be used, as the system tells pchan when it looks the
// device up itself; empty when nothing is known against it.
std::string CheckSerialDevice(const std::string& path);
// "COM3" (any case) gives 3; 0 when the name is not a COM port's.
unsigned ComPortNumber(const std::string& name);

// The device name the library opens for a port argument: a path on POSIX, "\\.\COMn"
// for "COMn" on Windows.
std::string SerialDevicePath(const std::string& port);

} // namespace pchan

#endif // PCHAN_PLATFORM_H
