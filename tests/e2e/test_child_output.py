"""What the agent does with the sync application's output and ends when the
output misbehaves: lines without an end, floods, bytes that are not UTF-8,
the approval port taken, another copy running, a disconnect that hangs."""
import errno
import os
import re
import signal
import socket

from harness import EngineTestCase, alive, resting_peak_kib, seed_runtime, take_approval_port, wait_until

CAP = 64 * 1024
CUT_LINE = "sync: " + "x" * CAP + " [line cut: longer than %d bytes]\n" % CAP
MIB = 1024 * 1024


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])


def longest_line(text):
    return max(len(line) for line in text.split("\n"))


class LongLineTest(EngineTestCase):
    # Without the cap, these lines made the agent hold all of them at once
    # (hundreds of MB); with it, the agent adds far less than this to its
    # resting size.
    ADDED_KIB = 100 * 1024

    def assert_peak_bounded(self, agent):
        self.assertLess(peak_memory_kib(agent.proc.pid), resting_peak_kib() + self.ADDED_KIB)

    def test_an_endless_line_is_cut_and_the_next_line_is_handled(self):
        seed_runtime(self.base)
        self.modes("long-line")
        self.control_file("long-line.json", {"stdout_mb": 200, "stderr_mb": 100})
        agent = self.start("--autostart")
        # The approval link comes after both long lines: the child was never
        # left blocked on a full pipe, and the line after a cut one counts.
        v = self.wait_phase(agent, "approving", timeout=180)
        self.assertRegex(v["approval_url"], r"^http://127\.0\.0\.1:34338/approve/\d+$")
        self.assert_peak_bounded(agent)
        log = agent.log()
        self.assertEqual(log.count(CUT_LINE), 2, "one cut line for each stream")
        self.assertLess(longest_line(log), len(CUT_LINE) + 64)

    def test_a_long_line_of_a_disconnect_is_cut_and_its_output_still_read(self):
        seed_runtime(self.base)
        self.modes("connected")
        self.control_file("disconnect.json", {"code": 0, "long_mb": 300,
                                              "output": "Could not remove this computer from the list."})
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        self.assertEqual(self.run_exe("disconnect", "--base-dir", self.base).returncode, 0)
        # The detail that the line after the long one gives.
        v = self.wait_phase(agent, "not_connected", timeout=180)
        self.assertTrue((v["detail"] or "").startswith("This computer is disconnected, but your account may still list it."),
                        v["detail"])
        self.assert_peak_bounded(agent)
        log = agent.log()
        self.assertEqual(log.count(CUT_LINE), 1)
        self.assertIn("sync: Could not remove this computer from the list.\n", log)


class OutputModesTest(EngineTestCase):
    def test_a_flood_of_lines_is_logged_and_the_log_moved_aside(self):
        seed_runtime(self.base)
        self.modes("flood")  # 200,000 lines, then the connected line
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected", timeout=180)
        self.assertTrue(wait_until(lambda: "sync: Connected. Waiting for work.\n" in agent.log(), timeout=60))
        logs = os.path.join(self.base, "logs")
        older = os.path.getsize(os.path.join(logs, "sync.log.1"))
        # Moved aside once it grew past 5 MiB, by at most the line that did it.
        self.assertGreater(older, 5 * MIB)
        self.assertLess(older, 5 * MIB + 200)
        self.assertLessEqual(os.path.getsize(os.path.join(logs, "sync.log")), 5 * MIB + 200)
        flood_line = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] sync: x{60}$")
        with open(os.path.join(logs, "sync.log.1")) as f:
            flood_lines = sum(1 for line in f.read().splitlines() if flood_line.match(line))
        self.assertGreater(flood_lines, 50000)

    def test_bytes_that_are_not_utf8_are_replaced_and_reading_goes_on(self):
        seed_runtime(self.base)
        self.modes("invalid-utf8")
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        self.assertTrue(wait_until(lambda: "sync: Connected. Waiting for work.\n" in agent.log()))
        self.assertIn("sync: bad\ufffd\ufffd\n", agent.log())

    def test_approval_port_taken_by_another_program_stops(self):
        # Held by this test for as long as it runs, once it is our turn.
        take_approval_port(self)
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)

        def bound():
            try:
                holder.bind(("127.0.0.1", 34338))
                return True
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    raise
                return False
        self.assertTrue(wait_until(bound, timeout=120, interval=0.1), "port 34338 never came free")
        holder.listen(1)

        seed_runtime(self.base)
        self.modes("port-in-use")
        agent = self.start("--autostart")
        sentence = "Another program on this computer is in the way of connecting. Restart your computer, then try again."
        self.wait_phase(agent, "stopped", detail=sentence)
        self.assertIn("Port 34338 is in use by another program, so this computer can't be approved", agent.log())
        # Stopped for good: the application is not started again.
        self.assertEqual(len([r for r in self.runs() if r["kind"] == "sync"]), 1)

    def test_another_copy_replaces_the_older_setup_once_then_stops(self):
        seed_runtime(self.base)
        self.modes("other-copy")
        agent = self.start("--autostart")
        self.wait_phase(agent, "stopped",
                        detail="Another copy of Velmora Sync is running on this computer. Quit it, then choose Try again.",
                        timeout=60)
        uninstalls = [r for r in self.runs() if r["kind"] == "cli" and r["args"][:1] == ["--uninstall"]]
        self.assertEqual(len(uninstalls), 1)
        self.assertEqual(uninstalls[0]["args"], ["--uninstall", "--base-dir", self.base])
        self.assertEqual(len([r for r in self.runs() if r["kind"] == "sync"]), 2)
        self.assertIn("sync: Removed older login items.\n", agent.log())

    def test_quit_stops_a_disconnect_that_hangs(self):
        seed_runtime(self.base)
        self.modes("connected")
        self.control_file("disconnect.json", {"hang": True, "output": "Disconnecting\u2026"})
        agent = self.start("--autostart")
        self.wait_phase(agent, "connected")
        self.assertEqual(self.run_exe("disconnect", "--base-dir", self.base).returncode, 0)
        self.assertTrue(wait_until(lambda: "sync: Disconnecting\u2026\n" in agent.log(), timeout=30))
        hanging = [r for r in self.runs() if "--disconnect" in r["args"]][0]["pid"]
        self.assertTrue(alive(hanging))
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(timeout=60), 0)
        self.assertIn("Stopping sync (timed out or quitting)", agent.log())
        self.assertTrue(wait_until(lambda: not alive(hanging), timeout=30))
