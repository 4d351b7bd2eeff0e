// SPDX-License-Identifier: Apache-2.0
// The parts of the text service that are the same on every platform.
#include "text.h"

namespace pc::sys {

size_t FormatWide(wchar_t* lpszBuffer, size_t cchBuffer, const wchar_t* lpszFmt, ...) {
    va_list args;
    va_start(args, lpszFmt);
    size_t n = FormatWideV(lpszBuffer, cchBuffer, lpszFmt, args);
    va_end(args);
    return n;
}

size_t FormatNarrow(char* lpszBuffer, size_t cbBuffer, const char* lpszFmt, ...) {
    va_list args;
    va_start(args, lpszFmt);
    size_t n = FormatNarrowV(lpszBuffer, cbBuffer, lpszFmt, args);
    va_end(args);
    return n;
}

} // namespace pc::sys
