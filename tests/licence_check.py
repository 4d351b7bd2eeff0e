#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every source file of the tree says its licence in its first lines, and the tree carries
the licence text: usage: licence_check.py SOURCE_DIR"""

import pathlib
import sys

TAG = "SPDX-License-Identifier: Apache-2.0"
SOURCES = (".h", ".cpp", ".py", ".pyi", ".sh", ".cmake", ".lua", ".map", ".in", ".toml")
NAMED = ("CMakeLists.txt", "Makefile", "run", "tsan.supp", ".clang-format", ".gitignore")
# Data, not source: corpora, captures and the package files Debian reads as they are.
SKIPPED = ("build", ".git", "fuzz/corpus", "tests/data", "cmake/debian")

root = pathlib.Path(sys.argv[1])
missing = []
for path in sorted(root.rglob("*")):
    relative = path.relative_to(root).as_posix()
    if not path.is_file() or any(relative == s or relative.startswith(s + "/")
                                 for s in SKIPPED):
        continue
    if path.suffix in SOURCES or path.name in NAMED:
        head = path.read_text(errors="replace").split("\n", 3)[:3]
        if not any(TAG in line for line in head):
            missing.append(relative)
if "Apache License" not in (root / "LICENSE").read_text():
    missing.append("LICENSE (the licence text)")
for name in missing:
    print(f"no licence line: {name}")
sys.exit(1 if missing else 0)
