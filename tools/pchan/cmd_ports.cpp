// SPDX-License-Identifier: Apache-2.0
// pchan ports: the serial ports this machine has.
#include "commands.h"
#include "output.h"
#include "ports.h"

#include <memory>

namespace pchan {

namespace {

struct PortsArgs {
    CommonOptions common;
    std::string root;
};

int RunPorts(const PortsArgs& args) {
    const std::vector<PortInfo> ports = ListPorts(args.root);
    for (const PortInfo& port : ports) {
        if (args.common.bJson) {
            PrintJson({{"kind", "port"},
                       {"device", port.device},
                       {"links", port.links},
                       {"driver", port.driver},
                       {"description", port.description},
                       {"hwid", port.hardwareId}});
            continue;
        }
        std::string line = port.device;
        if (!port.description.empty())
            line += "  " + port.description;
        if (!port.hardwareId.empty())
            line += "  [" + port.hardwareId + "]";
        if (!port.driver.empty())
            line += "  driver " + port.driver;
        PrintLine(line);
        for (const std::string& link : port.links)
            PrintLine("    " + link);
    }
    if (args.common.bJson)
        PrintJson({{"kind", "summary"}, {"ports", ports.size()}});
    else if (ports.empty())
        PrintLine("no serial ports found");
    return 0;
}

} // namespace

Command AddPortsCommand(CCommandLine& line) {
    auto args = std::make_shared<PortsArgs>();
    CCommand command = line.AddCommand("ports", "list the serial ports of this machine");
    AddCommonOptions(command, &args->common, false);
    // A stand-in for "/" (with dev/ and sys/ below it), for the tests.
    command.Option("--root", args->root).Hidden();
    return Command{command, [args] { return RunPorts(*args); }};
}

} // namespace pchan
