#!/usr/bin/env python3
"""The engine at rest: wake-ups of the thread named `engine` (context switches
from /proc) against what its wait implies (2 s with a sync application, 30 s
without), and the agent's total CPU time.

Usage: bench/engine_rest.py [path/to/velmora-sync] [seconds-connected] [seconds-without]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import seed_runtime  # noqa: E402

exe = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "dev", "velmora-sync"))
connected_for = float(sys.argv[2]) if len(sys.argv) > 2 else 120
without_for = float(sys.argv[3]) if len(sys.argv) > 3 else 30


def thread_switches(pid, name):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if "ctxt_switches" in line:
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(label, seconds, seed):
    root = tempfile.mkdtemp()
    try:
        base = os.path.join(root, "base")
        os.makedirs(base)
        if seed:
            seed_runtime(base)
        env = {"HOME": root, "XDG_RUNTIME_DIR": root, "PATH": os.environ["PATH"], "SHELL": "/bin/sh",
               "VELMORA_FAKE_SYNC_CONTROL": root}
        agent = subprocess.Popen([exe, "--base-dir", base, "--autostart"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(20)  # past start-up, the first scans and the first update check
            s0, c0 = thread_switches(agent.pid, "engine"), cpu_seconds(agent.pid)
            time.sleep(seconds)
            s1, c1 = thread_switches(agent.pid, "engine"), cpu_seconds(agent.pid)
            rate = (s1 - s0) / seconds
            print(f"{label:28} engine wake-ups {rate:6.3f}/s over {seconds:.0f} s; agent CPU {c1 - c0:.3f} s")
        finally:
            agent.terminate()
            agent.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


measure("connected (2 s wait)", connected_for, True)
measure("no sync application (30 s)", without_for, False)
