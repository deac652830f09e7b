"""The sync package's update and the agent scan, against the local release
server: an update while no agent works, the wait while one does, a failed
update that leaves the running package alone, a swap cut short, and which
agents are found."""
import json
import os
import shutil

from harness import FAKE_SYNC_APP, seed_runtime, wait_until
from test_setup import SetupTestCase, fake_app_entries, make_sync_tgz, setUpModule, tearDownModule, tgz, tree  # noqa: F401

LOGIN_SHELL = """#!/bin/sh
# A login shell whose profile adds the agents folder to PATH.
PATH=%s:$PATH
export PATH
exec /bin/sh -c "$2"
"""


def package_version(version):
    """The fake sync application, announcing `version`."""
    return tgz(make_sync_tgz.with_version(fake_app_entries(), version))


class PackageUpdateTest(SetupTestCase):
    def setUp(self):
        super().setUp()
        seed_runtime(self.base)  # Node.js and package 0.9.3 in place
        self.agents = os.path.join(self.root, "agents")
        os.makedirs(self.agents)
        with open(os.path.join(self.agents, "codex"), "w") as f:
            # Not exec: the agent shows as `sh .../codex` under the sync application.
            f.write("#!/bin/sh\nsleep 600\n")
        os.chmod(os.path.join(self.agents, "codex"), 0o755)
        shell = os.path.join(self.root, "login-shell")
        with open(shell, "w") as f:
            f.write(LOGIN_SHELL % self.agents)
        os.chmod(shell, 0o755)
        self.env["SHELL"] = shell

    def settings(self):
        with open(self.path("sync-app.json")) as f:
            return json.load(f)

    def check(self):
        self.assertEqual(self.run_exe("check-for-updates", "--base-dir", self.base).returncode, 0)

    def test_update_while_no_agent_works(self):
        self.modes("connected")
        self.publish(package_version("0.9.4"), version="0.9.4")
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        first_child = self.view_child()
        self.check()
        self.assertTrue(wait_until(lambda: self.settings()["syncVersion"] == "0.9.4", timeout=60), agent.log())
        self.assertIn("Updating Velmora Sync from 0.9.3 to 0.9.4", agent.log())
        self.wait_phase(agent, "connected")
        self.assertTrue(wait_until(lambda: self.view_child() not in (None, first_child), timeout=30))
        self.assertTrue(wait_until(lambda: "Started Velmora Sync 0.9.4" in agent.log(), timeout=30))
        self.assertFalse(os.path.exists(self.path("app-staging")))

    def test_waits_while_an_agent_works_and_scan_sees_it(self):
        self.modes("agent")
        self.publish(package_version("0.9.4"), version="0.9.4")
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        # Found only on the login shell's PATH, and working under the sync application.
        self.assertTrue(wait_until(lambda: self.view(agent)["agents"] == [
            {"id": "codex", "name": "Codex", "working": True}], timeout=30), self.view(agent))
        self.check()
        self.assertTrue(wait_until(lambda: "Velmora Sync 0.9.4 installs once no agent is running" in agent.log(),
                                   timeout=60))
        self.assertEqual(self.settings()["syncVersion"], "0.9.3")

        # A scan that finds the same again publishes nothing.
        with agent.connect() as c:
            serial = c.request({"cmd": "state", "after": 0})["serial"]
            reply = c.request({"cmd": "state", "after": serial})  # waits 0.9 s
            reply = c.request({"cmd": "state", "after": serial})
            self.assertEqual(reply["serial"], serial)

    def test_failed_update_keeps_the_running_package(self):
        self.modes("connected")
        self.publish(package_version("0.9.4"), version="0.9.4", sha256="0" * 64)
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        child = self.view_child()
        self.check()
        self.assertTrue(wait_until(lambda: "Velmora Sync update did not finish; the installed one keeps running: "
                                   in agent.log(), timeout=60), agent.log())
        self.assertEqual(self.settings()["syncVersion"], "0.9.3")
        self.assertEqual(self.view_child(), child)
        self.assertEqual(self.view(agent)["phase"], "connected")
        self.assertFalse(os.path.exists(self.path("app-staging")))

    def view_child(self):
        try:
            with open(self.path("sync-app-child.json")) as f:
                return json.load(f)["pid"]
        except (FileNotFoundError, ValueError):
            return None


class InterruptedSwapTest(SetupTestCase):
    def test_a_swap_cut_short_between_its_renames_is_undone_at_start(self):
        # The agent was killed after it set the installed package aside and
        # before the new one took its place.
        seed_runtime(self.base)
        with open(self.path("app", "node_modules", "velmora-sync", "kept.txt"), "w") as f:
            f.write("the package that was installed\n")
        before = tree(self.path("app"))
        os.rename(self.path("app"), self.path("app-previous"))

        self.modes("connected")
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        self.assertEqual(tree(self.path("app")), before)
        self.assertFalse(os.path.exists(self.path("app-previous")))
        self.assertIn("An earlier package swap did not finish; moved %s back to %s"
                      % (self.path("app-previous"), self.path("app")), agent.log())
        # The good copy was used, not fetched again.
        self.assertNotIn("/sync.tgz", self.server.requests())
        self.assertNotIn("Downloading Velmora Sync", agent.log())
        self.assertEqual(self.settings()["syncVersion"], "0.9.3")

    def test_a_swap_cut_short_after_its_renames_is_finished_at_start(self):
        # The agent was killed once the new package had taken the old one's
        # place, before it removed the old one and recorded the new version.
        seed_runtime(self.base)
        os.rename(self.path("app"), self.path("app-previous"))
        shutil.copytree(FAKE_SYNC_APP, self.path("app", "node_modules", "velmora-sync"))
        package_json = self.path("app", "node_modules", "velmora-sync", "package.json")
        with open(package_json) as f:
            package = json.load(f)
        package["version"] = "0.9.4"
        with open(package_json, "w") as f:
            json.dump(package, f)

        self.modes("connected")
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        self.assertFalse(os.path.exists(self.path("app-previous")))
        self.assertEqual(self.settings()["syncVersion"], "0.9.4")
        self.assertIn("An earlier package swap did not finish; removed %s and kept %s"
                      % (self.path("app-previous"), self.path("app")), agent.log())
        self.assertNotIn("/sync.tgz", self.server.requests())

    def settings(self):
        with open(self.path("sync-app.json")) as f:
            return json.load(f)
