"""tools/demo as a user meets it: the agent set up against the local demo
service, the approval page opened through the desktop's opener and approved
with its button, a check for updates that finds this version up to date, a
newer package offered and installed, and everything it started ended when it
stops, even after its agent was killed."""
import json
import os
import signal
import socket
import subprocess
import unittest
import urllib.request

from harness import (EXE, AgentTestCase, Connection, alive, fnv1a, processes_running, recorded_calls, scaled,
                     take_approval_port, wait_until, write_recorder)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(ROOT, "tools", "demo")


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def is_agent(pid, exe, base):
    """Whether `pid` is the agent the demo started: the executable with the
    base folder alone, as the demo names it (resolved). The demo's `status`
    checks, which come and go beside it, name the base folder too."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")[:-1]
        if args[1:] != [b"--base-dir", os.fsencode(os.path.realpath(base))]:
            return False
        return os.path.realpath("/proc/%d/exe" % pid) == exe
    except OSError:
        return False


def parent_pid(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


class DemoTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        if os.path.realpath(EXE) != os.path.join(ROOT, "build", "dev", "velmora-sync"):
            self.skipTest("the demo runs the dev build, and is tested with it")
        self.base = os.path.join(self.root, "base")
        self.fakebin = os.path.join(self.root, "fakebin")
        os.makedirs(self.fakebin)
        write_recorder(self.fakebin, "xdg-open")
        write_recorder(self.fakebin, "notify-send")
        self.env["PATH"] = self.fakebin + ":" + self.env["PATH"]
        self.env["TMPDIR"] = self.root
        self.env["SHELL"] = "/bin/sh"
        # The demo's own addresses, not the harness's closed port.
        for name in ("VELMORA_APP_MANIFEST_URL", "VELMORA_SYNC_MANIFEST_URL", "VELMORA_SYNC_PACKAGE_URL",
                     "VELMORA_NODE_DIST_URL"):
            del self.env[name]
        self.socket = os.path.join(self.runtime, "velmora-sync-%016x.sock" % fnv1a(self.base))
        self.out_path = os.path.join(self.root, "demo-out.txt")

    def start_demo(self):
        with open(self.out_path, "wb") as out:
            demo = subprocess.Popen([DEMO, "--base-dir", self.base], cwd=ROOT, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        self.addCleanup(self.stop_group, demo)
        return demo

    @staticmethod
    def stop_group(proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def view(self):
        with Connection(self.socket) as c:
            return c.request({"cmd": "state", "after": 0})["view"]

    def wait_view(self, check, what):
        def met():
            try:
                return check(self.view())
            except (OSError, TypeError):
                return False
        self.assertTrue(wait_until(met, timeout=120, interval=0.1), "%s never came:\n%s" % (what, self.output()))

    def settings(self):
        with open(os.path.join(self.base, "sync-app.json")) as f:
            return json.load(f)

    def test_approve_in_the_browser_update_and_stop_after_a_killed_agent(self):
        # The approval page listens on the sync application's fixed port.
        take_approval_port(self)
        self.assertTrue(wait_until(lambda: port_free(34338), timeout=120, interval=0.1), "port 34338 is taken")
        demo = self.start_demo()
        self.assertTrue(wait_until(lambda: "touch " in self.output() or demo.poll() is not None, timeout=600,
                                   interval=0.2), self.output())
        self.assertIn("tools/demo --offer-sync 0.9.4", self.output())
        link = self.view()["approval_url"]
        self.assertRegex(link, r"^http://127\.0\.0\.1:34338/approve/\d+$")

        # The agent opened the page through the desktop's opener; a browser
        # shows it and its button approves.
        self.assertTrue(wait_until(lambda: [link] in recorded_calls(self.fakebin, "xdg-open")),
                        recorded_calls(self.fakebin, "xdg-open"))
        with urllib.request.urlopen(link, timeout=scaled(30)) as page:
            self.assertIn(b"<button>Approve</button>", page.read())
        with urllib.request.urlopen(urllib.request.Request(link, data=b"", method="POST"),
                                    timeout=scaled(30)) as page:
            self.assertIn(b"Approved.", page.read())
        self.wait_view(lambda v: v["phase"] == "connected", "connected")

        # Open Velmora's address is a page of the demo service.
        server = [line.split(" on ", 1)[1] for line in self.output().splitlines()
                  if line.startswith("demo: release server on ")][0]
        with urllib.request.urlopen(server + "/app", timeout=scaled(30)) as page:
            self.assertEqual(page.headers["Content-Type"], "text/html; charset=utf-8")

        exe = os.path.join(ROOT, "build", "dev", "velmora-sync")
        check = [exe, "check-for-updates", "--base-dir", self.base]
        self.assertEqual(subprocess.run(check, env=self.env, capture_output=True, timeout=scaled(60)).returncode, 0)
        self.wait_view(lambda v: v["update"] == "up_to_date", "up to date")

        offered = subprocess.run([DEMO, "--offer-sync", "0.9.4"], cwd=ROOT, env=self.env, capture_output=True,
                                 text=True, timeout=scaled(60))
        self.assertEqual(offered.returncode, 0, offered.stderr)
        self.assertEqual(subprocess.run(check, env=self.env, capture_output=True, timeout=scaled(60)).returncode, 0)
        self.assertTrue(wait_until(lambda: self.settings()["syncVersion"] == "0.9.4", timeout=120), self.output())
        self.wait_view(lambda v: v["phase"] == "connected" and not v["busy"], "connected again")

        # A killed agent leaves its sync application running; the demo ends it.
        with open(os.path.join(self.base, "sync-app-child.json")) as f:
            child = json.load(f)["pid"]
        # A child that the agent has forked and not yet replaced by its own
        # program shows the agent's arguments too: only the one whose parent
        # is no such process is the agent.
        candidates = [p for p in processes_running(self.base) if is_agent(p, exe, self.base)]
        agents = [p for p in candidates if parent_pid(p) not in candidates]
        self.assertEqual(len(agents), 1, agents)
        os.kill(agents[0], signal.SIGKILL)
        self.assertEqual(demo.wait(timeout=scaled(120)), 1, self.output())
        self.assertIn("demo: stopped.", self.output())
        self.assertFalse(alive(child), self.output())
        self.assertEqual(processes_running(self.base), [])


if __name__ == "__main__":
    unittest.main()
