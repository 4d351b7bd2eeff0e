// SPDX-License-Identifier: Apache-2.0
// Module and executable paths, path-component helpers, temp directory, directories.
// Paths are wide strings of at most kMaxPath characters including the terminator.
#ifndef PC_PLATFORM_PATH_H
#define PC_PLATFORM_PATH_H

#include <cstddef>

namespace pc::sys {

constexpr size_t kMaxPath = 260;

// The platform's preferred separator: '\\' on Windows, '/' elsewhere.
wchar_t PathSeparator();
// '\\' and '/' on Windows, '/' elsewhere.
bool IsPathSeparator(wchar_t ch);

// Full path of the module that contains hModule (on POSIX: any address inside it), or
// of the process's executable when hModule is null. False when it cannot be had or does
// not fit cchBuffer (then the buffer holds an empty string).
bool GetModulePath(const void* hModule, wchar_t* lpszBuffer, size_t cchBuffer);

// The last component, as the Windows shell helper finds it: after the last separator that
// is not the final character ("a/b/" gives "b/"); the whole string when there is none.
const wchar_t* PathFindFileName(const wchar_t* lpszPath);
// The extension of the last component, from its last '.', or the terminating NUL.
const wchar_t* PathFindExtension(const wchar_t* lpszPath);
// The extension of a module's file name: as PathFindExtension, except that a shared
// object's suffix with its version numbers counts as one ("libx.so.0.1.0" gives ".so.0.1.0"),
// so a versioned library keeps the base name of its unversioned one.
const wchar_t* PathFindModuleExtension(const wchar_t* lpszPath);
// Cuts the last component and the separator before it; false when nothing was cut.
bool PathRemoveFileSpec(wchar_t* lpszPath);
// True unless the path is absolute ("/x" on POSIX; "C:\x", "\\server\x", "\x" on Windows).
bool PathIsRelative(const wchar_t* lpszPath);

// The system's temporary directory, with a trailing separator (like GetTempPathW).
bool GetTempDirectory(wchar_t* lpszBuffer, size_t cchBuffer);
bool IsDirectory(const wchar_t* lpszPath);
// Creates one directory; true if created or already there (*pbExisted tells which).
bool CreateOneDirectory(const wchar_t* lpszPath, bool* pbExisted);

// The path an environment variable holds, read from the process's environment as it is
// now (on Windows the system's, which every runtime of the process sets). False when the
// variable is unset or empty, or when its value does not fit cchBuffer (then *pbTooLong,
// which may be null, is set, and nothing of it is kept).
bool GetEnvironmentPath(const wchar_t* lpszName, wchar_t* lpszBuffer, size_t cchBuffer,
                        bool* pbTooLong);

} // namespace pc::sys

#endif // PC_PLATFORM_PATH_H
