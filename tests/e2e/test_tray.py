"""The agent's tray on a private session bus, against a real watcher (a
small Python StatusNotifierWatcher, tests/fixtures/sni_watcher.py): the
registration, every property per phase, the menu and its events, Activate,
the change signals, and watchers that come late, go away, refuse or hang."""
import os
import signal
import time

from harness import recorded_calls, scaled, seed_runtime, wait_until, window_children
from tray_support import HOSTED_APP, BusError, TrayTestCase, expected_pixmaps, pixmaps

OFFLINE = "No internet connection. Velmora Sync tries again when you're back online."
NO_HOST = "no StatusNotifierItem host (org.kde.StatusNotifierWatcher is not on the session bus)"
INT_MAX = 2 ** 31 - 1


class TrayItemTest(TrayTestCase):
    """An agent without its runtime stops at once (nothing answers on the
    download address): phase stopped, with the offline sentence."""
    NEEDS_DISPLAY = True

    def test_item_properties_menu_and_signals(self):
        watcher, agent, name = self.start_registered()
        self.assertTrue(wait_until(lambda: self.view(agent)["tray"]), self.view(agent))
        self.assertEqual(self.no_tray_lines(agent), [])
        self.assertNotIn("No tray is available here", agent.log())
        self.wait_phase(agent, "stopped", detail=OFFLINE)
        self.wait_shown(name, "stopped", OFFLINE)
        # Hosts that read everything at once get the same values.
        every = self.item_all(name)
        self.assertEqual(every["Id"], "velmora-sync")
        self.assertEqual(every["Title"], "Velmora Sync")
        self.assertEqual(every["Status"], "NeedsAttention")
        self.assertEqual(every["Menu"], "/MenuBar")
        self.assertEqual(every["ItemIsMenu"], False)
        self.assertEqual(every["IconName"], "")
        self.assertEqual(pixmaps(every["IconPixmap"]), expected_pixmaps(2))
        icon_name, pictures, title, description = every["ToolTip"]
        self.assertEqual((icon_name, pictures, title), ("", [], "Velmora Sync"))
        self.assertEqual(description, "Needs your attention. " + OFFLINE)
        self.assertEqual([(w, h) for w, h, _ in every["IconPixmap"]], [(22, 22), (32, 32), (48, 48), (64, 64)])
        for w, h, data in every["IconPixmap"]:
            self.assertEqual(len(data), 4 * w * h)
        # The three sets differ, picture for picture.
        for size in range(4):
            sets = [expected_pixmaps(i)[size][2] for i in range(3)]
            self.assertEqual(len(set(sets)), 3)

        # The menu: six entries with stable ids, the first the phase's label.
        self.assertEqual(self.prop(name, "com.canonical.dbusmenu", "Version", "/MenuBar"), 3)
        self.assertEqual(self.prop(name, "com.canonical.dbusmenu", "TextDirection", "/MenuBar"), "ltr")
        self.assertEqual(self.prop(name, "com.canonical.dbusmenu", "Status", "/MenuBar"), "normal")
        revision, items = self.layout(name)
        self.assertEqual([i for i, _ in items], [1, 2, 3, 4, 5, 6])
        self.assertEqual(items[0][1], {"label": "Needs your attention", "enabled": False, "visible": True})
        self.assertEqual(items[1][1], {"type": "separator", "visible": True})
        self.assertEqual(items[4][1], {"type": "separator", "visible": True})
        self.assertEqual([items[i][1]["label"] for i in (2, 3, 5)],
                         ["Show Velmora Sync", "Open Velmora", "Quit Velmora Sync"])
        self.assertTrue(all(items[i][1]["enabled"] for i in (2, 3, 5)))
        (group,) = self.menu_call(name, "GetGroupProperties", "aias", 3, 1, 6, 99, 1, "label")
        self.assertEqual([(i, plain_props) for i, plain_props in ((g[0], {k: v["data"] for k, v in g[1].items()})
                                                                  for g in group)],
                         [(1, {"label": "Needs your attention"}), (6, {"label": "Quit Velmora Sync"})])
        self.assertEqual(self.menu_call(name, "GetProperty", "is", 4, "label"), [{"type": "s", "data": "Open Velmora"}])
        self.assertEqual(self.menu_call(name, "AboutToShow", "i", 0), [False])
        self.assertEqual(self.menu_call(name, "AboutToShowGroup", "ai", 3, 0, 3, 42), [[], [42]])
        # Two layouts read in a row carry the same revision.
        self.assertEqual(self.layout(name)[0], revision)

        # From setting up to stopped the icon set, the status and the first
        # line changed once each; the tool tip also with each detail on the way.
        signals = [s["member"] for s in self.signals(watcher)]
        for member in ("NewIcon", "NewStatus", "LayoutUpdated", "ItemsPropertiesUpdated"):
            self.assertEqual(signals.count(member), 1, signals)
        self.assertGreaterEqual(signals.count("NewToolTip"), 1, signals)
        self.assertEqual(self.signals(watcher, "NewStatus")[0]["args"], ["NeedsAttention"])
        self.assertEqual(self.signals(watcher, "ItemsPropertiesUpdated")[0]["args"],
                         [[[1, {"label": "Needs your attention"}]], []])
        self.assertGreater(self.signals(watcher, "LayoutUpdated")[0]["args"][0], 1)
        self.assertEqual(self.signals(watcher, "LayoutUpdated")[0]["args"][0], revision)

    def test_menu_events_and_activate(self):
        watcher, agent, name = self.start_registered()
        def event(item_id, what):
            return self.menu_call(name, "Event", "isvu", item_id, what, "s", "", 0)

        # Bad input first: none of it may end or block the agent.
        with self.assertRaises(BusError) as raised:
            event(99, "clicked")
        self.assertIn("no menu item 99", str(raised.exception))
        event(6, "hovered")
        event(1, "clicked")  # the label does nothing
        self.assertEqual(self.menu_call(name, "EventGroup", "a(isvu)", 2, 99, "clicked", "i", 0, 0,
                                        6, "closed", "i", 0, 0), [[99]])
        with self.assertRaises(BusError):
            self.menu_call(name, "GetLayout", "iias", 77, -1, 0)
        self.item_call(name, "Scroll", "is", -5, "vertical")
        self.item_call(name, "ContextMenu", "ii", 1, 1)
        self.assertIsNone(agent.proc.poll())

        # Activate at a point: the panel window is started.
        self.item_call(name, "Activate", "ii", INT_MAX, -(2 ** 31))
        self.assertTrue(wait_until(lambda: window_children(agent.proc.pid) == ["panel"], timeout=15), agent.stderr())
        # Show: the home window in place of the panel.
        event(3, "clicked")
        self.assertTrue(wait_until(lambda: window_children(agent.proc.pid) == ["home"], timeout=15), agent.stderr())
        # Open: the hosted app in the browser, through EventGroup as some hosts send it.
        self.assertEqual(self.menu_call(name, "EventGroup", "a(isvu)", 1, 4, "clicked", "i", 0, 0), [[]])
        self.assertTrue(wait_until(lambda: recorded_calls(self.fakebin, "xdg-open") == [[HOSTED_APP]]))
        # Quit: the agent ends with its last line and leaves the bus.
        event(6, "clicked")
        self.assertEqual(agent.wait(), 0)
        self.assertTrue(agent.log().endswith("app: Exited; Velmora Sync stopped.\n"), agent.log())
        self.assertTrue(wait_until(lambda: not self.has_owner(name)))


class TrayHostileCallTest(TrayTestCase):
    """Calls that any peer on the session bus may make, meant to hurt."""

    def test_every_negative_depth_means_every_level(self):
        watcher, agent, name = self.start_registered()
        for depth, children in ((-2 ** 31, 6), (-2, 6), (-1, 6), (0, 0), (1, 6), (INT_MAX, 6)):
            revision, (root_id, _, got) = self.menu_call(name, "GetLayout", "iias", 0, depth, 0)
            self.assertEqual((depth, root_id, len(got)), (depth, 0, children))
        self.assertIsNone(agent.proc.poll())
        self.assertTrue(self.view(agent)["tray"])

    def test_one_call_cannot_take_the_icon_away(self):
        watcher, agent, name = self.start_registered()
        invalid = ("error", "org.freedesktop.DBus.Error.InvalidArgs")
        self.assertEqual(self.big_menu_call(name, "GetGroupProperties", "aias", [[1] * 1000000, []]), invalid)
        self.assertEqual(self.big_menu_call(name, "EventGroup", "a(isvu)", [[[1, "hovered", "", 0]] * 100000]),
                         invalid)
        self.assertEqual(self.big_menu_call(name, "AboutToShowGroup", "ai", [[0] * 65]), invalid)
        self.assertEqual(self.big_menu_call(name, "GetLayout", "iias", [0, -1, ["label"] * 65]), invalid)
        # A host's ordinary group is answered in full.
        kind, group = self.big_menu_call(name, "GetGroupProperties", "aias", [[6] * 64, ["label"]])
        self.assertEqual((kind, len(group)), ("answer", 64))
        self.assertEqual(group[0], [6, {"label": "Quit Velmora Sync"}])
        # The same icon is still there and answers.
        self.assertEqual(self.item_prop(name, "Id"), "velmora-sync")
        self.assertEqual(len(self.records(watcher, "register")), 1)
        self.assertTrue(self.view(agent)["tray"])
        self.assertNotIn("The tray's icon is gone", agent.log())


class TrayDroppedTest(TrayTestCase):
    """A bus that takes no message over 16 KiB drops the tray's connection
    when the tray answers with its pictures (about 32 KiB)."""
    BUS_LIMITS = {"max_message_size": 16384}

    def test_an_icon_the_bus_drops_comes_back(self):
        watcher, agent, name = self.start_registered()
        self.assertTrue(wait_until(lambda: self.view(agent)["tray"]), self.view(agent))
        with self.assertRaises(BusError):
            self.item_prop(name, "IconPixmap")
        again = self.wait_registered(watcher, count=2, timeout=30)
        self.assertNotEqual(again, name)
        self.assertTrue(wait_until(lambda: "A tray is available now" in agent.log()), agent.log())
        gone = [line.split("] app: ", 1)[1] for line in agent.log().splitlines() if "The tray's icon is gone" in line]
        self.assertEqual(len(gone), 1, agent.log())
        self.assertTrue(gone[0].startswith("The tray's icon is gone: its session bus connection ended: "), gone)
        self.assertTrue(wait_until(lambda: self.view(agent)["tray"]), self.view(agent))
        # The new icon answers as the first did.
        self.assertEqual(self.item_prop(again, "Title"), "Velmora Sync")


class TrayPhaseTest(TrayTestCase):
    def test_every_property_follows_the_phase(self):
        seed_runtime(self.base)
        self.modes("connected")
        self.control_file("status.json", {"status": "offline", "cause": "edge_unreachable"})
        watcher = self.start_watcher()
        agent = self.start("--autostart")
        name = self.wait_registered(watcher)
        blocked = "Your network is blocking Velmora. Try another network, or turn off your VPN."
        self.wait_phase(agent, "connecting", detail=blocked)
        self.wait_shown(name, "connecting", blocked)
        self.control_file("status.json", {})
        self.wait_phase(agent, "connected")
        self.wait_shown(name, "connected", None)
        self.control_file("status.json", {"checkedAt": "stale"})
        still = "Still connecting. Velmora Sync keeps trying by itself."
        self.wait_phase(agent, "reconnecting", detail=still)
        self.wait_shown(name, "reconnecting", still)
        # The status was Active throughout: never a NewStatus.
        self.assertEqual(self.signals(watcher, "NewStatus"), [])
        self.assertGreaterEqual(len(self.signals(watcher, "NewIcon")), 2)
        # The menu's revision grew with each new first line.
        revisions = [s["args"][0] for s in self.signals(watcher, "LayoutUpdated")]
        self.assertEqual(revisions, sorted(set(revisions)))
        self.assertEqual(self.layout(name)[0], revisions[-1])

    def test_quiet_while_the_phase_stays(self):
        watcher = self.start_watcher()
        agent = self.start("--autostart")
        name = self.wait_registered(watcher)
        self.wait_phase(agent, "stopped", detail=OFFLINE)
        self.wait_shown(name, "stopped", OFFLINE)
        before = len(self.signals(watcher))
        # Past the follower's 30 s wait (and the update check at 15 s, which
        # changes the View but not phase or detail): no signal at all.
        time.sleep(32)
        self.assertEqual(self.view(agent)["phase"], "stopped")
        self.assertEqual(self.signals(watcher)[before:], [])


class TrayWatcherTest(TrayTestCase):
    NEEDS_DISPLAY = True

    def test_a_watcher_that_comes_later_gets_the_item_at_once(self):
        agent = self.start("--autostart")
        self.assertTrue(wait_until(lambda: "No tray is available here" in agent.log(), timeout=30), agent.log())
        self.assertEqual([l.split("] app: ", 1)[1] for l in self.no_tray_lines(agent)], ["No tray: " + NO_HOST])
        self.assertFalse(self.view(agent)["tray"])
        watcher = self.start_watcher()
        started = time.monotonic()
        name = self.wait_registered(watcher, timeout=30)
        # Sooner than the 60 s retry, however slow the machine.
        self.assertLess(time.monotonic() - started, min(scaled(30), 55))
        self.assertTrue(wait_until(lambda: self.view(agent)["tray"]))
        self.assertTrue(wait_until(lambda: "A tray is available now; Velmora Sync's icon is in it" in agent.log()))
        self.wait_shown(name, "stopped", OFFLINE)

    def test_a_new_watcher_gets_the_item_again(self):
        first = self.start_watcher()
        agent = self.start("--autostart")
        name = self.wait_registered(first)
        self.stop_watcher(first)
        second = self.start_watcher()
        self.assertEqual(self.wait_registered(second, timeout=30), name)
        # The same item, still answering; no new tray was started.
        self.wait_phase(agent, "stopped", detail=OFFLINE)
        self.wait_shown(name, "stopped", OFFLINE)
        self.assertNotIn("A tray is available now", agent.log())

    def test_a_refusing_watcher_is_logged_once(self):
        refusing = self.start_watcher("refuse")
        agent = self.start("--autostart")
        self.wait_registered(refusing)
        refused = "No tray: org.kde.StatusNotifierWatcher refused the icon (org.example.Refused: we take no icons)"
        self.assertTrue(wait_until(lambda: "No tray is available here" in agent.log()), agent.log())
        self.stop_watcher(refusing)
        # Another refusing watcher is tried at once, and refuses for the same cause.
        again = self.start_watcher("refuse")
        self.wait_registered(again, timeout=30)
        self.stop_watcher(again)
        taking = self.start_watcher()
        self.wait_registered(taking, timeout=30)
        self.assertTrue(wait_until(lambda: "A tray is available now" in agent.log()), agent.log())
        self.assertEqual([l.split("] app: ", 1)[1] for l in self.no_tray_lines(agent)], [refused])

    def test_a_hung_watcher_holds_nothing_for_long(self):
        self.start_watcher("hang")
        started = time.monotonic()
        agent = self.start("--autostart")
        self.assertTrue(wait_until(lambda: self.no_tray_lines(agent), timeout=30), agent.log())
        self.assertEqual(self.no_tray_lines(agent)[0].split("] app: ", 1)[1],
                         "No tray: org.kde.StatusNotifierWatcher did not answer within 3 s")
        self.assertLess(time.monotonic() - started, scaled(20))
        # The main loop runs: `show` opens the home window.
        self.assertEqual(self.run_exe("show", "--base-dir", self.base).returncode, 0)
        self.assertTrue(wait_until(lambda: window_children(agent.proc.pid) == ["home"], timeout=15), agent.stderr())


if __name__ == "__main__":
    import unittest
    unittest.main()



def children(agent_pid):
    """{pid: (state, kind or None)} of the agent's children; kind for a
    window process."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except (OSError, ValueError):
            continue
        if int(fields[1]) == agent_pid:
            kind = argv[argv.index(b"--window") + 1].decode() if b"--window" in argv else None
            found[int(entry)] = (fields[0], kind)
    return found


def window_pid(agent_pid, kind):
    pids = [pid for pid, (_, k) in children(agent_pid).items() if k == kind]
    return pids[0] if len(pids) == 1 else None


class TrayWindowsTest(TrayTestCase):
    """The user's asks (the tray's Activate and menu, `velmora-sync show`)
    with the real window processes, on a display of the test's own."""
    NEEDS_DISPLAY = True

    def expect_windows(self, agent, kinds):
        self.assertTrue(wait_until(lambda: window_children(agent.proc.pid) == kinds, timeout=30),
                        (window_children(agent.proc.pid), kinds))

    def show_clicked(self, name):
        self.menu_call(name, "Event", "isvu", 3, "clicked", "s", "", 0)

    def test_windows_follow_the_asks_and_quit_closes_them(self):
        watcher = self.start_watcher()
        agent = self.start("--autostart")
        name = self.wait_registered(watcher)

        self.assertEqual(self.run_exe("show", "--base-dir", self.base).returncode, 0)
        self.expect_windows(agent, ["home"])
        self.assertEqual(self.run_exe("show", "--base-dir", self.base).returncode, 0)
        self.show_clicked(name)
        # The icon: the panel in place of the home window (the asks are
        # handled in order, so no second home window is left behind), then
        # toggled away.
        self.item_call(name, "Activate", "ii", 600, 20)
        self.expect_windows(agent, ["panel"])
        self.item_call(name, "Activate", "ii", 600, 20)
        self.expect_windows(agent, [])
        self.item_call(name, "Activate", "ii", 600, 20)
        self.expect_windows(agent, ["panel"])

        # A window killed from outside is reaped, and opens again when asked.
        self.show_clicked(name)
        self.expect_windows(agent, ["home"])
        os.kill(window_pid(agent.proc.pid, "home"), signal.SIGKILL)
        self.assertTrue(wait_until(lambda: children(agent.proc.pid) == {}, timeout=30), children(agent.proc.pid))
        self.show_clicked(name)
        self.expect_windows(agent, ["home"])

        # Quit: every window ends with the agent.
        self.item_call(name, "Activate", "ii", 600, 20)
        self.expect_windows(agent, ["panel"])
        panel = window_pid(agent.proc.pid, "panel")
        self.menu_call(name, "Event", "isvu", 6, "clicked", "s", "", 0)
        self.assertEqual(agent.wait(), 0)
        self.assertFalse(os.path.exists("/proc/%d" % panel))

    def test_nothing_opens_over_setup(self):
        watcher = self.start_watcher()
        # Not set up, and started by the user: the setup window opens.
        agent = self.start()
        name = self.wait_registered(watcher)
        self.expect_windows(agent, ["setup"])
        self.item_call(name, "Activate", "ii", 600, 20)
        self.show_clicked(name)
        self.assertEqual(self.run_exe("show", "--base-dir", self.base).returncode, 0)
        # Nothing to wait for: no window may come. Two seconds is many
        # rounds of the main loop (five a second).
        time.sleep(2)
        self.assertEqual(window_children(agent.proc.pid), ["setup"])


class SessionBusStoppedTest(TrayTestCase):
    """A session bus that stops reading (its daemon stopped with SIGSTOP):
    `status` answers and `quit` ends the agent within their bounds, whether
    the bus stops before the agent comes, while its icon is up, or while it
    waits for a host."""

    def stop_bus(self):
        os.kill(self.bus_daemon.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, self.bus_daemon.pid, signal.SIGCONT)

    def answers_and_quits(self, agent):
        started = time.monotonic()
        status = self.run_exe("status", "--base-dir", self.base, timeout=20)
        self.assertIn(b"Agents found: ", status.stdout, status)
        self.assertEqual(self.run_exe("quit", "--base-dir", self.base, timeout=20).returncode, 0)
        self.assertEqual(agent.wait(timeout=20), 0)
        self.assertIn("app: Exited; Velmora Sync stopped.\n", agent.log())
        # Each connection the main thread opens waits at most 3 s for the bus.
        self.assertLess(time.monotonic() - started, scaled(20))

    def test_stopped_before_the_agent_starts(self):
        self.start_watcher()
        self.stop_bus()
        agent = self.start("--autostart")
        self.answers_and_quits(agent)
        self.assertTrue(any("did not answer within 3 s" in line for line in self.no_tray_lines(agent)),
                        agent.log())

    def test_stopped_while_the_icon_is_up(self):
        _, agent, _ = self.start_registered()
        self.stop_bus()
        self.answers_and_quits(agent)

    def test_stopped_while_waiting_for_a_host(self):
        agent = self.start("--autostart")
        self.assertTrue(wait_until(lambda: "No tray is available here" in agent.log(), timeout=30), agent.log())
        self.stop_bus()
        self.answers_and_quits(agent)


class SessionBusGoneTest(TrayTestCase):
    def test_the_agent_outlives_the_session_bus_and_still_quits(self):
        watcher = self.start_watcher()
        agent = self.start("--autostart")
        self.wait_registered(watcher)
        self.stop_process(self.bus_daemon)
        # The tray's threads end with the bus; the agent goes on, answers,
        # and its quit (which shuts the tray down) does not wait for them.
        self.wait_phase(agent, "stopped", detail=OFFLINE)
        self.assertEqual(self.run_exe("quit", "--base-dir", self.base).returncode, 0)
        self.assertEqual(agent.wait(), 0)
        self.assertTrue(agent.log().endswith("app: Exited; Velmora Sync stopped.\n"), agent.log())
