// pchan's commands: each adds its subcommand and options to the application and says
// what runs when it was chosen. A runner returns the exit code: 0 success, 1 failure;
// usage errors throw CUsageError (exit code 2).
#ifndef PCHAN_COMMANDS_H
#define PCHAN_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace pchan {

using Runner = std::function<int()>;

struct Command {
    CLI::App* pApp;
    Runner run;
};

// Options that every command that opens a channel shares.
struct CommonOptions {
    bool bJson = false;
    unsigned nLogLevel = 0;
    std::string logFile;
};

Command AddDiagCommand(CLI::App& app);
Command AddBmCommand(CLI::App& app);
Command AddMonitorCommand(CLI::App& app);
Command AddDecodeCommand(CLI::App& app);
Command AddSimCommand(CLI::App& app);
Command AddDemoCommand(CLI::App& app);
Command AddPortsCommand(CLI::App& app);

// --json, --log-level, --log-file on a subcommand.
void AddCommonOptions(CLI::App* pApp, CommonOptions* pOptions, bool bLog);

} // namespace pchan

#endif // PCHAN_COMMANDS_H
