// The channel's log settings come from the ini file beside the module (here the test
// program itself, which links the library statically): one sequential walk through ini
// contents, since every case uses the same file.
#include "platform/path.h"
#include "protochan.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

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

} // namespace
