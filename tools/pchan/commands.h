// pchan's commands: each adds its subcommand and options to the application and says
// what runs when it was chosen. A runner returns the exit code: 0 success, 1 failure;
// usage errors throw CUsageError (exit code 2).
#ifndef PCHAN_COMMANDS_H
#define PCHAN_COMMANDS_H

#include "cli.h"

#include <functional>
#include <string>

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

} // namespace pchan

#endif // PCHAN_COMMANDS_H
