// SPDX-License-Identifier: Apache-2.0
// The channel's log settings: from the ini file beside the module (here the test program
// itself, which links the library statically), in one sequential walk through ini
// contents since every case uses the same file; and from ConfigLog.
#include "platform/path.h"
#include "protochan.h"
#include "support/fakelower.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path ExecutablePath() {
    wchar_t szPath[pc::sys::kMaxPath];
    EXPECT_TRUE(pc::sys::GetModulePath(nullptr, szPath, pc::sys::kMaxPath));
    return fs::path(szPath);
}

// Opens and closes a Diag channel of the device-change type (no link needed).
void OpenAndClose() {
    IProtocolChannel* pChannel = nullptr;
    ASSERT_TRUE(CreateDiagChannel(&pChannel));
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_DEVICE_CHANGE;
    ASSERT_TRUE(pChannel->Open(&arg));
    pChannel->Close();
    ReleaseDiagChannel(pChannel);
}

std::string Today() {
    std::time_t now = std::time(nullptr);
    char sz[16];
    std::strftime(sz, sizeof sz, "_%Y_%m_%d", std::localtime(&now));
    return sz;
}

TEST(ChannelLogConfig, IniFileBesideTheModuleDecidesTheLog) {
    fs::path exe = ExecutablePath();
    fs::path ini = exe;
    ini.replace_extension(".ini");
    std::string stem = exe.stem().string();
    fs::path logDir = exe.parent_path() / "Log";
    fs::path plainLog = logDir / (stem + ".log");
    fs::path datedLog = logDir / (stem + Today() + ".log");

    struct Case {
        const char* what;
        const char* ini; // null: no ini file
        bool bPlainLog;
        bool bDatedLog;
    } cases[] = {
        {"no ini file: level 0, no log", nullptr, false, false},
        {"level 3, text log without date", "[Log]\nLevel=3\nType=0x4000\n", true, false},
        {"level 0 keeps the log closed", "[Log]\nLevel=0\nType=0x4000\n", false, false},
        {"malformed level reads as 0", "[Log]\nLevel=abc\nType=0x4000\n", false, false},
        {"other section only", "[Other]\nLevel=3\n", false, false},
        {"default type: the date in the name", "[log]\nlevel=3\n", false, true},
        {"garbage file", "\x01\x02\xff\xfe[[[]]]==\n=\n[Log\nLevel", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(plainLog, ec);
        fs::remove(datedLog, ec);
        if (c.ini)
            pctest::WriteFile(ini, c.ini);
        else
            fs::remove(ini, ec);
        OpenAndClose();
        EXPECT_EQ(fs::exists(plainLog), c.bPlainLog);
        EXPECT_EQ(fs::exists(datedLog), c.bDatedLog);
        fs::path written = c.bPlainLog ? plainLog : datedLog;
        if (c.bPlainLog || c.bDatedLog) {
            std::string text = pctest::ReadFile(written);
            EXPECT_NE(text.find("] Open channel successed\r\n"), std::string::npos);
            EXPECT_NE(text.find("] Channel type is 3\r\n"), std::string::npos);
        }
    }
    std::error_code ec;
    fs::remove(ini, ec);
    fs::remove(plainLog, ec);
    fs::remove(datedLog, ec);
}

// The texts of a log file's lines, timestamps removed.
std::vector<std::string> LogTexts(const fs::path& path) {
    std::vector<std::string> texts;
    for (const std::string& line : pctest::SplitLines(pctest::ReadFile(path)))
        texts.push_back(line.size() >= 26 && line[0] == '[' ? line.substr(26) : line);
    return texts;
}

// Channels of one process with the same log name and type write one file: a Diag channel
// whose requests went out, then a BM channel, then another Diag channel, opened and closed
// overlapping. No channel empties what another still writes to; every line and every
// written frame stays.
TEST(ChannelLogConfig, ChannelsSharingALogFileKeepEachOthersLines) {
    pctest::TempDir dir;
    const std::wstring strName = (dir / "shared.log").wstring();
    constexpr DWORD kType = LOG_TYPE_TEXT | LOG_TYPE_DATA | LOG_TYPE_WRITE_FILE;
    pctest::WriteFile(dir / "shared.log", "from an earlier run\r\n");
    IProtocolChannel* apChannels[3] = {};
    FakeLower lowers[3];
    ASSERT_TRUE(CreateDiagChannel(&apChannels[0]));
    ASSERT_TRUE(CreateBmChannel(&apChannels[1]));
    ASSERT_TRUE(CreateDiagChannel(&apChannels[2]));
    std::vector<std::string> expected;
    std::vector<uint8_t> written;
    // A line of the channel's own ("Internal package capacity is set to n.") and, for the
    // Diag channels, a request frame that goes to the "_Wt" file.
    int nStep = 0;
    auto step = [&](int nChannel) {
        ++nStep;
        ASSERT_TRUE(apChannels[nChannel]->SetProperty(0, PROP_PACKAGE_CAPACITY, DWORD(nStep)));
        expected.push_back("Internal package capacity is set to " + std::to_string(nStep) + ".");
        if (nChannel == 1)
            return;
        const size_t nBefore = lowers[nChannel].Written().size();
        const BYTE payload[] = {BYTE(nStep)};
        DiagRequest request{DWORD(nStep), 1, 0x3B, 0, payload};
        WriteArgument arg{WRITE_NO_CONDITION, -1, &request};
        ASSERT_GT(apChannels[nChannel]->Write(&arg, sizeof request, 0), 0u);
        const std::vector<uint8_t> all = lowers[nChannel].Written();
        written.insert(written.end(), all.begin() + nBefore, all.end());
    };
    auto open = [&](int nChannel) {
        ASSERT_TRUE(apChannels[nChannel]->ConfigLog(strName.c_str(), kType, LOG_LEVEL_INFO, 0, 0));
        apChannels[nChannel]->SetLowerChannel(&lowers[nChannel], false);
    };
    auto close = [&](int nChannel) {
        apChannels[nChannel]->Close();
        apChannels[nChannel]->ConfigLog(nullptr, kType, 0, 0, 0);
    };
    open(0);
    step(0);
    step(0);
    open(1);
    step(1);
    step(0);
    open(2);
    step(2);
    close(0);
    step(1);
    step(2);
    close(1);
    step(2);
    close(2);
    ReleaseDiagChannel(apChannels[0]);
    ReleaseBmChannel(apChannels[1]);
    ReleaseDiagChannel(apChannels[2]);

    std::vector<std::string> capacityLines;
    for (const std::string& text : LogTexts(dir / "shared.log")) {
        EXPECT_NE(text, "from an earlier run") << "the first opener empties the file";
        if (text.rfind("Internal package capacity", 0) == 0)
            capacityLines.push_back(text);
    }
    EXPECT_EQ(capacityLines, expected);
    const std::string strWritten = pctest::ReadFile(dir / "shared_Wt.bin");
    EXPECT_EQ(std::vector<uint8_t>(strWritten.begin(), strWritten.end()), written);
}

// ConfigLog keeps to the log's rule that a name whose path does not fit is refused: a name
// too long for the channel is not cut first (the cut name is another file, which would be
// emptied and written).
TEST(ChannelLogConfig, ConfigLogRefusesANameThatDoesNotFit) {
    pctest::TempDir dir;
    const std::wstring strDir = dir.Path().wstring() + std::wstring(1, pc::sys::PathSeparator());
    ASSERT_LT(strDir.size() + 20, 259u);
    // Its first 259 characters are "<dir>/qq...q.logXXXXXXXXX", a file that exists.
    const std::wstring strCut =
        strDir + std::wstring(259 - strDir.size() - 13, L'q') + L".logXXXXXXXXX";
    ASSERT_EQ(strCut.size(), 259u);
    const std::wstring strName = strCut + std::wstring(300 - 259, L'Y');
    const fs::path cutPath(strCut);
    pctest::WriteFile(cutPath, "another log's lines\r\n");
    const auto before = pctest::ReadFile(cutPath);

    IProtocolChannel* pChannel = nullptr;
    ASSERT_TRUE(CreateDiagChannel(&pChannel));
    EXPECT_FALSE(pChannel->ConfigLog(strName.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0, 0));
    OpenArgument arg{};
    arg.nChannelType = CHANNEL_TYPE_DEVICE_CHANGE;
    ASSERT_TRUE(pChannel->Open(&arg));
    pChannel->Close();
    // The name the channel held before stays usable.
    const std::wstring strGood = (dir / "good.log").wstring();
    EXPECT_TRUE(pChannel->ConfigLog(strGood.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0, 0));
    EXPECT_FALSE(pChannel->ConfigLog(strName.c_str(), LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0, 0));
    EXPECT_TRUE(pChannel->ConfigLog(nullptr, LOG_TYPE_TEXT, LOG_LEVEL_INFO, 0, 0));
    pChannel->SetProperty(0, PROP_PACKAGE_CAPACITY, 9);
    ReleaseDiagChannel(pChannel);
    EXPECT_EQ(pctest::ReadFile(cutPath), before);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"good.log", cutPath.filename().string()}));
    const auto texts = LogTexts(dir / "good.log");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Internal package capacity is set to 9."),
              texts.end());
}

} // namespace
