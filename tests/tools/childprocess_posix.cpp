// SPDX-License-Identifier: Apache-2.0
#include "childprocess.h"

#include "support/testutil.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the child with posix_spawn, its output going into two pipes, and reads each pipe on a
// thread of its own until the end of file. The readers store what they get through Append and
// count m_nOpenStreams down. Wait sleeps until that count is zero and then collects the exit
// status with waitpid. The signal methods and the destructor look at bReaped first, which tells
// whether the status was already taken.
extern char** environ;

struct CChildProcess::Impl {
    pid_t pid = -1;
    int anFd[2] = {-1, -1}; // read ends of stdout, stderr
    // Once waitpid has taken the status, the system may give the same pid to another process, so
    // no signal may be sent after this turns true.
    bool bReaped = false;
};

CChildProcess::CChildProcess() : m_pImpl(std::make_unique<Impl>()) {}

CChildProcess::~CChildProcess() {
    // The kill comes before the joins: a reader blocked in read() returns when the write ends held
    // by the child close.
    if (m_pImpl->pid > 0 && !m_pImpl->bReaped) {
        ::kill(m_pImpl->pid, SIGKILL);
        int nStatus = 0;
        ::waitpid(m_pImpl->pid, &nStatus, 0);
        m_pImpl->bReaped = true;
    }
    for (std::thread& reader : m_Readers) {
        if (reader.joinable())
            reader.join();
    }
}

bool CChildProcess::Start(const std::vector<std::string>& args) {
    int anOut[2], anErr[2];
    if (::pipe(anOut) != 0) {
        m_dwStartError = static_cast<unsigned long>(errno);
        return false;
    }
    if (::pipe(anErr) != 0) {
        m_dwStartError = static_cast<unsigned long>(errno);
        ::close(anOut[0]);
        ::close(anOut[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, anOut[1], 1);
    posix_spawn_file_actions_adddup2(&actions, anErr[1], 2);
    posix_spawn_file_actions_addclose(&actions, anOut[0]);
    posix_spawn_file_actions_addclose(&actions, anErr[0]);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // posix_spawn returns the error number instead of setting errno. argv[0] is taken as a path,
    // with no search in PATH.
    const int nError =
        ::posix_spawn(&m_pImpl->pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write ends must be closed too, or read() would never report the end of file
    // after the child is gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(anOut[1]);
    ::close(anErr[1]);
    if (nError != 0) {
        m_dwStartError = static_cast<unsigned long>(nError);
        ::close(anOut[0]);
        ::close(anErr[0]);
        m_pImpl->pid = -1;
        return false;
    }
    m_pImpl->anFd[0] = anOut[0];
    m_pImpl->anFd[1] = anErr[0];
    // Set before the threads exist, so that a reader that ends at once still counts down from 2.
    m_nOpenStreams = 2;
    m_Readers[0] = std::thread([this] { Reader(0); });
    m_Readers[1] = std::thread([this] { Reader(1); });
    return true;
}

void CChildProcess::Reader(int nStream) {
    const int nFd = m_pImpl->anFd[nStream];
    char acBuffer[4096];
    for (;;) {
        const ssize_t n = ::read(nFd, acBuffer, sizeof(acBuffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        Append(nStream, acBuffer, static_cast<size_t>(n));
    }
    ::close(nFd);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        --m_nOpenStreams;
    }
    m_Changed.notify_all();
}

bool CChildProcess::Wait(uint32_t dwTimeoutMs) {
    if (m_pImpl->pid <= 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    // The end of both outputs comes with the end of the child (or of whatever it
    // started that kept them).
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (!m_Changed.wait_until(lock, deadline, [&] { return m_nOpenStreams == 0; }))
            return false;
    }
    // The streams end just before the process does: reap it with a deadline.
    const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // WaitUntil tries its condition at least once, so a child that has already ended is reaped
    // even with 0 ms left.
    pctest::WaitUntil(
        [&] {
            int nStatus = 0;
            // A second Wait after a success stops at bReaped and keeps the stored exit code.
            if (m_pImpl->bReaped || ::waitpid(m_pImpl->pid, &nStatus, WNOHANG) != m_pImpl->pid)
                return m_pImpl->bReaped;
            m_pImpl->bReaped = true;
            // A child ended by a signal gets the number a shell would show: SIGKILL is 9, so 128 +
            // 9 = 137.
            m_nExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
            return true;
        },
        nLeft.count() > 0 ? nLeft : std::chrono::milliseconds(0));
    if (!m_pImpl->bReaped)
        return false;
    return true;
}

void CChildProcess::Interrupt() {
    if (m_pImpl->pid > 0 && !m_pImpl->bReaped)
        ::kill(m_pImpl->pid, SIGINT);
}

unsigned long CChildProcess::Pid() const {
    return m_pImpl->pid > 0 ? static_cast<unsigned long>(m_pImpl->pid) : 0;
}

void CChildProcess::Terminate() {
    if (m_pImpl->pid > 0 && !m_pImpl->bReaped)
        ::kill(m_pImpl->pid, SIGTERM);
}

void CChildProcess::Kill() {
    if (m_pImpl->pid > 0 && !m_pImpl->bReaped)
        ::kill(m_pImpl->pid, SIGKILL);
}

std::string PchanPath() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Beside the test program when it runs in pchan's own folder (proxy_test).
    if (std::filesystem::exists(self.parent_path() / "pchan"))
        return (self.parent_path() / "pchan").string();
    // From build/tests/x_test the two parents lead to build, which gives build/tools/bin/pchan.
    return (self.parent_path().parent_path() / "tools" / "bin" / "pchan").string();
}
