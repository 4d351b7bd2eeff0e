// SPDX-License-Identifier: Apache-2.0
// Data dumps, raw data files, rolling at the size limit, the options, the console mirror
// and the scope tracer; and many threads logging into one log at once.
#include "protochan/tracelog.h"

#include "tracelog_fixture.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include "support/stderrcapture_posix.h"
#endif

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using pctest::DateSuffix;
using pctest::ListDir;
using pctest::LogInTempDir;
using pctest::TextOf;

namespace {

// Dump lines carry no timestamp of their own. The 26 spaces stand for the 25-character timestamp
// and the blank after it, so the offsets line up under the header's arrow.
const std::string kIndent(26, ' ');

std::string Spaces(size_t n) {
    return std::string(n, ' ');
}

// The example: 7E 01 41 00 7E received, default options.
TEST_F(LogInTempDir, FiveByteDumpByteForByte) {
    ASSERT_TRUE(m_log.Open(L"dump", LOG_TYPE_TEXT, LOG_LEVEL_DATA, 0));
    const BYTE data[] = {0x7E, 0x01, 0x41, 0x00, 0x7E};
    // Direction 0 gives the "<--" arrow, and the null last argument means the header shows no
    // total after the byte count.
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 5, 0, nullptr));
    m_log.Close();
    std::string strFile = Read("dump.log");
    ASSERT_GE(strFile.size(), 26u);
    EXPECT_TRUE(pctest::MatchesForm(strFile.substr(0, 25), pctest::kTimestampForm));
    // The hex part keeps its full width of 16 bytes at three characters each, 48 in all. Five
    // bytes use 15 of them, so 33 spaces stand before the semicolon and the character column
    // starts at the same place on every line.
    EXPECT_EQ(strFile.substr(25), " <-- 5(0x00000005) Bytes\r\n" + kIndent +
                                      "00000000h: 7E 01 41 00 7E " + Spaces(33) + "; ~.A.~\r\n");
}

TEST_F(LogInTempDir, BytesPerLine) {
    // Without the timestamp the dump lines lose their 26-character indent too, so the expected
    // lines below can start at column 0.
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_TIMESTAMP, 0, 0));
    BYTE data[20];
    for (int i = 0; i < 20; ++i)
        data[i] = static_cast<BYTE>(0x30 + i);
    ASSERT_TRUE(m_log.Open(L"bpl", LOG_TYPE_TEXT, LOG_LEVEL_DATA, 0));

    // The width is changed while the file is open and applies from the next dump on. At 8 per
    // line, 20 bytes make lines of 8, 8 and 4. The last lacks 4 bytes, hence 4 * 3 = 12 spaces of
    // padding.
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_BYTES_PER_LINE, 0, 8));
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 20, 1, nullptr));
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_BYTES_PER_LINE, 0, 1));
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 3, 1, nullptr));
    // Exactly one line's worth: no padding; one more byte: a line of one and padding.
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_BYTES_PER_LINE, 0, 16));
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 16, 1, nullptr));
    // The seventeenth byte gets its own line at offset 0x10, and the 15 bytes missing there give
    // 15 * 3 = 45 spaces.
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 17, 1, nullptr));
    m_log.Close();

    const std::vector<std::string> expected = {
        "--> 20(0x00000014) Bytes",
        "00000000h: 30 31 32 33 34 35 36 37 ; 01234567",
        "00000008h: 38 39 3A 3B 3C 3D 3E 3F ; 89:;<=>?",
        "00000010h: 40 41 42 43 " + Spaces(12) + "; @ABC",
        "--> 3(0x00000003) Bytes",
        "00000000h: 30 ; 0",
        "00000001h: 31 ; 1",
        "00000002h: 32 ; 2",
        "--> 16(0x00000010) Bytes",
        "00000000h: 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F ; 0123456789:;<=>?",
        "--> 17(0x00000011) Bytes",
        "00000000h: 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F ; 0123456789:;<=>?",
        "00000010h: 40 " + Spaces(45) + "; @",
    };
    EXPECT_EQ(Lines("bpl.log"), expected);
}

TEST_F(LogInTempDir, BytesPerLineOutOfRangeBecomesSixteen) {
    DWORD dw = 0;
    // A width outside 1 to 16 is not refused: SetOption reports success and stores 16 instead. 17
    // is the first value past the upper end and 0 the one just below the lower.
    for (uintptr_t value : {uintptr_t{0}, uintptr_t{17}, uintptr_t{1000}}) {
        ASSERT_TRUE(m_log.SetOption(LOG_OPTION_BYTES_PER_LINE, 0, value));
        ASSERT_TRUE(m_log.GetOption(LOG_OPTION_BYTES_PER_LINE, 0, &dw));
        EXPECT_EQ(dw, 16u) << value;
    }
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_BYTES_PER_LINE, 0, 1));
    ASSERT_TRUE(m_log.GetOption(LOG_OPTION_BYTES_PER_LINE, 0, &dw));
    EXPECT_EQ(dw, 1u);
}

// One setting of the two column switches and the whole dump line it must give, indent included,
// because this test leaves the timestamp on.
struct ColumnsCase {
    BOOL bOffset;
    BOOL bAscii;
    std::string strLine;
};

class DumpColumns : public LogInTempDir, public ::testing::WithParamInterface<ColumnsCase> {};

TEST_P(DumpColumns, OffsetAndCharacterColumns) {
    const ColumnsCase& c = GetParam();
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_OFFSET, 0, static_cast<uintptr_t>(c.bOffset)));
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_ASCII, 0, static_cast<uintptr_t>(c.bAscii)));
    ASSERT_TRUE(m_log.Open(L"cols", LOG_TYPE_TEXT, LOG_LEVEL_DATA, 0));
    const BYTE data[] = {0x41, 0x00, 0xFF};
    // Direction 2 has an arrow of its own, "<<-", although WriteData puts that direction in the
    // same file as direction 0.
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 3, 2, nullptr));
    m_log.Close();
    auto lines = Lines("cols.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(TextOf(lines[0]), "<<- 3(0x00000003) Bytes");
    EXPECT_EQ(lines[1], c.strLine);
}

// The two switches work independently. Without the offset the hex bytes move left to the indent.
// Without the character column the padding (13 missing bytes, 39 spaces) and the semicolon stay,
// but the blank after the semicolon goes. Code that splits dump lines at the semicolon therefore
// works with any of the four settings.
INSTANTIATE_TEST_SUITE_P(
    Columns, DumpColumns,
    ::testing::Values(ColumnsCase{TRUE, TRUE,
                                  kIndent + "00000000h: 41 00 FF " + Spaces(39) + "; A.."},
                      ColumnsCase{TRUE, FALSE, kIndent + "00000000h: 41 00 FF " + Spaces(39) + ";"},
                      ColumnsCase{FALSE, TRUE, kIndent + "41 00 FF " + Spaces(39) + "; A.."},
                      ColumnsCase{FALSE, FALSE, kIndent + "41 00 FF " + Spaces(39) + ";"}));

TEST_F(LogInTempDir, OnlyPrintableCharactersShow) {
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_TIMESTAMP, 0, 0));
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_OFFSET, 0, 0));
    ASSERT_TRUE(m_log.Open(L"chars", LOG_TYPE_TEXT, LOG_LEVEL_DATA, 0));
    BYTE all[256];
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<BYTE>(i);
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, all, 256, 0, nullptr));
    m_log.Close();
    auto lines = Lines("chars.log");
    // 256 bytes at 16 per line make 16 dump lines, plus the header.
    ASSERT_EQ(lines.size(), 17u);
    std::string strChars;
    // Starts at 1 to pass over the header. With offset and indent off, the characters start at
    // column 50: 48 columns of hex, then the semicolon and a blank.
    for (size_t i = 1; i < lines.size(); ++i)
        strChars += lines[i].substr(16 * 3 + 2);
    std::string strExpected(32, '.');
    for (int ch = 0x20; ch <= 0x7E; ++ch)
        strExpected += static_cast<char>(ch);
    // Everything from 0x7F up shows as a dot, which is 256 - 127 = 129 characters. With the 32
    // control characters and the 95 printable ones that makes 256, so no byte is left out of the
    // comparison.
    strExpected += std::string(256 - 0x7F, '.');
    EXPECT_EQ(strChars, strExpected);
    EXPECT_EQ(lines[16].substr(0, 48), "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF ");
}

TEST_F(LogInTempDir, HeaderForms) {
    ASSERT_TRUE(m_log.Open(L"headers", LOG_TYPE_TEXT, LOG_LEVEL_DATA, 0));
    const BYTE data[5] = {1, 2, 3, 4, 5};
    const DWORD dwTotal = 100;
    const DWORD dwZero = 0;
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 0, 0, nullptr));
    // Null data is accepted because the length is 0. The total is shown because its pointer is not
    // null, even though the value behind it is 0, so the header ends in "/0(0x00000000)".
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, nullptr, 0, 1, &dwZero));
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 0, 1, &dwTotal));
    // Switched off only now. The three calls above have no bytes to dump and write a header alone,
    // so the change touches just the dump lines that follow.
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_ASCII, 0, 0));
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 5, 1, &dwTotal));
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 1, 7, nullptr));
    // Directions without an arrow of their own, whether above the known range or negative, fall
    // back to "---" and are still logged.
    ASSERT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 1, -1, nullptr));
    m_log.Close();
    auto lines = Lines("headers.log");
    // Three headers without data, then three dumps of one header and one line each: 3 + 3 * 2 = 9.
    // Headers of the last three dumps are therefore at 3, 5 and 7.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(TextOf(lines[0]), "<-- 0(0x00000000) Bytes");
    EXPECT_EQ(TextOf(lines[1]), "--> 0(0x00000000)/0(0x00000000) Bytes");
    EXPECT_EQ(TextOf(lines[2]), "--> 0(0x00000000)/100(0x00000064) Bytes");
    EXPECT_EQ(TextOf(lines[3]), "--> 5(0x00000005)/100(0x00000064) Bytes");
    EXPECT_EQ(lines[4], kIndent + "00000000h: 01 02 03 04 05 " + Spaces(33) + ";");
    EXPECT_EQ(TextOf(lines[5]), "--- 1(0x00000001) Bytes");
    EXPECT_EQ(TextOf(lines[7]), "--- 1(0x00000001) Bytes");
}

TEST_F(LogInTempDir, MissingDataIsRefused) {
    ASSERT_TRUE(m_log.Open(L"cap", 0xC300, LOG_LEVEL_DATA, 0));
    // Null is refused only together with a length above 0. The refusal comes before anything is
    // written, so not even a header reaches the text file, as the empty files at the end show.
    EXPECT_FALSE(m_log.LogData(LOG_LEVEL_DATA, nullptr, 10, 0, nullptr));
    EXPECT_FALSE(m_log.WriteData(nullptr, 10, 0));
    EXPECT_TRUE(m_log.WriteData(nullptr, 0, 0));
    m_log.Close();
    EXPECT_TRUE(Read("cap.log").empty());
    EXPECT_TRUE(Read("cap_Rd.bin").empty());
}

TEST_F(LogInTempDir, DataFilesAndDirections) {
    ASSERT_TRUE(m_log.Open(L"cap", LOG_TYPE_DATA | LOG_TYPE_READ_FILE | LOG_TYPE_WRITE_FILE,
                           LOG_LEVEL_INFO, 0));
    EXPECT_FALSE(m_log.IsTextFileOpen());
    // Each block has different bytes, so the file contents below tell which direction went where.
    // Directions 0 and 2 end up in the "_Rd" file, while 1, 5 and -1 end up in "_Wt": a direction
    // that is not one of the read ones counts as a write.
    const BYTE a[] = {'a'}, b[] = {'b', 'B'}, c[] = {'c'}, d[] = {'d'}, e[] = {0, 0xFF};
    EXPECT_TRUE(m_log.WriteData(a, 1, 0));
    EXPECT_TRUE(m_log.WriteData(b, 2, 1));
    EXPECT_TRUE(m_log.WriteData(c, 1, 2));
    EXPECT_TRUE(m_log.WriteData(d, 1, 5));
    EXPECT_TRUE(m_log.WriteData(e, 2, -1));
    // WriteData has no level test.
    EXPECT_TRUE(m_log.LogStringW(LOG_LEVEL_ERROR, L"no text file"));
    m_log.Close();
    EXPECT_EQ(ListDir(Dir()), (std::vector<std::string>{"cap_Rd.bin", "cap_Wt.bin"}));
    EXPECT_EQ(Read("cap_Rd.bin"), "ac");
    // The length is given because the expected data holds a zero byte; without it the string would
    // end after "bBd".
    EXPECT_EQ(Read("cap_Wt.bin"), std::string("bBd\0\xFF", 5));
    // The paths can still be asked for after Close.
    EXPECT_EQ(fs::path(m_log.ReadPath()), Dir() / "cap_Rd.bin");
    EXPECT_EQ(fs::path(m_log.WritePath()), Dir() / "cap_Wt.bin");
}

TEST_F(LogInTempDir, ChannelsOwnTypeGivesAnEmptyReadFileOnly) {
    ASSERT_TRUE(m_log.Open(L"chan", 0x9102, LOG_LEVEL_INFO, 0));
    EXPECT_TRUE(m_log.LogStringW(LOG_LEVEL_INFO, L"no text file"));
    const BYTE sent[] = {1, 2, 3};
    // A direction whose file was not asked for is no error. The call reports success and drops the
    // data, so callers need not know which files the log type opened.
    EXPECT_TRUE(m_log.WriteData(sent, 3, 1)); // no "_Wt" file: nothing written
    m_log.Close();
    // The tag follows the decorated base name.
    EXPECT_EQ(ListDir(Dir()), std::vector<std::string>{"chan" + DateSuffix() + "_Rd.bin"});
    EXPECT_TRUE(Read("chan" + DateSuffix() + "_Rd.bin").empty());
}

// One call of Open and the files it must leave in an otherwise empty directory. The list is
// compared as a whole and in order, so an extra file fails the test just as a missing one does.
struct ExtCase {
    const char* lpszLabel;
    DWORD dwType;
    const wchar_t* lpszName;
    const wchar_t* lpszDataExt; // null: not set
    std::vector<std::string> files;
};

class DataNames : public LogInTempDir, public ::testing::WithParamInterface<ExtCase> {};

TEST_P(DataNames, ExtensionsAreChosen) {
    const ExtCase& c = GetParam();
    if (c.lpszDataExt != nullptr) {
        ASSERT_TRUE(
            m_log.SetOption(LOG_OPTION_DATA_EXT, 0, reinterpret_cast<uintptr_t>(c.lpszDataExt)));
    }
    ASSERT_TRUE(m_log.Open(c.lpszName, c.dwType, LOG_LEVEL_INFO, 0));
    m_log.Close();
    EXPECT_EQ(ListDir(Dir()), c.files);
}

// With text and data together, the name's own extension goes to the text file and the data files
// get ".bin". A name ending in ".bin" is the exception, where the text file turns to ".log". With
// data alone, the data file keeps the name's extension. In both cases LOG_OPTION_DATA_EXT wins
// when it is set. The last two rows show that the file bits count for nothing without 0x8000, and
// that 0x8000 without them opens no file.
INSTANTIATE_TEST_SUITE_P(
    Extensions, DataNames,
    ::testing::Values(
        ExtCase{"text_and_data_bin", 0xC100, L"cap.bin", nullptr, {"cap.log", "cap_Rd.bin"}},
        ExtCase{"text_and_data_own", 0xC100, L"cap.txt", nullptr, {"cap.txt", "cap_Rd.bin"}},
        ExtCase{"text_and_data_set",
                0xC300,
                L"cap.txt",
                L".dat",
                {"cap.txt", "cap_Rd.dat", "cap_Wt.dat"}},
        ExtCase{"data_only_own", 0x8100, L"cap.txt", nullptr, {"cap_Rd.txt"}},
        ExtCase{"data_only_set", 0x8100, L"cap.txt", L".dat", {"cap_Rd.dat"}},
        ExtCase{"data_only_none", 0x8200, L"cap", nullptr, {"cap_Wt.bin"}},
        ExtCase{"data_only_none_set", 0x8200, L"cap", L".raw", {"cap_Wt.raw"}},
        ExtCase{"data_bits_without_0x8000", 0x4300, L"cap", nullptr, {"cap.log"}},
        ExtCase{"data_without_file_bits", 0x8000, L"cap", nullptr, {}}),
    [](const ::testing::TestParamInfo<ExtCase>& info) { return info.param.lpszLabel; });

TEST_F(LogInTempDir, NothingIsWrittenWhileClosed) {
    const BYTE data[] = {1, 2, 3};
    // Before the first Open.
    EXPECT_TRUE(m_log.WriteData(data, 3, 0));
    EXPECT_TRUE(m_log.WriteData(data, 3, 1));
    EXPECT_TRUE(m_log.LogData(LOG_LEVEL_ERROR, data, 3, 0, nullptr));
    EXPECT_TRUE(ListDir(Dir()).empty());
    ASSERT_TRUE(m_log.Open(L"cap", 0xC300, LOG_LEVEL_FUNCTION, 0));
    m_log.Close();
    EXPECT_TRUE(m_log.WriteData(data, 3, 0));
    EXPECT_TRUE(m_log.WriteData(data, 3, 1));
    EXPECT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 3, 0, nullptr));
    EXPECT_TRUE(m_log.LogStringW(LOG_LEVEL_ERROR, L"closed"));
    for (const auto& name : ListDir(Dir()))
        EXPECT_TRUE(Read(name).empty()) << name;
    // Open made the text, "_Rd" and "_Wt" files, and the writes after Close neither added a file
    // nor filled one.
    EXPECT_EQ(ListDir(Dir()).size(), 3u);
}

TEST_F(LogInTempDir, OpenStopsAtTheFirstFileThatCannotBeMade) {
    // A directory where the "_Wt" file should be.
    fs::create_directory(Dir() / "cap_Wt.bin");
    // The files are opened in the order text, "_Rd", "_Wt", so the last one fails with two already
    // open. A false result from Open therefore does not mean that nothing is open, and Close is
    // still needed.
    EXPECT_FALSE(m_log.Open(L"cap", 0xC300, LOG_LEVEL_INFO, 0));
    // The files opened before it stay open.
    EXPECT_TRUE(m_log.IsTextFileOpen());
    const BYTE data[] = {'r'};
    EXPECT_TRUE(m_log.WriteData(data, 1, 0));
    // The "_Wt" file did not open, and writing to it is treated like writing to one that was not
    // asked for: success, with the data dropped.
    EXPECT_TRUE(m_log.WriteData(data, 1, 1));
    m_log.Close();
    EXPECT_EQ(Read("cap_Rd.bin"), "r");
}

// A data or roll name that would be cut could be another file's name; it is not used.
TEST_F(LogInTempDir, DataNamesThatDoNotFitAreNotOpened) {
    // The base path "<dir>/<stem>.bin" fills 257 characters; "_Rd" would need 260.
    const size_t nStem = 257 - WDir().size() - 1 - 4;
    // The length is worked out from the temporary directory's own length, less one for the
    // separator and four for the extension, so the path comes out at 257 characters wherever the
    // tests run.
    const std::wstring strStem(nStem, L's');
    EXPECT_FALSE(m_log.Open(strStem.c_str(), 0xC300, LOG_LEVEL_INFO, 0));
    EXPECT_TRUE(m_log.IsTextFileOpen()); // "<stem>.log" fits
    m_log.Close();
    // Neither data file may appear, not even under a shortened name.
    EXPECT_EQ(ListDir(Dir()), std::vector<std::string>{std::string(nStem, 's') + ".log"});
}

size_t FileSize(const fs::path& path) {
    // The one-argument file_size throws when the file is missing, which ends the test as a failure
    // rather than giving a size of 0.
    return static_cast<size_t>(fs::file_size(path));
}

TEST_F(LogInTempDir, RollsAtTheLimitPlusOneMebibyte) {
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_TIMESTAMP, 0, 0));
    // The last argument is the size limit in MiB. A limit of 1 lets the file grow to 1 + 1 = 2 MiB
    // before it rolls.
    ASSERT_TRUE(m_log.Open(L"roll", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 1));
    const std::string strLine = std::string(1000, 'x');
    // Each line ends in "\r\n". With the timestamp off this is the exact number of bytes a line
    // adds, 1002.
    const size_t nLine = strLine.size() + 2;
    // Below 2 MiB nothing rolls.
    size_t nWritten = 0;
    while (nWritten + nLine <= 2 * 1048576) {
        ASSERT_TRUE(m_log.LogString(LOG_LEVEL_INFO, strLine.c_str()));
        nWritten += nLine;
    }
    EXPECT_EQ(ListDir(Dir()), std::vector<std::string>{"roll.log"});
    // One more line reaches 2 MiB; the next write finds it there and rolls.
    ASSERT_TRUE(m_log.LogString(LOG_LEVEL_INFO, strLine.c_str()));
    ASSERT_TRUE(m_log.LogString(LOG_LEVEL_INFO, "first of roll 1"));
    EXPECT_EQ(ListDir(Dir()), (std::vector<std::string>{"roll.log", "roll_1.log"}));
    EXPECT_GE(FileSize(Dir() / "roll.log"), 2u * 1048576);
    // The size is tested before a write and not after it, so a file may pass the limit, but by
    // less than one line. No line is split between two files.
    EXPECT_LT(FileSize(Dir() / "roll.log"), 2u * 1048576 + nLine);
    EXPECT_EQ(Read("roll_1.log"), "first of roll 1\r\n");
    // The second roll is numbered 2, from the path as opened (no "_1_2").
    while (FileSize(Dir() / "roll_1.log") < 2u * 1048576)
        ASSERT_TRUE(m_log.LogString(LOG_LEVEL_INFO, strLine.c_str()));
    ASSERT_TRUE(m_log.LogString(LOG_LEVEL_INFO, "first of roll 2"));
    EXPECT_EQ(Read("roll_2.log"), "first of roll 2\r\n");
    // The numbering goes on after a new Open.
    ASSERT_TRUE(m_log.Open(L"roll", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 1));
    while (FileSize(Dir() / "roll.log") < 2u * 1048576)
        ASSERT_TRUE(m_log.LogString(LOG_LEVEL_INFO, strLine.c_str()));
    ASSERT_TRUE(m_log.LogString(LOG_LEVEL_INFO, "first of roll 3"));
    m_log.Close();
    EXPECT_EQ(ListDir(Dir()),
              (std::vector<std::string>{"roll.log", "roll_1.log", "roll_2.log", "roll_3.log"}));
    EXPECT_EQ(Read("roll_3.log"), "first of roll 3\r\n");
    // The kept path is the one opened.
    EXPECT_EQ(fs::path(m_log.LogPath()), Dir() / "roll.log");
}

TEST_F(LogInTempDir, DataFilesRollToo) {
    ASSERT_TRUE(m_log.Open(L"cap", 0x8100, LOG_LEVEL_INFO, 0));
    // The limit is read when a write tests the size, not fixed at Open, so a file opened with
    // limit 0 starts to follow it at once.
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_MAX_FILE_SIZE, 0, 1)); // for files already open
    std::vector<BYTE> block(64 * 1024, 0x5A);
    for (int i = 0; i < 32; ++i) // exactly 2 MiB
        ASSERT_TRUE(m_log.WriteData(block.data(), static_cast<DWORD>(block.size()), 0));
    const BYTE tail[] = {'T'};
    // The file now holds exactly 32 * 64 KiB = 2 MiB, and reaching the limit is enough to roll,
    // without going over it. Direction 2 shares the "_Rd" file, so its byte opens the rolled one.
    // The number goes after the tag: "cap_Rd_1.bin".
    ASSERT_TRUE(m_log.WriteData(tail, 1, 2));
    m_log.Close();
    EXPECT_EQ(ListDir(Dir()), (std::vector<std::string>{"cap_Rd.bin", "cap_Rd_1.bin"}));
    EXPECT_EQ(FileSize(Dir() / "cap_Rd.bin"), 2u * 1048576);
    EXPECT_EQ(Read("cap_Rd_1.bin"), "T");
}

TEST_F(LogInTempDir, ARollThatCannotOpenClosesTheFile) {
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_TIMESTAMP, 0, 0));
    // A directory where the first rolled file should be.
    fs::create_directory(Dir() / "roll_1.log");
    ASSERT_TRUE(m_log.Open(L"roll", 0xC100, LOG_LEVEL_FUNCTION, 1));
    const std::string strLine(1000, 'y');
    while (FileSize(Dir() / "roll.log") < 2u * 1048576)
        ASSERT_TRUE(m_log.LogString(LOG_LEVEL_INFO, strLine.c_str()));
    // Kept to show at the end that neither the failing write nor the ones after it added to the
    // old file.
    const size_t nSize = FileSize(Dir() / "roll.log");
    // The next write rolls, cannot open "roll_1.log", and fails; the file stays closed.
    EXPECT_FALSE(m_log.LogString(LOG_LEVEL_INFO, "lost"));
    EXPECT_FALSE(m_log.IsTextFileOpen());
    // Only the write that met the failed roll reports it. From then on the text file counts as not
    // open, and lines and dumps succeed without going anywhere, so a caller that ignores the one
    // false result gets no second sign.
    EXPECT_TRUE(m_log.LogString(LOG_LEVEL_INFO, "also nowhere"));
    const BYTE data[] = {1};
    EXPECT_TRUE(m_log.LogData(LOG_LEVEL_DATA, data, 1, 0, nullptr));
    // The other files go on.
    EXPECT_TRUE(m_log.WriteData(data, 1, 0));
    m_log.Close();
    EXPECT_EQ(FileSize(Dir() / "roll.log"), nSize);
    EXPECT_EQ(Read("roll_Rd.bin"), std::string(1, '\x01'));
    // The next Open starts afresh.
    ASSERT_TRUE(m_log.Open(L"roll", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 1));
    // Open starts the file empty, so the 2 MiB from before are gone and the blocked "roll_1.log"
    // is not needed.
    EXPECT_TRUE(m_log.LogString(LOG_LEVEL_INFO, "reopened"));
    m_log.Close();
    EXPECT_EQ(Read("roll.log"), "reopened\r\n");
}

TEST_F(LogInTempDir, ADumpStopsAtItsFirstFailingLine) {
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_TIMESTAMP, 0, 0));
    fs::create_directory(Dir() / "roll_1.log");
    ASSERT_TRUE(m_log.Open(L"roll", LOG_TYPE_TEXT, LOG_LEVEL_DATA, 1));
    const std::string strLine(1000, 'z');
    // 2 MiB less 30 bytes: the dump's header fits, then its first line crosses 2 MiB.
    size_t nSize = 0;
    // Whole lines of 1002 bytes up to the target, 2092 of them. That leaves 938 bytes for the
    // padding line: 936 characters and its line end.
    while (nSize + 1002 <= 2u * 1048576 - 30) {
        ASSERT_TRUE(m_log.LogString(LOG_LEVEL_DATA, strLine.c_str()));
        nSize += 1002;
    }
    std::string strPad(2u * 1048576 - 30 - nSize - 2, 'p');
    ASSERT_TRUE(m_log.LogString(LOG_LEVEL_DATA, strPad.c_str()));
    // The rest of the test depends on this exact size, so it is checked before the dump.
    ASSERT_EQ(FileSize(Dir() / "roll.log"), 2u * 1048576 - 30);
    std::vector<BYTE> data(64, 0x22);
    // Header "--> 64(0x00000040) Bytes\r\n" (26 bytes) keeps the file below 2 MiB; the
    // first dump line takes it over; the second finds it there and fails to roll.
    EXPECT_FALSE(m_log.LogData(LOG_LEVEL_DATA, data.data(), 64, 1, nullptr));
    m_log.Close();
    auto lines = Lines("roll.log");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "--> 64(0x00000040) Bytes");
    EXPECT_EQ(lines.back().substr(0, 14), "00000000h: 22 ");
}

TEST_F(LogInTempDir, RollNamesThatDoNotFitAreNotUsed) {
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_TIMESTAMP, 0, 0));
    // "<dir>/<stem>.log" fills 258 characters; "<stem>_1.log" would need 260.
    const size_t nStem = 258 - WDir().size() - 1 - 4;
    // At 258 characters the path as opened still fits, so Open succeeds and only the name for the
    // roll is too long.
    const std::wstring strStem(nStem, L't');
    ASSERT_TRUE(m_log.Open(strStem.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_INFO, 1));
    const std::string strLine(1000, 'x');
    // 2200 * 1002 = 2204400 bytes, past the 2097152 where a roll is due, so more than a hundred of
    // these writes find the file full. Each must still succeed: a roll name that does not fit
    // keeps the old file in use, unlike one that fits but cannot be opened, which closes it.
    for (int i = 0; i < 2200; ++i)
        ASSERT_TRUE(m_log.LogString(LOG_LEVEL_INFO, strLine.c_str()));
    m_log.Close();
    // Nothing lost: the file grew on past the limit.
    auto names = ListDir(Dir());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(FileSize(Dir() / names[0]), 2200u * 1002);
}

// One call of SetOption that must return false. dwValue holds a number or a pointer, depending on
// the option.
struct RefusedCase {
    const char* lpszLabel;
    DWORD nOption;
    DWORD dwParam;
    uintptr_t dwValue;
};

// The case table stores this string's address as a number, so the string must live as long as the
// tests do. A temporary in the table would leave a dangling pointer.
const std::wstring kExt260(260, L'e');

class RefusedOptions : public LogInTempDir, public ::testing::WithParamInterface<RefusedCase> {};

// Every option's value, for comparing before and after.
std::vector<std::wstring> Snapshot(CTraceLog& log) {
    std::vector<std::wstring> values;
    // 0 to 8 are all the options there are; 9 is refused. A new option must be added to this
    // range, and to the test below if it gives back text.
    for (DWORD n = 0; n <= 8; ++n) {
        // GetOption writes through an untyped pointer, so the buffer has to suit the option. These
        // three write a wide string of up to kMaxPath characters, the others a DWORD. Passing a
        // DWORD for one of the three would overrun it.
        if (n == LOG_OPTION_DIRECTORY || n == LOG_OPTION_FILE_NAME || n == LOG_OPTION_DATA_EXT) {
            wchar_t sz[pc::sys::kMaxPath] = {};
            EXPECT_TRUE(log.GetOption(n, 0, sz));
            values.push_back(sz);
        } else {
            DWORD dw = 0xDEADBEEF;
            EXPECT_TRUE(log.GetOption(n, 0, &dw));
            values.push_back(std::to_wstring(dw));
        }
    }
    return values;
}

TEST_P(RefusedOptions, ChangeNothing) {
    const RefusedCase& c = GetParam();
    // Comparing all the options, not just the one named, also catches a refused call that changed
    // a different setting or stored part of the new value before it failed.
    auto before = Snapshot(m_log);
    EXPECT_FALSE(m_log.SetOption(c.nOption, c.dwParam, c.dwValue));
    EXPECT_EQ(Snapshot(m_log), before);
}

// The rows sit just outside what is accepted: directory kinds run from 1 to 3, so 0 and 4 are
// tried. Kind 3 needs a path and refuses null, while kinds 1 and 2 take null. An extension of 260
// characters is one more than the longest accepted.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedOptions,
    ::testing::Values(RefusedCase{"option_9", 9, 0, 1},
                      RefusedCase{"option_huge", 0xFFFFFFFF, 0, 1},
                      RefusedCase{"directory_kind_0", LOG_OPTION_DIRECTORY, 0, 0},
                      RefusedCase{"directory_kind_4", LOG_OPTION_DIRECTORY, 4, 0},
                      RefusedCase{"directory_null", LOG_OPTION_DIRECTORY, 3, 0},
                      RefusedCase{"file_name_null", LOG_OPTION_FILE_NAME, 0, 0},
                      RefusedCase{"console_3", LOG_OPTION_CONSOLE, 0, 3},
                      RefusedCase{"data_ext_null", LOG_OPTION_DATA_EXT, 0, 0},
                      RefusedCase{"data_ext_260", LOG_OPTION_DATA_EXT, 0,
                                  reinterpret_cast<uintptr_t>(kExt260.c_str())}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.lpszLabel; });

TEST_F(LogInTempDir, GetOptionRefusals) {
    DWORD dw = 0x1234;
    EXPECT_FALSE(m_log.GetOption(9, 0, &dw));
    // A refused read leaves the caller's variable as it was.
    EXPECT_EQ(dw, 0x1234u);
    for (DWORD n = 0; n <= 8; ++n)
        EXPECT_FALSE(m_log.GetOption(n, 0, nullptr)) << n;
}

TEST_F(LogInTempDir, AcceptedOptionsReadBack) {
    DWORD dw = 0;
    // Flags are stored as 0 or 1, so 5 reads back as 1. The second argument means nothing for this
    // option, and the odd 99 below must not matter.
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_TIMESTAMP, 0, 5));
    ASSERT_TRUE(m_log.GetOption(LOG_OPTION_TIMESTAMP, 99, &dw));
    EXPECT_EQ(dw, 1u);
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_OFFSET, 0, 0));
    ASSERT_TRUE(m_log.GetOption(LOG_OPTION_OFFSET, 0, &dw));
    EXPECT_EQ(dw, 0u);
    // A flag whose low 32 bits are zero still counts as set.
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_ASCII, 0, static_cast<uintptr_t>(1ull << 32)));
    ASSERT_TRUE(m_log.GetOption(LOG_OPTION_ASCII, 0, &dw));
    // With 64-bit pointers the value is 2^32 and not zero, so the flag is set. A conversion to
    // DWORD before the test for zero would lose it. With 32-bit pointers the cast above has
    // already made it 0.
    EXPECT_EQ(dw, sizeof(uintptr_t) > 4 ? 1u : 0u);
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_MAX_FILE_SIZE, 0, 12));
    ASSERT_TRUE(m_log.GetOption(LOG_OPTION_MAX_FILE_SIZE, 0, &dw));
    EXPECT_EQ(dw, 12u);
    // A dot and 258 letters, 259 characters in all: the longest extension accepted. It must come
    // back whole and not cut.
    const std::wstring strExt259 = L"." + std::wstring(258, L'x');
    ASSERT_TRUE(
        m_log.SetOption(LOG_OPTION_DATA_EXT, 0, reinterpret_cast<uintptr_t>(strExt259.c_str())));
    wchar_t sz[pc::sys::kMaxPath];
    ASSERT_TRUE(m_log.GetOption(LOG_OPTION_DATA_EXT, 0, sz));
    EXPECT_EQ(std::wstring(sz), strExt259);
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_FILE_NAME, 0, reinterpret_cast<uintptr_t>(L"named")));
    ASSERT_TRUE(m_log.GetOption(LOG_OPTION_FILE_NAME, 0, sz));
    EXPECT_STREQ(sz, L"named");
    // The file name is used when Open gets none.
    ASSERT_TRUE(m_log.Open(nullptr, LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    EXPECT_EQ(fs::path(m_log.LogPath()), Dir() / "named.log");
}

#if !defined(_WIN32)
// Sets TMPDIR for one scope.
class ScopedTmpDir {
public:
    explicit ScopedTmpDir(const std::string& strValue) {
        // The old value is copied before setenv runs, because setenv may invalidate the pointer
        // that getenv returned.
        const char* lpszOld = std::getenv("TMPDIR");
        m_bHad = lpszOld != nullptr;
        if (m_bHad)
            m_strOld = lpszOld;
        setenv("TMPDIR", strValue.c_str(), 1);
    }
    ~ScopedTmpDir() {
        // A variable that was not set is removed again rather than left empty, since code that
        // looks it up can tell the two apart.
        if (m_bHad)
            setenv("TMPDIR", m_strOld.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    bool m_bHad = false;
    std::string m_strOld;
};

TEST_F(LogInTempDir, DirectoryKinds) {
    wchar_t sz[pc::sys::kMaxPath];
    wchar_t szExe[pc::sys::kMaxPath];
    // Kind 1 is built from the directory of the running program, so the expected path is worked
    // out from the same call.
    ASSERT_TRUE(pc::sys::GetModulePath(nullptr, szExe, pc::sys::kMaxPath));
    const fs::path exeDir = fs::path(szExe).parent_path();
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_DIRECTORY, 1, 0));
    ASSERT_TRUE(m_log.GetOption(LOG_OPTION_DIRECTORY, 0, sz));
    EXPECT_EQ(fs::path(sz), exeDir / "Log");
    ASSERT_TRUE(m_log.SetOption(LOG_OPTION_DIRECTORY, 1, reinterpret_cast<uintptr_t>(L"sub")));
    ASSERT_TRUE(m_log.GetOption(LOG_OPTION_DIRECTORY, 0, sz));
    EXPECT_EQ(fs::path(sz), exeDir / "Log" / "sub");
    {
        // TMPDIR points into the test's own directory, so what kind 2 makes is not left in the
        // real temporary directory.
        ScopedTmpDir tmp(Dir().string());
        ASSERT_TRUE(m_log.SetOption(LOG_OPTION_DIRECTORY, 2, 0));
        ASSERT_TRUE(m_log.GetOption(LOG_OPTION_DIRECTORY, 0, sz));
        EXPECT_EQ(std::wstring(sz), WDir() + L"/Log");
        ASSERT_TRUE(m_log.SetOption(LOG_OPTION_DIRECTORY, 2, reinterpret_cast<uintptr_t>(L"s")));
        ASSERT_TRUE(m_log.GetOption(LOG_OPTION_DIRECTORY, 0, sz));
        EXPECT_EQ(std::wstring(sz), WDir() + L"/Log/s");
    }
    // The directory takes effect at the next Open and is made then.
    ASSERT_TRUE(m_log.Open(L"kind", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    EXPECT_TRUE(fs::exists(Dir() / "Log" / "s" / "kind.log"));
}

// Standard error to a file for one scope; Text() gives it back and reads what came.
class CapturedStderr {
public:
    explicit CapturedStderr(const fs::path& path) : m_path(path), m_capture(path) {}
    bool IsOn() const { return m_capture.IsOn(); }
    // Standard error is restored before the file is read, so the capture ends with the first call
    // and later output does not reach the file.
    std::string Text() {
        m_capture.Restore();
        return pctest::ReadFile(m_path);
    }

private:
    fs::path m_path;
    pctest::CStderrCapture m_capture;
};

TEST_F(LogInTempDir, TheConsoleMirrorsWhatGoesToTheFiles) {
    const fs::path captured = Dir() / "stderr.txt";
    std::string strShown;
    {
        CapturedStderr err(captured);
        ASSERT_TRUE(err.IsOn());
        const BYTE raw[] = {'R', 'A', 'W'};
        // Nothing is shown while no file is open.
        ASSERT_TRUE(m_log.SetOption(LOG_OPTION_CONSOLE, 0, 1));
        EXPECT_TRUE(m_log.LogStringW(LOG_LEVEL_INFO, L"before open"));
        // The level is one above LOG_LEVEL_DATA, so lines and dumps both pass. The type opens a
        // text and a "_Rd" file, and output to either should be mirrored.
        ASSERT_TRUE(m_log.Open(L"con", 0xC100, LOG_LEVEL_DATA + 1, 0));
        EXPECT_TRUE(m_log.LogStringW(LOG_LEVEL_INFO, L"shown"));
        EXPECT_TRUE(m_log.WriteData(raw, 3, 0));
        const BYTE dumped[] = {0x7E};
        EXPECT_TRUE(m_log.LogData(LOG_LEVEL_DATA, dumped, 1, 1, nullptr));
        m_log.Close();
        DWORD dw = 0;
        ASSERT_TRUE(m_log.GetOption(LOG_OPTION_CONSOLE, 0, &dw));
        EXPECT_EQ(dw, 1u); // the switch outlives the console
        EXPECT_TRUE(m_log.LogStringW(LOG_LEVEL_INFO, L"closed"));
        // The next Open makes the console again (hidden where there is a window).
        ASSERT_TRUE(m_log.Open(L"con2", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
        EXPECT_TRUE(m_log.LogStringW(LOG_LEVEL_INFO, L"again"));
        ASSERT_TRUE(m_log.SetOption(LOG_OPTION_CONSOLE, 0, 0));
        // With the switch off the line still goes to the file, so the console output must end at
        // the line before it.
        EXPECT_TRUE(m_log.LogStringW(LOG_LEVEL_INFO, L"file only"));
        ASSERT_TRUE(m_log.GetOption(LOG_OPTION_CONSOLE, 0, &dw));
        EXPECT_EQ(dw, 0u);
        m_log.Close();
        strShown = err.Text();
    }
    // The console got the same bytes as the files, in the order they were written: the
    // text line, the raw data, the dump, and the line after the new Open.
    const std::string strText = Read("con.log");
    // The raw bytes were written between the first line and the dump. The text file is cut after
    // its first line end so that "RAW" can be put in where the console showed it.
    const size_t nFirstLine = strText.find("\r\n") + 2;
    const std::string strText2 = Read("con2.log");
    EXPECT_EQ(strShown, strText.substr(0, nFirstLine) + "RAW" + strText.substr(nFirstLine) +
                            strText2.substr(0, strText2.find("\r\n") + 2));
    // The line, the dump's header and its one dump line. The raw data is in the "_Rd" file and not
    // here.
    EXPECT_EQ(Texts("con.log").size(), 3u);
    EXPECT_EQ(Texts("con2.log"), (std::vector<std::string>{"again", "file only"}));
}
#endif // standard error capture and TMPDIR are POSIX here

TEST_F(LogInTempDir, FuncTracerEntersAndLeavesAtLevelFive) {
    ASSERT_TRUE(m_log.Open(L"trace", LOG_TYPE_TEXT, LOG_LEVEL_FUNCTION, 0));
    {
        // Each tracer logs "Enter" when made and "Leave" when destroyed. Locals are destroyed in
        // reverse order, so the expected lines nest: WideNoFmt leaves first and Narrow last.
        // Arguments show up on the "Enter" line alone. A tracer with a null log writes nothing, so
        // t4 and t5 leave no trace in the list.
        CFuncTracer t1(&m_log, "Narrow");
        CFuncTracer t2(&m_log, "Fmt", "x=%d y=%s", 5, "why");
        CFuncTracer t3(&m_log, L"Wide\u00e9", L"%s/%d", L"abc", 7);
        CFuncTracer t4(nullptr, "NoLog");
        CFuncTracer t5(nullptr, L"NoLogW", L"%s", L"x");
        CFuncTracer t6(&m_log, L"WideNoFmt");
    }
    // Below level 5 nothing is written.
    ASSERT_TRUE(m_log.Open(L"quiet", LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0));
    { CFuncTracer t(&m_log, "Quiet", "%d", 1); }
    ASSERT_TRUE(m_log.Open(L"four", LOG_TYPE_TEXT, LOG_LEVEL_DATA, 0));
    { CFuncTracer t(&m_log, L"Quiet"); }
    m_log.Close();
    EXPECT_EQ(Texts("trace.log"),
              (std::vector<std::string>{"Enter [Narrow]", "Enter [Fmt] x=5 y=why",
                                        "Enter [" + pctest::Narrow(L"Wide\u00e9") + "] abc/7",
                                        "Enter [WideNoFmt]", "Leave [WideNoFmt]",
                                        "Leave [" + pctest::Narrow(L"Wide\u00e9") + "]",
                                        "Leave [Fmt]", "Leave [Narrow]"}));
    EXPECT_TRUE(Read("quiet.log").empty());
    EXPECT_TRUE(Read("four.log").empty());
}

TEST_F(LogInTempDir, FuncTracerNamesAreCut) {
    ASSERT_TRUE(m_log.Open(L"cut", LOG_TYPE_TEXT, LOG_LEVEL_FUNCTION, 0));
    const std::string strLong(400, 'n');
    const std::wstring wstrLong(400, L'w');
    { CFuncTracer t(&m_log, strLong.c_str(), "%s", std::string(3000, 'f').c_str()); }
    { CFuncTracer t(&m_log, wstrLong.c_str(), L"%s", std::wstring(3000, L'g').c_str()); }
    m_log.Close();
    auto texts = Texts("cut.log");
    ASSERT_EQ(texts.size(), 4u);
    // The name is cut to 259 characters and the formatted arguments to 1023, separately, so the
    // closing bracket survives and an overlong name takes no room from the arguments. The narrow
    // and wide forms cut at the same lengths, and the "Leave" line must show the same cut name as
    // its "Enter".
    EXPECT_EQ(texts[0], "Enter [" + std::string(259, 'n') + "] " + std::string(1023, 'f'));
    EXPECT_EQ(texts[1], "Leave [" + std::string(259, 'n') + "]");
    EXPECT_EQ(texts[2], "Enter [" + std::string(259, 'w') + "] " + std::string(1023, 'g'));
    EXPECT_EQ(texts[3], "Leave [" + std::string(259, 'w') + "]");
}

TEST(FuncTracerAsserts, NullName) {
    CTraceLog log;
    // The threadsafe style runs the test program anew for the child instead of going on from a
    // plain fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death is expected in debug builds alone; with NDEBUG the statement is simply run. The
    // cast picks the narrow constructor, since a bare nullptr would fit the wide one as well.
    EXPECT_DEBUG_DEATH({ CFuncTracer t(&log, static_cast<const char*>(nullptr)); },
                       "NULL != lpszFnName");
}

// Many threads write lines, dumps and raw data at once under a small size limit: every
// line arrives whole and exactly once, each dump stays together, across rolled files.
TEST_F(LogInTempDir, ManyThreadsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2500;
    // Half the threads write to each data file: 4 * 2500 * 256 = 2560000 bytes, more than the
    // 2097152 where a roll is due and less than twice that. A smaller block or fewer rounds could
    // stop the rolls this test is about.
    constexpr int kRawBlock = 256; // enough raw data for each data file to roll once
    ASSERT_TRUE(m_log.Open(L"mt", 0xC300, LOG_LEVEL_FUNCTION, 1));
    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. The counter is captured by reference, which holds because all threads are
        // joined before it goes out of scope.
        threads.emplace_back([this, t, &nFailures] {
            BYTE data[kRawBlock];
            for (int i = 0; i < kRounds; ++i) {
                for (int b = 0; b < kRawBlock; ++b)
                    data[b] = static_cast<BYTE>((t * 31 + i + b) & 0xFF);
                // Even threads use direction 0 and odd ones direction 1, so both data files are
                // busy at once. After a failing call the rest of the round is skipped, so a round
                // counts as one failure at most.
                bool bOk = m_log.LogFormatW(LOG_LEVEL_INFO, L"T%d line %d", t, i) &&
                           m_log.LogData(LOG_LEVEL_DATA, data, 40, t % 2, nullptr) &&
                           m_log.WriteData(data, kRawBlock, t % 2);
                if (!bOk)
                    ++nFailures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    m_log.Close();
    EXPECT_EQ(nFailures.load(), 0);

    // The text file and its rolls, in order; every one ends with a whole line.
    std::vector<std::string> files = {"mt.log"};
    // Rolls are numbered from 1 without gaps, so the first missing number ends the list.
    for (int n = 1; fs::exists(Dir() / ("mt_" + std::to_string(n) + ".log")); ++n)
        files.push_back("mt_" + std::to_string(n) + ".log");
    // A round writes about 400 bytes of text, line, header and three dump lines together. 20000
    // rounds make nearly 8 MB, well past two rolls of 2 MiB.
    EXPECT_GE(files.size(), 3u) << "expected at least two rolls";
    std::vector<std::string> lines;
    for (size_t f = 0; f < files.size(); ++f) {
        std::string strFile = Read(files[f]);
        ASSERT_GE(strFile.size(), 2u);
        EXPECT_EQ(strFile.substr(strFile.size() - 2), "\r\n") << files[f];
        if (f + 1 < files.size()) {
            // Every file but the last was left because it was full, so none may be shorter than
            // the limit.
            EXPECT_GE(strFile.size(), 2u * 1048576) << files[f];
        }
        auto fileLines = pctest::SplitLines(strFile);
        // The lines of all the files are joined before they are checked, because a dump may begin
        // in one file and end in the next.
        lines.insert(lines.end(), fileLines.begin(), fileLines.end());
    }

    const std::string kOffsets[3] = {"00000000h: ", "00000010h: ", "00000020h: "};
    std::map<std::pair<int, int>, int> seen;
    int nDumps = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string strText = TextOf(lines[i]);
        int nThread = -1, nRound = -1, nEnd = 0;
        // "%n" stores how far the match got and does not count in the result, hence the 2.
        // Comparing it with the length rejects a line with something stuck to its end, such as
        // part of another thread's line.
        if (std::sscanf(strText.c_str(), "T%d line %d%n", &nThread, &nRound, &nEnd) == 2 &&
            static_cast<size_t>(nEnd) == strText.size()) {
            ++seen[{nThread, nRound}];
        } else if (strText == "<-- 40(0x00000028) Bytes" || strText == "--> 40(0x00000028) Bytes") {
            // A dump's three lines follow its header, a roll in between or not.
            ++nDumps;
            for (int k = 0; k < 3; ++k) {
                ASSERT_LT(i + 1, lines.size());
                // Moving i on uses up the dump's lines here. A line from another thread in between
                // fails the check below, and a dump line that has lost its header ends up in the
                // last branch.
                const std::string& strDump = lines[++i];
                EXPECT_EQ(strDump.substr(0, 26 + 11), kIndent + kOffsets[k]) << i;
                // Indent 26, offset 11, hex 48, semicolon and blank 2, then the characters. 40
                // bytes split into 16, 16 and 8, so the lengths are 87 + 16 = 103 twice and 87 + 8
                // = 95.
                EXPECT_EQ(strDump.size(), k < 2 ? 103u : 95u) << i;
            }
        } else {
            ADD_FAILURE() << "torn or unknown line " << i << ": " << lines[i];
        }
    }
    // The number of different pairs shows that no line is missing, and the loop after it shows
    // that none came twice. Either check alone would let the other fault through.
    EXPECT_EQ(static_cast<int>(seen.size()), kThreads * kRounds);
    for (const auto& entry : seen)
        EXPECT_EQ(entry.second, 1) << entry.first.first << "/" << entry.first.second;
    EXPECT_EQ(nDumps, kThreads * kRounds);

    // The raw data files (and their rolls) hold every block once.
    for (const char* lpszTag : {"_Rd", "_Wt"}) {
        size_t nTotal = FileSize(Dir() / (std::string("mt") + lpszTag + ".bin"));
        for (int n = 1;
             fs::exists(Dir() / ("mt" + std::string(lpszTag) + "_" + std::to_string(n) + ".bin"));
             ++n)
            nTotal +=
                FileSize(Dir() / ("mt" + std::string(lpszTag) + "_" + std::to_string(n) + ".bin"));
        // This compares sizes, not contents: 10000 blocks of 256 bytes for each file, summed over
        // its rolls.
        EXPECT_EQ(nTotal, static_cast<size_t>(kThreads / 2 * kRounds * kRawBlock)) << lpszTag;
        EXPECT_TRUE(fs::exists(Dir() / ("mt" + std::string(lpszTag) + "_1.bin"))) << lpszTag;
    }
}

} // namespace
