// SPDX-License-Identifier: Apache-2.0
// The files a channel reads when it is made, the ini file beside the module (here the test
// program itself) and type_def.def, whatever stands behind their names: a FIFO or a device
// never blocks the construction, a file larger than 1 MiB is not read, and each refusal
// leaves a level-1 line that the log gets once it opens. Each case runs in a child process
// of its own with a deadline, since a reader that blocks would never come back; the ini
// cases walk one after the other, since they share the one ini file.
#include "diag_bm/diagchannel.h"
#include "platform/path.h"
#include "protochan.h"
#include "support/testutil.h"
#include "tracelog_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB = 1024 * 1024;

fs::path ExecutablePath() {
    wchar_t szPath[pc::sys::kMaxPath];
    EXPECT_TRUE(pc::sys::GetModulePath(nullptr, szPath, pc::sys::kMaxPath));
    return fs::path(szPath);
}

// What stands behind a configuration file's name in one case.
enum class Kind { Fifo, LinkToZero, LinkToRandom, Directory, File };

struct Case {
    const char* what;
    Kind eKind;
    std::string content;  // Kind::File
    bool bRead;           // the channel reads it
    const char* lpszLine; // the level-1 line, after the file's path; null: none
};

// An ini file that opens a text log named after the program, padded to cbSize bytes.
std::string IniOfSize(size_t cbSize) {
    std::string text = "[Log]\nLevel=3\nType=0x4000\n";
    text.resize(cbSize, ';');
    return text;
}

// A type_def.def with two entries, padded to cbSize bytes.
std::string TypeDefOfSize(size_t cbSize) {
    std::string text = "h\nh\ntype=16,subtype=2\ntype=76,subtype=255\n";
    text.resize(cbSize, ' ');
    return text;
}

std::vector<Case> IniCases() {
    return {
#if !defined(_WIN32)
        {"a FIFO", Kind::Fifo, "", false, " is not a regular file,it is not read"},
            {"a link to /dev/zero", Kind::LinkToZero, "", false,
             " is not a regular file,it is not read"},
            {"a link to /dev/urandom", Kind::LinkToRandom, "", false,
             " is not a regular file,it is not read"},
#endif
            {"a directory", Kind::Directory, "", false, " is not a regular file,it is not read"},
            {"one byte more than 1 MiB", Kind::File, IniOfSize(kMiB + 1), false,
             " is larger than 1048576 bytes,it is not read"},
            {"exactly 1 MiB", Kind::File, IniOfSize(kMiB), true, nullptr},
    };
}

std::vector<Case> TypeDefCases() {
    return {
#if !defined(_WIN32)
        {"a FIFO", Kind::Fifo, "", false, " is not a regular file,it is not read"},
            {"a link to /dev/zero", Kind::LinkToZero, "", false,
             " is not a regular file,it is not read"},
#endif
            {"a directory", Kind::Directory, "", false, " is not a regular file,it is not read"},
            {"one byte more than 1 MiB", Kind::File, TypeDefOfSize(kMiB + 1), false,
             " is larger than 1048576 bytes,it is not read"},
            {"exactly 1 MiB", Kind::File, TypeDefOfSize(kMiB), true, nullptr},
    };
}

// Puts what the case names at path; false when the system cannot make it.
bool Make(const fs::path& path, const Case& c) {
    std::error_code ec;
    fs::remove_all(path, ec);
    switch (c.eKind) {
    case Kind::Fifo:
#if !defined(_WIN32)
        return ::mkfifo(path.c_str(), 0600) == 0;
#else
        return false;
#endif
    case Kind::LinkToZero:
        fs::create_symlink("/dev/zero", path, ec);
        return !ec;
    case Kind::LinkToRandom:
        fs::create_symlink("/dev/urandom", path, ec);
        return !ec;
    case Kind::Directory:
        return fs::create_directory(path, ec);
    case Kind::File:
        pctest::WriteFile(path, c.content);
        return fs::file_size(path, ec) == c.content.size();
    }
    return false;
}

// The texts of the level-1 lines a log at level 1 got.
std::vector<std::string> ErrorLines(const fs::path& log) {
    std::vector<std::string> texts;
    for (const std::string& line : pctest::SplitLines(pctest::ReadFile(log)))
        texts.push_back(pctest::TextOf(line));
    return texts;
}

// The end of a child: 0 when every check held, else the failure on standard error.
[[noreturn]] void ExitWith(const std::string& strFailure) {
    if (!strFailure.empty())
        std::fprintf(stderr, "%s\n", strFailure.c_str());
    std::fflush(stderr);
    std::_Exit(strFailure.empty() ? 0 : 1);
}

// The log at level 1 holds the case's line about the file nTimes (none when it has no
// line). Lines about other files are not counted: the other test of this program may be
// trying an odd ini file meanwhile, which every channel made reads.
std::string CheckLines(const fs::path& log, const fs::path& file, const Case& c, int nTimes) {
    const std::string strFile = pctest::Narrow(file.wstring());
    std::vector<std::string> texts;
    for (const std::string& text : ErrorLines(log)) {
        if (text.compare(0, strFile.size(), strFile) == 0)
            texts.push_back(text);
    }
    std::vector<std::string> expected;
    for (int i = 0; c.lpszLine != nullptr && i < nTimes; ++i)
        expected.push_back(strFile + c.lpszLine);
    if (texts == expected)
        return "";
    std::string strGot;
    for (const std::string& text : texts)
        strGot += "\n  " + text;
    return std::string("the log's level-1 lines are:") + (texts.empty() ? " none" : strGot);
}

// One ini case: makes the ini file beside the program, makes a channel and opens it
// (within a deadline), then configures a log at level 1 to see what was said. Returns the
// first failure, empty when all held.
std::string IniCase(const Case& c) {
    const fs::path exe = ExecutablePath();
    fs::path ini = exe;
    ini.replace_extension(".ini");
    const fs::path programLog = exe.parent_path() / "Log" / (exe.stem().string() + ".log");
    std::error_code ec;
    fs::remove(programLog, ec);
    if (!Make(ini, c))
        return "cannot make the ini file";
    pctest::TempDir dir;
    IProtocolChannel* pChannel = nullptr;
    pctest::RunWithDeadline(
        [&] {
            if (!CreateDiagChannel(&pChannel))
                return;
            OpenArgument arg{};
            arg.nChannelType = CHANNEL_TYPE_DEVICE_CHANGE;
            pChannel->Open(&arg);
            pChannel->Close();
        },
        "making a channel beside an odd ini file");
    fs::remove_all(ini, ec);
    if (pChannel == nullptr)
        return "the channel was not made";
    std::string strFailure;
    if (fs::exists(programLog) != c.bRead)
        strFailure = c.bRead ? "the ini file was not read" : "the ini file was read";
    fs::remove(programLog, ec);
    const std::wstring strLog = (dir / "config.log").wstring();
    pChannel->ConfigLog(strLog.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_ERROR, 0, 0);
    ReleaseDiagChannel(pChannel);
    if (strFailure.empty())
        strFailure = CheckLines(dir / "config.log", ini, c, 1);
    return strFailure;
}

// One type_def.def case: the file, named by the environment, read by a new channel, then
// read straight (as a tool would), each within a deadline.
std::string TypeDefCase(const Case& c) {
    pctest::TempDir dir;
    const fs::path file = dir / "type_def.def";
    if (!Make(file, c))
        return "cannot make the type_def.def";
    pctest::ScopedEnvironment env("PROTOCHAN_TYPE_DEF", file.string().c_str());
    IProtocolChannel* pChannel = nullptr;
    pctest::RunWithDeadline([&] { CreateDiagChannel(&pChannel); },
                            "making a channel that reads an odd type_def.def");
    if (pChannel == nullptr)
        return "the channel was not made";
    auto* pDiag = static_cast<CDiagChannel*>(pChannel);
    std::string strFailure;
    if (pDiag->TypeDefCount() != (c.bRead ? 2u : 0u))
        strFailure = "the channel's table has " + std::to_string(pDiag->TypeDefCount()) + " rows";
    pc::sys::ReadFileResult eRead = pc::sys::ReadFileResult::Failed;
    pctest::RunWithDeadline([&] { eRead = pDiag->LoadTypeDef(file.wstring().c_str()); },
                            "reading an odd type_def.def");
    const pc::sys::ReadFileResult eExpected =
        c.bRead ? pc::sys::ReadFileResult::Read
                : (c.eKind == Kind::File ? pc::sys::ReadFileResult::TooLarge
                                         : pc::sys::ReadFileResult::NotRegular);
    if (strFailure.empty() && (eRead != eExpected || pDiag->TypeDefCount() != (c.bRead ? 2u : 0u)))
        strFailure = "reading it straight gave another result";
    const std::wstring strLog = (dir / "config.log").wstring();
    pChannel->ConfigLog(strLog.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_ERROR, 0, 0);
    ReleaseDiagChannel(pChannel);
    // Said once for each of the two reads.
    if (strFailure.empty())
        strFailure = CheckLines(dir / "config.log", file, c, 2);
    return strFailure;
}

TEST(ChannelConfigFiles, OddIniFilesNeverHoldTheConstruction) {
    for (const Case& c : IniCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(ExitWith(IniCase(c)), ::testing::ExitedWithCode(0), "");
    }
}

TEST(ChannelConfigFiles, OddTypeDefFilesNeverHoldTheConstruction) {
    for (const Case& c : TypeDefCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(ExitWith(TypeDefCase(c)), ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
