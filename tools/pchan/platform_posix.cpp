#include "platform.h"

#include "fd_posix.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pchan {

namespace {

volatile std::sig_atomic_t g_bInterrupted = 0;

extern "C" void OnInterrupt(int) {
    g_bInterrupted = 1;
}

} // namespace

std::filesystem::path ExecutableDir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

bool StderrIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

unsigned long ProcessId() {
    return static_cast<unsigned long>(::getpid());
}

LocalTime LocalTimeOf(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return LocalTime{tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::FILE* OpenStdoutCopy() {
    std::signal(SIGPIPE, SIG_IGN);
    const int nFd = ::dup(STDOUT_FILENO);
    if (nFd < 0)
        return nullptr;
    std::FILE* pFile = ::fdopen(nFd, "wb");
    if (!pFile) {
        const int nError = errno;
        ::close(nFd);
        errno = nError;
    }
    return pFile;
}

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() {
    return g_bInterrupted != 0;
}

unsigned long LastLibraryError() {
    return static_cast<unsigned long>(errno);
}

std::string SystemErrorText(unsigned long nCode) {
    return std::strerror(static_cast<int>(nCode));
}

std::string CheckSerialDevice(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? "no such device" : std::strerror(errno);
    if (!S_ISCHR(st.st_mode))
        return "not a character device";
    const devsim::CFd device(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!device.Valid()) {
        const int nError = errno;
        if (nError == EACCES)
            return std::string(std::strerror(nError)) +
                   " (is this user in the group that owns the device?)";
        return std::strerror(nError);
    }
    return std::string();
}

unsigned ComPortNumber(const std::string&) {
    return 0; // serial ports are paths here
}

std::string SerialDevicePath(const std::string& port) {
    return port;
}

} // namespace pchan
