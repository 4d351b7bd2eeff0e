// Basic types shared by every public header of ProtocolChannel.
//
// The interfaces use the Win32 vocabulary: BOOL is a 32-bit boolean (1 true, 0 false),
// DWORD a 32-bit unsigned number, BYTE and WORD 8 and 16 bits, and `bool` a one-byte
// boolean. On Windows they are the <windows.h> types; elsewhere this header defines
// the same widths.
#ifndef PROTOCHAN_PCTYPES_H
#define PROTOCHAN_PCTYPES_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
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
