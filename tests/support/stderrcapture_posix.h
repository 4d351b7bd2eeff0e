// SPDX-License-Identifier: Apache-2.0
// Standard error pointed at a file for one scope, then given back, on every path out
// (a failed assertion included). POSIX only: there the console is standard error.
#ifndef PC_TESTS_STDERRCAPTURE_POSIX_H
#define PC_TESTS_STDERRCAPTURE_POSIX_H

#include "platform/fd_posix.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace pctest {

class CStderrCapture {
public:
    // IsOn() says whether standard error now goes to the file.
    explicit CStderrCapture(const std::filesystem::path& path) {
        std::fflush(stderr);
        m_saved.Reset(::dup(STDERR_FILENO));
        pc::sys::posix::UniqueFd capture(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        m_bOn = m_saved && capture && ::dup2(capture.Get(), STDERR_FILENO) == STDERR_FILENO;
    }
    ~CStderrCapture() { Restore(); }
    CStderrCapture(const CStderrCapture&) = delete;
    CStderrCapture& operator=(const CStderrCapture&) = delete;

    bool IsOn() const { return m_bOn; }
    // Standard error back where it was; later calls do nothing.
    void Restore() {
        if (!m_saved)
            return;
        std::fflush(stderr);
        ::dup2(m_saved.Get(), STDERR_FILENO);
        m_saved.Reset();
        m_bOn = false;
    }

private:
    pc::sys::posix::UniqueFd m_saved;
    bool m_bOn = false;
};

} // namespace pctest

#endif // PC_TESTS_STDERRCAPTURE_POSIX_H
