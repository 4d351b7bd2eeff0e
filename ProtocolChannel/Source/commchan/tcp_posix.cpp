// SPDX-License-Identifier: Apache-2.0
// TCP client socket link.
#include "fdlink_posix.h"

#include "platform/error.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace commchan {
namespace {

constexpr DWORD kDefaultConnectTimeoutMs = 3000;

// Waits for a non-blocking connect to finish; 0 when connected, else the error code.
int FinishConnect(int nFd, DWORD dwTimeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    for (;;) {
        auto nLeftMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (nLeftMs <= 0)
            return ETIMEDOUT;
        pollfd aPoll{nFd, POLLOUT, 0};
        int nReady = ::poll(&aPoll, 1, static_cast<int>(nLeftMs > INT_MAX ? INT_MAX : nLeftMs));
        if (nReady < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (nReady == 0)
            continue; // the deadline check above ends it
        int nError = 0;
        socklen_t nLen = sizeof(nError);
        if (::getsockopt(nFd, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0)
            return errno;
        return nError;
    }
}

class CTcpLink final : public CFdLink {
public:
    bool Open(const OpenArgument& openArgument, DWORD* pdwError) override {
        if (openArgument.dwPortNum == 0 || openArgument.dwPortNum > 65535) {
            *pdwError = pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid);
            return false;
        }
        pc::sys::posix::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
        if (!socket || !MakeNonBlocking(socket.Get())) {
            *pdwError = static_cast<DWORD>(errno);
            return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(openArgument.dwPortNum));
        address.sin_addr.s_addr = htonl(openArgument.dwAddress);
        int nError = 0;
        if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
            0) {
            nError = errno;
            if (nError == EINPROGRESS || nError == EINTR) {
                DWORD dwTimeout = openArgument.dwConnectTimeout != 0 ? openArgument.dwConnectTimeout
                                                                     : kDefaultConnectTimeoutMs;
                nError = FinishConnect(socket.Get(), dwTimeout);
            }
        }
        if (nError != 0) {
            *pdwError = static_cast<DWORD>(nError);
            return false;
        }
        // Frames are small and latency matters more than packing them.
        int nOne = 1;
        ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
        return Adopt(std::move(socket), pdwError);
    }

    // TCP's window pushes back on the peer while we do not read.
    bool HasFlowControl() const override { return true; }

    bool Clear() override {
        // Discard what is queued now, not what keeps arriving: a streaming peer must not
        // keep Clear spinning.
        int nPending = 0;
        if (Fd() < 0 || ::ioctl(Fd(), FIONREAD, &nPending) != 0)
            return false;
        char acScratch[4096];
        while (nPending > 0) {
            size_t nWant = nPending < static_cast<int>(sizeof(acScratch))
                               ? static_cast<size_t>(nPending)
                               : sizeof(acScratch);
            ssize_t nGot = ::recv(Fd(), acScratch, nWant, MSG_DONTWAIT);
            if (nGot < 0 && errno == EINTR)
                continue;
            if (nGot <= 0)
                break; // the reader took the rest, or the stream ended
            nPending -= static_cast<int>(nGot);
        }
        return true;
    }

protected:
    ssize_t WriteOnce(const void* pData, size_t nSize) override {
        // A vanished peer must give EPIPE, not kill the host process.
        return ::send(Fd(), pData, nSize, MSG_NOSIGNAL);
    }
};

} // namespace

std::unique_ptr<ILink> CreateTcpLink() {
    return std::make_unique<CTcpLink>();
}

} // namespace commchan
