"""The window as a screen reader sees it: each test has its own Xvfb and
session bus, on which the desktop's accessibility bus starts on demand
(at-spi-bus-launcher, activated from /usr/share/dbus-1/services), and reads
the window through pyatspi, the screen readers' client library, or raw
D-Bus calls. Clicks go to a stand-in agent that records every request."""
import json
import os
import re
import subprocess

from harness import FIXTURES, scaled, scaled_env, wait_until
from window_harness import Display, WindowTestCase, bare_bus_config

SYSTEM_PYTHON = "/usr/bin/python3"
CLIENT = os.path.join(FIXTURES, "a11y_client.py")
STAND_IN = os.path.join(FIXTURES, "stand_in_agent.py")

# The protocol's numbers, as the installed library has them.
ROLE = {"application": 75, "frame": 23, "push button": 43, "check box": 7, "label": 29}
ACTIVE, CHECKED, ENABLED, FOCUSABLE, SENSITIVE, SHOWING, VISIBLE, CHECKABLE = 1, 4, 8, 11, 24, 25, 30, 41


class A11yTestCase(WindowTestCase):
    """A window on its own display and buses, and a screen reader's client."""

    def client(self, *args, display=None):
        display = display or self.display
        env = dict(os.environ, **display.env(), **scaled_env())
        env.pop("AT_SPI_BUS_ADDRESS", None)
        result = subprocess.run([SYSTEM_PYTHON, CLIENT, *args], env=env, capture_output=True, text=True,
                                timeout=scaled(300))
        if result.returncode != 0:
            raise AssertionError("a11y_client %s failed: %s" % (args, result.stderr))
        return json.loads(result.stdout)

    def stand_in(self):
        """A stand-in agent on the window's control socket; its record path."""
        script = os.path.join(self.root, "script.json")
        record = os.path.join(self.root, "record.txt")
        with open(script, "w") as f:
            json.dump({}, f)
        proc = subprocess.Popen([SYSTEM_PYTHON, STAND_IN, "--base", self.base, "--script", script, "--record", record],
                                env=dict(self.env), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (proc.stdin.close(), proc.wait(timeout=scaled(30)), proc.stdout.close()))
        self.assertTrue(proc.stdout.readline().strip(), "the stand-in agent never said its socket")
        return record

    @staticmethod
    def requests(record):
        with open(record, encoding="utf-8") as f:
            return [line.split(" ", 2)[2].rstrip("\n") for line in f if line.startswith("request ")]

    def open_setup(self, env=None, **view):
        fields = dict(phase="approving", installed=True, can_start_at_login=True, start_at_login=True)
        fields.update(view)
        window = self.start_window("setup", env={"VELMORA_SYNC_FAKE_VIEW": self.fake_view(**fields), **(env or {})})
        window.wait_mapped()
        return window

    def pixel(self, x, y):
        """The screen's colour at (x, y) as ImageMagick's text."""
        out = self.display.run("import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "txt:-")
        return out.strip().splitlines()[-1].split()[2]


class A11yReadingTest(A11yTestCase):
    def test_the_tree_has_roles_names_states_and_the_drawn_extents(self):
        window = self.open_setup()
        tree = self.client("tree", "Connect", "Start when I log in")
        self.assertEqual((tree["name"], tree["role"]), ("Velmora Sync", ROLE["application"]))
        self.assertEqual(tree["toolkit"], "Dear ImGui")
        frame = tree["frame"]
        self.assertEqual((frame["name"], frame["role"]), ("Velmora Sync", ROLE["frame"]))
        # The window's height follows the view: the X server may not have
        # applied the last resize when the tree is read.
        self.assertTrue(wait_until(lambda: list(window.geometry()) == frame["screen"], timeout=60),
                        (window.geometry(), frame["screen"]))
        x, y, width, height = window.geometry()
        self.assertEqual(frame["window"], [0, 0, width, height])

        children = {c["name"]: c for c in frame["children"]}
        self.assertEqual([c["index"] for c in frame["children"]], list(range(len(frame["children"]))))
        connect = children["Connect"]
        self.assertEqual(connect["role"], ROLE["push button"])
        self.assertEqual(connect["actions"], ["click"])
        self.assertEqual(connect["interfaces"], ["Accessible", "Action", "Component"])
        self.assertLessEqual({ENABLED, FOCUSABLE, SENSITIVE, SHOWING, VISIBLE}, set(connect["states"]))
        box = children["Start when I log in"]
        self.assertEqual(box["role"], ROLE["check box"])
        self.assertEqual(box["actions"], ["click"])
        self.assertLessEqual({CHECKED, CHECKABLE, ENABLED, FOCUSABLE}, set(box["states"]))
        # The texts to hear are labels without an action or focus.
        for text in ("Getting this computer ready", "Velmora Sync installed", "Connect to your account"):
            self.assertEqual(children[text]["role"], ROLE["label"], text)
            self.assertEqual(children[text]["actions"], [], text)
            self.assertNotIn(FOCUSABLE, children[text]["states"], text)

        # Extents in screen coordinates are the window's corner plus the
        # window coordinates, and they are where the button is drawn: its
        # fill is inside them and the background just outside.
        for child in frame["children"]:
            sx, sy, sw, sh = child["screen"]
            wx, wy, ww, wh = child["window"]
            self.assertEqual((sx - x, sy - y, sw, sh), (wx, wy, ww, wh), child["name"])
            self.assertTrue(0 <= wx and wx + ww <= width and 0 <= wy and wy + wh <= height, child)
        bx, by, bw, bh = connect["screen"]
        fill = self.pixel(bx + bw // 2, by + 3)
        self.assertEqual(self.pixel(bx + bw // 2, by + bh - 4), fill)
        self.assertNotEqual(self.pixel(bx + bw // 2, by - 3), fill)
        self.assertNotEqual(self.pixel(bx + bw // 2, by + bh + 2), fill)

    def test_keyboard_focus_is_told_as_it_moves(self):
        window = self.open_setup()
        # As a screen reader does: the tree is read first, then focus followed.
        self.assertIn("Connect", json.dumps(self.client("tree", "Connect")))
        env = dict(os.environ, **self.display.env(), **scaled_env())
        listener = subprocess.Popen([SYSTEM_PYTHON, CLIENT, "focus"], env=env, stdout=subprocess.PIPE,
                                    stderr=open(os.path.join(self.root, "listener.txt"), "w"), text=True)
        self.addCleanup(lambda: (listener.poll() is None and listener.kill(), listener.wait(),
                                 listener.stdout.close()))
        self.assertEqual(listener.stdout.readline().strip(), "ready")
        # Tab takes the focus to the first control, the Connect button.
        self.display.run("xdotool", "windowfocus", "--sync", window.id)
        self.display.run("xdotool", "key", "--window", window.id, "Tab")
        line = listener.stdout.readline()
        told = json.loads(line)
        self.assertEqual(told["name"], "Connect", told)
        self.assertEqual(told["focus"], told["state"])

    def test_bad_calls_get_errors_and_the_window_goes_on(self):
        window = self.open_setup()
        results = self.client("bad", "Connect")
        invalid = "org.freedesktop.DBus.Error.InvalidArgs"
        self.assertEqual(results["child index as a string"], ["error", invalid])
        self.assertEqual(results["child index out of range"], ["error", invalid])
        self.assertEqual(results["negative child index"], ["error", invalid])
        self.assertEqual(results["extra argument"], ["error", invalid])
        self.assertEqual(results["action index out of range"], ["error", invalid])
        self.assertEqual(results["action name out of range"], ["error", invalid])
        self.assertEqual(results["unknown coordinate type"], ["error", invalid])
        self.assertEqual(results["vanished path"][0], "error")
        self.assertEqual(results["action on the frame"][0], "error")
        self.assertEqual(results["id of the wrong type"][0], "error")
        self.assertEqual(results["role of the button"], ["ok", ROLE["push button"]])
        self.assertIsNone(window.proc.poll())


class A11yMovedWindowTest(A11yTestCase):
    @staticmethod
    def frames(window):
        """How many frames the window has drawn (its dev frame log)."""
        return len(re.findall(r"^frame \d+", window.stderr(), re.M))

    def test_screen_extents_follow_a_window_moved_after_its_last_frame(self):
        # The pointer stays off the window: crossing it would draw frames, and
        # a frame reads the window's place anew, which would hide a stale one.
        self.display.run("xdotool", "mousemove", "0", "0")
        window = self.open_setup(env={"VELMORA_SYNC_DEV_LOG_FRAMES": "1"})

        # At rest: the tree tells the window's place, and no frame was drawn
        # while a whole tree was read.
        def at_rest():
            drawn = self.frames(window)
            tree = self.client("tree", "Connect")
            return tree["frame"]["screen"] == list(window.geometry()) and self.frames(window) == drawn
        self.assertTrue(wait_until(at_rest, timeout=60), window.stderr())
        drawn = self.frames(window)

        # As a window manager places a window, or a user drags it: somewhere
        # it overlaps little of where it was, still clear of the pointer. A
        # frame drawn meanwhile for something else (a late settle frame on a
        # busy machine) reads the place anew and leaves that move unjudged:
        # then it is moved again, elsewhere.
        _, _, width, height = window.geometry()
        places = [(self.display.width - width - 8, self.display.height - height - 8), (8, 8)] * 2
        seen = []
        for place in places:
            self.assertNotEqual(window.geometry()[:2], place)
            self.display.run("xdotool", "windowmove", "--sync", window.id, *map(str, place))
            geometry = window.geometry()
            self.assertEqual(geometry, (*place, width, height))

            def inside():
                gx, gy, gw, gh = geometry
                tree = self.client("tree", "Connect")
                seen[:] = [tree]
                rects = [tree["frame"]["screen"]] + [child["screen"] for child in tree["frame"]["children"]]
                return all(gx <= sx and sy >= gy and sx + sw <= gx + gw and sy + sh <= gy + gh
                           for sx, sy, sw, sh in rects)
            self.assertTrue(wait_until(inside, timeout=60), (geometry, seen))
            tree = seen[0]
            self.assertEqual(tree["frame"]["screen"], list(geometry))
            for child in tree["frame"]["children"]:
                sx, sy, sw, sh = child["screen"]
                self.assertEqual([sx - geometry[0], sy - geometry[1], sw, sh], child["window"], child["name"])
            if self.frames(window) == drawn:
                break
            drawn = self.frames(window)
        else:
            # The window only tells its new place: it draws nothing for a move.
            self.fail("every move drew a frame: %s" % window.stderr())


class A11yActionTest(A11yTestCase):
    def test_actions_are_clicks_that_send_their_request(self):
        record = self.stand_in()
        self.open_setup()
        self.assertTrue(wait_until(lambda: '{"cmd":"refresh-agents"}' in self.requests(record), timeout=60))
        self.assertIs(self.client("do", "Connect"), True)
        self.assertTrue(wait_until(lambda: len(self.requests(record)) >= 2, timeout=60))
        self.assertIs(self.client("do", "Start when I log in"), True)
        self.assertTrue(wait_until(lambda: len(self.requests(record)) >= 3, timeout=60))
        self.assertEqual(self.requests(record), ['{"cmd":"refresh-agents"}', '{"cmd":"connect"}',
                                                 '{"cmd":"start-at-login","on":false}'])

    def test_a_flood_of_clicks_gets_answers_and_each_taken_click_is_sent_once(self):
        record = self.stand_in()
        window = self.open_setup()
        flood = self.client("flood", "500", "Connect")
        self.assertEqual(sum(flood["answers"].values()), 500, flood)
        self.assertEqual(flood["role"], ["ok", ROLE["push button"]])
        # True when taken, false when too many were waiting; never an error.
        self.assertEqual(set(flood["answers"]) - {"true", "false"}, set(), flood)
        taken = flood["answers"].get("true", 0)
        self.assertGreaterEqual(taken, 1, flood)
        # Every click that was taken is sent once, and no other.
        self.assertTrue(wait_until(lambda: self.requests(record).count('{"cmd":"connect"}') >= taken, timeout=120))
        self.assertEqual(self.requests(record).count('{"cmd":"connect"}'), taken)
        self.assertIsNone(window.proc.poll())

    def test_without_an_accessibility_bus_the_window_works_as_before(self):
        bare = Display(self.root, bus_config=bare_bus_config(self.root))
        self.addCleanup(bare.close)
        self.display = bare
        # Nothing provides the accessibility bus here.
        asked = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                "org.a11y.Bus.GetAddress"], env=dict(os.environ, **bare.env()),
                               capture_output=True, text=True, timeout=scaled(60))
        self.assertIn("org.freedesktop.DBus.Error.ServiceUnknown", asked.stderr)
        record = self.stand_in()
        window = self.open_setup()
        self.assertTrue(wait_until(lambda: '{"cmd":"refresh-agents"}' in self.requests(record), timeout=60))
        # Tab to the first control (Connect) and press it.
        bare.run("xdotool", "windowfocus", "--sync", window.id)
        bare.run("xdotool", "key", "--window", window.id, "Tab")
        bare.run("xdotool", "key", "--window", window.id, "Return")
        self.assertTrue(wait_until(lambda: '{"cmd":"connect"}' in self.requests(record), timeout=60))
        self.assertIsNone(window.proc.poll())
        self.assertNotIn("a11y", window.stderr().lower())
