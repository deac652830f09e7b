#!/usr/bin/env python3
"""From exec to the first painted frame on screen: the home window against a
GTK3 window, started in turn on the same display, and beside them the floor
under any window that draws with OpenGL (bench/gl_floor.cpp: GLFW, a context,
cleared frames) when the build has it.

    python3 bench/window_start.py [path/to/velmora-sync] [starts] [path/to/other/velmora-sync]

On a private Xvfb whose screen is a file (-fbdir) over a black root window,
and a private session bus (tests/e2e/window_harness.py), with a stand-in
agent on the control socket (tests/fixtures/scripted_agent.py). Each round
starts this program's home window and a GTK3 window (python3-gi), in an
order that alternates, and takes for each the time from exec until pixels
other than black show in its place on the screen: what a user sees first.
A window that maps before it has drawn shows black, which does not count.
The theme is fixed light for both, so the theme chain's first answer is not
part of what is compared. A dev build also writes when its start's stages
ended (VELMORA_SYNC_DEV_LOG_FRAMES: "start <stage> <ms>" on standard
error), and the medians of those are printed, to say what the time goes to.
With a second executable (another build, such as the one before a change),
its home window is started in each round too, so that both builds are
measured side by side under the same load.
"""
import mmap
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

from harness import fnv1a  # noqa: E402
from scripted_agent import ScriptedAgent, default_view  # noqa: E402
from window_harness import Display  # noqa: E402
from window_rest import GTK_WINDOW  # noqa: E402


class Screen:
    """Xvfb's screen file, sampled on a grid: is anything but black shown?"""

    def __init__(self, path, step=16):
        self.file = open(path, "rb")
        self.map = mmap.mmap(self.file.fileno(), 0, access=mmap.ACCESS_READ)
        header = struct.unpack(">25I", self.map[:100])
        size, width, height, order, bpp, stride, ncolours = (header[0], header[4], header[5], header[7],
                                                             header[11], header[12], header[19])
        if bpp != 32 or order != 0:
            raise SystemExit("unexpected screen format %r" % (header,))
        at = size + 12 * ncolours
        self.points = [at + y * stride + x * 4 for y in range(0, height, step) for x in range(0, width, step)]

    def painted(self):
        data = self.map
        return any(data[p:p + 3] != b"\0\0\0" for p in self.points)

    def close(self):
        self.map.close()
        self.file.close()


def first_paint(proc, screen, started, limit=120):
    """Seconds from `started` until the screen shows something, polled."""
    deadline = started + limit
    while not screen.painted():
        if proc.poll() is not None:
            raise SystemExit("a window ended before it painted: %r" % proc.args)
        if time.monotonic() > deadline:
            raise SystemExit("a window never painted: %r" % proc.args)
        time.sleep(0.001)
    return time.monotonic() - started


def stop(proc):
    proc.terminate()
    proc.wait()


def run_once(kind, exe, env, screen):
    started = time.monotonic()
    if kind in ("ours", "other"):
        proc = subprocess.Popen([exe if kind == "ours" else env["OTHER"], "--window", "home", "--base-dir", env["BASE"]],
                                env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elif kind == "floor":
        proc = subprocess.Popen([env["FLOOR"]], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    else:
        proc = subprocess.Popen(["/usr/bin/python3", "-c", GTK_WINDOW], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stages = {}
    try:
        took = first_paint(proc, screen, started)
        if kind in ("ours", "other"):
            # The X server shows the window's background as it maps, inside
            # the call whose end is the "shown" stage; the first frame swapped
            # to the screen ("painted") follows. Read the stages up to that
            # one, or the last stages would be missing from slow starts.
            for raw in proc.stderr:
                words = raw.decode(errors="replace").split()
                if len(words) == 3 and words[0] == "start":
                    stages[words[1]] = float(words[2])
                    if words[1] == "painted":
                        break
            proc.stderr.close()
    finally:
        stop(proc)
    # Nothing of it may stay on screen for the next start to be timed by.
    deadline = time.monotonic() + 30
    while screen.painted():
        if time.monotonic() > deadline:
            raise SystemExit("the screen never went black again")
        time.sleep(0.01)
    return took, stages


def main():
    args = sys.argv[1:]
    exe = args[0] if len(args) > 0 else os.path.join(ROOT, "build", "dev", "velmora-sync")
    starts = int(args[1]) if len(args) > 1 else 20
    other = os.path.abspath(args[2]) if len(args) > 2 else None
    root = tempfile.mkdtemp(prefix="velmora-bench-start-")
    runtime = os.path.join(root, "run")
    os.makedirs(runtime, mode=0o700)
    fbdir = os.path.join(root, "fb")
    os.makedirs(fbdir)
    base = os.path.join(root, "base")
    floor = os.path.join(os.path.dirname(os.path.abspath(exe)), "bench", "gl_floor")
    kinds = ("ours", "gtk", "floor") if os.access(floor, os.X_OK) else ("ours", "gtk")
    if other:
        kinds += ("other",)
    display = Display(root, fbdir=fbdir)
    screen = Screen(os.path.join(fbdir, "Xvfb_screen0"))
    agent = None
    try:
        agent = ScriptedAgent(os.path.join(runtime, "velmora-sync-%016x.sock" % fnv1a(base)),
                              [default_view(phase="connected", installed=True)], long_poll=0.9)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": root, "XDG_RUNTIME_DIR": runtime,
               "LANG": "C.UTF-8", "VELMORA_SYNC_DEV_LOG_FRAMES": "1", "VELMORA_SYNC_THEME": "light",
               "GTK_THEME": "Adwaita", "BASE": base, "FLOOR": floor, "OTHER": other or "", **display.env()}
        times = {kind: [] for kind in kinds}
        stages = {"ours": {}, "other": {}}
        for round_ in range(starts):
            order = kinds[round_ % len(kinds):] + kinds[:round_ % len(kinds)]
            for kind in order:
                took, seen = run_once(kind, exe, env, screen)
                times[kind].append(took * 1000)
                for stage, ms in seen.items():
                    stages[kind].setdefault(stage, []).append(ms)
        ours, gtk = statistics.median(times["ours"]), statistics.median(times["gtk"])
        load = os.getloadavg()[0]
        print("exec to first painted frame, %d starts each, load average %.1f on %d cores:" % (
            starts, load, os.cpu_count()))
        print("  this window: median %.0f ms (%.0f to %.0f)" % (ours, min(times["ours"]), max(times["ours"])))
        print("  GTK3 window: median %.0f ms (%.0f to %.0f)" % (gtk, min(times["gtk"]), max(times["gtk"])))
        print("  ratio of the medians: %.2f" % (ours / gtk))
        if "floor" in times:
            floor_ms = statistics.median(times["floor"])
            print("  bare OpenGL window: median %.0f ms (%.0f to %.0f), %.2f times the GTK3 window" % (
                floor_ms, min(times["floor"]), max(times["floor"]), floor_ms / gtk))
            print("  this window over the bare OpenGL window: %.2f" % (ours / floor_ms))
        if other:
            other_ms = statistics.median(times["other"])
            print("  the other build's window: median %.0f ms (%.0f to %.0f), %.2f times the GTK3 window" % (
                other_ms, min(times["other"]), max(times["other"]), other_ms / gtk))
            if "floor" in times:
                print("  the other build's window over the bare OpenGL window: %.2f" % (other_ms / floor_ms))
        for kind, name in (("ours", "this window's"), ("other", "the other build's")):
            if stages[kind]:
                print("  %s stages, median ms from the shell's start when each ended:" % name)
                for stage, values in sorted(stages[kind].items(), key=lambda item: statistics.median(item[1])):
                    print("    %-12s %7.1f" % (stage, statistics.median(values)))
    finally:
        if agent is not None:
            agent.close()
        screen.close()
        display.close()


if __name__ == "__main__":
    main()
