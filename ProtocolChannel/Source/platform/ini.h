// SPDX-License-Identifier: Apache-2.0
// Reading integer keys of an ini file section, with GetPrivateProfileIntW's results.
#ifndef PC_PLATFORM_INI_H
#define PC_PLATFORM_INI_H

#include "platform/file.h"

#include <cstddef>
#include <cstdint>

namespace pc::sys {

// The largest ini file read; a larger one (or anything but a regular file) is not read.
constexpr size_t kIniMaxBytes = 1024 * 1024;
// The most keys one read looks for.
constexpr size_t kMaxIniKeys = 8;

// One key asked for: its name and default; dwValue receives the result.
struct IniKey {
    const wchar_t* lpszName;
    int32_t nDefault;
    uint32_t dwValue;
};

// Section and key names are compared without regard to case; a value is read as decimal
// or "0x" hex from its start; a missing section or key gives its default. Every key is
// found in the one pass over the text (keys beyond kMaxIniKeys keep their defaults).
void IniReadKeys(const char* pText, size_t cbText, const wchar_t* lpszSection, IniKey* pKeys,
                 size_t nKeys);
// The keys from a file, read once (ReadConfigFile, at most kIniMaxBytes); a file that is not
// read gives every key its default, and the result says why it was not.
ReadFileResult IniReadFile(const wchar_t* lpszFile, const wchar_t* lpszSection, IniKey* pKeys,
                           size_t nKeys);
// One key from a file.
uint32_t IniReadInt(const wchar_t* lpszFile, const wchar_t* lpszSection, const wchar_t* lpszKey,
                    int32_t nDefault);

} // namespace pc::sys

#endif // PC_PLATFORM_INI_H
