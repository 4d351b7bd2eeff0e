// SPDX-License-Identifier: Apache-2.0
// Reading integer keys of an ini file: one table of cases, each an ini text written to a
// real file and read back. The library's reader gives GetPrivateProfileIntW's results, so
// the Windows build checks every case against the system's own reader as well.
#include "platform/ini.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#if defined(_WIN32)
#include "platform/win32_support.h"
#endif

namespace {

// One row of the table: the file's content, the question asked and the answer both readers must
// give. The answer is unsigned, as the readers return it, so a value of -1 in the file is expected
// as 0xFFFFFFFF.
struct IniCase {
    // Becomes the last part of the test's name through the generator at the instantiation, so it
    // has to be unique in the table and hold only letters, digits and underscores.
    const char* lpszName;
    std::string strIni; // the file's bytes
    const wchar_t* lpszSection;
    const wchar_t* lpszKey;
    // Signed here but returned as unsigned: a default of -1 comes back as 0xFFFFFFFF, which the
    // negative_default row pins down.
    int32_t nDefault;
    uint32_t dwExpected;
};

// The parentheses pick the constructor taking a count and a character; braces would be tried as a
// list of two characters first.
std::string LongLine(char ch, size_t n) {
    return std::string(n, ch);
}

// Puts the little-endian byte order mark FF FE in front and widens each character with a zero high
// byte: "[L" becomes FF FE 5B 00 4C 00. This is right for ASCII input only, since a byte above
// 0x7F would not be converted from its encoding.
std::string Utf16Le(const std::string& strAscii) {
    std::string out = "\xFF\xFE";
    for (char ch : strAscii) {
        out.push_back(ch);
        out.push_back('\0');
    }
    return out;
}

// The rows separate two outcomes that are easy to mix up. The default is returned when the section
// or key is absent or the value is empty, also when it is only blanks or a pair of quotes. A value
// that is present but does not begin with a number gives 0 instead: "abc" with default 7 reads as
// 0. Digits count up to the first character that does not fit, so 0x1G is 1, and large values wrap
// modulo 2^32, so 4294967297 is 1. The default in most rows differs from the expected value so
// that the two outcomes cannot be confused.
const IniCase kCases[] = {
    {"decimal", "[Log]\nLevel=3\n", L"Log", L"Level", 0, 3},
    {"crlf_lines", "[Log]\r\nLevel=5\r\nType=0x9102\r\n", L"Log", L"Type", 0, 0x9102},
    {"hex_lower_digits", "[Log]\nType=0xff\n", L"Log", L"Type", 0, 255},
    {"hex_upper_digits", "[Log]\nType=0x5002\nMask=0xABCD\n", L"Log", L"Mask", 0, 0xABCD},
    {"upper_x_is_not_hex", "[Log]\nType=0X10\n", L"Log", L"Type", 7, 0},
    {"octal_prefix", "[Log]\nLevel=0o17\n", L"Log", L"Level", 0, 15},
    {"binary_prefix", "[Log]\nLevel=0b101\n", L"Log", L"Level", 0, 5},
    {"leading_zero_is_decimal", "[Log]\nLevel=010\n", L"Log", L"Level", 0, 10},
    {"prefix_without_digits", "[Log]\nLevel=0x\n", L"Log", L"Level", 9, 0},
    {"hex_stops_at_non_digit", "[Log]\nLevel=0x1G\n", L"Log", L"Level", 0, 1},
    {"missing_section", "[Other]\nLevel=3\n", L"Log", L"Level", 7, 7},
    {"missing_key", "[Log]\nType=3\n", L"Log", L"Level", 7, 7},
    {"key_in_later_section_only", "[Log]\nType=1\n[Other]\nLevel=3\n", L"Log", L"Level", 7, 7},
    {"section_name_case", "[LOG]\nlevel=4\n", L"Log", L"Level", 0, 4},
    {"blank_space_around", "  [Log]  \n  Level  =   42  \n", L"Log", L"Level", 0, 42},
    {"tabs_around", "[Log]\n\tLevel\t=\t9\t\n", L"Log", L"Level", 0, 9},
    {"asked_names_trimmed", "[Log]\nLevel=6\n", L" Log ", L" Level ", 0, 6},
    {"minus_one", "[Log]\nLevel=-1\n", L"Log", L"Level", 0, 0xFFFFFFFFu},
    {"plus_sign", "[Log]\nLevel=+7\n", L"Log", L"Level", 0, 7},
    {"negative_hex", "[Log]\nLevel=-0x10\n", L"Log", L"Level", 0, 0xFFFFFFF0u},
    {"sign_then_space", "[Log]\nLevel=- 5\n", L"Log", L"Level", 3, 0},
    {"trailing_garbage", "[Log]\nLevel=12abc\n", L"Log", L"Level", 0, 12},
    {"trailing_comment", "[Log]\nLevel=5 ; five\n", L"Log", L"Level", 0, 5},
    {"digits_then_space", "[Log]\nLevel=1 2\n", L"Log", L"Level", 0, 1},
    {"not_a_number", "[Log]\nLevel=abc\n", L"Log", L"Level", 7, 0},
    {"empty_value", "[Log]\nLevel=\n", L"Log", L"Level", 7, 7},
    {"blank_value", "[Log]\nLevel=   \n", L"Log", L"Level", 7, 7},
    {"key_without_equals", "[Log]\nLevel\n", L"Log", L"Level", 7, 7},
    {"first_of_duplicate_keys", "[Log]\nLevel=1\nLevel=2\n", L"Log", L"Level", 0, 1},
    {"empty_first_duplicate", "[Log]\nLevel=\nLevel=2\n", L"Log", L"Level", 7, 7},
    {"only_first_section_of_a_name", "[Log]\nType=1\n[Log]\nLevel=2\n", L"Log", L"Level", 7, 7},
    {"comment_line", "[Log]\n;Level=9\nLevel=3\n", L"Log", L"Level", 0, 3},
    {"hash_line", "[Log]\n#Level=9\nLevel=3\n", L"Log", L"Level", 0, 3},
    {"comment_only", "[Log]\n;Level=9\n", L"Log", L"Level", 7, 7},
    {"double_quoted", "[Log]\nLevel=\"42\"\n", L"Log", L"Level", 0, 42},
    {"single_quoted", "[Log]\nLevel='7'\n", L"Log", L"Level", 0, 7},
    {"open_quote_only", "[Log]\nLevel=\"42\n", L"Log", L"Level", 9, 0},
    {"empty_quotes", "[Log]\nLevel=\"\"\n", L"Log", L"Level", 7, 7},
    {"closing_quote_only", "[Log]\nLevel=5\"\n", L"Log", L"Level", 0, 5},
    {"largest_unsigned", "[Log]\nLevel=4294967295\n", L"Log", L"Level", 0, 0xFFFFFFFFu},
    {"wraps_modulo_2_32", "[Log]\nLevel=4294967297\n", L"Log", L"Level", 0, 1},
    {"first_29_characters_only", "[Log]\nLevel=000000000000000000000000000000042\n", L"Log",
     L"Level", 5, 0},
    {"keys_before_any_section", "Level=9\n[Log]\nLevel=3\n", L"Log", L"Level", 0, 3},
    {"header_with_trailing_text", "[Log] extra\nLevel=3\n", L"Log", L"Level", 0, 3},
    {"header_without_bracket", "[Log\nLevel=3\n", L"Log", L"Level", 7, 7},
    {"very_long_line_before", "[Log]\n;" + LongLine('x', 10000) + "\nLevel=6\n", L"Log", L"Level",
     0, 6},
    {"very_long_value", "[Log]\nLevel=7" + LongLine('y', 10000) + "\n", L"Log", L"Level", 0, 7},
    {"no_final_line_end", "[Log]\nLevel=8", L"Log", L"Level", 0, 8},
    {"utf8_byte_order_mark", "\xEF\xBB\xBF[Log]\nLevel=3\n", L"Log", L"Level", 0, 3},
    {"utf16_with_mark", Utf16Le("[Log]\r\nLevel=11\r\n"), L"Log", L"Level", 0, 11},
    {"negative_default", "[Log]\n", L"Log", L"Level", -1, 0xFFFFFFFFu},
    {"empty_file", "", L"Log", L"Level", 4, 4},
};

// Carries only the parameter; each case makes its own temporary directory in the test body, so
// cases share no files.
class IniTable : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniTable, ReadsAsTheSystemDoes) {
    const IniCase& c = GetParam();
    pctest::TempDir dir;
    auto path = dir / "case.ini";
    // The bytes must reach the disk as given, because the rows differ in line ends, byte order
    // marks and a missing final line end.
    pctest::WriteFile(path, c.strIni);
    EXPECT_EQ(pc::sys::IniReadInt(path.wstring().c_str(), c.lpszSection, c.lpszKey, c.nDefault),
              c.dwExpected);
    // The same text in memory, with other keys asked for beside it.
    pc::sys::IniKey keys[] = {{L"Other", 77, 0}, {c.lpszKey, c.nDefault, 0}, {c.lpszKey, 5, 0}};
    // The row's key stands between an absent key and a second request for the same name with
    // default 5. The middle entry must come out as if it had been asked for alone, whatever its
    // neighbours find.
    pc::sys::IniReadKeys(c.strIni.data(), c.strIni.size(), c.lpszSection, keys, 3);
    EXPECT_EQ(keys[1].dwValue, c.dwExpected);
#if defined(_WIN32)
    // Checks the table itself: a row whose expected value is wrong fails here too, so a
    // disagreement shows whether the reader or the expectation is off.
    EXPECT_EQ(::GetPrivateProfileIntW(c.lpszSection, c.lpszKey, c.nDefault, path.wstring().c_str()),
              c.dwExpected)
        << "the system's reader";
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, IniTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<IniCase>& info) {
                             // Without this generator GoogleTest would number the cases; with it a
                             // single one can be selected, for example
                             // Cases/IniTable.ReadsAsTheSystemDoes/crlf_lines.
                             return std::string(info.param.lpszName);
                         });

TEST(Ini, MissingFileGivesDefault) {
    pctest::TempDir dir;
    auto path = dir / "absent.ini";
    EXPECT_EQ(pc::sys::IniReadInt(path.wstring().c_str(), L"Log", L"Level", 0x5002), 0x5002u);
    // A negative default passes through the unsigned result unchanged in its bits: -2 is
    // 0xFFFFFFFE.
    EXPECT_EQ(pc::sys::IniReadInt(path.wstring().c_str(), L"Log", L"Level", -2), 0xFFFFFFFEu);
}

TEST(Ini, SeveralKeysInOnePass) {
    // Holds a decoy for each rule: a Level in another section, one in a comment line, a second
    // Level after the first, an empty value, and a second [Log] section with a key of its own.
    const std::string strIni = "[Other]\nLevel=9\n[Log]\nType=0x4000\n;Level=1\nlevel=3\n"
                               "Level=4\nEmpty=\n[Log]\nMore=1\n";
    // Each entry is name, default, result. The results start at 0, which is none of the expected
    // values, so an entry the reader left untouched would show.
    pc::sys::IniKey keys[] = {
        {L"Level", 0, 0}, {L"Type", 0x5002, 0}, {L"Empty", 6, 0}, {L"More", 8, 0}, {nullptr, 2, 0},
    };
    pc::sys::IniReadKeys(strIni.data(), strIni.size(), L"Log", keys, 5);
    // The accepted line is "level=3": names match without regard to case, the commented Level=1
    // does not count, and Level=4 comes too late.
    EXPECT_EQ(keys[0].dwValue, 3u) << "the first key of the name decides";
    EXPECT_EQ(keys[1].dwValue, 0x4000u);
    // "Empty=" is found but has no value, so the default 6 stands.
    EXPECT_EQ(keys[2].dwValue, 6u);
    EXPECT_EQ(keys[3].dwValue, 8u) << "only the first section of the name is read";
    EXPECT_EQ(keys[4].dwValue, 2u) << "a key without a name keeps its default";
}

// A file is read only when it is a small regular file; anything else gives the defaults.
TEST(Ini, FilesThatAreNotReadGiveTheDefaults) {
    pctest::TempDir dir;
    // The result field starts at 0, so the 7 expected below can only come from the reader storing
    // the default.
    pc::sys::IniKey key{L"Level", 7, 0};
    EXPECT_EQ(pc::sys::IniReadFile((dir / "absent.ini").wstring().c_str(), L"Log", &key, 1),
              pc::sys::ReadFileResult::Missing);
    EXPECT_EQ(key.dwValue, 7u);
    // The path of a directory exists but is not a regular file, which is reported apart from a
    // missing one.
    EXPECT_EQ(pc::sys::IniReadFile(dir.Path().wstring().c_str(), L"Log", &key, 1),
              pc::sys::ReadFileResult::NotRegular);
    EXPECT_EQ(key.dwValue, 7u);
    std::string strIni = "[Log]\nLevel=3\n";
    // Pads the text to exactly the size limit. The padding starts after the last line end, so it
    // forms one long comment line and cannot change the value of Level.
    strIni.resize(pc::sys::kIniMaxBytes, ';');
    pctest::WriteFile(dir / "full.ini", strIni);
    EXPECT_EQ(pc::sys::IniReadFile((dir / "full.ini").wstring().c_str(), L"Log", &key, 1),
              pc::sys::ReadFileResult::Read);
    EXPECT_EQ(key.dwValue, 3u);
    // One byte over the limit: the size is accepted up to and including kIniMaxBytes, and refused
    // from the next byte on.
    pctest::WriteFile(dir / "large.ini", strIni + ";");
    EXPECT_EQ(pc::sys::IniReadFile((dir / "large.ini").wstring().c_str(), L"Log", &key, 1),
              pc::sys::ReadFileResult::TooLarge);
    // The key held 3 from the file before, so a 7 here shows that a refused file puts the default
    // back and leaves no earlier result standing.
    EXPECT_EQ(key.dwValue, 7u);
}

TEST(Ini, LinesLongerThanAnyBufferAreReadSafely) {
    // A key whose name and value run far past any line buffer, then the real key.
    pctest::TempDir dir;
    auto path = dir / "long.ini";
    // Three oversized pieces in a row: a key name, its value and a section header, 70000
    // characters each. A reader that cut lines into chunks could take a later chunk for a line of
    // its own.
    pctest::WriteFile(path, "[Log]\n" + LongLine('L', 70000) + "=" + LongLine('9', 70000) +
                                "\r\n[" + LongLine('S', 70000) + "]\r\n[Log2]\r\nLevel=0x20\r\n");
    // The short section after the long lines must still be found, so the reader has to resume at
    // the right line start.
    EXPECT_EQ(pc::sys::IniReadInt(path.wstring().c_str(), L"Log2", L"Level", 0), 0x20u);
    // The long name begins with L but is not Level, so [Log] has no such key and the default 3 is
    // returned.
    EXPECT_EQ(pc::sys::IniReadInt(path.wstring().c_str(), L"Log", L"Level", 3), 3u);
}

} // namespace
