"""The files built into the executable: the committed images are what
tools/make-assets draws, each has the format and pixel size that the window
and the tray decode, and the fonts are the ones tools/fetch-fonts pins."""
import filecmp
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ASSETS = os.path.join(REPO, "assets")
IMAGES = os.path.join(ASSETS, "images")
TRAY = ["tray-%s-%d.png" % (state, size) for state in ("connected", "working", "attention") for size in (22, 32, 48, 64)]

# name, format, width, height
IMAGE_TABLE = [("mark.png", "png", 128, 128), ("photo.jpg", "jpeg", 562, 1000), ("claude.png", "png", 40, 40),
               ("codex.png", "png", 40, 40), ("cursor.png", "png", 36, 40), ("grok.png", "png", 40, 39)]
IMAGE_TABLE += [(name, "png", int(name[-6:-4]), int(name[-6:-4])) for name in TRAY]


def png_header(data):
    """(width, height, bit depth, colour type) from the IHDR chunk."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">IIBB", data[16:26])


def jpeg_header(data):
    """(width, height, precision, components) from the baseline frame header."""
    if data[:2] != b"\xff\xd8":
        return None
    at = 2
    while at + 4 <= len(data) and data[at] == 0xFF:
        kind, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if kind == 0xDA:
            return None
        if kind == 0xC0:
            precision, height, width, components = struct.unpack(">BHHB", data[at + 4:at + 10])
            return width, height, precision, components
        at += 2 + length
    return None


class AssetFilesTest(unittest.TestCase):
    def test_committed_images_are_what_the_script_draws(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, os.path.join(REPO, "tools", "make-assets"), out], check=True)
            self.assertEqual(sorted(os.listdir(out)), sorted(os.listdir(IMAGES)))
            for name in os.listdir(IMAGES):
                self.assertTrue(filecmp.cmp(os.path.join(out, name), os.path.join(IMAGES, name), shallow=False),
                                name + " differs from tools/make-assets' output")

    def test_each_image_has_its_format_and_pixel_size(self):
        self.assertEqual(sorted(os.listdir(IMAGES)), sorted(name for name, _, _, _ in IMAGE_TABLE))
        for name, kind, width, height in IMAGE_TABLE:
            with self.subTest(name=name), open(os.path.join(IMAGES, name), "rb") as f:
                data = f.read()
                if kind == "png":
                    self.assertEqual(png_header(data), (width, height, 8, 6))  # 8-bit RGBA
                else:
                    self.assertEqual(jpeg_header(data), (width, height, 8, 3))  # baseline, YCbCr
                    self.assertLess(len(data), 120 * 1024)

    def test_mark_is_the_app_icon(self):
        icon = os.path.join(ASSETS, "icons", "hicolor", "128x128", "apps", "org.velmora.Sync.png")
        self.assertTrue(filecmp.cmp(os.path.join(IMAGES, "mark.png"), icon, shallow=False))

    def test_fonts_are_the_pinned_files_with_their_licences(self):
        with open(os.path.join(REPO, "tools", "fetch-fonts"), encoding="utf-8") as f:
            pinned = dict(re.findall(r'"\w+:[^:]+:([\w.-]+\.ttf):([0-9a-f]{64})"', f.read()))
        self.assertEqual(sorted(pinned), ["instrument-sans-400.ttf", "instrument-sans-600.ttf", "outfit-600.ttf"])
        for name, digest in pinned.items():
            with self.subTest(name=name), open(os.path.join(ASSETS, "fonts", name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
        for licence in ("OFL-outfit.txt", "OFL-instrument-sans.txt"):
            with open(os.path.join(ASSETS, "fonts", licence), encoding="utf-8") as f:
                self.assertIn("SIL OPEN FONT LICENSE Version 1.1", f.read())


if __name__ == "__main__":
    unittest.main()
