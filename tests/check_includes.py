#!/usr/bin/env python3
"""Fails when a source file includes a header of a module above its own.

The modules in their order, lowest first: each may include its own headers
and those of the modules below it. Two headers of `main` are called from
below and may be included from every module above `log`: the base folder
record with its fixed paths, and the desktop files. Usage:
check_includes.py [src folder]."""
import os
import re
import sys

ORDER = ["util", "log", "status", "procs", "ipc", "net", "engine", "gui", "main"]
OPEN_TO_ALL = {"main/paths.h", "main/desktop.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(relative):
    return relative.split("/", 1)[0]


def violations(src):
    found = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src)
            mine = module_of(relative)
            if mine not in ORDER:
                continue  # generated or top-level files
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    theirs = module_of(target)
                    if theirs not in ORDER:
                        continue
                    if target in OPEN_TO_ALL and ORDER.index(mine) > ORDER.index("log"):
                        continue
                    if ORDER.index(theirs) > ORDER.index(mine):
                        found.append(f"{relative}:{number}: {mine} includes {target}, from {theirs} above it")
    return found


if __name__ == "__main__":
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    found = violations(src)
    print("\n".join(found) if found else "includes follow the module order")
    sys.exit(1 if found else 0)
