// SPDX-License-Identifier: Apache-2.0
#include "platform.h"

#include "fd_posix.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pchan {

// Answers the platform questions of pchan with POSIX calls, a few of them particular to Linux. The
// functions share no data, but two change the whole process: OpenStdoutCopy ignores SIGPIPE, and
// StartInterruptWatch blocks SIGINT and SIGTERM in the calling thread, which threads started later
// inherit. That is why the watch has to start before other threads do. Lookups that fail give
// their reason as text or leave it in errno.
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
    // The setting holds for the whole process and outlives the stream; without it a write to a
    // closed pipe would end pchan before the write could return an error.
    std::signal(SIGPIPE, SIG_IGN);
    devsim::CFd copy(::dup(STDOUT_FILENO));
    if (!copy.Valid())
        return nullptr;
    std::FILE* pFile = ::fdopen(copy.Get(), "wb");
    if (pFile) {
        copy.Release(); // the stream owns it now
    } else {
        // Closing the descriptor may overwrite errno, so the reason fdopen gave is put back for
        // the caller.
        const int nError = errno;
        copy.Reset();
        errno = nError;
    }
    return pFile;
}

void StartInterruptWatch(void (*pfnOnInterrupt)()) {
    // The signals stay blocked in every thread (the library's threads inherit the mask), and
    // one thread takes them with sigwait: it may then do what a handler may not.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return;
    std::thread([signals, pfnOnInterrupt] {
        for (bool bFirst = true;; bFirst = false) {
            int nSignal = 0;
            // A failed wait is simply tried again, so that nSignal holds a real signal below.
            while (::sigwait(&signals, &nSignal) != 0) {
            }
            // The status follows the shell's custom: SIGINT (2) gives 130, SIGTERM (15) gives 143.
            // _exit skips exit handlers and destructors, which could hang on what the first
            // signal's actions hold.
            if (!bFirst)
                ::_exit(128 + nSignal);
            // On a thread of its own, so that a second signal is taken even while the first
            // one's actions run.
            std::thread(pfnOnInterrupt).detach();
        }
    }).detach();
}

EOpenFailure ClassifyOpenFailure(unsigned long nError) {
    switch (nError) {
    case EINVAL:
        return EOpenFailure::BadArgument;
    case ENOTTY:
    case ENOTSUP:
    case ENOMEM:
    case EISCONN:
        return EOpenFailure::Lasting;
    // Codes not named here, such as ENOENT, EACCES or EBUSY, count as ones that waiting may mend.
    default:
        return EOpenFailure::Passing;
    }
}

bool ResolveIpv4(const std::string& host, uint32_t* pdwAddress, std::string* pWhy,
                 bool* pbPassing) {
    *pbPassing = false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type keeps getaddrinfo from listing the same address once per type; the first
    // address found is the one taken.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pFound = nullptr;
    const int nResult = ::getaddrinfo(host.c_str(), nullptr, &hints, &pFound);
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> found(pFound, ::freeaddrinfo);
    if (nResult == 0 && pFound) {
        *pdwAddress = ntohl(reinterpret_cast<const sockaddr_in*>(pFound->ai_addr)->sin_addr.s_addr);
        return true;
    }
    *pbPassing = nResult == EAI_AGAIN;
    // Said plainly when the name is there, but for IPv6 only.
    hints.ai_family = AF_INET6;
    addrinfo* pSix = nullptr;
    const int nSix = ::getaddrinfo(host.c_str(), nullptr, &hints, &pSix);
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> six(pSix, ::freeaddrinfo);
    if (nSix == 0 && pSix) {
        char szText[INET6_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(pSix->ai_addr)->sin6_addr,
                    szText, sizeof szText);
        *pWhy = "'" + host + "' has only IPv6 addresses (" + szText +
                "); the library connects over IPv4: give an IPv4 address or name";
        *pbPassing = false;
        return false;
    }
    *pWhy = "cannot resolve '" + host + "': " + ::gai_strerror(nResult);
    return false;
}

void SetEnvironmentValue(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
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
    // O_NONBLOCK keeps the open from waiting for a modem's carrier, and O_NOCTTY keeps the device
    // from becoming pchan's controlling terminal. The descriptor closes again on return.
    const devsim::CFd device(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!device.Valid()) {
        // Saved first, since building the text below may change errno.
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
