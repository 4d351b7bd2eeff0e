// SPDX-License-Identifier: Apache-2.0
#include "ptypair.h"

#include "deadline.h"

#include "platform/fd_posix.h"
#include "platform/sync.h"
#include "platform/thread.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// The longest quiet spell the receiving thread sits through. After 30 seconds without a byte it
// ends, and nothing that arrives later is recorded.
constexpr int kIdleLimitMs = 30000;

using pc::sys::posix::UniqueFd;

} // namespace

// State shared by the test's thread and the receiving thread. The receiving thread uses master and
// cancelRead without a lock, so they are set before it starts and closed only after it has been
// joined.
struct CPtyPair::Impl {
    UniqueFd master;
    // Held open for the pair's life so the terminal outlives the channel's own descriptor.
    UniqueFd slave;
    // A byte written to cancelWrite makes cancelRead readable, which wakes the thread out of poll.
    UniqueFd cancelRead, cancelWrite;
    // Read once, when Run starts, so setting it after Open changes nothing.
    bool bHold = false;
    std::string path;
    std::unique_ptr<pc::sys::Thread> pThread;

    // Guards received, which the thread appends to while the test counts or copies it.
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint8_t> received;

    static unsigned Main(void* pArg) {
        static_cast<Impl*>(pArg)->Run();
        return 0;
    }

    void Run() {
        if (bHold) {
            // Only the cancel pipe: the master is never read.
            pollfd cancel{cancelRead.Get(), POLLIN, 0};
            while (::poll(&cancel, 1, kIdleLimitMs) < 0 && errno == EINTR) {
            }
            return;
        }
        uint8_t abyBuffer[16 * 1024];
        for (;;) {
            pollfd aPoll[2] = {{master.Get(), POLLIN, 0}, {cancelRead.Get(), POLLIN, 0}};
            int nReady = ::poll(aPoll, 2, kIdleLimitMs);
            if (nReady < 0 && errno == EINTR)
                continue;
            // The cancel pipe is looked at before the master, so a stop wins over bytes still
            // waiting in the terminal; those are not recorded.
            if (nReady <= 0 || aPoll[1].revents != 0)
                return;
            ssize_t nGot = ::read(master.Get(), abyBuffer, sizeof(abyBuffer));
            if (nGot < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (nGot <= 0)
                return;
            {
                // The inner scope releases the mutex before the notify, so a woken waiter can take
                // it at once.
                std::lock_guard<std::mutex> lock(mutex);
                received.insert(received.end(), abyBuffer, abyBuffer + nGot);
            }
            cv.notify_all();
        }
    }

    // Safe to repeat: once the thread is joined and reset, a second call returns at once.
    // CloseMaster followed by the destructor relies on this.
    void StopThread() {
        if (!pThread)
            return;
        const char cByte = 1;
        ssize_t nIgnored = ::write(cancelWrite.Get(), &cByte, 1);
        (void)nIgnored;
        // The join must finish before any descriptor is closed, because the thread may still be
        // polling them.
        pThread->Wait(pc::sys::kInfinite);
        pThread.reset();
    }
};

CPtyPair::CPtyPair() : m_pImpl(std::make_unique<Impl>()) {}

void CPtyPair::HoldReceiving() {
    m_pImpl->bHold = true;
}

CPtyPair::~CPtyPair() {
    CloseMaster();
    m_pImpl->slave.Reset();
    m_pImpl->cancelRead.Reset();
    m_pImpl->cancelWrite.Reset();
}

bool CPtyPair::Open() {
    Impl& impl = *m_pImpl;
    // A pair that already holds a master is not opened again.
    if (impl.master)
        return false;
    int nMaster = -1;
    int nSlave = -1;
    if (::openpty(&nMaster, &nSlave, nullptr, nullptr, nullptr) != 0)
        return false;
    // Both descriptors get an owner at once, so the early return below closes them and leaves
    // impl.master empty.
    UniqueFd master(nMaster);
    UniqueFd slave(nSlave);
    char acName[256];
    termios tio{};
    if (::ttyname_r(slave.Get(), acName, sizeof(acName)) != 0 ||
        !pc::sys::posix::OpenPipe(&impl.cancelRead, &impl.cancelWrite) ||
        ::tcgetattr(master.Get(), &tio) != 0)
        return false;
    impl.master = std::move(master);
    impl.slave = std::move(slave);
    // The master's own line discipline must pass the channel's bytes through untouched.
    ::cfmakeraw(&tio);
    ::tcsetattr(impl.master.Get(), TCSANOW, &tio);
    // Non-blocking mode serves both directions: Send gets EAGAIN when the line is full and can
    // keep its deadline, and the thread's read cannot hang.
    int nFlags = ::fcntl(impl.master.Get(), F_GETFL);
    ::fcntl(impl.master.Get(), F_SETFL, nFlags | O_NONBLOCK);
    impl.path = acName;
    // Started last, since Run uses the descriptors straight away.
    impl.pThread = pc::sys::Thread::Start(&Impl::Main, &impl);
    return impl.pThread != nullptr;
}

const std::string& CPtyPair::SlavePath() const {
    return m_pImpl->path;
}

bool CPtyPair::Send(const void* pData, size_t nSize, uint32_t dwTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    const int nFd = m_pImpl->master.Get();
    if (nFd < 0)
        return false;
    const char* pNext = static_cast<const char*>(pData);
    while (nSize > 0) {
        // The write is tried before any wait and may take only part: if 60 of 100 bytes go out,
        // the next pass starts at byte 60 with 40 left.
        ssize_t nSent = ::write(nFd, pNext, nSize);
        if (nSent > 0) {
            pNext += nSent;
            nSize -= static_cast<size_t>(nSent);
            continue;
        }
        if (nSent < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        pollfd aPoll{nFd, POLLOUT, 0};
        int nLeft = pctest::MsLeft(deadline);
        // A poll that times out is not an error here; the loop tries the write once more, and then
        // no time is left.
        if (nLeft == 0 || (::poll(&aPoll, 1, nLeft) < 0 && errno != EINTR))
            return false;
    }
    return true;
}

bool CPtyPair::WaitReceived(size_t nBytes, uint32_t dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_pImpl->mutex);
    // The count covers everything received since Open, not just since the last call, so a wait for
    // bytes already here returns at once.
    return m_pImpl->cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                                [&] { return m_pImpl->received.size() >= nBytes; });
}

std::vector<uint8_t> CPtyPair::Received() const {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    return m_pImpl->received;
}

void CPtyPair::CloseMaster() {
    // The thread goes first: closing the master under it would leave it polling a dead or reused
    // descriptor number.
    m_pImpl->StopThread();
    m_pImpl->master.Reset();
}
