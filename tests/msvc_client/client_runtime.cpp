// SPDX-License-Identifier: Apache-2.0
// The client's stand-in for a C runtime (see client_runtime.h), and the few symbols the
// compilers expect one to provide: the memory functions they may call for a copy or a
// cleared record, the operator delete of deleting destructors, and the pure-call traps.
#include "client_runtime.h"

// Written byte by byte through volatile pointers, so that no compiler turns the loops back
// into calls of themselves.
extern "C" void* memset(void* pDest, int nValue, size_t cb) {
    volatile BYTE* p = static_cast<BYTE*>(pDest);
    while (cb--)
        *p++ = static_cast<BYTE>(nValue);
    return pDest;
}

// Copies upwards from the first byte, so the two ranges must not overlap with the destination
// above the source; memmove handles that case.
extern "C" void* memcpy(void* pDest, const void* pSource, size_t cb) {
    volatile BYTE* p = static_cast<BYTE*>(pDest);
    const volatile BYTE* q = static_cast<const BYTE*>(pSource);
    while (cb--)
        *p++ = *q++;
    return pDest;
}

extern "C" void* memmove(void* pDest, const void* pSource, size_t cb) {
    volatile BYTE* p = static_cast<BYTE*>(pDest);
    const volatile BYTE* q = static_cast<const BYTE*>(pSource);
    // The direction decides whether an overlap is survived. With the destination below the source,
    // copying upwards reads each byte before it is overwritten.
    if (p < q) {
        while (cb--)
            *p++ = *q++;
    } else {
        // Copies from the end down. The loop condition has already lowered cb when the body runs,
        // so the first byte moved is the last one, and a cb of 0 moves nothing.
        while (cb--)
            p[cb] = q[cb];
    }
    return pDest;
}

extern "C" int memcmp(const void* a, const void* b, size_t cb) {
    const volatile BYTE* p = static_cast<const BYTE*>(a);
    const volatile BYTE* q = static_cast<const BYTE*>(b);
    for (; cb; --cb, ++p, ++q) {
        if (*p != *q)
            return *p < *q ? -1 : 1;
    }
    return 0;
}

// The client's objects live on its stack: a deleting destructor that runs anyway (the
// compiler emits one for every class with a virtual destructor) frees nothing.
void operator delete(void*) noexcept {}
void operator delete(void*, size_t) noexcept {}

// A call of a pure virtual function: the client's own classes are broken.
extern "C" int __cdecl _purecall() {
    // Ends the process at once, since there is no sensible value to return to the caller; the exit
    // code 3 differs from the 0, 1 and 2 that the client's Run returns.
    ExitProcess(3);
}
extern "C" void __cxa_pure_virtual() {
    ExitProcess(3);
}

namespace client {

size_t Length(const char* lpsz) {
    size_t n = 0;
    while (lpsz[n])
        ++n;
    return n;
}

// A text shorter than the prefix stops at its own NUL, which differs from the prefix character
// there, so nothing is read beyond its end. An empty prefix matches.
bool StartsWith(const char* lpsz, const char* lpszPrefix) {
    for (; *lpszPrefix; ++lpsz, ++lpszPrefix) {
        if (*lpsz != *lpszPrefix)
            return false;
    }
    return true;
}

// Tries the part at each position of the text. The loop does not run for an empty text, so that
// gives false even for an empty part.
bool Contains(const char* lpsz, const char* lpszPart) {
    for (; *lpsz; ++lpsz) {
        if (StartsWith(lpsz, lpszPart))
            return true;
    }
    return false;
}

bool SameBytes(const void* a, const void* b, size_t cb) {
    return memcmp(a, b, cb) == 0;
}

// Appends as much as fits and drops the rest silently. It stops at 511 of the 512 characters,
// because Flush needs the last place for the line end. m_sz is not NUL-terminated; m_n alone says
// how much is valid.
CLine& CLine::Add(const char* lpsz) {
    while (*lpsz && m_n + 1 < sizeof m_sz)
        m_sz[m_n++] = *lpsz++;
    return *this;
}

// Fills the digits from the back, lowest first, then appends from the first one. The largest
// value, 4294967295, has 10 digits and a NUL, so 12 characters suffice.
CLine& CLine::Num(uint32_t n) {
    char sz[12];
    int i = sizeof sz - 1;
    sz[i] = 0;
    // The test comes after the body so that 0 still yields one digit.
    do {
        sz[--i] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    return Add(sz + i);
}

CLine& CLine::Hex(uint32_t n) {
    static const char kDigits[] = "0123456789abcdef";
    char sz[11] = {'0', 'x'};
    int nDigits = 1;
    // Counts the digits needed, at least one: for 0x1234 it stops at 4, because nothing is left
    // after a shift by 16. The check against 8 comes first and keeps the shift below 32 bits,
    // where it would be undefined.
    while (nDigits < 8 && (n >> (4 * nDigits)))
        ++nDigits;
    for (int i = 0; i < nDigits; ++i)
        sz[2 + i] = kDigits[(n >> (4 * (nDigits - 1 - i))) & 0xF];
    sz[2 + nDigits] = 0;
    return Add(sz);
}

CLine& CLine::Bytes(const BYTE* p, DWORD cb) {
    static const char kDigits[] = "0123456789abcdef";
    // Each byte takes two digits and a space, so even a full 24 bytes add only 72 characters to
    // the line.
    for (DWORD i = 0; i < cb && i < 24; ++i) {
        char sz[4] = {kDigits[p[i] >> 4], kDigits[p[i] & 0xF], ' ', 0};
        Add(sz);
    }
    return Add(cb > 24 ? "..." : "");
}

// Writes the line and empties the buffer, so the same object can build another one. The line end
// always has room because Add leaves one place free.
void CLine::Flush() {
    m_sz[m_n++] = '\n';
    DWORD cbWritten = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), m_sz, static_cast<DWORD>(m_n), &cbWritten, nullptr);
    m_n = 0;
}

// Copies the words, without their quotes, into one static buffer and points argv into it, so a
// second call overwrites the words of the first. At most nMax words are stored; the rest of the
// command line is ignored.
int CommandLine(const char** argv, int nMax) {
    static char s_szWords[4096];
    const char* p = GetCommandLineA();
    size_t n = 0;
    int nWords = 0;
    while (*p && nWords < nMax) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        argv[nWords++] = s_szWords + n;
        bool bQuoted = false;
        // Blanks end a word only outside quotes, and a quote flips the state without being copied:
        // "C:\my dir"\x becomes the single word C:\my dir\x.
        for (; *p && (bQuoted || (*p != ' ' && *p != '\t')); ++p) {
            if (*p == '"')
                bQuoted = !bQuoted;
            else if (n + 1 < sizeof s_szWords)
                s_szWords[n++] = *p;
        }
        if (n + 1 < sizeof s_szWords)
            s_szWords[n++] = 0;
    }
    // A word that filled the buffer did not get its own terminator above; this last byte ends it.
    s_szWords[sizeof s_szWords - 1] = 0;
    return nWords;
}

// The content together with its NUL must leave at least one byte of the buffer unused. A full
// buffer cannot be told from a file that was cut off, so it gives -1 as well, though the text read
// so far is in the buffer.
long ReadWholeFile(const char* lpszPath, char* pBuffer, DWORD cbBuffer) {
    HANDLE hFile = CreateFileA(lpszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return -1;
    DWORD cbTotal = 0, cbRead = 0;
    // ReadFile may deliver less than asked, so it is repeated until it reports no more bytes. One
    // byte is held back for the NUL.
    while (cbTotal + 1 < cbBuffer &&
           ReadFile(hFile, pBuffer + cbTotal, cbBuffer - 1 - cbTotal, &cbRead, nullptr) &&
           cbRead > 0)
        cbTotal += cbRead;
    CloseHandle(hFile);
    pBuffer[cbTotal] = 0;
    return cbTotal + 1 < cbBuffer ? static_cast<long>(cbTotal) : -1;
}

// Hands out a pointer into the text and a length, copying nothing, so the line is not
// NUL-terminated. It ends at LF and loses one CR before it. An empty line is returned with length
// 0, and the last line needs no line end.
bool NextLine(const char** ppText, const char** ppLine, size_t* pcbLine) {
    const char* p = *ppText;
    if (!*p)
        return false;
    *ppLine = p;
    while (*p && *p != '\n')
        ++p;
    *pcbLine = static_cast<size_t>(p - *ppLine);
    if (*pcbLine && (*ppLine)[*pcbLine - 1] == '\r')
        --*pcbLine;
    *ppText = *p ? p + 1 : p;
    return true;
}

// Only spaces separate words; a tab becomes part of one. The word points into the line and has no
// terminator, and *ppLine moves to just behind it, ready for the next call.
bool NextWord(const char** ppLine, const char* pEnd, const char** ppWord, size_t* pcbWord) {
    const char* p = *ppLine;
    while (p < pEnd && *p == ' ')
        ++p;
    if (p == pEnd)
        return false;
    *ppWord = p;
    while (p < pEnd && *p != ' ')
        ++p;
    *pcbWord = static_cast<size_t>(p - *ppWord);
    *ppLine = p;
    return true;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// "7e01" gives the two bytes 7E 01 and the count 2. An odd number of digits or too many bytes is
// refused before anything is written, but a wrong digit further on leaves the bytes before it in
// pOut.
long ParseHexBytes(const char* pWord, size_t cbWord, BYTE* pOut, size_t cbOut) {
    if (cbWord == 1 && pWord[0] == '-')
        return 0;
    if (cbWord % 2 || cbWord / 2 > cbOut)
        return -1;
    for (size_t i = 0; i < cbWord / 2; ++i) {
        int nHigh = HexDigit(pWord[2 * i]), nLow = HexDigit(pWord[2 * i + 1]);
        if (nHigh < 0 || nLow < 0)
            return -1;
        pOut[i] = static_cast<BYTE>(nHigh << 4 | nLow);
    }
    return static_cast<long>(cbWord / 2);
}

bool ParseHexNumber(const char* pWord, size_t cbWord, uint32_t* pnValue) {
    // Eight digits fill 32 bits exactly, so the shift below cannot lose any. There is no 0x
    // prefix, and *pnValue is set only on success.
    if (cbWord == 0 || cbWord > 8)
        return false;
    uint32_t n = 0;
    for (size_t i = 0; i < cbWord; ++i) {
        int nDigit = HexDigit(pWord[i]);
        if (nDigit < 0)
            return false;
        n = n << 4 | static_cast<uint32_t>(nDigit);
    }
    *pnValue = n;
    return true;
}

// Stores the new handles over the old ones, so an object that already runs a program has to be
// stopped before it starts another.
bool CChildProcess::Start(const char* lpszCommandLine) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE hRead = nullptr, hWrite = nullptr;
    if (!CreatePipe(&hRead, &hWrite, &inherit, 0))
        return false;
    // Both ends were created inheritable; the program should get only the write end, so the flag
    // is taken off the read end before it starts.
    SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0);
    static char s_szCommand[2048];
    size_t n = Length(lpszCommandLine);
    if (n >= sizeof s_szCommand)
        return false;
    // CreateProcessA takes its command line as a writable buffer, so it is given a copy and not
    // the caller's constant text.
    memcpy(s_szCommand, lpszCommandLine, n + 1);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = hWrite;
    startup.hStdError = hWrite;
    PROCESS_INFORMATION info = {};
    BOOL bStarted = CreateProcessA(nullptr, s_szCommand, nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                   nullptr, nullptr, &startup, &info);
    // The client's own write end must go now. While it stayed open, the pipe would never report
    // its end, and ReadLine would wait forever for a program that had already finished.
    CloseHandle(hWrite);
    if (!bStarted) {
        CloseHandle(hRead);
        return false;
    }
    CloseHandle(info.hThread);
    m_hProcess = info.hProcess;
    m_hOutput = hRead;
    return true;
}

// CR is dropped wherever it occurs. A line that does not fit is cut and gives false, because the
// loop then ends without having seen LF.
bool CChildProcess::ReadLine(char* pLine, size_t cbLine) {
    // Byte by byte, so that nothing after the line is taken from the pipe.
    size_t n = 0;
    char c = 0;
    DWORD cbRead = 0;
    while (n + 1 < cbLine && ReadFile(m_hOutput, &c, 1, &cbRead, nullptr) && cbRead == 1) {
        if (c == '\n')
            break;
        if (c != '\r')
            pLine[n++] = c;
    }
    pLine[n] = 0;
    return c == '\n';
}

// With the default timeout of 0, as the destructor calls it, a program still running is ended at
// once. A second call, or one without a started program, returns 0.
DWORD CChildProcess::Stop(DWORD dwTimeoutMs) {
    if (!m_hProcess)
        return 0;
    DWORD dwExit = STILL_ACTIVE;
    if (WaitForSingleObject(m_hProcess, dwTimeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(m_hProcess, &dwExit);
    else
        TerminateProcess(m_hProcess, STILL_ACTIVE);
    // TerminateProcess only starts the ending; this waits until the process is really gone. After
    // a normal end it returns immediately.
    WaitForSingleObject(m_hProcess, INFINITE);
    CloseHandle(m_hProcess);
    CloseHandle(m_hOutput);
    m_hProcess = m_hOutput = nullptr;
    return dwExit;
}

} // namespace client
