// The few things pchan asks of the system itself, one backend per platform.
#ifndef PCHAN_PLATFORM_H
#define PCHAN_PLATFORM_H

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

// Ctrl-C (and on POSIX SIGTERM) sets a flag instead of ending the process, so a
// command can close its channel and finish its files.
void InstallInterruptHandler();
bool Interrupted();

// The reason the library's last failed call on this thread left (errno on POSIX, the
// thread's last error on Windows); read it before anything else can overwrite it.
unsigned long LastLibraryError();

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
