// The log's files: open (empty or append), write, size, flush, close.
#ifndef PC_PLATFORM_FILE_H
#define PC_PLATFORM_FILE_H

#include <cstdint>

namespace pc::sys {

using FileHandle = intptr_t;
constexpr FileHandle kInvalidFile = -1;

// Opens for writing only, shared for reading and writing by others. bAppend: open or
// create and position at the end; otherwise create or empty it. kInvalidFile on failure.
FileHandle FileOpenForWrite(const wchar_t* lpszPath, bool bAppend);
// One write call; *pdwWritten (may be null) receives the count written.
bool FileWrite(FileHandle hFile, const void* pData, uint32_t dwSize, uint32_t* pdwWritten);
// Current size, low 32 bits (0 on failure).
uint32_t FileSize(FileHandle hFile);
void FileFlush(FileHandle hFile);
void FileClose(FileHandle hFile);

} // namespace pc::sys

#endif // PC_PLATFORM_FILE_H
