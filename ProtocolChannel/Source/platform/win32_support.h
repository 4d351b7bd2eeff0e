// SPDX-License-Identifier: Apache-2.0
// The one header of the Win32 backends that includes the system headers, with the
// settings every backend needs, and the traits of the handles they open: each kind of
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

#include "platform/handle.h"

#include <cstddef>
#include <cstdint>

namespace pc::sys::win32 {

// A kernel handle (file, thread, event, COM port). Both null and INVALID_HANDLE_VALUE
// mean "none", since the API uses either for failure.
struct HandleTraits {
    using Handle = HANDLE;
    static HANDLE Invalid() { return nullptr; }
    static bool IsValid(HANDLE hHandle) {
        return hHandle != nullptr && hHandle != INVALID_HANDLE_VALUE;
    }
    static void Close(HANDLE hHandle) { ::CloseHandle(hHandle); }
};

// A Winsock socket.
struct SocketTraits {
    using Handle = SOCKET;
    static SOCKET Invalid() { return INVALID_SOCKET; }
    static bool IsValid(SOCKET hSocket) { return hSocket != INVALID_SOCKET; }
    static void Close(SOCKET hSocket) { ::closesocket(hSocket); }
};

using UniqueHandle = ScopedHandle<HandleTraits>;
using UniqueSocket = ScopedHandle<SocketTraits>;

// A manual-reset event for overlapped I/O and for cancelling it; invalid on failure.
inline UniqueHandle MakeManualEvent() {
    return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// The Win32 APIs count in DWORD; larger sizes are clamped, never wrapped.
inline DWORD ClampToDword(size_t nValue) {
    return nValue > static_cast<size_t>(MAXDWORD) ? MAXDWORD : static_cast<DWORD>(nValue);
}

// Writes all of the bytes with WriteFile, continuing short writes; stops at the first
// failure. *pdwWritten (may be null) receives the count written.
inline bool WriteFully(HANDLE hFile, const void* pData, uint32_t dwSize, uint32_t* pdwWritten) {
    const char* p = static_cast<const char*>(pData);
    uint32_t dwDone = 0;
    while (dwDone < dwSize) {
        DWORD dwWritten = 0;
        if (!::WriteFile(hFile, p + dwDone, dwSize - dwDone, &dwWritten, nullptr) || dwWritten == 0)
            break;
        dwDone += dwWritten;
    }
    if (pdwWritten != nullptr)
        *pdwWritten = dwDone;
    return dwDone == dwSize;
}

// Winsock for the life of the process: started once, never cleaned up, so that no
// socket of another thread loses it while the process runs. 0 or the WSAStartup error.
int EnsureWinsock();

} // namespace pc::sys::win32

#endif // PC_PLATFORM_WIN32_SUPPORT_H
