#!/usr/bin/env python3
"""End-to-end tests of glanto's picture and visualisations: the player runs
with SDL's dummy video driver, which saves every presented frame as a BMP
(SDL's own writer), read here with python's struct module.

usage: e2e_glanto_video.py GLANTO TESTGEN
"""
import glob
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

GLANTO = TESTGEN = None
TMP = None
TIMEOUT = 120


class Bmp:
    def __init__(self, path):
        with open(path, "rb") as f:
            d = f.read()
        self.off, = struct.unpack_from("<I", d, 10)
        self.w, self.h = struct.unpack_from("<ii", d, 18)
        self.bpp, = struct.unpack_from("<H", d, 28)
        self.row = ((self.w * self.bpp // 8 + 3) // 4) * 4
        self.d = d

    def px(self, x, y):
        p = self.off + (self.h - 1 - y) * self.row + x * self.bpp // 8
        return (self.d[p + 2], self.d[p + 1], self.d[p])


def near(a, b, tol=3):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def play(*args, name, env=None):
    """Runs glanto in a fresh folder; returns (status, stderr, sorted BMP paths)."""
    cwd = os.path.join(TMP, name)
    os.makedirs(cwd)
    e = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_VIDEO_DUMMY_SAVE_FRAMES="1")
    e.setdefault("SDL_AUDIODRIVER", "dummy")
    e.update(env or {})
    p = subprocess.run([GLANTO, "-hide_banner", "-autoexit"] + list(args), env=e, cwd=cwd,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    return (p.returncode, p.stderr.decode("utf-8", "replace"),
            sorted(glob.glob(os.path.join(cwd, "*.bmp"))))


def gen(name, *keys):
    path = os.path.join(TMP, name)
    subprocess.check_call([TESTGEN, path] + list(keys))
    return path


def setUpModule():
    global TMP
    TMP = tempfile.mkdtemp(prefix="glanto-video-e2e-")


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


class Pictures(unittest.TestCase):
    def test_solid_colour_frames(self):
        status, err, frames = play("-an", "-v", "verbose", "-f", "lavfi",
                                   "color=c=red:s=64x48:d=1", name="red")
        self.assertEqual(status, 0, err)
        self.assertGreaterEqual(len(frames), 10)
        for f in frames[1:]:
            b = Bmp(f)
            self.assertEqual((b.w, b.h), (64, 48))
            self.assertTrue(near(b.px(32, 24), (255, 0, 0)), b.px(32, 24))
        self.assertRegex(err, r"Created 64x48 texture with SDL_PIXELFORMAT_\w+\.")
        self.assertNotIn("Mixed negative and positive linesizes", err)

    def test_letterbox(self):
        status, err, frames = play("-an", "-x", "64", "-y", "48", "-f", "lavfi",
                                   "color=c=red:s=160x90:d=0.5", name="letterbox")
        self.assertEqual(status, 0, err)
        b = Bmp(frames[-1])
        for y in list(range(0, 6)) + list(range(42, 48)):
            self.assertEqual(b.px(32, y), (0, 0, 0), y)
        for y in range(6, 42):
            self.assertTrue(near(b.px(32, y), (255, 0, 0)), y)

    def test_transparent_backgrounds(self):
        src = "color=c=red@0.0:s=128x128:d=0.5,format=bgra"
        cases = [
            ([], {(10, 10): (237, 237, 237), (70, 10): (222, 222, 222),
                  (70, 70): (237, 237, 237), (10, 70): (222, 222, 222)}),
            (["-video_bg", "none"], {(10, 10): (255, 0, 0), (70, 70): (255, 0, 0)}),
            (["-video_bg", "blue"], {(10, 10): (0, 0, 255), (70, 70): (0, 0, 255)}),
        ]
        for i, (args, want) in enumerate(cases):
            with self.subTest(args=args):
                status, err, frames = play("-an", *args, "-f", "lavfi", src, name="bg%d" % i)
                self.assertEqual(status, 0, err)
                b = Bmp(frames[-1])
                for (x, y), colour in want.items():
                    self.assertEqual(b.px(x, y), colour, (x, y))

    def test_negative_linesize_is_drawn_flipped(self):
        src = ("color=c=red:s=64x32:d=0.5[a];color=c=blue:s=64x32:d=0.5[b];"
               "[a][b]vstack,format=bgra")
        status, err, frames = play("-an", "-v", "verbose", "-vf", "vflip", "-f", "lavfi", src,
                                   name="vflip")
        self.assertEqual(status, 0, err)
        b = Bmp(frames[-1])
        self.assertEqual(b.px(10, 5), (0, 0, 255))
        self.assertEqual(b.px(10, 60), (255, 0, 0))
        self.assertNotIn("Mixed negative", err)

    def test_rotation(self):
        path = gen("rot.mp4", "video=64x32", "seconds=0.5", "rotate=90", "format=mp4")
        status, err, frames = play("-an", path, name="rot")
        self.assertEqual(status, 0, err)
        self.assertEqual((Bmp(frames[-1]).w, Bmp(frames[-1]).h), (32, 64))
        status, err, frames = play("-an", "-noautorotate", path, name="norot")
        self.assertEqual(status, 0, err)
        self.assertEqual((Bmp(frames[-1]).w, Bmp(frames[-1]).h), (64, 32))

    def test_bitmap_subtitle_only_in_its_window(self):
        path = gen("sub.mkv", "video=64x48", "seconds=1", "dvdsub=1", "subrip=1")

        def shown(frames):
            return "".join("R" if near(Bmp(f).px(16, 12), (255, 0, 0), 40) else "."
                           for f in frames)
        status, err, frames = play("-an", path, name="dvdsub")
        self.assertEqual(status, 0, err)
        marks = shown(frames)
        # 25 pictures, the rectangle from 0.2 s to 0.8 s: one run in the middle.
        self.assertRegex(marks, r"^\.{3,}R{10,}\.{3,}$")
        status, err, frames = play("-an", "-sst", "4", path, name="subrip")
        self.assertEqual(status, 0, err)
        self.assertNotIn("R", shown(frames))

    def test_audio_video_stay_in_step(self):
        status, err, _ = play("-f", "lavfi", "testsrc=s=64x48:d=3[out0];sine=d=3[out1]",
                              name="av")
        self.assertEqual(status, 0, err)
        rows = re.findall(r"(-?\d+\.\d\d) A-V: *(-?\d+\.\d{3}) fd=", err)
        late = [float(d) for t, d in rows if float(t) >= 1.0]
        self.assertGreater(len(late), 10)
        self.assertTrue(all(abs(d) < 0.1 for d in late), late)

    def test_every_frame_in_order_without_drops(self):
        path = gen("codes.mkv", "video=64x48", "seconds=10", "codes=1")

        def digit(v):
            return int(round((v / 1.1644 - 6) / 13))
        status, err, frames = play("-an", "-noframedrop", path, name="codes")
        self.assertEqual(status, 0, err)
        codes = []
        for f in frames:
            b = Bmp(f)
            code = digit(b.px(8, 24)[0]) + 16 * digit(b.px(56, 24)[0])
            if not codes or codes[-1] != code:
                codes.append(code)
        self.assertEqual(codes, list(range(250)))


class Visualisations(unittest.TestCase):
    def test_waves_stay_in_range(self):
        status, err, frames = play("-showmode", "waves", "-x", "200", "-y", "100", "-f", "lavfi",
                                   "sine=frequency=440:duration=1", name="waves")
        self.assertEqual(status, 0, err)
        above = below = 0
        for f in frames[len(frames) // 2:]:
            b = Bmp(f)
            for y in range(b.h):
                for x in range(0, b.w, 5):
                    if b.px(x, y) == (255, 255, 255):
                        self.assertTrue(5 <= y <= 95, y)
                        above += y < 50
                        below += y > 50
        self.assertGreater(above, 0)
        self.assertGreater(below, 0)

    def test_stereo_waves_have_a_separator(self):
        status, err, frames = play("-showmode", "waves", "-x", "200", "-y", "100", "-f", "lavfi",
                                   "aevalsrc=0.5*sin(440*2*PI*t)|0.5*sin(660*2*PI*t):d=1",
                                   name="stereo")
        self.assertEqual(status, 0, err)
        b = Bmp(frames[-1])
        self.assertTrue(all(b.px(x, 50) == (0, 0, 255) for x in range(0, 200, 7)))

    def test_spectrum_peak_on_the_tone_bin(self):
        status, err, frames = play("-showmode", "rdft", "-x", "200", "-y", "100", "-f", "lavfi",
                                   "sine=frequency=1000:duration=1:sample_rate=44100",
                                   name="rdft")
        self.assertEqual(status, 0, err)
        b = Bmp(frames[-1])
        # The newest column is the rightmost one drawn so far.
        cols = [x for x in range(b.w) if any(b.px(x, y) != (0, 0, 0) for y in range(b.h))]
        self.assertTrue(cols)
        x = cols[-2] if len(cols) > 1 else cols[-1]
        column = [sum(b.px(x, y)) for y in range(b.h)]
        peak_from_bottom = b.h - 1 - column.index(max(column))
        expected = 1000 / (44100 / 256)  # b = 8: 256-point transform, 128 bins
        self.assertLessEqual(abs(peak_from_bottom - expected), 2, peak_from_bottom)


if __name__ == "__main__":
    GLANTO, TESTGEN = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
