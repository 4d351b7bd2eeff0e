// SPDX-License-Identifier: Apache-2.0
// Paths on POSIX: '/' separates, names on disk are UTF-8. The component helpers keep
// the shell path helpers' results, so that both builds name their files alike.
#include "path.h"

#include "narrowpath_posix.h"
#include "text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pc::sys {

namespace {

// Narrow to wide into the caller's buffer only when all of it fits.
bool CopyNarrowPath(const char* lpszNarrow, wchar_t* lpszBuffer, size_t cchBuffer) {
    wchar_t szWide[kNarrowPathMax + 1];
    size_t cch = NarrowToWide(lpszNarrow, szWide, sizeof(szWide) / sizeof(szWide[0]));
    // A count of zero or one at the limit is refused, since the latter may be a cut name. cch
    // leaves out the terminator, so "/tmp/" (5 characters) needs a cchBuffer of at least 6. On
    // failure the caller's buffer is left as it was, which is why the callers empty it themselves.
    if (cch == 0 || cch + 1 > cchBuffer || cch >= kNarrowPathMax)
        return false;
    std::wmemcpy(lpszBuffer, szWide, cch + 1);
    return true;
}

} // namespace

wchar_t PathSeparator() {
    return L'/';
}

bool IsPathSeparator(wchar_t ch) {
    return ch == L'/';
}

bool GetModulePath(const void* hModule, wchar_t* lpszBuffer, size_t cchBuffer) {
    if (lpszBuffer == nullptr || cchBuffer == 0)
        return false;
    lpszBuffer[0] = L'\0';
    char szPath[kNarrowPathMax];
    const char* lpszName = nullptr;
    if (hModule != nullptr) {
        Dl_info info{};
        link_map* pMap = nullptr;
        // dladdr1 finds the loaded object whose mapping holds the address and returns 0 when there
        // is none. The link map and its name belong to the loader, so they are only read here and
        // never freed.
        if (dladdr1(hModule, &info, reinterpret_cast<void**>(&pMap), RTLD_DL_LINKMAP) == 0 ||
            pMap == nullptr)
            return false;
        // The main program has no name of its own in the loader's list.
        if (pMap->l_name != nullptr && pMap->l_name[0] != '\0')
            lpszName = pMap->l_name;
    }
    if (lpszName == nullptr) {
        // readlink writes no terminator and cuts silently, so a result that fills the buffer is
        // refused and the NUL is added by hand.
        ssize_t n = readlink("/proc/self/exe", szPath, sizeof(szPath));
        if (n <= 0 || static_cast<size_t>(n) >= sizeof(szPath))
            return false;
        szPath[n] = '\0';
    } else if (lpszName[0] == '/') {
        size_t cb = std::strlen(lpszName);
        if (cb >= sizeof(szPath))
            return false;
        std::memcpy(szPath, lpszName, cb + 1);
    } else {
        // Loaded by a relative name: relative to the working directory.
        if (getcwd(szPath, sizeof(szPath)) == nullptr)
            return false;
        size_t cbDir = std::strlen(szPath);
        const char* lpszRest = lpszName;
        // Leading "./" parts are dropped before joining: with "/srv" as working directory,
        // "./lib/x.so" becomes "/srv/lib/x.so".
        while (lpszRest[0] == '.' && lpszRest[1] == '/')
            lpszRest += 2;
        size_t cbRest = std::strlen(lpszRest);
        // The working directory ends in a slash only when it is the root; adding another would
        // give "//x.so".
        bool bSlash = cbDir > 0 && szPath[cbDir - 1] == '/';
        // Using >= keeps one byte for the terminator, which the copy below takes from lpszRest.
        if (cbDir + (bSlash ? 0 : 1) + cbRest >= sizeof(szPath))
            return false;
        if (!bSlash)
            szPath[cbDir++] = '/';
        std::memcpy(szPath + cbDir, lpszRest, cbRest + 1);
    }
    if (!CopyNarrowPath(szPath, lpszBuffer, cchBuffer)) {
        lpszBuffer[0] = L'\0';
        return false;
    }
    return true;
}

const wchar_t* PathFindFileName(const wchar_t* lpszPath) {
    if (lpszPath == nullptr)
        return nullptr;
    // A separator counts only when a name follows it: "a/b/" gives "b/".
    const wchar_t* lpszName = lpszPath;
    for (const wchar_t* p = lpszPath; *p != L'\0'; ++p) {
        // Looking at p[1] is within bounds because *p is not the terminator. In "a//b" the first
        // slash is skipped, as another follows it, and the second one starts the name "b".
        if (IsPathSeparator(*p) && p[1] != L'\0' && !IsPathSeparator(p[1]))
            lpszName = p + 1;
    }
    return lpszName;
}

bool PathRemoveFileSpec(wchar_t* lpszPath) {
    if (lpszPath == nullptr)
        return false;
    // The root separator stays: "/a" gives "/", "a" gives "".
    wchar_t* p = lpszPath;
    wchar_t* lpszCut = lpszPath;
    if (IsPathSeparator(*p))
        lpszCut = ++p;
    // The last separator after the root wins: "/a/b" is cut at index 2 and gives "/a", while
    // "a/b/" loses only its final slash.
    for (; *p != L'\0'; ++p) {
        if (IsPathSeparator(*p))
            lpszCut = p;
    }
    if (*lpszCut == L'\0')
        return false;
    *lpszCut = L'\0';
    return true;
}

bool PathIsRelative(const wchar_t* lpszPath) {
    // Null and the empty string both count as relative.
    return lpszPath == nullptr || !IsPathSeparator(lpszPath[0]);
}

bool GetTempDirectory(wchar_t* lpszBuffer, size_t cchBuffer) {
    if (lpszBuffer == nullptr || cchBuffer == 0)
        return false;
    lpszBuffer[0] = L'\0';
    const char* lpszDir = std::getenv("TMPDIR");
    if (lpszDir == nullptr || lpszDir[0] == '\0')
        lpszDir = "/tmp";
    char szDir[kNarrowPathMax];
    size_t cb = std::strlen(lpszDir);
    // Two spare bytes are needed, for a slash that may be added and for the terminator.
    if (cb + 2 > sizeof(szDir))
        return false;
    std::memcpy(szDir, lpszDir, cb + 1);
    // cb is at least 1 here, because an empty TMPDIR was replaced by "/tmp", so cb - 1 is a valid
    // index.
    if (szDir[cb - 1] != '/') {
        szDir[cb] = '/';
        szDir[cb + 1] = '\0';
    }
    if (!CopyNarrowPath(szDir, lpszBuffer, cchBuffer)) {
        lpszBuffer[0] = L'\0';
        return false;
    }
    return true;
}

bool IsDirectory(const wchar_t* lpszPath) {
    char szPath[kNarrowPathMax];
    if (!ToNarrowPath(lpszPath, szPath, sizeof(szPath)))
        return false;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
    // examined gives false.
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateOneDirectory(const wchar_t* lpszPath, bool* pbExisted) {
    if (pbExisted != nullptr)
        *pbExisted = false;
    char szPath[kNarrowPathMax];
    if (!ToNarrowPath(lpszPath, szPath, sizeof(szPath)))
        return false;
    // The process's umask narrows these permissions. Missing parents are not created, so mkdir
    // fails and the result is false.
    if (mkdir(szPath, 0777) == 0)
        return true;
    // Like CreateDirectoryW: any existing entry of that name counts as "already there".
    if (errno == EEXIST) {
        // The existing entry may be a plain file; a caller that needs a directory has to ask
        // IsDirectory as well.
        if (pbExisted != nullptr)
            *pbExisted = true;
        return true;
    }
    return false;
}

bool GetEnvironmentPath(const wchar_t* lpszName, wchar_t* lpszBuffer, size_t cchBuffer,
                        bool* pbTooLong) {
    // Cleared before any return, so a false result with the flag still clear means no usable value
    // rather than one that was refused for its length.
    if (pbTooLong != nullptr)
        *pbTooLong = false;
    if (lpszBuffer == nullptr || cchBuffer == 0)
        return false;
    lpszBuffer[0] = L'\0';
    char szName[256];
    if (lpszName == nullptr || WideToNarrow(lpszName, szName, sizeof(szName)) + 1 >= sizeof(szName))
        return false;
    const char* lpszValue = std::getenv(szName);
    if (lpszValue == nullptr || lpszValue[0] == '\0')
        return false;
    // The first limit counts UTF-8 bytes and the second, inside CopyNarrowPath, counts wide
    // characters, so a value must pass both.
    if (std::strlen(lpszValue) >= kNarrowPathMax ||
        !CopyNarrowPath(lpszValue, lpszBuffer, cchBuffer)) {
        lpszBuffer[0] = L'\0';
        if (pbTooLong != nullptr)
            *pbTooLong = true;
        return false;
    }
    return true;
}

} // namespace pc::sys
