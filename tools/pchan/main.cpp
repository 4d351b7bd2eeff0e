// pchan: try a device, the library or a capture in one line.
#include "args.h"
#include "commands.h"
#include "platform.h"
#include "protochan_version.h"

#include <cstdio>
#include <exception>
#include <vector>

namespace pchan {

void AddCommonOptions(CLI::App* pApp, CommonOptions* pOptions, bool bLog) {
    pApp->add_flag("--json", pOptions->bJson, "one JSON object per line instead of text");
    if (!bLog)
        return;
    pApp->add_option("--log-level", pOptions->nLogLevel,
                     "turn on the library's trace log: 1 errors ... 5 everything")
        ->type_name("N")
        ->check(CLI::Range(0u, 5u));
    pApp->add_option("--log-file", pOptions->logFile,
                     "where the trace log goes (default pchan.log in the current folder)")
        ->type_name("FILE");
}

} // namespace pchan

int main(int argc, char** argv) {
    using namespace pchan;
    CLI::App app{"pchan: talk to a Diag or BM device, watch it, decode captures, or simulate one"};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "help on every command");
    app.set_version_flag("--version", "pchan " PROTOCHAN_VERSION_STRING);
    std::vector<Command> commands = {
        AddDemoCommand(app),   AddDiagCommand(app), AddBmCommand(app),   AddMonitorCommand(app),
        AddDecodeCommand(app), AddSimCommand(app),  AddPortsCommand(app)};
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::fprintf(stderr, "pchan: %s\n", e.what());
        return 2;
    }
    InstallInterruptHandler();
    try {
        for (const Command& command : commands) {
            if (command.pApp->parsed())
                return command.run();
        }
    } catch (const CUsageError& e) {
        std::fprintf(stderr, "pchan: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pchan: %s\n", e.what());
        return 1;
    }
    return 2;
}
