"""Desktop integration with the real executable: enable-service and
disable-service against a fake systemctl, the AppImage self-install with its
relaunch, and the committed icons."""
import filecmp
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from harness import EXE, AgentTestCase, Connection, wait_until

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ICONS = os.path.join(REPO, "assets", "icons", "hicolor")
UNIT = "velmora-sync-cli.service"

UNIT_HEAD = ("[Unit]\n"
             "Description=Velmora Sync: connects this computer's agents to Velmora\n"
             "After=network-online.target\n"
             "\n"
             "[Service]\n")
UNIT_TAIL = ("Restart=on-failure\n"
             "RestartSec=10\n"
             "\n"
             "[Install]\n"
             "WantedBy=default.target\n")
ENABLED = ("Velmora Sync now runs in the background and starts when you log in ({}).\n"
           "To keep it running after you log out, run: loginctl enable-linger\n")
DISABLED = b"Velmora Sync no longer starts when you log in. This computer stays connected.\n"
NO_SYSTEMD = b"systemd did not start velmora-sync-cli.service. Is a systemd user session running here?\n"

# Records each call, one line of arguments, and fails the call whose
# arguments equal FAKE_SYSTEMCTL_FAIL.
FAKE_SYSTEMCTL = """#!/bin/sh
printf '%s\\n' "$*" >> "$FAKE_SYSTEMCTL_LOG"
[ "$*" = "${FAKE_SYSTEMCTL_FAIL-}" ] && exit 1
exit 0
"""


def validate_desktop_file(test, path):
    """desktop-file-validate must report no error and no warning (hints are advice)."""
    if shutil.which("desktop-file-validate") is None:
        test.skipTest("desktop-file-validate is not installed (Debian: desktop-file-utils)")
    r = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
    problems = [line for line in (r.stdout + r.stderr).splitlines() if line and ": hint: " not in line]
    test.assertEqual((r.returncode, problems), (0, []))


def systemd_verify_reason_to_skip(runtime_dir):
    """None when `systemd-analyze --user verify` works here, else why not."""
    if shutil.which("systemd-analyze") is None:
        return "systemd-analyze is not installed"
    with tempfile.TemporaryDirectory() as d:
        probe = os.path.join(d, "probe.service")
        with open(probe, "w") as f:
            f.write("[Service]\nExecStart=/bin/true\n")
        r = subprocess.run(["systemd-analyze", "--user", "verify", probe], capture_output=True, text=True,
                           env=dict(os.environ, XDG_RUNTIME_DIR=runtime_dir))
    if r.returncode != 0:
        return "systemd-analyze verify does not run here: " + (r.stderr.strip() or r.stdout.strip())
    return None


class ServiceTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        fake = os.path.join(self.bin, "systemctl")
        with open(fake, "w") as f:
            f.write(FAKE_SYSTEMCTL)
        os.chmod(fake, 0o755)
        self.calls_log = os.path.join(self.root, "systemctl-calls.txt")
        self.env["PATH"] = self.bin
        self.env["FAKE_SYSTEMCTL_LOG"] = self.calls_log
        self.unit = os.path.join(self.env["XDG_CONFIG_HOME"], "systemd", "user", UNIT)

    def calls(self):
        try:
            with open(self.calls_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def unit_text(self):
        with open(self.unit) as f:
            return f.read()

    def verify_unit(self):
        reason = systemd_verify_reason_to_skip(self.runtime)
        if reason:
            self.skipTest(reason)
        r = subprocess.run(["systemd-analyze", "--user", "verify", self.unit], capture_output=True, text=True,
                           env=dict(self.env, PATH=os.environ.get("PATH", "/usr/bin:/bin")))
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_enable_writes_the_unit_then_reloads_and_enables(self):
        r = self.run_exe("enable-service")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, ENABLED.format(self.unit).encode(), b""))
        self.assertEqual(self.calls(), ["--user daemon-reload", "--user enable --now " + UNIT])
        # The default base folder is not named; the program is this executable.
        self.assertEqual(self.unit_text(),
                         UNIT_HEAD + 'ExecStart="%s" run --autostart\n' % os.path.realpath(EXE) + UNIT_TAIL)
        self.verify_unit()

    def test_enable_from_an_appimage_with_another_base_folder(self):
        appimage = os.path.join(self.root, "My Apps", "Velmora $ync.AppImage")
        os.makedirs(os.path.dirname(appimage))
        shutil.copy(EXE, appimage)
        base = os.path.join(self.root, "100% $HOME")
        r = self.run_exe("enable-service", "--base-dir", base, env={"APPIMAGE": appimage})
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        # systemd expands no variable in the program word: its "$" stays single.
        self.assertEqual(self.unit_text(), UNIT_HEAD + 'ExecStart="%s" run --autostart --base-dir "%s"\n' % (
            appimage, base.replace("%", "%%").replace("$", "$$")) + UNIT_TAIL)
        self.verify_unit()

    def test_enable_without_a_working_systemd(self):
        cases = [
            ("reload fails", {"FAKE_SYSTEMCTL_FAIL": "--user daemon-reload"}, ["--user daemon-reload"]),
            ("enable fails", {"FAKE_SYSTEMCTL_FAIL": "--user enable --now " + UNIT},
             ["--user daemon-reload", "--user enable --now " + UNIT]),
            ("no systemctl", {"PATH": os.path.join(self.root, "empty")}, []),
        ]
        os.makedirs(os.path.join(self.root, "empty"))
        for name, env, calls in cases:
            with self.subTest(name):
                if os.path.exists(self.calls_log):
                    os.remove(self.calls_log)
                r = self.run_exe("enable-service", env=env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", NO_SYSTEMD))
                self.assertEqual(self.calls(), calls)
                self.assertTrue(self.unit_text().startswith(UNIT_HEAD))  # the unit stays written

    def test_enable_cannot_write_the_unit(self):
        os.makedirs(self.env["XDG_CONFIG_HOME"])
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "systemd"), "w"):
            pass
        r = self.run_exe("enable-service")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, b"", ("Could not write %s: Not a directory\n" % self.unit).encode()))
        self.assertEqual(self.calls(), [])

    def test_enable_refuses_a_line_feed_in_the_base_folder(self):
        base = os.path.join(self.root, "a\nExecStartPre=/bin/false")
        r = self.run_exe("enable-service", "--base-dir", base)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, ("Could not write %s: %s holds a control character\n"
                                    % (self.unit, base.replace("\n", "\\x0a"))).encode())
        self.assertFalse(os.path.exists(self.unit))
        self.assertEqual(self.calls(), [])

    def test_disable_stops_removes_and_reloads(self):
        self.assertEqual(self.run_exe("enable-service").returncode, 0)
        os.remove(self.calls_log)
        r = self.run_exe("disable-service")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, DISABLED, b""))
        self.assertEqual(self.calls(), ["--user disable --now " + UNIT, "--user daemon-reload"])
        self.assertFalse(os.path.exists(self.unit))

    def test_disable_ignores_systemd_failures_and_a_missing_unit(self):
        os.makedirs(os.path.join(self.root, "empty"))
        for name, env in [("never enabled", {}),
                          ("disable fails", {"FAKE_SYSTEMCTL_FAIL": "--user disable --now " + UNIT}),
                          ("no systemctl", {"PATH": os.path.join(self.root, "empty")})]:
            with self.subTest(name):
                r = self.run_exe("disable-service", env=env)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, DISABLED, b""))

    def test_disable_reports_a_unit_it_cannot_remove(self):
        os.makedirs(os.path.join(self.unit, "inside"))  # a folder cannot be unlinked
        r = self.run_exe("disable-service")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (1, b"", ("Could not remove %s: Is a directory\n" % self.unit).encode()))
        self.assertEqual(self.calls(), ["--user disable --now " + UNIT])


# The AppImage runtime sets APPIMAGE (resolved through links), APPDIR, ARGV0
# and OWD, then runs the program inside. This stand-in does the same and first
# records, in a file named after its pid (which exec keeps), how it was
# started and what it inherited.
FAKE_APPIMAGE = """#!/bin/sh
[ -d '@RECORDS@' ] || exit 1  # its test is over: a copy-and-relaunch loop ends here
{
  printf 'self=%s\\n' "$0"
  printf 'inherited=%s|%s|%s|%s\\n' "${APPIMAGE-}" "${APPDIR-}" "${ARGV0-}" "${OWD-}"
  for a in "$@"; do printf 'arg=[%s]\\n' "$a"; done
} > '@RECORDS@/'$$.tmp
mv '@RECORDS@/'$$.tmp '@RECORDS@/'$$.txt
APPIMAGE=$(readlink -f -- "$0")
APPDIR='@APPDIR@'
ARGV0=$0
OWD=$(pwd)
export APPIMAGE APPDIR ARGV0 OWD
exec '@EXE@' "$@"
"""

APP_MENU_ENTRY = ("[Desktop Entry]\n"
                  "Type=Application\n"
                  "Name=Velmora Sync\n"
                  "Comment=Connects the agents on this computer to Velmora\n"
                  "Exec={}\n"
                  "Icon=org.velmora.Sync\n"
                  "Terminal=false\n"
                  "Categories=Network;Utility;\n"
                  "StartupWMClass=org.velmora.Sync\n"
                  "X-AppImage-Integrate=false\n")


def process_gone(pid):
    """True once `pid` has ended (a zombie nobody reaps counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def relative_files(root):
    out = []
    for folder, _, files in os.walk(root):
        out += [os.path.relpath(os.path.join(folder, f), root) for f in files]
    return sorted(out)


class SelfInstallTest(AgentTestCase):
    """The agent started from a fake AppImage with the default base folder."""

    def setUp(self):
        super().setUp()
        self.records = os.path.join(self.root, "records")
        self.appdir = os.path.join(self.root, "appdir")
        os.makedirs(self.records)
        shutil.copytree(ICONS, os.path.join(self.appdir, "usr", "share", "icons", "hicolor"))
        self.appimage = os.path.join(self.root, "Downloads", "Velmora-Sync-x86_64.AppImage")
        os.makedirs(os.path.dirname(self.appimage))
        with open(self.appimage, "w") as f:
            f.write(FAKE_APPIMAGE.replace("@RECORDS@", self.records).replace("@APPDIR@", self.appdir)
                    .replace("@EXE@", os.path.realpath(EXE)))
        os.chmod(self.appimage, 0o755)

    def data_home(self):
        return self.env["XDG_DATA_HOME"]

    def installed(self):
        return os.path.join(self.data_home(), "velmora-sync", "velmora-sync.AppImage")

    def tearDown(self):
        # Before the folders go: the relaunched agent is no child of this process.
        self.kill_recorded()
        super().tearDown()

    def start(self, *args):
        """Starts the fake AppImage; its agent's pid will be the record's name."""
        out = open(os.path.join(self.root, "first-output.txt"), "wb")
        self.addCleanup(out.close)
        # Files, not pipes: the relaunched copy inherits the streams and outlives this process.
        proc = subprocess.Popen([self.appimage, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=out, cwd=self.root)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc

    def started(self):
        """(pid, record) of every start of the fake AppImage, in start order."""
        out = []
        for name in (os.listdir(self.records) if os.path.isdir(self.records) else []):
            if name.endswith(".txt"):
                path = os.path.join(self.records, name)
                with open(path) as f:
                    out.append((os.stat(path).st_mtime_ns, int(name[:-4]), f.read()))
        return [(pid, record) for _, pid, record in sorted(out)]

    def kill_recorded(self):
        for pid, _ in self.started():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def log(self):
        try:
            with open(os.path.join(self.home, ".velmora", "logs", "sync.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_agent_socket(self):
        def answers():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.default_socket())
                return True
            except OSError:
                return False
            finally:
                s.close()
        self.assertTrue(wait_until(answers, timeout=20), "no agent answers; log:\n" + self.log())

    def can_uninstall(self):
        connection = Connection(self.default_socket())
        try:
            return connection.request({"after": 0, "cmd": "state"})["view"]["can_uninstall"]
        finally:
            connection.close()

    def stop_agent(self, pid):
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: process_gone(pid), timeout=60), "agent %d still runs" % pid)
        # The quit sequence ran once, for the last agent started. The engine
        # may still log while it winds down after the exit line (a setup it
        # was running ends as cancelled), so that line need not be the last.
        log = self.log()
        exit_line = "app: Exited; Velmora Sync stopped.\n"
        self.assertEqual(log.count(exit_line), 1, log[-3000:])
        self.assertGreater(log.index(exit_line), log.rindex(" started at log-in for "), log[-3000:])

    # Passes once run_app calls self_install at its start-up.
    def test_fresh_appimage_installs_itself_and_hands_over(self):
        first = self.start("--autostart")
        self.assertEqual(first.wait(timeout=30), 0)
        self.assertTrue(wait_until(lambda: len(self.started()) == 2, timeout=20), self.started())
        (first_pid, first_record), (agent_pid, agent_record) = self.started()
        self.assertEqual(first_pid, first.pid)
        self.assertEqual(first_record, "self=%s\ninherited=|||\narg=[--autostart]\n" % self.appimage)
        # Same arguments; none of the runtime's variables passed on.
        self.assertEqual(agent_record, "self=%s\ninherited=|||\narg=[--autostart]\n" % self.installed())
        # Once it answers, the installed copy has done its own desktop step too.
        self.wait_for_agent_socket()

        with open(self.appimage, "rb") as a, open(self.installed(), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(stat.S_IMODE(os.stat(self.installed()).st_mode), 0o755)
        self.assertFalse(os.path.exists(self.installed() + ".new"))
        theme = os.path.join(self.data_home(), "icons", "hicolor")
        self.assertEqual(relative_files(theme), relative_files(ICONS))
        for name in relative_files(ICONS):
            self.assertTrue(filecmp.cmp(os.path.join(ICONS, name), os.path.join(theme, name), shallow=False), name)
        entry = os.path.join(self.data_home(), "applications", "org.velmora.Sync.desktop")
        with open(entry) as f:
            self.assertEqual(f.read(), APP_MENU_ENTRY.format(self.installed()))
        validate_desktop_file(self, entry)

        log = self.log()
        self.assertEqual(log.count("app: Installed the AppImage at %s; starting it from there\n" % self.installed()), 1)
        self.assertEqual(log.count(" started at log-in for "), 2)
        self.assertNotIn("Could not", log)
        self.assertTrue(self.can_uninstall())
        self.stop_agent(agent_pid)

    # Passes once run_app calls self_install at its start-up.
    def test_home_through_a_link_does_not_copy_again(self):
        real_home = self.home
        link_home = os.path.join(self.root, "home-link")
        os.symlink(real_home, link_home)
        self.home = link_home
        self.env.update(HOME=link_home, XDG_CONFIG_HOME=os.path.join(link_home, ".config"),
                        XDG_DATA_HOME=os.path.join(link_home, ".local", "share"))
        first = self.start("--autostart")
        self.assertEqual(first.wait(timeout=30), 0)
        self.wait_for_agent_socket()
        # The installed copy sees its real path in APPIMAGE, yet knows itself.
        time.sleep(1)
        self.assertEqual(len(self.started()), 2, self.started())
        self.assertEqual(self.log().count("app: Installed the AppImage at"), 1)
        self.assertTrue(self.can_uninstall())
        self.stop_agent(self.started()[1][0])

    # Passes once run_app calls self_install at its start-up.
    def test_failed_install_runs_on_from_the_appimage(self):
        os.makedirs(self.data_home())
        with open(os.path.join(self.data_home(), "velmora-sync"), "w"):
            pass  # a file where the installed copy's folder must be
        first = self.start("--autostart")
        self.wait_for_agent_socket()
        self.assertIsNone(first.poll())
        self.assertEqual(len(self.started()), 1)
        self.assertEqual(self.log().count("app: Could not add Velmora Sync to the app menu: "), 1)
        self.assertFalse(os.path.exists(os.path.join(self.data_home(), "applications")))
        self.assertFalse(self.can_uninstall())
        self.stop_agent(first.pid)
        self.assertEqual(first.wait(timeout=20), 0)


class IconsTest(unittest.TestCase):
    def test_committed_icons_are_what_the_script_draws(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, os.path.join(REPO, "tools", "make-icons"), out], check=True)
            drawn = os.path.join(out, "hicolor")
            self.assertEqual(relative_files(drawn), relative_files(ICONS))
            for name in relative_files(ICONS):
                self.assertTrue(filecmp.cmp(os.path.join(drawn, name), os.path.join(ICONS, name), shallow=False),
                                name + " differs from tools/make-icons' output")
        sizes = sorted(p.split("/")[0] for p in relative_files(ICONS))
        self.assertEqual(sizes, sorted(["16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128",
                                        "256x256", "512x512", "scalable", "symbolic"]))


if __name__ == "__main__":
    unittest.main()
