// SPDX-License-Identifier: Apache-2.0
// A program run as a child process for the tool tests: its standard output and error
// are collected by reader threads, standard input is empty. Every wait has a deadline,
// and a child still running at destruction is killed.
#ifndef PC_TESTS_TOOLS_CHILDPROCESS_H
#define PC_TESTS_TOOLS_CHILDPROCESS_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CChildProcess {
public:
    CChildProcess();
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // args[0] is the program's path. On failure StartError() says the system's reason.
    bool Start(const std::vector<std::string>& args);
    unsigned long StartError() const { return m_dwStartError; }
    // The next whole line of standard output (without its end); false at the deadline or
    // when the output ended first.
    bool WaitLine(std::string* pLine, uint32_t dwTimeoutMs);
    // Waits for the end and for all of its output; false at the deadline.
    bool Wait(uint32_t dwTimeoutMs);
    int ExitCode() const { return m_nExitCode; }
    // The child's process id, 0 when none was started.
    unsigned long Pid() const;
    std::string Stdout() const;
    std::string Stderr() const;
    // Asks the child to end as Ctrl-C would (POSIX: SIGINT), or ends it (Windows).
    void Interrupt();
    // Asks the child to end as a service manager would (POSIX: SIGTERM), or ends it (Windows).
    void Terminate();
    // Ends the child at once, with no chance to finish anything (POSIX: SIGKILL).
    void Kill();

    struct Impl;

private:
    void Reader(int nStream);
    void Append(int nStream, const char* pData, size_t nSize);

    std::unique_ptr<Impl> m_pImpl;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::string m_Out, m_Err;
    size_t m_nLinesTaken = 0; // offset in m_Out of the first line not taken
    int m_nOpenStreams = 0;
    int m_nExitCode = -1;
    unsigned long m_dwStartError = 0;
    std::thread m_Readers[2];
};

// Runs the program to its end (at most dwTimeoutMs).
struct RunResult {
    bool bFinished = false;
    int nExitCode = -1;
    std::string out, err;
};
RunResult RunProgram(const std::vector<std::string>& args, uint32_t dwTimeoutMs = 60000);

// The pchan beside the test programs (in ../tools/bin), or beside this one.
std::string PchanPath();

#endif // PC_TESTS_TOOLS_CHILDPROCESS_H
