// The one header of the Win32 backends that includes the system headers, with the
// settings every backend needs, and the owners of the handles they open: each kind of
// handle is closed in exactly one place, here.
#ifndef PC_PLATFORM_WIN32_SUPPORT_H
#define PC_PLATFORM_WIN32_SUPPORT_H

#ifndef _WIN32
#error "win32_support.h belongs to the Win32 backends"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Winsock 2 before anything that might pull in the old winsock.h.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>

namespace pc::win32 {

// Owns a kernel handle (file, thread, event, COM port). Both null and
// INVALID_HANDLE_VALUE mean "none", since the API uses either for failure.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE hHandle) : m_hHandle(hHandle) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : m_hHandle(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    static bool IsValid(HANDLE hHandle) {
        return hHandle != nullptr && hHandle != INVALID_HANDLE_VALUE;
    }
    bool IsValid() const { return IsValid(m_hHandle); }
    explicit operator bool() const { return IsValid(); }
    HANDLE Get() const { return m_hHandle; }

    HANDLE Release() {
        HANDLE hHandle = m_hHandle;
        m_hHandle = nullptr;
        return hHandle;
    }
    void Reset(HANDLE hHandle = nullptr) {
        if (IsValid(m_hHandle))
            ::CloseHandle(m_hHandle);
        m_hHandle = hHandle;
    }

private:
    HANDLE m_hHandle = nullptr;
};

// Owns a Winsock socket.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SOCKET hSocket) : m_hSocket(hSocket) {}
    ~UniqueSocket() { Reset(); }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;
    UniqueSocket(UniqueSocket&& other) noexcept : m_hSocket(other.Release()) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    bool IsValid() const { return m_hSocket != INVALID_SOCKET; }
    explicit operator bool() const { return IsValid(); }
    SOCKET Get() const { return m_hSocket; }

    SOCKET Release() {
        SOCKET hSocket = m_hSocket;
        m_hSocket = INVALID_SOCKET;
        return hSocket;
    }
    void Reset(SOCKET hSocket = INVALID_SOCKET) {
        if (m_hSocket != INVALID_SOCKET)
            ::closesocket(m_hSocket);
        m_hSocket = hSocket;
    }

private:
    SOCKET m_hSocket = INVALID_SOCKET;
};

// A manual-reset event for overlapped I/O and for cancelling it; invalid on failure.
inline UniqueHandle MakeManualEvent() {
    return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// The Win32 APIs count in DWORD; larger sizes are clamped, never wrapped.
inline DWORD ClampToDword(size_t nValue) {
    return nValue > static_cast<size_t>(MAXDWORD) ? MAXDWORD : static_cast<DWORD>(nValue);
}

// Winsock for the life of the process: started once, never cleaned up, so that no
// socket of another thread loses it while the process runs. 0 or the WSAStartup error.
int EnsureWinsock();

} // namespace pc::win32

#endif // PC_PLATFORM_WIN32_SUPPORT_H
