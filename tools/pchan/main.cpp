// pchan: try a device, the library or a capture in one line. This file only wires the
// commands to the command line.
#include "args.h"
#include "commands.h"
#include "platform.h"
#include "protochan_version.h"

#include <cstdio>
#include <exception>
#include <vector>

int main(int argc, char** argv) {
    using namespace pchan;
    CCommandLine line(
        "pchan: talk to a Diag or BM device, watch it, decode captures, or simulate one",
        "pchan " PROTOCHAN_VERSION_STRING);
    std::vector<Command> commands = {AddDemoCommand(line),   AddDiagCommand(line),
                                     AddBmCommand(line),     AddMonitorCommand(line),
                                     AddDecodeCommand(line), AddSimCommand(line),
                                     AddProxyCommand(line),  AddPortsCommand(line)};
    const int nParsed = line.Parse(argc, argv);
    if (nParsed >= 0)
        return nParsed;
    InstallInterruptHandler();
    try {
        for (const Command& command : commands) {
            if (command.command.Chosen())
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
