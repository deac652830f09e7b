"""The window as the window system sees it: size, place, class, title, icon
and window-manager states per kind; the --at placement; the Wayland test of
the start-up; and the sentence and exit code when no window can open. Each
test has its own Xvfb (no window manager) and session bus."""
import os
import re
import socket
import stat

from window_harness import APP_ID, WindowTestCase

COULD_NOT_OPEN = "Velmora Sync could not open its window on this display."
STAMP = r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] "


class WindowShellTest(WindowTestCase):
    def open_window(self, kind, *args, env=None):
        window = self.start_window(kind, *args, env=dict({"VELMORA_SYNC_FAKE_VIEW": self.fake_view()}, **(env or {})))
        window.wait_mapped()
        return window

    def test_settings_per_kind(self):
        # Xvfb's screen is 1280 × 800 with no window manager: the work area is
        # the whole screen, and nothing decorates or moves the windows.
        W, H = self.display.width, self.display.height
        cases = [
            # kind, args, place, size, undecorated, states
            ("setup", (), ((W - 640) // 2, (H - 316) // 2), (640, 316), False, []),
            ("home", (), ((W - 340) // 2, (H - 420) // 2), (340, 420), False, []),
            ("home", ("--at", "1000,1000"), ((W - 340) // 2, (H - 420) // 2), (340, 420), False, []),
            ("setup", ("--at", "1000,1000"), ((W - 640) // 2, (H - 316) // 2), (640, 316), False, []),
            ("panel", ("--at", "1000,1000"), (684, 560), (340, 420), True,
             ["_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"]),
            ("panel", ("--at", "100,20"), (8, 36), (340, 420), True,
             ["_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"]),
        ]
        for kind, args, place, size, undecorated, states in cases:
            with self.subTest(kind=kind, args=args):
                window = self.open_window(kind, *args)
                x, y, width, height = window.geometry()
                self.assertEqual((width, height), size)
                self.assertEqual((x, y), place)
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
        self.assertEqual(window.geometry()[2:], (340, 420))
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


class WaylandTest(WindowTestCase):
    """The start-up's Wayland test: a WAYLAND_DISPLAY that names no socket is
    dropped when DISPLAY is there, with one log line naming the full path."""

    def line(self, path):
        return "app: No Wayland compositor at %s; using X11" % path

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
