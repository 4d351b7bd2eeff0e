// Ini files on Windows: the system's own reader.
#include "ini.h"

#include "win32_support.h"

namespace pc::sys {

uint32_t IniReadInt(const wchar_t* lpszFile, const wchar_t* lpszSection, const wchar_t* lpszKey,
                    int32_t nDefault) {
    // A null file name would make the system read win.ini; null names would enumerate.
    if (lpszFile == nullptr || lpszFile[0] == L'\0' || lpszSection == nullptr || lpszKey == nullptr)
        return static_cast<uint32_t>(nDefault);
    return ::GetPrivateProfileIntW(lpszSection, lpszKey, nDefault, lpszFile);
}

} // namespace pc::sys
