"""The agent's tray in a real StatusNotifierItem host: lxqt-panel with its
status notifier plugin, under Xvfb, on a private session bus (the panel owns
the watcher). The icon shows in the panel, a click opens the panel window,
the menu quits, and a panel that restarts shows the icon again."""
import os
import shutil
import struct
import subprocess
import time

from harness import scaled, wait_until, window_children
from tray_support import BusError, TrayTestCase

PANEL_CONFIG = """[General]
__userfile__=true
panels=panel1

[panel1]
plugins=statusnotifier
position=Top
panelSize=32
iconSize=22

[statusnotifier]
type=statusnotifier
"""
WIDTH, HEIGHT = 480, 96


class Screen:
    """Xvfb's screen, read from the frame buffer file it keeps (XWD)."""

    def __init__(self, path):
        self.path = path

    def pixels(self):
        """Rows of (r, g, b)."""
        with open(self.path, "rb") as f:
            data = f.read()
        header = struct.unpack(">25I", data[:100])
        size, width, height, order, bpp, stride, ncolours = (header[0], header[4], header[5], header[7],
                                                             header[11], header[12], header[19])
        assert bpp == 32 and order == 0, header
        at = size + 12 * ncolours
        rows = []
        for y in range(height):
            line = data[at + y * stride:at + y * stride + width * 4]
            rows.append([(line[i + 2], line[i + 1], line[i]) for i in range(0, width * 4, 4)])
        return rows


def changed_box(before, after, rows):
    """The bounding box (x0, y0, x1, y1) of the pixels that differ in the first `rows` rows."""
    points = [(x, y) for y in range(rows) for x in range(len(before[y])) if before[y][x] != after[y][x]]
    if not points:
        return None
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return min(xs), min(ys), max(xs), max(ys)


def amber(pixel):
    r, g, b = pixel
    return r > 200 and 110 < g < 210 and b < 90


class RealHostTest(TrayTestCase):
    def setUp(self):
        super().setUp()
        for program in ("lxqt-panel", "Xvfb", "xdotool"):
            self.assertTrue(shutil.which(program), "%s is not installed (tools/bootstrap installs it)" % program)
        fb = os.path.join(self.root, "fb")
        os.makedirs(fb)
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-fbdir", fb, "-screen", "0",
                                      "%dx%dx24" % (WIDTH, HEIGHT), "-nolisten", "tcp"],
                                     pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_process, self.xvfb)
        os.close(write)
        with os.fdopen(read) as f:
            display = f.readline().strip()
        self.assertTrue(display.isdigit(), display)
        self.env["DISPLAY"] = ":" + display
        self.screen = Screen(os.path.join(fb, "Xvfb_screen0"))
        config = os.path.join(self.env["XDG_CONFIG_HOME"], "lxqt")
        os.makedirs(config)
        with open(os.path.join(config, "panel.conf"), "w") as f:
            f.write(PANEL_CONFIG)
        self.panel = None

    def start_panel(self):
        env = dict(self.env, QT_QPA_PLATFORM="xcb")
        self.panel = subprocess.Popen(["lxqt-panel"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, cwd=self.root)
        self.addCleanup(self.stop_process, self.panel)
        # Its host is in place and its loop answers: a registration made now
        # is answered well within the agent's limit.
        self.assertTrue(wait_until(self.host_ready, timeout=60), "lxqt-panel's watcher never answered")

    def host_ready(self):
        try:
            return self.busctl("get-property", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered")
        except BusError:  # not there yet
            return False

    def registered_items(self):
        return self.busctl("get-property", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env, check=True, timeout=scaled(30))

    def icon_box(self, empty):
        """Where the panel draws something it did not draw when empty."""
        return changed_box(empty, self.screen.pixels(), 32)

    def test_icon_click_restart_and_quit(self):
        self.start_panel()
        # The panel without the item (its plugin is the only one it has).
        empty = self.screen.pixels()
        agent = self.start("--autostart")
        self.assertTrue(wait_until(lambda: any(i.startswith("org.kde.StatusNotifierItem-%d-" % agent.proc.pid)
                                               for i in self.registered_items()), timeout=30), agent.log())
        self.assertTrue(wait_until(lambda: self.view(agent)["tray"]))
        # Stopped (nothing answers on the download address): the attention
        # set, whose amber accent shows in the panel.
        self.wait_phase(agent, "stopped")
        self.assertTrue(wait_until(lambda: self.icon_box(empty) and any(
            amber(p) for row in self.screen.pixels()[:32] for p in row), timeout=30), self.icon_box(empty))
        x0, y0, x1, y1 = self.icon_box(empty)
        self.assertTrue(8 <= x1 - x0 + 1 <= 40 and 8 <= y1 - y0 + 1 <= 40, (x0, y0, x1, y1))
        centre = ((x0 + x1) // 2, (y0 + y1) // 2)

        # A left click: the host calls Activate, the agent opens the panel window.
        self.xdotool("mousemove", *centre)
        self.xdotool("click", 1)
        self.assertTrue(wait_until(lambda: "panel" in window_children(agent.proc.pid), timeout=30), agent.stderr())

        # The panel restarts: its new watcher knows nothing of the item until
        # the agent registers again, which it does at once.
        self.stop_process(self.panel)
        self.assertTrue(wait_until(lambda: not self.has_owner("org.kde.StatusNotifierWatcher")))
        self.start_panel()
        self.assertTrue(wait_until(lambda: any(i.startswith("org.kde.StatusNotifierItem-%d-" % agent.proc.pid)
                                               for i in self.registered_items()), timeout=30))
        self.assertTrue(wait_until(lambda: any(amber(p) for row in self.screen.pixels()[:32] for p in row),
                                   timeout=30))
        self.assertNotIn("A tray is available now", agent.log())

        # The menu from a right click; its last entry is Quit.
        x0, y0, x1, y1 = self.icon_box(empty)
        self.xdotool("mousemove", (x0 + x1) // 2, (y0 + y1) // 2)
        self.xdotool("click", 3)
        self.assertTrue(wait_until(lambda: changed_box(empty, self.screen.pixels(), HEIGHT) and changed_box(
            empty, self.screen.pixels(), HEIGHT)[3] > 32, timeout=30), "no menu appeared")
        self.xdotool("key", "Up", "Return")
        self.assertEqual(agent.wait(timeout=30), 0)
        self.assertTrue(agent.log().endswith("app: Exited; Velmora Sync stopped.\n"), agent.log())


if __name__ == "__main__":
    import unittest
    unittest.main()
