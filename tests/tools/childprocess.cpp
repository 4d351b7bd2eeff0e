// SPDX-License-Identifier: Apache-2.0
#include "childprocess.h"

#include <chrono>

// Holds the child's collected output and hands it out, the same way on both platforms. The reader
// threads pass their bytes to Append, which stores them under m_Mutex and wakes whoever waits on
// m_Changed. Stdout() and Stderr() return copies taken under that lock, so they can be called
// while output still arrives. RunProgram does one whole run: start, wait, then collect.
std::string CChildProcess::Stdout() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Out;
}

std::string CChildProcess::Stderr() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Err;
}

void CChildProcess::Append(int nStream, const char* pData, size_t nSize) {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        (nStream == 0 ? m_Out : m_Err).append(pData, nSize);
    }
    m_Changed.notify_all();
}

bool CChildProcess::WaitLine(std::string* pLine, uint32_t dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    size_t nEnd = std::string::npos;
    m_Changed.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs), [&] {
        nEnd = m_Out.find('\n', m_nLinesTaken);
        // With no stream open the wait ends early. A last line without '\n' is then not returned,
        // but Stdout() still has it.
        return nEnd != std::string::npos || m_nOpenStreams == 0;
    });
    if (nEnd == std::string::npos)
        return false;
    *pLine = m_Out.substr(m_nLinesTaken, nEnd - m_nLinesTaken);
    if (!pLine->empty() && pLine->back() == '\r')
        pLine->pop_back();
    m_nLinesTaken = nEnd + 1;
    return true;
}

RunResult RunProgram(const std::vector<std::string>& args, uint32_t dwTimeoutMs) {
    RunResult result;
    CChildProcess child;
    if (!child.Start(args)) {
        result.err = "could not start " + args[0] + " (system error " +
                     std::to_string(child.StartError()) + ")";
        return result;
    }
    result.bFinished = child.Wait(dwTimeoutMs);
    result.nExitCode = child.ExitCode();
    result.out = child.Stdout();
    result.err = child.Stderr();
    return result;
}
