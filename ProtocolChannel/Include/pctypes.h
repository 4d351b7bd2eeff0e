// SPDX-License-Identifier: Apache-2.0
// Basic types shared by every public header of ProtocolChannel.
//
// The interfaces use the Win32 vocabulary: BOOL is a 32-bit boolean (1 true, 0 false),
// DWORD a 32-bit unsigned number, BYTE and WORD 8 and 16 bits, and `bool` a one-byte
// boolean. On Windows they are the <windows.h> types: this header includes it (lean, without
// the min and max macros), unless PROTOCHAN_NO_WINDOWS_H is defined, in which case it
// declares the four types as <windows.h> does (so the two may still be included in any
// order) for a program built without a Windows SDK. Elsewhere this header defines the
// same widths.
#ifndef PROTOCHAN_PCTYPES_H
#define PROTOCHAN_PCTYPES_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(PROTOCHAN_NO_WINDOWS_H)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(_WIN32)
typedef int BOOL;
typedef unsigned long DWORD;
typedef unsigned short WORD;
typedef unsigned char BYTE;
#else
typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

static_assert(sizeof(BOOL) == 4 && sizeof(DWORD) == 4 && sizeof(WORD) == 2 && sizeof(BYTE) == 1,
              "BOOL and DWORD are 32-bit, WORD 16-bit, BYTE 8-bit");
static_assert(sizeof(bool) == 1, "bool is one byte in the interfaces");
#if defined(_WIN32)
static_assert(sizeof(wchar_t) == 2, "wchar_t is UTF-16 on Windows");
#endif

// The records are laid out as Visual Studio lays them out for the same target, and as GCC
// and Clang do on Linux: natural alignment, no packing. Each record's header checks its
// size and offsets, n64 for 64-bit targets and n32 for 32-bit ones, so that a compiler or
// an option (packing) that would lay one out otherwise stops the build.
#define PC_RECORD_LAYOUT(expr, n64, n32)                                                           \
    static_assert((expr) == (sizeof(void*) == 8 ? (n64) : (n32)), #expr)

// The virtual destructor of slot 0. Visual Studio gives a virtual destructor one slot, its
// deleting destructor, called with a flag whose bit 0 says to free the memory; GCC and
// Clang give it two (complete and deleting). So that programs built with Visual Studio and
// the DLLs built with mingw-w64 agree on every slot, the interfaces built by GCC or Clang
// for Windows (PC_MSVC_DESTRUCTOR_SLOT 1) declare that one slot themselves, as
// DeletingDtor, and keep their destructor protected and non-virtual. Every other compiler
// and system gets the plain virtual destructor.
#if defined(_WIN32) && !defined(_MSC_VER)
#define PC_MSVC_DESTRUCTOR_SLOT 1
#else
#define PC_MSVC_DESTRUCTOR_SLOT 0
#endif

// A class of your own that implements ICommChannel or IProtocolChannel names itself here,
// among its members; it builds slot 0 where the interface declares it (mingw-w64) and is
// empty elsewhere, so the same source builds everywhere. The class must be the one that
// `new` made, or have a virtual destructor.
#if PC_MSVC_DESTRUCTOR_SLOT
#define PC_IMPLEMENT_DESTRUCTOR_SLOT(Class)                                                        \
    void* DeletingDtor(unsigned int nFlags) override {                                             \
        if (nFlags & 1)                                                                            \
            delete this;                                                                           \
        else                                                                                       \
            this->~Class();                                                                        \
        return this;                                                                               \
    }
#else
#define PC_IMPLEMENT_DESTRUCTOR_SLOT(Class)
#endif

// Export macros: one per shared library. Building a library defines its
// *_BUILDING macro; clients get the import form.
#if defined(_WIN32)
#define PC_DLL_EXPORT __declspec(dllexport)
#define PC_DLL_IMPORT __declspec(dllimport)
#else
#define PC_DLL_EXPORT __attribute__((visibility("default")))
#define PC_DLL_IMPORT __attribute__((visibility("default")))
#endif

#if defined(PROTOCHAN_STATIC)
#define PROTOCHAN_API
#elif defined(PROTOCHAN_BUILDING)
#define PROTOCHAN_API PC_DLL_EXPORT
#else
#define PROTOCHAN_API PC_DLL_IMPORT
#endif

#if defined(COMMCHAN_STATIC)
#define COMMCHAN_API
#elif defined(COMMCHAN_BUILDING)
#define COMMCHAN_API PC_DLL_EXPORT
#else
#define COMMCHAN_API PC_DLL_IMPORT
#endif

#endif // PROTOCHAN_PCTYPES_H
