// SPDX-License-Identifier: Apache-2.0
// Text conversion, wide formatting and local time.
#ifndef PC_PLATFORM_TEXT_H
#define PC_PLATFORM_TEXT_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace pc::sys {

// Wide to narrow text (the ANSI code page on Windows, UTF-8 elsewhere) into cbBuffer bytes,
// cut (never mid-character on POSIX) to fit with its terminator. Returns the bytes
// written, terminator excluded. cbBuffer 0 writes nothing.
size_t WideToNarrow(const wchar_t* lpszWide, char* lpszBuffer, size_t cbBuffer);

// Narrow (UTF-8 / ANSI) to wide, cut to fit; returns the characters written.
size_t NarrowToWide(const char* lpszNarrow, wchar_t* lpszBuffer, size_t cchBuffer);

// printf-style wide formatting where "%s" takes a wide string on every platform (the
// Windows convention). The output is cut to cchBuffer - 1 characters and always
// terminated. Returns the characters written.
size_t FormatWideV(wchar_t* lpszBuffer, size_t cchBuffer, const wchar_t* lpszFmt, va_list args);
size_t FormatWide(wchar_t* lpszBuffer, size_t cchBuffer, const wchar_t* lpszFmt, ...);

// Narrow printf-style formatting, cut to cbBuffer - 1 bytes and terminated.
size_t FormatNarrowV(char* lpszBuffer, size_t cbBuffer, const char* lpszFmt, va_list args);
size_t FormatNarrow(char* lpszBuffer, size_t cbBuffer, const char* lpszFmt, ...);

struct LocalTime {
    uint16_t wYear, wMonth, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
void GetLocalTimeNow(LocalTime* pTime);

} // namespace pc::sys

#endif // PC_PLATFORM_TEXT_H
