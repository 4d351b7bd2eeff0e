// SPDX-License-Identifier: Apache-2.0
// What the tool tests share: pchan run as a subprocess (its exit code and JSON lines) and
// `pchan sim` in a process of its own.
#ifndef PC_TESTS_TOOLS_PCHANRUN_H
#define PC_TESTS_TOOLS_PCHANRUN_H

#include "childprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace pchantest {

using nlohmann::json;

inline constexpr uint32_t kRunMs = 60000;

inline std::vector<std::string> Args(const std::vector<std::string>& rest) {
    std::vector<std::string> args{PchanPath()};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

inline std::vector<std::string> Args(std::initializer_list<std::string> rest) {
    return Args(std::vector<std::string>(rest));
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every line of the output as JSON; a line that is not JSON fails the test.
inline std::vector<json> JsonLines(const std::string& text) {
    std::vector<json> objects;
    for (const std::string& line : Lines(text)) {
        json object = json::parse(line, nullptr, false);
        EXPECT_FALSE(object.is_discarded()) << "not JSON: " << line;
        if (!object.is_discarded())
            objects.push_back(object);
    }
    return objects;
}

inline std::vector<json> OfKind(const std::vector<json>& objects, const std::string& kind) {
    std::vector<json> out;
    for (const json& object : objects) {
        if (object.value("kind", "") == kind)
            out.push_back(object);
    }
    return out;
}

inline RunResult Pchan(std::vector<std::string> args) {
    return RunProgram(args, kRunMs);
}

// Runs pchan to its end and gives its JSON lines; its exit code must be nExit.
inline std::vector<json> RunJson(const std::vector<std::string>& args, int nExit) {
    const RunResult r = RunProgram(args, kRunMs);
    EXPECT_TRUE(r.bFinished);
    EXPECT_EQ(r.nExitCode, nExit) << r.out << r.err;
    return JsonLines(r.out);
}

// `pchan sim` in its own process; it ends by itself once its sessions are over.
class CSim {
public:
    explicit CSim(std::vector<std::string> extra, int nSessions = 1) {
        std::vector<std::string> args =
            Args({"sim", "--json", "--sessions", std::to_string(nSessions)});
        args.insert(args.end(), extra.begin(), extra.end());
        m_bStarted = m_Child.Start(args);
        std::string line;
        if (m_bStarted && m_Child.WaitLine(&line, kRunMs))
            m_Listening = json::parse(line, nullptr, false);
    }

    bool Ready() const { return m_Listening.is_object() && m_Listening.contains("where"); }
    std::string Tcp() const { return m_Listening.value("where", ""); }
    std::string Path() const { return m_Listening.value("where", ""); }

    // Ends the simulator as Ctrl-C would (on Windows it is killed: its summary is then
    // empty).
    json Stop() {
        m_Child.Interrupt();
#if defined(_WIN32)
        EXPECT_TRUE(m_Child.Wait(kRunMs)) << "the simulator did not end";
        return json();
#else
        return Summary();
#endif
    }

    // Ends it at once, as a board that loses power.
    void Kill() {
        m_Child.Kill();
    }

    // Waits for the simulator's end and gives its summary.
    json Summary() {
        EXPECT_TRUE(m_Child.Wait(kRunMs)) << "the simulator did not end";
        EXPECT_EQ(m_Child.ExitCode(), 0) << m_Child.Stderr();
        auto summaries = OfKind(JsonLines(m_Child.Stdout()), "summary");
        return summaries.empty() ? json() : summaries.back();
    }

private:
    CChildProcess m_Child;
    bool m_bStarted = false;
    json m_Listening;
};

// pchan in its own process while the test goes on, its JSON lines read as they come.
class CRunning {
public:
    explicit CRunning(const std::vector<std::string>& args) { m_bStarted = m_Child.Start(args); }

    bool Started() const { return m_bStarted; }

    // Waits for the next line that is an object of that kind; false at the deadline or when
    // the output ended first.
    bool WaitFor(const std::string& kind, json* pObject = nullptr, uint32_t dwTimeoutMs = kRunMs) {
        std::string line;
        while (m_Child.WaitLine(&line, dwTimeoutMs)) {
            json object = json::parse(line, nullptr, false);
            if (object.is_object() && object.value("kind", "") == kind) {
                if (pObject)
                    *pObject = object;
                return true;
            }
        }
        return false;
    }

    // Waits for the end: its exit code (-1 at the deadline) and all its lines.
    int Finish(std::vector<json>* pObjects = nullptr) {
        if (!m_Child.Wait(kRunMs))
            return -1;
        if (pObjects)
            *pObjects = JsonLines(m_Child.Stdout());
        return m_Child.ExitCode();
    }

    CChildProcess& Child() { return m_Child; }

private:
    CChildProcess m_Child;
    bool m_bStarted = false;
};

} // namespace pchantest

#endif // PC_TESTS_TOOLS_PCHANRUN_H
