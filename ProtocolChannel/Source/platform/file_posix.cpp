// SPDX-License-Identifier: Apache-2.0
// Files on POSIX.
//
// The log's files are opened with O_APPEND: every write then lands at the current end, so
// two logs (or processes) writing one file never overwrite each other's lines.
#include "file.h"

#include "fd_posix.h"
#include "narrowpath_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pc::sys {

namespace {

int Fd(const FileHandle& hFile) {
    return static_cast<int>(hFile.Get());
}

} // namespace

void FileTraits::Close(intptr_t hFile) {
    posix::FdTraits::Close(static_cast<int>(hFile));
}

FileHandle FileOpenForAppend(const wchar_t* lpszPath) {
    char szPath[kNarrowPathMax];
    if (!ToNarrowPath(lpszPath, szPath, sizeof(szPath))) {
        errno = EINVAL;
        return FileHandle();
    }
    int fd;
    do {
        fd = ::open(szPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return FileHandle(fd < 0 ? FileTraits::Invalid() : static_cast<intptr_t>(fd));
}

bool FileTruncate(const FileHandle& hFile) {
    return hFile && ::ftruncate(Fd(hFile), 0) == 0;
}

bool FileGetId(const FileHandle& hFile, FileId* pId) {
    struct stat st {};
    if (!hFile || ::fstat(Fd(hFile), &st) != 0)
        return false;
    pId->qwVolume = static_cast<uint64_t>(st.st_dev);
    pId->qwIndex = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool FileWrite(const FileHandle& hFile, const void* pData, uint32_t dwSize, uint32_t* pdwWritten) {
    if (pdwWritten != nullptr)
        *pdwWritten = 0;
    if (!hFile || (pData == nullptr && dwSize != 0))
        return false;
    // A regular file takes everything in one call; a short write (a signal, a full disk)
    // is continued, so a line is never left half written while room remains.
    return posix::WriteFully(Fd(hFile), pData, dwSize, pdwWritten);
}

uint32_t FileSize(const FileHandle& hFile) {
    struct stat st {};
    if (!hFile || ::fstat(Fd(hFile), &st) != 0)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
}

void FileFlush(const FileHandle& hFile) {
    if (hFile)
        ::fdatasync(Fd(hFile));
}

ReadFileResult ReadConfigFile(const wchar_t* lpszPath, size_t cbMax, std::string* pContent) {
    pContent->clear();
    char szPath[kNarrowPathMax];
    if (!ToNarrowPath(lpszPath, szPath, sizeof(szPath)))
        return ReadFileResult::Failed;
    // A device node is not even opened: opening some (a tape, a modem line) does something.
    struct stat st {};
    if (::stat(szPath, &st) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? ReadFileResult::Missing
                                                     : ReadFileResult::Failed;
    if (!S_ISREG(st.st_mode))
        return ReadFileResult::NotRegular;
    if (static_cast<uint64_t>(st.st_size) > cbMax)
        return ReadFileResult::TooLarge;
    // Non-blocking, so a FIFO put in its place meanwhile cannot hold the open; the
    // descriptor's own type decides.
    posix::UniqueFd fd;
    do {
        fd.Reset(::open(szPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    } while (!fd && errno == EINTR);
    if (!fd)
        return errno == ENOENT ? ReadFileResult::Missing : ReadFileResult::Failed;
    if (::fstat(fd.Get(), &st) != 0)
        return ReadFileResult::Failed;
    if (!S_ISREG(st.st_mode))
        return ReadFileResult::NotRegular;
    if (static_cast<uint64_t>(st.st_size) > cbMax)
        return ReadFileResult::TooLarge;
    int nFd = fd.Get();
    return ReadAllBounded(
        [](void* pContext, char* pBuffer, size_t cbBuffer) -> ptrdiff_t {
            const int nFd = *static_cast<int*>(pContext);
            for (;;) {
                ssize_t n = ::read(nFd, pBuffer, cbBuffer);
                if (n >= 0 || errno != EINTR)
                    return n;
            }
        },
        &nFd, static_cast<size_t>(st.st_size), cbMax, pContent);
}

} // namespace pc::sys
