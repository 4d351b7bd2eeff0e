// Reading an integer key of an ini file section, with GetPrivateProfileIntW's results.
#ifndef PC_PLATFORM_INI_H
#define PC_PLATFORM_INI_H

#include <cstdint>

namespace pc::sys {

// Section and key names are compared without regard to case; the value is read as
// decimal or "0x" hex from its start; a missing file, section or key gives nDefault.
uint32_t IniReadInt(const wchar_t* lpszFile, const wchar_t* lpszSection, const wchar_t* lpszKey,
                    int32_t nDefault);

} // namespace pc::sys

#endif // PC_PLATFORM_INI_H
