"""The command line against no agent and against a scripted agent."""
import fcntl
import os
import socket
import time

from harness import CLOSED, EXE, AgentTestCase, fnv1a, unanswered_cases
from scripted_agent import ScriptedAgent, default_view

HELP = (
    "Velmora Sync connects the agents on this computer, such as Claude Code or Codex, to your\n"
    "Velmora boards. They run here, on your own sign-in, and only you can send them work.\n"
    "\n"
    "Usage: velmora-sync [command] [--base-dir <dir>]\n"
    "\n"
    "Commands\n"
    "  (none)             Start Velmora Sync, or show the running one.\n"
    "  status             Show whether this computer is connected.\n"
    "  connect            Connect this computer (prints the approval link).\n"
    "  disconnect         Disconnect this computer from your Velmora account.\n"
    "  check-for-updates  Check for a newer Velmora Sync now.\n"
    "  quit               Stop Velmora Sync.\n"
    "  enable-service     Start Velmora Sync when you log in (a systemd user unit).\n"
    "  disable-service    Stop starting it when you log in.\n"
    "  verify <kind> <file or URL>\n"
    "                     Check a release manifest's signature (kind: sync, linux, mac, windows).\n"
    "  version            Show the version.\n"
).encode()


class UsageTest(AgentTestCase):
    def test_usage_errors_exact_stderr_and_code_2(self):
        cases = [
            (["--base-dir"], "--base-dir needs a folder"),
            (["--window"], "--window needs setup, panel or home"),
            (["--at", "10"], "--at needs x,y"),
            (["--at", "1,x"], "bad --at"),
            (["status", "-q"], "Unknown option -q. Run velmora-sync --help."),
            (["frobnicate"], "Unknown command frobnicate. Run velmora-sync --help."),
            ([""], "Unknown command . Run velmora-sync --help."),
            (["--window", "tray"], "Unknown window tray: setup, panel or home."),
            (["run", "--window", "x"], "Unknown window x: setup, panel or home."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_exe(*args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr, (message + "\n").encode())
                self.assertEqual(r.stdout, b"")

    def test_invalid_utf8_argument_is_a_usage_error(self):
        r = self.run_exe(b"sta\xfftus")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "Unknown command sta\ufffdtus. Run velmora-sync --help.\n".encode())

    def test_help_and_version_bytes(self):
        for args, out in [(["--help"], HELP), (["status", "-h"], HELP), (["help"], HELP),
                          (["-v", "-h"], HELP), (["-h", "-v"], b"Velmora Sync for Linux 1.0.5 (202611200424)\n"),
                          (["version"], b"Velmora Sync for Linux 1.0.5 (202611200424)\n")]:
            with self.subTest(args=args):
                r = self.run_exe(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, out, b""))

    def test_closed_stdout_does_not_crash(self):
        r_fd, w_fd = os.pipe()
        os.close(r_fd)
        import subprocess
        proc = subprocess.run([EXE, "--help"], stdout=w_fd, stderr=subprocess.PIPE, env=self.env)
        os.close(w_fd)
        self.assertEqual(proc.returncode, 0)


class NotRunningTest(AgentTestCase):
    def test_not_running_sentences_and_code_3(self):
        base = os.path.join(self.root, "b")
        r = self.run_exe("status", "--base-dir", base)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (3, f"Velmora Sync is not running for {base}.\n".encode(), b""))
        for cmd in ("quit", "show", "disconnect", "check-for-updates"):
            with self.subTest(cmd=cmd):
                r = self.run_exe(cmd, "--base-dir", base)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (3, b"", f"Velmora Sync is not running for {base}.\n".encode()))
        r = self.run_exe("connect")
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stderr, b"Velmora Sync is not running. Start it with `velmora-sync`; "
                                   b"in a terminal it prints the approval link.\n")

    def test_stale_socket_file_counts_as_not_running(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(self.default_socket())
        s.close()  # the file stays, nobody listens
        r = self.run_exe("status")
        self.assertEqual(r.returncode, 3)
        self.assertIn(b"is not running for", r.stdout)


class AgainstScriptedAgentTest(AgentTestCase):
    def test_status_prints_every_line(self):
        view = default_view(
            phase="connected", computer='desk "7"\nwing', detail="All good \u00e9\u4e16", percent=None,
            agents=[{"id": "claude", "name": "Claude Code", "working": True},
                    {"id": "codex", "name": "Codex", "working": False}],
            update_version="1.0.6", log_path="/x/logs/sync.log")
        with ScriptedAgent(self.default_socket(), [view]) as agent:
            r = self.run_exe("status")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         "Velmora Sync: Connected (All good \u00e9\u4e16)\n"
                         'This computer: desk "7"\nwing\n'
                         "Agents found: Claude Code (working), Codex\n"
                         "Version 1.0.5 (version 1.0.6 is available)\n"
                         "Log: /x/logs/sync.log\n")
        self.assertEqual(agent.received, ['{"after":0,"cmd":"state"}\n'])

    def test_status_with_no_agents_and_a_percent(self):
        view = default_view(detail="Downloading", percent=7)
        with ScriptedAgent(self.default_socket(), [view]):
            r = self.run_exe("status")
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines[0], "Velmora Sync: Setting up\u2026 (Downloading 7%)")
        self.assertEqual(lines[2], "Agents found: none")
        self.assertEqual(lines[3], "Version 1.0.5")

    def base_and_socket(self):
        """A base folder of the test's own, and the socket its agent listens on."""
        base = os.path.join(self.root, "base")
        os.makedirs(base, exist_ok=True)
        return base, os.path.join(self.runtime, "velmora-sync-%016x.sock" % fnv1a(base))

    def test_status_with_an_invalid_view_is_running_but_not_answering(self):
        base, path = self.base_and_socket()
        with ScriptedAgent(path, [default_view(percent=300)]):
            r = self.run_exe("status", "--base-dir", base)
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                         (1, "", "Velmora Sync is running for %s but does not answer (invalid data: not a valid View).\n"
                          % base))

    def test_commands_send_their_word_and_map_the_reply(self):
        base = os.path.join(self.root, "custom")
        os.makedirs(base)

        def fnv(text):
            h = 0xcbf29ce484222325
            for b in text.encode():
                h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
            return h
        path = os.path.join(self.runtime, "velmora-sync-%016x.sock" % fnv(base))
        replies = {"disconnect": {"ok": False}, "check-for-updates": {"ok": 1}}
        with ScriptedAgent(path, [default_view()], replies=replies) as agent:
            for cmd, code in [("show", 0), ("quit", 0), ("disconnect", 1), ("check-for-updates", 1)]:
                with self.subTest(cmd=cmd):
                    r = self.run_exe(cmd, "--base-dir", base)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (code, b"", b""))
            self.assertEqual(agent.received, ['{"cmd":"show"}\n', '{"cmd":"quit"}\n',
                                              '{"cmd":"disconnect"}\n', '{"cmd":"check-for-updates"}\n'])

    def test_an_agent_that_takes_the_connection_but_does_not_answer_is_running(self):
        # The agent is there, so never the not-running sentence: closed
        # after the request was read, or at once, before or after the
        # request arrived (then the client's write or read fails instead of
        # finding the end of the stream), the reason is the same.
        base, path = self.base_and_socket()
        # A second start finds the lock held and asks the socket's agent.
        with open(os.path.join(base, "sync-app.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            for how in ("close_without_reply", "close_on_accept"):
                with ScriptedAgent(path, [default_view()], **{how: True}) as agent:
                    for args, expected in unanswered_cases(base, CLOSED):
                        with self.subTest(how=how, args=args):
                            r = self.run_exe("--base-dir", base, *args)
                            self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                                             (1, "", expected), agent.describe())

    def test_connect_follows_until_approving(self):
        views = [default_view(phase="setting_up"),
                 default_view(phase="connecting"),
                 default_view(phase="approving", computer="desk",
                              approval_url="http://127.0.0.1:34338/approve/abc")]
        with ScriptedAgent(self.default_socket(), views) as agent:
            r = self.run_exe("connect")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         "Velmora Sync: Waiting for you to approve this computer\n"
                         "To connect desk, open this link in a browser, sign in and press Connect:\n\n"
                         "  http://127.0.0.1:34338/approve/abc\n\n")
        self.assertEqual(agent.received, ['{"cmd":"connect"}\n', '{"after":0,"cmd":"state"}\n',
                                          '{"after":1,"cmd":"state"}\n', '{"after":2,"cmd":"state"}\n'])

    def test_connect_when_connected_and_when_refused(self):
        with ScriptedAgent(self.default_socket(), [default_view(phase="connected")]):
            r = self.run_exe("connect")
        self.assertEqual((r.returncode, r.stdout), (0, b"This computer is connected.\n"))
        with ScriptedAgent(self.default_socket(), [default_view()], replies={"connect": {"ok": False}}) as agent:
            r = self.run_exe("connect")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""))
        self.assertEqual(agent.received, ['{"cmd":"connect"}\n'])

    def test_connect_ends_quietly_when_the_agent_goes(self):
        agent = ScriptedAgent(self.default_socket(), [default_view()])
        agent.close_without_reply = False
        agent.replies = {}
        # After connect the agent stops answering state: the loop ends with code 0.
        orig = agent._reply

        def reply(request):
            if request.get("cmd") == "state":
                raise ConnectionError
            return orig(request)
        agent._reply = reply
        try:
            r = self.run_exe("connect")
        finally:
            agent.close()
        self.assertEqual((r.returncode, r.stdout), (0, b""))
