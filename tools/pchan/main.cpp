// SPDX-License-Identifier: Apache-2.0
// pchan: try a device, the library or a capture in one line. This file only wires the
// commands to the command line.
#include "args.h"
#include "commands.h"
#include "interrupt.h"
#include "output.h"
#include "platform.h"
#include "protochan_version.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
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
    // Known before the parser runs, so that its usage errors are JSON too.
    SetJsonErrors(std::any_of(argv + 1, argv + argc, [](const char* lpszArg) {
        return std::strcmp(lpszArg, "--json") == 0;
    }));
    std::string usageError;
    const int nParsed = line.Parse(argc, argv, &usageError);
    if (nParsed >= 0) {
        if (!usageError.empty())
            PrintError(usageError, true);
        return nParsed;
    }
    InstallInterruptHandler();
    try {
        for (const Command& command : commands) {
            if (command.command.Chosen())
                return command.run();
        }
    } catch (const CUsageError& e) {
        PrintError(e.what(), true);
        return 2;
    } catch (const std::exception& e) {
        PrintError(e.what());
        return 1;
    }
    return 2;
}
