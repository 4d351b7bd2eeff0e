// SPDX-License-Identifier: Apache-2.0
// The log's console window. Windows: a real console (AllocConsole and friends).
// POSIX: standard error stands in for it; show/hide do nothing.
#ifndef PC_PLATFORM_CONSOLE_H
#define PC_PLATFORM_CONSOLE_H

#include "platform/handle.h"

#include <cstdint>

namespace pc::sys {

// The log's hold on the console; closing it lets the console go (POSIX: closes the
// duplicate of standard error; Windows: frees the console once no log mirrors to it).
struct ConsoleTraits {
    using Handle = intptr_t;
    static constexpr intptr_t Invalid() { return -1; }
    static bool IsValid(intptr_t hConsole) { return hConsole != -1; }
    static void Close(intptr_t hConsole);
};
using ConsoleHandle = ScopedHandle<ConsoleTraits>;

// Creates the console (buffer 1000 x 32766, window 109 x 31, the title, Close greyed,
// hidden); invalid when there is no output handle.
ConsoleHandle ConsoleCreate(const wchar_t* lpszTitle);
void ConsoleShow(const ConsoleHandle& hConsole, bool bShow);
// Writes the bytes as text; *pdwWritten (may be null) receives the count.
bool ConsoleWrite(const ConsoleHandle& hConsole, const void* pData, uint32_t dwSize,
                  uint32_t* pdwWritten);

} // namespace pc::sys

#endif // PC_PLATFORM_CONSOLE_H
