// SPDX-License-Identifier: Apache-2.0
// Files: the log's files (open for appending, empty, write, size, flush) and the small
// configuration files the library reads whole.
#ifndef PC_PLATFORM_FILE_H
#define PC_PLATFORM_FILE_H

#include "platform/handle.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace pc::sys {

// A file opened for writing; the backend closes it (close, CloseHandle).
struct FileTraits {
    using Handle = intptr_t;
    static constexpr intptr_t Invalid() { return -1; }
    static bool IsValid(intptr_t hFile) { return hFile != -1; }
    static void Close(intptr_t hFile);
};
using FileHandle = ScopedHandle<FileTraits>;

// What names one file on its volume, by whichever path it was reached.
struct FileId {
    uint64_t qwVolume = 0;
    uint64_t qwIndex = 0;
    bool operator==(const FileId&) const = default;
};

// Opens for writing only, shared for reading and writing by others, creating the file when
// it is missing and never emptying it. Every write lands at the file's current end, so
// writers that share a file (in this process or another) never overwrite each other's
// lines. Invalid on failure, with the system's reason as the thread's last error.
FileHandle FileOpenForAppend(const wchar_t* lpszPath);
// Empties a file that FileOpenForAppend opened.
bool FileTruncate(const FileHandle& hFile);
bool FileGetId(const FileHandle& hFile, FileId* pId);
// One write call; *pdwWritten (may be null) receives the count written.
bool FileWrite(const FileHandle& hFile, const void* pData, uint32_t dwSize, uint32_t* pdwWritten);
// Current size, low 32 bits (0 on failure).
uint32_t FileSize(const FileHandle& hFile);
void FileFlush(const FileHandle& hFile);

// How reading a configuration file went.
enum class ReadFileResult {
    Read,       // the content is in the string
    Missing,    // nothing of that name (or a directory on the way is missing)
    NotRegular, // a directory, FIFO, device or socket: never read, so it never blocks
    TooLarge,   // more than the bytes allowed
    Failed,     // the system would not open or read it
};

// Reads a whole configuration file, which must be a regular file of at most cbMax bytes.
// What stands behind the name is checked before anything is read, and the open itself
// cannot block. pContent is empty unless the result is Read.
ReadFileResult ReadConfigFile(const wchar_t* lpszPath, size_t cbMax, std::string* pContent);

// For the backends: reads through pfnRead (bytes read, 0 at the end, negative on failure)
// into *pContent, expecting cbSize bytes but taking a file that grows meanwhile, up to
// cbMax bytes.
using ReadChunk = ptrdiff_t (*)(void* pContext, char* pBuffer, size_t cbBuffer);
ReadFileResult ReadAllBounded(ReadChunk pfnRead, void* pContext, size_t cbSize, size_t cbMax,
                              std::string* pContent);

} // namespace pc::sys

#endif // PC_PLATFORM_FILE_H
