#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""docs/ARCHITECTURE.md against the source: the layer diagram's arrows are exactly the
includes from one folder of ProtocolChannel/Source into another (or into the public
headers), and its file table names exactly the files of each folder.

Usage: architecture_check.py SOURCE_ROOT"""
import pathlib
import re
import sys


def diagram(text):
    block = re.search(r"```mermaid\n(.*?)```", text, re.S)
    if not block:
        sys.exit("no mermaid diagram in docs/ARCHITECTURE.md")
    nodes = dict(re.findall(r"^\s*(\w+)\[\"([^\"]*)\"\]", block.group(1), re.M))
    edges = set(re.findall(r"^\s*(\w+)\s*-->\s*(\w+)\s*$", block.group(1), re.M))
    return nodes, edges


def file_table(text):
    table = {}
    for folder, files in re.findall(r"^\| `(\w+)` \| (.*) \|$", text, re.M):
        table[folder] = set(re.findall(r"`([^`]+)`", files))
    return table


def actual(root):
    source = root / "ProtocolChannel" / "Source"
    public = {p.name for p in (root / "ProtocolChannel" / "Include").glob("*.h")}
    folders = sorted(p.name for p in source.iterdir() if p.is_dir())
    files = {}
    edges = set()
    for folder in folders:
        here = source / folder
        files[folder] = {p.name for p in here.iterdir() if p.suffix in (".h", ".cpp")}
        for path in here.iterdir():
            if path.suffix not in (".h", ".cpp"):
                continue
            for name in re.findall(r'^#include "([^"]+)"', path.read_text(), re.M):
                if "/" in name:
                    target = name.split("/")[0]
                    if target != folder:
                        edges.add((folder, target))
                elif name not in files[folder] and not (here / name).exists():
                    if name in public:
                        edges.add((folder, "include"))
                    else:
                        sys.exit(f"{path}: \"{name}\" is neither beside it nor public")
    return files, edges


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    text = (root / "docs" / "ARCHITECTURE.md").read_text()
    nodes, drawn = diagram(text)
    files, edges = actual(root)
    problems = []
    for a, b in sorted(drawn - edges):
        problems.append(f"the diagram has {a} --> {b}, which no include makes")
    for a, b in sorted(edges - drawn):
        problems.append(f"{a} includes from {b}, which the diagram does not show")
    for node in sorted(set(nodes) - set(files) - {"include"}):
        problems.append(f"the diagram names {node}, which is no folder")
    table = file_table(text)
    for folder in sorted(files):
        listed = table.get(folder, set())
        for name in sorted(files[folder] - listed):
            problems.append(f"{folder}/{name} is not in the table")
        for name in sorted(listed - files[folder]):
            problems.append(f"the table lists {folder}/{name}, which is not there")
    if problems:
        print("docs/ARCHITECTURE.md is out of step with the source:")
        for line in problems:
            print("  " + line)
        return 1
    print(f"docs/ARCHITECTURE.md: {len(drawn)} arrows and "
          f"{sum(len(f) for f in files.values())} files match the source")
    return 0


if __name__ == "__main__":
    sys.exit(main())
