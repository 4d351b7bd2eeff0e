// The parts of the path service that are the same on every platform.
#include "path.h"

namespace pc {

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

} // namespace pc
