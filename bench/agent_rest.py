#!/usr/bin/env python3
"""The agent at rest: wake-ups per second (context switches of all its
threads, from /proc) and resident memory, plus the round trip of
`velmora-sync status` as a whole process.

Usage: bench/agent_rest.py [path/to/velmora-sync] [seconds] [--tray]

With --tray the agent runs on a private session bus with a
StatusNotifierWatcher (tests/fixtures/sni_watcher.py), so its tray runs; the
watcher records every signal the item sends, and the script counts those
sent while the agent was at rest.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
args = [a for a in sys.argv[1:] if a != "--tray"]
with_tray = "--tray" in sys.argv[1:]
exe = os.path.abspath(args[0] if args else os.path.join(ROOT, "build", "dev", "velmora-sync"))
seconds = float(args[1]) if len(args) > 1 else 30


def switches(pid):
    """Context switches per thread, as "name (tid)": the tray's threads are
    unnamed and carry the process's name, like the main thread."""
    total = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except FileNotFoundError:
            continue
        n = int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
        total[f"{name} ({tid})"] = n
    return total


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def signals(record):
    with open(record, encoding="utf-8") as f:
        return sum(1 for line in f if line.endswith("\n") and json.loads(line)["event"] == "signal")


def phase_changes(base):
    """The agent's "Now:" log lines so far: each is a change of its phase."""
    try:
        with open(os.path.join(base, "logs", "sync.log"), encoding="utf-8") as f:
            return sum(1 for line in f if "] app: Now: " in line)
    except FileNotFoundError:
        return 0


def start_tray_bus(root, env):
    """A private session bus with a watcher on it; returns its processes and
    the watcher's record file."""
    from tray_support import SYSTEM_PYTHON, WATCHER_FIXTURE  # puts the fixtures on sys.path
    from private_bus import session_bus_config
    config = os.path.join(root, "bus.conf")
    with open(config, "w") as f:
        f.write(session_bus_config("unix:path=" + os.path.join(root, "bus")))
    bus = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config,
                            "--print-address=1"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    record = os.path.join(root, "watcher.jsonl")
    watcher = subprocess.Popen([SYSTEM_PYTHON, WATCHER_FIXTURE, env["DBUS_SESSION_BUS_ADDRESS"], record, "accept"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    while not (os.path.exists(record) and '"ready"' in open(record).read()):
        time.sleep(0.05)
    return [watcher, bus], record


with tempfile.TemporaryDirectory() as root:
    env = {"HOME": root, "XDG_RUNTIME_DIR": root, "PATH": "/usr/bin:/bin"}
    base = os.path.join(root, "base")
    helpers, record = start_tray_bus(root, env) if with_tray else ([], None)
    agent = subprocess.Popen([exe, "--base-dir", base, "--autostart"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(20)  # past start-up and the first automatic update check (15 s)
        before, cpu0 = switches(agent.pid), cpu_seconds(agent.pid)
        signals0 = signals(record) if record else 0
        changes0 = phase_changes(base)
        time.sleep(seconds)
        after, cpu1 = switches(agent.pid), cpu_seconds(agent.pid)
        print(f"agent at rest for {seconds:.0f} s{' with its tray' if with_tray else ''}:")
        if record:
            print(f"  tray signals             {(signals(record) - signals0) * 60 / seconds:8.2f} per minute, "
                  f"over {phase_changes(base) - changes0} phase changes")
        for name in sorted(after):
            rate = (after[name] - before.get(name, 0)) / seconds
            print(f"  thread {name:24} {rate:8.2f} wake-ups/s")
        total = sum(after.values()) - sum(before.values())
        print(f"  all threads              {total / seconds:8.2f} wake-ups/s")
        print(f"  CPU time                 {cpu1 - cpu0:8.3f} s")
        print(f"  resident memory          {rss_kib(agent.pid):8d} KiB")

        samples = []
        for _ in range(300):
            t0 = time.perf_counter_ns()
            subprocess.run([exe, "--base-dir", base, "status"], env=env, stdout=subprocess.DEVNULL)
            samples.append((time.perf_counter_ns() - t0) / 1e6)
        samples.sort()
        print(f"`velmora-sync status` round trip: median {statistics.median(samples):.3f} ms, "
              f"p99 {samples[int(len(samples) * 0.99) - 1]:.3f} ms")
    finally:
        agent.terminate()
        agent.wait()
        for proc in helpers:
            proc.terminate()
            proc.wait()
