// SPDX-License-Identifier: Apache-2.0
#include "platform.h"

#include "protochan.h"
#include "win32_lean.h"

#include "socket_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cctype>
#include <fcntl.h>
#include <io.h>
#include <memory>
#include <stdio.h>
#include <stdlib.h>

namespace pchan {

namespace {

// Answers the platform questions of pchan with Win32, Winsock and C runtime calls. The two
// variables here are the state behind the interrupt watch: StartInterruptWatch stores the
// callback, and OnConsoleEvent counts the events and calls it. ComPortNumber decides what counts
// as a COM port for CheckSerialDevice and SerialDevicePath, so the three agree on the names they
// treat specially.
void (*g_pfnOnInterrupt)() = nullptr;
std::atomic<int> g_nInterrupts{0};

// The system calls this on a thread of its own.
BOOL WINAPI OnConsoleEvent(DWORD dwEvent) {
    if (dwEvent != CTRL_C_EVENT && dwEvent != CTRL_BREAK_EVENT && dwEvent != CTRL_CLOSE_EVENT)
        return FALSE;
    // fetch_add gives the count before this event: 0 for the first, which goes on to the callback,
    // and 1 or more for later ones, which end the process. Being atomic, it lets just one of two
    // events that come together be the first.
    if (g_nInterrupts.fetch_add(1) != 0)
        ::ExitProcess(130);
    g_pfnOnInterrupt();
    return TRUE;
}

} // namespace

unsigned ComPortNumber(const std::string& name) {
    if (name.size() < 4 || std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(name[2])) != 'M')
        return 0;
    unsigned nNumber = 0;
    // The digits are read from the fourth character to the end, so "com12" gives 1 and then 12,
    // while "COM3x" gives 0. "COM0" gives 0 too and so counts as no port.
    for (size_t i = 3; i < name.size(); ++i) {
        // The limit is tested before the next digit is added, which keeps the number from
        // overflowing: 10000 may still grow to 100009, and a digit after that makes the name
        // invalid.
        if (!std::isdigit(static_cast<unsigned char>(name[i])) || nNumber > 10000)
            return 0;
        nNumber = nNumber * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return nNumber;
}

std::filesystem::path ExecutableDir() {
    wchar_t szPath[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    // A path that does not fit is cut and reported with the buffer's full size, so n equal to
    // MAX_PATH counts as a failure; the current folder stands in then.
    if (n == 0 || n >= MAX_PATH)
        return std::filesystem::path(L".");
    return std::filesystem::path(szPath).parent_path();
}

bool StderrIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

unsigned long ProcessId() {
    return ::GetCurrentProcessId();
}

LocalTime LocalTimeOf(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return LocalTime{tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::FILE* OpenStdoutCopy() {
    // The copy's owner until the stream takes it.
    struct CCrtFd {
        int nFd;
        ~CCrtFd() {
            if (nFd >= 0)
                _close(nFd);
        }
    } copy{_dup(_fileno(stdout))};
    if (copy.nFd < 0)
        return nullptr;
    // In text mode the C runtime would turn each line feed byte into CR LF and so change binary
    // output.
    _setmode(copy.nFd, _O_BINARY);
    std::FILE* pFile = _fdopen(copy.nFd, "wb");
    if (pFile)
        copy.nFd = -1;
    return pFile;
}

void StartInterruptWatch(void (*pfnOnInterrupt)()) {
    // Stored before the handler is registered, because OnConsoleEvent calls it without a check for
    // null.
    g_pfnOnInterrupt = pfnOnInterrupt;
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

EOpenFailure ClassifyOpenFailure(unsigned long nError) {
    switch (nError) {
    case ERROR_INVALID_PARAMETER:
        return EOpenFailure::BadArgument;
    case ERROR_NOT_SUPPORTED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_ALREADY_INITIALIZED:
    case ERROR_INVALID_HANDLE: // a file that is no port
        return EOpenFailure::Lasting;
    default:
        return EOpenFailure::Passing;
    }
}

bool ResolveIpv4(const std::string& host, uint32_t* pdwAddress, std::string* pWhy,
                 bool* pbPassing) {
    *pbPassing = false;
    // getaddrinfo fails until Winsock has been started in the process. The failure here leaves
    // *pbPassing false, so it counts as one that asking again will not mend.
    if (!devsim::StartWinsock()) {
        *pWhy = "cannot start Winsock to resolve '" + host + "'";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pFound = nullptr;
    const int nResult = ::getaddrinfo(host.c_str(), nullptr, &hints, &pFound);
    const std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)> found(pFound, ::freeaddrinfo);
    if (nResult == 0 && pFound) {
        *pdwAddress = ntohl(reinterpret_cast<const sockaddr_in*>(pFound->ai_addr)->sin_addr.s_addr);
        return true;
    }
    *pbPassing = nResult == WSATRY_AGAIN;
    // The second lookup serves the message alone: it tells a name that does not exist from one
    // that has IPv6 addresses only. If it finds nothing, the text below gives the first lookup's
    // error.
    hints.ai_family = AF_INET6;
    addrinfo* pSix = nullptr;
    const int nSix = ::getaddrinfo(host.c_str(), nullptr, &hints, &pSix);
    const std::unique_ptr<addrinfo, void(WSAAPI*)(addrinfo*)> six(pSix, ::freeaddrinfo);
    if (nSix == 0 && pSix) {
        char szText[64] = "";
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(pSix->ai_addr)->sin6_addr,
                    szText, sizeof szText);
        *pWhy = "'" + host + "' has only IPv6 addresses (" + szText +
                "); the library connects over IPv4: give an IPv4 address or name";
        *pbPassing = false;
        return false;
    }
    *pWhy =
        "cannot resolve '" + host + "': " + SystemErrorText(static_cast<unsigned long>(nResult));
    return false;
}

void SetEnvironmentValue(const std::string& name, const std::string& value) {
    // Both copies: the system's block, which the library reads, and the C runtime's.
    auto wide = [](const std::string& text) {
        // The extra element takes the ending zero, which the returned count includes: "abc" needs
        // 4 elements, n is 4, and the resize leaves 3.
        std::wstring out(text.size() + 1, L'\0');
        const int n = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(),
                                            static_cast<int>(out.size()));
        out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
        return out;
    };
    ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
    ::_putenv_s(name.c_str(), value.c_str());
}

unsigned long LastLibraryError() {
    return ::GetLastError();
}

std::string SystemErrorText(unsigned long nCode) {
    char szText[512];
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(nCode), 0, szText, sizeof(szText), nullptr);
    // The system's messages end with a full stop and a line break, which would spoil a sentence
    // they are put into: "Access is denied.\r\n" becomes "Access is denied".
    while (n > 0 && (szText[n - 1] == '\r' || szText[n - 1] == '\n' || szText[n - 1] == '.'))
        --n;
    return n > 0 ? std::string(szText, n) : "error " + std::to_string(nCode);
}

std::string CheckSerialDevice(const std::string& path) {
    std::string name = path;
    // A name that already went through SerialDevicePath is accepted as well: "\\.\COM12" is looked
    // up as "COM12".
    if (name.rfind("\\\\.\\", 0) == 0)
        name = name.substr(4);
    if (ComPortNumber(name) == 0)
        return std::string();
    wchar_t szTarget[1024];
    // Widening byte by byte is enough, since a name that passed ComPortNumber is made of ASCII
    // letters and digits.
    const std::wstring wide(name.begin(), name.end());
    // This looks the name up without opening the port, so a port that another program holds still
    // passes.
    if (::QueryDosDeviceW(wide.c_str(), szTarget, 1024) == 0)
        return "no such port";
    return std::string();
}

std::string SerialDevicePath(const std::string& port) {
    // Windows opens ports above COM9 only with this prefix. A name that has it already is no COM
    // name to ComPortNumber and is returned unchanged below.
    if (ComPortNumber(port) != 0)
        return "\\\\.\\" + port;
    return port;
}

} // namespace pchan
