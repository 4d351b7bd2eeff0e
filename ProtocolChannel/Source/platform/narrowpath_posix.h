// SPDX-License-Identifier: Apache-2.0
// Wide paths to the file system's narrow (UTF-8) names, for the POSIX backends only.
#ifndef PC_PLATFORM_NARROWPATH_POSIX_H
#define PC_PLATFORM_NARROWPATH_POSIX_H

#include "text.h"

#include <climits>
#include <cstddef>

namespace pc::sys {

// Room for any name the kernel accepts.
constexpr size_t kNarrowPathMax = PATH_MAX;

// False for a null or empty path, and for one whose UTF-8 form may not have fitted:
// a cut name would open some other file.
inline bool ToNarrowPath(const wchar_t* lpszPath, char* lpszBuffer, size_t cbBuffer) {
    if (lpszPath == nullptr || lpszPath[0] == L'\0' || cbBuffer < 8) {
        if (cbBuffer != 0)
            lpszBuffer[0] = '\0';
        return false;
    }
    // One character takes at most 4 bytes, so a result this short was never cut.
    size_t cbWritten = WideToNarrow(lpszPath, lpszBuffer, cbBuffer);
    if (cbWritten + 4 >= cbBuffer) {
        lpszBuffer[0] = '\0';
        return false;
    }
    return true;
}

} // namespace pc::sys

#endif // PC_PLATFORM_NARROWPATH_POSIX_H
