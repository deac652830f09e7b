#!/usr/bin/env python3
"""Start-up cost of the executable as a whole process, side by side with
/bin/true: `velmora-sync version` and `velmora-sync status` with no agent.

Usage: bench/startup.py [path/to/velmora-sync] [runs]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

exe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "dev", "velmora-sync")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 500

with tempfile.TemporaryDirectory() as home:
    env = {"HOME": home, "XDG_RUNTIME_DIR": home, "PATH": "/usr/bin:/bin"}
    cases = [("/bin/true", ["/bin/true"]),
             ("velmora-sync version", [exe, "version"]),
             ("velmora-sync status (no agent)", [exe, "status"])]
    samples = {name: [] for name, _ in cases}
    for _ in range(runs):  # interleaved so that drift hits every case alike
        for name, argv in cases:
            t0 = time.perf_counter_ns()
            subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            samples[name].append((time.perf_counter_ns() - t0) / 1e6)

print(f"{'case':34} {'median ms':>10} {'p99 ms':>10}")
for name, values in samples.items():
    values.sort()
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
    print(f"{name:34} {statistics.median(values):10.3f} {p99:10.3f}")
