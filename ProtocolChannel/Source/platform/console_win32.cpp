// SPDX-License-Identifier: Apache-2.0
// The log's console window on Windows: a console of the process's own, resized and
// titled, whose Close command is greyed so that closing it cannot end the host.
#include "console.h"

#include "win32_support.h"

#include <mutex>

namespace pc::sys {

namespace {

// A process has one console, shared by every log that mirrors to it. The one we made is
// freed when its last user lets go; one the host had before is never taken from it.
struct ConsoleUse {
    std::mutex mutex;
    bool bAllocated = false;
    unsigned nUsers = 0;
};

ConsoleUse& TheConsoleUse() {
    static ConsoleUse s_use;
    return s_use;
}

} // namespace

ConsoleHandle ConsoleCreate(const wchar_t* lpszTitle) {
    ConsoleUse& use = TheConsoleUse();
    std::lock_guard<std::mutex> lock(use.mutex);
    // Fails when the process already has a console; that console is then the one used.
    if (::AllocConsole())
        use.bAllocated = true;
    HANDLE hOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (hOutput == INVALID_HANDLE_VALUE || hOutput == nullptr) {
        if (use.bAllocated && use.nUsers == 0) {
            ::FreeConsole();
            use.bAllocated = false;
        }
        return ConsoleHandle();
    }
    ++use.nUsers;
    ::SetConsoleScreenBufferSize(hOutput, COORD{1000, 32766});
    const SMALL_RECT window{0, 0, 108, 30};
    ::SetConsoleWindowInfo(hOutput, TRUE, &window);
    if (lpszTitle != nullptr)
        ::SetConsoleTitleW(lpszTitle);
    // The window appears a moment after the console; its menu is there only then.
    ::Sleep(50);
    if (HWND hWindow = ::GetConsoleWindow()) {
        if (HMENU hMenu = ::GetSystemMenu(hWindow, FALSE))
            ::EnableMenuItem(hMenu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
        ::ShowWindow(hWindow, SW_HIDE);
    }
    return ConsoleHandle(reinterpret_cast<intptr_t>(hOutput));
}

void ConsoleShow(const ConsoleHandle& hConsole, bool bShow) {
    if (!hConsole)
        return;
    if (HWND hWindow = ::GetConsoleWindow())
        ::ShowWindow(hWindow, bShow ? SW_SHOW : SW_HIDE);
}

bool ConsoleWrite(const ConsoleHandle& hConsole, const void* pData, uint32_t dwSize,
                  uint32_t* pdwWritten) {
    if (pdwWritten != nullptr)
        *pdwWritten = 0;
    if (!hConsole || (pData == nullptr && dwSize != 0))
        return false;
    return win32::WriteFully(reinterpret_cast<HANDLE>(hConsole.Get()), pData, dwSize, pdwWritten);
}

void ConsoleTraits::Close(intptr_t hConsole) {
    // The output handle belongs to the console (or is the host's standard output): it is
    // never closed here, only the console we made is let go.
    (void)hConsole;
    ConsoleUse& use = TheConsoleUse();
    std::lock_guard<std::mutex> lock(use.mutex);
    if (use.nUsers > 0 && --use.nUsers == 0 && use.bAllocated) {
        ::FreeConsole();
        use.bAllocated = false;
    }
}

} // namespace pc::sys
