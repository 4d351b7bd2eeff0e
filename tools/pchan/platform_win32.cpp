#include "platform.h"

#include "protochan.h"
#include "win32_lean.h"

#include <atomic>
#include <cctype>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

namespace pchan {

namespace {

std::atomic<bool> g_bInterrupted{false};

BOOL WINAPI OnConsoleEvent(DWORD dwEvent) {
    if (dwEvent == CTRL_C_EVENT || dwEvent == CTRL_BREAK_EVENT || dwEvent == CTRL_CLOSE_EVENT) {
        g_bInterrupted = true;
        return TRUE;
    }
    return FALSE;
}

} // namespace

unsigned ComPortNumber(const std::string& name) {
    if (name.size() < 4 || std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
        std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
        std::toupper(static_cast<unsigned char>(name[2])) != 'M')
        return 0;
    unsigned nNumber = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])) || nNumber > 10000)
            return 0;
        nNumber = nNumber * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return nNumber;
}

std::filesystem::path ExecutableDir() {
    wchar_t szPath[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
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
    const int nFd = _dup(_fileno(stdout));
    if (nFd < 0)
        return nullptr;
    _setmode(nFd, _O_BINARY);
    std::FILE* pFile = _fdopen(nFd, "wb");
    if (!pFile)
        _close(nFd);
    return pFile;
}

void InstallInterruptHandler() {
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool Interrupted() {
    return g_bInterrupted.load();
}

unsigned long LastLibraryError() {
    return ::GetLastError();
}

std::string SystemErrorText(unsigned long nCode) {
    char szText[512];
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(nCode), 0, szText, sizeof(szText), nullptr);
    while (n > 0 && (szText[n - 1] == '\r' || szText[n - 1] == '\n' || szText[n - 1] == '.'))
        --n;
    return n > 0 ? std::string(szText, n) : "error " + std::to_string(nCode);
}

std::string CheckSerialDevice(const std::string& path) {
    std::string name = path;
    if (name.rfind("\\\\.\\", 0) == 0)
        name = name.substr(4);
    if (ComPortNumber(name) == 0)
        return std::string();
    wchar_t szTarget[1024];
    const std::wstring wide(name.begin(), name.end());
    if (::QueryDosDeviceW(wide.c_str(), szTarget, 1024) == 0)
        return "no such port";
    return std::string();
}

std::string SerialDevicePath(const std::string& port) {
    if (ComPortNumber(port) != 0)
        return "\\\\.\\" + port;
    return port;
}

} // namespace pchan
