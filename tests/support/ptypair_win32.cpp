// SPDX-License-Identifier: Apache-2.0
// The pseudo-terminal pair on Windows. Windows has no pseudo-terminals, but Wine serves
// a host terminal as a COM port: Open starts ptybridge_wine.py on the host (Wine runs
// host programs), which makes the terminal, names it COMn and carries the board's side
// over a loopback connection to this object. Where the bridge cannot run (a real
// Windows, or no python3 on the host), Open is false and the serial tests skip.
#include "ptypair.h"

#include "deadline.h"

#include "netsocket.h"

#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/win32_support.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using pc::sys::win32::UniqueHandle;
using pc::sys::win32::UniqueSocket;

constexpr DWORD kBridgeStartMs = 15000;

// The bridge beside the test data, as a host path.
const char* const kBridgeScript = PC_TEST_DATA_DIR "/../support/ptybridge_wine.py";

// Waits until the socket is readable (bRead) or writable; false at the deadline.
bool WaitSocket(SOCKET hSocket, bool bRead, DWORD dwTimeoutMs) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(hSocket, &set);
    timeval tv{static_cast<long>(dwTimeoutMs / 1000), static_cast<long>(dwTimeoutMs % 1000) * 1000};
    return ::select(0, bRead ? &set : nullptr, bRead ? nullptr : &set, nullptr, &tv) > 0;
}

std::wstring Widen(const std::string& str) {
    return std::wstring(str.begin(), str.end()); // the paths here are ASCII
}

} // namespace

struct CPtyPair::Impl {
    std::string strPath;
    UniqueSocket conn;
    UniqueHandle hCancel;
    bool bHold = false;
    std::unique_ptr<pc::sys::Thread> pThread;

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint8_t> received;

    static unsigned Main(void* pArg) {
        static_cast<Impl*>(pArg)->Run();
        return 0;
    }

    void Run() {
        if (bHold) {
            ::WaitForSingleObject(hCancel.Get(), INFINITE); // the bridge is never read
            return;
        }
        UniqueHandle hEvent(::WSACreateEvent());
        if (!hEvent || ::WSAEventSelect(conn.Get(), hEvent.Get(), FD_READ | FD_CLOSE) != 0)
            return;
        char abyBuffer[64 * 1024];
        for (;;) {
            HANDLE ahWait[2] = {hEvent.Get(), hCancel.Get()};
            if (::WaitForMultipleObjects(2, ahWait, FALSE, INFINITE) != WAIT_OBJECT_0)
                return;
            WSANETWORKEVENTS events{};
            ::WSAEnumNetworkEvents(conn.Get(), hEvent.Get(), &events);
            for (;;) {
                int nGot = ::recv(conn.Get(), abyBuffer, sizeof(abyBuffer), 0);
                if (nGot < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK)
                    break;
                if (nGot <= 0)
                    return;
                std::lock_guard<std::mutex> lock(mutex);
                received.insert(received.end(), abyBuffer, abyBuffer + nGot);
                cv.notify_all();
            }
        }
    }

    // Starts the bridge and takes its connection; the first line names the port.
    bool StartBridge() {
        if (pc::sys::win32::EnsureWinsock() != 0)
            return false;
        UniqueSocket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (!listener)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x7F000001);
        int nLen = sizeof(address);
        if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &nLen) != 0 ||
            ::listen(listener.Get(), 1) != 0)
            return false;

        std::wstring strCommand = L"Z:\\usr\\bin\\env python3 \"" + Widen(kBridgeScript) + L"\" " +
                                  (bHold ? L"--hold " : L"") +
                                  std::to_wstring(ntohs(address.sin_port));
        wchar_t szPrefix[1024];
        DWORD cchPrefix = ::GetEnvironmentVariableW(L"WINEPREFIX", szPrefix, 1024);
        if (cchPrefix > 0 && cchPrefix < 1024)
            strCommand += L" \"" + std::wstring(szPrefix) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &process))
            return false;
        // Wine starts a host program without filling in its handles (what is there may be
        // the value of one of ours), so they are left alone: closing them could close a
        // handle of this process. The bridge ends by itself.

        const auto deadline = Clock::now() + std::chrono::milliseconds(kBridgeStartMs);
        if (!WaitSocket(listener.Get(), true, pctest::MsLeft(deadline)))
            return false;
        conn.Reset(::accept(listener.Get(), nullptr, nullptr));
        if (!conn)
            return false;
        std::string strLine;
        while (strLine.empty() || strLine.back() != '\n') {
            char ch;
            if (strLine.size() > 16 || !WaitSocket(conn.Get(), true, pctest::MsLeft(deadline)) ||
                ::recv(conn.Get(), &ch, 1, 0) != 1) {
                conn.Reset();
                return false;
            }
            strLine.push_back(ch);
        }
        strLine.pop_back();
        if (strLine.compare(0, 3, "COM") != 0) {
            conn.Reset();
            return false;
        }
        strPath = "\\\\.\\" + strLine;
        return true;
    }

    void Stop() {
        if (pThread) {
            ::SetEvent(hCancel.Get());
            pThread->Wait(pc::sys::kInfinite);
            pThread.reset();
        }
        conn.Reset(); // the bridge hangs up its terminal
    }
};

CPtyPair::CPtyPair() : m_pImpl(std::make_unique<Impl>()) {}

void CPtyPair::HoldReceiving() {
    m_pImpl->bHold = true;
}

CPtyPair::~CPtyPair() {
    m_pImpl->Stop();
}

bool CPtyPair::Open() {
    Impl& impl = *m_pImpl;
    if (impl.conn)
        return false;
    impl.hCancel = pc::sys::win32::MakeManualEvent();
    if (!impl.hCancel || !impl.StartBridge())
        return false;
    impl.pThread = pc::sys::Thread::Start(&Impl::Main, &impl);
    if (!impl.pThread) {
        impl.conn.Reset();
        return false;
    }
    return true;
}

const std::string& CPtyPair::SlavePath() const {
    return m_pImpl->strPath;
}

bool CPtyPair::Send(const void* pData, size_t nSize, uint32_t dwTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    SOCKET hConn = m_pImpl->conn.Get();
    if (hConn == INVALID_SOCKET)
        return false;
    return pctest::net::SendAllFor(static_cast<pctest::net::Socket>(hConn), pData, nSize,
                                   pctest::MsLeft(deadline));
}

bool CPtyPair::WaitReceived(size_t nBytes, uint32_t dwTimeoutMs) {
    std::unique_lock<std::mutex> lock(m_pImpl->mutex);
    return m_pImpl->cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                                [&] { return m_pImpl->received.size() >= nBytes; });
}

std::vector<uint8_t> CPtyPair::Received() const {
    std::lock_guard<std::mutex> lock(m_pImpl->mutex);
    return m_pImpl->received;
}

void CPtyPair::CloseMaster() {
    m_pImpl->Stop();
}
