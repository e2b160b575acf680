#!/usr/bin/python3
"""The suite's screenshot rule, on captures given in turn in place of the X server's: a
picture is kept only once two captures in a row agree and show more than one colour,
so that a window whose view has not painted yet never passes for a settled page."""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # keeps the source tree clean

import desktop  # noqa: E402

W, H = 8, 6
BACKGROUND = (0xF6, 0xF5, 0xF4)  # the toolkit's window background, before the first frame


def ppm(*marks, colour=BACKGROUND, depth=255):
    """A W x H capture of one colour, with a dark pixel at each mark (x, y)."""
    pixels = [list(colour) for _ in range(W * H)]
    for x, y in marks:
        pixels[y * W + x] = [0x20, 0x40, 0x80]
    if depth == 255:
        body = bytes(v for p in pixels for v in p)
    else:
        body = b"".join((v * 257).to_bytes(2, "big") for p in pixels for v in p)
    return b"P6\n%d %d\n%d\n" % (W, H, depth) + body


BLANK = ppm()
PAGE = ppm((1, 1), (6, 4))
CHANGED = ppm((1, 1), (6, 4), (3, 3))


def pixels_of(path):
    return subprocess.run([desktop.CONVERT, path, "-depth", "8", "ppm:-"], capture_output=True,
                          check=True).stdout


class OneColour(unittest.TestCase):
    def test_captures(self):
        cases = [
            ("the toolkit's background alone", BLANK, "#F6F5F4"),
            ("one painted pixel", ppm((7, 5)), None),
            ("16-bit samples of one colour", ppm(depth=65535), "#F6F5F4"),
            ("16-bit samples, one pixel apart", ppm((0, 0), depth=65535), None),
            ("cut short", BLANK[:-1], None),
        ]
        for what, capture, colour in cases:
            with self.subTest(what):
                self.assertEqual(desktop.one_colour(capture), colour)

    def test_not_a_capture(self):
        with self.assertRaises(ValueError):
            desktop.one_colour(b"P3\n1 1\n255\n0 0 0\n")


class Screenshot(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.path = os.path.join(self.folder.name, "shots", "1-welcome.png")
        self.real_capture = desktop._capture
        self.addCleanup(setattr, desktop, "_capture", self.real_capture)

    def give(self, captures, then):
        """Captures in turn, then `then` for ever."""
        queue = list(captures)
        desktop._capture = lambda window: queue.pop(0) if queue else then

    def take(self, **kw):
        log = io.StringIO()
        with contextlib.redirect_stdout(log):
            path = desktop.screenshot("0x1", self.path, **kw)
        return path, log.getvalue()

    def written(self):
        folder = os.path.dirname(self.path)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def test_kept_once_painted_and_settled(self):
        cases = [
            ("blank until the page paints", [BLANK, BLANK, BLANK], PAGE),
            ("the page still changing", [PAGE, CHANGED, PAGE], CHANGED),
            ("painted, then settled on its change", [BLANK, BLANK, PAGE], CHANGED),
        ]
        for what, captures, final in cases:
            for keep_blank in (False, True):
                with self.subTest(what, keep_blank=keep_blank):
                    self.give(captures, final)
                    path, log = self.take(keep_blank=keep_blank)
                    self.assertEqual(path, self.path)
                    self.assertEqual(pixels_of(path), final)
                    self.assertEqual(log, "")
                    os.remove(path)

    def test_out_of_time(self):
        cases = [
            ("never painted", BLANK, "one colour alone (#F6F5F4)", "1-welcome-blank.png"),
            ("never settled", None, "still changed", "1-welcome.png"),
        ]
        for what, then, why, kept in cases:
            with self.subTest(what):
                if then is None:  # two pictures by turns
                    flip = [PAGE, CHANGED]
                    desktop._capture = lambda window: flip.append(flip.pop(0)) or flip[-1]
                else:
                    self.give([], then)
                with self.assertRaises(desktop.NotPainted) as caught:
                    self.take(deadline=1.0)
                self.assertIn(self.path, str(caught.exception))
                self.assertIn(why, str(caught.exception))
                self.assertEqual(self.written(), [])

                # A picture for a failed case's logs is written all the same, named for what it is.
                path, log = self.take(deadline=1.0, keep_blank=True)
                self.assertEqual(os.path.basename(path), kept)
                self.assertEqual(self.written(), [kept])
                self.assertIn(path, log)
                self.assertIn(why, log)
                if then is BLANK:
                    self.assertEqual(desktop.one_colour(pixels_of(path)), "#F6F5F4")
                os.remove(path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
