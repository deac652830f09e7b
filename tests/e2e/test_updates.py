"""The program's own update: a signed linux.json on the local release
server, an agent running from its installed (fake) AppImage, the automatic
install and restart, and every way a check can fail."""
import hashlib
import json
import os
import shutil
import subprocess
import time

from harness import EXE, AgentTestCase, Connection, RunningAgent, wait_until
from release_server import ReleaseServer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIGN = os.path.join(ROOT, "tools", "sign-manifest")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class InstalledAppTestCase(AgentTestCase):
    """A release server for linux.json and an installed (fake) AppImage."""

    def setUp(self):
        super().setUp()
        self.www = os.path.join(self.root, "www")
        os.makedirs(os.path.join(self.www, "downloads"))
        self.server = ReleaseServer(self.www)
        self.server.start()
        self.addCleanup(self.server.stop)
        self.env["VELMORA_APP_MANIFEST_URL"] = self.server.url("/downloads/linux.json")
        self.base = os.path.join(self.home, ".velmora")
        self.installed = os.path.join(self.env["XDG_DATA_HOME"], "velmora-sync", "velmora-sync.AppImage")
        # Any ELF file passes the magic test: the new version is a copy of this program.
        self.new_image = os.path.join(self.www, "downloads", "velmora-sync-9.9.9.AppImage")
        shutil.copy(EXE, self.new_image)

    def publish(self, version="9.9.9", url=None, digest=None, sign=True, **extra):
        manifest = {"version": version, "build": "202612010000",
                    "url": url or self.server.url("/downloads/velmora-sync-9.9.9.AppImage"),
                    "sha256": digest or sha256(self.new_image), **extra}
        path = os.path.join(self.www, "downloads", "linux.json")
        with open(path, "w") as f:
            json.dump(manifest, f)
        if sign:
            signed = subprocess.run([SIGN, "linux", path], check=True, capture_output=True).stdout
            with open(path, "wb") as f:
                f.write(signed)

    def install_fake_appimage(self):
        """The installed AppImage: a script that sets APPIMAGE as the AppImage
        runtime does and runs the real program."""
        os.makedirs(os.path.dirname(self.installed))
        with open(self.installed, "w") as f:
            f.write('#!/bin/sh\nAPPIMAGE="$0" exec %s "$@"\n' % EXE)
        os.chmod(self.installed, 0o755)

    def start_installed(self, *args):
        self.install_fake_appimage()
        agent = RunningAgent(self, *args, base=self.base, program=self.installed)
        # Whatever copy runs at the end (the restarted one too) is asked to quit.
        self.addCleanup(lambda: self.run_exe("quit"))
        agent.wait_for_socket()
        return agent

    def check(self):
        self.assertEqual(self.run_exe("check-for-updates").returncode, 0)

    def state(self):
        with Connection(os.path.join(self.runtime, "velmora-sync.sock")) as c:
            return c.request({"cmd": "state", "after": 0})["view"]

    def prepare_settings(self, **settings):
        os.makedirs(self.base, exist_ok=True)
        with open(os.path.join(self.base, "sync-app.json"), "w") as f:
            json.dump(settings, f)


class AppUpdateTest(InstalledAppTestCase):
    def test_automatic_install_restarts_into_the_new_copy(self):
        self.publish()
        agent = self.start_installed("--autostart")
        self.assertTrue(wait_until(lambda: "Now: Stopped" in agent.log(), timeout=30))  # settled: no runtime here
        self.check()
        self.assertEqual(agent.wait(timeout=60), 0)
        log = agent.log()
        for line in ["Downloading Velmora Sync for Linux 9.9.9", "Velmora Sync for Linux 9.9.9 is downloaded and checked",
                     "Restarting to install Velmora Sync for Linux 9.9.9",
                     "Installed Velmora Sync for Linux 9.9.9; starting it"]:
            self.assertIn(line, log)
        with open(self.installed, "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")
        self.assertEqual(sha256(self.installed), sha256(self.new_image))
        self.assertFalse(os.path.exists(self.installed.replace(".AppImage", ".AppImage.new")))
        # The new copy takes over the lock and the socket.
        self.assertTrue(wait_until(lambda: agent.log().count("Velmora Sync for Linux 1.0.5 (202611200424) started") == 2,
                                   timeout=30))
        new_pid = self.running_pid(self.installed)
        self.assertIsNotNone(new_pid)
        with open("/proc/%d/cmdline" % new_pid, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1:-1], [b"--after-update"])
        with open(os.path.join(self.base, "sync-app.json")) as f:
            self.assertEqual(json.load(f)["updateAttempted"], "9.9.9")
        self.assertEqual(self.run_exe("status").returncode, 0)

    def running_pid(self, exe_path):
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % entry) == exe_path:
                        return int(entry)
                except OSError:
                    pass
        return None

    def test_restart_to_update_after_a_refused_automatic_install(self):
        self.publish()
        self.prepare_settings(updateAttempted="9.9.9")
        agent = self.start_installed("--autostart")
        self.check()
        self.assertTrue(wait_until(lambda: self.state()["update"] == "ready", timeout=30))
        self.assertEqual(self.state()["update_version"], "9.9.9")
        self.assertIsNone(agent.proc.poll())  # tried once for this version already: no automatic install
        with agent.connect() as c:
            self.assertEqual(c.request({"cmd": "restart-to-update"}), {"ok": True})
        self.assertEqual(agent.wait(timeout=60), 0)
        self.assertEqual(sha256(self.installed), sha256(self.new_image))

    def test_manual_when_not_running_from_the_installed_copy(self):
        self.publish(url="ftp://not-even-usable")
        agent = RunningAgent(self, "--autostart")
        agent.wait_for_socket()
        self.assertEqual(self.run_exe("check-for-updates", "--base-dir", agent.base).returncode, 0)
        self.assertTrue(wait_until(lambda: "is out; this copy is updated by its package manager" in agent.log()))
        with agent.connect() as c:
            view = c.request({"cmd": "state", "after": 0})["view"]
        self.assertEqual((view["update"], view["update_version"]), ("manual", "9.9.9"))

    def test_failed_checks(self):
        agent = self.start_installed("--autostart")
        # A verified download already waiting in the update folder.
        update_dir = os.path.join(self.base, "runtime", "update")
        cases = [
            (dict(sign=False), "App update check: linux.json offers 9.9.9 but is not signed with Velmora's release "
                               "key; not installed"),
            (dict(url="ftp://example.test/x"), "App update check: linux.json names no usable download "
                                               "(ftp://example.test/x)"),
            (dict(digest="0" * 64), "App update check: the new version of the app did not match its checksum"),
        ]
        for kwargs, line in cases:
            with self.subTest(line=line):
                self.publish(**kwargs)
                self.check()
                self.assertTrue(wait_until(lambda: line in agent.log(), timeout=30), agent.log())
                self.assertTrue(wait_until(lambda: self.state()["update"] == "failed"))
        # Not a Linux program: a text file whose digest matches.
        text = os.path.join(self.www, "downloads", "notes.txt")
        with open(text, "w") as f:
            f.write("not a program\n")
        self.publish(url=self.server.url("/downloads/notes.txt"), digest=sha256(text))
        self.check()
        self.assertTrue(wait_until(lambda: "App update check: the new version of the app is not a Linux program"
                                   in agent.log(), timeout=30))
        self.assertEqual(os.listdir(update_dir) if os.path.isdir(update_dir) else [], [])



    def test_an_unsigned_manifest_keeps_a_ready_update(self):
        self.publish()
        self.prepare_settings(updateAttempted="9.9.9")
        agent = self.start_installed("--autostart")
        self.check()
        self.assertTrue(wait_until(lambda: self.state()["update"] == "ready", timeout=30))
        update_dir = os.path.join(self.base, "runtime", "update")
        ready = os.listdir(update_dir)
        self.assertEqual(ready, ["velmora-sync-9.9.9.AppImage"])
        # Unsigned and claiming nothing newer: not believed, nothing removed.
        self.publish(version="1.0.5", sign=False)
        self.check()
        self.assertTrue(wait_until(lambda: "is not signed with Velmora's release key" in agent.log(), timeout=30))
        self.assertEqual(os.listdir(update_dir), ready)
        self.assertEqual(self.state()["update"], "failed")
        # The ready update is still there to install.
        with agent.connect() as c:
            self.assertEqual(c.request({"cmd": "restart-to-update"}), {"ok": True})
        self.assertEqual(agent.wait(timeout=60), 0)
        self.assertEqual(sha256(self.installed), sha256(self.new_image))


class UninstallTest(InstalledAppTestCase):
    def test_uninstall_removes_the_installed_copy_and_ends_the_agent(self):
        agent = self.start_installed("--autostart")
        self.assertTrue(wait_until(lambda: self.state()["can_uninstall"]))
        autostart = os.path.join(self.env["XDG_CONFIG_HOME"], "autostart", "velmora-sync-app.desktop")
        menu = os.path.join(self.env["XDG_DATA_HOME"], "applications", "org.velmora.Sync.desktop")
        with agent.connect() as c:
            self.assertEqual(c.request({"cmd": "uninstall"}), {"ok": True})
        self.assertEqual(agent.wait(timeout=30), 0)
        self.assertIn("Removing Velmora Sync for Linux (the AppImage, its menu entry and its login item)", agent.log())
        for gone in (self.installed, autostart, menu):
            self.assertFalse(os.path.exists(gone), gone)

    def test_uninstall_is_refused_when_not_the_installed_copy(self):
        agent = RunningAgent(self, "--autostart")
        agent.wait_for_socket()
        with agent.connect() as c:
            self.assertEqual(c.request({"cmd": "uninstall"}), {"ok": True})
            self.assertFalse(c.request({"cmd": "state", "after": 0})["view"]["can_uninstall"])
        time.sleep(1)
        self.assertIsNone(agent.proc.poll())
        self.assertNotIn("Removing Velmora Sync", agent.log())
