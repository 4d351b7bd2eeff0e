// SPDX-License-Identifier: Apache-2.0
// TCP client socket link on Winsock: overlapped WSARecv / WSASend.
#include "overlappedlink_win32.h"

#include "platform/error.h"

#include <cstring>

namespace commchan {
namespace {

constexpr DWORD kDefaultConnectTimeoutMs = 3000;

using pc::sys::win32::UniqueSocket;

// Connects within the time-out; 0 when connected, else the Winsock error code.
int ConnectWithTimeout(SOCKET hSocket, const sockaddr_in& address, DWORD dwTimeoutMs) {
    u_long nNonBlocking = 1;
    if (::ioctlsocket(hSocket, FIONBIO, &nNonBlocking) != 0)
        return ::WSAGetLastError();
    if (::connect(hSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        int nError = ::WSAGetLastError();
        if (nError != WSAEWOULDBLOCK)
            return nError;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(hSocket, &writable);
        FD_SET(hSocket, &failed);
        timeval tv{static_cast<long>(dwTimeoutMs / 1000),
                   static_cast<long>(dwTimeoutMs % 1000) * 1000};
        int nReady = ::select(0, nullptr, &writable, &failed, &tv);
        if (nReady < 0)
            return ::WSAGetLastError();
        if (nReady == 0)
            return WSAETIMEDOUT;
        int nSoError = 0;
        int nLen = sizeof(nSoError);
        if (::getsockopt(hSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nSoError),
                         &nLen) != 0)
            return ::WSAGetLastError();
        if (nSoError != 0)
            return nSoError;
        if (!FD_ISSET(hSocket, &writable))
            return WSAECONNREFUSED;
    }
    // Overlapped operations are used from here on; they want a blocking socket.
    u_long nBlocking = 0;
    if (::ioctlsocket(hSocket, FIONBIO, &nBlocking) != 0)
        return ::WSAGetLastError();
    return 0;
}

class CTcpLink final : public COverlappedLink {
public:
    ~CTcpLink() override { Close(); }

    bool Open(const OpenArgument& openArgument, DWORD* pdwError) override {
        if (openArgument.dwPortNum == 0 || openArgument.dwPortNum > 65535) {
            *pdwError = pc::sys::ErrorCode(pc::sys::ErrorKind::Invalid);
            return false;
        }
        if (int nError = pc::sys::win32::EnsureWinsock(); nError != 0) {
            *pdwError = static_cast<DWORD>(nError);
            return false;
        }
        UniqueSocket socket(
            ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
        if (!socket) {
            *pdwError = static_cast<DWORD>(::WSAGetLastError());
            return false;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(openArgument.dwPortNum));
        address.sin_addr.s_addr = htonl(openArgument.dwAddress);
        DWORD dwTimeout = openArgument.dwConnectTimeout != 0 ? openArgument.dwConnectTimeout
                                                             : kDefaultConnectTimeoutMs;
        if (int nError = ConnectWithTimeout(socket.Get(), address, dwTimeout); nError != 0) {
            *pdwError = static_cast<DWORD>(nError);
            return false;
        }
        // Frames are small and latency matters more than packing them.
        BOOL bNoDelay = TRUE;
        ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY,
                     reinterpret_cast<const char*>(&bNoDelay), sizeof(bNoDelay));
        if (!CreateEvents(pdwError))
            return false;
        m_hPrimeEvent = pc::sys::win32::MakeManualEvent();
        if (!m_hPrimeEvent) {
            *pdwError = ::GetLastError();
            return false;
        }
        m_socket = std::move(socket);
        // A first read of no bytes is posted at once and waited for by the first ReadSome:
        // a reset that comes before the reader runs is then reported as the reset it is
        // (Wine, for one, reports a reset that came before any read as a plain end).
        m_prime = OVERLAPPED{};
        m_prime.hEvent = m_hPrimeEvent.Get();
        static char s_cNothing;
        m_ePrime = StartRead(&s_cNothing, 0, &m_prime, &m_dwPrimeError);
        m_bPrimed = true;
        return true;
    }

    LinkResult ReadSome(void* pBuffer, size_t nCapacity) override {
        if (m_bPrimed) {
            m_bPrimed = false;
            LinkResult result = AwaitIo(&m_prime, m_ePrime, m_dwPrimeError);
            // The system calls off a read when the thread that posted it ends, and the
            // thread that opened may be gone by now: that tells nothing about the link.
            bool bAborted = result.status == LinkStatus::Failed &&
                            result.dwError == static_cast<DWORD>(WSA_OPERATION_ABORTED);
            if (result.status != LinkStatus::Data && !bAborted)
                return result;
            // Data is there, or the stream ended: the real read tells which.
        }
        return COverlappedLink::ReadSome(pBuffer, nCapacity);
    }

    // TCP's window pushes back on the peer while we do not read.
    bool HasFlowControl() const override { return true; }

    bool Clear() override {
        // Discard what is queued now, not what keeps arriving: a streaming peer must not
        // keep Clear spinning. Each read is overlapped and called off unless it completes
        // at once, so Clear never waits for the peer.
        if (!m_socket)
            return false;
        u_long nPending = 0;
        if (::ioctlsocket(m_socket.Get(), FIONREAD, &nPending) != 0)
            return false;
        pc::sys::win32::UniqueHandle hEvent = pc::sys::win32::MakeManualEvent();
        if (!hEvent)
            return false;
        char acScratch[4096];
        while (nPending > 0) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = hEvent.Get();
            ::ResetEvent(hEvent.Get());
            DWORD dwError = 0;
            DWORD nWant = nPending < sizeof(acScratch) ? nPending : sizeof(acScratch);
            Start eStart = StartRead(acScratch, nWant, &overlapped, &dwError);
            if (eStart == Start::Failed)
                break;
            bool bAtOnce =
                eStart == Start::Done || ::WaitForSingleObject(hEvent.Get(), 0) == WAIT_OBJECT_0;
            if (!bAtOnce)
                CancelIo(&overlapped);
            DWORD dwGot = 0;
            if (!FinishIo(&overlapped, &dwGot, true, &dwError) || dwGot == 0 || !bAtOnce)
                break; // the reader took the rest, or the stream ended
            nPending = dwGot < nPending ? nPending - dwGot : 0;
        }
        return true;
    }

protected:
    Start StartRead(void* pBuffer, DWORD nSize, OVERLAPPED* pOverlapped, DWORD* pdwError) override {
        WSABUF buffer{static_cast<ULONG>(nSize), static_cast<char*>(pBuffer)};
        DWORD dwFlags = 0;
        if (::WSARecv(m_socket.Get(), &buffer, 1, nullptr, &dwFlags, pOverlapped, nullptr) == 0)
            return Start::Done;
        return Pending(pdwError);
    }

    Start StartWrite(const void* pData, DWORD nSize, OVERLAPPED* pOverlapped,
                     DWORD* pdwError) override {
        WSABUF buffer{static_cast<ULONG>(nSize), static_cast<char*>(const_cast<void*>(pData))};
        if (::WSASend(m_socket.Get(), &buffer, 1, nullptr, 0, pOverlapped, nullptr) == 0)
            return Start::Done;
        return Pending(pdwError);
    }

    bool FinishIo(OVERLAPPED* pOverlapped, DWORD* pdwBytes, bool bWait, DWORD* pdwError) override {
        DWORD dwFlags = 0;
        if (::WSAGetOverlappedResult(m_socket.Get(), pOverlapped, pdwBytes, bWait ? TRUE : FALSE,
                                     &dwFlags))
            return true;
        *pdwError = static_cast<DWORD>(::WSAGetLastError());
        return false;
    }

    void CancelIo(OVERLAPPED* pOverlapped) override {
        ::CancelIoEx(reinterpret_cast<HANDLE>(m_socket.Get()), pOverlapped);
    }

    void CloseLink() override {
        if (m_bPrimed) {
            // Never read: the first read is called off before its socket goes.
            m_bPrimed = false;
            if (m_ePrime != Start::Failed) {
                CancelIo(&m_prime);
                DWORD dwIgnored = 0;
                DWORD dwIgnoredError = 0;
                FinishIo(&m_prime, &dwIgnored, true, &dwIgnoredError);
            }
        }
        m_socket.Reset();
        m_hPrimeEvent.Reset();
    }

private:
    static Start Pending(DWORD* pdwError) {
        int nError = ::WSAGetLastError();
        if (nError == WSA_IO_PENDING)
            return Start::Pending;
        *pdwError = static_cast<DWORD>(nError);
        return Start::Failed;
    }

    UniqueSocket m_socket;
    pc::sys::win32::UniqueHandle m_hPrimeEvent;
    OVERLAPPED m_prime{};
    Start m_ePrime = Start::Failed;
    DWORD m_dwPrimeError = 0;
    bool m_bPrimed = false;
};

} // namespace

std::unique_ptr<ILink> CreateTcpLink() {
    return std::make_unique<CTcpLink>();
}

} // namespace commchan
