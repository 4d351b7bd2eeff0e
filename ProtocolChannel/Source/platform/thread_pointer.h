// SPDX-License-Identifier: Apache-2.0
// A pointer of each thread's own that a hot path reads without a call: the package heap's
// per-thread cache, read at every record given back.
//
// ELF systems give a thread_local of the initial-exec model: a load from the thread pointer.
// MinGW emulates thread_local through a call into its runtime at every access, so on
// Windows the pointer lives in a slot of the system's thread-local storage, read from the
// thread's own block where the slot is one of the first 64 (as TlsGetValue does, but without
// the call and without touching the thread's last error), and through TlsGetValue otherwise.
#ifndef PC_PLATFORM_THREAD_POINTER_H
#define PC_PLATFORM_THREAD_POINTER_H

#if defined(_WIN32)
#include "platform/win32_support.h"

#include <winternl.h>
#endif

namespace pc::sys {

// One pointer per thread for each Tag (a type of the user's), null until set.
template <class Tag> class ThreadPointer {
public:
#if defined(_WIN32)
    static void* Get() {
        const DWORD dwSlot = Slot();
        if (dwSlot < kTebSlots) [[likely]]
            return Teb()->TlsSlots[dwSlot];
        const DWORD dwError = ::GetLastError();
        void* p = dwSlot == TLS_OUT_OF_INDEXES ? nullptr : ::TlsGetValue(dwSlot);
        ::SetLastError(dwError);
        return p;
    }
    // False when the system had no slot left (Get then gives null).
    static bool Set(void* p) {
        const DWORD dwError = ::GetLastError();
        const bool bSet = Slot() != TLS_OUT_OF_INDEXES && ::TlsSetValue(Slot(), p);
        ::SetLastError(dwError);
        return bSet;
    }

private:
    static constexpr DWORD kTebSlots = 64; // TEB::TlsSlots
    static TEB* Teb() {
#if defined(__GNUC__)
// GCC takes the segment-relative read of MinGW's NtCurrentTeb for an access to an array of
// no elements (a false -Warray-bounds).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
        return reinterpret_cast<TEB*>(NtCurrentTeb());
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    }
    // Made at the first use, never freed: records may be given back while the process ends.
    static DWORD Slot() {
        static const DWORD s_dwSlot = ::TlsAlloc();
        return s_dwSlot;
    }
#else
    static void* Get() {
        return s_p;
    }
    static bool Set(void* p) {
        s_p = p;
        return true;
    }

private:
#if defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
    // A plain load from the thread pointer, not a call, in a shared library too.
    static inline thread_local void* s_p __attribute__((tls_model("initial-exec"))) = nullptr;
#else
    static inline thread_local void* s_p = nullptr;
#endif
#endif
};

} // namespace pc::sys

#endif // PC_PLATFORM_THREAD_POINTER_H
