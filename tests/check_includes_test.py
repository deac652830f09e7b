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
                "main/desktop.h": "", "gui/tray/tray.h": "", "gui/window/frame_io.h": "",
                "gui/window/platform/shell.h": "", "gui/window/a11y/a11y_bridge.h": "",
                "gui/window/views/widgets.h": "", "gui/window/window_main.h": ""}
        for path, text in {**base, **files}.items():
            full = os.path.join(root.name, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return root.name

    def assert_each_found_once(self, cases):
        """Each case (what: (path, text)) alone in a tree is one violation, at
        its first line."""
        for what, (path, text) in cases.items():
            with self.subTest(what):
                found = violations(self.tree({path: text}))
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(path + ":1: "), found)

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
        self.assert_each_found_once(cases)

    def test_gui_layers_include_from_below(self):
        src = self.tree({
            "gui/image_codec.cpp": '#include "gui/bus.h"\n',
            "gui/tray/tray_icon.cpp": '#include "gui/bus.h"\n#include "tray.h"\n',
            "gui/window/poller.h": '#include "gui/window/frame_io.h"\n#include "gui/bus.h"\n',
            "gui/window/platform/shell.cpp": '#include "shell.h"\n#include "../frame_io.h"\n',
            "gui/window/a11y/a11y_tree.h": '#include "gui/window/frame_io.h"\n#include "a11y_bridge.h"\n',
            "gui/window/views/frame.cpp": '#include "gui/window/platform/shell.h"\n'
                                          '#include "gui/window/a11y/a11y_bridge.h"\n#include "widgets.h"\n',
            "gui/window/window_main.cpp": '#include "gui/window/window_main.h"\n'
                                          '#include "gui/window/views/widgets.h"\n#include "gui/bus.h"\n',
            "main/app.cpp": '#include "gui/window/window_main.h"\n#include "gui/tray/tray.h"\n',
        })
        self.assertEqual(violations(src), [])

    def test_every_way_up_inside_gui_is_found(self):
        cases = {
            "the bus to the tray": ("gui/bus.cpp", '#include "gui/tray/tray.h"\n'),
            "the image coder to the window's contract": ("gui/image_codec.h", '#include "gui/window/frame_io.h"\n'),
            "the tray to the window": ("gui/tray/tray_icon.cpp", '#include "gui/window/frame_io.h"\n'),
            "the window to the tray": ("gui/window/poller.cpp", '#include "gui/tray/tray.h"\n'),
            "the core to platform": ("gui/window/window_app.h", '#include "gui/window/platform/shell.h"\n'),
            "the core to a11y": ("gui/window/window_app.h", '#include "gui/window/a11y/a11y_bridge.h"\n'),
            "the core to views": ("gui/window/window_app.h", '#include "views/widgets.h"\n'),
            "the core to the entry": ("gui/window/poller.cpp", '#include "gui/window/window_main.h"\n'),
            "platform to a11y": ("gui/window/platform/shell.h", '#include "gui/window/a11y/a11y_bridge.h"\n'),
            "a11y to platform": ("gui/window/a11y/a11y_bus.cpp", '#include "../platform/shell.h"\n'),
            "platform to views": ("gui/window/platform/shell.h", '#include "gui/window/views/widgets.h"\n'),
            "a11y to views": ("gui/window/a11y/a11y_tree.h", '#include "gui/window/views/widgets.h"\n'),
            "views to the entry": ("gui/window/views/frame.cpp", '#include "gui/window/window_main.h"\n'),
            "a folder in views to the entry": ("gui/window/views/deep/a.cpp", '#include "../../window_main.h"\n'),
            "the entry to the tray": ("gui/window/window_main.cpp", '#include "gui/tray/tray.h"\n'),
        }
        self.assert_each_found_once(cases)

    def test_a_folder_outside_gui_s_layers_fails(self):
        for folder in ["gui/mod", "gui/window/extra", "gui/window/window_main"]:
            with self.subTest(folder):
                found = violations(self.tree({folder + "/a.cpp": '#include "gui/bus.h"\n',
                                              folder + "/deeper/b.cpp": '#include "gui/bus.h"\n'}))
                self.assertEqual(len(found), 1, found)
                self.assertTrue(found[0].startswith(folder + "/: a folder that is not one of gui's layers"), found)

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
