// SPDX-License-Identifier: Apache-2.0
// Faults the fuzz targets found, each kept as a case of the normal suite. (The inputs
// themselves are also kept in fuzz/corpus/<target>/ and replayed by the *_corpus tests.)
#include "protochan/tracelog.h"

#include "constants.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::wstring Wide(const fs::path& path) {
    const std::string s = path.string();
    return std::wstring(s.begin(), s.end());
}

std::vector<fs::path> FilesUnder(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec))
            files.push_back(it->path());
    }
    return files;
}

// fuzz_logpath: a relative name ending in a separator ("sub/") named a file inside the
// directory "sub" of the log directory, when one existed, instead of dropping the directory
// part like every other relative name does.
TEST(FuzzRegression, RelativeNameWithTrailingSeparatorStaysInTheLogDirectory) {
    struct Case {
        const wchar_t* lpszName;
        DWORD dwType;
    };
    const Case kCases[] = {
        {L"sub/", LOG_TYPE_TEXT},
        {L"x/sub/", LOG_TYPE_TEXT | LOG_TYPE_DATE_NAME},
        {L"sub//", LOG_TYPE_TEXT},
        {L"sub/", LOG_TYPE_DATA | LOG_TYPE_READ_FILE | LOG_TYPE_WRITE_FILE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << c.dwType);
        pctest::TempDir dir;
        const fs::path logDir = dir.Path() / "Log";
        fs::create_directories(logDir / "sub");
        CTraceLog log;
        const std::wstring strLogDir = Wide(logDir);
        ASSERT_TRUE(
            log.SetOption(LOG_OPTION_DIRECTORY, 3, reinterpret_cast<uintptr_t>(strLogDir.c_str())));
        ASSERT_TRUE(log.Open(c.lpszName, c.dwType, LOG_LEVEL_INFO, 0));
        log.Close();
        const std::vector<fs::path> files = FilesUnder(logDir);
        EXPECT_FALSE(files.empty());
        for (const fs::path& file : files) {
            EXPECT_EQ(file.parent_path(), logDir) << file;
            EXPECT_EQ(file.filename().string().rfind("sub", 0), 0u) << file; // its last part
        }
        EXPECT_TRUE(fs::is_empty(logDir / "sub"));
    }
}

} // namespace
