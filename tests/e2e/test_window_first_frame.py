"""The first pictures of a window on a desktop with a window manager
(openbox): from the moment the window is mapped, the screen shows nothing of
it but its settled picture, neither a blank window before its first frame
arrives nor a frame drawn for the size it had before its content was
measured. The screen is read from Xvfb's screen file all along the start."""
import os
import re
import subprocess
import threading
import time

from harness import AgentTestCase, fnv1a, wait_until
from scripted_agent import WINDOW_HOLD, ScriptedAgent, default_view
from window_harness import Display, RunningWindow, ScreenFile

AGENTS = [
    {"id": "claude", "name": "Claude Code", "working": True},
    {"id": "codex", "name": "Codex", "working": False},
    {"id": "cursor", "name": "Cursor", "working": True},
    {"id": "grok", "name": "Grok", "working": False},
    {"id": "elan", "name": "\u00c9lan", "working": False},
]
BLACK = b"\0\0\0"  # the root window's colour, where no window is yet
STARTS = 5


class ScreenRecorder(threading.Thread):
    """Every different picture of the screen, read as often as it can be
    until stop()."""

    def __init__(self, screen):
        super().__init__(daemon=True)
        self.screen = screen
        self.pictures = []
        self.ended = threading.Event()

    def run(self):
        last = None
        while not self.ended.is_set():
            pixels = self.screen.pixels()
            if pixels != last:
                self.pictures.append(pixels)
                last = pixels
            time.sleep(0.0005)

    def stop(self):
        self.ended.set()
        self.join()
        pixels = self.screen.pixels()
        if pixels != self.pictures[-1]:
            self.pictures.append(pixels)
        return self.pictures


def black(rows):
    """Whether a picture of the window is all root (the pad byte aside)."""
    return all(row[i::4].count(0) * 4 == len(row) for row in rows for i in range(3))


def wrong_pixels(rows, settled):
    """How many pixels of a picture of the window are neither the settled
    picture's nor the root's black (a window being mapped while the screen
    was read is half there)."""
    wrong = 0
    for row, want in zip(rows, settled):
        if row == want:
            continue
        for at in range(0, len(row), 4):
            pixel = row[at:at + 3]
            if pixel != want[at:at + 3] and pixel != BLACK:
                wrong += 1
    return wrong


class FirstFrameTest(AgentTestCase):
    CASES = [
        # kind, where the click was, theme, View fields
        ("panel", "bottom", "light", dict(phase="connected", installed=True, agents=AGENTS)),
        ("home", None, "dark", dict(phase="connected", installed=True, agents=AGENTS[:2])),
        ("setup", None, "light", dict(phase="setting_up", percent=40, detail="Downloading what Velmora Sync needs")),
    ]

    def setUp(self):
        super().setUp()
        self.base = os.path.join(self.root, "base")
        os.makedirs(self.base)
        fbdir = os.path.join(self.root, "fb")
        os.makedirs(fbdir)
        self.display = Display(self.root, fbdir=fbdir)
        self.addCleanup(self.display.close)
        self.screen = ScreenFile(os.path.join(fbdir, "Xvfb_screen0"))
        self.addCleanup(self.screen.close)
        self.start_window_manager()
        # The pointer off every window: no hover, and no cursor drawn on one.
        self.display.run("xdotool", "mousemove", str(self.display.width - 1), "0")

    def start_window_manager(self):
        env = dict(os.environ, DISPLAY=self.display.name, HOME=self.home,
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"))
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            wm.terminate()
            wm.wait()
        self.addCleanup(stop)

        def managing():
            if wm.poll() is not None:
                raise AssertionError("openbox ended (%s)" % wm.returncode)
            return "window id" in self.display.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False)
        self.assertTrue(wait_until(managing, timeout=60), "openbox never took the screen")

    def agent(self, fields):
        path = os.path.join(self.runtime, "velmora-sync-%016x.sock" % fnv1a(self.base))
        agent = ScriptedAgent(path, [default_view(**fields)], long_poll=WINDOW_HOLD)
        self.addCleanup(agent.close)
        return agent

    def settled(self, window):
        """Whether the window is mapped and has put a frame of the agent's
        View on screen since."""
        text = window.stderr()
        painted = text.find("start painted")
        return painted >= 0 and re.search(r"^frame \d+ view 1\b", text[painted:], re.M) is not None

    def start_once(self, kind, where, theme):
        args = ("--at", "16,%d" % (self.display.height - 12)) if where == "bottom" else ()
        recorder = ScreenRecorder(self.screen)
        recorder.start()
        try:
            window = RunningWindow(self, kind, *args, env={"VELMORA_SYNC_DEV_LOG_FRAMES": "1",
                                                           "VELMORA_SYNC_THEME": theme})
            window.wait_mapped()
            self.assertTrue(wait_until(lambda: self.settled(window), timeout=60), window.stderr())
            geometry = window.geometry()
        finally:
            pictures = recorder.stop()
        window.stop()
        # Gone from the screen before the next start is read.
        gone = lambda: black(self.screen.region(self.screen.pixels(), *geometry))
        self.assertTrue(wait_until(gone, timeout=30), "the window stayed on screen")
        return geometry, pictures

    def test_the_window_first_shows_its_settled_picture(self):
        for kind, where, theme, fields in self.CASES:
            with self.subTest(kind=kind):
                agent = self.agent(fields)
                for start in range(STARTS):
                    geometry, pictures = self.start_once(kind, where, theme)
                    settled = self.screen.region(pictures[-1], *geometry)
                    # A picture of something: else no difference could show.
                    self.assertGreater(len(set(settled)), 3, "the settled window is blank")
                    seen = [self.screen.region(p, *geometry) for p in pictures]
                    seen = [rows for rows in seen if not black(rows)]
                    wrong = [wrong_pixels(rows, settled) for rows in seen]
                    self.assertEqual([w for w in wrong if w], [],
                                     "start %d at %r: %d pictures of the window, the wrong pixels of each %r" % (
                                         start, geometry, len(seen), wrong))
                agent.close()

