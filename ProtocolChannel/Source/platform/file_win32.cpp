// The log's files on Windows.
//
// Appending opens with FILE_APPEND_DATA and without FILE_WRITE_DATA: the system then puts
// every write at the current end, so two logs (or processes) appending to one file never
// overwrite each other's lines, as O_APPEND does on POSIX.
#include "file.h"

#include "win32_support.h"

namespace pc::sys {

namespace {

HANDLE ToHandle(FileHandle hFile) {
    return reinterpret_cast<HANDLE>(hFile);
}

} // namespace

FileHandle FileOpenForWrite(const wchar_t* lpszPath, bool bAppend) {
    if (lpszPath == nullptr || lpszPath[0] == L'\0')
        return kInvalidFile;
    const DWORD dwAccess =
        bAppend ? (FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA)) : GENERIC_WRITE;
    HANDLE hFile =
        ::CreateFileW(lpszPath, dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      bAppend ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return kInvalidFile;
    if (bAppend)
        ::SetFilePointer(hFile, 0, nullptr, FILE_END);
    static_assert(sizeof(FileHandle) >= sizeof(HANDLE), "a handle fits the file handle type");
    return reinterpret_cast<FileHandle>(hFile);
}

bool FileWrite(FileHandle hFile, const void* pData, uint32_t dwSize, uint32_t* pdwWritten) {
    if (pdwWritten != nullptr)
        *pdwWritten = 0;
    if (hFile == kInvalidFile || (pData == nullptr && dwSize != 0))
        return false;
    // A disk file takes everything in one call; a short write is continued, so a line is
    // never left half written while room remains.
    const char* p = static_cast<const char*>(pData);
    uint32_t dwDone = 0;
    while (dwDone < dwSize) {
        DWORD dwWritten = 0;
        if (!::WriteFile(ToHandle(hFile), p + dwDone, dwSize - dwDone, &dwWritten, nullptr) ||
            dwWritten == 0)
            break;
        dwDone += dwWritten;
    }
    if (pdwWritten != nullptr)
        *pdwWritten = dwDone;
    return dwDone == dwSize;
}

uint32_t FileSize(FileHandle hFile) {
    if (hFile == kInvalidFile)
        return 0;
    DWORD dwHigh = 0;
    DWORD dwLow = ::GetFileSize(ToHandle(hFile), &dwHigh);
    if (dwLow == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR)
        return 0;
    return dwLow;
}

void FileFlush(FileHandle hFile) {
    if (hFile != kInvalidFile)
        ::FlushFileBuffers(ToHandle(hFile));
}

void FileClose(FileHandle hFile) {
    win32::UniqueHandle closer(hFile == kInvalidFile ? nullptr : ToHandle(hFile));
}

} // namespace pc::sys
