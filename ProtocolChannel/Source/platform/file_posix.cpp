// The log's files on POSIX.
//
// Appending uses O_APPEND rather than one seek to the end: every write then lands at the
// current end, so two logs (or processes) appending to one file never overwrite each
// other's lines.
#include "file.h"

#include "narrowpath_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pc::sys {

FileHandle FileOpenForWrite(const wchar_t* lpszPath, bool bAppend) {
    char szPath[kNarrowPathMax];
    if (!ToNarrowPath(lpszPath, szPath, sizeof(szPath)))
        return kInvalidFile;
    int nFlags = O_WRONLY | O_CREAT | O_CLOEXEC | (bAppend ? O_APPEND : O_TRUNC);
    int fd;
    do {
        fd = ::open(szPath, nFlags, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? kInvalidFile : static_cast<FileHandle>(fd);
}

bool FileWrite(FileHandle hFile, const void* pData, uint32_t dwSize, uint32_t* pdwWritten) {
    if (pdwWritten != nullptr)
        *pdwWritten = 0;
    if (hFile == kInvalidFile || (pData == nullptr && dwSize != 0))
        return false;
    // A regular file takes everything in one call; a short write (a signal, a full disk)
    // is continued, so a line is never left half written while room remains.
    const char* p = static_cast<const char*>(pData);
    uint32_t dwDone = 0;
    while (dwDone < dwSize) {
        ssize_t n = ::write(static_cast<int>(hFile), p + dwDone, dwSize - dwDone);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0)
            break;
        dwDone += static_cast<uint32_t>(n);
    }
    if (pdwWritten != nullptr)
        *pdwWritten = dwDone;
    return dwDone == dwSize;
}

uint32_t FileSize(FileHandle hFile) {
    struct stat st {};
    if (hFile == kInvalidFile || ::fstat(static_cast<int>(hFile), &st) != 0)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
}

void FileFlush(FileHandle hFile) {
    if (hFile != kInvalidFile)
        ::fdatasync(static_cast<int>(hFile));
}

void FileClose(FileHandle hFile) {
    if (hFile != kInvalidFile)
        ::close(static_cast<int>(hFile));
}

} // namespace pc::sys
