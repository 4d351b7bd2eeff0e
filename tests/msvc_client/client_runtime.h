// SPDX-License-Identifier: Apache-2.0
// What the client needs of a C runtime it does not link: output, a few string and memory
// helpers, its command line, a whole file read in, and a child process (the simulator)
// whose first output line it can read. Everything is built on kernel32 alone, in fixed
// buffers: nothing here allocates.
#ifndef MSVC_CLIENT_CLIENT_RUNTIME_H
#define MSVC_CLIENT_CLIENT_RUNTIME_H

#include "win32_min.h"

// Defined in client_runtime.cpp; the compilers may call them too.
extern "C" {
void* memset(void* pDest, int nValue, size_t cb);
void* memcpy(void* pDest, const void* pSource, size_t cb);
void* memmove(void* pDest, const void* pSource, size_t cb);
int memcmp(const void* a, const void* b, size_t cb);
}

namespace client {

size_t Length(const char* lpsz);
bool StartsWith(const char* lpsz, const char* lpszPrefix);
bool Contains(const char* lpsz, const char* lpszPart);
bool SameBytes(const void* a, const void* b, size_t cb);

// One output line, built up and written to standard output at Flush.
class CLine {
public:
    CLine& Add(const char* lpsz);
    CLine& Num(uint32_t n);                // decimal
    CLine& Hex(uint32_t n);                // 0x and hexadecimal
    CLine& Bytes(const BYTE* p, DWORD cb); // hexadecimal, cut after 24 bytes
    void Flush();

private:
    char m_sz[512];
    size_t m_n = 0;
};

// The words of the command line (quotes group words); argv[0] is the program.
int CommandLine(const char** argv, int nMax);

// Reads a whole file into the buffer, NUL-terminated; the byte count, or -1.
long ReadWholeFile(const char* lpszPath, char* pBuffer, DWORD cbBuffer);

// The next line of a text (without its end) from *ppText on; false at the end.
bool NextLine(const char** ppText, const char** ppLine, size_t* pcbLine);
// The next word of a line, split at spaces; false when none is left.
bool NextWord(const char** ppLine, const char* pEnd, const char** ppWord, size_t* pcbWord);
// Hexadecimal digits (or "-" for none) to bytes; the count, or -1 when they do not fit or
// are not hexadecimal.
long ParseHexBytes(const char* pWord, size_t cbWord, BYTE* pOut, size_t cbOut);
bool ParseHexNumber(const char* pWord, size_t cbWord, uint32_t* pnValue);

// A program started with its standard output on a pipe, such as `pchan sim --json`.
class CChildProcess {
public:
    ~CChildProcess() { Stop(); }
    // Starts the command line; false when it cannot be started.
    bool Start(const char* lpszCommandLine);
    // Reads the first line the program writes, waiting for it; false when the program ended
    // without one.
    bool ReadLine(char* pLine, size_t cbLine);
    // Waits up to dwTimeoutMs for the program to end by itself, then ends it; its exit
    // code, or STILL_ACTIVE when it had to be ended.
    DWORD Stop(DWORD dwTimeoutMs = 0);

private:
    HANDLE m_hProcess = nullptr;
    HANDLE m_hOutput = nullptr;
};

} // namespace client

#endif // MSVC_CLIENT_CLIENT_RUNTIME_H
