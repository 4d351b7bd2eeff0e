// SPDX-License-Identifier: Apache-2.0
// Paths on Windows: '\' separates ('/' is accepted too), names are UTF-16. The component
// helpers give the shell path helpers' results, also for '/' separated paths.
#include "path.h"

#include "win32_support.h"

#include <cwchar>

namespace pc::sys {

namespace {

bool IsDriveLetter(wchar_t ch) {
    return (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z');
}

// Length of the root that PathRemoveFileSpec keeps: "C:\", "C:", "\\" (UNC) or "\".
size_t RootLength(const wchar_t* lpszPath) {
    size_t n = 0;
    if (IsDriveLetter(lpszPath[0]) && lpszPath[1] == L':')
        n = 2;
    if (n == 0 && IsPathSeparator(lpszPath[0]) && IsPathSeparator(lpszPath[1]))
        return 2;
    if (IsPathSeparator(lpszPath[n]))
        ++n;
    return n;
}

} // namespace

wchar_t PathSeparator() {
    return L'\\';
}

bool IsPathSeparator(wchar_t ch) {
    return ch == L'\\' || ch == L'/';
}

bool GetModulePath(const void* hModule, wchar_t* lpszBuffer, size_t cchBuffer) {
    if (lpszBuffer == nullptr || cchBuffer == 0)
        return false;
    lpszBuffer[0] = L'\0';
    const DWORD cch = win32::ClampToDword(cchBuffer);
    // Null is the executable; a DLL passes the handle its entry point was given.
    HMODULE hHandle = static_cast<HMODULE>(const_cast<void*>(hModule));
    DWORD cchCopied = ::GetModuleFileNameW(hHandle, lpszBuffer, cch);
    // A full buffer means the name was cut (older systems do not even terminate it).
    if (cchCopied == 0 || cchCopied >= cch) {
        lpszBuffer[0] = L'\0';
        return false;
    }
    return true;
}

const wchar_t* PathFindFileName(const wchar_t* lpszPath) {
    if (lpszPath == nullptr)
        return nullptr;
    // A separator (or a drive's ':') counts only when a name follows it: "a\b\" gives "b\".
    const wchar_t* lpszName = lpszPath;
    for (const wchar_t* p = lpszPath; *p != L'\0'; ++p) {
        if ((IsPathSeparator(*p) || *p == L':') && p[1] != L'\0' && !IsPathSeparator(p[1]))
            lpszName = p + 1;
    }
    return lpszName;
}

bool PathRemoveFileSpec(wchar_t* lpszPath) {
    if (lpszPath == nullptr)
        return false;
    // The root stays: "C:\a" gives "C:\", "\a" gives "\", "a" gives "".
    const size_t nRoot = RootLength(lpszPath);
    wchar_t* lpszCut = lpszPath + nRoot;
    for (wchar_t* p = lpszCut; *p != L'\0'; ++p) {
        if (IsPathSeparator(*p))
            lpszCut = p;
    }
    if (*lpszCut == L'\0')
        return false;
    *lpszCut = L'\0';
    return true;
}

bool PathIsRelative(const wchar_t* lpszPath) {
    if (lpszPath == nullptr)
        return true;
    return !(IsPathSeparator(lpszPath[0]) || (lpszPath[0] != L'\0' && lpszPath[1] == L':'));
}

bool GetTempDirectory(wchar_t* lpszBuffer, size_t cchBuffer) {
    if (lpszBuffer == nullptr || cchBuffer == 0)
        return false;
    lpszBuffer[0] = L'\0';
    const DWORD cch = win32::ClampToDword(cchBuffer);
    // The result counts without the terminator; a bigger one is the size it would need.
    DWORD cchResult = ::GetTempPathW(cch, lpszBuffer);
    if (cchResult == 0 || cchResult >= cch) {
        lpszBuffer[0] = L'\0';
        return false;
    }
    return true;
}

bool IsDirectory(const wchar_t* lpszPath) {
    if (lpszPath == nullptr || lpszPath[0] == L'\0')
        return false;
    DWORD dwAttributes = ::GetFileAttributesW(lpszPath);
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateOneDirectory(const wchar_t* lpszPath, bool* pbExisted) {
    if (pbExisted != nullptr)
        *pbExisted = false;
    if (lpszPath == nullptr || lpszPath[0] == L'\0')
        return false;
    if (::CreateDirectoryW(lpszPath, nullptr))
        return true;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        if (pbExisted != nullptr)
            *pbExisted = true;
        return true;
    }
    return false;
}

bool GetEnvironmentPath(const wchar_t* lpszName, wchar_t* lpszBuffer, size_t cchBuffer,
                        bool* pbTooLong) {
    if (pbTooLong != nullptr)
        *pbTooLong = false;
    if (lpszBuffer == nullptr || cchBuffer == 0)
        return false;
    lpszBuffer[0] = L'\0';
    if (lpszName == nullptr)
        return false;
    // The count without the terminator; a bigger one is the size it would need.
    const DWORD cch = win32::ClampToDword(cchBuffer);
    const DWORD cchValue = ::GetEnvironmentVariableW(lpszName, lpszBuffer, cch);
    if (cchValue >= cch) {
        lpszBuffer[0] = L'\0';
        if (pbTooLong != nullptr)
            *pbTooLong = true;
        return false;
    }
    return cchValue != 0;
}

} // namespace pc::sys
