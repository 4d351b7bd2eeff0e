# SPDX-License-Identifier: Apache-2.0
"""The module as `cmake --install` put it under a prefix: it is imported from there, loads
the libraries installed beside it, and runs the example against the simulator.

usage: installed_check.py MODULE_DIR PREFIX EXAMPLE PCHAN
"""

import json
import os
import subprocess
import sys

module_dir, prefix, example, pchan = sys.argv[1:5]
sys.path.insert(0, module_dir)
import protochan  # noqa: E402

assert protochan.__file__.startswith(module_dir), protochan.__file__
with open("/proc/self/maps") as maps:
    loaded = {line.split()[-1] for line in maps if ".so" in line}
for lib in ("libprotochan.so", "libcommchan.so", "libpc_threadmsg.so"):
    paths = [path for path in loaded if lib in path]
    assert paths and all(path.startswith(prefix) for path in paths), (lib, paths)
assert os.path.isfile(os.path.join(module_dir, "protochan.pyi"))

sim = subprocess.Popen(
    [pchan, "sim", "--json", "--sessions", "1"], stdout=subprocess.PIPE, text=True
)
where = json.loads(sim.stdout.readline())["where"]
environment = dict(os.environ, PYTHONPATH=module_dir)
result = subprocess.run(
    [sys.executable, example, "--tcp", where, "--watch", "0"],
    env=environment, capture_output=True, text=True, timeout=60,
)
sim.wait(timeout=60)
print(result.stdout, result.stderr, end="")
assert result.returncode == 0 and result.stdout.startswith("answer: DiagPackage("), result
print(f"protochan {protochan.__version__} from {protochan.__file__}: ok")
