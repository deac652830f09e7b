#!/usr/bin/env python3
"""Setup cost, side by side with the shell doing the same work:

1. The whole Node.js step (download, SHA-256, XZ to a tar file, unpack, plus
   the version check, marker and clean-up) on a synthetic release shaped like
   a Node.js one (about 5,000 files, 180 MB unpacked, 30 MB as .tar.xz)
   served from 127.0.0.1, against
   `curl -o` + `sha256sum` + `xz -dc >tar` + `tar -xf`.
2. sync.tgz's check and extract passes on a synthetic package, against two
   runs of `tar -xzf`.
3. Peak memory (VmHWM / ru_maxrss): the Node.js step on the tiny demo
   archive and on the large one, and the real agent through a whole first
   setup against the demo service.

The archives are made once into build/dev/bench-data (the large one takes a
minute or two: single-threaded XZ, as releases are made). The agent's steps
run through build/dev/bench/setup_bench, which takes the digest on its
command line; the agent itself trusts only its built-in digests.

Usage: bench/setup.py [runs]   (default 3; medians are reported)
"""
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "dev")
BENCH_EXE = os.path.join(BUILD, "bench", "setup_bench")
AGENT_EXE = os.path.join(BUILD, "velmora-sync")
DATA = os.path.join(BUILD, "bench-data")
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))
from release_server import ReleaseServer  # noqa: E402

VERSION = "v26.13.1"
ARCH = "arm64" if os.uname().machine in ("aarch64", "arm64") else "x64"
RELEASE = "node-%s-linux-%s" % (VERSION, ARCH)
DATA_LAYOUT = "4"  # bump when the synthetic archives change

WORDS = None


def words(rng):
    global WORDS
    if WORDS is None:
        letters = "abcdefghijklmnopqrstuvwxyz_"
        WORDS = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 12))) for _ in range(4000)]
        WORDS += ["const", "function", "return", "require", "module", "exports", "=", "(", ")", "{", "}", ";",
                  "\n", "\n  ", "if", "else", "await", "async", "this", "null", "undefined", "'use strict'"]
    return WORDS


def source_text(rng, size):
    """JavaScript-looking text from random tokens: compresses about as well as
    real sources do."""
    vocab = words(rng)
    out, length = [], 0
    while length < size:
        chunk = rng.choices(vocab, k=512)
        text = " ".join(chunk)
        out.append(text)
        length += len(text) + 1
    return "\n".join(out)[:size].encode()


def binary_blob(rng, size):
    """Executable-looking bytes: some incompressible, most repetitive."""
    out = bytearray()
    pattern = bytes(rng.getrandbits(8) for _ in range(4096))
    while len(out) < size:
        out += rng.randbytes(1024)
        out += pattern[rng.randrange(2048):] * 3
    return bytes(out[:size])


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def make_release_tree(top, scale=1.0):
    rng = random.Random(26131)
    write(os.path.join(top, "bin", "node"), b"#!/bin/sh\necho %s\n" % VERSION.encode(), 0o755)
    write(os.path.join(top, "bin", "node-binary"), binary_blob(rng, int(scale * 100 * 1000 * 1000)), 0o755)
    os.symlink("../lib/node_modules/npm/bin/npm-cli.js", os.path.join(top, "bin", "npm"))
    for i in range(int(scale * 1100)):
        write(os.path.join(top, "include", "node", "dir%02d" % (i % 40), "header%04d.h" % i),
              source_text(rng, rng.randint(2000, 28000)))
    for i in range(int(scale * 3800)):
        write(os.path.join(top, "lib", "node_modules", "npm", "node_modules", "pkg%03d" % (i % 300), "lib",
                           "file%04d.js" % i), source_text(rng, rng.randint(1000, 32000)))
    write(os.path.join(top, "lib", "node_modules", "npm", "bin", "npm-cli.js"), b"// npm\n", 0o755)
    for i in range(100):
        write(os.path.join(top, "share", "doc", "node", "doc%03d.md" % i), source_text(rng, 8000))


def make_package_tree(top):
    rng = random.Random(93)
    write(os.path.join(top, "package.json"), b'{"name":"velmora-sync","version":"0.9.3"}')
    write(os.path.join(top, "dist", "bin.mjs"), source_text(rng, 400000))
    for i in range(2400):
        write(os.path.join(top, "node_modules", "dep%03d" % (i % 200), "lib", "m%04d.js" % i),
              source_text(rng, rng.randint(500, 20000)))
    write(os.path.join(top, "node_modules", "koffi", "build", "koffi.node"), binary_blob(rng, 6 * 1024 * 1024))


def ensure_data():
    """The synthetic release .tar.xz (full size, and a tenth of it at the same
    XZ preset) and package .tgz, made once."""
    os.makedirs(DATA, exist_ok=True)
    stamp = os.path.join(DATA, "layout")
    node_xz = os.path.join(DATA, RELEASE + ".tar.xz")
    small_xz = os.path.join(DATA, "small", RELEASE + ".tar.xz")
    package_tgz = os.path.join(DATA, "sync.tgz")
    made = [node_xz, small_xz, package_tgz]
    if os.path.exists(stamp) and all(map(os.path.exists, made)):
        with open(stamp) as f:
            if f.read() == DATA_LAYOUT:
                return made
    print("bench: making the synthetic archives in %s (once) ..." % DATA, file=sys.stderr)
    os.makedirs(os.path.dirname(small_xz), exist_ok=True)
    for scale, out in ((1.0, node_xz), (0.1, small_xz)):
        with tempfile.TemporaryDirectory(dir=DATA) as tmp:
            make_release_tree(os.path.join(tmp, RELEASE), scale)
            subprocess.run("tar --sort=name --owner=0 --group=0 --numeric-owner -cf - -C %s %s | xz -6 -T1 > %s"
                           % (tmp, RELEASE, out), shell=True, check=True)
    with tempfile.TemporaryDirectory(dir=DATA) as tmp:
        make_package_tree(os.path.join(tmp, "package"))
        subprocess.run(["tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "-czf", package_tgz,
                        "-C", tmp, "package"], check=True)
    with open(stamp, "w") as f:
        f.write(DATA_LAYOUT)
    return made


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def timed(argv):
    """Wall seconds of one command, and the peak memory it reports
    ("peak_kib N", setup_bench only; None otherwise)."""
    t0 = time.perf_counter()
    proc = subprocess.run(argv, capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if proc.returncode != 0:
        raise SystemExit("bench: %r failed: %s" % (argv, proc.stderr))
    peak = [int(line.split()[1]) for line in proc.stdout.splitlines() if line.startswith("peak_kib ")]
    return wall, peak[0] if peak else None


def tree_stats(path):
    files = size = 0
    for folder, _, names in os.walk(path):
        for n in names:
            p = os.path.join(folder, n)
            if not os.path.islink(p):
                files += 1
                size += os.path.getsize(p)
    return files, size


def bench_node(server, node_xz, runs, work):
    url = server.url("/dist/%s/%s.tar.xz" % (VERSION, RELEASE))
    digest = sha256_file(node_xz)
    agent, shell, rss = [], [], []
    for _ in range(runs):
        base = os.path.join(work, "base")
        shutil.rmtree(base, ignore_errors=True)
        wall, peak = timed([BENCH_EXE, "node", base, url, digest])
        agent.append(wall)
        rss.append(peak)
        files, size = tree_stats(os.path.join(base, "runtime", RELEASE))
        shutil.rmtree(base, ignore_errors=True)

        out = os.path.join(work, "shell")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        script = ("curl -s -o {o}/a.tar.xz {u} && sha256sum {o}/a.tar.xz >/dev/null && "
                  "xz -dc {o}/a.tar.xz > {o}/a.tar && tar -xf {o}/a.tar -C {o}").format(o=out, u=url)
        wall, _ = timed(["bash", "-c", script])
        shell.append(wall)
        shutil.rmtree(out, ignore_errors=True)
    return statistics.median(agent), statistics.median(shell), max(rss), files, size


def bench_package(package_tgz, runs, work):
    agent, shell = [], []
    for _ in range(runs):
        target = os.path.join(work, "pkg")
        shutil.rmtree(target, ignore_errors=True)
        wall, _ = timed([BENCH_EXE, "sync", package_tgz, target])
        agent.append(wall)
        files, size = tree_stats(target)
        shutil.rmtree(target, ignore_errors=True)
        for d in ("t1", "t2"):
            os.makedirs(os.path.join(work, d), exist_ok=True)
        wall, _ = timed(["bash", "-c", "tar -xzf {a} -C {w}/t1 && tar -xzf {a} -C {w}/t2".format(a=package_tgz, w=work)])
        shell.append(wall)
        for d in ("t1", "t2"):
            shutil.rmtree(os.path.join(work, d), ignore_errors=True)
    return statistics.median(agent), statistics.median(shell), files, size


def demo_peak(work):
    """The demo archive through the same step, and the real agent through a
    whole first setup against the demo service: VmHWM once it waits for
    approval."""
    www = os.path.join(work, "demo-www")
    dist = os.path.join(www, "dist", VERSION)
    os.makedirs(dist)
    subprocess.run([os.path.join(ROOT, "tools", "make-demo-node"), dist], check=True, capture_output=True)
    subprocess.run([os.path.join(ROOT, "tools", "make-sync-tgz"), os.path.join(www, "sync.tgz")], check=True,
                   capture_output=True)
    with ReleaseServer(www) as server:
        tgz_sha = sha256_file(os.path.join(www, "sync.tgz"))
        manifest = os.path.join(www, "sync.json")
        with open(manifest, "w") as f:
            f.write('{"version":"0.9.3","url":"%s","sha256":"%s"}' % (server.url("/sync.tgz"), tgz_sha))
        subprocess.run([os.path.join(ROOT, "tools", "sign-manifest"), "--in-place", "sync", manifest], check=True)
        small_xz = os.path.join(dist, RELEASE + ".tar.xz")
        base = os.path.join(work, "small-base")
        _, small_peak = timed([BENCH_EXE, "node", base, server.url("/dist/%s/%s.tar.xz" % (VERSION, RELEASE)),
                               sha256_file(small_xz)])

        control = os.path.join(work, "control")
        os.makedirs(control)
        with open(os.path.join(control, "modes"), "w") as f:
            f.write("approve\n")
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, VELMORA_FAKE_SYNC_CONTROL=control,
                   VELMORA_SYNC_NO_BROWSER="1", VELMORA_NODE_DIST_URL=server.url("/dist"),
                   VELMORA_SYNC_MANIFEST_URL=server.url("/sync.json"), SHELL="/bin/sh")
        agent_base = os.path.join(work, "agent-base")
        agent = subprocess.Popen([AGENT_EXE, "--base-dir", agent_base, "--autostart"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            hwm = None
            for _ in range(600):
                r = subprocess.run([AGENT_EXE, "status", "--base-dir", agent_base], env=env, capture_output=True,
                                   text=True)
                if "approve this computer" in r.stdout:
                    with open("/proc/%d/status" % agent.pid) as f:
                        hwm = int(next(line for line in f if line.startswith("VmHWM:")).split()[1])
                    break
                time.sleep(0.1)
        finally:
            agent.terminate()
            agent.wait(timeout=30)
        if hwm is None:
            raise SystemExit("bench: the agent never reached approval")
    return os.path.getsize(small_xz), small_peak, hwm


def main(argv):
    runs = int(argv[0]) if argv else 3
    for exe in (BENCH_EXE, AGENT_EXE):
        if not os.access(exe, os.X_OK):
            raise SystemExit("bench: build the dev configuration first (%s is missing)" % exe)
    node_xz, small_xz, package_tgz = ensure_data()
    with tempfile.TemporaryDirectory(prefix="velmora-setup-bench-") as work:
        www = os.path.join(work, "www")
        os.makedirs(os.path.join(www, "dist", VERSION))
        os.makedirs(os.path.join(www, "small", "dist", VERSION))
        os.link(node_xz, os.path.join(www, "dist", VERSION, RELEASE + ".tar.xz"))
        os.link(small_xz, os.path.join(www, "small", "dist", VERSION, RELEASE + ".tar.xz"))
        with ReleaseServer(www) as server:
            node_agent, node_shell, node_peak, files, size = bench_node(server, node_xz, runs, work)
            _, small_peak_xz = timed([BENCH_EXE, "node", os.path.join(work, "small-xz-base"),
                                      server.url("/small/dist/%s/%s.tar.xz" % (VERSION, RELEASE)),
                                      sha256_file(small_xz)])
        pkg_agent, pkg_shell, pkg_files, pkg_size = bench_package(package_tgz, runs, work)
        small_size, small_peak, agent_hwm = demo_peak(work)

    print("Node.js release: %d files, %.0f MB unpacked, %.1f MB .tar.xz" % (files, size / 1e6, os.path.getsize(node_xz) / 1e6))
    print("sync.tgz: %d files, %.0f MB unpacked, %.1f MB .tgz" % (pkg_files, pkg_size / 1e6, os.path.getsize(package_tgz) / 1e6))
    print()
    print("| step | agent | shell | ratio |")
    print("|---|---|---|---|")
    print("| Node.js step (download, digest, XZ, unpack) | %.2f s | %.2f s | %.2f |" % (node_agent, node_shell, node_agent / node_shell))
    print("| sync.tgz check + extract vs 2 x tar -xzf | %.2f s | %.2f s | %.2f |" % (pkg_agent, pkg_shell, pkg_agent / pkg_shell))
    print()
    print("| peak memory | KiB |")
    print("|---|---|")
    print("| Node.js step, demo archive (%.1f KB, xz -9) | %d |" % (small_size / 1e3, small_peak))
    print("| Node.js step, synthetic release at a tenth (%.1f MB, xz -6) | %d |" % (os.path.getsize(small_xz) / 1e6,
                                                                                 small_peak_xz))
    print("| Node.js step, synthetic release (%.1f MB, xz -6) | %d |" % (os.path.getsize(node_xz) / 1e6, node_peak))
    print("| agent process, whole first setup (demo service) | %d |" % agent_hwm)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
