// SPDX-License-Identifier: Apache-2.0
// Thread message queues: post (message, wParam, lParam) to a thread id, blocking get.
//
// On Windows these are the system's own queues (PostThreadMessageW/GetMessageW), so a
// lower module built against the plain Win32 contract interoperates. On POSIX one
// registry per process holds the queues; it lives in a shared library that both the
// protocol library and the lower module link, so they see the same queues.
#ifndef PC_PLATFORM_THREAD_MESSAGE_H
#define PC_PLATFORM_THREAD_MESSAGE_H

#include <cstdint>

// Seen alike by the registry and by the two modules that link it: a shared object has no
// import side to mark.
#if defined(_WIN32) || defined(PCMSG_STATIC)
#define PCMSG_API
#else
#define PCMSG_API __attribute__((visibility("default")))
#endif

// In pc, not pc::sys with the rest of the platform layer: on POSIX these are the
// registry library's exported symbols, which both modules link by these names.
namespace pc {

constexpr uint32_t kQuitMessage = 0x0012; // WM_QUIT

struct ThreadMessage {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

// Gives the calling thread its queue, so that posts made before its first
// GetThreadMessage are not lost. Call it before announcing the thread id.
PCMSG_API void EnsureMessageQueue();

// False when the thread has no queue (it never made one, or it has ended).
PCMSG_API bool PostThreadMessageTo(uint32_t dwThreadId, uint32_t message, uintptr_t wParam,
                                   intptr_t lParam);

// Blocks for the next message of the calling thread. Returns 0 for kQuitMessage, -1 on
// failure, any other value for a message stored in *pMsg.
PCMSG_API int GetThreadMessage(ThreadMessage* pMsg);

// Takes the calling thread's next message without waiting: false when its queue is empty.
// The quit message is handed out like any other.
PCMSG_API bool PeekThreadMessage(ThreadMessage* pMsg);

} // namespace pc

#endif // PC_PLATFORM_THREAD_MESSAGE_H
