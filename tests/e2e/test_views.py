"""The screenshot matrix (tools/screenshot-matrix): every view of the real
window in both themes, made from fixture Views, and each picture checked:
its size follows its content, known pixels have the palette's colours at
known places, and no two pictures are the same unless they should be."""
import functools
import hashlib
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import EXE, scaled

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "tools", "screenshot-matrix")


def load_matrix_script():
    loader = importlib.machinery.SourceFileLoader("screenshot_matrix", SCRIPT)
    spec = importlib.util.spec_from_loader("screenshot_matrix", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def rgb(hex_text):
    return tuple(int(hex_text[i:i + 2], 16) for i in (0, 2, 4))


# The palette's entries that the checks use, (light, dark).
COLOURS = {
    "background_setup": ("ffffff", "121016"),
    "background": ("ffffff", "1b1820"),
    "card": ("f6f5f2", "232029"),
    "line": ("e7e4de", "34303c"),
    "text_muted": ("6f6a78", "928c9c"),
    "accent": ("2f5bea", "5b7dff"),
    "button": ("2f5bea", "2f5bea"),
    "info_card": ("e9eefe", "1c2550"),
    "success": ("14634a", "3fbf8f"),
    "attention": ("b58300", "ffc83d"),
    "attention_card": ("fff3cf", "3a2f12"),
    "white": ("ffffff", "ffffff"),
}


def colour(name, theme):
    return rgb(COLOURS[name][0 if theme == "light" else 1])


class Picture:
    def __init__(self, path):
        self.width, self.height, self.rows = MATRIX.read_png(path)
        self.digest = hashlib.sha256(b"".join(self.rows)).hexdigest()

    def at(self, x, y):
        """RGB at (x, y); a negative y counts from the bottom."""
        if y < 0:
            y += self.height
        row = self.rows[y]
        return tuple(row[x * 4:x * 4 + 3])

    def longest_run(self, x, want, y0=0, y1=None):
        """The longest run of rows in column x with exactly `want`: (length, first row)."""
        best, start, length = (0, None), None, 0
        for y in range(y0, self.height if y1 is None else y1):
            if self.at(x, y) == want:
                if length == 0:
                    start = y
                length += 1
                best = max(best, (length, start))
            else:
                length = 0
        return best

    def count(self, want, x0, y0, x1, y1):
        return sum(1 for y in range(y0, y1) for x in range(x0, x1) if self.at(x, y) == want)


MATRIX = load_matrix_script()


@functools.lru_cache(maxsize=None)
def installed_font_has(character):
    """Whether fontconfig knows an installed font with `character`."""
    found = subprocess.run(["fc-list", ":charset=%x" % ord(character), "file"], capture_output=True, text=True,
                           check=True)
    return found.stdout.strip() != ""


def fonts_for(text):
    """Whether every character of `text` past ASCII is in some installed font."""
    return all(installed_font_has(c) for c in text if ord(c) >= 0x80)


SCRIPT_FONTS = {script: fonts_for(computer + agent) for script, computer, agent in MATRIX.SCRIPTS}


class ScreenshotMatrix:
    """The checks for one theme's pictures; one class a theme, so that the
    two halves of the matrix run side by side."""
    THEME = None

    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="velmora-matrix-")
        cls.cases, cls.errors = MATRIX.run(os.path.abspath(EXE), cls.out, [cls.THEME],
                                           ["setup", "home", "panel"], jobs=4, timeout=scaled(60))
        cls.pictures = {}
        for case in cls.cases:
            path = os.path.join(cls.out, case["name"] + ".png")
            if os.path.exists(path):
                cls.pictures[case["name"]] = Picture(path)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def each(self, kind=None, name=None):
        for case in self.cases:
            if kind and case["kind"] != kind:
                continue
            if name and case["name"] != "%s-%s-%s" % (case["kind"], case["theme"], name):
                continue
            yield case, self.pictures[case["name"]]

    def test_every_case_made_its_picture(self):
        self.assertEqual(self.errors, [])
        self.assertEqual(sorted(self.pictures), sorted(c["name"] for c in self.cases))
        # Every phase, approval_opened, every update state and both dialogs are in it.
        views = [c["view"] for c in self.cases if c["kind"] == "home"]
        self.assertEqual({v["phase"] for v in views},
                         {"setting_up", "approving", "connecting", "connected", "reconnecting", "not_connected",
                          "disconnecting", "stopped"})
        self.assertEqual({v["update"] for v in views},
                         {"idle", "checking", "up_to_date", "ready", "manual", "failed"})
        self.assertEqual({c["fake_ui"] for c in self.cases}, {"", "settings", "confirm", "confirm-remove"})

    def test_size_follows_the_content(self):
        for case, picture in self.each():
            with self.subTest(case["name"]):
                self.assertEqual(picture.width, 640 if case["kind"] == "setup" else 340)
                if case["kind"] != "setup":
                    continue
                # Never below 316; the check box row ends 28 above the bottom.
                self.assertGreaterEqual(picture.height, 316)
                v = case["view"]
                if v["can_start_at_login"] and v["start_at_login"]:
                    self.assertEqual(picture.at(33, -44 + 3), colour("button", case["theme"]))
                    self.assertEqual(picture.at(33, -44 - 4), colour("background_setup", case["theme"]))
        theme = self.THEME
        p = lambda name: self.pictures["home-%s-%s" % (theme, name)].height
        # 38 points a row: four more agents, four more rows.
        self.assertEqual(p("connected-5-idle") - p("connected-none-working"), 4 * 38)
        # One settings row less.
        self.assertEqual(p("settings") - p("settings-no-remove"), 38)
        # A long detail makes the setup window taller.
        s = lambda name: self.pictures["setup-%s-%s" % (theme, name)].height
        self.assertGreater(s("stopped-long-detail"), s("stopped") + 100)
        self.assertEqual(s("connecting"), s("reconnecting"))
        # A long computer name shows two lines at most.
        self.assertLessEqual(p("long-computer-name") - p("connected-one-working"), 32 - 14)

    def test_known_pixels(self):
        # (kind, case, x, y, palette entry); a negative y counts from the bottom.
        table = [
            ("setup", None, 5, 5, "background_setup"),
            ("home", None, 5, 5, "background"),
            ("panel", None, 5, 5, "background"),
            # The first step's circle beside its centre (40, 87.6).
            ("setup", "setting-up", 33, 88, "info_card"),
            ("setup", "stopped", 33, 88, "attention_card"),
            ("setup", "connected", 33, 88, "success"),
            # The check box near its top-left corner.
            ("setup", "connected", 33, 275, "button"),
            ("setup", "login-off", 33, 275, "background_setup"),
            ("setup", "no-login-item", 33, 275, "background_setup"),
            # The first agent card, left of its icon.
            ("setup", "connected", 401, -47, "white"),
            ("setup", "connected-5-agents", 401 + 3 * 46, -47, "white"),
            # The status card's fill above its heading, right of any text.
            ("home", "setting-up", 300, 72, "info_card"),
            ("home", "approving-opened", 300, 72, "info_card"),
            ("home", "connected-one-working", 300, 72, "info_card"),
            ("home", "approving-detail", 300, 72, "card"),
            ("home", "connecting", 300, 72, "card"),
            ("home", "stopped", 300, 72, "attention_card"),
            ("home", "stopped-no-detail", 300, 72, "attention_card"),
            ("home", "connected-none-working", 300, 72, "background"),
            ("home", "not-connected", 300, 72, "background"),
            ("home", "disconnecting", 300, 72, "background"),
        ]
        for kind, name, x, y, entry in table:
            for case, picture in self.each(kind, name):
                with self.subTest(case["name"], at=(x, y)):
                    self.assertEqual(picture.at(x, y), colour(entry, case["theme"]))

    def test_pill_colours(self):
        for name, entry in [("connected-one-working", "success"), ("stopped", "attention"),
                            ("approving-opened", "accent"), ("connecting", "text_muted"),
                            ("approving", "text_muted")]:
            for case, picture in self.each("home", name):
                with self.subTest(case["name"]):
                    # The dot alone has some 30 pixels of the exact colour.
                    self.assertGreaterEqual(picture.count(colour(entry, case["theme"]), 150, 22, 330, 46), 20)

    def test_primary_button_fills(self):
        for name, entry in [("connected-one-working", "button"), ("stopped", "button"),
                            ("setting-up", "line"), ("disconnecting", "line")]:
            for case, picture in self.each("home", name):
                with self.subTest(case["name"]):
                    fill = colour(entry, case["theme"])
                    if entry == "line" and case["theme"] == "dark":
                        fill = colour("card", "dark")  # a disabled button in dark mode
                    # Left of the label, clear of the rounded corners.
                    length, top = picture.longest_run(30, fill, 60)
                    self.assertIn(length, (35, 36))
                    self.assertEqual(picture.at(17, top + 18), fill)
                    self.assertEqual(picture.at(323, top + 18), fill)

    def test_dialog_buttons(self):
        for name in ("confirm-disconnect", "confirm-remove"):
            for case, picture in self.each(None, name):
                with self.subTest(case["name"]):
                    theme = case["theme"]
                    length, top = picture.longest_run(30, colour("button", theme), 60)
                    self.assertIn(length, (35, 36))
                    middle = top + length // 2
                    self.assertEqual(picture.at(165, middle), colour("button", theme))
                    self.assertEqual(picture.at(170, middle), colour("background", theme))  # the gap
                    self.assertEqual(picture.at(174, middle), colour("line", theme))  # Cancel's outline
                    self.assertEqual(picture.at(180, middle), colour("background", theme))  # no fill

    def test_names_in_other_scripts_draw_with_the_systems_fonts(self):
        # Where a font has the script, the names draw with it: the picture is
        # not the one where each of their characters is a box.
        for script, _computer, _agent in MATRIX.SCRIPTS:
            for case, picture in self.each("home", "script-" + script):
                with self.subTest(case["name"]):
                    if not SCRIPT_FONTS[script]:
                        self.skipTest("no installed font has every character of the %s names" % script)
                    boxes = self.pictures[case["name"] + "-boxes"]
                    self.assertEqual((picture.width, picture.height), (boxes.width, boxes.height))
                    self.assertNotEqual(picture.digest, boxes.digest)
                    # The rest of the window is drawn as before: the top
                    # left corner and the bottom rows, clear of the names.
                    self.assertEqual(picture.rows[:10], boxes.rows[:10])
                    self.assertEqual(picture.rows[-60:], boxes.rows[-60:])

    def test_a_character_no_font_has_draws_as_the_replacement(self):
        if installed_font_has(MATRIX.NO_FONT):
            self.skipTest("a font here has U+%04X, the character meant to have none" % ord(MATRIX.NO_FONT))
        for case, picture in self.each("home", "script-cyrillic-boxes"):
            with self.subTest(case["name"]):
                replacement = self.pictures[case["name"].replace("-boxes", "-replacement")]
                self.assertEqual(picture.digest, replacement.digest)

    def test_pictures_differ_unless_they_show_the_same(self):
        # The panel and the home window share the compact view; the setup
        # view shows reconnecting as connecting; the compact view shows
        # approving before the page was opened as not connected. A name no
        # font has draws as boxes of the replacement character, and so does
        # a script no installed font has.
        def same_screen(name):
            name = name.replace("panel-", "home-", 1).replace("-script-cyrillic-replacement", "-script-cyrillic-boxes")
            for script, has_fonts in SCRIPT_FONTS.items():
                if not has_fonts and name.endswith("-script-" + script):
                    return name + "-boxes"
            if name.startswith("setup-"):
                return name.replace("-reconnecting", "-connecting")
            return name[:-len("-approving")] + "-not-connected" if name.endswith("-approving") else name
        by_digest = {}
        for name, picture in self.pictures.items():
            by_digest.setdefault(picture.digest, []).append(name)
        for names in by_digest.values():
            with self.subTest(names):
                self.assertEqual(len({same_screen(n) for n in names}), 1, names)
        for name in self.pictures:
            if name.startswith("panel-") or name.startswith("setup-") and "-reconnecting" in name:
                with self.subTest(name):
                    twin = name.replace("panel-", "home-", 1).replace("-reconnecting", "-connecting")
                    self.assertEqual(self.pictures[name].digest, self.pictures[twin].digest)
        theme = self.THEME
        self.assertEqual(self.pictures["home-%s-approving" % theme].digest,
                         self.pictures["home-%s-not-connected" % theme].digest)


class TestScreenshotMatrixLight(ScreenshotMatrix, unittest.TestCase):
    THEME = "light"


class TestScreenshotMatrixDark(ScreenshotMatrix, unittest.TestCase):
    THEME = "dark"


if __name__ == "__main__":
    unittest.main()
