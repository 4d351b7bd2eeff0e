// SPDX-License-Identifier: Apache-2.0
// A log object writing into a fresh temporary directory, and helpers to read its files.
#ifndef PC_TESTS_TRACELOG_FIXTURE_H
#define PC_TESTS_TRACELOG_FIXTURE_H

#include "platform/text.h"
#include "protochan/tracelog.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pctest {

// Wide text as the log writes it: the platform's narrow text (UTF-8 on POSIX, the ANSI
// code page on Windows), cut to fit cb bytes with the terminator.
inline std::string Narrow(const std::wstring& strWide, size_t cb = 8192) {
    std::string strOut(cb, '\0');
    strOut.resize(pc::sys::WideToNarrow(strWide.c_str(), strOut.data(), cb));
    return strOut;
}

namespace fs = std::filesystem;

// "_YYYY_MM_DD" of now, as the log puts it into a name.
inline std::string DateSuffix() {
    std::time_t now = std::time(nullptr);
    char sz[16];
    std::strftime(sz, sizeof sz, "_%Y_%m_%d", std::localtime(&now));
    return sz;
}

// The names of the entries of a directory, sorted.
inline std::vector<std::string> ListDir(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether text has the form: '#' stands for a digit, every other character for itself.
// (Not std::regex: GCC 12 warns falsely, -Wmaybe-uninitialized, inside it in optimised builds.)
inline bool MatchesForm(std::string_view text, std::string_view form) {
    if (text.size() != form.size())
        return false;
    for (size_t i = 0; i < form.size(); ++i) {
        const bool bDigit = text[i] >= '0' && text[i] <= '9';
        if (form[i] == '#' ? !bDigit : text[i] != form[i])
            return false;
    }
    return true;
}

// The form of the timestamp at the start of every text line.
constexpr std::string_view kTimestampForm = "[####-##-## ##:##:##:###]";

// Whether a line starts with a timestamp and a space.
inline bool StartsWithTimestamp(const std::string& strLine) {
    return strLine.size() > kTimestampForm.size() &&
           MatchesForm(std::string_view(strLine).substr(0, kTimestampForm.size()),
                       kTimestampForm) &&
           strLine[kTimestampForm.size()] == ' ';
}

// A line's text without its timestamp and the space after it (empty when there is none).
inline std::string TextOf(const std::string& strLine) {
    return StartsWithTimestamp(strLine) ? strLine.substr(26) : std::string();
}

class LogInTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_log.SetOption(LOG_OPTION_DIRECTORY, 3,
                                    reinterpret_cast<uintptr_t>(m_strDir.c_str())));
    }

    fs::path Dir() const { return m_dir.Path(); }
    std::wstring WDir() const { return m_strDir; }
    std::string Read(const std::string& strName) const { return ReadFile(m_dir / strName); }
    std::vector<std::string> Lines(const std::string& strName) const {
        return SplitLines(Read(strName));
    }
    // The texts of a file's lines, timestamps removed.
    std::vector<std::string> Texts(const std::string& strName) const {
        std::vector<std::string> texts;
        for (const auto& line : Lines(strName))
            texts.push_back(TextOf(line));
        return texts;
    }

    TempDir m_dir;
    std::wstring m_strDir = m_dir.Path().wstring();
    CTraceLog m_log;
};

} // namespace pctest

#endif // PC_TESTS_TRACELOG_FIXTURE_H
