#!/usr/bin/env python3
"""Fails when a source file includes a header of a module above its own, or
one of gui's files a header of a layer of gui that is not below its own.

The modules in their order, lowest first: each may include its own headers
and those of the modules below it, with no exception. Inside gui the same
holds for its layers, which GUI_LAYERS names with the layers below each: the
bus, the assets and the image coder at its top level; the tray beside the
window, using only those; the window's core (the contract with the frame,
the window's state, actions, poller, theme); platform and a11y over the core,
neither including the other; the views over both; and the entry
(window_main.*), which wires everything together, over all of the window.

Every file in a module's folder is read, whatever its extension, and every
include is resolved as the compiler would find it: a quoted name first
beside the including file, then, like an angle-bracket name, from the
source folder (which is an include path). What resolves to no file under
the source folder is a system or generated header and is not checked. An
include whose name is not written out (a macro) cannot be checked, so it
fails, and so does a folder under the source folder that is not a module
or a folder under gui that is not one of its layers.
Usage: check_includes.py [src folder]."""
import os
import re
import sys

ORDER = ["util", "log", "home", "status", "procs", "ipc", "net", "engine", "gui", "main"]
# Each layer of gui with the layers it may include besides itself.
GUI_LAYERS = {
    "gui": [],
    "gui/tray": ["gui"],
    "gui/window": ["gui"],
    "gui/window/platform": ["gui/window", "gui"],
    "gui/window/a11y": ["gui/window", "gui"],
    "gui/window/views": ["gui/window/platform", "gui/window/a11y", "gui/window", "gui"],
    "gui/window/window_main": ["gui/window/views", "gui/window/platform", "gui/window/a11y", "gui/window", "gui"],
}
ENTRY = "window_main"
ENTRY_LAYER = "gui/window/" + ENTRY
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


def folder_layer(folder):
    """The layer of gui whose files `folder` (gui or a folder under it)
    holds, or None when it is not one of them."""
    parts = folder.split("/")
    if len(parts) == 1:
        return "gui"
    if parts[1] == "tray":
        return "gui/tray"
    if parts[1] != "window":
        return None
    if len(parts) == 2:
        return "gui/window"
    layer = "gui/window/" + parts[2]
    return layer if layer in GUI_LAYERS and layer != ENTRY_LAYER else None


def gui_layer(relative):
    """The layer of gui that holds the file `relative` (a path under gui)."""
    folder, name = relative.rsplit("/", 1)
    if folder == "gui/window" and os.path.splitext(name)[0] == ENTRY:
        return ENTRY_LAYER
    return folder_layer(folder)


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
        elif theirs == mine == "gui":
            my_layer, their_layer = gui_layer(relative.replace(os.sep, "/")), gui_layer(target)
            if my_layer is not None and their_layer not in (my_layer, *GUI_LAYERS[my_layer]):
                found.append(f"{relative}:{number}: {my_layer} includes {target}, from {their_layer}, "
                             "which is not below it")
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
        if mine == "gui" and folder_layer(relative_folder.replace(os.sep, "/")) is None:
            if folder_layer(os.path.dirname(relative_folder).replace(os.sep, "/")) is not None:
                found.append(f"{relative_folder.replace(os.sep, '/')}/: a folder that is not one of gui's layers "
                             f"{', '.join(GUI_LAYERS)}")
            continue  # a folder reported, or one inside it
        for name in sorted(files):
            found += check_file(src, os.path.join(folder, name), mine)
    return found


if __name__ == "__main__":
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    found = violations(src)
    print("\n".join(found) if found else "includes follow the module order")
    sys.exit(1 if found else 0)
