#!/usr/bin/env python3
"""End-to-end runs of tavlo's transport: keys from standard input (-getc),
the raw console in a real terminal (tmux), signals, and the preview window
(SDL's dummy driver, and an X server with xdotool for window keys, resizing
and closing). Which frames were shown is read back from a framemd5 file
written beside the preview or the null output and matched against the
frames of the clip.

usage: e2e_transport.py TAVLO MKCLIP IO_DRIVER [XCLOSE]
"""
import glob
import json
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TAVLO = MKCLIP = IO_DRIVER = XCLOSE = None
TMP = None
WHOLE = None  # framemd5 hashes of long.mkv, frame by frame
ENV = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
ENV.pop("ZORV_PROFILE", None)
ENV.pop("DISPLAY", None)
TIMEOUT = 60


def path(name):
    return os.path.join(TMP, name)


def hashes(name):
    with open(path(name)) as f:
        return [l.split(",")[-1].strip() for l in f
                if not l.startswith("#") and l.split(",")[0].strip() == "0"]


def shown(name):
    """The clip frames a framemd5 file holds, as frame numbers of long.mkv."""
    index = {h: i for i, h in enumerate(WHOLE)}
    return [index.get(h, -1) for h in hashes(name)]


def distinct(seq):
    out = []
    for v in seq:
        if not out or out[-1] != v:
            out.append(v)
    return out


def setUpModule():
    global TMP, WHOLE
    TMP = tempfile.mkdtemp(prefix="tavlo-transport-")
    # SDL and the message bus library its video uses keep some allocations to
    # the end of the process; a leak-checking build is told so (the setting
    # means nothing to other builds).
    supp = os.path.join(TMP, "lsan.supp")
    with open(supp, "w") as f:
        f.write("leak:libdbus-1.so\nleak:libSDL2-2.0.so\n")
    ENV["LSAN_OPTIONS"] = "suppressions=" + supp
    subprocess.check_call([MKCLIP, path("long.mkv"), "320x240", "25", "8"])
    subprocess.check_call([TAVLO, "long.mkv", "-consumer", "avformat:whole.txt", "f=framemd5",
                           "vcodec=rawvideo", "-silent"], cwd=TMP, env=ENV, stdin=subprocess.DEVNULL)
    WHOLE = hashes("whole.txt")
    assert len(WHOLE) == 200 and len(set(WHOLE)) == 200


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


class Run:
    """A tavlo run with keys written to its standard input and its standard
    error read line by line (both '\\n' and '\\r' end a line)."""

    def __init__(self, *args, env=None, stdin=subprocess.PIPE):
        self.p = subprocess.Popen([TAVLO] + list(args), cwd=TMP, env=env or ENV, stdin=stdin,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.err = []
        self.last = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        part = b""
        while True:
            c = self.p.stderr.read(1)
            if not c:
                break
            if c in b"\r\n":
                self.lines.put(part.decode("utf-8", "replace"))
                part = b""
            else:
                part += c
        self.lines.put(None)

    def key(self, k):
        self.p.stdin.write(k.encode())
        self.p.stdin.flush()

    def lines_for(self, seconds):
        """The lines that come within the time, progress positions noted."""
        got, end = [], time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return got
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return got
            if line is None:
                return got
            self.err.append(line)
            got.append(line)
            m = re.match(r"Current Frame: +(\d+), percentage: +(\d+)$", line)
            if m:
                self.last = int(m.group(1))

    def wait_for(self, predicate, poke="x", what=""):
        """Pokes with a key that does nothing until a line satisfies it."""
        end = time.monotonic() + TIMEOUT
        while time.monotonic() < end:
            if poke and self.p.stdin:
                self.key(poke)
            for line in self.lines_for(0.1):
                if predicate(line):
                    return line
            if self.p.poll() is not None and self.lines.empty():
                break
        raise AssertionError("no line for %s; got %r" % (what, self.err[-10:]))

    def wait_position(self, at_least):
        self.wait_for(lambda l: self.last >= at_least, what="position %d" % at_least)

    def finish(self):
        status = self.p.wait(timeout=TIMEOUT)
        self.reader.join(TIMEOUT)
        self.lines_for(0.2)
        for f in (self.p.stdin, self.p.stdout, self.p.stderr):
            if f:
                f.close()
        return status


class Getc(unittest.TestCase):
    def test_pause_resume_restart_quit(self):
        r = Run("-progress2", "long.mkv", "-consumer", "avformat:keys.txt", "f=framemd5", "vcodec=rawvideo",
                "real_time=1", "-getc")
        r.wait_position(10)
        r.key("5")
        r.lines_for(0.2)
        frozen = r.last
        for _ in range(5):  # paused: the position does not grow
            r.key("x")
            self.assertFalse([l for l in r.lines_for(0.05) if l.startswith("Current Frame")])
        self.assertEqual(r.last, frozen)
        r.key(" ")
        r.wait_position(frozen + 8)
        top = r.last
        r.key("0")
        r.wait_position(top + 3)  # back at the start and past the old end
        r.key("q")
        self.assertEqual(r.finish(), 0)
        seq = shown("keys.txt")
        self.assertNotIn(-1, seq)
        runs = [v for i, v in enumerate(seq[1:], 1) if v == seq[i - 1]]
        self.assertTrue(runs, "no repeated frame while paused")
        restart = [i for i in range(1, len(seq)) if seq[i] == 0 and seq[i - 1] > 0]
        self.assertEqual(len(restart), 1, seq)
        # Between the pause and the restart the frames run on from the paused one.
        before = distinct(seq[:restart[0]])
        self.assertEqual(before, sorted(before))

    def test_frame_steps(self):
        r = Run("-progress2", "long.mkv", "-consumer", "avformat:steps.txt", "f=framemd5", "vcodec=rawvideo",
                "real_time=1", "-getc")
        r.wait_position(10)
        for k in "5llh":
            r.key(k)
            r.lines_for(0.3)
        r.key("q")
        self.assertEqual(r.finish(), 0)
        tail = distinct(shown("steps.txt"))[-4:]
        p = tail[0]
        self.assertEqual(tail, [p, p + 1, p + 2, p + 1])

    def test_next_clip_and_minute_forward(self):
        r = Run("-progress2", "long.mkv", "out=99", "long.mkv", "in=100", "-consumer", "avformat:jumps.txt",
                "f=framemd5", "vcodec=rawvideo", "real_time=1", "-getc")
        r.wait_position(5)
        r.key("j")
        r.wait_position(104)
        r.key("L")  # a minute on is past the end: the last frame, then the end
        r.wait_position(200)
        # The key read blocks, so the loop sees the end only once a read
        # returns: end of input does that even when no poke is left to read.
        r.p.stdin.close()
        self.assertEqual(r.finish(), 0)
        seq = distinct(shown("jumps.txt"))
        self.assertIn(100, seq)
        jump = seq.index(100)
        self.assertLess(seq[jump - 1], 50)
        self.assertEqual(seq[-1], 199)
        self.assertNotIn(150, seq)

    def test_clip_list_and_end_of_input(self):
        p = subprocess.run([TAVLO, "color", "out=24", "color", "out=24", "-consumer", "null", "real_time=1",
                            "-getc", "-silent"], input=b"dq", capture_output=True, cwd=TMP, env=ENV,
                           timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"\n0: 0\n1: 25\n2: 50\n", p.stderr)
        self.assertNotIn(b"3: ", p.stderr)
        # End of input counts as q: a long real-time run ends at once.
        start = time.monotonic()
        p = subprocess.run([TAVLO, "color", "out=100000", "-consumer", "null", "real_time=1", "-getc"],
                           stdin=subprocess.DEVNULL, capture_output=True, cwd=TMP, env=ENV, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0)
        self.assertLess(time.monotonic() - start, 30)


class Signals(unittest.TestCase):
    def test_stop_signal_leaves_a_complete_file(self):
        for sig, name in ((signal.SIGINT, "int.mkv"), (signal.SIGTERM, "term.mkv")):
            r = Run("-progress2", "color:red", "out=100000", "-consumer", "avformat:" + name, "vcodec=ffv1",
                    "acodec=flac", stdin=subprocess.DEVNULL)
            r.wait_for(lambda l: r.last >= 25, poke=None, what="progress")
            r.p.send_signal(sig)
            self.assertEqual(r.finish(), 1, name)
            info = json.loads(subprocess.check_output(["mkvmerge", "-J", path(name)]))
            self.assertTrue(info["container"]["recognized"])
            self.assertGreater(info["container"]["properties"]["duration"], 0)
            disc = subprocess.run(["gst-discoverer-1.0", path(name)], capture_output=True, text=True)
            self.assertEqual(disc.returncode, 0, disc.stdout)
            # About a second was rendered (a few frames may still have been queued).
            seconds = re.search(r"Duration: 0:00:(\d+\.\d+)", disc.stdout)
            self.assertTrue(seconds and float(seconds.group(1)) > 0.5, disc.stdout)


class Tmux:
    """A shell in a detached tmux session on a socket of our own."""

    made = 0

    def __init__(self):
        # A server of its own for every test: a closing one may still hold its name.
        Tmux.made += 1
        self.sock = "tavlo-test-%d-%d" % (os.getpid(), Tmux.made)
        env = dict(ENV, PS1="$ ", TERM="xterm")
        subprocess.check_call(["tmux", "-L", self.sock, "-f", "/dev/null", "new-session", "-d", "-s", "t",
                               "-x", "120", "-y", "50", "-c", TMP, "bash --norc --noprofile"], env=env)

    def send(self, *keys):
        subprocess.check_call(["tmux", "-L", self.sock, "send-keys", "-t", "t"] + list(keys))

    def screen(self):
        return subprocess.check_output(["tmux", "-L", self.sock, "capture-pane", "-p", "-J", "-t", "t",
                                        "-S", "-300"], text=True)

    def wait_until(self, predicate, what="the screen"):
        end = time.monotonic() + TIMEOUT
        while time.monotonic() < end:
            s = self.screen()
            if predicate(s):
                return s
            time.sleep(0.05)
        raise AssertionError("%s never shown:\n%s" % (what, self.screen()))

    def wait_for(self, text):
        return self.wait_until(lambda s: text in s, repr(text))

    def close(self):
        subprocess.call(["tmux", "-L", self.sock, "kill-server"], stderr=subprocess.DEVNULL)


KEY_TABLE = (
    "+-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+\n"
    "|1=-10| |2= -5| |3= -2| |4= -1| |5=  0| |6=  1| |7=  2| |8=  5| |9= 10|\n"
    "+-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+ +-----+\n"
    "+---------------------------------------------------------------------+\n"
    "|               H = back 1 minute,  L = forward 1 minute              |\n"
    "|                 h = previous frame,  l = next frame                 |\n"
    "|           g = start of clip, j = next clip, k = previous clip       |\n"
    "|                0 = restart, q = quit, space = play                  |\n"
    "+---------------------------------------------------------------------+\n")


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class Terminal(unittest.TestCase):
    def setUp(self):
        self.t = Tmux()

    def tearDown(self):
        self.t.close()

    def run_in_terminal(self, tag, args):
        # The markers are split in the command so that only their output matches.
        cmd = ("sh -c 'echo PID=$$; exec %s %s'; echo %s-status\"=\"$?; stty -a | tr '\\n' ' ' > %s.stty; "
               "echo %s-do\"ne\"" % (TAVLO, args, tag, tag, tag))
        runs = len(re.findall(r"PID=\d+", self.t.screen()))
        self.t.send(cmd, "Enter")
        screen = self.t.wait_until(lambda s: len(re.findall(r"PID=\d+", s)) > runs and
                                   "Current Position:" in s[s.rfind("PID="):])
        pid = int(re.findall(r"PID=(\d+)", screen)[-1])
        return pid, screen

    def finished(self, tag):
        screen = self.t.wait_for("%s-done" % tag)
        status = int(re.search(r"%s-status=(\d+)" % tag, screen).group(1))
        with open(path(tag + ".stty")) as f:
            stty = " " + f.read() + " "
        self.assertIn(" icanon ", stty)
        self.assertIn(" echo ", stty)
        return status, screen

    def test_key_table_raw_keys_and_restored_terminal(self):
        pid, screen = self.run_in_terminal("keys", "color out=100000 -consumer null real_time=1")
        self.assertIn(KEY_TABLE, screen.replace(" \n", "\n"))
        # Keys act without Enter: the console is raw.
        self.t.send("5")
        self.t.send("q")
        status, screen = self.finished("keys")
        self.assertEqual(status, 0)
        self.assertNotIn("5q", screen)  # not echoed

    def test_interrupt_and_crash_restore_the_terminal(self):
        self.run_in_terminal("int", "color out=100000 -consumer null real_time=1")
        self.t.send("C-c")
        self.assertEqual(self.finished("int")[0], 1)
        pid, _ = self.run_in_terminal("segv", "color out=100000 -consumer null real_time=1")
        os.kill(pid, signal.SIGSEGV)
        self.assertEqual(self.finished("segv")[0], 128 + signal.SIGSEGV)

    def test_keypress_helpers_in_a_terminal(self):
        for mode in ("keypress", "raw"):
            self.t.send("%s %s; echo %s-do\"ne\"" % (IO_DRIVER, mode, mode), "Enter")
            self.t.wait_for("ready")
            if mode == "raw":
                self.t.wait_for("mode=1")
            self.t.send("x")
            self.t.wait_for("%s-done" % mode)
            self.assertEqual(self.t.screen().count("key=120"), 1 if mode == "keypress" else 2)


def bmp_size_and_pixel(name):
    with open(name, "rb") as f:
        d = f.read()
    offset = struct.unpack("<I", d[10:14])[0]
    w, h = struct.unpack("<ii", d[18:26])
    bpp = struct.unpack("<H", d[28:30])[0] // 8
    row = (w * bpp + 3) & ~3
    mid = offset + (abs(h) // 2) * row + (w // 2) * bpp
    b, g, r = d[mid:mid + 3]
    return (w, abs(h)), (r, g, b)


class PreviewDummy(unittest.TestCase):
    def test_frames_of_the_profile_size(self):
        work = tempfile.mkdtemp(dir=TMP)
        env = dict(ENV, SDL_VIDEO_DUMMY_SAVE_FRAMES="1")
        for args in (["color:red", "out=9", "-consumer", "sdl2"], ["color:red", "out=9"]):
            for f in glob.glob(os.path.join(work, "*.bmp")):
                os.unlink(f)
            p = subprocess.run([TAVLO] + args, cwd=work, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=TIMEOUT)
            self.assertEqual(p.returncode, 0, p.stderr)
            frames = sorted(glob.glob(os.path.join(work, "SDL_window1-*.bmp")))
            self.assertGreaterEqual(len(frames), 10, args)
            size, (r, g, b) = bmp_size_and_pixel(frames[-1])
            self.assertEqual(size, (720, 576))
            self.assertGreater(r, 230)
            self.assertLess(max(g, b), 25)

    def test_no_sound_device_plays_pictures(self):
        env = dict(ENV, SDL_AUDIODRIVER="nosuchdriver")
        p = subprocess.run([TAVLO, "color", "out=4", "-consumer", "sdl2", "-silent"], cwd=TMP, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr.count(b"playing pictures only"), 1)


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "Xvfb or xdotool is not installed")
class PreviewWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        r, w = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten",
                                     "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        cls.env = dict(ENV, DISPLAY=":" + number, SDL_VIDEODRIVER="x11")

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.terminate()
        cls.xvfb.wait()

    def window(self, r):
        out = subprocess.run(["xdotool", "search", "--sync", "--name", "^Preview$"], env=self.env,
                             capture_output=True, text=True, timeout=TIMEOUT).stdout.split()
        self.assertTrue(out)
        return out[0]

    def xdotool(self, *args):
        subprocess.check_call(["xdotool"] + list(args), env=self.env, timeout=TIMEOUT)

    def start(self, name, *extra, stdin=subprocess.DEVNULL):
        r = Run("-verbose", "-progress2", "long.mkv", "-consumer", "sdl2", "-consumer", "avformat:" + name,
                "f=framemd5", "vcodec=rawvideo", *extra, env=self.env, stdin=stdin)
        return r, self.window(r)

    def test_resizing(self):
        # Window sizes reach a preview that is the run's consumer itself.
        r = Run("-verbose", "-progress2", "long.mkv", "-consumer", "sdl2", env=self.env, stdin=subprocess.DEVNULL)
        w = self.window(r)
        r.wait_for(lambda l: "sdl2: showing 320x240" in l, poke=None, what="first frame")
        self.xdotool("windowsize", "--sync", w, "400", "300")
        r.wait_for(lambda l: "sdl2: showing 400x300" in l, poke=None, what="resize")
        self.xdotool("key", "--window", w, "q")
        self.assertEqual(r.finish(), 0)

    def test_window_keys(self):
        r, w = self.start("window.txt")
        r.wait_for(lambda l: r.last >= 10, poke=None, what="progress")
        top = r.last
        self.xdotool("key", "--window", w, "shift+h")  # back a minute: the start
        r.wait_for(lambda l: r.last >= top + 3, poke=None, what="playing on")
        self.xdotool("key", "--window", w, "q")
        self.assertEqual(r.finish(), 0)
        seq = shown("window.txt")
        self.assertEqual([i for i in range(1, len(seq)) if seq[i] == 0 and seq[i - 1] > 0].__len__(), 1, seq)

    def test_closing_the_window_ends_the_run(self):
        if not XCLOSE:
            self.skipTest("no X client library to close a window with")
        r, w = self.start("closed.txt")
        r.wait_for(lambda l: r.last >= 5, poke=None, what="progress")
        subprocess.check_call([XCLOSE, w], env=self.env)
        self.assertEqual(r.finish(), 0)
        self.assertLess(len(hashes("closed.txt")), 150)

    def test_getc_with_a_window(self):
        r, w = self.start("getc.txt", "-getc", stdin=subprocess.PIPE)
        r.wait_position(10)
        r.key("q")
        self.assertEqual(r.finish(), 0)
        self.assertGreaterEqual(len(hashes("getc.txt")), 10)


if __name__ == "__main__":
    TAVLO, MKCLIP, IO_DRIVER = (os.path.abspath(a) for a in sys.argv[1:4])
    XCLOSE = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
    unittest.main(argv=sys.argv[:1], verbosity=2)
