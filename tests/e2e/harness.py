"""Shared set-up for end-to-end tests: a private HOME, XDG folders and base
folder for each test, and a way to run the real executable in them."""
import fcntl
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures")
sys.path.insert(0, FIXTURES)

EXE = os.environ.get("VELMORA_SYNC_EXE") or os.path.join(HERE, "..", "..", "build", "dev", "velmora-sync")


def _build_scale():
    """How much slower the build under test runs than a plain one (1, or
    more under a sanitizer): the build writes it beside the executable."""
    try:
        with open(os.path.join(os.path.dirname(EXE), "test-time-scale"), encoding="ascii") as f:
            return float(f.read())
    except (OSError, ValueError):
        return 1.0


BUILD_SCALE = _build_scale()


def time_scale():
    """The one factor for every wait bound in the tests: the build's, times
    the machine's load over its cores when that is above 1 (read at each
    call, so a test that starts on a loaded machine waits longer), times
    VELMORA_TEST_TIME_SCALE for a machine slow in other ways. A bound only
    guards against a hang: a working program meets it on any machine."""
    load = min(max(1.0, os.getloadavg()[0] / (os.cpu_count() or 1)), 8.0)
    extra = os.environ.get("VELMORA_TEST_TIME_SCALE", "").strip()
    return BUILD_SCALE * load * (float(extra) if extra else 1.0)


def scaled(seconds):
    """`seconds` of patience, scaled for this build and machine."""
    return seconds * time_scale()


def scaled_env():
    """The variable that hands the factor of this moment to a helper
    process of the tests, which scales its own bounds by it."""
    return {"VELMORA_TEST_TIME_SCALE": "%.3f" % time_scale()}


_resting_kib = None


def resting_peak_kib():
    """The peak resident size of the executable doing next to nothing
    (`version`), in KiB: about 2 MiB in a plain build, far more in a
    sanitizer build, whose instrumentation tables are mapped at start. Memory
    bounds are set above this, so that they measure what a command adds."""
    global _resting_kib
    if _resting_kib is None:
        proc = subprocess.Popen([EXE, "version"], stdout=subprocess.DEVNULL)
        _, _, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0
        _resting_kib = usage.ru_maxrss
    return _resting_kib


class AgentTestCase(unittest.TestCase):
    """Each test gets a fresh temporary HOME with XDG folders inside it."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velmora-e2e-")
        self.sanitizer_logs = os.path.join(self.root, "sanitizer")
        # Cleanups run last-in first-out: these three run after every other,
        # so the sanitizer reports are read once every process has ended.
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.addCleanup(self.assert_no_sanitizer_report)
        self.addCleanup(lambda: kill_processes_under(self.root))
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        for d in (self.home, self.runtime):
            os.makedirs(d, mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "LANG": "C.UTF-8",
            # Keep every test off the dev build's built-in demo addresses:
            # nothing listens on port 9 here.
            "VELMORA_APP_MANIFEST_URL": "http://127.0.0.1:9/downloads/linux.json",
            "VELMORA_SYNC_MANIFEST_URL": "http://127.0.0.1:9/sync.json",
            "VELMORA_SYNC_PACKAGE_URL": "http://127.0.0.1:9/sync.tgz",
            "VELMORA_NODE_DIST_URL": "http://127.0.0.1:9/dist",
        }
        # A sanitizer build's processes write their reports here, and any
        # report fails the test once everything it started has been stopped.
        os.makedirs(self.sanitizer_logs)
        for tool in ("ASAN", "UBSAN", "TSAN", "LSAN"):
            options = [os.environ.get(tool + "_OPTIONS", ""),
                       "log_path=" + os.path.join(self.sanitizer_logs, tool.lower())]
            self.env[tool + "_OPTIONS"] = ":".join(o for o in options if o)

    def assert_no_sanitizer_report(self):
        reports = []
        for name in sorted(os.listdir(self.sanitizer_logs)) if os.path.isdir(self.sanitizer_logs) else ():
            with open(os.path.join(self.sanitizer_logs, name), encoding="utf-8", errors="replace") as f:
                reports.append("%s:\n%s" % (name, f.read()))
        if reports:
            self.fail("sanitizer reports:\n" + "\n".join(reports))

    def run_exe(self, *args, env=None, timeout=60, input=None):
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        return subprocess.run([EXE, *args], env=full_env, capture_output=True, timeout=scaled(timeout), input=input)

    def default_socket(self):
        return os.path.join(self.runtime, "velmora-sync.sock")


# Why a command line that reached the running agent got no reply: the agent
# closed the connection, or never took it within the exchange's limit.
CLOSED = "the running copy closed the connection"
TIMED_OUT = "the running copy did not answer within 5000 ms"


def unanswered_cases(base, why):
    """Every way of asking the running agent something from the command
    line, with what it must say when the agent took the connection but the
    exchange failed for the reason `why`: the agent runs, so never the
    not-running sentence. The empty word list is a second start."""
    running = "Velmora Sync is running for %s but does not answer (%s).\n" % (base, why)
    holder = "Another Velmora Sync holds %s but does not answer (%s).\n" % (os.path.join(base, "sync-app.lock"), why)
    return [(["status"], running), (["show"], running), (["quit"], running), (["disconnect"], running),
            (["check-for-updates"], running), (["connect"], running), ([], holder)]


def fnv1a(text):
    h = 0xcbf29ce484222325
    for b in text.encode("utf-8", "surrogateescape"):
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


class Connection:
    """A raw control-socket connection, for speaking the protocol by hand."""

    def __init__(self, path, timeout=5):
        """`timeout` bounds each receive, scaled for the build and machine."""
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(scaled(timeout))
        try:
            self.sock.connect(path)
        except OSError:
            self.sock.close()
            raise
        self.buffer = b""

    def send_raw(self, data):
        self.sock.sendall(data)

    def read_line(self):
        """The next reply line, or None when the agent closed the connection."""
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def request(self, obj):
        self.send_raw(json.dumps(obj, separators=(",", ":"), sort_keys=True).encode() + b"\n")
        line = self.read_line()
        return None if line is None else json.loads(line)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class RunningAgent:
    """The real agent process in the test's temporary folders."""

    def __init__(self, test, *args, env=None, base=None, program=None, **popen):
        """Runs `program` (default: the executable with --base-dir) with `args`.
        A `program` runs with the default base folder, whose socket has the short name.
        Further keywords go to Popen (user, preexec_fn for limits, ...)."""
        self.test = test
        self.base = base or os.path.join(test.root, "base")
        if program:
            self.socket = os.path.join(test.runtime, "velmora-sync.sock")
            command = [program, *args]
        else:
            self.socket = os.path.join(test.runtime, "velmora-sync-%016x.sock" % fnv1a(self.base))
            command = [EXE, "--base-dir", self.base, *args]
        full_env = dict(test.env)
        if env:
            full_env.update(env)
        self.stderr_path = os.path.join(test.root, "agent-stderr-%d.txt" % time.monotonic_ns())
        self.stderr_file = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(command, env=full_env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr_file, **popen)
        test.addCleanup(self.stop)

    def wait_for_socket(self, timeout=10):
        deadline = time.monotonic() + scaled(timeout)
        while time.monotonic() < deadline:
            try:
                Connection(self.socket).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError("agent exited early: %s" % self.stderr())
                time.sleep(0.02)
        raise AssertionError("the agent never opened its socket")

    def connect(self):
        conn = Connection(self.socket)
        self.test.addCleanup(conn.close)
        return conn

    def log(self):
        try:
            with open(os.path.join(self.base, "logs", "sync.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stderr(self):
        self.stderr_file.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, timeout=20):
        return self.proc.wait(timeout=scaled(timeout))

    def stop(self):
        if self.proc.poll() is None:
            # The quit sequence stops the sync application's tree too.
            self.proc.terminate()
            try:
                self.proc.wait(timeout=scaled(20))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        kill_processes_under(self.test.root)
        self.stderr_file.close()


def take_approval_port(test):
    """Waits for this test's turn at the approval port, 127.0.0.1:34338, which
    the protocol fixes: tests that listen on it take turns through a lock
    file shared by every suite running on this machine, and hold it until
    they end. Returns nothing; fails the test when the turn never comes."""
    lock = open(os.path.join(tempfile.gettempdir(), "velmora-tests-approval-port.lock"), "a")
    test.addCleanup(lock.close)

    def taken():
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False
    test.assertTrue(wait_until(taken, timeout=300, interval=0.1), "no turn at the approval port")


def processes_running(text):
    """Pids of live processes whose command line holds `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if text.encode() not in f.read():
                    continue
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[0] not in "ZX":
                    found.append(int(entry))
        except OSError:
            pass
    return found


def kill_processes_under(folder):
    """SIGKILL every process whose command line names something in `folder`:
    whatever a test started there must not outlive it."""
    mine = folder.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if mine in f.read():
                    os.kill(int(entry), 9)
        except (OSError, ProcessLookupError):
            pass


def alive(pid):
    """Whether `pid` names a process that has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_until(predicate, timeout=10, interval=0.02):
    """The first true value of `predicate`, polled until `timeout` seconds
    (scaled for the build and machine) have passed; then its last value."""
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


NODE_FOLDER = "node-v26.13.1-linux-" + ("arm64" if os.uname().machine in ("aarch64", "arm64") else "x64")
FAKE_SYNC_APP = os.path.join(FIXTURES, "fake-sync-app")


def seed_runtime(base, sync_version="0.9.3", settings=None):
    """Lays out a ready runtime: the machine's Node.js behind the pinned
    folder name with its marker, and the fake sync application installed."""
    node_bin = os.path.join(base, "runtime", NODE_FOLDER, "bin")
    os.makedirs(node_bin, exist_ok=True)
    os.symlink(shutil.which("node"), os.path.join(node_bin, "node"))
    # npm where a Node.js release keeps it: the machine's own.
    npm_root = subprocess.run(["npm", "root", "-g"], capture_output=True, text=True).stdout.strip()
    os.makedirs(os.path.join(base, "runtime", NODE_FOLDER, "lib", "node_modules"))
    os.symlink(os.path.join(npm_root, "npm"), os.path.join(base, "runtime", NODE_FOLDER, "lib", "node_modules", "npm"))
    with open(os.path.join(base, "runtime", "installed"), "w") as f:
        f.write(NODE_FOLDER[len("node-"):])
    shutil.copytree(FAKE_SYNC_APP, os.path.join(base, "app", "node_modules", "velmora-sync"))
    values = {"startAtLogin": None, "disconnected": False, "syncVersion": sync_version, "updateAttempted": None}
    values.update(settings or {})
    with open(os.path.join(base, "sync-app.json"), "w") as f:
        json.dump(values, f)


def write_recorder(folder, name):
    """A program `name` in `folder` that appends its arguments (one JSON list
    per line) to `folder`/`name`.calls."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/usr/bin/env python3\nimport json, sys\n"
                "with open(%r, 'a') as f:\n    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
                % (path + ".calls"))
    os.chmod(path, 0o755)
    return path


def recorded_calls(folder, name):
    try:
        with open(os.path.join(folder, name + ".calls")) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


class EngineTestCase(AgentTestCase):
    """An agent with a seeded runtime, a control folder for the fake sync
    application, and recording notify-send and xdg-open on PATH."""

    def setUp(self):
        super().setUp()
        self.base = os.path.join(self.root, "base")
        self.control = os.path.join(self.root, "control")
        self.fakebin = os.path.join(self.root, "fakebin")
        for d in (self.base, self.control, self.fakebin):
            os.makedirs(d)
        write_recorder(self.fakebin, "notify-send")
        write_recorder(self.fakebin, "xdg-open")
        self.env["PATH"] = self.fakebin + ":" + self.env["PATH"]
        self.env["VELMORA_FAKE_SYNC_CONTROL"] = self.control
        # The login-shell probe reads a PATH from this shell.
        self.env["SHELL"] = "/bin/sh"

    def modes(self, *modes):
        with open(os.path.join(self.control, "modes"), "w") as f:
            f.write("\n".join(modes) + "\n")

    def control_file(self, name, value):
        with open(os.path.join(self.control, name), "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))

    def start(self, *args, **kw):
        agent = RunningAgent(self, *args, base=self.base, **kw)
        agent.wait_for_socket()
        return agent

    def view(self, agent):
        with agent.connect() as c:
            return c.request({"cmd": "state", "after": 0})["view"]

    def wait_phase(self, agent, phase, timeout=20, detail=None):
        def check():
            v = self.view(agent)
            return v if v["phase"] == phase and (detail is None or v["detail"] == detail) else None
        v = wait_until(check, timeout=timeout, interval=0.1)
        if not v:
            self.fail("phase %s (detail %r) never came; last view %r\nlog:\n%s"
                      % (phase, detail, self.view(agent), agent.log()))
        return v

    def runs(self):
        try:
            with open(os.path.join(self.control, "runs.jsonl")) as f:
                # A line still being appended has no line end yet.
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def notices(self):
        return [call[2:] for call in recorded_calls(self.fakebin, "notify-send")]


def window_children(agent_pid):
    """The kinds of the window processes the agent runs now, from their command lines."""
    kinds = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except (OSError, ValueError, IndexError):
            continue
        if ppid == agent_pid and b"--window" in argv:
            kinds.append(argv[argv.index(b"--window") + 1].decode())
    return sorted(kinds)
