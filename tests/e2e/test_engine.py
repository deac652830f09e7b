"""The engine against the fake sync application: approval, connection,
restarts, leftovers, disconnect and quit."""
import json
import os
import signal
import threading
import time

from harness import NODE_FOLDER, EngineTestCase, recorded_calls, seed_runtime, wait_until


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class ApprovalTest(EngineTestCase):
    def test_first_start_to_approving_then_connected(self):
        seed_runtime(self.base)
        self.modes("approve")
        agent = self.start()  # interactive: the browser opens
        v = self.wait_phase(agent, "approving")
        self.assertRegex(v["approval_url"], r"^http://127\.0\.0\.1:34338/approve/\d+$")
        self.assertTrue(wait_until(lambda: self.view(agent)["approval_opened"]))
        self.assertEqual(v["computer"], os.uname().nodename)
        self.assertTrue(wait_until(lambda: recorded_calls(self.fakebin, "xdg-open") == [[v["approval_url"]]]))
        self.assertTrue(wait_until(lambda: ["Approve in your browser", "Sign in to Velmora and press Connect."]
                                   in self.notices()))
        notify_args = recorded_calls(self.fakebin, "notify-send")[0]
        self.assertEqual(notify_args[:2], ["--app-name=Velmora Sync", "--icon=org.velmora.Sync"])

        # `status` shows the approval paragraph with the link.
        r = self.run_exe("status", "--base-dir", self.base)
        self.assertIn("  " + v["approval_url"] + "\n", r.stdout.decode())

        self.control_file("approve", "")
        self.wait_phase(agent, "connected")
        self.assertTrue(wait_until(lambda: ["Connected", "Your agents on this computer are now available on your "
                                            "Velmora boards."] in self.notices()))
        log = agent.log()
        for line in ["Now: Approving", "sync: Approved.", "Now: Connecting", "Now: Connected",
                     "Started Velmora Sync 0.9.3 (pid"]:
            self.assertIn(line, log)

        # What the application was given.
        run = [r for r in self.runs() if r["kind"] == "sync"][0]
        self.assertEqual(run["args"], ["sync", "--base-dir", self.base, "--app"])
        self.assertEqual(run["cwd"], self.base)
        env = run["env"]
        self.assertEqual(env["ZORVEK_HOME"], self.base)
        self.assertEqual(env["VELMORA_SYNC_APP"], "1.0.5")
        self.assertEqual(env["VELMORA_SYNC_FROM_APP"], "1")
        self.assertEqual(env["NO_COLOR"], "1")
        self.assertEqual(env["NODE_USE_SYSTEM_CA"], "1")
        # The login shell's PATH first, then the pinned Node.js.
        self.assertEqual(env["PATH"].rsplit(":", 1)[1], os.path.join(self.base, "runtime", NODE_FOLDER, "bin"))
        self.assertIn(self.fakebin, env["PATH"].split(":"))
        for name in ("APPIMAGE", "APPDIR", "ARGV0", "OWD"):
            self.assertNotIn(name, env)

    def test_no_browser_variable_and_autostart(self):
        seed_runtime(self.base)
        self.modes("approve")
        agent = self.start("--autostart", env={"VELMORA_SYNC_NO_BROWSER": " 1 "})
        self.wait_phase(agent, "approving")
        # At log-in the browser is not opened; the user is told to connect.
        self.assertTrue(wait_until(lambda: ["Velmora Sync isn't connected", "Open Velmora Sync and choose Connect."]
                                   in self.notices()))
        self.assertEqual(recorded_calls(self.fakebin, "xdg-open"), [])
        with agent.connect() as c:
            self.assertEqual(c.request({"cmd": "open-approval"}), {"ok": True})
        self.assertTrue(wait_until(lambda: "Not opening the browser (VELMORA_SYNC_NO_BROWSER): http://127.0.0.1:34338"
                                   in agent.log()))
        self.assertTrue(self.view(agent)["approval_opened"])

    def test_approval_not_finished_when_the_application_ends(self):
        seed_runtime(self.base)
        self.modes("approve")
        agent = self.start("--autostart")
        v = self.wait_phase(agent, "approving")
        pid = int(v["approval_url"].rsplit("/", 1)[1])
        os.kill(pid, signal.SIGKILL)
        self.wait_phase(agent, "not_connected", detail="The approval wasn't finished. Choose Connect to try again.")
        self.assertIn("Velmora Sync exited (signal 9)", agent.log())

    def test_connect_from_the_command_line_prints_the_link(self):
        seed_runtime(self.base)
        self.modes("exit", "approve")
        agent = self.start("--autostart")
        self.assertTrue(wait_until(lambda: "Restarting in 2 seconds" in agent.log(), timeout=20))
        r = self.run_exe("connect", "--base-dir", self.base, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("To connect ", r.stdout.decode())
        self.assertRegex(r.stdout.decode(), r"\n  http://127\.0\.0\.1:34338/approve/\d+\n\n$")


class StatusFileTest(EngineTestCase):
    def test_not_reachable_and_stale_verdicts(self):
        seed_runtime(self.base)
        self.modes("connected")
        self.control_file("status.json", {"status": "offline", "cause": "edge_unreachable"})
        agent = self.start("--autostart")
        self.wait_phase(agent, "connecting",
                        detail="Your network is blocking Velmora. Try another network, or turn off your VPN.")
        self.control_file("status.json", {})
        self.wait_phase(agent, "connected")
        self.control_file("status.json", {"checkedAt": "stale"})
        self.wait_phase(agent, "reconnecting", detail="Still connecting. Velmora Sync keeps trying by itself.")
        self.control_file("status.json", {"status": "offline", "cause": "timeout"})
        self.wait_phase(agent, "reconnecting",
                        detail="Velmora can't be reached from this network yet. If this lasts, try another network "
                               "or turn off your VPN.")
        self.control_file("status.json", {"checkedAt": "none"})
        self.wait_phase(agent, "connected")
        # A connection regained after a drop shows no second "Connected" notice.
        self.assertEqual([n for n in self.notices() if n[0] == "Connected"], [])


class RestartTest(EngineTestCase):
    def test_crash_restarts_after_two_seconds(self):
        seed_runtime(self.base)
        self.modes("exit", "connected")
        self.control_file("exit-code", "3")
        agent = self.start("--autostart")
        # Every View until connected, from a long-poll that is woken by each
        # change, so that the two seconds of waiting cannot slip past it.
        views = []

        def follow():
            with agent.connect() as c:
                c.sock.settimeout(120)
                serial = 0
                while not views or views[-1][0] != "connected":
                    reply = c.request({"cmd": "state", "after": serial})
                    serial = reply["serial"]
                    views.append((reply["view"]["phase"], reply["view"]["detail"]))
        follower = threading.Thread(target=follow, daemon=True)
        follower.start()
        self.assertTrue(wait_until(lambda: "Velmora Sync exited (exit code 3)" in agent.log(), timeout=20))
        self.assertIn("Restarting in 2 seconds", agent.log())
        self.wait_phase(agent, "connected")
        follower.join(timeout=120)
        self.assertIn(("connecting", "Starting again\u2026"), views)
        # The wait, measured by the two starts themselves.
        starts = [r["time"] for r in self.runs() if r["kind"] == "sync"]
        self.assertEqual(len(starts), 2)
        self.assertGreaterEqual(starts[1] - starts[0], 2000)

    def test_leftover_child_of_a_killed_agent_is_ended(self):
        seed_runtime(self.base)
        self.modes("ignore-term")
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        with open(os.path.join(self.base, "sync-app-child.json")) as f:
            old_pid = json.load(f)["pid"]
        with open(os.path.join(self.control, "grandchild.pid")) as f:
            grandchild = int(f.read())
        agent.proc.kill()
        agent.proc.wait()
        self.assertTrue(alive(old_pid) and alive(grandchild))
        self.modes("connected")
        agent = self.start("--autostart")
        self.assertTrue(wait_until(lambda: "Ended a Velmora Sync left from an earlier run: pid %d and 1 process(es) "
                                           "it started" % old_pid in agent.log(), timeout=30))
        self.assertTrue(wait_until(lambda: not alive(old_pid) and not alive(grandchild), timeout=5))
        self.wait_phase(agent, "connected")

    def test_unrelated_pid_in_the_child_file_is_left_alone(self):
        seed_runtime(self.base)
        self.modes("connected")
        sleeper = __import__("subprocess").Popen(["sleep", "60"])
        self.addCleanup(sleeper.kill)
        with open(os.path.join(self.base, "sync-app-child.json"), "w") as f:
            json.dump({"pid": sleeper.pid}, f)
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        self.assertIsNone(sleeper.poll())
        self.assertNotIn("Ended a Velmora Sync", agent.log())


class QuitAndDisconnectTest(EngineTestCase):
    def test_quit_stops_the_whole_tree(self):
        seed_runtime(self.base)
        self.modes("ignore-term")
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        with open(os.path.join(self.control, "grandchild.pid")) as f:
            grandchild = int(f.read())
        child = json.load(open(os.path.join(self.base, "sync-app-child.json")))["pid"]
        self.assertEqual(self.run_exe("quit", "--base-dir", self.base).returncode, 0)
        self.assertEqual(agent.wait(timeout=30), 0)
        self.assertIn("Quitting: stopping Velmora Sync (pid %d)" % child, agent.log())
        self.assertTrue(wait_until(lambda: not alive(child) and not alive(grandchild), timeout=5))
        self.assertFalse(os.path.exists(os.path.join(self.base, "sync-app-child.json")))

    def test_disconnect_succeeds_and_is_remembered(self):
        seed_runtime(self.base)
        self.modes("connected")
        self.control_file("disconnect.json", {"code": 0, "output": "Could not remove this computer from the list."})
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        self.assertEqual(self.run_exe("disconnect", "--base-dir", self.base).returncode, 0)
        v = self.wait_phase(agent, "not_connected")
        self.assertTrue(v["detail"].startswith("This computer is disconnected, but your account may still list it."))
        self.assertTrue(wait_until(lambda: ["Disconnected", "This computer is no longer connected to your Velmora "
                                            "account."] in self.notices()))
        with open(os.path.join(self.base, "sync-app.json")) as f:
            self.assertTrue(json.load(f)["disconnected"])
        disconnect_run = [r for r in self.runs() if "--disconnect" in r["args"]][0]
        self.assertEqual(disconnect_run["args"], ["sync", "--disconnect", "--base-dir", self.base])

        # The next start stays disconnected; connect clears the choice.
        agent.proc.send_signal(signal.SIGTERM)
        agent.wait()
        agent = self.start("--autostart")
        self.wait_phase(agent, "not_connected")
        time.sleep(1)
        self.assertEqual(len([r for r in self.runs() if r["args"][-1:] == ["--app"]]), 1)
        self.assertEqual(self.run_exe("connect", "--base-dir", self.base, timeout=60).returncode, 0)
        self.wait_phase(agent, "connected")
        with open(os.path.join(self.base, "sync-app.json")) as f:
            self.assertFalse(json.load(f)["disconnected"])

    def test_failed_disconnect_restarts_the_application(self):
        seed_runtime(self.base)
        self.modes("connected")
        self.control_file("disconnect.json", {"code": 2, "output": "network down"})
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        self.run_exe("disconnect", "--base-dir", self.base)
        self.assertTrue(wait_until(lambda: "Disconnecting failed: Ok(2)" in agent.log(), timeout=30))
        self.assertTrue(wait_until(lambda: ["Couldn't disconnect", "Could not disconnect. Check your internet "
                                            "connection, then try again."] in self.notices()))
        self.wait_phase(agent, "connected")
        self.assertEqual(len([r for r in self.runs() if r["args"][-1:] == ["--app"]]), 2)


class ResourceTest(EngineTestCase):
    def test_fifty_restarts_leave_nothing_behind(self):
        seed_runtime(self.base)
        self.modes("connected")
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        pid = agent.proc.pid

        def counts():
            fds = len(os.listdir("/proc/%d/fd" % pid))
            threads = len(os.listdir("/proc/%d/task" % pid))
            zombies = 0
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        with open("/proc/%s/stat" % entry) as f:
                            fields = f.read().rsplit(")", 1)[1].split()
                        zombies += fields[0] == "Z" and int(fields[1]) == pid
                    except (FileNotFoundError, ProcessLookupError):
                        pass
            return fds, threads, zombies

        time.sleep(1.5)  # past the first scan and any notice reaper
        before = counts()
        with agent.connect() as c:
            for _ in range(50):
                self.assertEqual(c.request({"cmd": "retry"}), {"ok": True})
                serial = c.request({"cmd": "state", "after": 0})["serial"]
                # wait until this restart has come back to connected
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline:
                    reply = c.request({"cmd": "state", "after": serial})
                    serial = reply["serial"]
                    if reply["view"]["phase"] == "connected" and not reply["view"]["busy"]:
                        break
        self.assertEqual(len([r for r in self.runs() if r["args"][-1:] == ["--app"]]), 51)
        # The threads and descriptors of the stopped children go as those
        # end, which a loaded machine may delay; leaked ones would stay.
        self.assertTrue(wait_until(lambda: all(now <= then for now, then in zip(counts(), before)), timeout=60),
                        (counts(), before))
