"""Names in right-to-left scripts as the window draws them: an Arabic name's
letters join into one connected word, narrower than the same letters kept
apart by zero-width non-joiners, and a Hebrew name reads from the right. The
real window draws each into a screenshot (VELMORA_SYNC_FAKE_VIEW and
VELMORA_SYNC_SCREENSHOT on the test's own Xvfb); the name's row is read back
column by column."""
import os

from test_views import Picture
from window_harness import WindowTestCase

# Background of the home window in the light theme.
WHITE = (255, 255, 255)
# The agent row's name starts at 46 points, right of the 20-point icon at 16,
# whose letter badge shows the name's first letter: the columns read start
# past it.
NAME_LEFT = 44

# beh, noon, teh, kaf: each joins on both sides, so the word is one stroke
# from end to end.
JOINED = "\u0628\u0646\u062a\u0643"
# The same letters with a zero-width non-joiner between each two: each
# takes the shape it has alone.
APART = "\u200c".join(JOINED)


def ink_runs(picture, rows):
    """The runs of neighbouring columns right of NAME_LEFT that have ink in
    any of `rows`."""
    runs, inside = [], False
    for x in range(NAME_LEFT, picture.width):
        ink = any(picture.at(x, y) != WHITE for y in rows)
        if ink and not inside:
            runs.append([x, x])
        if ink:
            runs[-1][1] = x
        inside = ink
    return runs


class RightToLeftNameTest(WindowTestCase):
    def screenshot(self, name):
        """The home window in the light theme, showing one agent named `name`."""
        shot = os.path.join(self.root, "shot-%d.png" % len(os.listdir(self.root)))
        view = self.fake_view(phase="connected", computer="studio-desk", installed=True,
                              agents=[{"id": "helper", "name": name, "working": False}])
        window = self.start_window("home", env={"VELMORA_SYNC_FAKE_VIEW": view, "VELMORA_SYNC_SCREENSHOT": shot,
                                                "VELMORA_SYNC_THEME": "light"})
        # In screenshot mode the window ends by itself once it has drawn the View.
        self.assertEqual(window.wait(), 0, window.stderr())
        self.assertTrue(os.path.exists(shot), window.stderr())
        return Picture(shot), window.stderr()

    def test_an_arabic_name_draws_as_one_joined_word(self):
        joined, joined_log = self.screenshot(JOINED)
        apart, _ = self.screenshot(APART)
        self.assertEqual((joined.width, joined.height), (apart.width, apart.height))
        # The name's row: where the two pictures differ, and nothing else does.
        rows = [y for y in range(joined.height)
                if joined.rows[y][NAME_LEFT * 4:] != apart.rows[y][NAME_LEFT * 4:]]
        self.assertTrue(rows, "the joined and the separate letters draw the same: %s" % joined_log)
        self.assertLess(rows[-1] - rows[0], 30, rows)
        band = range(rows[0], rows[-1] + 1)
        # Joined, the word is one stroke with no gap, and narrower than its
        # letters' shapes alone, which leave gaps between some of them.
        joined_runs, apart_runs = ink_runs(joined, band), ink_runs(apart, band)
        self.assertEqual(len(joined_runs), 1, (joined_runs, apart_runs))
        self.assertGreater(len(apart_runs), 1, apart_runs)
        joined_width = joined_runs[0][1] - joined_runs[0][0] + 1
        apart_width = apart_runs[-1][1] - apart_runs[0][0] + 1
        self.assertLess(joined_width, 0.75 * apart_width, (joined_runs, apart_runs))

    def test_a_hebrew_name_reads_from_the_right(self):
        # Its letters last first, forced to show left to right as they come
        # (LEFT-TO-RIGHT OVERRIDE ... POP DIRECTIONAL FORMATTING): what the
        # name must look like.
        name = "\u05e9\u05dc\u05d5\u05dd"
        as_shown = "\u202d" + name[::-1] + "\u202c"
        drawn, log = self.screenshot(name)
        expected, _ = self.screenshot(as_shown)
        self.assertEqual((drawn.width, drawn.height), (expected.width, expected.height))
        rows = [y for y in range(drawn.height) if drawn.rows[y][NAME_LEFT * 4:] != expected.rows[y][NAME_LEFT * 4:]]
        self.assertEqual(rows, [], log)
        # The same letters forced into the order they are typed in look
        # otherwise: the pictures tell the two orders apart.
        typed, _ = self.screenshot("\u202d" + name + "\u202c")
        self.assertNotEqual([row[NAME_LEFT * 4:] for row in typed.rows],
                            [row[NAME_LEFT * 4:] for row in drawn.rows])
