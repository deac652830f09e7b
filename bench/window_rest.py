#!/usr/bin/env python3
"""A window process at rest, and its start.

    python3 bench/window_rest.py [--no-a11y-bus] [--beside=EXE] [path/to/velmora-sync] [seconds] [starts]

On a private Xvfb and session bus (tests/e2e/window_harness.py), with a
stand-in agent on the control socket that answers `state` as the agent does
(at once for a newer serial, else after 0.9 s with the same one while the
View does not change), opens the home window of a dev build with its frame
log on (VELMORA_SYNC_DEV_LOG_FRAMES), waits until it has settled (no frame
for 2 s) and then, for `seconds` (default 60): the frames it drew per second
and the CPU time it and its children used as a share of one core, side by
side with a GTK3 window (python3-gi) at rest on the same display over the
same time, and beside a bare long-polling client in C
(build/dev/bench/long_poll_floor) on the same agent: the floor under the
window's poller. For the window and that client the time on a CPU is also
taken from the scheduler (/proc/<pid>/task/*/schedstat, in nanoseconds).
The window decides its theme by the default chain, as on a desktop: a
portal (tests/fixtures/fake_portal.py, answering "no preference") on the
session bus, then gsettings. Then 40 times: a new View
at the agent, and the time until the window has swapped a frame that shows
it. Then `starts` times (default 5) the time from exec to a mapped window,
and the window's PSS once settled.
With --beside=EXE a home window of that build (an earlier one, say) rests
on the same agent over the same seconds and is timed the same way: two
builds compared under the same load.
The session bus provides the accessibility bus (started on the window's first
request, as on a desktop) unless --no-a11y-bus is given.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

from harness import fnv1a  # noqa: E402
from scripted_agent import ScriptedAgent, default_view  # noqa: E402
from window_harness import APP_ID, Display, bare_bus_config  # noqa: E402


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descendants(pid):
    """`pid` and every process below it that is still running."""
    found = [pid]
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue
        for child in children:
            try:
                found += descendants(child)
            except OSError:
                pass  # ended meanwhile
    return found


def tree_cpu_ns(pid):
    """Time on a CPU of every thread of `pid` and of its running descendants,
    from the scheduler's own accounting (nanoseconds, not clock ticks: a
    client at rest runs for microseconds at a time, which ticks only sample),
    plus what the children it has reaped used (ticks)."""
    total = 0
    for proc in descendants(pid):
        try:
            for task in os.listdir("/proc/%d/task" % proc):
                with open("/proc/%d/task/%s/schedstat" % (proc, task)) as f:
                    total += int(f.read().split()[0])
            with open("/proc/%d/stat" % proc) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[13]) + int(fields[14])) * 1_000_000_000 // os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError):
            pass  # ended meanwhile: counted in its parent once reaped
    return total


def tree_cpu_seconds(pid):
    """CPU time of `pid`, of the children it has reaped, and of the
    descendants still running."""
    total = 0
    for proc in descendants(pid):
        try:
            with open("/proc/%d/stat" % proc) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile: counted in its parent once reaped
        total += sum(int(fields[i]) for i in (11, 12, 13, 14)) / os.sysconf("SC_CLK_TCK")
    return total


GTK_WINDOW = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window(title="Reference")
window.set_default_size(340, 420)
window.add(Gtk.Label(label="A GTK3 window at rest"))
window.connect("destroy", Gtk.main_quit)
window.show_all()
print("shown", flush=True)
Gtk.main()
"""


def start_gtk_window(env):
    """A GTK3 window on the same display and bus, once it has been shown."""
    proc = subprocess.Popen(["/usr/bin/python3", "-c", GTK_WINDOW], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if proc.stdout.readline().strip() != b"shown":
        raise SystemExit("the GTK3 window did not start (python3-gi and gir1.2-gtk-3.0 are needed)")
    return proc


def pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return None


def mapped(display, pid):
    out = display.run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--class", APP_ID,
                      check=False)
    return bool(out.split())


class Frames:
    """Counts the "frame N" lines a dev build writes to standard error."""

    def __init__(self, stream):
        self.count = 0
        self.last = time.monotonic()
        self.changed = threading.Condition()
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in stream:
            if line.startswith(b"frame "):
                with self.changed:
                    self.count += 1
                    self.last = time.monotonic()
                    self.changed.notify_all()

    def wait_past(self, count, limit=30):
        """The time of the first frame after the `count`th."""
        with self.changed:
            if not self.changed.wait_for(lambda: self.count > count, limit):
                raise SystemExit("no frame came")
            return self.last


def view_to_frame_ms(agent, frames, changes):
    """Pushes `changes` Views, alternating between two phases with the same
    height, each once the window has come to rest, and takes the time from
    the push to the end of the frame that drew it."""
    times = []
    for i in range(changes):
        settle(frames, quiet=0.3)
        count = frames.count
        pushed = time.monotonic()
        agent.push(default_view(phase="reconnecting" if i % 2 == 0 else "connected", installed=True))
        times.append((frames.wait_past(count) - pushed) * 1000)
    return times


def portal_calls(answer_file):
    try:
        with open(answer_file + ".calls") as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def replies_so_far(floor):
    """The replies a long_poll_floor has read so far; it says at SIGUSR1."""
    floor.send_signal(signal.SIGUSR1)
    return int(floor.stdout.readline())


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_window(exe, display, env):
    started = time.monotonic()
    proc = subprocess.Popen([exe, "--window", "home", "--base-dir", env["BASE"]], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    frames = Frames(proc.stderr)
    deadline = started + 60
    while not mapped(display, proc.pid):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("the window never mapped")
        time.sleep(0.005)
    return proc, frames, time.monotonic() - started


def settle(frames, quiet=2.0, limit=60):
    """Until the window has drawn and then drawn nothing for `quiet` s."""
    deadline = time.monotonic() + limit
    while frames.count == 0 or time.monotonic() - frames.last < quiet:
        if time.monotonic() > deadline:
            raise SystemExit("the window never came to rest")
        time.sleep(0.1)


def main():
    args = sys.argv[1:]
    a11y_bus = "--no-a11y-bus" not in args
    beside_exe = next((a.split("=", 1)[1] for a in args if a.startswith("--beside=")), None)
    args = [a for a in args if a != "--no-a11y-bus" and not a.startswith("--beside=")]
    exe = args[0] if len(args) > 0 else os.path.join(ROOT, "build", "dev", "velmora-sync")
    floor_exe = os.path.join(ROOT, "build", "dev", "bench", "long_poll_floor")
    if not os.access(floor_exe, os.X_OK):
        raise SystemExit("build the dev preset first: %s is missing" % floor_exe)
    seconds = float(args[1]) if len(args) > 1 else 60
    starts = int(args[2]) if len(args) > 2 else 5
    root = tempfile.mkdtemp(prefix="velmora-bench-window-")
    runtime = os.path.join(root, "run")
    os.makedirs(runtime, mode=0o700)
    base = os.path.join(root, "base")
    display = Display(root, bus_config=None if a11y_bus else bare_bus_config(root))
    portal = None
    floors = []
    try:
        agent = ScriptedAgent(os.path.join(runtime, "velmora-sync-%016x.sock" % fnv1a(base)),
                              [default_view(phase="connected", installed=True)], long_poll=0.9)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "XDG_RUNTIME_DIR": runtime,
               "LANG": "C.UTF-8", "VELMORA_SYNC_DEV_LOG_FRAMES": "1", "BASE": base, **display.env()}
        # The default theme chain, as a desktop user has it: no override, a
        # portal without a preference, then gsettings.
        answer = os.path.join(root, "portal-answer")
        with open(answer, "w") as f:
            f.write("0\n")
        portal = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "fixtures", "fake_portal.py"),
                                   "--answer-file", answer], env={**os.environ, **display.env()},
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if not portal.stdout.readline():
            raise SystemExit("the portal did not start")
        gtk = start_gtk_window(env)

        proc, frames, _ = start_window(exe, display, env)
        settle(frames)
        beside = None
        if beside_exe:
            beside, beside_frames, _ = start_window(beside_exe, display, env)
            settle(beside_frames)
        # The floors' first reply comes at once (serial 0 is behind); from
        # the second on they wait on the agent like the window. The second
        # floor holds as much resident memory as the window: what a wake-up
        # costs grows with it on a hypervisor that keeps shadow page tables.
        window_rss = rss_kib(proc.pid)
        for extra in ([], [str(window_rss)]):
            floors.append(subprocess.Popen([floor_exe, agent.path, *extra], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE))
        for floor in floors:
            if floor.stdout.readline() != b"ready\n":
                raise SystemExit("the long-polling client did not start")
        time.sleep(2)
        load_before = os.getloadavg()[0]
        frames_before, requests_before = frames.count, len(agent.requests())
        cpu_before, gtk_before = tree_cpu_seconds(proc.pid), tree_cpu_seconds(gtk.pid)
        ns_before, floors_ns_before = tree_cpu_ns(proc.pid), [tree_cpu_ns(f.pid) for f in floors]
        beside_ns_before = tree_cpu_ns(beside.pid) if beside else 0
        floors_replies_before = [replies_so_far(f) for f in floors]
        calls_before = portal_calls(answer)
        time.sleep(seconds)
        frames_drawn = frames.count - frames_before
        cpu = tree_cpu_seconds(proc.pid) - cpu_before
        gtk_cpu = tree_cpu_seconds(gtk.pid) - gtk_before
        window_ns = tree_cpu_ns(proc.pid) - ns_before
        beside_ns = tree_cpu_ns(beside.pid) - beside_ns_before if beside else 0
        floors_ns = [tree_cpu_ns(f.pid) - before for f, before in zip(floors, floors_ns_before)]
        requests = len(agent.requests()) - requests_before
        floors_replies = [replies_so_far(f) - before for f, before in zip(floors, floors_replies_before)]
        load_after = os.getloadavg()[0]
        for floor in floors:
            floor.terminate()
            floor.communicate()
        # With a window beside it, the two windows' replies together.
        window_replies = requests - sum(floors_replies)
        print("load average (1 min) %.1f at the start of the rest, %.1f at its end" % (load_before, load_after))
        print("at rest for %.0f s: %d frames (%.2f per second), CPU with children %.3f s = %.3f %% of one core, "
              "%d requests answered%s (%.2f per second), %d portal calls" % (
                  seconds, frames_drawn, frames_drawn / seconds, cpu, 100 * cpu / seconds, window_replies,
                  " to the two windows" if beside else "", window_replies / seconds,
                  portal_calls(answer) - calls_before))
        print("GTK3 window at rest over the same %.0f s: CPU with children %.3f s = %.3f %% of one core"
              % (seconds, gtk_cpu, 100 * gtk_cpu / seconds))
        print("on a CPU over the same %.0f s (scheduler): the window %.1f ms (resident %d KiB)"
              % (seconds, window_ns / 1e6, window_rss))
        for name, ns, replies in zip(("the bare C long poller", "the same holding the window's resident size"),
                                     floors_ns, floors_replies):
            print("  %s %.1f ms (%d replies): the window takes %.2f times its time"
                  % (name, ns / 1e6, replies, window_ns / max(ns, 1)))
        if beside:
            print("  the window of %s beside it %.1f ms: %.2f times the bare poller's time, %.2f times that of "
                  "the one holding as much memory, %.2f times the first window's" % (
                      beside_exe, beside_ns / 1e6, beside_ns / max(floors_ns[0], 1),
                      beside_ns / max(floors_ns[1], 1), beside_ns / max(window_ns, 1)))
            beside.terminate()
            beside.wait()
        gtk.terminate()
        gtk.wait()
        times = sorted(view_to_frame_ms(agent, frames, 40))
        print("View change at the agent to the frame that shows it, %d changes: median %.1f ms, p90 %.1f ms, "
              "max %.1f ms" % (len(times), statistics.median(times), times[int(len(times) * 0.9)], times[-1]))
        proc.terminate()
        proc.wait()

        times, pss = [], []
        for _ in range(starts):
            proc, frames, took = start_window(exe, display, env)
            times.append(took * 1000)
            settle(frames, quiet=1.0)
            pss.append(pss_kib(proc.pid))
            proc.terminate()
            proc.wait()
        print("start to mapped window, %d starts: median %.0f ms, min %.0f ms, max %.0f ms"
              % (starts, statistics.median(times), min(times), max(times)))
        print("PSS once settled: median %d KiB" % statistics.median(pss))
    finally:
        for floor in floors:
            if floor.poll() is None:
                floor.terminate()
                floor.communicate()
        if portal is not None:
            portal.stdin.close()
            portal.wait()
        display.close()


if __name__ == "__main__":
    main()
