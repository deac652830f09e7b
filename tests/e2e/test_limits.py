"""The agent at the edge of its limits: too few threads and processes for
what it has to start, and more connections than a common descriptor limit."""
import contextlib
import json
import os
import resource
import select
import signal
import subprocess
import time

from harness import (CLOSED, EXE, TIMED_OUT, AgentTestCase, Connection, EngineTestCase, RunningAgent,
                     processes_running, scaled, seed_runtime, unanswered_cases, wait_until)

STATE = b'{"after":0,"cmd":"state"}\n'
RETRY_SENTENCE = "Velmora Sync could not start. It tries again in 15 minutes; choose Try again to try now."
NO_THREAD_REASON = "Could not start a thread for a command or window: Resource temporarily unavailable"
NO_CONNECTION_THREAD = "app: %s\n" % NO_THREAD_REASON


def limits(**pairs):
    """A preexec_fn that sets the named limits, e.g. limits(NPROC=(4, 4))."""
    def apply():
        for name, pair in pairs.items():
            resource.setrlimit(getattr(resource, "RLIMIT_" + name), pair)
    return apply


def open_files_limits(pid):
    """(soft, hard) limit on open files of a running process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-files line for %d" % pid)


def readable(conn):
    """Whether a reply, or the end of the connection, is there to read."""
    return bool(select.select([conn.sock], [], [], 0)[0])


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def cpu_seconds(pid):
    """User plus system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ThreadLimitTest(AgentTestCase):
    """RLIMIT_NPROC counts every thread and process of a real user id. Root
    is not held to it, so the agent runs here under a user id that no other
    process has; the counts below are then exactly the agent's own."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to run the agent under a user id of its own")
        self.uid = 1_000_000_000 + os.getpid()
        probe = subprocess.run(["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.uid, "--clear-groups",
                                "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot switch to user id %d here: %s" % (self.uid, probe.stderr.decode()))
        if any(lib in subprocess.run(["ldd", EXE], capture_output=True).stdout for lib in (b"libtsan", b"libasan")):
            self.skipTest("a sanitizer runs threads of its own in the agent (TSan's helper, LSan's leak check): "
                          "the counts here would be off")
        os.chmod(self.root, 0o755)
        for folder in (self.home, self.runtime):
            os.chown(folder, self.uid, self.uid)
        self.env["SHELL"] = "/bin/sh"

    def base_folder(self, name, seeded):
        base = os.path.join(self.root, name)
        os.makedirs(base)
        if seeded:
            seed_runtime(base)
        for folder, dirs, files in os.walk(base):
            for entry in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                os.lchown(entry, self.uid, self.uid)
        return base

    def start_agent(self, base, nproc):
        # No core files: a sync application started into a full process
        # table may well abort, and that is not what is tested here.
        return RunningAgent(self, "--autostart", base=base, user=self.uid, group=self.uid, extra_groups=[],
                            preexec_fn=limits(NPROC=(nproc, nproc), CORE=(0, 0)))

    @contextlib.contextmanager
    def stopped_at_the_end(self, agent):
        """A row's agent ends with its row, also when the row fails: the next
        row counts on a table that holds none of its threads."""
        try:
            yield
        finally:
            agent.stop()

    @contextlib.contextmanager
    def as_agent_user(self):
        """The agent answers only its own user id, which a connection takes
        from the effective user id at connect time."""
        os.seteuid(self.uid)
        try:
            yield
        finally:
            os.seteuid(0)

    def answered_connection(self, agent):
        """A connection whose first request was answered, or None when the
        agent closed it (no thread could be started for it)."""
        with self.as_agent_user():
            c = Connection(agent.socket, timeout=20)
        try:
            c.send_raw(STATE)
            line = c.read_line()
        except (ConnectionResetError, BrokenPipeError):
            line = None
        if line is None:
            c.close()
            return None
        self.addCleanup(c.close)
        c.first_reply = json.loads(line)
        return c

    def test_a_thread_the_agent_cannot_do_without_ends_it_cleanly(self):
        # 1: the main thread alone fills the table, so the engine cannot start.
        # 2: the engine fits; the thread that accepts connections does not.
        for nproc, what, socket_was_bound in [(1, "the engine thread", False),
                                              (2, "the control socket's accept thread", True)]:
            with self.subTest(nproc=nproc):
                base = self.base_folder("ends-%d" % nproc, seeded=False)
                agent = self.start_agent(base, nproc)
                with self.stopped_at_the_end(agent):
                    self.assertEqual(agent.wait(), 1, agent.stderr())
                    lines = agent.log().splitlines()
                    self.assertRegex(lines[0], r"\] app: Velmora Sync for Linux .* started at log-in for ")
                    self.assertEqual([line.split("] ", 1)[1] for line in lines[1:]],
                                     ["app: Could not start %s: Resource temporarily unavailable" % what])
                    self.assertFalse(os.path.exists(agent.socket))
                    # Also said where whoever started it looks first.
                    self.assertEqual(agent.stderr(), "Could not start %s: Resource temporarily unavailable.\n" % what)
                    if socket_was_bound:
                        # The accept thread is started only once the socket is bound.
                        self.assertNotIn("Could not open the control socket", agent.log())

    def test_a_sync_application_without_room_is_reported_and_the_agent_runs_on(self):
        # 3: the agent's own three threads fill the table: Velmora Sync itself
        # cannot be started. 4: it starts and takes the last place, so none of
        # the three threads that follow its output and its exit can start;
        # 5 and 6: one or two of them can (fewer, when Node.js takes places
        # for its own threads first).
        for nproc in (3, 4, 5, 6):
            with self.subTest(nproc=nproc):
                base = self.base_folder("runs-on-%d" % nproc, seeded=True)
                agent = self.start_agent(base, nproc)
                with self.stopped_at_the_end(agent):
                    self.assertTrue(wait_until(lambda: "Velmora Sync could not start: " in agent.log()
                                               or agent.proc.poll() is not None, timeout=30), agent.log())
                    self.assertIsNone(agent.proc.poll(), "the agent ended:\n" + agent.log())
                    self.assertRegex(agent.log(),
                                     r"app: Velmora Sync could not start: .*Resource temporarily unavailable\n")
                    self.assertNotIn("Started Velmora Sync", agent.log())
                    self.assertFalse(os.path.exists(os.path.join(base, "sync-app-child.json")))
                    # A sync application that was started is not left running.
                    self.assertTrue(wait_until(lambda: not processes_running(os.path.join(base, "app")), timeout=20))
                    if nproc == 3:
                        self.check_no_connection_is_served(agent)
                    if nproc == 4:
                        self.check_connections_at_the_limit(agent)
                    agent.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(agent.wait(), 0)
                    self.assertIn("app: Exited; Velmora Sync stopped.\n", agent.log())

    def test_an_agent_without_room_for_a_connection_is_running_but_does_not_answer(self):
        # 3: the agent's own three threads fill the table; each connection
        # is taken and closed at once, before its request is read.
        base = self.base_folder("unserved", seeded=True)
        agent = self.start_agent(base, 3)
        with self.stopped_at_the_end(agent):
            self.assertTrue(wait_until(lambda: "Velmora Sync could not start: " in agent.log()
                                       or agent.proc.poll() is not None, timeout=30), agent.log())
            for args, expected in unanswered_cases(base, CLOSED):
                with self.subTest(args=args):
                    r = subprocess.run([EXE, "--base-dir", base, *args], env=self.env, capture_output=True,
                                       user=self.uid, group=self.uid, extra_groups=[], timeout=scaled(60))
                    self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()), (1, "", expected))
            self.assertIsNone(agent.proc.poll(), "the agent ended:\n" + agent.log())

    def check_no_connection_is_served(self, agent):
        # No room for any connection thread: every client finds its
        # connection closed, and the log says why, once.
        for _ in range(3):
            self.assertIsNone(self.answered_connection(agent))
        self.assertEqual(agent.log().count(NO_CONNECTION_THREAD), 1, agent.log())
        self.assertEqual(agent.stderr().count(NO_THREAD_REASON + ".\n"), 1, agent.stderr())

    def check_connections_at_the_limit(self, agent):
        # The agent's three threads and one connection thread fill the table.
        held = wait_until(lambda: self.answered_connection(agent), timeout=20)
        self.assertTrue(held, "no connection was ever answered")
        def stopped_view():
            view = held.request({"after": 0, "cmd": "state"})["view"]
            return view if view["phase"] == "stopped" else None
        view = wait_until(stopped_view, timeout=20)
        self.assertTrue(view)
        self.assertEqual(view["detail"], RETRY_SENTENCE)
        # No thread for a second connection: it is closed unanswered, the
        # log says why, and the agent goes on.
        self.assertIsNone(self.answered_connection(agent))
        self.assertTrue(wait_until(lambda: NO_CONNECTION_THREAD in agent.log(), timeout=20), agent.log())
        self.assertEqual(agent.stderr().count(NO_THREAD_REASON + ".\n"), 1, agent.stderr())
        self.assertEqual(held.request({"cmd": "refresh-agents"}), {"ok": True})
        held.close()
        self.assertTrue(wait_until(lambda: self.answered_connection(agent), timeout=20))


class DescriptorLimitTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        # The test holds as many connections as the agent does.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 2048:
            self.skipTest("the test itself needs 2048 descriptors; the limit is %d" % hard)
        if soft != resource.RLIM_INFINITY and soft < 2048:
            resource.setrlimit(resource.RLIMIT_NOFILE, (2048, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def hold(self, agent, count):
        """`count` connections, each answered once and then left idle."""
        conns = []
        for _ in range(count):
            c = Connection(agent.socket, timeout=30)
            self.addCleanup(c.close)
            c.send_raw(STATE)
            conns.append(c)
        for i, c in enumerate(conns):
            line = c.read_line()
            self.assertIsNotNone(line, "connection %d was closed unanswered" % i)
            self.assertTrue(line.startswith(b'{"serial":'), line)
        return conns

    def test_900_idle_connections_under_1024_descriptors_leave_status_answering(self):
        agent = RunningAgent(self, "--autostart", preexec_fn=limits(NOFILE=(1024, 1024)))
        agent.wait_for_socket()
        conns = self.hold(agent, 900)
        r = self.run_exe("status", "--base-dir", agent.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b"Velmora Sync: "), r.stdout)
        # Every held connection is still served.
        for c in (conns[0], conns[-1]):
            self.assertEqual(c.request({"cmd": "refresh-agents"}), {"ok": True})

    def fill_descriptor_table(self, agent, limit):
        """Connects, one at a time, until the agent's descriptor table is
        full; returns the connections, each of them served."""
        pid = agent.proc.pid
        conns = []
        while open_descriptors(pid) < limit:
            self.assertLess(len(conns), limit, "the agent never filled its descriptor table")
            c = Connection(agent.socket, timeout=30)
            self.addCleanup(c.close)
            c.send_raw(STATE)
            conns.append(c)
            wait_until(lambda: readable(c) or open_descriptors(pid) >= limit, timeout=30)
        return conns

    def test_soft_limit_is_raised_and_past_the_limit_accept_waits_without_spinning(self):
        agent = RunningAgent(self, "--autostart", preexec_fn=limits(NOFILE=(48, 64)))
        agent.wait_for_socket()
        pid = agent.proc.pid
        self.assertEqual(open_files_limits(pid), (64, 64))
        conns = self.fill_descriptor_table(agent, 64)
        # This one waits in the listening socket's queue.
        waiting = Connection(agent.socket, timeout=60)
        self.addCleanup(waiting.close)
        waiting.send_raw(STATE)
        # CPU used over two seconds at the limit (a rate, not a condition to
        # wait for): an accept loop that retried at once would burn a core.
        cpu_before, wall_before = cpu_seconds(pid), time.monotonic()
        time.sleep(2)
        cpu_used, wall = cpu_seconds(pid) - cpu_before, time.monotonic() - wall_before
        self.assertLess(cpu_used, 0.25 * wall, "the agent used %.2f s of CPU in %.2f s at its limit" % (cpu_used, wall))
        self.assertIsNone(agent.proc.poll())
        # Once descriptors are free again, the waiting connection is served.
        for c in conns:
            c.close()
        line = waiting.read_line()
        self.assertIsNotNone(line)
        self.assertTrue(line.startswith(b'{"serial":'), line)

    def test_an_agent_out_of_descriptors_is_running_but_does_not_answer(self):
        agent = RunningAgent(self, "--autostart", preexec_fn=limits(NOFILE=(64, 64)))
        agent.wait_for_socket()
        # Past its start (the tray's try, the first download) and its first
        # update check, which comes 15 s after it: the agent then holds no
        # descriptor for a moment only, to free it once full. (At a full
        # table a sanitizer's own checks fail too: UBSan takes the update
        # check's objects for broken when it cannot open its probing pipe.)
        self.assertTrue(wait_until(lambda: "app: Now: Stopped" in agent.log() and "app: App update check: "
                                   in agent.log(), timeout=60), agent.log())
        self.fill_descriptor_table(agent, 64)
        # Queued ahead of the commands: descriptors that the agent frees
        # meanwhile (a download's socket and its helpers) go to these, and
        # the commands stay unaccepted.
        for _ in range(8):
            self.addCleanup(Connection(agent.socket).close)
        cases = unanswered_cases(agent.base, TIMED_OUT)
        # Side by side: each waits out the command line's own limit.
        running = [subprocess.Popen([EXE, "--base-dir", agent.base, *args], env=self.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE) for args, _ in cases]
        for proc in running:
            self.addCleanup(proc.kill)
        for (args, expected), proc in zip(cases, running):
            with self.subTest(args=args):
                out, err = proc.communicate(timeout=scaled(60))
                self.assertEqual((proc.returncode, out.decode(), err.decode()), (1, "", expected),
                                 agent.log() + agent.stderr())
        self.assertIsNone(agent.proc.poll(), agent.log() + agent.stderr())
        # Before the connections go: the agent would then take the commands
        # still queued, `quit` among them.
        agent.stop()


class ChildLimitTest(EngineTestCase):
    def write_limit_recorder(self, name, then=None):
        """A program `name` on PATH that records its open-files limits in
        `name`.limits and then, when given, runs `then` with its arguments."""
        path = os.path.join(self.fakebin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\ngrep '^Max open files' /proc/self/limits > %s.tmp\nmv %s.tmp %s.limits\n"
                    % (path, path, path))
            if then:
                f.write('exec %s "$@"\n' % then)
        os.chmod(path, 0o755)
        return path + ".limits"

    def test_children_get_back_the_soft_limit_the_agent_had(self):
        # Node.js raises its own soft limit at start, so the sync application
        # cannot tell; what the agent itself starts can: the login shell
        # (a captured command), xdg-open (from the engine) and notify-send
        # (from the main loop).
        seed_runtime(self.base)
        self.modes("approve")
        recorded = [self.write_limit_recorder("notify-send"), self.write_limit_recorder("xdg-open")]
        recorded.append(self.write_limit_recorder("login-shell", then="/bin/sh"))
        self.env["SHELL"] = os.path.join(self.fakebin, "login-shell")
        agent = self.start(preexec_fn=limits(NOFILE=(512, 1024)))
        self.assertEqual(open_files_limits(agent.proc.pid), (1024, 1024))
        self.wait_phase(agent, "approving")
        for path in recorded:
            self.assertTrue(wait_until(lambda: os.path.exists(path), timeout=20), path)
            with open(path) as f:
                self.assertEqual(f.read().split()[3:5], ["512", "1024"], path)
