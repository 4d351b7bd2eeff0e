# SPDX-License-Identifier: Apache-2.0
"""`pip install ./python` into a fresh virtual environment, with nothing from a package
index: the module, its stubs and its libraries come from the wheel the build backend makes
(here from this build's own tree, to keep it quick), and the module talks to the simulator
from there, whatever is on PYTHONPATH or installed system-wide."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = os.environ.get("PC_BUILD_DIR", "")

CHECK = r"""
import importlib.metadata, json, sys, sysconfig
import protochan
host, port = sys.argv[1], int(sys.argv[2])
with protochan.DiagChannel().open_tcp(host, port) as channel:
    answer = channel.request(0x3B, payload=b"venv", timeout=5)
with open("/proc/self/maps") as maps:
    libraries = sorted({line.split()[-1] for line in maps
                        if "libprotochan" in line or "libcommchan" in line
                        or "libpc_threadmsg" in line})
files = [file.name for file in importlib.metadata.files("protochan")]
print(json.dumps({"module": protochan.__file__, "payload": answer.payload.hex(),
                  "site": sysconfig.get_path("platlib"), "libraries": libraries,
                  "license": importlib.metadata.metadata("protochan")["License"],
                  "files": files}))
"""


def _run(command, env=None, timeout=300):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          env=env, timeout=timeout)


def test_pip_installs_the_module_into_a_fresh_virtual_environment(tmp_path, make_sim):
    if not BUILD_DIR:
        pytest.fail("PC_BUILD_DIR must name the build tree (CTest sets it)")
    # The module of a sanitizer build needs its runtime preloaded when it is imported; the
    # packaging (venv, pip, CMake) is done without it.
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    packaging = {k: v for k, v in environment.items()
                 if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS")}
    venv = tmp_path / "venv"
    made = _run([sys.executable, "-m", "venv", venv], env=packaging)
    assert made.returncode == 0, "python3 -m venv needs python3-venv: " + made.stderr
    python = venv / "bin" / "python"
    # The tree's module is for this very interpreter, which the environment is made from.
    installed = _run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir",
                      "--disable-pip-version-check", "--config-settings",
                      f"build-dir={BUILD_DIR}", SOURCE], env=packaging)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    sim = make_sim()
    script = tmp_path / "check.py"
    script.write_text(CHECK)
    checked = _run([python, script, sim.host, sim.port], env=environment, timeout=60)
    assert checked.returncode == 0, checked.stderr
    out = json.loads(checked.stdout)
    site = pathlib.Path(out["site"])
    assert pathlib.Path(out["module"]).parent == site
    assert out["payload"] == b"venv".hex()
    assert (site / "protochan.pyi").is_file()
    # The licence travels with the module, and the notices of the code it carries.
    assert out["license"] == "Apache-2.0"
    assert {"LICENSE", "THIRD-PARTY-NOTICES"} <= set(out["files"]), out["files"]
    # Every library comes from beside the module, none from the build tree or the system.
    assert len(out["libraries"]) == 3, out["libraries"]
    assert all(pathlib.Path(lib).is_relative_to(site / "protochan.libs")
               for lib in out["libraries"]), out["libraries"]
