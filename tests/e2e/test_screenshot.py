#!/usr/bin/python3
"""The suite's screenshot rule, on captures given in turn in place of the X server's: a
picture is kept only once two captures in a row agree and show more than one colour,
so that a window whose view has not painted yet never passes for a settled page; and
its look for a focus ring, on captures made here."""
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


def framed(box, ring_at=None, inside=None, depth=255):
    """A 20 x 16 capture of the background with a box (x, y, w, h) of white, a ring of
    one pixel ring_at pixels outside it (its corners left out, as a rounded ring leaves
    them), and a dark pixel inside the box at inside."""
    x, y, w, h = box
    width, height = 20, 16
    pixels = [[list(BACKGROUND) for _ in range(width)] for _ in range(height)]
    for j in range(y, y + h):
        for i in range(x, x + w):
            pixels[j][i] = [255, 255, 255]
    if ring_at:
        for i in range(x, x + w):
            pixels[y - ring_at][i] = pixels[y + h - 1 + ring_at][i] = [0x5C, 0x9C, 0xE8]
        for j in range(y, y + h):
            pixels[j][x - ring_at] = pixels[j][x + w - 1 + ring_at] = [0x5C, 0x9C, 0xE8]
    if inside:
        pixels[inside[1]][inside[0]] = [0x20, 0x40, 0x80]
    body = [v for row in pixels for p in row for v in p]
    if depth != 255:
        return b"P6\n%d %d\n%d\n" % (width, height, depth) + b"".join((v * 257).to_bytes(2, "big") for v in body)
    return b"P6\n%d %d\n%d\n" % (width, height, depth) + bytes(body)


class ChangedAround(unittest.TestCase):
    BOX = (7, 6, 6, 4)

    def test_captures(self):
        plain = framed(self.BOX)
        cases = [
            ("the same capture", plain, 0.0),
            ("a ring just outside", framed(self.BOX, ring_at=1), 1.0),
            ("a ring as far out as is looked", framed(self.BOX, ring_at=6), 1.0),
            ("a change inside the box alone", framed(self.BOX, inside=(9, 7)), 0.0),
        ]
        for what, after, share in cases:
            with self.subTest(what):
                self.assertEqual(desktop.changed_around(plain, after, self.BOX), share)
        with self.subTest("16-bit samples"):
            self.assertEqual(desktop.changed_around(framed(self.BOX, depth=65535),
                                                    framed(self.BOX, ring_at=2, depth=65535), self.BOX), 1.0)

    def test_what_cannot_be_judged(self):
        plain = framed(self.BOX)
        cases = [
            ("a box too near the edge", plain, (2, 6, 6, 4)),
            ("a capture cut short", plain[:-1], self.BOX),
            ("captures of two sizes", BLANK, self.BOX),
        ]
        for what, after, box in cases:
            with self.subTest(what), self.assertRaises(ValueError):
                desktop.changed_around(plain, after, box)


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
