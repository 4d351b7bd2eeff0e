// SPDX-License-Identifier: Apache-2.0
// The parts of the path service that are the same on every platform.
#include "path.h"

namespace pc::sys {

const wchar_t* PathFindExtension(const wchar_t* lpszPath) {
    if (lpszPath == nullptr)
        return nullptr;
    // As the shell does, a separator or a space after the last '.' means no extension.
    const wchar_t* lpszDot = nullptr;
    const wchar_t* p = lpszPath;
    for (; *p != L'\0'; ++p) {
        if (IsPathSeparator(*p) || *p == L' ')
            lpszDot = nullptr;
        else if (*p == L'.')
            lpszDot = p;
    }
    return lpszDot != nullptr ? lpszDot : p;
}

const wchar_t* PathFindModuleExtension(const wchar_t* lpszPath) {
    const wchar_t* lpszExt = PathFindExtension(lpszPath);
    if (lpszPath == nullptr)
        return nullptr;
    const wchar_t* lpszName = PathFindFileName(lpszPath);
    const wchar_t* lpszEnd = lpszExt;
    while (*lpszEnd != L'\0')
        ++lpszEnd;
    // Step back over ".<digits>" parts; what stands before them must be ".so".
    for (;;) {
        const wchar_t* p = lpszEnd;
        while (p > lpszName && p[-1] >= L'0' && p[-1] <= L'9')
            --p;
        if (p == lpszEnd || p <= lpszName || p[-1] != L'.')
            break;
        lpszEnd = p - 1;
    }
    if (lpszEnd - lpszName > 3 && lpszEnd[-3] == L'.' && lpszEnd[-2] == L's' && lpszEnd[-1] == L'o')
        return lpszEnd - 3;
    return lpszExt;
}

} // namespace pc::sys
