"""The agent process: one per base folder, its control socket, and its quit."""
import fcntl
import os
import signal
import stat
import subprocess
import time

from harness import EXE, AgentTestCase, Connection, RunningAgent, scaled, wait_until, window_children


class SingleInstanceTest(AgentTestCase):
    def test_second_start_hands_show_over_and_autostart_sends_nothing(self):
        from window_harness import Display
        display = Display(self.root)
        self.addCleanup(display.close)
        agent = RunningAgent(self, "--autostart", env=display.env())
        agent.wait_for_socket()
        r = self.run_exe("--base-dir", agent.base, "--autostart")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        r = self.run_exe("--base-dir", agent.base)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        # Only `show` opens a window.
        self.assertTrue(wait_until(lambda: window_children(agent.proc.pid) == ["home"], timeout=15))
        self.assertEqual(agent.log().count("started"), 1)  # the second process never logs

    def test_lock_holder_that_does_not_answer(self):
        base = os.path.join(self.root, "held")
        os.makedirs(base)
        lock_path = os.path.join(base, "sync-app.lock")
        with open(lock_path, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            r = self.run_exe("--base-dir", base)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr.decode(), r"^Another Velmora Sync holds %s but does not answer \(.+\)\.\n$"
                         % lock_path.replace("/", r"\/"))
        self.assertFalse(os.path.exists(os.path.join(base, "logs")))

    def test_an_unusable_base_folder_is_named_and_not_blamed_on_another_agent(self):
        a_file = os.path.join(self.root, "a-file")
        open(a_file, "w").close()
        lock_is_folder = os.path.join(self.root, "lock-is-a-folder")
        os.makedirs(os.path.join(lock_is_folder, "sync-app.lock"))
        read_only = os.path.join(self.root, "read-only")
        os.makedirs(read_only)
        cases = [
            (a_file, "Not a directory", {}),
            (os.path.join(a_file, "below"), "Not a directory", {}),
            (lock_is_folder, "Is a directory", {}),
        ]
        if os.geteuid() == 0:
            # Permission bits do not stop root: another user meets them.
            os.chmod(self.root, 0o755)
            cases.append((read_only, "Permission denied", {"user": 65534, "group": 65534, "extra_groups": []}))
        else:
            os.chmod(read_only, 0o555)
            cases.append((read_only, "Permission denied", {}))
        for base, reason, as_user in cases:
            with self.subTest(base=base):
                r = subprocess.run([EXE, "--base-dir", base, "--autostart"], env=self.env, capture_output=True,
                                   timeout=scaled(60), **as_user)
                lock_path = os.path.join(base, "sync-app.lock")
                self.assertEqual((r.returncode, r.stderr.decode()),
                                 (1, "Could not open %s: %s.\n" % (lock_path, reason)))
                self.assertFalse(os.path.exists(os.path.join(base, "logs")))

    def test_after_update_waits_for_the_lock(self):
        base = os.path.join(self.root, "update")
        os.makedirs(base)
        held = open(os.path.join(base, "sync-app.lock"), "w")
        fcntl.flock(held, fcntl.LOCK_EX)
        agent = RunningAgent(self, "--after-update", "--autostart", base=base)
        time.sleep(0.6)
        self.assertIsNone(agent.proc.poll())
        held.close()  # the old process ends: the new one takes over
        agent.wait_for_socket()
        self.assertIn("started at log-in for %s" % base, agent.log())


class StartAndQuitTest(AgentTestCase):
    def test_start_line_files_and_modes(self):
        agent = RunningAgent(self, "--autostart")
        agent.wait_for_socket()
        self.assertRegex(agent.log(), r"\] app: Velmora Sync for Linux 1\.0\.5 \(202611200424\) started at log-in for "
                         + agent.base.replace("/", r"\/"))
        self.assertEqual(stat.S_IMODE(os.stat(agent.base).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(agent.base, "logs", "sync.log")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(agent.socket).st_mode), 0o600)
        view = agent.connect().request({"cmd": "state", "after": 0})["view"]
        self.assertEqual(view["version"], "1.0.5")
        self.assertEqual(view["log_path"], os.path.join(agent.base, "logs", "sync.log"))
        self.assertFalse(view["can_start_at_login"])
        self.assertFalse(view["start_at_login"])
        with open("/proc/sys/kernel/hostname") as f:
            self.assertEqual(view["computer"], f.read().strip())
        # The tray is tried after the socket opens: its line may come later.
        no_tray = "No tray is available here (no StatusNotifierItem host); the window opens from the app menu instead"
        self.assertTrue(wait_until(lambda: no_tray in agent.log(), timeout=60), agent.log())

    def test_sigterm_runs_the_quit_sequence(self):
        agent = RunningAgent(self, "--autostart")
        agent.wait_for_socket()
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(), 0)
        self.assertIn("app: Exited; Velmora Sync stopped.\n", agent.log())
        self.assertNotIn("Quitting: stopping", agent.log())
        self.assertFalse(os.path.exists(agent.socket))
        # The lock is free again: a new agent starts.
        again = RunningAgent(self, "--autostart")
        again.wait_for_socket()

    def test_quit_command_and_a_socket_replaced_by_a_newer_agent(self):
        agent = RunningAgent(self, "--autostart")
        agent.wait_for_socket()
        r = self.run_exe("quit", "--base-dir", agent.base)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(agent.wait(), 0)
        r = self.run_exe("status", "--base-dir", agent.base)
        self.assertEqual(r.returncode, 3)

        # A socket file that is no longer ours (replaced meanwhile) is left alone at quit.
        agent = RunningAgent(self, "--autostart")
        agent.wait_for_socket()
        os.unlink(agent.socket)
        with open(agent.socket, "w") as f:
            f.write("someone else's")
        agent.proc.send_signal(signal.SIGINT)
        self.assertEqual(agent.wait(), 0)
        self.assertTrue(os.path.exists(agent.socket))

    def test_status_against_the_live_agent(self):
        agent = RunningAgent(self, "--autostart")
        agent.wait_for_socket()
        r = self.run_exe("status", "--base-dir", agent.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertTrue(lines[0].startswith("Velmora Sync: "), lines[0])
        self.assertEqual(lines[2], "Agents found: none")
        self.assertEqual(lines[3], "Version 1.0.5")
        self.assertEqual(lines[4], "Log: " + os.path.join(agent.base, "logs", "sync.log"))


class ControlSocketTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.agent = RunningAgent(self, "--autostart")
        self.agent.wait_for_socket()

    def test_state_long_polls(self):
        c = self.agent.connect()
        # Setup fails here (nothing to install from); after that the View rests.
        self.assertTrue(wait_until(lambda: c.request({"cmd": "state", "after": 0})["view"]["phase"] == "stopped",
                                   timeout=30))
        # `after` 0 answers at once: were each request to wait its 0.9 s for a
        # change, twenty of them would take 18 s. The bound grows with the
        # build's and the machine's slowness, but stays below that.
        t0 = time.monotonic()
        serials = {c.request({"cmd": "state", "after": 0})["serial"] for _ in range(20)}
        self.assertLess(time.monotonic() - t0, min(scaled(4.5), 20 * 0.9 - 1))
        self.assertEqual(len(serials), 1, serials)
        serial = serials.pop()
        self.assertGreaterEqual(serial, 1)
        # The current serial waits for a change, and without one ends by
        # itself with that serial (the bound only guards against a hang).
        t0 = time.monotonic()
        c.sock.settimeout(scaled(60))
        again = c.request({"cmd": "state", "after": serial})
        self.assertEqual(again["serial"], serial)
        self.assertGreater(time.monotonic() - t0, 0.8)
        # A serial from an earlier agent (above ours) also waits, then gets ours.
        self.assertEqual(c.request({"cmd": "state", "after": serial + 100})["serial"], serial)

    def test_bad_lines_get_ok_false_and_the_connection_stays(self):
        c = self.agent.connect()
        for raw in [b"\n", b"nonsense\n", b"[]\n", b'{"cmd":1}\n', b'{"cmd":"Quit"}\n', b'{"cmd":"show"} {}\n',
                    b'{"cmd":"bogus","after":1}\n']:
            c.send_raw(raw)
            self.assertEqual(c.read_line(), b'{"ok":false}', raw)
        # CRLF and a final line without a line end are still answered.
        c.send_raw(b'{"cmd":"refresh-agents"}\r\n')
        self.assertEqual(c.read_line(), b'{"ok":true}')
        c.send_raw(b'{"cmd":"refresh-agents"}')
        c.sock.shutdown(socket_module().SHUT_WR)
        self.assertEqual(c.read_line(), b'{"ok":true}')
        self.assertIsNone(c.read_line())

    def test_the_whole_line_is_the_request(self):
        c = self.agent.connect()
        # Text after a NUL byte, or a byte-order mark in front: no JSON value.
        for raw in [b'{"cmd":"refresh-agents"}\x00garbage\n', b'{"cmd":"refresh-agents"}\x00\n',
                    b'\xef\xbb\xbf{"cmd":"refresh-agents"}\n']:
            c.send_raw(raw)
            self.assertEqual(c.read_line(), b'{"ok":false}', raw)
        # An `after` too large for a double counts as 0 like any unusable
        # number, so the state comes back rather than a refusal.
        c.send_raw(b'{"after":1e400,"cmd":"state"}\n')
        self.assertTrue(c.read_line().startswith(b'{"serial":'))

    def test_every_command_is_accepted(self):
        c = self.agent.connect()
        for cmd in ["connect", "open-approval", "retry", "disconnect", "start-at-login", "check-for-updates",
                    "restart-to-update", "refresh-agents", "uninstall", "panel"]:
            self.assertEqual(c.request({"cmd": cmd}), {"ok": True}, cmd)
        self.assertEqual(c.request({"cmd": "start-at-login", "on": False}), {"ok": True})

    def test_invalid_utf8_and_long_lines_close_without_reply(self):
        c = self.agent.connect()
        c.send_raw(b'{"cmd":"sh\xffow"}\n')
        self.assertIsNone(c.read_line())
        c = self.agent.connect()
        try:
            c.send_raw(b"x" * (1024 * 1024 + 10))
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            self.assertIsNone(c.read_line())
        except ConnectionResetError:
            pass
        # The agent still serves others.
        self.assertEqual(self.agent.connect().request({"cmd": "refresh-agents"}), {"ok": True})

    def test_a_stranger_gets_no_reply(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to connect as another user")
        # Let uid 65534 reach the socket, so that only the agent's own check refuses it.
        os.chmod(self.root, 0o755)
        os.chmod(self.runtime, 0o755)
        os.chmod(self.agent.socket, 0o666)
        script = ("import socket,sys\n"
                  "s=socket.socket(socket.AF_UNIX);s.settimeout(float(sys.argv[2]));s.connect(sys.argv[1])\n"
                  "try:\n"
                  "    s.sendall(b'{\"cmd\":\"state\",\"after\":0}\\n')\n"
                  "    print(repr(s.recv(100)))\n"
                  "except (ConnectionResetError, BrokenPipeError):\n"
                  "    print(repr(b''))\n")
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "python3", "-c", script,
                            self.agent.socket, str(scaled(5))], capture_output=True, timeout=scaled(20))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), b"b''")

    def test_many_connections_at_once(self):
        conns = [self.agent.connect() for _ in range(50)]
        for c in conns:
            c.send_raw(b'{"after":0,"cmd":"state"}\n')
        for c in conns:
            self.assertTrue(c.read_line().startswith(b'{"serial":'))


def socket_module():
    import socket
    return socket


class HomeWindowTest(AgentTestCase):
    # Windows need a display: each test has its own Xvfb, so a window the
    # agent opens stays open and shows up among the agent's children.
    def setUp(self):
        super().setUp()
        from window_harness import Display
        self.display = Display(self.root)
        self.addCleanup(self.display.close)

    def test_interactive_start_before_setup_opens_setup_and_never_home(self):
        agent = RunningAgent(self, env=self.display.env())
        self.assertTrue(wait_until(lambda: window_children(agent.proc.pid) == ["setup"], timeout=15))
        time.sleep(2.0)
        self.assertEqual(window_children(agent.proc.pid), ["setup"])

    def test_autostart_opens_nothing_until_shown(self):
        agent = RunningAgent(self, "--autostart", env=self.display.env())
        agent.wait_for_socket()
        time.sleep(2.0)
        self.assertEqual(window_children(agent.proc.pid), [])
        self.assertEqual(self.run_exe("show", "--base-dir", agent.base).returncode, 0)
        self.assertTrue(wait_until(lambda: window_children(agent.proc.pid) == ["home"], timeout=15))


class HomeWindowAfterSetupTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        from window_harness import Display
        self.display = Display(self.root)
        self.addCleanup(self.display.close)

    def test_interactive_start_with_the_package_installed_opens_home_once(self):
        from harness import seed_runtime
        base = os.path.join(self.root, "ready")
        os.makedirs(base)
        seed_runtime(base)
        t0 = time.monotonic()
        env = dict(self.display.env(), VELMORA_FAKE_SYNC_CONTROL=self.root, SHELL="/bin/sh")
        agent = RunningAgent(self, base=base, env=env)
        self.assertTrue(wait_until(lambda: window_children(agent.proc.pid) == ["home"], timeout=15))
        self.assertGreater(time.monotonic() - t0, 1.4)
        time.sleep(1.0)
        self.assertEqual(window_children(agent.proc.pid), ["home"])
