"""The engine against the fake sync application: approval, connection,
restarts, leftovers, disconnect and quit."""
import json
import os
import signal
import threading
import time

from harness import (NODE_FOLDER, EngineTestCase, alive, processes_running, recorded_calls, scaled, seed_runtime,
                     wait_until)


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state first),
    or None when there is no such process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def identity(pid):
    """(pid, start time): names one process even after its id is reused."""
    fields = stat_fields(pid)
    return (pid, fields[19]) if fields else None


def gone(ident):
    """The process has ended and been reaped: not even a zombie is left."""
    pid, start = ident
    fields = stat_fields(pid)
    return fields is None or fields[19] != start


def parent_of(pid):
    fields = stat_fields(pid)
    return int(fields[1]) if fields else None


def zombie_children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields(int(entry))
            if fields and fields[0] == "Z" and int(fields[1]) == pid:
                found.append(int(entry))
    return found


def end_walkers(script):
    """Whatever runs `script` and escaped: each is stopped first, since a
    stopped process cannot fork, until a scan finds only stopped ones; then
    all are killed."""
    def all_stopped():
        found = processes_running(script)
        for pid in found:
            try:
                os.kill(pid, signal.SIGSTOP)
            except OSError:
                pass
        return all((stat_fields(pid) or ["X"])[0] in "TtZX" for pid in found)
    wait_until(all_stopped, timeout=30)
    for pid in processes_running(script):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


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
                c.sock.settimeout(scaled(120))
                serial = 0
                while not views or views[-1][0] != "connected":
                    reply = c.request({"cmd": "state", "after": serial})
                    serial = reply["serial"]
                    views.append((reply["view"]["phase"], reply["view"]["detail"]))
        follower = threading.Thread(target=follow, daemon=True)
        follower.start()
        # Two log lines, written one after the other: wait for the second.
        self.assertTrue(wait_until(lambda: "Velmora Sync exited (exit code 3)\n" in agent.log(), timeout=20))
        self.assertTrue(wait_until(lambda: "Restarting in 2 seconds" in agent.log(), timeout=20), agent.log())
        self.wait_phase(agent, "connected")
        follower.join(timeout=scaled(120))
        self.assertIn(("connecting", "Starting again\u2026"), views)
        # The wait, measured by the two starts themselves.
        starts = [r["time"] for r in self.runs() if r["kind"] == "sync"]
        self.assertEqual(len(starts), 2)
        self.assertGreaterEqual(starts[1] - starts[0], 2000)


class LeftoverChildTest(EngineTestCase):
    """What a new agent makes of what an earlier run left: its sync application
    and the files read at start."""

    def test_leftover_child_of_a_killed_agent_is_ended(self):
        seed_runtime(self.base)
        self.modes("ignore-term")
        # Processes that ignore SIGTERM wait out the stop grace: 2 s here, not 10.
        self.env["VELMORA_SYNC_DEV_STOP_GRACE_MS"] = "2000"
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

    def test_a_folder_in_place_of_a_file_it_reads_counts_as_no_file(self):
        # Each is read at start-up: the leftover child's record (engine
        # thread), the settings (main thread) and the Node.js marker (engine
        # thread). Without the settings' package version, or the marker,
        # setup runs again and stops offline here.
        cases = [("sync-app-child.json", "connected"), ("sync-app.json", "stopped"),
                 (os.path.join("runtime", "installed"), "stopped")]
        for name, phase in cases:
            with self.subTest(name):
                self.base = os.path.join(self.root, "base-" + os.path.basename(name))
                seed_runtime(self.base)
                path = os.path.join(self.base, name)
                if os.path.exists(path):
                    os.remove(path)
                os.makedirs(path)
                self.modes("connected")
                agent = self.start("--autostart")
                self.wait_phase(agent, phase)
                agent.stop()
                self.assertEqual(agent.proc.returncode, 0, agent.log())


class QuitAndDisconnectTest(EngineTestCase):
    def test_quit_stops_the_whole_tree(self):
        seed_runtime(self.base)
        self.modes("ignore-term")
        # Processes that ignore SIGTERM wait out the stop grace: 2 s here, not 10.
        self.env["VELMORA_SYNC_DEV_STOP_GRACE_MS"] = "2000"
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
        # Each restart is seen connected at the engine's next pass: every
        # 0.2 s here instead of every 2 s, which proves the same fifty times over.
        self.env["VELMORA_SYNC_DEV_CHILD_POLL_MS"] = "200"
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

        def app_runs():
            return [r for r in self.runs() if r["args"][-1:] == ["--app"]]

        time.sleep(1.5)  # past the first scan and any notice reaper
        before = counts()
        with agent.connect() as c:
            for i in range(50):
                self.assertEqual(c.request({"cmd": "retry"}), {"ok": True})
                # This restart is done once its own application has started
                # and the engine is idle and connected again: a View between
                # two of its steps can read connected and idle too, and a
                # retry sent then would be dropped as arriving while busy.
                serial = 0
                deadline = time.monotonic() + scaled(30)
                while time.monotonic() < deadline:
                    reply = c.request({"cmd": "state", "after": serial})
                    serial = reply["serial"]
                    view = reply["view"]
                    if view["phase"] == "connected" and not view["busy"] and len(app_runs()) == i + 2:
                        break
        self.assertEqual(len(app_runs()), 51)
        # Nothing left behind: no more descriptors or threads than before
        # (a scan or a reaper may have held a few then) and no zombie.
        def at_rest():
            fds, threads, zombies = counts()
            return fds <= before[0] and threads <= before[1] and zombies == 0
        self.assertTrue(wait_until(at_rest, timeout=15), "before %r, now %r" % (before, counts()))


class LeftBehindTest(EngineTestCase):
    """Processes that the sync application leaves behind, and orphans of the
    agent's other children: the agent adopts them, stops those of the sync
    application with it, and reaps whatever ends."""

    def read_pid(self, name):
        path = os.path.join(self.control, name)

        def text():
            try:
                with open(path) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return ""

        self.assertTrue(wait_until(text, timeout=20), "%s was never written" % name)
        return int(text())

    def assert_lands_on_agent(self, agent, pid):
        self.assertTrue(wait_until(lambda: parent_of(pid) == agent.proc.pid, timeout=20),
                        "pid %d has parent %r, not the agent %d" % (pid, parent_of(pid), agent.proc.pid))

    def test_quit_ends_a_double_forked_daemon(self):
        seed_runtime(self.base)
        self.modes("double-fork")
        # Processes that ignore SIGTERM wait out the stop grace: 2 s here, not 10.
        self.env["VELMORA_SYNC_DEV_STOP_GRACE_MS"] = "2000"
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        daemon = self.read_pid("daemon.pid")
        self.assert_lands_on_agent(agent, daemon)
        daemon_id = identity(daemon)
        self.assertEqual(self.run_exe("quit", "--base-dir", self.base).returncode, 0)
        self.assertEqual(agent.wait(timeout=30), 0)
        self.assertTrue(wait_until(lambda: gone(daemon_id), timeout=10),
                        "the daemon is left: %r" % stat_fields(daemon))

    def test_quit_ends_a_child_started_while_handling_sigterm(self):
        seed_runtime(self.base)
        self.modes("term-spawn")
        # Processes that ignore SIGTERM wait out the stop grace: 2 s here, not 10.
        self.env["VELMORA_SYNC_DEV_STOP_GRACE_MS"] = "2000"
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        self.assertEqual(self.run_exe("quit", "--base-dir", self.base).returncode, 0)
        self.assertEqual(agent.wait(timeout=30), 0)
        path = os.path.join(self.control, "term-child.pid")
        self.assertTrue(os.path.exists(path), "the application started no child at SIGTERM")
        with open(path) as f:
            pid, start = f.read().split()
        self.assertTrue(wait_until(lambda: gone((int(pid), start)), timeout=10),
                        "the child started at SIGTERM is left: %r" % stat_fields(int(pid)))

    def test_quit_ends_an_orphan_started_with_an_emptied_environment(self):
        seed_runtime(self.base)
        self.modes("env-orphan")
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        orphan = self.read_pid("orphan.pid")
        self.assert_lands_on_agent(agent, orphan)
        orphan_id = identity(orphan)
        with open("/proc/%d/environ" % orphan, "rb") as f:
            self.assertEqual(f.read(), b"", "the orphan's environment is not empty")
        self.assertEqual(self.run_exe("quit", "--base-dir", self.base).returncode, 0)
        self.assertEqual(agent.wait(timeout=30), 0)
        self.assertTrue(wait_until(lambda: gone(orphan_id), timeout=10),
                        "the orphan is left: %r" % stat_fields(orphan))

    def test_quit_ends_a_process_that_forks_and_ends_in_a_loop(self):
        seed_runtime(self.base)
        self.modes("fork-walk")
        walker = os.path.join(self.control, "walker.sh")
        self.addCleanup(end_walkers, walker)
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        self.assertTrue(wait_until(lambda: processes_running(walker), timeout=20), "the walker never ran")
        self.assertEqual(self.run_exe("quit", "--base-dir", self.base).returncode, 0)
        self.assertEqual(agent.wait(timeout=30), 0)
        self.assertTrue(wait_until(lambda: not processes_running(walker), timeout=10),
                        "the walker is left: %r" % processes_running(walker))

    def test_a_restart_ends_the_daemon_and_reaps_it(self):
        seed_runtime(self.base)
        self.modes("double-fork", "connected")
        # Processes that ignore SIGTERM wait out the stop grace: 2 s here, not 10.
        self.env["VELMORA_SYNC_DEV_STOP_GRACE_MS"] = "2000"
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        daemon = self.read_pid("daemon.pid")
        self.assert_lands_on_agent(agent, daemon)
        daemon_id = identity(daemon)
        connected_before = agent.log().count("Now: Connected")
        with agent.connect() as c:
            self.assertEqual(c.request({"cmd": "retry"}), {"ok": True})
        # Gone while the agent runs on: killed with the old tree and reaped.
        self.assertTrue(wait_until(lambda: gone(daemon_id), timeout=30),
                        "the daemon is left: %r" % stat_fields(daemon))
        # The new application connects (the phase alone may still be the old one's).
        self.assertTrue(wait_until(lambda: agent.log().count("Now: Connected") > connected_before, timeout=30),
                        agent.log())
        self.assertEqual(len([r for r in self.runs() if r["args"][-1:] == ["--app"]]), 2)
        self.assertTrue(wait_until(lambda: zombie_children(agent.proc.pid) == [], timeout=10),
                        "zombies under the agent: %r" % zombie_children(agent.proc.pid))

    def test_orphans_of_the_browser_are_reaped_and_outlive_the_quit(self):
        # xdg-open that leaves a process behind, as a browser started through
        # it does; each such process runs until the test writes stop-<pid>,
        # then writes done-<pid> (which one that was killed never does).
        with open(os.path.join(self.fakebin, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\n"
                    "sh -c 'echo $$ > \"$0/orphan-$$.tmp\" && mv \"$0/orphan-$$.tmp\" \"$0/orphan-$$\";"
                    " while [ ! -e \"$0/stop-$$\" ]; do sleep 0.05; done; : > \"$0/done-$$\"' \"%s\" &\n"
                    "exit 0\n" % self.control)
        seed_runtime(self.base)
        self.modes("approve")
        agent = self.start()  # interactive: the approval link is opened

        def orphans():
            return sorted(int(n.split("-")[1]) for n in os.listdir(self.control)
                          if n.startswith("orphan-") and not n.endswith(".tmp"))

        self.wait_phase(agent, "approving")
        first = wait_until(orphans, timeout=20)
        first_opened = time.monotonic()
        self.assertEqual(len(first), 1, first)
        self.assert_lands_on_agent(agent, first[0])
        first_id = identity(first[0])
        self.control_file("stop-%d" % first[0], "")
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.control, "done-%d" % first[0]))))
        self.assertTrue(wait_until(lambda: gone(first_id), timeout=20),
                        "the ended orphan was not reaped: %r" % stat_fields(first[0]))

        # The agent opens one address at most once per half second: ask again
        # only past that spacing.
        time.sleep(max(0.0, first_opened + 0.6 - time.monotonic()))
        with agent.connect() as c:
            self.assertEqual(c.request({"cmd": "open-approval"}), {"ok": True})
        second = wait_until(lambda: [p for p in orphans() if p not in first], timeout=20)
        self.assertEqual(len(second), 1, second)
        self.assert_lands_on_agent(agent, second[0])
        # Not part of the sync application: the quit leaves it alone.
        self.assertEqual(self.run_exe("quit", "--base-dir", self.base).returncode, 0)
        self.assertEqual(agent.wait(timeout=30), 0)
        self.control_file("stop-%d" % second[0], "")
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.control, "done-%d" % second[0])),
                                   timeout=20), "the orphan was killed with the sync application")
