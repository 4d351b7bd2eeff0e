// The log's console window. Windows: a real console (AllocConsole and friends).
// POSIX: standard error stands in for it; show/hide do nothing.
#ifndef PC_PLATFORM_CONSOLE_H
#define PC_PLATFORM_CONSOLE_H

#include <cstdint>

namespace pc::sys {

using ConsoleHandle = intptr_t;
constexpr ConsoleHandle kInvalidConsole = -1;

// Creates the console (buffer 1000 x 32766, window 109 x 31, the title, Close greyed,
// hidden); kInvalidConsole when there is no output handle.
ConsoleHandle ConsoleCreate(const wchar_t* lpszTitle);
void ConsoleShow(ConsoleHandle hConsole, bool bShow);
// Writes the bytes as text; *pdwWritten (may be null) receives the count.
bool ConsoleWrite(ConsoleHandle hConsole, const void* pData, uint32_t dwSize, uint32_t* pdwWritten);
void ConsoleFree(ConsoleHandle hConsole);

} // namespace pc::sys

#endif // PC_PLATFORM_CONSOLE_H
