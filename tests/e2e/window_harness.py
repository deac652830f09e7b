"""Windows under test: a private Xvfb on a free display number and a
private session bus for each test, the window process started in the test's
temporary folders, and the window system's own view of the window read back
with xdotool, xwininfo and xprop."""
import os
import re
import select
import signal
import subprocess
import time

from harness import EXE, AgentTestCase, fnv1a, scaled, wait_until
from private_bus import session_bus_config

APP_ID = "org.velmora.Sync"

def bare_bus_config(folder):
    """A session bus configuration, written into `folder`, under which no
    service can be activated: no accessibility bus, for one."""
    path = os.path.join(folder, "bare-session-%d.conf" % time.monotonic_ns())
    with open(path, "w", encoding="utf-8") as f:
        f.write(session_bus_config("unix:tmpdir=/tmp"))
    return path


class Display:
    """Xvfb on the first free display number (-displayfd) and a session
    dbus-daemon (the system's session configuration, or `bus_config`); both
    end with close()."""

    def __init__(self, root, width=1280, height=800, bus_config=None, fbdir=None):
        """`fbdir`: a folder where Xvfb keeps its screen as a file (XWD),
        on a black root window."""
        self.width, self.height = width, height
        self.bus_config = bus_config
        self.fbdir = fbdir
        self.procs = []
        self.bus = None
        try:
            self._start(root, width, height)
        except BaseException:
            self.close()
            raise

    def _start(self, root, width, height):
        read_end, write_end = os.pipe()
        self.xvfb_log = open(os.path.join(root, "xvfb-%d.log" % time.monotonic_ns()), "wb")
        try:
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (width, height),
                 "-nolisten", "tcp", "-noreset", *(["-fbdir", self.fbdir, "-br"] if self.fbdir else [])],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=self.xvfb_log)
            self.procs.append(self.xvfb)
            os.close(write_end)
            write_end = None
            self.name = ":" + self._read_line(read_end, self.xvfb, "Xvfb never said its display")
        finally:
            if write_end is not None:
                os.close(write_end)
            os.close(read_end)
        config = ["--config-file=" + self.bus_config] if self.bus_config else ["--session"]
        # The services the bus starts (the accessibility bus's launcher) get
        # this display and a runtime folder of their own, so that buses of
        # tests side by side never share a socket.
        self.bus_runtime = os.path.join(root, "bus-run-%d" % time.monotonic_ns())
        os.makedirs(self.bus_runtime, mode=0o700)
        bus_env = dict(os.environ, DISPLAY=self.name, XDG_RUNTIME_DIR=self.bus_runtime)
        self.bus = subprocess.Popen(["dbus-daemon", *config, "--nofork", "--print-address=1"], env=bus_env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(self.bus)
        self.bus_address = self._read_line(self.bus.stdout.fileno(), self.bus, "dbus-daemon never said its address")

    @staticmethod
    def _read_line(fd, proc, failure, timeout=30):
        data = b""
        deadline = time.monotonic() + scaled(timeout)
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or proc.poll() is not None:
                raise AssertionError(failure)
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise AssertionError(failure)
                data += chunk
        return data.decode().strip()

    def env(self):
        return {"DISPLAY": self.name, "DBUS_SESSION_BUS_ADDRESS": self.bus_address}

    def run(self, *args, check=True):
        """A command against this display: its standard output as text."""
        env = dict(os.environ, DISPLAY=self.name)
        result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=scaled(30))
        if check and result.returncode != 0:
            raise AssertionError("%s failed: %s" % (args, result.stderr))
        return result.stdout

    def windows(self):
        """The kinds of the windows of the program mapped on this display,
        told apart by their size (setup 640 x 316, home and panel 340 x 420,
        the panel without decorations), sorted."""
        kinds = []
        for window_id in self.run("xdotool", "search", "--onlyvisible", "--class", "^%s$" % re.escape(APP_ID),
                                  check=False).split():
            info = self.run("xwininfo", "-id", window_id, check=False)
            size = tuple(int(re.search(r"%s:\s+(\d+)" % name, info).group(1)) for name in ("Width", "Height"))
            undecorated = "_MOTIF_WM_HINTS(" in self.run("xprop", "-id", window_id, "_MOTIF_WM_HINTS", check=False)
            kinds.append({(640, 316): "setup", (340, 420): "panel" if undecorated else "home"}.get(size, str(size)))
        return sorted(kinds)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=scaled(10))
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.bus is not None:
            self.bus.stdout.close()
        self.xvfb_log.close()


class ScreenFile:
    """The screen of an Xvfb started with `fbdir`, read straight from its
    file (XWD, 32 bits a pixel, blue-green-red-pad), which the server draws
    into as it goes."""

    def __init__(self, path):
        import mmap
        import struct
        self.file = open(path, "rb")
        self.map = mmap.mmap(self.file.fileno(), 0, access=mmap.ACCESS_READ)
        header = struct.unpack(">25I", self.map[:100])
        size, self.width, self.height, order, bpp, self.stride, ncolours = (
            header[0], header[4], header[5], header[7], header[11], header[12], header[19])
        if bpp != 32 or order != 0:
            raise AssertionError("unexpected screen format %r" % (header,))
        self.at = size + 12 * ncolours

    def pixels(self):
        """The whole screen as it is now, rows top first."""
        return self.map[self.at:self.at + self.stride * self.height]

    def region(self, pixels, x, y, width, height):
        """The rows of a rectangle of `pixels`, 4 bytes a pixel."""
        return [pixels[(y + row) * self.stride + x * 4:(y + row) * self.stride + (x + width) * 4]
                for row in range(height)]

    def close(self):
        self.map.close()
        self.file.close()


class WindowEvents:
    """The X server's own record of the top-level windows on a display, in
    order: every creation, configuration (place and size), map, unmap and
    destruction, as xev sees them on the root window. With no window manager
    each program window is a child of the root, so its place is absolute."""

    HEADER = re.compile(r"^(\w+) event, serial \d+, synthetic (YES|NO), window 0x[0-9a-f]+,")
    GEOMETRY = re.compile(r"window (0x[0-9a-f]+), \((-?\d+),(-?\d+)\), width (\d+), height (\d+)")
    WINDOW = re.compile(r"(?:event 0x[0-9a-f]+, )?window (0x[0-9a-f]+)")

    def __init__(self, display, root):
        self.display = display
        self.path = os.path.join(root, "xev-%d.txt" % time.monotonic_ns())
        self.out = open(self.path, "wb")
        env = dict(os.environ, DISPLAY=display.name)
        self.proc = subprocess.Popen(["xev", "-root", "-event", "substructure", "-event", "property"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.DEVNULL)
        # Listening once it reports a change of a property of the root
        # window, made again until it does (xev may not listen yet).
        probe = "_VELMORA_TEST_PROBE_%d" % time.monotonic_ns()

        def listening():
            if probe in self._text():
                return True
            if self.proc.poll() is not None:
                raise AssertionError("xev ended (%s)" % self.proc.returncode)
            display.run("xprop", "-root", "-f", probe, "8s", "-set", probe, "ready")
            return False
        if not wait_until(listening, timeout=30, interval=0.05):
            self.close()
            raise AssertionError("xev never reported the root window's property change")

    def _text(self):
        with open(self.path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def events(self):
        """[(kind, window, geometry or None)] in order, with window as an int
        and geometry (x, y, width, height) for CreateNotify and
        ConfigureNotify."""
        out = []
        for block in self._text().split("\n\n"):
            block = " ".join(block.split())
            header = self.HEADER.match(block)
            if not header or header.group(1) not in ("CreateNotify", "ConfigureNotify", "MapNotify", "UnmapNotify",
                                                     "DestroyNotify"):
                continue
            rest = block[header.end():]
            geometry = self.GEOMETRY.search(rest)
            if geometry:
                window, place = int(geometry.group(1), 16), tuple(int(geometry.group(i)) for i in range(2, 6))
            else:
                window, place = int(self.WINDOW.search(rest).group(1), 16), None
            out.append((header.group(1), window, place))
        return out

    def shown(self):
        """For each window that has been mapped, in the order they were
        created: its (x, y, width, height) when it was first mapped, then each
        new one while it stayed mapped. (The X server hands the id of a window
        that is gone to the next program's, so a window is told apart by its
        life from creation to destruction.)"""
        lives, alive = [], {}
        for kind, window, place in self.events():
            if kind == "CreateNotify":
                alive[window] = {"current": place, "mapped": False, "shown": []}
                lives.append(alive[window])
                continue
            life = alive.get(window)
            if life is None:
                continue
            if place is not None:
                life["current"] = place
                if life["mapped"] and life["shown"][-1] != place:
                    life["shown"].append(place)
            elif kind == "MapNotify" and not life["mapped"]:
                life["mapped"] = True
                if not life["shown"]:
                    life["shown"].append(life["current"])
            elif kind == "UnmapNotify":
                life["mapped"] = False
            elif kind == "DestroyNotify":
                del alive[window]
        return [life["shown"] for life in lives if life["shown"]]

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.out.close()


class RunningWindow:
    """`velmora-sync --window kind` on the test's display."""

    def __init__(self, test, kind, *args, env=None, display=None):
        self.test = test
        self.display = display or test.display
        full_env = dict(test.env)
        full_env.update(self.display.env())
        full_env.update(env or {})
        self.stderr_path = os.path.join(test.root, "window-stderr-%d.txt" % time.monotonic_ns())
        self.stderr_file = open(self.stderr_path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([EXE, "--window", kind, "--base-dir", test.base, *args], env=full_env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.stderr_file)
        test.addCleanup(self.stop)
        self.id = None

    def stderr(self):
        self.stderr_file.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_mapped(self, timeout=120):
        """The X window id once the window is mapped (viewable)."""
        def find():
            if self.proc.poll() is not None:
                raise AssertionError("the window process ended (%s): %s" % (self.proc.returncode, self.stderr()))
            out = self.display.run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.proc.pid),
                                   "--class", "^%s$" % re.escape(APP_ID), check=False)
            ids = out.split()
            return ids[0] if ids else None
        self.id = wait_until(find, timeout=timeout, interval=0.05)
        if not self.id:
            raise AssertionError("no window was mapped: %s" % self.stderr())
        return self.id

    def grab(self):
        """(width, height, {(x, y): "#rrggbb"}) of the window's pixels as the
        X server has them now."""
        out = self.display.run("import", "-window", self.id, "-depth", "8", "txt:-")
        pixels, width, height = {}, 0, 0
        for line in out.splitlines()[1:]:
            where, _, rest = line.partition(":")
            hexes = [t.lower() for t in rest.split() if t.startswith("#")]
            if not hexes:
                continue
            x, y = (int(v) for v in where.split(","))
            pixels[(x, y)] = hexes[0][:7]
            width, height = max(width, x + 1), max(height, y + 1)
        return width, height, pixels

    def geometry(self):
        """(x, y, width, height) of the window as the X server has it."""
        info = self.display.run("xwininfo", "-id", self.id)
        field = lambda name: int(re.search(r"%s:\s+(-?\d+)" % re.escape(name), info).group(1))
        return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))

    def prop(self, name):
        """xprop's text for one property, or None when the window has none."""
        out = self.display.run("xprop", "-id", self.id, name).strip()
        return None if "not found" in out or "no such atom" in out else out

    def atoms(self, name):
        value = self.prop(name)
        return [] if value is None else [a.strip() for a in value.split("=", 1)[1].split(",")]

    def icon(self):
        """(width, height, ARGB cardinals) of the first _NET_WM_ICON, or None."""
        out = self.display.run("xprop", "-notype", "-id", self.id, "-f", "_NET_WM_ICON", "32c",
                               "_NET_WM_ICON").strip()
        if "=" not in out:
            return None
        values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
        width, height = values[0], values[1]
        return width, height, values[2:2 + width * height]

    def wait(self, timeout=120):
        return self.proc.wait(timeout=scaled(timeout))

    def stop(self):
        if self.proc.poll() is None:
            # The agent ends a window with SIGTERM, which it does not handle.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=scaled(10))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr_file.close()


def unix_connections(*pids):
    """ss's lines for the Unix sockets these processes hold, for a failing
    test's message: each line's peer inode tells whom a connection reaches."""
    out = subprocess.run(["ss", "-xapn"], capture_output=True, text=True, check=False).stdout
    keys = tuple("pid=%d," % pid for pid in pids)
    return [" ".join(line.split()) for line in out.splitlines() if any(key in line for key in keys)]


class WindowTestCase(AgentTestCase):
    """A display and a session bus of its own for each test."""

    def setUp(self):
        super().setUp()
        self.base = os.path.join(self.root, "base")
        os.makedirs(self.base)
        self.display = Display(self.root)
        self.addCleanup(self.display.close)

    def start_window(self, kind, *args, env=None, display=None):
        return RunningWindow(self, kind, *args, env=env, display=display)

    def serve_agent(self, **fields):
        """An agent on the control socket of the test's base folder that
        answers with one View, so that a window started without a fake View
        stays open (without an agent it closes itself after its failed polls,
        before it has shown on a slow enough machine)."""
        from scripted_agent import WINDOW_HOLD, ScriptedAgent, default_view
        runtime = self.env.get("XDG_RUNTIME_DIR")
        folder = runtime if runtime and os.path.isdir(runtime) else self.base
        agent = ScriptedAgent(os.path.join(folder, "velmora-sync-%016x.sock" % fnv1a(self.base)),
                              [default_view(**fields)], long_poll=WINDOW_HOLD)
        self.addCleanup(agent.close)
        return agent

    def describe_window(self, agent, window):
        """What the agent and the window saw, and where the window's
        connections lead, for a failing wait's message (a window logs to its
        standard error)."""
        return "%s; window exit %r, stderr %r; sockets (test %d, window %d) %r" % (
            agent.describe(), window.proc.poll(), window.stderr(), os.getpid(), window.proc.pid,
            unix_connections(os.getpid(), window.proc.pid))

    def fake_view(self, **fields):
        """A View file for VELMORA_SYNC_FAKE_VIEW."""
        import json
        from scripted_agent import default_view
        path = os.path.join(self.root, "view-%d.json" % time.monotonic_ns())
        with open(path, "w", encoding="utf-8") as f:
            json.dump(default_view(**fields), f)
        return path
