// The one translation unit that includes CLI11.
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace pchan {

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
    return CCommand(m_pApp->add_subcommand(name, description));
}

int CCommandLine::Parse(int argc, char** argv) {
    try {
        m_pApp->parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return m_pApp->exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return m_pApp->exit(e);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return m_pApp->exit(e);
        std::fprintf(stderr, "pchan: %s\n", e.what());
        return 2;
    }
    return -1;
}

} // namespace pchan
