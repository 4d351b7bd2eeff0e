// SPDX-License-Identifier: Apache-2.0
// The text log: where its file lands and how it is named and opened, the level filter,
// the line format and its limits. Every case writes real files and reads them back.
#include "protochan/tracelog.h"

#include "platform/path.h"
#include "platform/thread.h"
#include "tracelog_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>
#if !defined(_WIN32)
#include "support/stderrcapture_posix.h"
#endif

namespace fs = std::filesystem;
using pctest::DateSuffix;
using pctest::ListDir;
using pctest::LogInTempDir;
using pctest::TextOf;

namespace {

// The base of the expected default paths: two tests below take its parent directory and add "Log"
// to it.
fs::path ExecutablePath() {
    wchar_t szPath[pc::sys::kMaxPath];
    EXPECT_TRUE(pc::sys::GetModulePath(nullptr, szPath, pc::sys::kMaxPath));
    return fs::path(szPath);
}

// The platform's separator, for paths the log builds itself.
const std::wstring kSep(1, pc::sys::PathSeparator());

// The buffer starts zeroed, so if GetOption fails and writes nothing, the helper reports the
// failure and returns an empty string. It has to hold the longest option read back in these tests,
// 259 characters and the terminator.
std::wstring GetStringOption(CTraceLog& log, DWORD nOption) {
    wchar_t sz[pc::sys::kMaxPath] = {};
    EXPECT_TRUE(log.GetOption(nOption, 0, sz));
    return sz;
}

// The odd starting value matches none of the numbers the tests expect (0, 1, 7, 16), so an option
// that GetOption leaves unwritten fails the comparison instead of passing as a zero.
DWORD GetNumberOption(CTraceLog& log, DWORD nOption) {
    DWORD dw = 0xDEADBEEF;
    EXPECT_TRUE(log.GetOption(nOption, 0, &dw));
    return dw;
}

TEST(TraceLogDefaults, InitialValues) {
    CTraceLog log;
    EXPECT_EQ(fs::path(GetStringOption(log, LOG_OPTION_DIRECTORY)),
              ExecutablePath().parent_path() / "Log");
    // This is the name of the test program itself, so building it under another name breaks this
    // check and the one on the unnamed log below.
    EXPECT_EQ(GetStringOption(log, LOG_OPTION_FILE_NAME), L"tracelog_test");
    EXPECT_EQ(GetNumberOption(log, LOG_OPTION_BYTES_PER_LINE), 16u);
    EXPECT_EQ(GetNumberOption(log, LOG_OPTION_TIMESTAMP), 1u);
    EXPECT_EQ(GetNumberOption(log, LOG_OPTION_OFFSET), 1u);
    EXPECT_EQ(GetNumberOption(log, LOG_OPTION_ASCII), 1u);
    EXPECT_EQ(GetNumberOption(log, LOG_OPTION_CONSOLE), 0u);
    EXPECT_EQ(GetStringOption(log, LOG_OPTION_DATA_EXT), L".bin");
    EXPECT_EQ(GetNumberOption(log, LOG_OPTION_MAX_FILE_SIZE), 0u);
    // Bit 0x0002 is the one that puts a date into the file name (see the "date" cases of
    // RelativeNames), so a log with the initial type dates its file.
    EXPECT_EQ(log.Type(), 0x5002u);
    // Without any Open the level already stands at 3: INFO gets through, the dump level 4 does
    // not.
    EXPECT_TRUE(log.Passes(LOG_LEVEL_INFO));
    EXPECT_FALSE(log.Passes(LOG_LEVEL_DATA));
    EXPECT_FALSE(log.IsTextFileOpen());
    // Nothing is open yet: every write is a quiet success.
    EXPECT_TRUE(log.LogStringW(LOG_LEVEL_ERROR, L"nowhere"));
    EXPECT_TRUE(log.LogString(LOG_LEVEL_ERROR, "nowhere"));
}

// The defaults put the file into "Log" beside the executable, named after it and dated.
TEST(TraceLogDefaults, TextFileLandsInLogBesideTheExecutable) {
    const fs::path logDir = ExecutablePath().parent_path() / "Log";
    // This file lands beside the executable and not in a temporary directory, so the thread id
    // goes into the name to keep two runs at the same time off each other's file.
    const std::string strOwnName = "tl_default_" + std::to_string(pc::sys::CurrentThreadId());
    {
        CTraceLog log;
        // Widening character by character is enough here because the name holds nothing but ASCII
        // letters, digits and underscores.
        ASSERT_TRUE(log.Open(std::wstring(strOwnName.begin(), strOwnName.end()).c_str(),
                             LOG_TYPE_DEFAULT, LOG_LEVEL_INFO, 0));
        EXPECT_TRUE(log.LogStringW(LOG_LEVEL_INFO, L"Open channel successed"));
        const fs::path expected = logDir / (strOwnName + DateSuffix() + ".log");
        EXPECT_EQ(fs::path(log.LogPath()), expected);
        log.Close();
        auto lines = pctest::SplitLines(pctest::ReadFile(expected));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(TextOf(lines[0]), "Open channel successed");
        // No temporary directory cleans up after this test, so it removes the files it made
        // itself.
        fs::remove(expected);
    }
    {
        // No name: the executable's name without its extension.
        CTraceLog log;
        ASSERT_TRUE(log.Open(nullptr, LOG_TYPE_DEFAULT, LOG_LEVEL_INFO, 0));
        const fs::path expected = logDir / ("tracelog_test" + DateSuffix() + ".log");
        EXPECT_EQ(fs::path(log.LogPath()), expected);
        EXPECT_TRUE(fs::exists(expected));
        log.Close();
        fs::remove(expected);
    }
}

// One configured level and the texts that must reach the file under it, in the order they are
// logged.
struct FilterCase {
    DWORD dwConfigured;
    std::vector<std::string> written; // of the messages at levels 0 to 6
};

class LevelFilter : public LogInTempDir, public ::testing::WithParamInterface<FilterCase> {};

// Logs one message at each level from 0 to 6, the text naming its own level, then compares the
// file as a whole. A level too many, a level missing and a wrong order therefore all show up as a
// difference.
TEST_P(LevelFilter, WritesWhatTheLevelLetsThrough) {
    const FilterCase& c = GetParam();
    ASSERT_TRUE(m_log.Open(L"filter", LOG_TYPE_TEXT, c.dwConfigured, 0));
    for (DWORD m = 0; m <= 6; ++m) {
        std::wstring text = L"m" + std::to_wstring(m);
        // A message that the filter drops still returns success, so a caller can't tell from the
        // result whether a line was written.
        EXPECT_TRUE(m_log.LogStringW(m, text.c_str()));
    }
    m_log.Close();
    EXPECT_EQ(Texts("filter.log"), c.written);
}

// A configured level n lets through the levels 0 to n, so 5 writes m0 to m5, the dump level among
// them. The exception is 4, which lets through m4 alone. 0xFFFFFFFF is the largest DWORD and not
// -1, so all seven pass. Level 0 is left out of the table because it opens no text file;
// LevelZeroOpensNoTextFile covers it.
INSTANTIATE_TEST_SUITE_P(
    Levels, LevelFilter,
    ::testing::Values(FilterCase{1, {"m0", "m1"}}, FilterCase{2, {"m0", "m1", "m2"}},
                      FilterCase{3, {"m0", "m1", "m2", "m3"}}, FilterCase{4, {"m4"}},
                      FilterCase{5, {"m0", "m1", "m2", "m3", "m4", "m5"}},
                      FilterCase{6, {"m0", "m1", "m2", "m3", "m4", "m5", "m6"}},
                      FilterCase{0xFFFFFFFF, {"m0", "m1", "m2", "m3", "m4", "m5", "m6"}}));

TEST_F(LogInTempDir, EveryWritingOperationIsFiltered) {
    const BYTE data[2] = {0x41, 0x42};
    // Level 4: only the dump.
    ASSERT_TRUE(m_log.Open(L"four", LOG_TYPE_TEXT, LOG_LEVEL_DATA, 0));
    EXPECT_TRUE(m_log.LogString(LOG_LEVEL_INFO, "s3"));
    EXPECT_TRUE(m_log.LogFormat(LOG_LEVEL_ERROR, "f%d", 1));
    EXPECT_TRUE(m_log.LogFormatW(LOG_LEVEL_FUNCTION, L"w%d", 5));
    EXPECT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 2, 1, nullptr));
    // The same dump at level 3 is dropped: what counts is the level passed with the call, not the
    // kind of operation.
    EXPECT_TRUE(m_log.LogData(LOG_LEVEL_INFO, data, 2, 1, nullptr));
    m_log.Close();
    auto lines = Lines("four.log");
    // One LogData call makes two lines, a heading with the size in decimal and hexadecimal and a
    // single row, since two bytes fit within the 16 of the default row.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(TextOf(lines[0]), "--> 2(0x00000002) Bytes");
    // Level 3: no dump and no tracer line.
    ASSERT_TRUE(m_log.Open(L"three", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    EXPECT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 2, 1, nullptr));
    EXPECT_TRUE(m_log.LogFormat(LOG_LEVEL_FUNCTION, "f%d", 5));
    EXPECT_TRUE(m_log.LogFormat(LOG_LEVEL_INFO, "f%d", 3));
    m_log.Close();
    EXPECT_EQ(Texts("three.log"), std::vector<std::string>{"f3"});
}

TEST_F(LogInTempDir, LevelZeroOpensNoTextFile) {
    // Open reports success although it creates nothing, so a caller that needs to know whether
    // there is a file has to ask IsTextFileOpen.
    ASSERT_TRUE(m_log.Open(L"zero", LOG_TYPE_TEXT, 0, 0));
    EXPECT_FALSE(m_log.IsTextFileOpen());
    EXPECT_TRUE(m_log.LogStringW(0, L"level zero message"));
    m_log.Close();
    EXPECT_TRUE(ListDir(Dir()).empty());
}

TEST_F(LogInTempDir, TypeZeroMeansATextFile) {
    ASSERT_TRUE(m_log.Open(L"typeless", 0, LOG_LEVEL_INFO, 0));
    // Type() gives the type after the replacement, not the zero that was passed to Open.
    EXPECT_EQ(m_log.Type(), static_cast<DWORD>(LOG_TYPE_TEXT));
    EXPECT_TRUE(m_log.IsTextFileOpen());
    m_log.Close();
    EXPECT_EQ(ListDir(Dir()), std::vector<std::string>{"typeless.log"});
    // A data-only type keeps its bits.
    ASSERT_TRUE(m_log.Open(L"data", LOG_TYPE_DATA, LOG_LEVEL_INFO, 0));
    EXPECT_EQ(m_log.Type(), static_cast<DWORD>(LOG_TYPE_DATA));
    EXPECT_FALSE(m_log.IsTextFileOpen());
}

// The three lines that survive tell the whole story: "first" is lost to the second plain Open,
// while "second" and "third" outlive the two Opens with the append bit. The last Open comes
// without a Close before it, so "third" also shows that closing implicitly loses no line.
TEST_F(LogInTempDir, OpeningEmptiesUnlessAppending) {
    ASSERT_TRUE(m_log.Open(L"keep", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    m_log.LogStringW(LOG_LEVEL_INFO, L"first");
    m_log.Close();
    ASSERT_TRUE(m_log.Open(L"keep", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    m_log.LogStringW(LOG_LEVEL_INFO, L"second");
    m_log.Close();
    EXPECT_EQ(Texts("keep.log"), std::vector<std::string>{"second"});
    ASSERT_TRUE(m_log.Open(L"keep", LOG_TYPE_TEXT | LOG_TYPE_APPEND, LOG_LEVEL_INFO, 0));
    m_log.LogStringW(LOG_LEVEL_INFO, L"third");
    // Open closes what was open before it.
    ASSERT_TRUE(m_log.Open(L"keep", LOG_TYPE_TEXT | LOG_TYPE_APPEND, LOG_LEVEL_INFO, 0));
    m_log.LogStringW(LOG_LEVEL_INFO, L"fourth");
    m_log.Close();
    EXPECT_EQ(Texts("keep.log"), (std::vector<std::string>{"second", "third", "fourth"}));
}

TEST_F(LogInTempDir, LineFormat) {
    ASSERT_TRUE(m_log.Open(L"format", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    // The day is taken before and after the stamped line is written, so the test also holds when
    // midnight falls between the two. Either day is accepted at the end.
    std::string strDayBefore = DateSuffix();
    ASSERT_TRUE(m_log.LogStringW(LOG_LEVEL_INFO, L"Open channel successed"));
    std::string strDayAfter = DateSuffix();
    // The option is changed while the file is open and has to take effect from the next line on.
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_TIMESTAMP, 0, 0));
    ASSERT_TRUE(m_log.LogStringW(LOG_LEVEL_INFO, L"bare"));
    m_log.Close();

    std::string strFile = Read("format.log");
    // The raw file is matched as one string instead of being split into lines, so the "\r\n" after
    // each line, the single space behind the stamp and the missing stamp of the second line are
    // all part of the check.
    ASSERT_TRUE(pctest::MatchesForm(strFile, std::string(pctest::kTimestampForm) +
                                                 " Open channel successed\r\nbare\r\n"))
        << strFile;
    // The date in the stamp is today's.
    std::string strDay =
        "_" + strFile.substr(1, 4) + "_" + strFile.substr(6, 2) + "_" + strFile.substr(9, 2);
    // strDay is put together in the form of DateSuffix: character 0 of the stamp is skipped, the
    // year stands at 1 to 4, the month at 6 and 7, the day at 9 and 10.
    EXPECT_TRUE(strDay == strDayBefore || strDay == strDayAfter) << strDay;
}

TEST_F(LogInTempDir, NarrowAndWideFormats) {
    ASSERT_TRUE(m_log.Open(L"fmt", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    // "%05.1f" pads 2.5 with zeros to a width of five, which gives "002.5", and "%x" turns 0xbeef
    // into "beef".
    m_log.LogFormat(LOG_LEVEL_INFO, "%d-%s-%05.1f-%x", 7, "x", 2.5, 0xbeef);
    // In a wide format "%s" takes a wide string; the text is written as narrow text.
    m_log.LogFormatW(LOG_LEVEL_INFO, L"%s|%d|%c|%hs", L"w\u00e9", 9, L'z', "narrow");
    // LogString does not treat its text as a format, so the "%s" has to arrive in the file as it
    // is.
    m_log.LogString(LOG_LEVEL_INFO, "plain %s");
    // The expected bytes of non-ASCII text come from Narrow and are not spelled out, because they
    // depend on the narrow encoding in use.
    m_log.LogStringW(LOG_LEVEL_INFO, L"\u65e5\u5fd7");
    m_log.Close();
    EXPECT_EQ(Texts("fmt.log"), (std::vector<std::string>{
                                    "7-x-002.5-beef", pctest::Narrow(L"w\u00e9") + "|9|z|narrow",
                                    "plain %s", pctest::Narrow(L"\u65e5\u5fd7")}));
}

// Four ways of writing run into different limits, and where the cut falls decides whether the line
// end survives. The overlong narrow text loses it because the finished line is cut; the wide and
// the formatted texts are shortened first and get their line end afterwards.
TEST_F(LogInTempDir, LongLinesAreCut) {
    ASSERT_TRUE(m_log.Open(L"long", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    // A narrow text: the composed line is cut at 8221 bytes and has no line end.
    std::string strLong(9000, 'n');
    ASSERT_TRUE(m_log.LogString(LOG_LEVEL_INFO, strLong.c_str()));
    m_log.Close();
    std::string strFile = Read("long.log");
    ASSERT_EQ(strFile.size(), 8221u);
    // The stamp and its space take 26 bytes of the 8221, so 8195 of the 9000 characters are left.
    EXPECT_EQ(TextOf(strFile), std::string(8221 - 26, 'n'));

    // Without the stamp: the text's first 8221 bytes, still no line end.
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_TIMESTAMP, 0, 0));
    // Opening the same name without the append bit empties the file, so the second comparison
    // starts from nothing. The timestamp option set while the log was closed stays in force.
    ASSERT_TRUE(m_log.Open(L"long", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    ASSERT_TRUE(m_log.LogString(LOG_LEVEL_INFO, strLong.c_str()));
    // A wide text converts into at most 8191 bytes; its line keeps the line end.
    std::wstring wstrLong(9000, L'w');
    ASSERT_TRUE(m_log.LogStringW(LOG_LEVEL_INFO, wstrLong.c_str()));
    // Wide formatting holds at most 4095 characters; narrow formatting 8191 bytes.
    ASSERT_TRUE(m_log.LogFormatW(LOG_LEVEL_INFO, L"%s", wstrLong.c_str()));
    ASSERT_TRUE(m_log.LogFormat(LOG_LEVEL_INFO, "%s", strLong.c_str()));
    // Characters of two bytes are never cut in half.
    std::wstring wstrTwoByte(5000, L'\u00e9');
    // At two bytes each, 4095 characters fill 8190 bytes. The next one would need bytes 8191 and
    // 8192, one more than the limit, so it is left out whole.
    ASSERT_TRUE(m_log.LogStringW(LOG_LEVEL_INFO, wstrTwoByte.c_str()));
    m_log.Close();
    strFile = Read("long.log");
    // The first text has no line end, so the 'w' characters of the second follow its last 'n'
    // directly, on the same line.
    std::string strExpected = std::string(8221, 'n') + std::string(8191, 'w') + "\r\n" +
                              std::string(4095, 'w') + "\r\n" + std::string(8191, 'n') + "\r\n";
    // UTF-8: 4095 of them in 8190 bytes; a one-byte code page takes all 5000.
    strExpected += pctest::Narrow(wstrTwoByte) + "\r\n";
    // Comparing with == keeps a failure readable: it prints the two sizes and not tens of
    // thousands of characters.
    EXPECT_TRUE(strFile == strExpected)
        << "sizes " << strFile.size() << " / " << strExpected.size();
}

// One name passed to Open with a type, and the file name that must come out. The label becomes
// part of the test's name, so it has to be unique and made of letters, digits and underscores.
struct NameCase {
    const char* lpszLabel;
    DWORD dwType;
    const wchar_t* lpszName;
    std::string strForm; // the file's name in the directory ('#' a digit, MatchesForm)
};

class RelativeNames : public LogInTempDir, public ::testing::WithParamInterface<NameCase> {};

// The directory is listed rather than a known name looked up, so the test sees what was really
// created. Exactly one entry is allowed, which means the 0xC000 cases make no second file beside
// the text file.
TEST_P(RelativeNames, AreDecoratedAndLieInTheLogDirectory) {
    const NameCase& c = GetParam();
    ASSERT_TRUE(m_log.Open(c.lpszName, c.dwType, LOG_LEVEL_INFO, 0));
    m_log.Close();
    auto names = ListDir(Dir());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(pctest::MatchesForm(names[0], c.strForm)) << names[0] << " !~ " << c.strForm;
    // LogPath is read after Close and still has to give the full path of the file that was made.
    EXPECT_EQ(fs::path(m_log.LogPath()), Dir() / names[0]);
}

// Both are patterns and not values, so the cases don't depend on the moment at which they run.
const std::string kDate = "_####_##_##";
const std::string kTime = "_####_##_##_##_##_##_###";

// Bit 0x0001 adds the time and 0x0002 the date; with both set (0x4003) the time form wins. The
// addition goes in front of the extension, so "name.txt" with a date ends in ".txt" still.
// Directory parts of a relative name are dropped. A ".bin" in any letter case gives way to ".log"
// when the type is 0xC000, but stays when it is 0x4000.
INSTANTIATE_TEST_SUITE_P(
    Names, RelativeNames,
    ::testing::Values(NameCase{"plain", 0x4000, L"name", "name.log"},
                      NameCase{"own_extension", 0x4000, L"name.txt", "name.txt"},
                      NameCase{"last_dot_only", 0x4000, L"a.b.txt", "a.b.txt"},
                      NameCase{"date", 0x4002, L"name", "name" + kDate + ".log"},
                      NameCase{"date_own_ext", 0x5002, L"name.txt", "name" + kDate + ".txt"},
                      NameCase{"time", 0x4001, L"name", "name" + kTime + ".log"},
                      NameCase{"time_over_date", 0x4003, L"name", "name" + kTime + ".log"},
                      NameCase{"directory_parts", 0x4000, L"sub/deeper/name.txt", "name.txt"},
                      NameCase{"bin_with_data", 0xC000, L"cap.bin", "cap.log"},
                      NameCase{"bin_any_case", 0xC000, L"cap.BiN", "cap.log"},
                      NameCase{"bin_text_only", 0x4000, L"cap.bin", "cap.bin"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.lpszLabel; });

TEST_F(LogInTempDir, TheDateNameIsTodays) {
    // As in LineFormat, the day is read on both sides of the Open so that a change of day in
    // between does not fail the test.
    std::string strBefore = DateSuffix();
    ASSERT_TRUE(m_log.Open(L"day", LOG_TYPE_DEFAULT, LOG_LEVEL_INFO, 0));
    std::string strAfter = DateSuffix();
    std::string strName = fs::path(m_log.LogPath()).filename().string();
    EXPECT_TRUE(strName == "day" + strBefore + ".log" || strName == "day" + strAfter + ".log")
        << strName;
}

TEST_F(LogInTempDir, AbsoluteNameIsTakenAsItIs) {
    const fs::path absDir = Dir() / "abs";
    const std::wstring strName = (absDir / "own.txt").wstring();
    // Its directory is not made for it.
    EXPECT_FALSE(m_log.Open(strName.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    // This is the difference to the log directory, which Open makes itself when it is missing: for
    // an absolute name the caller has to provide the directory.
    EXPECT_FALSE(fs::exists(absDir));
    fs::create_directory(absDir);
    // No date is added to an absolute name.
    ASSERT_TRUE(m_log.Open(strName.c_str(), LOG_TYPE_DEFAULT, LOG_LEVEL_INFO, 0));
    // The type is the default one, whose date bit would change a relative name. Here the path has
    // to come back character for character.
    EXPECT_EQ(std::wstring(m_log.LogPath()), strName);
    m_log.LogStringW(LOG_LEVEL_INFO, L"absolute");
    m_log.Close();
    EXPECT_EQ(pctest::SplitLines(pctest::ReadFile(absDir / "own.txt")).size(), 1u);
    // Without an extension it gets ".log".
    ASSERT_TRUE(m_log.Open((absDir / "plain").wstring().c_str(), LOG_TYPE_TEXT, 3, 0));
    EXPECT_EQ(fs::path(m_log.LogPath()), absDir / "plain.log");
}

// None of the three levels exists at the start, so a plain attempt to make only the last one would
// fail. The 3 passed to SetOption makes the string the whole log directory, and the string itself
// travels as a pointer inside the integer argument.
TEST_F(LogInTempDir, TheLogDirectoryIsMadeLevelByLevel) {
    const fs::path nested = Dir() / "a" / "b" / "c";
    const std::wstring strNested = nested.wstring();
    ASSERT_TRUE(
        m_log.SetOption(LOG_OPTION_DIRECTORY, 3, reinterpret_cast<uintptr_t>(strNested.c_str())));
    ASSERT_TRUE(m_log.Open(L"deep", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    EXPECT_TRUE(fs::exists(nested / "deep.log"));
    // A trailing separator is fine too.
    const std::wstring strTrailing = (Dir() / "x" / "y").wstring() + kSep;
    ASSERT_TRUE(
        m_log.SetOption(LOG_OPTION_DIRECTORY, 3, reinterpret_cast<uintptr_t>(strTrailing.c_str())));
    ASSERT_TRUE(m_log.Open(L"deep", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    EXPECT_TRUE(fs::is_directory(Dir() / "x" / "y"));
}

TEST_F(LogInTempDir, ADirectoryThatCannotBeMadeFailsTheOpen) {
    // An ordinary file in the middle of the path stops the directory from being made on any
    // platform and for any user, which missing write permission would not do for a privileged one.
    pctest::WriteFile(Dir() / "blocker", "a file where a directory should be");
    const std::wstring strBlocked = (Dir() / "blocker" / "Log").wstring();
    ASSERT_TRUE(
        m_log.SetOption(LOG_OPTION_DIRECTORY, 3, reinterpret_cast<uintptr_t>(strBlocked.c_str())));
    EXPECT_FALSE(m_log.Open(L"x", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    EXPECT_FALSE(m_log.IsTextFileOpen());
    // After a failed Open the log behaves like one that was never opened: writing succeeds and
    // goes nowhere.
    EXPECT_TRUE(m_log.LogStringW(LOG_LEVEL_INFO, L"goes nowhere"));
}

TEST_F(LogInTempDir, OverlongNamesAreRefusedNotCutOrOverrun) {
    const std::wstring strLongName(400, L'q');
    // Relative: the path would not fit in 259 characters.
    EXPECT_FALSE(m_log.Open(strLongName.c_str(), LOG_TYPE_DEFAULT, LOG_LEVEL_INFO, 0));
    EXPECT_FALSE(m_log.IsTextFileOpen());
    // A refused name leaves an empty path behind, not the cut one, so nobody can mistake a
    // shortened path for the log's file.
    EXPECT_STREQ(m_log.LogPath(), L"");
    // Absolute, with directory parts longer than a path may be.
    const std::wstring strLongAbs = WDir() + kSep + std::wstring(300, L'd') + kSep + L"name.txt";
    EXPECT_FALSE(m_log.Open(strLongAbs.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    EXPECT_STREQ(m_log.LogPath(), L"");
    EXPECT_TRUE(ListDir(Dir()).empty());
    // Options that take strings cut them.
    const std::wstring strLongDir = WDir() + kSep + std::wstring(400, L'r');
    ASSERT_TRUE(
        m_log.SetOption(LOG_OPTION_DIRECTORY, 3, reinterpret_cast<uintptr_t>(strLongDir.c_str())));
    // The options behave differently from Open: the first 259 characters are kept and the call
    // succeeds. The refusal comes later, when Open has to build a path from them.
    EXPECT_EQ(GetStringOption(m_log, LOG_OPTION_DIRECTORY), strLongDir.substr(0, 259));
    ASSERT_TRUE(
        m_log.SetOption(LOG_OPTION_DIRECTORY, 1, reinterpret_cast<uintptr_t>(strLongName.c_str())));
    EXPECT_EQ(GetStringOption(m_log, LOG_OPTION_DIRECTORY).size(), 259u);
    // Puts the absolute directory back after the call with 1, so that the last Open meets an
    // overlong directory and an overlong file name together.
    ASSERT_TRUE(
        m_log.SetOption(LOG_OPTION_DIRECTORY, 3, reinterpret_cast<uintptr_t>(strLongDir.c_str())));
    ASSERT_TRUE(
        m_log.SetOption(LOG_OPTION_FILE_NAME, 0, reinterpret_cast<uintptr_t>(strLongName.c_str())));
    EXPECT_EQ(GetStringOption(m_log, LOG_OPTION_FILE_NAME), strLongName.substr(0, 259));
    // With no name given, Open falls back on the file-name option set just above, which was cut
    // and can't be used.
    EXPECT_FALSE(m_log.Open(nullptr, LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    EXPECT_STREQ(m_log.LogPath(), L"");
}

// One way of getting a name that is too long. strOption counts only when strName is empty; the
// loop then stores it as the file-name option and passes a null name to Open.
struct CutNameCase {
    const char* pszName;
    std::wstring strName; // relative; empty: the file-name option holds strOption
    std::wstring strOption;
    DWORD dwType;
};

// A name or path cut to 259 characters can be another log's name; opening it would empty
// that log. Such names are refused as a whole.
TEST_F(LogInTempDir, ANameThatWouldBeCutIsRefusedAndNoOtherLogIsEmptied) {
    // The 1 is for the separator. With a directory of 59 characters, for example, nRoom is 199;
    // strKept then has 195, and with ".log" the full path is 59 + 1 + 199 = 259.
    const size_t nRoom = 259 - WDir().size() - 1; // characters left for the file's name
    // The names below are up to 10 characters shorter than nRoom, so the temporary directory must
    // leave enough space for them to be real names.
    ASSERT_GT(nRoom, 40u);
    const std::wstring strKept(nRoom - 4, L'q'); // "<dir>/qq...q.log": exactly 259
    // The first case, cut at 259, would give exactly the path of the kept log. In the second and
    // third the bare name with ".log" would fit, but the time adds 24 characters and the date 11.
    // The fourth is an absolute path of 262 characters that SetOption itself cuts down to the kept
    // log's path, so Open has to know that the option was shortened. The fifth takes the first
    // name through the data file instead.
    const CutNameCase cases[] = {
        {"an extension cut short", strKept + L".log" + std::wstring(50, L'x'), L"", LOG_TYPE_TEXT},
        {"time cut off the name", std::wstring(nRoom - 10, L't'), L"",
         LOG_TYPE_TEXT | LOG_TYPE_TIME_NAME},
        {"a date cut off the name", std::wstring(nRoom - 8, L'q'), L"",
         LOG_TYPE_TEXT | LOG_TYPE_DATE_NAME},
        {"a file-name option that was cut", L"", WDir() + kSep + strKept + L".log" + L"zzz",
         LOG_TYPE_TEXT},
        {"a data file name cut short", strKept + L".log" + std::wstring(50, L'x'), L"",
         LOG_TYPE_DATA | LOG_TYPE_WRITE_FILE},
    };
    for (const CutNameCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Makes the file that must survive. It is emptied and written anew in each round, so the
        // rounds don't depend on one another.
        ASSERT_TRUE(m_log.Open(strKept.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
        ASSERT_EQ(std::wcslen(m_log.LogPath()), 259u);
        m_log.LogStringW(LOG_LEVEL_INFO, L"keep me");
        m_log.Close();
        const auto before = ListDir(Dir());
        const wchar_t* lpszName = c.strName.c_str();
        if (c.strName.empty()) {
            ASSERT_TRUE(m_log.SetOption(LOG_OPTION_FILE_NAME, 0,
                                        reinterpret_cast<uintptr_t>(c.strOption.c_str())));
            lpszName = nullptr;
        }
        EXPECT_FALSE(m_log.Open(lpszName, c.dwType, LOG_LEVEL_INFO, 0));
        EXPECT_FALSE(m_log.IsTextFileOpen());
        // The path to look at depends on the case: the one for the text file when the type has the
        // text bit, otherwise the one for written data.
        EXPECT_STREQ((c.dwType & LOG_TYPE_TEXT) ? m_log.LogPath() : m_log.WritePath(), L"");
        m_log.LogStringW(LOG_LEVEL_INFO, L"goes nowhere");
        m_log.Close();
        // The listing shows that no file with a shortened name was added; the next check shows
        // that the kept log still has its line.
        EXPECT_EQ(ListDir(Dir()), before);
        EXPECT_EQ(Texts(pctest::Narrow(strKept) + ".log"), std::vector<std::string>{"keep me"});
    }
}

TEST_F(LogInTempDir, ADataNameThatWouldBeCutIsRefusedWithAnErrorLine) {
    const size_t nRoom = 259 - WDir().size() - 1;
    // "<name>.log" fits, "<name>_Rd.bin" is three characters too long.
    const std::wstring strName = std::wstring(nRoom - 4 - 1, L'd') + L".bin";
    // Since the type has data bits, the ".bin" of the given name is dropped before the endings are
    // added. The text file's name then has nRoom - 5 + 4 characters, one less than there is room
    // for.
    const DWORD dwType = LOG_TYPE_TEXT | LOG_TYPE_DATA | LOG_TYPE_READ_FILE;
    // The text file is opened before the data file, so the refusal of the second can be written
    // into the first. Open returns false all the same, and the caller still has a log to close.
    EXPECT_FALSE(m_log.Open(strName.c_str(), dwType, LOG_LEVEL_ERROR, 0));
    EXPECT_TRUE(m_log.IsTextFileOpen()) << "what was opened before stays open";
    EXPECT_STREQ(m_log.ReadPath(), L"");
    m_log.Close();
    const std::string strText = pctest::Narrow(std::wstring(nRoom - 4 - 1, L'd')) + ".log";
    EXPECT_EQ(ListDir(Dir()), std::vector<std::string>{strText});
    const auto texts = Texts(strText);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("too long"), std::string::npos) << texts[0];
}

// Logs of one process that build the same path share the file: only an opener that finds
// no other log holding it empties it; a later one appends; every line and every byte of
// every log stays, whole, in the order written. The text file and both data files alike.
TEST_F(LogInTempDir, LogsOfOneProcessShareAFileAndLoseNothing) {
    constexpr DWORD kType =
        LOG_TYPE_TEXT | LOG_TYPE_DATA | LOG_TYPE_READ_FILE | LOG_TYPE_WRITE_FILE;
    // Old content is planted in the text file and in one data file, so a first opener that failed
    // to empty them would be noticed.
    pctest::WriteFile(Dir() / "shared.log", "stale\r\n");
    pctest::WriteFile(Dir() / "shared_Rd.bin", "stale");
    CTraceLog logs[3];
    for (CTraceLog& log : logs)
        ASSERT_TRUE(
            log.SetOption(LOG_OPTION_DIRECTORY, 3, reinterpret_cast<uintptr_t>(WDir().c_str())));
    std::vector<std::string> expectedLines;
    std::string expectedRead, expectedWritten;
    // Sends the same text through one log to all three files and notes what they must hold, so the
    // expected content follows the order of the calls across the logs. The ";" marks where one
    // record ends in the data files, which have no lines. A failed ASSERT in here leaves the
    // lambda, not the test.
    auto write = [&](int nLog, const std::string& strText) {
        ASSERT_TRUE(logs[nLog].LogString(LOG_LEVEL_INFO, strText.c_str()));
        const std::string strRaw = strText + ";";
        ASSERT_TRUE(logs[nLog].WriteData(reinterpret_cast<const BYTE*>(strRaw.data()),
                                         static_cast<DWORD>(strRaw.size()), 0));
        ASSERT_TRUE(logs[nLog].WriteData(reinterpret_cast<const BYTE*>(strRaw.data()),
                                         static_cast<DWORD>(strRaw.size()), 1));
        expectedLines.push_back(strText);
        expectedRead += strRaw;
        expectedWritten += strRaw;
    };
    // Opened and closed overlapping: 0 opens, 1 opens, 0 closes, 2 opens, 1 closes, 2 closes.
    ASSERT_TRUE(logs[0].Open(L"shared", kType, LOG_LEVEL_INFO, 0));
    write(0, "first of 0");
    // The type has no append bit, yet nothing may be emptied here, because log 0 still holds the
    // files.
    ASSERT_TRUE(logs[1].Open(L"shared", kType, LOG_LEVEL_INFO, 0));
    write(1, "first of 1");
    write(0, "second of 0");
    ASSERT_TRUE(logs[2].Open(L"shared", kType, LOG_LEVEL_INFO, 0));
    write(2, "first of 2");
    // The log that opened the files first goes while the others still write, so the files must not
    // depend on their first opener.
    logs[0].Close();
    write(1, "second of 1");
    write(2, "second of 2");
    logs[1].Close();
    write(2, "third of 2");
    logs[2].Close();
    EXPECT_EQ(Texts("shared.log"), expectedLines) << "the first opener emptied the stale file";
    EXPECT_EQ(Read("shared_Rd.bin"), expectedRead);
    EXPECT_EQ(Read("shared_Wt.bin"), expectedWritten);
    // Three names and no more: sharing is done on the same files and not by giving the later logs
    // files of their own.
    EXPECT_EQ(ListDir(Dir()),
              (std::vector<std::string>{"shared.log", "shared_Rd.bin", "shared_Wt.bin"}));

    // Once no log holds it, the next one on its own empties it again, as always.
    ASSERT_TRUE(logs[1].Open(L"shared", kType, LOG_LEVEL_INFO, 0));
    write(1, "alone");
    logs[1].Close();
    // The expected lists of the lambda still contain the lines from before, so the content is
    // compared with literals from here on.
    EXPECT_EQ(Texts("shared.log"), std::vector<std::string>{"alone"});
    EXPECT_EQ(Read("shared_Rd.bin"), "alone;");
}

// Threads of several logs writing one file at once: every line arrives whole, once.
TEST_F(LogInTempDir, LogsSharingAFileWriteWholeLinesAtOnce) {
    constexpr int kLogs = 3;
    constexpr int kThreadsPerLog = 2;
    constexpr int kLines = 300;
    CTraceLog logs[kLogs];
    for (CTraceLog& log : logs) {
        ASSERT_TRUE(
            log.SetOption(LOG_OPTION_DIRECTORY, 3, reinterpret_cast<uintptr_t>(WDir().c_str())));
        // All logs are opened before the first thread starts. The first one empties the file and
        // the others join it, so no line can be lost to an Open.
        ASSERT_TRUE(log.Open(L"busy", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kLogs * kThreadsPerLog; ++t) {
        // Thread t writes through log t % 3, so threads 0 and 3 share log 0. That way lines
        // compete both inside one log and between logs that share the file. t is captured by value
        // because the loop goes on changing it.
        threads.emplace_back([&logs, t] {
            for (int i = 0; i < kLines; ++i)
                logs[t % kLogs].LogFormatW(LOG_LEVEL_INFO, L"thread %d line %d of the run", t, i);
        });
    }
    // The threads use the logs by reference, so they must all have ended before the logs are
    // closed and the file is read.
    for (auto& thread : threads)
        thread.join();
    for (CTraceLog& log : logs)
        log.Close();
    std::set<std::pair<int, int>> seen;
    for (const std::string& strText : Texts("busy.log")) {
        int nThread = -1, nLine = -1;
        char szEnd[16] = {};
        // Reads both numbers and the last word. A line that breaks off early yields fewer than
        // three values, and one that runs into another gives a last word other than "run". "%15s"
        // leaves space for the terminator in the 16 characters.
        ASSERT_EQ(
            std::sscanf(strText.c_str(), "thread %d line %d of the %15s", &nThread, &nLine, szEnd),
            3)
            << "torn line: " << strText;
        ASSERT_STREQ(szEnd, "run") << "torn line: " << strText;
        // A pair that is already in the set means that a line was written twice.
        EXPECT_TRUE(seen.insert({nThread, nLine}).second);
    }
    // 3 logs with 2 threads of 300 lines make 1800. As duplicates are ruled out above, reaching
    // this count means that no line is missing.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kLogs * kThreadsPerLog * kLines));
}

// What a channel finds before its log opens (a configuration file refused) is kept and
// written by the Open that opens the text file, once, filtered by that Open's level.
TEST_F(LogInTempDir, HeldLinesWaitForTheTextFile) {
    EXPECT_TRUE(m_log.LogOrHoldW(LOG_LEVEL_ERROR, L"held %d", 1));
    EXPECT_TRUE(m_log.LogOrHoldW(LOG_LEVEL_INFO, L"held %s", L"two"));
    EXPECT_TRUE(ListDir(Dir()).empty());
    // A data-only log has no place for them: they wait on.
    ASSERT_TRUE(m_log.Open(L"data", LOG_TYPE_DATA | LOG_TYPE_READ_FILE, LOG_LEVEL_INFO, 0));
    // This Open is at the error level, so "held 1" is written and "held two", held at the info
    // level, is filtered out.
    ASSERT_TRUE(m_log.Open(L"held", LOG_TYPE_TEXT, LOG_LEVEL_ERROR, 0));
    EXPECT_TRUE(m_log.LogOrHoldW(LOG_LEVEL_ERROR, L"written at once"));
    EXPECT_TRUE(m_log.LogOrHoldW(LOG_LEVEL_INFO, L"filtered at once"));
    m_log.Close();
    // The info level would let "held two" through now. The file staying empty shows that a held
    // line is given up once a text file has opened, even if the filter kept it out.
    ASSERT_TRUE(m_log.Open(L"again", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    m_log.Close();
    EXPECT_EQ(Texts("held.log"), (std::vector<std::string>{"held 1", "written at once"}));
    EXPECT_TRUE(Texts("again.log").empty()) << "held lines are written once";

    // More than the log keeps: the rest are counted.
    CTraceLog log;
    ASSERT_TRUE(
        log.SetOption(LOG_OPTION_DIRECTORY, 3, reinterpret_cast<uintptr_t>(WDir().c_str())));
    for (size_t i = 0; i < CTraceLog::kMaxHeldLines + 3; ++i)
        log.LogOrHoldW(LOG_LEVEL_ERROR, L"line %u", static_cast<unsigned>(i));
    ASSERT_TRUE(log.Open(L"many", LOG_TYPE_TEXT, LOG_LEVEL_ERROR, 0));
    log.Close();
    const auto texts = Texts("many.log");
    // The one line on top of kMaxHeldLines is the closing note with the number of dropped lines.
    ASSERT_EQ(texts.size(), CTraceLog::kMaxHeldLines + 1);
    EXPECT_EQ(texts[0], "line 0");
    EXPECT_EQ(texts.back(), "3 more lines were dropped before the log opened");
}

TEST_F(LogInTempDir, ClosedLogKeepsItsSettings) {
    ASSERT_TRUE(m_log.Open(L"settings", LOG_TYPE_TEXT | LOG_TYPE_DATE_NAME, LOG_LEVEL_WARNING, 7));
    // The path is copied into a string of its own, so the comparison after Close does not read the
    // log's buffer twice.
    const std::wstring strPath = m_log.LogPath();
    EXPECT_TRUE(m_log.Close());
    EXPECT_TRUE(m_log.Close()); // closing twice is harmless
    EXPECT_EQ(std::wstring(m_log.LogPath()), strPath);
    EXPECT_EQ(m_log.Type(), static_cast<DWORD>(LOG_TYPE_TEXT | LOG_TYPE_DATE_NAME));
    // The 7 is the last argument of Open: it sets the same value that this option reads, and Close
    // leaves it alone.
    EXPECT_EQ(GetNumberOption(m_log, LOG_OPTION_MAX_FILE_SIZE), 7u);
    EXPECT_TRUE(m_log.Passes(LOG_LEVEL_WARNING));
    EXPECT_FALSE(m_log.Passes(LOG_LEVEL_INFO));
    EXPECT_TRUE(m_log.LogStringW(LOG_LEVEL_ERROR, L"after close"));
    // The write after Close returned success but must not have opened the file again.
    EXPECT_TRUE(pctest::ReadFile(strPath).empty());
}

TEST_F(LogInTempDir, ReleaseDestroysAndCloses) {
    // Release destroys the object, so it has to come from new, and pLog must be neither used nor
    // deleted afterwards.
    auto* pLog = new CTraceLog;
    ASSERT_TRUE(
        pLog->SetOption(LOG_OPTION_DIRECTORY, 3, reinterpret_cast<uintptr_t>(WDir().c_str())));
    ASSERT_TRUE(pLog->Open(L"released", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    pLog->LogStringW(LOG_LEVEL_INFO, L"before release");
    ITraceLog* pInterface = pLog;
    // Called through the interface, as a holder of an ITraceLog would do. The line being in the
    // file afterwards shows that destruction finishes the file too.
    pInterface->Release();
    EXPECT_EQ(Texts("released.log"), std::vector<std::string>{"before release"});
}

#if !defined(_WIN32)
// POSIX has no console window: standard error stands in for it, "hidden" (2) as well as
// "shown" (1), and gets what goes to the files.
TEST_F(LogInTempDir, OnPosixTheConsoleIsStandardErrorShownOrHidden) {
    const fs::path capture = Dir() / "stderr.txt";
    pctest::CStderrCapture err(capture);
    ASSERT_TRUE(err.IsOn());
    // Mode 0 comes last, so the missing third line shows that the mirroring can be switched off
    // again on a log that had it on.
    for (uintptr_t nMode : {2u, 1u, 0u}) {
        m_log.SetOption(LOG_OPTION_CONSOLE, 0, nMode);
        m_log.Open(L"console", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0);
        m_log.LogString(LOG_LEVEL_INFO, ("mode " + std::to_string(nMode)).c_str());
        m_log.Close();
    }
    // The capture has to end before its file is read and before results are reported.
    err.Restore();
    std::vector<std::string> mirrored;
    for (const std::string& line : pctest::SplitLines(pctest::ReadFile(capture)))
        mirrored.push_back(TextOf(line));
    EXPECT_EQ(mirrored, (std::vector<std::string>{"mode 2", "mode 1"}));
    EXPECT_EQ(Texts("console.log"), std::vector<std::string>{"mode 0"}) << "each Open empties";
}
#endif

TEST(TraceLogAsserts, NullTextOrFormat) {
    CTraceLog log;
    // In this style googletest starts the test program again for each death check instead of
    // merely forking, which is the reliable way when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Rejected by the level filter first: no assertion and no cost.
    EXPECT_TRUE(log.LogString(LOG_LEVEL_DATA, nullptr));
    // In debug builds the call must die with this text in its message, although the log was never
    // opened: the argument is checked before the log looks for a file. In builds with NDEBUG the
    // macro just runs the statement, so there the call has to return.
    EXPECT_DEBUG_DEATH(log.LogString(LOG_LEVEL_INFO, nullptr), "NULL != lpszString");
    EXPECT_DEBUG_DEATH(log.LogStringW(LOG_LEVEL_INFO, nullptr), "NULL != lpszString");
    EXPECT_DEBUG_DEATH(log.LogFormat(LOG_LEVEL_INFO, nullptr), "NULL != lpszFmt");
    EXPECT_DEBUG_DEATH(log.LogFormatW(LOG_LEVEL_INFO, nullptr), "NULL != lpszFmt");
}

} // namespace
