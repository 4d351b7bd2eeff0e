// SPDX-License-Identifier: Apache-2.0
// The owner of a POSIX descriptor, for the simulator and pchan's POSIX backends: the only
// place in tools/ that closes one.
#ifndef DEVSIM_FD_POSIX_H
#define DEVSIM_FD_POSIX_H

#include <unistd.h>

namespace devsim {

class CFd {
public:
    explicit CFd(int nFd = -1) : m_nFd(nFd) {}
    ~CFd() { Reset(); }
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    CFd(CFd&& other) noexcept : m_nFd(other.Release()) {}
    CFd& operator=(CFd&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    int Get() const { return m_nFd; }
    bool Valid() const { return m_nFd >= 0; }
    int Release() {
        const int nFd = m_nFd;
        m_nFd = -1;
        return nFd;
    }
    void Reset(int nFd = -1) {
        if (m_nFd >= 0)
            ::close(m_nFd);
        m_nFd = nFd;
    }

private:
    int m_nFd;
};

} // namespace devsim

#endif // DEVSIM_FD_POSIX_H
