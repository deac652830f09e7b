#!/usr/bin/env python3
"""The agent at rest: wake-ups per second (context switches of all its
threads, from /proc) and resident memory, plus the round trip of
`velmora-sync status` as a whole process.

Usage: bench/agent_rest.py [path/to/velmora-sync] [seconds]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                      os.path.join(os.path.dirname(__file__), "..", "build", "dev", "velmora-sync"))
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30


def switches(pid):
    """Context switches per thread name, summed over the process's threads."""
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
        total[name] = total.get(name, 0) + n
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


with tempfile.TemporaryDirectory() as root:
    env = {"HOME": root, "XDG_RUNTIME_DIR": root, "PATH": "/usr/bin:/bin"}
    base = os.path.join(root, "base")
    agent = subprocess.Popen([exe, "--base-dir", base, "--autostart"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(20)  # past start-up and the first automatic update check (15 s)
        before, cpu0 = switches(agent.pid), cpu_seconds(agent.pid)
        time.sleep(seconds)
        after, cpu1 = switches(agent.pid), cpu_seconds(agent.pid)
        print(f"agent at rest for {seconds:.0f} s:")
        for name in sorted(after):
            rate = (after[name] - before.get(name, 0)) / seconds
            print(f"  thread {name:16} {rate:8.2f} wake-ups/s")
        total = sum(after.values()) - sum(before.values())
        print(f"  all threads      {total / seconds:8.2f} wake-ups/s")
        print(f"  CPU time         {cpu1 - cpu0:8.3f} s")
        print(f"  resident memory  {rss_kib(agent.pid):8d} KiB")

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
