// SPDX-License-Identifier: Apache-2.0
// Files on Windows.
//
// The log's files are opened with FILE_APPEND_DATA and without FILE_WRITE_DATA: the system
// then puts every write at the current end, so two logs (or processes) writing one file
// never overwrite each other's lines, as O_APPEND does on POSIX.
#include "file.h"

#include "win32_support.h"

namespace pc::sys {

namespace {

using win32::UniqueHandle;

HANDLE ToHandle(const FileHandle& hFile) {
    return reinterpret_cast<HANDLE>(hFile.Get());
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

} // namespace

void FileTraits::Close(intptr_t hFile) {
    win32::HandleTraits::Close(reinterpret_cast<HANDLE>(hFile));
}

FileHandle FileOpenForAppend(const wchar_t* lpszPath) {
    if (lpszPath == nullptr || lpszPath[0] == L'\0') {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FileHandle();
    }
    const DWORD dwAccess = FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA);
    HANDLE hFile = ::CreateFileW(lpszPath, dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return FileHandle();
    static_assert(sizeof(intptr_t) >= sizeof(HANDLE), "a handle fits the file handle type");
    return FileHandle(reinterpret_cast<intptr_t>(hFile));
}

bool FileTruncate(const FileHandle& hFile) {
    if (!hFile)
        return false;
    // The appending handle may not set the end; a second one to the same file may.
    UniqueHandle hWrite(
        ::ReOpenFile(ToHandle(hFile), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, 0));
    return hWrite && ::SetFilePointer(hWrite.Get(), 0, nullptr, FILE_BEGIN) == 0 &&
           ::SetEndOfFile(hWrite.Get());
}

bool FileGetId(const FileHandle& hFile, FileId* pId) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!hFile || !::GetFileInformationByHandle(ToHandle(hFile), &info))
        return false;
    pId->qwVolume = info.dwVolumeSerialNumber;
    pId->qwIndex = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool FileWrite(const FileHandle& hFile, const void* pData, uint32_t dwSize, uint32_t* pdwWritten) {
    if (pdwWritten != nullptr)
        *pdwWritten = 0;
    if (!hFile || (pData == nullptr && dwSize != 0))
        return false;
    // A disk file takes everything in one call; a short write is continued, so a line is
    // never left half written while room remains.
    return win32::WriteFully(ToHandle(hFile), pData, dwSize, pdwWritten);
}

uint32_t FileSize(const FileHandle& hFile) {
    if (!hFile)
        return 0;
    DWORD dwHigh = 0;
    DWORD dwLow = ::GetFileSize(ToHandle(hFile), &dwHigh);
    if (dwLow == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR)
        return 0;
    return dwLow;
}

void FileFlush(const FileHandle& hFile) {
    if (hFile)
        ::FlushFileBuffers(ToHandle(hFile));
}

ReadFileResult ReadConfigFile(const wchar_t* lpszPath, size_t cbMax, std::string* pContent) {
    pContent->clear();
    if (lpszPath == nullptr || lpszPath[0] == L'\0')
        return ReadFileResult::Failed;
    // Opening a pipe or a device does not block; what it is decides before any read.
    UniqueHandle hFile(::CreateFileW(lpszPath, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hFile) {
        const DWORD dwError = ::GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)
            return ReadFileResult::Missing;
        const DWORD dwAttributes = ::GetFileAttributesW(lpszPath);
        if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return ReadFileResult::NotRegular;
        return ReadFileResult::Failed;
    }
    if (::GetFileType(hFile.Get()) != FILE_TYPE_DISK)
        return ReadFileResult::NotRegular;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(hFile.Get(), &size))
        return ReadFileResult::Failed;
    if (static_cast<uint64_t>(size.QuadPart) > cbMax)
        return ReadFileResult::TooLarge;
    HANDLE hRead = hFile.Get();
    return ReadAllBounded(
        [](void* pContext, char* pBuffer, size_t cbBuffer) -> ptrdiff_t {
            DWORD dwRead = 0;
            if (!::ReadFile(*static_cast<HANDLE*>(pContext), pBuffer, win32::ClampToDword(cbBuffer),
                            &dwRead, nullptr))
                return -1;
            return static_cast<ptrdiff_t>(dwRead);
        },
        &hRead, static_cast<size_t>(size.QuadPart), cbMax, pContent);
}

} // namespace pc::sys
