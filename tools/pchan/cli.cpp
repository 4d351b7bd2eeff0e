// SPDX-License-Identifier: Apache-2.0
// The one translation unit that includes CLI11.
#include "cli.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <vector>

namespace pchan {

namespace {

std::vector<const CLI::App*> AllCommands(const CLI::App& app) {
    return app.get_subcommands([](const CLI::App*) { return true; });
}

} // namespace

COption& COption::TypeName(const std::string& name) {
    m_pOption->type_name(name);
    return *this;
}

COption& COption::Required() {
    m_pOption->required();
    return *this;
}

COption& COption::Hidden() {
    m_pOption->group("");
    return *this;
}

COption& COption::Range(unsigned nMin, unsigned nMax) {
    m_pOption->check(CLI::Range(nMin, nMax));
    return *this;
}

COption& COption::Excludes(const COption& other) {
    m_pOption->excludes(other.m_pOption);
    return *this;
}

COption CCommand::Option(const std::string& name, std::string& value, const std::string& help) {
    return COption(m_pApp->add_option(name, value, help));
}

COption CCommand::Option(const std::string& name, unsigned& value, const std::string& help) {
    return COption(m_pApp->add_option(name, value, help));
}

COption CCommand::Option(const std::string& name, std::vector<std::string>& values,
                         const std::string& help) {
    return COption(m_pApp->add_option(name, values, help)->expected(1)->take_all());
}

COption CCommand::Flag(const std::string& name, bool& value, const std::string& help) {
    return COption(m_pApp->add_flag(name, value, help));
}

bool CCommand::Chosen() const {
    return m_pApp->parsed();
}

CCommandLine::CCommandLine(const std::string& description, const std::string& version)
    : m_pApp(std::make_unique<CLI::App>(description)) {
    m_pApp->require_subcommand(1);
    m_pApp->set_help_all_flag("--help-all", "help on every command");
    m_pApp->set_version_flag("--version", version);
}

CCommandLine::~CCommandLine() = default;

CCommand CCommandLine::AddCommand(const std::string& name, const std::string& description) {
    CLI::App* pCommand = m_pApp->add_subcommand(name, description);
    pCommand->group("Commands");
    return CCommand(pCommand);
}

std::string CCommandLine::CommandList(const char* lpszLastJoin) const {
    const std::vector<const CLI::App*> commands = AllCommands(*m_pApp);
    std::string list;
    for (size_t i = 0; i < commands.size(); ++i) {
        if (i != 0)
            list += i + 1 == commands.size() ? lpszLastJoin : ", ";
        list += commands[i]->get_name();
    }
    return list;
}

std::string CCommandLine::NoCommand() const {
    return "give a command: " + CommandList(" or ") + " (pchan --help says what each does)";
}

std::string CCommandLine::CheckCommandWord(int argc, char** argv) const {
    if (argc < 2)
        return NoCommand();
    const std::string word = argv[1];
    if (word.empty() || word[0] == '-')
        return std::string(); // --help, --version: the parser's
    for (const CLI::App* pCommand : AllCommands(*m_pApp))
        if (pCommand->check_name(word))
            return std::string();
    return "unknown command '" + word + "'; the commands are " + CommandList(" and ");
}

int CCommandLine::Parse(int argc, char** argv, std::string* pError) {
    // The overview gets a narrow first column, so each command takes one line; the
    // commands keep the formatter they were made with.
    auto pOverview = std::make_shared<CLI::Formatter>();
    pOverview->column_width(14);
    pOverview->label("SUBCOMMAND", "COMMAND");
    m_pApp->formatter(pOverview);
    m_pApp->name("pchan");

    *pError = CheckCommandWord(argc, argv);
    if (!pError->empty())
        return 2;
    try {
        m_pApp->parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return m_pApp->exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return m_pApp->exit(e);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return m_pApp->exit(e);
        // What the user typed wrong comes first, before what the typo left missing.
        const std::vector<std::string> extras = m_pApp->remaining(true);
        const std::vector<CLI::App*> chosen = m_pApp->get_subcommands();
        const std::string where =
            chosen.empty() ? std::string("pchan") : "pchan " + chosen.front()->get_name();
        if (!extras.empty()) {
            const std::string& extra = extras.front();
            if (!extra.empty() && extra[0] == '-')
                *pError = "unknown option '" + extra.substr(0, extra.find('=')) + "' for " + where +
                          " (" + where + " --help lists its options)";
            else
                *pError = "unexpected argument '" + extra + "' for " + where;
        } else if (chosen.empty()) {
            *pError = NoCommand();
        } else {
            *pError = e.what();
        }
        return 2;
    }
    return -1;
}

} // namespace pchan
