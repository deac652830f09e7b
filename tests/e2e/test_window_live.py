"""A window against an agent on its control socket, used as a person uses it:
keys and clicks through the X server, the window following the agent's View,
and the window ending when the agent goes away."""
import json
import os
import re
import time

from harness import fnv1a, recorded_calls, wait_until, write_recorder
from scripted_agent import WINDOW_HOLD, ScriptedAgent, default_view
from window_harness import WindowTestCase

CONNECT = '{"cmd":"connect"}\n'
ACCENTS = ("#2f5bea", "#5b7dff")  # the primary button's fill, light and dark


class LiveWindowCase(WindowTestCase):
    """A window against a scripted agent, and the ways to drive and watch it."""

    def agent(self, *views, **options):
        path = os.path.join(self.runtime, "velmora-sync-%016x.sock" % fnv1a(self.base))
        agent = ScriptedAgent(path, list(views), long_poll=WINDOW_HOLD, **options)
        self.addCleanup(agent.close)
        return agent

    def start_window(self, kind, *args, env=None, **options):
        # Each frame, and the keys it took, in the window's output: a failing
        # wait shows whether a key reached a frame.
        return super().start_window(kind, *args, env={"VELMORA_SYNC_DEV_LOG_FRAMES": "1", **(env or {})}, **options)

    def commands(self, agent):
        """The requests other than `state` and the window's first
        `refresh-agents`, in order."""
        return [r for r in agent.requests() if json.loads(r)["cmd"] not in ("state", "refresh-agents")]

    def wait_requests(self, agent, expected, window=None):
        self.assertTrue(wait_until(lambda: self.commands(agent) == expected, timeout=60), self.describe(agent, window))

    def wait_serial(self, agent, serial, window):
        """Until the window has drawn the View of `serial` and asked past it:
        keys act on what the window shows, so they wait for this."""
        def asked():
            return any(json.loads(r).get("after", 0) >= serial for r in agent.requests())

        def drawn():
            return any(int(m.group(1)) >= serial for m in re.finditer(r"^frame \d+ view (\d+)", window.stderr(), re.M))
        self.assertTrue(wait_until(lambda: asked() and drawn(), timeout=60), self.describe(agent, window))

    def describe(self, agent, window=None):
        return agent.describe() if window is None else self.describe_window(agent, window)

    def key(self, window, *keys):
        self.display.run("xdotool", "key", "--window", window.id, *keys)


class LiveWindowTest(LiveWindowCase):
    def test_keyboard_activates_the_primary_button_and_escape_goes_back(self):
        agent = self.agent(default_view(phase="not_connected", installed=True))
        window = self.start_window("home")
        window.wait_mapped()
        self.wait_serial(agent, 1, window)
        # Tab gives the first control keyboard focus; Enter and Space press it.
        self.key(window, "Tab", "Return")
        self.wait_requests(agent, [CONNECT], window)
        self.key(window, "space")
        self.wait_requests(agent, [CONNECT, CONNECT], window)
        # Escape in the home window changes nothing but a dialog or the
        # settings list: it never closes it.
        self.key(window, "Escape")
        self.key(window, "space")
        self.wait_requests(agent, [CONNECT] * 3, window)
        self.assertIsNone(window.proc.poll())

    def test_a_click_on_the_primary_button_sends_its_request(self):
        agent = self.agent(default_view(phase="not_connected", installed=True))
        window = self.start_window("setup")
        window_id = window.wait_mapped()
        self.wait_serial(agent, 1, window)
        x, y = self.primary_button_centre(window)
        self.display.run("xdotool", "mousemove", "--window", window_id, str(x), str(y), "click", "1")
        self.wait_requests(agent, [CONNECT], window)

    def primary_button_centre(self, window):
        """The centre of the setup view's primary button, found on the
        screen once drawn: the middle row of the wide runs of the accent
        colour in the left column."""
        x0, y0, _, height = window.geometry()
        path = os.path.join(self.root, "screen.png")

        def find():
            self.display.run("import", "-window", "root", "-crop", "320x%d+%d+%d" % (height, x0, y0), path)
            runs = {}
            for line in self.display.run("convert", path, "txt:-").splitlines()[1:]:
                where, _, rest = line.partition(":")
                hexes = [t.lower() for t in rest.split() if t.startswith("#")]
                if hexes and hexes[0] in ACCENTS:
                    px, py = (int(v) for v in where.split(","))
                    runs.setdefault(py, []).append(px)
            rows = sorted(y for y, xs in runs.items() if len(xs) > 40)
            return rows and (rows, runs)
        found = wait_until(find, timeout=60)
        self.assertTrue(found, "no primary button on screen")
        rows, runs = found
        y = rows[len(rows) // 2]
        return (min(runs[y]) + max(runs[y])) // 2, y

    def test_escape_closes_the_panel(self):
        self.agent(default_view(phase="connected", installed=True))
        window = self.start_window("panel", "--at", "600,20")
        window.wait_mapped()
        self.key(window, "Escape")
        self.assertEqual(window.wait(timeout=60), 0)

    def test_the_window_follows_the_view(self):
        fakebin = os.path.join(self.root, "fakebin")
        os.makedirs(fakebin)
        write_recorder(fakebin, "xdg-open")
        self.env["PATH"] = fakebin + ":" + self.env["PATH"]
        self.env["VELMORA_HOSTED_APP_URL"] = "https://app.example.test/home"
        agent = self.agent(default_view(phase="connected", installed=True))
        window = self.start_window("home")
        window.wait_mapped()
        self.wait_serial(agent, 1, window)
        # Connected: the first control opens Velmora in the browser.
        self.key(window, "Tab", "Return")
        self.assertTrue(wait_until(lambda: recorded_calls(fakebin, "xdg-open") == [["https://app.example.test/home"]],
                                   timeout=60), recorded_calls(fakebin, "xdg-open"))
        # The first control, once the agent is no longer connected, connects.
        agent.push(default_view(phase="not_connected", installed=True))
        self.wait_serial(agent, 2, window)
        self.key(window, "Tab", "Return")
        self.wait_requests(agent, [CONNECT], window)
        self.assertEqual(len(recorded_calls(fakebin, "xdg-open")), 1)

    def test_the_window_ends_when_the_agent_goes_away(self):
        agent = self.agent(default_view(phase="connected", installed=True))
        window = self.start_window("home")
        window.wait_mapped()
        self.wait_serial(agent, 1, window)
        gone = time.monotonic()
        agent.close()
        self.assertEqual(window.wait(timeout=120), 0)
        # Eleven failed attempts half a second apart before it gives up:
        # a short outage (an agent restarting) does not close the window.
        self.assertGreaterEqual(time.monotonic() - gone, 5.0)


def peak_memory(pid):
    """The process's peak resident size in bytes (VmHWM)."""
    with open("/proc/%d/status" % pid, encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for %d" % pid)


class HostileAnswerTest(LiveWindowCase):
    """An agent whose answers never end or come a byte at a time: the window
    reads a bounded amount, waits a bounded time, and stays in the user's
    hands."""

    def test_answers_that_never_end_are_cut_off_and_memory_stays_flat(self):
        # Every other `state` is answered: eleven failures in a row would
        # have the window give the agent up, which on a slow enough machine
        # comes before it has even shown.
        agent = self.agent(default_view(phase="connected", installed=True),
                           misbehave={"refresh-agents": "flood", "state": "flood-every-other"})
        window = self.start_window("panel", "--at", "600,20")
        # The window maps without waiting for the refresh it asks for at start.
        window.wait_mapped()
        # The poller's flooded attempts are cut off, each on a new connection.
        self.assertTrue(wait_until(lambda: len(agent.cut_offs()) >= 4, timeout=120), self.describe(agent, window))
        # Each one within the 1 MiB cap and what the sockets buffer meanwhile.
        for sent in agent.cut_offs():
            self.assertLess(sent, 16 << 20, agent.cut_offs())
        self.assertLess(peak_memory(window.proc.pid), 512 << 20)
        self.key(window, "Escape")
        self.assertEqual(window.wait(timeout=60), 0)

    def test_a_dripped_answer_to_an_action_holds_the_window_no_longer_than_the_limit(self):
        agent = self.agent(default_view(phase="not_connected", installed=True), misbehave={"connect": "drip"})
        window = self.start_window("panel", "--at", "600,20")
        window.wait_mapped()
        self.wait_serial(agent, 1, window)
        self.key(window, "Tab", "Return")
        self.wait_requests(agent, [CONNECT], window)
        # Escape waits in the queue while the exchange lasts, then closes
        # the panel; the dripping connection is dropped.
        self.key(window, "Escape")
        self.assertEqual(window.wait(timeout=60), 0)
        self.assertTrue(wait_until(lambda: len(agent.cut_offs()) == 1, timeout=60))

    def test_a_dripped_state_does_not_hide_that_the_agent_has_gone(self):
        agent = self.agent(default_view(phase="connected", installed=True), misbehave={"state": "drip"})
        window = self.start_window("home")
        window.wait_mapped()
        self.assertTrue(wait_until(lambda: any(json.loads(r)["cmd"] == "state" for r in agent.requests()),
                                   timeout=60), self.describe(agent, window))
        # Gone, while its dripping connection stays open.
        agent.unlisten()
        self.assertEqual(window.wait(timeout=120), 0)


def huge_texts_view(serial, words):
    """A stopped View whose detail and working agent's name are as long as the
    window's client lets through: its reply line (the longest View the window
    can get) just under the 1 MiB cap. The texts are words of both one-byte
    and two-byte characters, so that they wrap and any cut falls between
    bytes of one character unless it is made on a boundary."""
    view = default_view(phase="stopped", installed=True, detail="", computer="box",
                        agents=[{"id": "claude", "name": "", "working": True}])
    empty = len(json.dumps({"serial": serial, "view": view}, separators=(",", ":"), ensure_ascii=False).encode())
    room = (1 << 20) - 1 - empty - 64  # the line end, and room for a larger serial
    text = (" ".join(words) + " ").encode()
    each = text * (room // 2 // len(text) + 1)
    view["detail"] = each[:room // 2].decode("utf-8", "ignore")
    view["agents"][0]["name"] = each[:room - len(view["detail"].encode())].decode("utf-8", "ignore")
    line = json.dumps({"serial": serial, "view": view}, separators=(",", ":"), ensure_ascii=False).encode()
    assert len(line) < (1 << 20) - 16, len(line)
    return view


class HugeTextTest(LiveWindowCase):
    """Texts of nearly a megabyte in the View: the window lays each out once
    and draws only what fits, so it keeps drawing frames and answers keys."""

    def frames(self, window):
        return window.stderr().count("frame ")

    def test_a_view_of_the_largest_texts_is_drawn_and_escape_closes_the_panel(self):
        agent = self.agent(huge_texts_view(1, ["caf\u00e9", "na\u00efve", "r\u00e9sum\u00e9", "agent"]))
        window = self.start_window("panel", "--at", "600,20", env={"VELMORA_SYNC_DEV_LOG_FRAMES": "1"})
        window.wait_mapped()
        self.wait_serial(agent, 1, window)
        drawn = self.frames(window)
        # Another View of such texts is laid out anew and drawn.
        agent.push(huge_texts_view(2, ["\u00e9l\u00e8ve", "workstation", "d\u00e9j\u00e0"]))
        self.wait_serial(agent, 2, window)
        self.assertTrue(wait_until(lambda: self.frames(window) > drawn, timeout=60), window.stderr())
        # Keys are answered while it shows them: Tab moves the focus and
        # draws, Escape closes the panel.
        drawn = self.frames(window)
        self.key(window, "Tab")
        self.assertTrue(wait_until(lambda: self.frames(window) >= drawn + 3, timeout=60), window.stderr())
        self.key(window, "Escape")
        self.assertEqual(window.wait(timeout=60), 0)
