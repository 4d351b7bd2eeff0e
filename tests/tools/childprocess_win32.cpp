// SPDX-License-Identifier: Apache-2.0
#include "childprocess.h"

#include "platform/win32_support.h"

#include <chrono>
#include <filesystem>

// Starts the child with CreateProcessW on a command line put together by Quote, and reads its two
// output pipes on one thread each. The readers drop carriage returns, store the rest through
// Append and count m_nOpenStreams down. Wait takes the end of the process first and the end of the
// streams second, within one deadline. The process handle stays open until the destructor, so the
// exit code and the process id can be asked for after the end.
struct CChildProcess::Impl {
    HANDLE hProcess = nullptr;
    HANDLE ahRead[2] = {nullptr, nullptr};
    bool bEnded = false;
};

namespace {

// One argument of a command line, quoted the way the C runtime splits it again.
std::wstring Quote(const std::string& arg) {
    std::wstring wide(arg.begin(), arg.end()); // the tests pass ASCII
    // A backslash is special only in front of a quote, so C:\dir\x can go unquoted. An empty
    // argument must not take this way: it becomes "" below, or it would vanish from the line.
    if (!wide.empty() && wide.find_first_of(L" \t\"") == std::wstring::npos)
        return wide;
    std::wstring out = L"\"";
    size_t nSlashes = 0;
    for (wchar_t ch : wide) {
        // Backslashes are held back, since how many to write depends on the character after them.
        if (ch == L'\\') {
            ++nSlashes;
            continue;
        }
        // Before a quote each backslash is doubled and one more escapes the quote itself: a\"b has
        // one, so 1 * 2 + 1 = 3 are written.
        if (ch == L'"')
            out.append(nSlashes * 2 + 1, L'\\');
        else
            out.append(nSlashes, L'\\');
        nSlashes = 0;
        out.push_back(ch);
    }
    // Backslashes at the end stand before the closing quote, so they are doubled to keep it from
    // being escaped.
    out.append(nSlashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

} // namespace

CChildProcess::CChildProcess() : m_pImpl(std::make_unique<Impl>()) {}

CChildProcess::~CChildProcess() {
    // The process is ended before the joins, because a reader blocked in ReadFile returns when the
    // child's write ends close.
    if (m_pImpl->hProcess) {
        if (!m_pImpl->bEnded) {
            ::TerminateProcess(m_pImpl->hProcess, 137);
            ::WaitForSingleObject(m_pImpl->hProcess, 10000);
        }
    }
    for (std::thread& reader : m_Readers) {
        if (reader.joinable())
            reader.join();
    }
    if (m_pImpl->hProcess)
        ::CloseHandle(m_pImpl->hProcess);
}

bool CChildProcess::Start(const std::vector<std::string>& args) {
    // Both ends of a pipe are created inheritable. The read end loses that again below, so the
    // child gets just the end it writes to.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE ahWrite[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        if (!::CreatePipe(&m_pImpl->ahRead[i], &ahWrite[i], &inherit, 0)) {
            m_dwStartError = ::GetLastError();
            return false;
        }
        ::SetHandleInformation(m_pImpl->ahRead[i], HANDLE_FLAG_INHERIT, 0);
    }
    HANDLE hNull = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
    std::wstring commandLine;
    for (const std::string& arg : args)
        commandLine += (commandLine.empty() ? L"" : L" ") + Quote(arg);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = hNull;
    startup.hStdOutput = ahWrite[0];
    startup.hStdError = ahWrite[1];
    PROCESS_INFORMATION process{};
    // With no application name the program is taken from the first part of the command line.
    // CreateProcessW may write into that buffer, hence data() of a non-const string.
    const BOOL bStarted = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                           nullptr, nullptr, &startup, &process);
    // The error is read before the CloseHandle calls, which could replace it. The parent's write
    // ends must close, or the readers would never see the end of the pipe.
    m_dwStartError = bStarted ? 0 : ::GetLastError();
    ::CloseHandle(ahWrite[0]);
    ::CloseHandle(ahWrite[1]);
    if (hNull != INVALID_HANDLE_VALUE)
        ::CloseHandle(hNull);
    if (!bStarted) {
        for (HANDLE& hRead : m_pImpl->ahRead) {
            ::CloseHandle(hRead);
            hRead = nullptr;
        }
        return false;
    }
    ::CloseHandle(process.hThread);
    m_pImpl->hProcess = process.hProcess;
    // Set before the readers start, as each of them counts it down when it ends.
    m_nOpenStreams = 2;
    m_Readers[0] = std::thread([this] { Reader(0); });
    m_Readers[1] = std::thread([this] { Reader(1); });
    return true;
}

void CChildProcess::Reader(int nStream) {
    HANDLE hRead = m_pImpl->ahRead[nStream];
    char acBuffer[4096];
    for (;;) {
        DWORD dwRead = 0;
        // When the last write end is closed ReadFile fails, and that is the normal end of the
        // stream.
        if (!::ReadFile(hRead, acBuffer, sizeof(acBuffer), &dwRead, nullptr) || dwRead == 0)
            break;
        // Windows line ends become plain ones, so the tests read the same text everywhere.
        std::string text;
        for (DWORD i = 0; i < dwRead; ++i) {
            // Dropping each '\r' by itself needs no memory between reads, even when "\r\n" is
            // split over two of them.
            if (acBuffer[i] != '\r')
                text.push_back(acBuffer[i]);
        }
        Append(nStream, text.data(), text.size());
    }
    ::CloseHandle(hRead);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        --m_nOpenStreams;
    }
    m_Changed.notify_all();
}

bool CChildProcess::Wait(uint32_t dwTimeoutMs) {
    if (!m_pImpl->hProcess)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    if (::WaitForSingleObject(m_pImpl->hProcess, dwTimeoutMs) != WAIT_OBJECT_0)
        return false;
    DWORD dwCode = 0;
    ::GetExitCodeProcess(m_pImpl->hProcess, &dwCode);
    // The code is stored even when the streams then miss the deadline and Wait returns false.
    m_nExitCode = static_cast<int>(dwCode);
    m_pImpl->bEnded = true;
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_until(lock, deadline, [&] { return m_nOpenStreams == 0; });
}

void CChildProcess::Interrupt() {
    // Windows has no SIGINT to send, so the exit code copies its number: 128 + 2 = 130. Terminate
    // uses 128 + 15 and Kill 128 + 9 in the same way.
    if (m_pImpl->hProcess && !m_pImpl->bEnded)
        ::TerminateProcess(m_pImpl->hProcess, 130);
}

unsigned long CChildProcess::Pid() const {
    return m_pImpl->hProcess ? ::GetProcessId(m_pImpl->hProcess) : 0;
}

void CChildProcess::Terminate() {
    if (m_pImpl->hProcess && !m_pImpl->bEnded)
        ::TerminateProcess(m_pImpl->hProcess, 143);
}

void CChildProcess::Kill() {
    if (m_pImpl->hProcess && !m_pImpl->bEnded)
        ::TerminateProcess(m_pImpl->hProcess, 137);
}

std::string PchanPath() {
    wchar_t szPath[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::filesystem::path self(std::wstring(szPath, n));
    // Beside the test program when it runs in pchan's own folder (proxy_test).
    if (std::filesystem::exists(self.parent_path() / "pchan.exe"))
        return (self.parent_path() / "pchan.exe").string();
    return (self.parent_path().parent_path() / "tools" / "bin" / "pchan.exe").string();
}
