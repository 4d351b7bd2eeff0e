// SPDX-License-Identifier: Apache-2.0
// Thread messages on Windows are the system's own queues, so a lower module written
// against the plain Win32 contract delivers to the same receive thread.
#include "thread_message.h"

#include "win32_support.h"

namespace pc {

static_assert(kQuitMessage == WM_QUIT, "the quit message is the system's");

void EnsureMessageQueue() {
    // The first call of a message function makes the thread's queue.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

bool PostThreadMessageTo(uint32_t dwThreadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return ::PostThreadMessageW(dwThreadId, message, static_cast<WPARAM>(wParam),
                                static_cast<LPARAM>(lParam)) != FALSE;
}

int GetThreadMessage(ThreadMessage* pMsg) {
    if (pMsg == nullptr)
        return -1;
    MSG msg;
    BOOL bResult = ::GetMessageW(&msg, nullptr, 0, 0);
    if (bResult == -1)
        return -1;
    pMsg->message = msg.message;
    pMsg->wParam = static_cast<uintptr_t>(msg.wParam);
    pMsg->lParam = static_cast<intptr_t>(msg.lParam);
    return bResult == 0 ? 0 : 1;
}

bool PeekThreadMessage(ThreadMessage* pMsg) {
    if (pMsg == nullptr)
        return false;
    MSG msg;
    if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        return false;
    pMsg->message = msg.message;
    pMsg->wParam = static_cast<uintptr_t>(msg.wParam);
    pMsg->lParam = static_cast<intptr_t>(msg.lParam);
    return true;
}

} // namespace pc
