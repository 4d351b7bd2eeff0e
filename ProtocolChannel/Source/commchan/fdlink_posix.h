// SPDX-License-Identifier: Apache-2.0
// CFdLink: the POSIX part that sockets and serial ports share: a non-blocking descriptor
// that is read and written through poll(), next to a self-pipe that Cancel makes
// readable, so a blocked read or write wakes at once when the channel closes.
#ifndef COMMCHAN_FDLINK_POSIX_H
#define COMMCHAN_FDLINK_POSIX_H

#include "ilink.h"

#include "platform/fd_posix.h"

#include <sys/types.h>

namespace commchan {

class CFdLink : public ILink {
public:
    CFdLink() = default;
    ~CFdLink() override;
    CFdLink(const CFdLink&) = delete;
    CFdLink& operator=(const CFdLink&) = delete;

    LinkResult ReadSome(void* pBuffer, size_t nCapacity) override;
    LinkResult WriteAll(const void* pData, size_t nSize, DWORD dwTimeoutMs) override;
    void Cancel() override;
    void Close() override;

protected:
    // Takes an open descriptor (made non-blocking and close-on-exec here) and creates the
    // cancel pipe; false with the error code when that fails (the descriptor is closed).
    bool Adopt(pc::sys::posix::UniqueFd fd, DWORD* pdwError);
    int Fd() const { return m_fd.Get(); }
    // One write attempt; sockets override it to keep SIGPIPE away.
    virtual ssize_t WriteOnce(const void* pData, size_t nSize);

private:
    enum class Wait { Ready, Cancelled, Failed, TimedOut };
    // nTimeoutMs as poll takes it: -1 waits without limit.
    Wait WaitFor(short nEvents, short* pnRevents, DWORD* pdwError, int nTimeoutMs = -1);

    pc::sys::posix::UniqueFd m_fd;
    pc::sys::posix::UniqueFd m_cancelRead;
    pc::sys::posix::UniqueFd m_cancelWrite;
};

// Sets O_NONBLOCK and FD_CLOEXEC; false on failure (errno set).
bool MakeNonBlocking(int nFd);

} // namespace commchan

#endif // COMMCHAN_FDLINK_POSIX_H
