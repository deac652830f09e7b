"""Asked to show itself while its window is open, the agent starts no second
window but brings the open one to the front with the keyboard focus, as
desktop programs do: under a real window manager (openbox), with the window
covered by another program's window or minimised, for each way a user asks
(`velmora-sync show`, a second `velmora-sync`, the tray menu's Show)."""
import os
import re
import subprocess
import time

from harness import scaled, seed_runtime, wait_until, window_children
from tray_support import TrayTestCase
from test_tray import window_pid
from window_harness import Display

APP_CLASS = "^org\\.velmora\\.Sync$"


class ShowRaisesTheOpenWindowTest(TrayTestCase):
    def setUp(self):
        super().setUp()
        self.display = Display(self.root)
        self.addCleanup(self.display.close)
        self.env["DISPLAY"] = self.display.name
        wm_env = dict(os.environ, DISPLAY=self.display.name, HOME=self.home,
                      XDG_CONFIG_HOME=self.env["XDG_CONFIG_HOME"])
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=wm_env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_process, self.wm)
        self.assertTrue(wait_until(lambda: self.wm.poll() is None and "window id" in self.display.run(
            "xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False), timeout=30), "openbox never came up")
        self.cover_proc = None

    def root_windows(self, name):
        """The window ids in a root window property (a list of windows)."""
        return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", self.display.run("xprop", "-root", name, check=False))]

    def active(self):
        ids = self.root_windows("_NET_ACTIVE_WINDOW")
        return ids[0] if ids else None

    def topmost(self):
        """The top of the window manager's stack of client windows."""
        ids = self.root_windows("_NET_CLIENT_LIST_STACKING")
        return ids[-1] if ids else None

    def viewable(self, window):
        return "IsViewable" in self.display.run("xwininfo", "-id", str(window), check=False)

    def program_window(self, agent, kind):
        """The process of the `kind` window and its X window, once mapped."""
        self.assertTrue(wait_until(lambda: window_children(agent.proc.pid) == [kind], timeout=30),
                        window_children(agent.proc.pid))
        pid = window_pid(agent.proc.pid, kind)

        def mapped():
            out = self.display.run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--class",
                                   APP_CLASS, check=False)
            return out.split()
        ids = wait_until(mapped, timeout=120, interval=0.05)
        self.assertEqual(len(ids), 1, "the %s window was never mapped: %s" % (kind, agent.stderr()))
        return pid, int(ids[0])

    def cover(self, window):
        """Another program's window over the whole screen, active."""
        if self.cover_proc is None:
            title = "cover-%d" % time.monotonic_ns()
            env = dict(os.environ, DISPLAY=self.display.name)
            self.cover_proc = subprocess.Popen(
                ["xmessage", "-title", title, "-geometry", "%dx%d+0+0" % (self.display.width, self.display.height),
                 "A window over the others"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            self.addCleanup(self.stop_process, self.cover_proc)
            ids = wait_until(lambda: self.display.run("xdotool", "search", "--onlyvisible", "--name", "^%s$" % title,
                                                      check=False).split(), timeout=30)
            self.assertTrue(ids, "the covering window never showed")
            self.cover_id = int(ids[0])
        self.display.run("xdotool", "windowactivate", str(self.cover_id))
        self.assertTrue(wait_until(lambda: self.active() == self.cover_id and self.topmost() == self.cover_id,
                                   timeout=30), "the covering window never came to the front")
        self.assertNotEqual(self.topmost(), window)

    def minimise(self, window):
        self.display.run("xdotool", "windowminimize", str(window))
        self.assertTrue(wait_until(lambda: not self.viewable(window) and self.active() != window, timeout=30),
                        "the window never went away")

    def check_asks_bring_it_to_the_front(self, agent, kind):
        watcher_name = self.item_name
        pid, window = self.program_window(agent, kind)
        asks = {
            "velmora-sync show": lambda: self.run_exe("show", "--base-dir", self.base),
            "a second velmora-sync": lambda: self.run_exe("--base-dir", self.base),
            "the tray's Show": lambda: self.menu_call(watcher_name, "Event", "isvu", 3, "clicked", "s", "", 0),
        }
        for hide in (self.cover, self.minimise):
            for ask_name, ask in asks.items():
                with self.subTest(kind=kind, hidden_by=hide.__name__, ask=ask_name):
                    hide(window)
                    result = ask()
                    if isinstance(result, subprocess.CompletedProcess):
                        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                    self.assertTrue(
                        wait_until(lambda: self.active() == window and self.topmost() == window
                                   and self.viewable(window), timeout=30),
                        "active %r, top %r, viewable %r; ours %r" % (self.active(), self.topmost(),
                                                                      self.viewable(window), window))
                    # The same window of the same process: none was started again.
                    self.assertEqual(window_children(agent.proc.pid), [kind])
                    self.assertEqual(window_pid(agent.proc.pid, kind), pid)
        self.assertEqual(agent.log().count("started"), 1)  # a second start never logs

    def test_setup_window(self):
        watcher = self.start_watcher()
        agent = self.start()  # not set up, started by the user: the setup window
        self.item_name = self.wait_registered(watcher)
        self.check_asks_bring_it_to_the_front(agent, "setup")

    def test_home_window(self):
        seed_runtime(self.base)
        watcher = self.start_watcher()
        agent = self.start("--autostart")
        self.item_name = self.wait_registered(watcher)
        self.assertEqual(self.run_exe("show", "--base-dir", self.base).returncode, 0)
        self.check_asks_bring_it_to_the_front(agent, "home")
