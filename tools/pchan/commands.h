// SPDX-License-Identifier: Apache-2.0
// pchan's commands: each adds its subcommand and options to the application and says
// what runs when it was chosen. A runner returns the exit code: 0 success, 1 failure;
// usage errors throw CUsageError (exit code 2).
#ifndef PCHAN_COMMANDS_H
#define PCHAN_COMMANDS_H

#include "cli.h"

#include "typedef.h"

#include <functional>
#include <string>
#include <vector>

namespace pchan {

using Runner = std::function<int()>;

struct Command {
    CCommand command;
    Runner run;
};

// Options that every command that opens a channel shares.
struct CommonOptions {
    bool bJson = false;
    unsigned nLogLevel = 0;
    std::string logFile;
};

Command AddDiagCommand(CCommandLine& line);
Command AddBmCommand(CCommandLine& line);
Command AddMonitorCommand(CCommandLine& line);
Command AddDecodeCommand(CCommandLine& line);
Command AddSimCommand(CCommandLine& line);
Command AddDemoCommand(CCommandLine& line);
Command AddPortsCommand(CCommandLine& line);
Command AddProxyCommand(CCommandLine& line);

// --json, --log-level, --log-file on a subcommand.
void AddCommonOptions(CCommand& command, CommonOptions* pOptions, bool bLog);

// The multi-package table the Diag channels of this process read: the file that
// PROTOCHAN_TYPE_DEF names, else type_def.def beside pchan.
std::string DefaultTypeDefPath();
// The table in path (given with option, or "" for the default one). A file that cannot be
// read is a usage error when it was given, an empty table otherwise; each line that does
// not read is told in a note (the channel skips it too).
std::vector<devsim::TypeDefRow> ReadTypeDef(const std::string& path, const std::string& option);
// The table of every Diag channel made from now on (pchan diag --type-def FILE): checked as
// ReadTypeDef does, and named to the library through PROTOCHAN_TYPE_DEF.
void UseTypeDef(const std::string& path, const std::string& option);

} // namespace pchan

#endif // PCHAN_COMMANDS_H
