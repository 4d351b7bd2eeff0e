// SPDX-License-Identifier: Apache-2.0
// The few Win32 declarations the client needs, written out here rather than taken from
// <windows.h>: clang-cl builds the client without a Windows SDK, and mingw-w64's headers
// are not made for it. Types and calling conventions are the SDK's (WINAPI is __stdcall,
// which only x86 tells apart), so the import libraries of either toolchain serve.
#ifndef MSVC_CLIENT_WIN32_MIN_H
#define MSVC_CLIENT_WIN32_MIN_H

// No Windows SDK here: the library's headers declare their own four Win32 types.
#define PROTOCHAN_NO_WINDOWS_H
#include "pctypes.h"

// This has to stand on each import: on x86 the callee pops the arguments, so a prototype without
// it would leave the stack unbalanced after the call.
#define WINAPI __stdcall
#define WIN32_IMPORT __declspec(dllimport)

typedef void* HANDLE;
// CreateFileA reports failure with this value, while CreateEventA reports it with null, so the two
// results need different checks. The cast through intptr_t widens -1 to pointer size, which sets
// every bit on 64-bit targets too.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
// The unsigned cast wraps -11 to 0xFFFFFFF5, the form in which GetStdHandle takes it.
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define GENERIC_READ 0x80000000u
#define FILE_SHARE_READ 0x00000001u
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define WAIT_OBJECT_0 0u
#define INFINITE 0xFFFFFFFFu
#define HANDLE_FLAG_INHERIT 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u
#define CREATE_NO_WINDOW 0x08000000u
// GetExitCodeProcess gives this value while the process still runs. A process that ends with code
// 259 looks the same, so wait on its handle to tell the two apart.
#define STILL_ACTIVE 259u

// nLength must hold the size of the struct before a call. A null descriptor means default
// security, and bInheritHandle decides whether child processes can inherit the new handle.
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

// The system reads this by offset, so the order and width of the fields must stay as they are. cb
// holds the struct's size, and the three handles at the end count only when dwFlags has
// STARTF_USESTDHANDLES.
struct STARTUPINFOA {
    DWORD cb;
    char* lpReserved;
    char* lpDesktop;
    char* lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};

// CreateProcessA fills this in on success, and the caller then owns both handles and must close
// each of them.
struct PROCESS_INFORMATION {
    HANDLE hProcess, hThread;
    DWORD dwProcessId, dwThreadId;
};

extern "C" {
// kernel32
WIN32_IMPORT HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
WIN32_IMPORT BOOL WINAPI WriteFile(HANDLE hFile, const void* pBuffer, DWORD cbToWrite,
                                   DWORD* pcbWritten, void* pOverlapped);
WIN32_IMPORT BOOL WINAPI ReadFile(HANDLE hFile, void* pBuffer, DWORD cbToRead, DWORD* pcbRead,
                                  void* pOverlapped);
WIN32_IMPORT HANDLE WINAPI CreateFileA(const char* lpszName, DWORD dwAccess, DWORD dwShare,
                                       SECURITY_ATTRIBUTES* pSecurity, DWORD dwDisposition,
                                       DWORD dwFlags, HANDLE hTemplate);
WIN32_IMPORT BOOL WINAPI DeleteFileA(const char* lpszName);
WIN32_IMPORT BOOL WINAPI CloseHandle(HANDLE hObject);
WIN32_IMPORT __declspec(noreturn) void WINAPI ExitProcess(unsigned int uExitCode);
WIN32_IMPORT char* WINAPI GetCommandLineA();
// The value is kept per thread and later calls may overwrite it, so read it straight after the
// call that failed.
WIN32_IMPORT DWORD WINAPI GetLastError();
WIN32_IMPORT void WINAPI SetLastError(DWORD dwError);
// The count of milliseconds wraps to 0 after about 49.7 days. Unsigned subtraction of two readings
// still gives the right interval across one wrap.
WIN32_IMPORT DWORD WINAPI GetTickCount();
WIN32_IMPORT DWORD WINAPI GetCurrentThreadId();
WIN32_IMPORT HANDLE WINAPI CreateEventA(SECURITY_ATTRIBUTES* pSecurity, BOOL bManualReset,
                                        BOOL bInitialState, const char* lpszName);
WIN32_IMPORT BOOL WINAPI SetEvent(HANDLE hEvent);
WIN32_IMPORT DWORD WINAPI WaitForSingleObject(HANDLE hObject, DWORD dwMilliseconds);
// A reader sees the end of the pipe only once every write handle is closed, including a parent's
// own copy of the one its child inherited.
WIN32_IMPORT BOOL WINAPI CreatePipe(HANDLE* phRead, HANDLE* phWrite, SECURITY_ATTRIBUTES* pSecurity,
                                    DWORD cbSize);
// Only the bits in dwMask change: HANDLE_FLAG_INHERIT as the mask with 0 as the flags stops a
// handle from being inherited.
WIN32_IMPORT BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);
WIN32_IMPORT BOOL WINAPI CreateProcessA(const char* lpszApplication, char* lpszCommandLine,
                                        SECURITY_ATTRIBUTES* pProcessSecurity,
                                        SECURITY_ATTRIBUTES* pThreadSecurity, BOOL bInherit,
                                        DWORD dwFlags, void* pEnvironment,
                                        const char* lpszDirectory, STARTUPINFOA* pStartup,
                                        PROCESS_INFORMATION* pInfo);
WIN32_IMPORT BOOL WINAPI TerminateProcess(HANDLE hProcess, unsigned int uExitCode);
WIN32_IMPORT BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, DWORD* pdwExitCode);
// user32
WIN32_IMPORT BOOL WINAPI PostThreadMessageW(DWORD dwThreadId, unsigned int uMessage,
                                            uintptr_t wParam, intptr_t lParam);
}

#endif // MSVC_CLIENT_WIN32_MIN_H
