#!/usr/bin/env python3
"""Fails when a source file includes a header of a module above its own.

The modules in their order, lowest first: each may include its own headers
and those of the modules below it, with no exception.

Every file in a module's folder is read, whatever its extension, and every
include is resolved as the compiler would find it: a quoted name first
beside the including file, then, like an angle-bracket name, from the
source folder (which is an include path). What resolves to no file under
the source folder is a system or generated header and is not checked. An
include whose name is not written out (a macro) cannot be checked, so it
fails, and so does a folder under the source folder that is not a module.
Usage: check_includes.py [src folder]."""
import os
import re
import sys

ORDER = ["util", "log", "home", "status", "procs", "ipc", "net", "engine", "gui", "main"]
INCLUDE = re.compile(r"^\s*#\s*include\b\s*(.*)$")
LITERAL = re.compile(r'^(?:"([^"]+)"|<([^>]+)>)')


def resolve(src, including_folder, name, quoted):
    """The included file's path relative to `src`, or None when it is not
    a file under `src`."""
    candidates = [os.path.join(including_folder, name)] if quoted else []
    candidates.append(os.path.join(src, name))
    root = os.path.realpath(src)
    for candidate in candidates:
        real = os.path.realpath(candidate)
        if os.path.isfile(real) and os.path.commonpath([root, real]) == root:
            return os.path.relpath(real, root).replace(os.sep, "/")
    return None


def module_of(relative):
    return relative.split("/", 1)[0] if "/" in relative else None


def check_file(src, path, mine):
    found = []
    relative = os.path.relpath(path, src)
    folder = os.path.dirname(path)
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (UnicodeDecodeError, OSError):
        return found  # not a source text
    for number, line in enumerate(lines, 1):
        directive = INCLUDE.match(line)
        if not directive:
            continue
        literal = LITERAL.match(directive.group(1).strip())
        if not literal:
            found.append(f"{relative}:{number}: an include whose file is not written out cannot be checked")
            continue
        quoted = literal.group(1) is not None
        target = resolve(src, folder, literal.group(1) or literal.group(2), quoted)
        if target is None:
            continue
        theirs = module_of(target)
        if theirs not in ORDER:
            continue  # a top-level file, such as the build's configuration
        if ORDER.index(theirs) > ORDER.index(mine):
            found.append(f"{relative}:{number}: {mine} includes {target}, from {theirs} above it")
    return found


def violations(src):
    found = []
    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and entry not in ORDER:
            found.append(f"{entry}/: a folder that is not one of the modules {', '.join(ORDER)}")
    for folder, folders, files in os.walk(src):
        folders.sort()
        relative_folder = os.path.relpath(folder, src)
        mine = relative_folder.split(os.sep, 1)[0]
        if mine not in ORDER:
            continue  # top-level files, or a folder already reported
        for name in sorted(files):
            found += check_file(src, os.path.join(folder, name), mine)
    return found


if __name__ == "__main__":
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    found = violations(src)
    print("\n".join(found) if found else "includes follow the module order")
    sys.exit(1 if found else 0)
