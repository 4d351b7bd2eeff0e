// SPDX-License-Identifier: Apache-2.0
// Text services on Windows: wchar_t is UTF-16, narrow text is in the ANSI code page, and
// formatting is the C runtime's own (msvcrt), whose wide "%s" takes a wide string.
#include "text.h"

#include "win32_support.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace pc::sys {

namespace {

bool IsHighSurrogate(wchar_t ch) {
    return ch >= 0xD800 && ch <= 0xDBFF;
}

int ClampToInt(size_t nValue) {
    return nValue > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(nValue);
}

// Bytes that the first cchWide characters take in the ANSI code page.
int NarrowSize(const wchar_t* lpszWide, int cchWide) {
    return cchWide == 0
               ? 0
               : ::WideCharToMultiByte(CP_ACP, 0, lpszWide, cchWide, nullptr, 0, nullptr, nullptr);
}

// Wide characters that the first cbNarrow bytes give.
int WideSize(const char* lpszNarrow, int cbNarrow, DWORD dwFlags) {
    return cbNarrow == 0 ? 0
                         : ::MultiByteToWideChar(CP_ACP, dwFlags, lpszNarrow, cbNarrow, nullptr, 0);
}

} // namespace

size_t WideToNarrow(const wchar_t* lpszWide, char* lpszBuffer, size_t cbBuffer) {
    if (lpszBuffer == nullptr || cbBuffer == 0)
        return 0;
    lpszBuffer[0] = '\0';
    if (lpszWide == nullptr)
        return 0;
    const int cbRoom = ClampToInt(cbBuffer - 1);
    const int cchWide = ClampToInt(std::wcslen(lpszWide));
    // The system converts all or nothing, so a text too long is cut to the longest run of
    // whole characters that fits: every character takes at least one byte, and the size
    // grows with the count, so a binary search finds it.
    int cchTake = cchWide;
    if (NarrowSize(lpszWide, cchWide) > cbRoom) {
        int nLow = 0;
        int nHigh = cchWide < cbRoom ? cchWide : cbRoom;
        while (nLow < nHigh) {
            int nMid = nLow + (nHigh - nLow + 1) / 2;
            if (NarrowSize(lpszWide, nMid) <= cbRoom)
                nLow = nMid;
            else
                nHigh = nMid - 1;
        }
        cchTake = nLow;
        // Never half a surrogate pair.
        if (cchTake > 0 && IsHighSurrogate(lpszWide[cchTake - 1]))
            --cchTake;
    }
    int cbWritten = cchTake == 0 ? 0
                                 : ::WideCharToMultiByte(CP_ACP, 0, lpszWide, cchTake, lpszBuffer,
                                                         cbRoom, nullptr, nullptr);
    if (cbWritten < 0 || cbWritten > cbRoom)
        cbWritten = 0;
    lpszBuffer[cbWritten] = '\0';
    return static_cast<size_t>(cbWritten);
}

size_t NarrowToWide(const char* lpszNarrow, wchar_t* lpszBuffer, size_t cchBuffer) {
    if (lpszBuffer == nullptr || cchBuffer == 0)
        return 0;
    lpszBuffer[0] = L'\0';
    if (lpszNarrow == nullptr)
        return 0;
    const int cchRoom = ClampToInt(cchBuffer - 1);
    const int cbNarrow = ClampToInt(std::strlen(lpszNarrow));
    int cbTake = cbNarrow;
    if (WideSize(lpszNarrow, cbNarrow, 0) > cchRoom) {
        // As above: a byte gives at most one character.
        int nLow = 0;
        int nHigh = cbNarrow;
        while (nLow < nHigh) {
            int nMid = nLow + (nHigh - nLow + 1) / 2;
            if (WideSize(lpszNarrow, nMid, 0) <= cchRoom)
                nLow = nMid;
            else
                nHigh = nMid - 1;
        }
        cbTake = nLow;
        // A cut inside a multi-byte character makes the strict conversion fail: step back
        // to a character boundary (at most three bytes), unless the text was never valid.
        if (WideSize(lpszNarrow, cbNarrow, MB_ERR_INVALID_CHARS) != 0) {
            for (int i = 0;
                 i < 3 && cbTake > 0 && WideSize(lpszNarrow, cbTake, MB_ERR_INVALID_CHARS) == 0;
                 ++i)
                --cbTake;
        }
    }
    int cchWritten =
        cbTake == 0 ? 0 : ::MultiByteToWideChar(CP_ACP, 0, lpszNarrow, cbTake, lpszBuffer, cchRoom);
    if (cchWritten < 0 || cchWritten > cchRoom)
        cchWritten = 0;
    if (cchWritten > 0 && IsHighSurrogate(lpszBuffer[cchWritten - 1]) && cbTake < cbNarrow)
        --cchWritten;
    lpszBuffer[cchWritten] = L'\0';
    return static_cast<size_t>(cchWritten);
}

size_t FormatWideV(wchar_t* lpszBuffer, size_t cchBuffer, const wchar_t* lpszFmt, va_list args) {
    if (lpszBuffer == nullptr || cchBuffer == 0)
        return 0;
    lpszBuffer[0] = L'\0';
    if (lpszFmt == nullptr || cchBuffer == 1)
        return 0;
    // msvcrt's _vsnwprintf, not vswprintf: with mingw's C99 stdio the latter reads "%s" as
    // a narrow string. It writes at most the count given and terminates only when there
    // was room, so it gets one less and the last place is always the terminator.
    va_list argsCopy;
    va_copy(argsCopy, args);
    int n = ::_vsnwprintf(lpszBuffer, cchBuffer - 1, lpszFmt, argsCopy);
    va_end(argsCopy);
    lpszBuffer[cchBuffer - 1] = L'\0';
    if (n >= 0 && static_cast<size_t>(n) < cchBuffer)
        return static_cast<size_t>(n);
    return std::wcslen(lpszBuffer);
}

size_t FormatNarrowV(char* lpszBuffer, size_t cbBuffer, const char* lpszFmt, va_list args) {
    if (lpszBuffer == nullptr || cbBuffer == 0)
        return 0;
    lpszBuffer[0] = '\0';
    if (lpszFmt == nullptr || cbBuffer == 1)
        return 0;
    // The same runtime as the wide form, so both read the same conversions.
    va_list argsCopy;
    va_copy(argsCopy, args);
    int n = ::_vsnprintf(lpszBuffer, cbBuffer - 1, lpszFmt, argsCopy);
    va_end(argsCopy);
    lpszBuffer[cbBuffer - 1] = '\0';
    if (n >= 0 && static_cast<size_t>(n) < cbBuffer)
        return static_cast<size_t>(n);
    return std::strlen(lpszBuffer);
}

void GetLocalTimeNow(LocalTime* pTime) {
    if (pTime == nullptr)
        return;
    SYSTEMTIME st{};
    ::GetLocalTime(&st);
    pTime->wYear = st.wYear;
    pTime->wMonth = st.wMonth;
    pTime->wDay = st.wDay;
    pTime->wHour = st.wHour;
    pTime->wMinute = st.wMinute;
    pTime->wSecond = st.wSecond;
    pTime->wMilliseconds = st.wMilliseconds;
}

} // namespace pc::sys
