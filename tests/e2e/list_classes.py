#!/usr/bin/env python3
"""Prints "module.Class" for every test class with at least one test in the
end-to-end files named on the command line, one a line, so that the build
registers each class as a test of its own and ctest runs them side by side.
A file that cannot be loaded is printed as its module name alone: run whole,
it then fails and shows why."""
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def cases(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from cases(item)
        else:
            yield item


for path in sys.argv[1:]:
    module = os.path.splitext(os.path.basename(path))[0]
    try:
        suite = unittest.TestLoader().loadTestsFromName(module)
        names = {f"{module}.{type(case).__name__}" for case in cases(suite) if type(case).__module__ == module}
    except Exception:  # noqa: BLE001 - any failure to load is shown by running the module
        names = set()
    print("\n".join(sorted(names)) if names else module)
