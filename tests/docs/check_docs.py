#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The code blocks of README.md and docs/GUIDE.md, run as a reader would run them.

C++ blocks are compiled against the build's headers and libraries, and those that open a
channel run against the build's `pchan sim` (its port in place of 5000); the pchan lines
run against the simulator; the CMake and pkg-config lines build a program against the
tree installed by the install tests (install.consume); the type_def.def sample is read
by the simulator. Every block is named in BLOCKS below with what is done with it, or why
nothing is: a block that is not there fails the check, so a new block must be given its
way to run here. Beside the blocks, API.md's property table and GUIDE.md's event table
must name every property and event of constants.h, and README.md every package that
`make test` installs.

usage: check_docs.py SOURCE_DIR BUILD_DIR PREFIX CXX "CXX_FLAGS" "LINK_FLAGS"
"""

import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

SOURCE, BUILD, PREFIX = (pathlib.Path(arg) for arg in sys.argv[1:4])
CXX, CXX_FLAGS, LINK_FLAGS = sys.argv[4], shlex.split(sys.argv[5]), shlex.split(sys.argv[6])
PCHAN = BUILD / "tools" / "bin" / "pchan"
WORK = pathlib.Path(tempfile.mkdtemp(prefix="docs_"))
failures = []


def fail(message):
    failures.append(message)
    print("FAILED: " + message, flush=True)


def blocks_of(path):
    """(language, lines) of each fenced block and each indented block after a blank line."""
    lines = path.read_text().split("\n")
    found, i = [], 0
    while i < len(lines):
        fence = re.match(r"^(\s*)```(\w*)\s*$", lines[i])
        if fence:
            indent, body, i = fence.group(1), [], i + 1
            while not re.match(r"^\s*```\s*$", lines[i]):
                body.append(lines[i][len(indent):])
                i += 1
            found.append((fence.group(2) or "text", body))
        elif lines[i].startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            body = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            indent = min(len(line) - len(line.lstrip()) for line in body if line.strip())
            found.append(("indented", [line[indent:] for line in body]))
            continue
        i += 1
    return found


def run(command, timeout=60, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)


class Sim:
    """pchan sim with the given arguments, in its own process."""

    def __init__(self, *args, cwd=None):
        self.process = subprocess.Popen([str(PCHAN), "sim", "--json", *args], cwd=cwd,
                                        stdout=subprocess.PIPE, text=True)
        self.listening = json.loads(self.process.stdout.readline())
        self.where = self.listening["where"]

    @property
    def port(self):
        return self.where.rsplit(":", 1)[1]

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.communicate(timeout=30)


def compile_snippet(name, body, libs=None):
    """A block of statements as the body of main(), built against the build tree."""
    source = WORK / f"{name}.cpp"
    source.write_text('#include "protochan.h"\n\nint main() {\n' + "\n".join(body) +
                      "\n    return 0;\n}\n")
    exe = WORK / name
    libdir = BUILD / "bin"
    built = run([CXX, "-std=c++11", *CXX_FLAGS, f"-I{SOURCE / 'ProtocolChannel' / 'Include'}",
                 str(source), "-o", str(exe), f"-L{libdir}", "-lprotochan",
                 f"-Wl,-rpath,{libdir}", *LINK_FLAGS], timeout=120)
    if built.returncode != 0:
        fail(f"{name}: does not compile:\n{built.stderr}")
        return None
    return exe


def with_port(body, port):
    return [line.replace("5000", port) for line in body]


# ---- what is done with each block -----------------------------------------------------

def skip(reason):
    return lambda name, body: print(f"  skipped: {reason}")


def cpp_opening_a_channel(name, body):
    sim = Sim("--sessions", "1")
    try:
        exe = compile_snippet(name, with_port(body, sim.port))
        if exe:
            ran = run([str(exe)])
            if ran.returncode != 0:
                fail(f"{name}: exits with {ran.returncode}: {ran.stderr}")
    finally:
        sim.stop()
    if sim.process.returncode != 0:
        fail(f"{name}: the simulator ended with {sim.process.returncode}")


def cpp_compiled(name, body):
    compile_snippet(name, body)


def pchan_lines(name, body):
    """The README's pchan lines, each as a user types it, in one folder."""
    folder = WORK / name
    folder.mkdir()
    background = []
    tcp_port, pty_path = None, None
    for line in body:
        command = line.split("#", 1)[0].strip()
        if not command:
            continue
        words = shlex.split(command.rstrip("&"))
        assert words[0] == "pchan", line
        words[0] = str(PCHAN)
        if words[1] == "sim":
            # Where the doc picks a port, the system picks one here.
            words = ["0" if w in ("5000", "7000") else w for w in words]
            sim = Sim(*words[2:], cwd=folder)
            background.append(sim)
            if "--pty" in words:
                pty_path = sim.where
            else:
                tcp_port = sim.port
            continue
        words = [w.replace("5000", tcp_port or "5000") for w in words]
        if pty_path:
            words = [re.sub(r"^/dev/pts/\d+$", pty_path, w) for w in words]
        if words[1] == "proxy":
            # It runs until Ctrl-C: a request goes through it first, so that its capture holds
            # an exchange for the replay after it.
            words = ["0" if w == "6000" else w for w in words]
            proxy = subprocess.Popen(words + ["--json"], cwd=folder, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            listening = json.loads(proxy.stdout.readline())
            through = run([str(PCHAN), "diag", "--tcp", listening["where"], "--type", "0x3B"])
            proxy.send_signal(signal.SIGINT)
            out, err = proxy.communicate(timeout=30)
            if proxy.returncode != 0 or through.returncode != 0:
                fail(f"{line}: exit {proxy.returncode}: {err}; through it: {through.stderr}")
            print(f"  ran: {command}")
            continue
        if words[1] == "monitor":
            # It runs until Ctrl-C: given once it has said what it watches.
            monitor = subprocess.Popen(words, cwd=folder, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            first = monitor.stderr.readline()
            monitor.send_signal(signal.SIGINT)
            out, err = monitor.communicate(timeout=30)
            if monitor.returncode != 0 or "monitoring" not in first:
                fail(f"{line}: exit {monitor.returncode}: {first}{err}")
            continue
        ran = run(words, cwd=folder)
        if ran.returncode != 0:
            fail(f"{line}: exit {ran.returncode}: {ran.stderr}")
        print(f"  ran: {command}")
    for sim in background:
        sim.stop()


def cmake_block(name, body):
    """find_package against the installed tree, as the block says."""
    project = WORK / name
    project.mkdir()
    (project / "my_tool.cpp").write_text(
        '#include "protochan.h"\nint main() {\n    IProtocolChannel* p = nullptr;\n'
        "    return CreateDiagChannel(&p) && p && (ReleaseDiagChannel(p), true) ? 0 : 1;\n}\n")
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.16)\nproject(my_tool CXX)\n"
        "add_executable(my_tool my_tool.cpp)\n" + "\n".join(body) + "\n")
    configured = run(["cmake", "-S", str(project), "-B", str(project / "build"),
                      f"-DCMAKE_PREFIX_PATH={PREFIX}", f"-DCMAKE_CXX_COMPILER={CXX}",
                      f"-DCMAKE_CXX_FLAGS={' '.join(CXX_FLAGS)}",
                      f"-DCMAKE_EXE_LINKER_FLAGS={' '.join(LINK_FLAGS)}"], timeout=120)
    built = configured.returncode == 0 and run(
        ["cmake", "--build", str(project / "build")], timeout=120).returncode == 0
    if not built:
        fail(f"{name}: find_package does not build against {PREFIX}: {configured.stderr}")
        return
    ran = run([str(project / "build" / "my_tool")])
    if ran.returncode != 0:
        fail(f"{name}: the program exits with {ran.returncode}: {ran.stderr}")


GUIDE_PROGRAM = []  # the first program of GUIDE.md, which the pkg-config lines build


def pkg_config_lines(name, body):
    """The compiler line as written, with the GUIDE's first program as my_tool.cpp, built
    against the installed tree with nothing else than the block's own words; the program
    then runs against the simulator from that tree."""
    folder = WORK / name
    folder.mkdir()
    sim = Sim("--sessions", "1")
    try:
        (folder / "my_tool.cpp").write_text(
            '#include "protochan.h"\n\nint main() {\n' +
            "\n".join(with_port(GUIDE_PROGRAM, sim.port)) + "\n    return 0;\n}\n")
        # A packaging tree installs into a multiarch folder (lib/x86_64-linux-gnu).
        libdir = next(PREFIX.glob("lib*/**/pkgconfig/protochan.pc")).parent.parent
        script = "\n".join(body).replace("/opt/protochan/lib", str(libdir))
        script = script.replace("/opt/protochan", str(PREFIX))
        environment = dict(os.environ, CXXFLAGS=" ".join(CXX_FLAGS))
        if "PKG_CONFIG_PATH" not in script:
            # The first line is for a prefix the loader knows: tell both where this one is.
            environment["PKG_CONFIG_PATH"] = str(libdir / "pkgconfig")
            environment["LD_LIBRARY_PATH"] = str(libdir)
        script = re.sub(r"^c\+\+ ", f"{CXX} {' '.join(map(shlex.quote, CXX_FLAGS))} ", script,
                        flags=re.M)
        script += " " + " ".join(map(shlex.quote, LINK_FLAGS))
        built = run(["bash", "-euc", script], cwd=folder, env=environment, timeout=120)
        if built.returncode != 0:
            fail(f"{name}: {body[0]}: {built.stderr}")
            return
        ran = run([str(folder / "my_tool")], env=environment)
        if ran.returncode != 0:
            fail(f"{name}: my_tool exits with {ran.returncode}: {ran.stderr}")
        loads = run(["ldd", str(folder / "my_tool")], env=environment).stdout
        if not re.search(r"libprotochan\.so\.\d+ => " + re.escape(str(PREFIX)), loads):
            fail(f"{name}: my_tool does not load the installed library:\n{loads}")
    finally:
        sim.stop()


def type_def_sample(name, body):
    table = WORK / "type_def.def"
    table.write_text("\n".join(body) + "\n")
    sim = Sim("--type-def", str(table))
    sim.stop()
    rows = sum(1 for line in body if line.startswith("type="))
    if sim.listening.get("multi_types") != rows:
        fail(f"{name}: the simulator reads {sim.listening.get('multi_types')} types, not {rows}")


BLOCKS = {
    "README.md": [
        ("make demo", skip("the build's own targets")),
        ("make asan", skip("the build's own targets")),
        ("pchan sim --tcp 5000 &", pchan_lines),
        ("make install PREFIX=/opt/protochan", skip("installs the release build; install.consume installs")),
        ("find_package(ProtocolChannel", cmake_block),
        ("IProtocolChannel* pChannel = nullptr;", cpp_opening_a_channel),
    ],
    "docs/GUIDE.md": [
        ("make install PREFIX=/opt/protochan", skip("installs the release build; install.consume installs")),
        ("find_package(ProtocolChannel", cmake_block),
        ("c++ my_tool.cpp $(pkg-config", pkg_config_lines),
        ("export PKG_CONFIG_PATH=/opt/protochan", pkg_config_lines),
        ("IProtocolChannel* pChannel = nullptr;", cpp_opening_a_channel),
        ("IProtocolChannel* pBm = nullptr;", cpp_compiled),
        ("# type_def.def:", type_def_sample),
        ("Open of socket", skip("lines of a log, not a command")),
        ("[Log]", skip("an ini file; the log tests read one")),
    ],
}


def check_tables():
    """API.md's property table names every channel property of constants.h, GUIDE.md's event
    table every event code, each with its number."""
    constants = (SOURCE / "ProtocolChannel" / "Include" / "constants.h").read_text()
    for doc, prefix in (("docs/API.md", "PROP_"), ("docs/GUIDE.md", "CHANNEL_EVENT_")):
        text = (SOURCE / doc).read_text()
        rows = {name: value for value, name in re.findall(
            r"^\| (\w+) \| `(" + prefix + r"\w+)` \|", text, re.M)}
        for name, value in re.findall(r"#define (" + prefix + r"\w+) (\w+)", constants):
            if rows.get(name) is None:
                fail(f"{doc} has no table row for {name} ({value})")
            elif int(rows[name], 0) != int(value, 0):
                fail(f"{doc} gives {name} the number {rows[name]}, constants.h {value}")


# How README.md names each package that `.ci/install-deps.sh linux` installs.
README_NAMES = {
    "cmake": "cmake", "ninja-build": "ninja-build", "g++": "g++", "googletest": "GoogleTest",
    "libgtest-dev": "GoogleTest", "libgmock-dev": "GoogleTest",
    "libbenchmark-dev": "Google Benchmark", "pkg-config": "pkg-config",
    "libcli11-dev": "CLI11", "nlohmann-json3-dev": "nlohmann json", "libpcap-dev": "libpcap",
    "tshark": "tshark", "pybind11-dev": "pybind11", "python3-dev": "Python 3",
    "python3-venv": "venv", "python3-pytest": "pytest",
}


def check_dependency_list():
    """The README's list of what `make test` installs is the list the script installs."""
    listed = run([str(SOURCE / ".ci" / "install-deps.sh"), "--list", "linux"]).stdout.split()
    readme = " ".join((SOURCE / "README.md").read_text().split())
    said = readme[readme.find("`make test` installs"):][:600]
    for package in listed:
        name = README_NAMES.get(package)
        if name is None:
            fail(f"install-deps.sh installs {package}: name it in README.md and in README_NAMES")
        elif name not in said:
            fail(f"README.md does not say that `make test` installs {package} ({name})")
    # And nothing it no longer installs.
    installed = {README_NAMES.get(package) for package in listed}
    for package, name in README_NAMES.items():
        if name not in installed and name in said:
            fail(f"README.md says that `make test` installs {name}, which it does not")


def main():
    check_tables()
    check_dependency_list()
    for doc, expected in BLOCKS.items():
        found = blocks_of(SOURCE / doc)
        if doc == "docs/GUIDE.md":
            GUIDE_PROGRAM[:] = next(body for lang, body in found
                                    if lang == "cpp" and body[0].startswith("IProtocolChannel* pChannel"))
        if len(found) != len(expected):
            fail(f"{doc} has {len(found)} code blocks, this check knows {len(expected)}: "
                 "give each new one its way to run in BLOCKS")
        for index, ((lang, body), (start, handle)) in enumerate(zip(found, expected)):
            name = f"{pathlib.Path(doc).stem}_{index + 1}"
            first = body[0].strip()
            print(f"{doc} block {index + 1} ({lang}): {first}", flush=True)
            if not first.startswith(start):
                fail(f"{doc} block {index + 1} starts '{first}', not '{start}'")
                continue
            handle(name, body)
    if failures:
        print(f"{len(failures)} checks failed; their files are in {WORK}")
        return 1
    shutil.rmtree(WORK, ignore_errors=True)
    print("every block of README.md and docs/GUIDE.md ran or was given its reason")
    return 0


if __name__ == "__main__":
    sys.exit(main())
