"""A private session bus and a StatusNotifierWatcher for the tray tests, and
ways to read the agent's tray item over that bus."""
import json
import os
import struct
import subprocess
import sys
import time
import zlib

from harness import FIXTURES, EngineTestCase, scaled, wait_until
from private_bus import session_bus_config

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WATCHER_FIXTURE = os.path.join(FIXTURES, "sni_watcher.py")
# The watcher needs Debian's python3-dbus and python3-gi, which only the
# system's Python has.
SYSTEM_PYTHON = "/usr/bin/python3"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
SETS = {0: "connected", 1: "working", 2: "attention"}
PHASE_SET = {"connected": 0, "setting_up": 1, "connecting": 1, "reconnecting": 1, "disconnecting": 1,
             "approving": 2, "not_connected": 2, "stopped": 2}
LABELS = {"setting_up": "Setting up\u2026", "approving": "Waiting for you to approve this computer",
          "connecting": "Connecting\u2026", "connected": "Connected", "reconnecting": "Reconnecting\u2026",
          "not_connected": "Not connected", "disconnecting": "Disconnecting\u2026",
          "stopped": "Needs your attention"}
HOSTED_APP = "http://127.0.0.1:9/hosted-app"



def png_rgba(path):
    """(width, height, RGBA bytes) of an 8-bit RGBA PNG without interlace."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    at, idat = 8, b""
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0), path
        elif kind == b"IDAT":
            idat += body
    raw, stride = zlib.decompress(idat), width * 4
    out, prev = bytearray(), bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prev = line
    return width, height, bytes(out)


def expected_pixmaps(set_index):
    """The IconPixmap of a set: [(w, h, ARGB bytes)] for 22, 32, 48, 64 px."""
    pictures = []
    for size in (22, 32, 48, 64):
        w, h, rgba = png_rgba(os.path.join(ROOT, "assets", "images", "tray-%s-%d.png" % (SETS[set_index], size)))
        argb = bytearray(len(rgba))
        argb[0::4], argb[1::4], argb[2::4], argb[3::4] = rgba[3::4], rgba[0::4], rgba[1::4], rgba[2::4]
        pictures.append((w, h, bytes(argb)))
    return pictures


class BusError(Exception):
    pass


def plain(props):
    """An a{sv} as busctl's JSON gives it, without the variants' types."""
    return {k: v["data"] for k, v in props.items()}


def pixmaps(value):
    """An a(iiay) as busctl's JSON gives it: [(w, h, bytes)]."""
    return [(w, h, bytes(data)) for w, h, data in value]


def tool_tip_text(phase, detail):
    label = LABELS[phase]
    if detail is None:
        return label
    return "%s. %s" % (label.rstrip("\u2026"), detail)


# A call with many arguments, made with python3-dbus (busctl takes them on
# its command line, which cannot hold a million): prints the answer, or the
# error's name, as JSON.
BIG_CALL = r"""
import json, sys
import dbus
address, name, path, interface, method, signature, limit = sys.argv[1:8]
args = json.load(sys.stdin)
bus = dbus.bus.BusConnection(address)
try:
    answer = bus.call_blocking(name, path, interface, method, signature, args, timeout=float(limit))
    print(json.dumps({"answer": json.loads(json.dumps(answer, default=str))}))
except dbus.exceptions.DBusException as e:
    print(json.dumps({"error": e.get_dbus_name()}))
"""


class TrayTestCase(EngineTestCase):
    """An agent on a private session bus, where tests start watchers."""
    # Tests that open windows give the agent a display of their own.
    NEEDS_DISPLAY = False
    # Limits of the bus (dbus-daemon's <limit> names and values).
    BUS_LIMITS = {}

    def setUp(self):
        super().setUp()
        if self.NEEDS_DISPLAY:
            from window_harness import Display
            display = Display(self.root)
            self.addCleanup(display.close)
            self.env["DISPLAY"] = display.name
        self.bus_path = os.path.join(self.root, "bus")
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as f:
            limits = "".join('  <limit name="%s">%d</limit>\n' % item for item in self.BUS_LIMITS.items())
            f.write(session_bus_config("unix:path=" + self.bus_path).replace("</busconfig>", limits + "</busconfig>"))
        self.bus_daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config,
                                            "--print-address=1"], stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop_process, self.bus_daemon)
        self.address = self.bus_daemon.stdout.readline().decode().strip()
        self.assertTrue(self.address.startswith("unix:"), self.address)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        self.env["VELMORA_HOSTED_APP_URL"] = HOSTED_APP
        self.watchers = []

    def stop_process(self, proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for stream in (proc.stdout, proc.stderr):
            if stream:
                stream.close()

    # ---- the watcher ----

    def record_path(self, n):
        return os.path.join(self.root, "watcher-%d.jsonl" % n)

    def start_watcher(self, mode="accept"):
        """A new watcher process; returns its number, once it owns the name."""
        n = len(self.watchers)
        proc = subprocess.Popen([SYSTEM_PYTHON, WATCHER_FIXTURE, self.address, self.record_path(n), mode],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.addCleanup(self.stop_process, proc)
        self.watchers.append(proc)
        self.assertTrue(wait_until(lambda: self.records(n, "ready"), timeout=30), "watcher %d never came up" % n)
        return n

    def stop_watcher(self, n):
        self.stop_process(self.watchers[n])
        self.assertTrue(wait_until(lambda: not self.has_owner("org.kde.StatusNotifierWatcher")))

    def records(self, n, event=None):
        try:
            with open(self.record_path(n), encoding="utf-8") as f:
                entries = [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []
        return [e for e in entries if event is None or e["event"] == event]

    def signals(self, n, member=None):
        return [e for e in self.records(n, "signal") if member is None or e["member"] == member]

    def start_registered(self):
        """A watcher, then an agent: (watcher, agent, the item's bus name)."""
        watcher = self.start_watcher()
        agent = self.start("--autostart")
        name = self.wait_registered(watcher)
        self.assertTrue(name.startswith("org.kde.StatusNotifierItem-%d-" % agent.proc.pid), name)
        return watcher, agent, name

    def wait_registered(self, n, count=1, timeout=20):
        """The item's bus name, once watcher `n` has had `count` registrations."""
        self.assertTrue(wait_until(lambda: len(self.records(n, "register")) >= count, timeout=timeout),
                        "no registration with watcher %d" % n)
        return self.records(n, "register")[count - 1]["service"]

    # ---- the item, read as hosts read it, with busctl ----

    def busctl(self, *args, check=True):
        """busctl's answer as JSON data; a failed call raises BusError with its text."""
        result = subprocess.run(["busctl", "--json=short", "--timeout=%d" % scaled(10), "--address=" + self.address, *args],
                                capture_output=True, text=True, timeout=scaled(60))
        if result.returncode != 0:
            raise BusError(result.stderr.strip())
        out = result.stdout.strip()
        return json.loads(out)["data"] if out else None

    def has_owner(self, name):
        return name in self.busctl("call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ListNames")[0]

    def prop(self, name, interface, prop_name, path="/StatusNotifierItem"):
        return self.busctl("get-property", name, path, interface, prop_name)

    def item_prop(self, name, prop_name):
        return self.prop(name, ITEM, prop_name)

    def item_all(self, name):
        """GetAll, as some hosts read the item: {name: value}."""
        (values,) = self.busctl("call", name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                                "s", ITEM)
        return {k: v["data"] for k, v in values.items()}

    def item_call(self, name, method, signature, *args):
        return self.busctl("call", name, "/StatusNotifierItem", ITEM, method, signature, "--", *map(str, args))

    def menu_call(self, name, method, signature, *args):
        return self.busctl("call", name, "/MenuBar", MENU, method, signature, "--", *map(str, args))

    def big_menu_call(self, name, method, signature, args):
        """A menu call with `args` (a list, as python3-dbus takes them):
        ("answer", value) or ("error", its name)."""
        result = subprocess.run([SYSTEM_PYTHON, "-c", BIG_CALL, self.address, name, "/MenuBar", MENU, method,
                                 signature, str(scaled(25))],
                                input=json.dumps(args), capture_output=True, text=True, timeout=scaled(60))
        self.assertEqual(result.returncode, 0, result.stderr)
        (kind, value), = json.loads(result.stdout).items()
        return kind, value

    def layout(self, name):
        """(revision, [(id, {props})]) of the whole menu."""
        revision, (root_id, root_props, children) = self.menu_call(name, "GetLayout", "iias", 0, -1, 0)
        self.assertEqual(root_id, 0)
        self.assertEqual(plain(root_props), {"children-display": "submenu"})
        items = []
        for child in children:
            item_id, props, grandchildren = child["data"]
            self.assertEqual(grandchildren, [])
            items.append((item_id, plain(props)))
        return revision, items

    def shown(self, name):
        """What the item shows now: status, tool tip, icon set pictures, first menu line."""
        status = self.item_prop(name, "Status")
        icon_name, icon_pictures, title, description = self.item_prop(name, "ToolTip")
        first = self.layout(name)[1][0][1]["label"]
        return status, title, description, pixmaps(self.item_prop(name, "IconPixmap")), first

    def expect_shown(self, phase, detail):
        status = "NeedsAttention" if phase == "stopped" else "Active"
        return (status, "Velmora Sync", tool_tip_text(phase, detail), expected_pixmaps(PHASE_SET[phase]),
                LABELS[phase])

    def wait_shown(self, name, phase, detail, timeout=20):
        want = self.expect_shown(phase, detail)
        if not wait_until(lambda: self.shown(name) == want, timeout=timeout, interval=0.05):
            got = self.shown(name)
            self.fail("the tray never showed %s %r: status %r, tool tip %r, first line %r"
                      % (phase, detail, got[0], got[2], got[4]))

    def no_tray_lines(self, agent):
        return [line for line in agent.log().splitlines() if "] app: No tray: " in line]
