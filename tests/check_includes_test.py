"""The include check against small trees, each with one way to reach a
module above."""
import os
import tempfile
import unittest

from check_includes import violations

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")


class IncludeCheckTest(unittest.TestCase):
    def tree(self, files):
        """A source folder holding `files` (path: text), with the headers
        that the cases include."""
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        base = {"util/text.h": "", "log/log.h": "", "ipc/control.h": "", "gui/bus.h": "", "home/paths.h": "",
                "main/desktop.h": ""}
        for path, text in {**base, **files}.items():
            full = os.path.join(root.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return root.name

    def test_includes_from_below_pass(self):
        src = self.tree({
            "gui/tray.cpp": '#include "gui/bus.h"\n#include "util/text.h"\n#include <vector>\n#include "bus.h"\n',
            "ipc/server.cpp": '#include <util/text.h>\n#include "../log/log.h"\n#  include "home/paths.h"\n',
            "build_config.h.in": '#include "home/paths.h"\n',
        })
        self.assertEqual(violations(src), [])

    def test_every_way_up_is_found(self):
        cases = {
            "quoted": ("util/a.cpp", '#include "gui/bus.h"\n'),
            "angle brackets": ("util/a.cpp", "#include <gui/bus.h>\n"),
            "relative": ("util/a.cpp", '#include "../gui/bus.h"\n'),
            "through a folder": ("util/deep/a.cpp", '#include "../../ipc/control.h"\n'),
            "spaced": ("util/a.cpp", '  #   include   <gui/bus.h>  // why\n'),
            "a .hpp": ("util/a.hpp", '#include "gui/bus.h"\n'),
            "an .inc": ("util/a.inc", '#include "gui/bus.h"\n'),
            "an .ipp": ("util/a.ipp", '#include "gui/bus.h"\n'),
            "a file without extension": ("util/table", '#include "gui/bus.h"\n'),
            "the base folder's paths from log": ("log/a.cpp", '#include "home/paths.h"\n'),
            "the agent's desktop steps from the engine": ("engine/a.cpp", '#include "main/desktop.h"\n'),
        }
        for what, (path, text) in cases.items():
            with self.subTest(what):
                found = violations(self.tree({path: text}))
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(path + ":1: "), found)

    def test_a_macro_include_fails(self):
        found = violations(self.tree({"util/a.cpp": "#define HEADER <gui/bus.h>\n#include HEADER\n"}))
        self.assertEqual(len(found), 1, found)
        self.assertIn("util/a.cpp:2: ", found[0])

    def test_a_folder_outside_the_order_fails(self):
        found = violations(self.tree({"extra/a.cpp": '#include "home/paths.h"\n'}))
        self.assertEqual(found, ["extra/: a folder that is not one of the modules " +
                                 "util, log, home, status, procs, ipc, net, engine, gui, main"])

    def test_the_project_passes(self):
        self.assertEqual(violations(SRC), [])


if __name__ == "__main__":
    unittest.main()
