"""The window as the window system sees it: size, place, class, title, icon
and window-manager states per kind; the --at placement; the Wayland test of
the start-up; and the sentence and exit code when no window can open. Each
test has its own Xvfb (no window manager) and session bus."""
import concurrent.futures
import importlib.machinery
import importlib.util
import json
import os
import re
import socket
import stat
import struct

from harness import wait_until
from scripted_agent import default_view
from window_harness import APP_ID, Display, WindowEvents, WindowTestCase

COULD_NOT_OPEN = "Velmora Sync could not open its window on this display."
STAMP = r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] "
# The view's background per theme and kind: the first thing a window shows.
BACKGROUND = {("light", "setup"): "#ffffff", ("light", "home"): "#ffffff", ("light", "panel"): "#ffffff",
              ("dark", "setup"): "#121016", ("dark", "home"): "#1b1820", ("dark", "panel"): "#1b1820"}
LONG_DETAIL = "The sync application could not start because the folder it needs is not writable. " * 5


def load_matrix_script():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "screenshot-matrix")
    loader = importlib.machinery.SourceFileLoader("screenshot_matrix", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("screenshot_matrix", loader))
    loader.exec_module(module)
    return module


def png_size(path):
    """(width, height) from a PNG's header."""
    with open(path, "rb") as f:
        header = f.read(24)
    return struct.unpack(">II", header[16:24])


class WindowShellTest(WindowTestCase):
    def open_window(self, kind, *args, env=None):
        window = self.start_window(kind, *args, env=dict({"VELMORA_SYNC_FAKE_VIEW": self.fake_view()}, **(env or {})))
        window.wait_mapped()
        return window

    def test_settings_per_kind(self):
        # Xvfb's screen is 1280 × 800 with no window manager: the work area is
        # the whole screen, and nothing decorates or moves the windows. The
        # height is the content's (FirstSightTest); the place follows it:
        # centred, or the panel's bottom edge 20 above the click.
        W, H = self.display.width, self.display.height
        centred = lambda width: lambda height: ((W - width) // 2, (H - height) // 2)
        cases = [
            # kind, args, place for a height, width, undecorated, states
            ("setup", (), centred(640), 640, False, []),
            ("home", (), centred(340), 340, False, []),
            ("home", ("--at", "1000,1000"), centred(340), 340, False, []),
            ("setup", ("--at", "1000,1000"), centred(640), 640, False, []),
            ("panel", ("--at", "1000,1000"), lambda height: (684, 980 - height), 340, True,
             ["_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"]),
            ("panel", ("--at", "100,20"), lambda height: (8, 36), 340, True,
             ["_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"]),
        ]
        for kind, args, place, width, undecorated, states in cases:
            with self.subTest(kind=kind, args=args):
                window = self.open_window(kind, *args)
                x, y, shown_width, height = window.geometry()
                size = (width, height)
                self.assertEqual(shown_width, width)
                self.assertGreaterEqual(height, 316 if kind == "setup" else 100)
                self.assertEqual((x, y), place(height))
                self.assertEqual(window.prop("WM_CLASS"), 'WM_CLASS(STRING) = "%s", "%s"' % (APP_ID, APP_ID))
                self.assertEqual(window.prop("_NET_WM_NAME"), '_NET_WM_NAME(UTF8_STRING) = "Velmora Sync"')
                self.assertEqual(window.atoms("_NET_WM_STATE"), states)
                # Not resizable: the smallest and largest size are the size.
                hints = window.prop("WM_NORMAL_HINTS")
                self.assertIn("program specified minimum size: %d by %d" % size, hints)
                self.assertIn("program specified maximum size: %d by %d" % size, hints)
                # Undecorated through the Motif hints (flags 2: decorations, set to 0).
                motif = window.prop("_MOTIF_WM_HINTS")
                if undecorated:
                    self.assertEqual([int(v, 0) for v in motif.split("=", 1)[1].split(",")][:3], [2, 0, 0])
                else:
                    self.assertIsNone(motif)
                # The mark, 128 × 128 and not blank.
                icon = window.icon()
                self.assertIsNotNone(icon)
                icon_width, icon_height, pixels = icon
                self.assertEqual((icon_width, icon_height), (128, 128))
                self.assertEqual(len(pixels), 128 * 128)
                self.assertTrue(any(p >> 24 for p in pixels), "the icon is transparent throughout")
                window.stop()

    def test_a_panel_without_at_keeps_its_other_settings(self):
        window = self.open_window("panel")
        self.assertEqual(window.geometry()[2], 340)
        self.assertEqual(window.atoms("_NET_WM_STATE"),
                         ["_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"])

    def test_the_window_closes_by_itself_only_when_asked(self):
        # SIGTERM from the agent ends it at once: it handles no signal.
        window = self.open_window("home")
        window.proc.terminate()
        self.assertEqual(window.wait(), -15)

    def test_test_hooks_are_announced(self):
        view = self.fake_view()
        shot = os.path.join(self.root, "shot.png")
        window = self.start_window("home", env={"VELMORA_SYNC_FAKE_VIEW": view, "VELMORA_SYNC_FAKE_UI": "settings",
                                                "VELMORA_SYNC_SCREENSHOT": shot})
        window.wait_mapped()
        lines = window.stderr().splitlines()
        for name, value in (("VELMORA_SYNC_SCREENSHOT", shot), ("VELMORA_SYNC_FAKE_VIEW", view),
                            ("VELMORA_SYNC_FAKE_UI", "settings")):
            announced = [line for line in lines if re.fullmatch(STAMP + "app: Test hook %s is set: %s"
                                                                % (name, re.escape(value)), line)]
            self.assertEqual(len(announced), 1, lines)
        # Without hooks, no such line.
        window.stop()
        self.serve_agent()
        plain = self.start_window("home")
        plain.wait_mapped()
        self.assertNotIn("Test hook", plain.stderr())


class TestHookPathTest(WindowTestCase):
    """The screenshot and fake-view hooks against paths that are not plain
    files: the window neither waits on them nor reads without end, and says
    on standard error why a hook did nothing."""

    def test_a_screenshot_path_that_cannot_take_the_picture(self):
        fifo = os.path.join(self.root, "fifo.png")
        os.mkfifo(fifo)
        folder = os.path.join(self.root, "folder.png")
        os.mkdir(folder)
        cases = [
            # name, path, reason in the message (None: the picture is written)
            ("a FIFO", fifo, "is not a regular file"),
            ("a folder", folder, "is not a regular file"),
            ("a missing folder", os.path.join(self.root, "missing", "shot.png"), "No such file or directory"),
            ("a name too long", os.path.join(self.root, "n" * 300 + ".png"), "File name too long"),
            ("a plain new file", os.path.join(self.root, "shot.png"), None),
        ]
        for name, path, reason in cases:
            with self.subTest(name):
                window = self.start_window("home", env={"VELMORA_SYNC_FAKE_VIEW": self.fake_view(),
                                                        "VELMORA_SYNC_SCREENSHOT": path})
                # The window closes by itself once the screenshot has come.
                self.assertEqual(window.wait(timeout=120), 0, window.stderr())
                said = [line for line in window.stderr().splitlines() if line.startswith("Screenshot not written")]
                if reason is None:
                    self.assertEqual(said, [])
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(4), b"\x89PNG")
                else:
                    self.assertEqual(len(said), 1, window.stderr())
                    self.assertIn(reason, said[0])
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assertEqual(os.listdir(folder), [])

    def test_a_fake_view_that_is_not_a_small_regular_file_is_not_read(self):
        fifo = os.path.join(self.root, "view.fifo")
        os.mkfifo(fifo)
        big = os.path.join(self.root, "big.json")
        with open(self.fake_view(), encoding="utf-8") as f:
            valid = f.read()
        with open(big, "w", encoding="utf-8") as f:
            f.write(valid + " " * (1 << 20))  # valid JSON, but past 1 MiB
        cases = [
            ("/dev/zero", "/dev/zero", "is not a regular file"),
            ("a FIFO", fifo, "is not a regular file"),
            ("a folder", self.root, "is not a regular file"),
            ("past 1 MiB", big, "holds more than 1048576 bytes"),
        ]
        for name, path, reason in cases:
            with self.subTest(name):
                window = self.start_window("home", env={"VELMORA_SYNC_FAKE_VIEW": path})
                window.wait_mapped()
                said = [line for line in window.stderr().splitlines()
                        if "Test hook VELMORA_SYNC_FAKE_VIEW not used" in line]
                self.assertEqual(len(said), 1, window.stderr())
                self.assertIn(reason, said[0])
                window.stop()


class FirstSightTest(WindowTestCase):
    """The first thing a window shows is its view, drawn in its theme at the
    height of its content: never an undrawn (black) window, and never a size
    it then leaves."""

    CASES = [
        # kind, theme, View fields
        ("home", "light", dict(phase="connected", installed=True,
                               agents=[{"id": "codex", "name": "Codex", "working": False}])),
        ("home", "dark", dict(phase="stopped", installed=True, detail="No internet connection.")),
        ("panel", "dark", dict(phase="not_connected", installed=True)),
        ("setup", "light", dict(phase="stopped", detail=LONG_DETAIL)),  # taller than its starting 316
        ("setup", "dark", dict()),
    ]

    def env_for(self, theme, fields, **extra):
        return dict({"VELMORA_SYNC_FAKE_VIEW": self.fake_view(**fields), "VELMORA_SYNC_THEME": theme}, **extra)

    def test_a_window_is_first_mapped_at_its_content_height_and_keeps_it(self):
        # The picture taken once the window has settled has the content's
        # height; the window had that size from the moment it was mapped.
        events = WindowEvents(self.display, self.root)
        self.addCleanup(events.close)
        for kind, theme, fields in self.CASES:
            with self.subTest(kind=kind, theme=theme, phase=fields.get("phase")):
                before = len(events.shown())
                shot = os.path.join(self.root, "shot-%s-%s.png" % (kind, theme))
                window = self.start_window(kind, env=self.env_for(theme, fields, VELMORA_SYNC_SCREENSHOT=shot))
                self.assertEqual(window.wait(), 0, window.stderr())
                width, height = png_size(shot)
                self.assertEqual(width, 640 if kind == "setup" else 340)
                if kind == "setup":
                    self.assertGreaterEqual(height, 316)
                else:
                    self.assertNotEqual(height, 420)  # else the test could not tell
                shown = events.shown()[before:]
                self.assertEqual(len(shown), 1, events.events())
                self.assertEqual([g[2:] for g in shown[0]], [(width, height)])
                if kind != "panel":
                    # Centred for the height it shows with, not its starting one.
                    W, H = self.display.width, self.display.height
                    self.assertEqual(shown[0][0][:2], ((W - width) // 2, (H - height) // 2))

    def test_the_first_pixels_are_the_views_background(self):
        for kind, theme, fields in self.CASES:
            with self.subTest(kind=kind, theme=theme, phase=fields.get("phase")):
                window = self.start_window(kind, env=self.env_for(theme, fields))
                window.wait_mapped()
                width, height, pixels = window.grab()
                self.assertEqual(width, 640 if kind == "setup" else 340)
                # The views keep a margin along the left edge and at the
                # corners; an undrawn window is black there.
                expected = BACKGROUND[(theme, kind)]
                spots = [(3, y) for y in range(3, height - 3, 10)]
                spots += [(width - 4, 3), (width - 4, height - 4), (3, height - 4)]
                wrong = {spot: pixels[spot] for spot in spots if pixels[spot] != expected}
                self.assertEqual(wrong, {}, "expected %s" % expected)
                window.stop()


class PanelPlacementTest(WindowTestCase):
    """The panel next to its click at whatever height its content takes:
    above a click low on the screen its bottom edge is 20 points above the
    click and its right edge 24 right of it, from the moment it shows to its
    last frame; below a click near the top its top edge stays 16 below."""

    WORKERS = 3

    def run_cases(self, cases):
        """Runs each (name, View, fake UI, click) as a panel on one of a few
        displays of its own, until it has taken its picture and closed:
        {name: (geometries while shown, picture height)}."""
        displays = []
        for _ in range(min(self.WORKERS, len(cases))):
            display = Display(self.root)
            self.addCleanup(display.close)
            events = WindowEvents(display, self.root)
            self.addCleanup(events.close)
            displays.append((display, events))

        def run(index_and_case):
            index, (name, view, fake_ui, click) = index_and_case
            display, events = displays[index % len(displays)]
            view_path = os.path.join(self.root, "view-%s.json" % name)
            with open(view_path, "w", encoding="utf-8") as f:
                json.dump(view, f)
            shot = os.path.join(self.root, "panel-%s.png" % name)
            env = {"VELMORA_SYNC_FAKE_VIEW": view_path, "VELMORA_SYNC_SCREENSHOT": shot,
                   "VELMORA_SYNC_THEME": "light"}
            if fake_ui:
                env["VELMORA_SYNC_FAKE_UI"] = fake_ui
            window = self.start_window("panel", "--at", "%d,%d" % click, env=env, display=display)
            code = window.wait()
            return name, code, window.stderr(), shot

        # One window at a time on each display: a panel closes when another
        # window takes its focus.
        results = {}
        by_display = [[(i, c) for i, c in enumerate(cases) if i % len(displays) == d] for d in range(len(displays))]
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(displays)) as pool:
            for batch in pool.map(lambda items: [(run(item), item[0]) for item in items], by_display):
                for (name, code, stderr, shot), index in batch:
                    self.assertEqual(code, 0, "%s: %s" % (name, stderr))
                    results[name] = (index, shot)
        out = {}
        for index, (display, events) in enumerate(displays):
            shown = events.shown()
            names = [name for name, (i, _) in results.items() if i % len(displays) == index]
            # The windows of a display were made in the order they ran.
            ordered = sorted(names, key=lambda name: results[name][0])
            self.assertEqual(len(shown), len(ordered), events.events())
            for name, geometries in zip(ordered, shown):
                out[name] = (geometries, png_size(results[name][1])[1])
        return out

    def test_the_panel_keeps_to_the_click_at_every_content_height(self):
        matrix = load_matrix_script()
        W, H = self.display.width, self.display.height
        low, high = (W - 10, H - 8), (600, 20)
        cases = [(name, view, fake_ui, low) for name, view, fake_ui in matrix.compact_cases()]
        # Below a click near the top, a few heights: short, long, tallest.
        by_name = {name: (view, fake_ui) for name, view, fake_ui in matrix.compact_cases()}
        for name in ("not-connected-no-agents", "connected-5-agents", "settings"):
            cases.append(("top-" + name, by_name[name][0], by_name[name][1], high))
        results = self.run_cases(cases)
        heights = set()
        for name, view, fake_ui, (cx, cy) in cases:
            with self.subTest(name):
                shown, picture_height = results[name]
                self.assertTrue(shown, "never mapped")
                self.assertEqual(shown[-1][3], picture_height)
                for x, y, width, height in shown:
                    self.assertEqual(width, 340)
                    self.assertEqual(x + width, cx + 24)
                    if cy >= 300:
                        self.assertLessEqual(abs(y + height - (cy - 20)), 1, shown)
                    else:
                        self.assertEqual(y, cy + 16, shown)
                heights.add(picture_height)
        # The matrix's views take many heights, not one.
        self.assertGreaterEqual(len(heights), 6, heights)

    def test_a_height_change_moves_the_panel_with_it(self):
        # A View that comes later changes the height: the panel above the
        # click grows and shrinks upwards; the home window, centred once,
        # stays where it was first shown.
        W, H = self.display.width, self.display.height
        short = dict(phase="not_connected", installed=True)
        # Eight agents: taller than anything shown before it, the opening
        # state's 420 included.
        tall = default_view(phase="connected", installed=True,
                            agents=[{"id": "a%d" % i, "name": "Agent %d" % i, "working": False} for i in range(8)])
        click = (W - 300, H - 40)
        events = WindowEvents(self.display, self.root)
        self.addCleanup(events.close)
        for kind, args in (("panel", ("--at", "%d,%d" % click)), ("home", ())):
            with self.subTest(kind):
                agent = self.serve_agent(**short)
                before = len(events.shown())
                window = self.start_window(kind, *args)
                window.wait_mapped()
                geometries = lambda: (events.shown()[before:] or [[]])[0]
                heights = lambda: [g[3] for g in geometries()]
                self.assertTrue(wait_until(lambda: len(heights()) >= 1, timeout=60))
                agent.push(tall)
                self.assertTrue(wait_until(lambda: max(heights()) > 420, timeout=60),
                                "%s; %s" % (heights(), self.describe_window(agent, window)))
                agent.push(default_view(**short))
                self.assertTrue(wait_until(lambda: heights()[-1] < max(heights()), timeout=60), heights())
                shown = geometries()
                first = shown[0]
                for x, y, width, height in shown:
                    if kind == "panel":
                        self.assertEqual((x + width, y + height), (click[0] + 24, click[1] - 20), shown)
                    else:
                        self.assertEqual((x, y), ((W - 340) // 2, (H - first[3]) // 2), shown)
                window.stop()
                agent.close()


class WaylandTest(WindowTestCase):
    """The start-up's Wayland test: a WAYLAND_DISPLAY that names no socket is
    dropped when DISPLAY is there, with one log line naming the full path."""

    def line(self, path):
        return "app: No Wayland compositor at %s; using X11" % path

    def setUp(self):
        super().setUp()
        self.agent = None

    def start_window(self, *args, **options):
        # An agent keeps each window open until it has shown; made at the
        # first window, once the test has set XDG_RUNTIME_DIR as it wants.
        if self.agent is None:
            self.agent = self.serve_agent()
        return super().start_window(*args, **options)

    def test_missing_socket_with_display_falls_back_to_x11(self):
        cases = [
            ("relative, joined to XDG_RUNTIME_DIR", "wayland-test", os.path.join(self.runtime, "wayland-test")),
            ("absolute", os.path.join(self.root, "gone", "wayland-9"), os.path.join(self.root, "gone", "wayland-9")),
        ]
        for name, value, path in cases:
            with self.subTest(name):
                window = self.start_window("home", env={"WAYLAND_DISPLAY": value})
                window.wait_mapped()
                lines = [line for line in window.stderr().splitlines() if "Wayland" in line]
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], "^" + STAMP + re.escape(self.line(path)) + "$")
                window.stop()

    def test_relative_without_runtime_dir_is_taken_from_the_working_folder(self):
        env = {"WAYLAND_DISPLAY": "wayland-cwd"}
        self.env.pop("XDG_RUNTIME_DIR")
        window = self.start_window("home", env=env)
        window.wait_mapped()
        self.assertIn(self.line("wayland-cwd"), window.stderr())

    def test_an_existing_socket_or_no_display_changes_nothing(self):
        path = os.path.join(self.runtime, "wayland-live")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        self.addCleanup(listener.close)
        window = self.start_window("home", env={"WAYLAND_DISPLAY": "wayland-live"})
        window.wait_mapped()
        self.assertNotIn("Wayland", window.stderr())
        window.stop()
        # No DISPLAY: the line is not logged; the window cannot open on X11.
        env = dict(self.env, WAYLAND_DISPLAY="wayland-missing")
        result = self.run_exe("--window", "home", "--base-dir", self.base, env=env)
        self.assertEqual(result.returncode, 1)
        self.assertNotIn(b"Wayland", result.stderr)


class NoDisplayTest(WindowTestCase):
    def test_no_display_gives_the_sentence_and_exit_1(self):
        cases = [
            ("DISPLAY unset", None, "start GLFW: X11: The DISPLAY environment variable is missing"),
            ("no server there", ":99999", "start GLFW: X11: Failed to open display :99999"),
        ]
        for name, display, reason in cases:
            with self.subTest(name):
                env = dict(self.env)
                if display:
                    env["DISPLAY"] = display
                result = self.run_exe("--window", "panel", "--base-dir", self.base, env=env)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 2, lines)
                self.assertRegex(lines[0], "^" + STAMP + re.escape("app: %s (%s)" % (COULD_NOT_OPEN, reason)) + "$")
                self.assertEqual(lines[1], "%s: %s" % (COULD_NOT_OPEN, reason))
                self.assertTrue(result.stderr.endswith(b"\n"))


if __name__ == "__main__":
    import unittest
    unittest.main()
