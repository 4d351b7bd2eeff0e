// SPDX-License-Identifier: Apache-2.0
// What pchan's commands share: the options of every command that opens a channel, and the
// multi-package table that the channels and the simulator read.
#include "commands.h"

#include "args.h"
#include "output.h"
#include "platform.h"

#include <cstdlib>
#include <filesystem>

namespace pchan {

void AddCommonOptions(CCommand& command, CommonOptions* pOptions, bool bLog) {
    command.Flag("--json", pOptions->bJson, "one JSON object per line instead of text");
    if (!bLog)
        return;
    command
        .Option("--log-level", pOptions->nLogLevel,
                "turn on the library's trace log: 1 errors ... 5 everything")
        .TypeName("N")
        .Range(0, 5);
    command
        .Option("--log-file", pOptions->logFile,
                "where the trace log goes (default pchan.log in the current folder)")
        .TypeName("FILE");
}

namespace {

constexpr const char* kTypeDefVariable = "PROTOCHAN_TYPE_DEF";

} // namespace

std::string DefaultTypeDefPath() {
    const char* lpszNamed = std::getenv(kTypeDefVariable);
    if (lpszNamed && *lpszNamed)
        return lpszNamed;
    return (ExecutableDir() / "type_def.def").string();
}

std::vector<devsim::TypeDefRow> ReadTypeDef(const std::string& path, const std::string& option) {
    const std::string file = path.empty() ? DefaultTypeDefPath() : path;
    std::vector<devsim::TypeDefRow> rows;
    std::vector<devsim::TypeDefLine> bad;
    std::string why;
    if (!devsim::LoadTypeDef(file, &rows, &why, &bad)) {
        if (!path.empty())
            throw CUsageError("cannot read " + option + " " + path + ": " + why);
        return rows;
    }
    for (const devsim::TypeDefLine& line : bad)
        PrintNote(file + " line " + std::to_string(line.nLine) +
                  " cannot be read; it is skipped: " + line.text);
    return rows;
}

void UseTypeDef(const std::string& path, const std::string& option) {
    ReadTypeDef(path, option);
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    SetEnvironmentValue(kTypeDefVariable, ec ? path : absolute.string());
}

} // namespace pchan
