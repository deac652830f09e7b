"""First setup against the local release server: the demo Node.js archive and
the fake sync application as a signed sync.tgz, from an empty base folder to
`approving`, and the ways setup fails (a damaged download, a digest that
differs, npm, hostile archives) without touching the installed package."""
import gzip
import hashlib
import importlib.machinery
import importlib.util
import io
import json
import lzma
import os
import re
import shutil
import socket
import stat
import subprocess
import tarfile
import tempfile
import time
import unittest

from harness import FAKE_SYNC_APP, NODE_FOLDER, EngineTestCase, scaled, seed_runtime, wait_until
from release_server import ReleaseServer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
NODE_VERSION = "v26.13.1"
ARCH = NODE_FOLDER.rsplit("-", 1)[1]
NODE_ARCHIVE = NODE_FOLDER + ".tar.xz"

SENTENCE_DAMAGED = "The download arrived damaged, so it was not used. Velmora Sync tries again by itself."
SENTENCE_GENERIC = "Setup could not finish. Velmora Sync tries again by itself; choose Try again to try now."
SENTENCE_OFFLINE = "No internet connection. Velmora Sync tries again when you're back online."
SENTENCE_DISK = "This computer is out of disk space. Free up some space, then choose Try again."
ATTENTION = "Velmora Sync needs your attention"

PROGRESS = ["Getting ready\u2026", "Downloading what Velmora Sync needs\u2026", "Checking the download\u2026",
            "Unpacking\u2026", "Downloading Velmora Sync\u2026", "Installing Velmora Sync\u2026", "Finishing\u2026"]


def load_tool(name):
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), os.path.join(TOOLS, name))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


make_sync_tgz = load_tool("make-sync-tgz")
FIXTURES = None  # the built demo archive and sync.tgz, made once for this file


def setUpModule():
    global FIXTURES
    FIXTURES = tempfile.mkdtemp(prefix="velmora-setup-fixtures-")
    subprocess.run([os.path.join(TOOLS, "make-demo-node"), "--arch", ARCH, FIXTURES], check=True,
                   capture_output=True)


def tearDownModule():
    shutil.rmtree(FIXTURES, ignore_errors=True)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fake_app_entries(changes=None):
    """The fake sync application as make-sync-tgz packs it, with files
    replaced, added, or (None) left out: {path in the archive: text}."""
    entries = {name: (data, mode) for name, data, mode in make_sync_tgz.package_entries(FAKE_SYNC_APP)}
    for name, text in (changes or {}).items():
        if text is None:
            entries.pop(name)
        else:
            entries[name] = (text.encode(), 0o644)
    return [(name, data, mode) for name, (data, mode) in sorted(entries.items())]


def tgz(entries):
    """A sync.tgz from (name, bytes or None for a folder, mode) and the
    hostile kinds ("symlink", target) and ("hardlink", target) as data."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.mode = mode
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif isinstance(data, tuple):
                info.type = tarfile.SYMTYPE if data[0] == "symlink" else tarfile.LNKTYPE
                info.linkname = data[1]
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return gzip.compress(raw.getvalue(), mtime=0)


def tree(path):
    """Every entry under `path` with its kind, mode and content or target."""
    out = {}
    for folder, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(folder, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, path)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                with open(full, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
    return out


class SetupTestCase(EngineTestCase):
    """An empty base folder, and a release server with the demo Node.js
    archive, the fake sync application's sync.tgz and its signed sync.json."""

    def setUp(self):
        super().setUp()
        self.www = os.path.join(self.root, "www")
        os.makedirs(os.path.join(self.www, "dist", NODE_VERSION))
        shutil.copy(os.path.join(FIXTURES, NODE_ARCHIVE), os.path.join(self.www, "dist", NODE_VERSION))
        self.server = ReleaseServer(self.www).start()
        self.addCleanup(self.server.stop)
        self.publish(tgz(fake_app_entries()))
        self.env.update({
            # Blanks around an override are trimmed.
            "VELMORA_NODE_DIST_URL": "  " + self.server.url("/dist") + " ",
            "VELMORA_SYNC_MANIFEST_URL": self.server.url("/sync.json"),
            "VELMORA_SYNC_PACKAGE_URL": self.server.url("/sync.tgz"),
        })

    def publish(self, package, version="0.9.3", **manifest):
        """Serves `package` as sync.tgz with a signed sync.json naming it."""
        with open(os.path.join(self.www, "sync.tgz"), "wb") as f:
            f.write(package)
        values = {"version": version, "url": self.server.url("/sync.tgz"), "sha256": sha256(package)}
        values.update(manifest)
        values = {k: v for k, v in values.items() if v is not None}
        path = os.path.join(self.www, "sync.json")
        with open(path, "w") as f:
            json.dump(values, f)
        subprocess.run([os.path.join(TOOLS, "sign-manifest"), "--in-place", "sync", path], check=True)

    def start(self, *args, **kw):
        agent = super().start(*args, **kw)
        # Runs before the harness's kill: a quit stops the sync application
        # too, which a killed agent would leave running.
        self.addCleanup(self.quit, agent)
        return agent

    def quit(self, agent):
        if agent.proc.poll() is None:
            agent.proc.terminate()
            try:
                agent.proc.wait(timeout=scaled(20))
            except subprocess.TimeoutExpired:
                pass

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def watch(self, agent, until=("approving", "stopped"), timeout=60):
        """Every View the agent publishes until its phase is one of `until`,
        as (phase, detail, percent), long-polling by serial."""
        seen, serial = [], 0
        deadline = time.monotonic() + scaled(timeout)
        with agent.connect() as conn:
            while time.monotonic() < deadline:
                reply = conn.request({"cmd": "state", "after": serial})
                if reply["serial"] != serial:
                    serial = reply["serial"]
                    v = reply["view"]
                    seen.append((v["phase"], v["detail"], v["percent"]))
                    if v["phase"] in until:
                        return seen
        self.fail("no phase of %r came; saw %r\nlog:\n%s" % (until, seen[-5:], agent.log()))

    def stops(self, agent):
        return re.findall(r"app: Stopped: (.*)", agent.log())

    def attempt(self, agent, count):
        """Asks for another try and waits for the `count`-th stop or approval."""
        with agent.connect() as c:
            self.assertEqual(c.request({"cmd": "retry"}), {"ok": True})
        self.assertTrue(wait_until(lambda: len(self.stops(agent)) >= count or self.view(agent)["phase"] == "approving",
                                   timeout=60, interval=0.1), agent.log())

    def assert_install_leftovers_gone(self):
        for leftover in ("app-staging", "app-previous", "runtime/downloads", "runtime/npm-cache", "runtime/.unpack"):
            self.assertFalse(os.path.exists(self.path(leftover)), leftover)

    def seed_installed_app(self):
        """A package in `app` whose version was never recorded, so setup
        installs over it; returns its snapshot."""
        app = self.path("app", "node_modules", "velmora-sync")
        shutil.copytree(FAKE_SYNC_APP, app)
        with open(os.path.join(app, "installed-before.txt"), "w") as f:
            f.write("the package that was here first\n")
        os.chmod(os.path.join(app, "installed-before.txt"), 0o640)
        os.symlink("dist/bin.mjs", os.path.join(app, "entry-link"))
        return tree(self.path("app"))


class FirstSetupTest(SetupTestCase):
    def test_from_an_empty_base_folder_to_approving(self):
        self.server.misbehave("/dist/%s/%s" % (NODE_VERSION, NODE_ARCHIVE), trickle=[256, 0.1])
        self.server.misbehave("/sync.tgz", trickle=[512, 0.1])
        self.modes("approve")
        agent = self.start("--autostart")
        views = self.watch(agent)
        self.assertEqual(views[-1][0], "approving", agent.log())

        # The progress texts come in their order; the slow steps are always
        # seen, the instant ones when a poll catches them.
        details = []
        for phase, detail, _ in views:
            # The agent's first View, before the engine speaks, has no detail.
            if phase == "setting_up" and detail is not None and (not details or details[-1] != detail):
                details.append(detail)
        self.assertEqual([d for d in PROGRESS if d in details], details, views)
        for must in (PROGRESS[1], PROGRESS[4], PROGRESS[5]):
            self.assertIn(must, details)
        # Each download's percent only rises; every chunk of the trickle
        # holds its value long enough to be seen.
        for text in (PROGRESS[1], PROGRESS[4]):
            percents = [p for _, d, p in views if d == text and p is not None]
            self.assertEqual(percents, sorted(percents), text)
            self.assertGreaterEqual(len(set(percents)), 3, (text, percents))
            self.assertTrue(all(0 <= p <= 100 for p in percents), percents)

        v = self.view(agent)
        self.assertTrue(v["installed"])
        self.assertRegex(v["approval_url"], r"^http://127\.0\.0\.1:34338/approve/\d+$")
        with open(self.path("runtime", "installed"), "rb") as f:
            self.assertEqual(f.read(), (NODE_VERSION + "-linux-" + ARCH).encode())
        self.assertTrue(os.access(self.path("runtime", NODE_FOLDER, "bin", "node"), os.X_OK))
        with open(self.path("sync-app.json")) as f:
            self.assertEqual(json.load(f)["syncVersion"], "0.9.3")
        installed = self.path("app", "node_modules", "velmora-sync")
        with open(os.path.join(installed, "dist", "bin.mjs"), "rb") as f, \
                open(os.path.join(FAKE_SYNC_APP, "dist", "bin.mjs"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(installed, "package.json")).st_mode), 0o644)
        self.assert_install_leftovers_gone()

        log = agent.log()
        for line in ["Downloading Node.js %s (%s) from %s" % (NODE_VERSION, ARCH,
                                                             self.server.url("/dist/%s/%s" % (NODE_VERSION, NODE_ARCHIVE))),
                     "Node.js %s is ready at %s" % (NODE_VERSION, self.path("runtime", NODE_FOLDER)),
                     "Downloading Velmora Sync 0.9.3",
                     "Removing older Velmora Sync setups (the package's --uninstall)",
                     "Velmora Sync 0.9.3 installed in %s" % self.path("app")]:
            self.assertIn(line, log)
        # The staged package's own --uninstall ran before the swap.
        cli_runs = [r["args"] for r in self.runs() if r["kind"] == "cli"]
        self.assertEqual(cli_runs, [["--uninstall", "--base-dir", self.base]])

        self.control_file("approve", "")
        self.wait_phase(agent, "connected")


class ClosedStandardStreamTest(SetupTestCase):
    def test_sets_up_and_runs_with_a_standard_stream_closed(self):
        # Some launchers and service managers start programs so. Were the
        # number taken by the next file opened, the lock, the log or a pipe to
        # a child would be written as that stream, or moved over by it.
        self.modes("connected")
        for fd in (0, 1, 2):
            with self.subTest(fd=fd):
                self.base = os.path.join(self.root, "base-%d" % fd)
                os.makedirs(self.base)
                # Log lines go to standard error too, whatever it is then.
                agent = self.start("--autostart", env={"VELMORA_SYNC_LOG_STDERR": "1"},
                                   preexec_fn=lambda fd=fd: os.close(fd))
                self.wait_phase(agent, "connected", timeout=60)
                self.assertTrue(wait_until(lambda: "sync: Connected. Waiting for work.\n" in agent.log()),
                                agent.log())
                self.assertIn("Velmora Sync 0.9.3 installed in %s" % self.path("app"), agent.log())
                status = self.run_exe("status", "--base-dir", self.base)
                self.assertEqual((status.returncode, status.stdout.decode().splitlines()[0]),
                                 (0, "Velmora Sync: Connected"))
                with open(self.path("sync-app.lock"), "rb") as f:
                    self.assertEqual(f.read(), b"")
                self.assertEqual(os.readlink("/proc/%d/fd/%d" % (agent.proc.pid, fd)), "/dev/null")
                agent.stop()
                self.assertEqual(agent.proc.returncode, 0, agent.log())


class DownloadFailureTest(SetupTestCase):
    def test_a_damaged_node_archive_is_not_used(self):
        path = os.path.join(self.www, "dist", NODE_VERSION, NODE_ARCHIVE)
        with open(path, "r+b") as f:
            f.seek(os.path.getsize(path) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x5A]))
        agent = self.start("--autostart")
        v = self.wait_phase(agent, "stopped", timeout=30)
        self.assertEqual(v["detail"], SENTENCE_DAMAGED)
        self.assertEqual(self.stops(agent), ["Node.js checksum mismatch"])
        self.assertFalse(os.path.exists(self.path("runtime", NODE_FOLDER)))
        self.assertFalse(os.path.exists(self.path("runtime", "installed")))
        self.assert_install_leftovers_gone()
        self.assertTrue(wait_until(lambda: [ATTENTION, SENTENCE_DAMAGED] in self.notices()))

    def test_a_package_whose_digest_differs_then_one_in_capitals_without_url(self):
        package = tgz(fake_app_entries())
        self.publish(package, sha256=sha256(b"something else"))
        self.modes("approve")
        agent = self.start("--autostart")
        v = self.wait_phase(agent, "stopped", timeout=60)
        self.assertEqual(v["detail"], SENTENCE_DAMAGED)
        self.assertEqual(self.stops(agent), ["Velmora Sync checksum mismatch"])
        self.assertFalse(os.path.exists(self.path("app")))
        self.assert_install_leftovers_gone()
        # Node.js stays installed; the next try only fetches the package,
        # from the package address when the manifest names none.
        self.publish(package, url=None, sha256=sha256(package).upper())
        self.attempt(agent, 2)
        self.wait_phase(agent, "approving", timeout=60)
        self.assertEqual(len([line for line in agent.log().splitlines() if "Downloading Node.js" in line]), 1)
        self.assertIn("/sync.tgz", self.server.requests())


class PackageFailureTest(SetupTestCase):
    """Each failed install leaves `app` exactly as it was."""

    def test_npm_failures(self):
        before = self.seed_installed_app()
        port = closed_port()
        with open(os.path.join(FAKE_SYNC_APP, "package-lock.json")) as f:
            lock = json.load(f)
        with open(os.path.join(FAKE_SYNC_APP, "package.json")) as f:
            manifest = json.load(f)
        # npm ci refuses a package whose lock file does not match it.
        out_of_sync = dict(manifest, dependencies={"left-pad": "1.3.0"})
        # A dependency on a port where nothing listens: npm's connection failure.
        dep_url = "http://127.0.0.1:%d/dep.tgz" % port
        unreachable = dict(manifest, dependencies={"dep": dep_url})
        unreachable_lock = json.loads(json.dumps(lock))
        unreachable_lock["packages"][""]["dependencies"] = {"dep": dep_url}
        unreachable_lock["packages"]["node_modules/dep"] = {"version": "1.0.0", "resolved": dep_url}
        cases = [
            ({"package/package.json": json.dumps(out_of_sync)}, "npm ended with exit code 1", SENTENCE_GENERIC, True),
            ({"package/package.json": json.dumps(unreachable),
              "package/package-lock.json": json.dumps(unreachable_lock),
              "package/.npmrc": "fetch-retries=0\n"},
             "npm ended with exit code 1", SENTENCE_OFFLINE, False),
            # npm is content, but the package has no entry script.
            ({"package/dist/bin.mjs": None}, "npm ended with exit code 0", SENTENCE_GENERIC, True),
        ]
        agent = None
        for i, (changes, detail, sentence, notice) in enumerate(cases, start=1):
            with self.subTest(detail=detail, sentence=sentence):
                self.publish(tgz(fake_app_entries(changes)))
                notices_before = self.notices().count([ATTENTION, sentence])
                if agent is None:
                    agent = self.start("--autostart")
                    self.assertTrue(wait_until(lambda: len(self.stops(agent)) >= 1, timeout=60), agent.log())
                else:
                    self.attempt(agent, i)
                self.assertEqual(self.stops(agent)[-1], detail)
                self.assertEqual(self.wait_phase(agent, "stopped")["detail"], sentence)
                # An offline failure retries soon and quietly.
                if notice:
                    self.assertTrue(wait_until(lambda: self.notices().count([ATTENTION, sentence]) > notices_before))
                else:
                    self.assertEqual(self.notices().count([ATTENTION, sentence]), notices_before)
                self.assertEqual(tree(self.path("app")), before)
                self.assert_install_leftovers_gone()
        # The log keeps the last 20 lines of the last npm command: `ci` when it
        # failed (so `rebuild` never ran), `rebuild` after a good `ci`.
        npm_lines = re.findall(r"app: npm: (.*)", agent.log())
        self.assertEqual(len(npm_lines), 3, npm_lines)
        self.assertEqual(len(npm_lines[0].split(" | ")), 20)
        self.assertIn('Run "npm help ci"', npm_lines[0])
        self.assertIn("ECONNREFUSED", npm_lines[1])
        self.assertIn("rebuilt dependencies", npm_lines[2])

    def test_hostile_archives_are_refused_before_anything_is_written(self):
        before = self.seed_installed_app()
        escaped_abs = os.path.join(self.root, "escaped-absolute")
        good = fake_app_entries()
        cases = [
            ("package/../../../escaped", b"x"),
            ("package/a:b", b"x"),
            ("package/a\\b", b"x"),
            ("pkg/x", b"x"),
            ("package", b"x"),
            ("package/" + escaped_abs, b"x"),  # package//...: an absolute path once the prefix is gone
            ("package/link", ("symlink", "/etc")),
            ("package/hard", ("hardlink", "package/package.json")),
        ]
        agent = None
        attempts = 0
        for case in cases + [None]:
            with self.subTest(entry=case and case[0]):
                if case is None:
                    self.publish(tgz([]))
                    expected = "sync.tgz is empty"
                else:
                    # The hostile entry comes last, after the whole package.
                    name, data = case
                    self.publish(tgz(good + [(name, data, 0o644)]))
                    expected = "sync.tgz holds something besides the package's own files and folders (%s)" % name
                attempts += 1
                if agent is None:
                    agent = self.start("--autostart")
                    self.assertTrue(wait_until(lambda: len(self.stops(agent)) >= 1, timeout=60), agent.log())
                else:
                    self.attempt(agent, attempts)
                self.assertEqual(self.stops(agent)[-1], expected)
                self.wait_phase(agent, "stopped", detail=SENTENCE_GENERIC)
                self.assertEqual(tree(self.path("app")), before)
                self.assertFalse(os.path.exists(self.path("escaped")))
                self.assertFalse(os.path.exists(escaped_abs))
                self.assert_install_leftovers_gone()
        self.assertNotIn("npm:", agent.log())

        # A sound archive with odd modes then installs, its modes masked.
        odd = [(n, d, {"package/bin/velmora-sync.mjs": 0o4777, "package/dist/control.mjs": 0o000,
                       "package/package.json": 0o664}.get(n, m)) for n, d, m in good]
        self.modes("approve")
        self.publish(tgz(odd))
        self.attempt(agent, attempts + 1)
        self.wait_phase(agent, "approving", timeout=60)
        installed = self.path("app", "node_modules", "velmora-sync")
        for name, mode in [("bin/velmora-sync.mjs", 0o755), ("dist/control.mjs", 0o600), ("package.json", 0o644)]:
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(installed, name)).st_mode), mode, name)
        self.assertFalse(os.path.exists(os.path.join(installed, "installed-before.txt")))


class SmallDiskTestCase(SetupTestCase):
    """The base folder on a small tmpfs of its own, mounted with
    MOUNT_OPTIONS; the log lives off it."""
    MOUNT_OPTIONS = "size=16m,mode=0755"

    def setUp(self):
        super().setUp()
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", self.MOUNT_OPTIONS, "tmpfs", self.base],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs for this test (needs root): %s" % mounted.stderr.strip())
        # Runs after the agent has stopped (cleanups run last-in first-out).
        self.addCleanup(subprocess.run, ["umount", "-l", self.base], capture_output=True)
        # The log lives off the small disk, so that its lines cannot take
        # the room the test measures out.
        os.makedirs(os.path.join(self.root, "logs"))
        os.symlink(os.path.join(self.root, "logs"), self.path("logs"))


class DiskFullTest(SmallDiskTestCase):
    """Filled up to a chosen amount of free space by a ballast file, as a
    user's nearly full disk would be."""

    def leave_free(self, pages):
        """Fills the disk until exactly `pages` of its blocks stay free."""
        st = os.statvfs(self.base)
        with open(self.path("ballast"), "wb") as f:
            f.write(b"b" * ((st.f_bavail - pages) * st.f_frsize))
        self.assertEqual(os.statvfs(self.base).f_bavail, pages)

    def test_node_unpack_runs_out_of_space_and_nothing_is_marked(self):
        older_marker = "v24.0.0-linux-" + ARCH
        os.makedirs(self.path("runtime"))
        with open(self.path("runtime", "installed"), "w") as f:
            f.write(older_marker)
        # Room for the download and the tar made from it, and for every file
        # of the release but its last: bin/node is written whole, and the
        # last file finds the disk full.
        page = os.statvfs(self.base).f_frsize

        def pages(size):
            return -(-size // page)

        with open(os.path.join(FIXTURES, NODE_ARCHIVE), "rb") as f:
            archive = f.read()
        tar_bytes = lzma.decompress(archive)
        with tarfile.open(fileobj=io.BytesIO(tar_bytes)) as tar:
            files = [m for m in tar.getmembers() if m.isfile()]
            last_file = tar.extractfile(files[-1]).read()
        self.assertEqual(files[-1].name, NODE_FOLDER + "/lib/node_modules/npm/bin/npm-cli.js")
        room = pages(len(tar_bytes)) + sum(pages(m.size) for m in files[:-1])
        self.assertGreaterEqual(room, pages(len(archive)) + pages(len(tar_bytes)))
        self.leave_free(room)

        self.modes("approve")
        agent = self.start("--autostart")
        v = self.wait_phase(agent, "stopped", timeout=60)
        self.assertEqual(v["detail"], SENTENCE_DISK)
        stops = self.stops(agent)
        self.assertEqual(len(stops), 1, stops)
        self.assertTrue(stops[0].startswith("unpacking Node.js: "), stops)
        self.assertIn("No space left on device", stops[0])
        # Nothing half-written is kept, and the older marker is not touched.
        with open(self.path("runtime", "installed")) as f:
            self.assertEqual(f.read(), older_marker)
        self.assertFalse(os.path.exists(self.path("runtime", NODE_FOLDER)))
        self.assert_install_leftovers_gone()
        self.assertNotIn("/sync.json", self.server.requests())

        # Once the user frees space, the next try installs everything.
        os.remove(self.path("ballast"))
        self.attempt(agent, 2)
        self.wait_phase(agent, "approving", timeout=60)
        with open(self.path("runtime", "installed")) as f:
            self.assertEqual(f.read(), NODE_VERSION + "-linux-" + ARCH)
        with open(self.path("runtime", NODE_FOLDER, "lib", "node_modules", "npm", "bin", "npm-cli.js"), "rb") as f:
            self.assertEqual(f.read(), last_file)

    def test_package_extract_runs_out_of_space_and_app_stays(self):
        seed_runtime(self.base, sync_version=None)
        before = tree(self.path("app"))
        large = "".join("line %d of a bundled module\n" % i for i in range(60000))
        self.assertGreater(len(large), 1024 * 1024)
        self.publish(tgz(fake_app_entries({"package/dist/large.js": large})))
        self.leave_free(512 * 1024 // os.statvfs(self.base).f_frsize)

        agent = self.start("--autostart")
        v = self.wait_phase(agent, "stopped", timeout=60)
        self.assertEqual(v["detail"], SENTENCE_DISK)
        large_path = self.path("app-staging", "node_modules", "velmora-sync", "dist", "large.js")
        self.assertEqual(self.stops(agent), ["could not write %s: No space left on device" % large_path])
        self.assertNotIn("npm:", agent.log())
        self.assertEqual(tree(self.path("app")), before)
        self.assert_install_leftovers_gone()


class InodeShortageTest(SmallDiskTestCase):
    """Blocks to spare but almost no inodes left, as a disk full of small
    files is."""
    MOUNT_OPTIONS = "size=16m,nr_inodes=2048,mode=0755"

    def leave_free_inodes(self, count):
        os.makedirs(self.path("ballast"))
        n = 0
        while os.statvfs(self.base).f_favail > count:
            open(self.path("ballast", str(n)), "w").close()
            n += 1
        self.assertEqual(os.statvfs(self.base).f_favail, count)

    def test_a_setup_without_inodes_says_the_disk_is_full(self):
        # Node.js to install; then only the package, with Node.js in place.
        # One or two inodes left after the lock file, with the log off the
        # disk: a folder on the way to the download is the first thing that
        # cannot be made.
        for seeded in (False, True):
            for free in (2, 3):
                with self.subTest(seeded=seeded, free=free):
                    if seeded:
                        seed_runtime(self.base, sync_version=None)
                    self.leave_free_inodes(free)
                    agent = self.start("--autostart")
                    try:
                        v = self.wait_phase(agent, "stopped", timeout=60)
                        # The log lies off the small disk and is shared by the rows.
                        stop = self.stops(agent)[-1]
                        self.assertEqual(v["detail"], SENTENCE_DISK, stop)
                        self.assertIn("No space left on device", stop)
                    finally:
                        agent.stop()
                        self.empty_base()

    def empty_base(self):
        for name in os.listdir(self.base):
            path = self.path(name)
            if name == "logs":
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)


class QuitTest(SetupTestCase):
    def test_quit_during_a_download_leaves_no_partial_file(self):
        self.server.misbehave("/dist/%s/%s" % (NODE_VERSION, NODE_ARCHIVE), trickle=[64, 0.5])
        agent = self.start("--autostart")
        partial = self.path("runtime", "downloads", NODE_FOLDER + ".tar.partial")
        self.assertTrue(wait_until(lambda: os.path.exists(partial), timeout=20))
        with agent.connect() as c:
            self.assertEqual(c.request({"cmd": "quit"}), {"ok": True})
        self.assertEqual(agent.wait(timeout=20), 0)
        self.assertFalse(os.path.exists(partial))
        self.assertFalse(os.path.exists(self.path("runtime", "downloads", NODE_ARCHIVE)))


class DemoArchiveTest(unittest.TestCase):
    def test_the_demo_archives_match_the_pinned_digests(self):
        with open(os.path.join(ROOT, "cmake", "dev-config.cmake")) as f:
            config = f.read()
        with tempfile.TemporaryDirectory() as out:
            for arch in ("x64", "arm64"):
                pinned = re.search(r'set\(VELMORA_NODE_SHA256_%s\s+"([0-9a-f]{64})"\)' % arch.upper(), config)
                self.assertIsNotNone(pinned, arch)
                made = subprocess.run([os.path.join(TOOLS, "make-demo-node"), "--arch", arch, "--print-sha256", out],
                                      check=True, capture_output=True, text=True).stdout.strip()
                self.assertEqual(made, pinned.group(1), "tools/make-demo-node --arch %s no longer gives the pinned "
                                                        "digest in cmake/dev-config.cmake" % arch)
                with open(os.path.join(out, "node-%s-linux-%s.tar.xz" % (NODE_VERSION, arch)), "rb") as f:
                    self.assertEqual(sha256(f.read()), made)


if __name__ == "__main__":
    unittest.main()
