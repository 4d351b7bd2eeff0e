// SPDX-License-Identifier: Apache-2.0
// pchan's command line: each command declares its options and where their values go
// through these small wrappers, and only cli.cpp includes the parser, whose header costs
// seconds in every file that includes it.
#ifndef PCHAN_CLI_H
#define PCHAN_CLI_H

#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace pchan {

// One declared option; the setters return it for chaining.
class COption {
public:
    explicit COption(CLI::Option* pOption) : m_pOption(pOption) {}
    COption& TypeName(const std::string& name);
    COption& Required();
    // Left out of the help (an option for the tests).
    COption& Hidden();
    // A value outside [nMin, nMax] is a usage error.
    COption& Range(unsigned nMin, unsigned nMax);
    // Giving both is a usage error.
    COption& Excludes(const COption& other);

private:
    CLI::Option* m_pOption;
};

// One subcommand. A name without leading dashes is a positional argument; "-v,--verbose"
// names an option with a short and a long name.
class CCommand {
public:
    explicit CCommand(CLI::App* pApp) : m_pApp(pApp) {}
    COption Option(const std::string& name, std::string& value, const std::string& help = {});
    COption Option(const std::string& name, unsigned& value, const std::string& help);
    // An option that may be given more than once; each value in order.
    COption Option(const std::string& name, std::vector<std::string>& values,
                   const std::string& help);
    COption Flag(const std::string& name, bool& value, const std::string& help);
    // True when this command was chosen on the command line.
    bool Chosen() const;

private:
    CLI::App* m_pApp;
};

class CCommandLine {
public:
    CCommandLine(const std::string& description, const std::string& version);
    ~CCommandLine();
    CCommandLine(const CCommandLine&) = delete;
    CCommandLine& operator=(const CCommandLine&) = delete;

    CCommand AddCommand(const std::string& name, const std::string& description);
    // -1 when the arguments are good; 0 after --help or --version (printed); 2 after a
    // usage error, which *pError says in one line for the caller to report.
    int Parse(int argc, char** argv, std::string* pError);

private:
    // "unknown command 'frob': ...", or empty when the first word names a command.
    std::string CheckCommandWord(int argc, char** argv) const;
    std::string CommandList(const char* lpszLastJoin) const;
    std::string NoCommand() const;

    std::unique_ptr<CLI::App> m_pApp;
};

} // namespace pchan

#endif // PCHAN_CLI_H
