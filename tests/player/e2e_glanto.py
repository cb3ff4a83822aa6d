#!/usr/bin/env python3
"""End-to-end tests of glanto: runs the player as a user would, on media made
at test time (python's wave module, the player's test writer, lavfi), with
SDL's disk audio driver and dummy video driver standing in for speakers and
screen. The written audio is checked with python's own readers.

usage: e2e_glanto.py GLANTO TESTGEN
"""
import array
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import wave

GLANTO = TESTGEN = None
TMP = None
TIMEOUT = 120

STATUS_RE = re.compile(
    r"^ *-?\d+\.\d\d (A-V|M-V|M-A|   ): *-?\d+\.\d{3} fd= *\d+ aq= *\d+KB vq= *\d+KB "
    r"sq= *\d+B $")


def media(name):
    return os.path.join(TMP, name)


def base_env(extra=None):
    env = dict(os.environ)
    env.setdefault("SDL_AUDIODRIVER", "dummy")
    env["SDL_VIDEODRIVER"] = "dummy"
    env.pop("SDL_AUDIO_CHANNELS", None)
    if extra:
        env.update(extra)
    return env


def run(*args, env=None, stdin=None, cwd=None):
    """Runs glanto; returns (status, stdout, stderr)."""
    p = subprocess.run([GLANTO, "-hide_banner"] + list(args), env=base_env(env),
                       stdin=stdin if stdin is not None else subprocess.DEVNULL,
                       capture_output=True, timeout=TIMEOUT, cwd=cwd or TMP)
    return (p.returncode, p.stdout.decode("utf-8", "replace"),
            p.stderr.decode("utf-8", "replace"))


def play_to_raw(*args, env=None, stdin=None, raw_name="out.raw"):
    """Plays with the disk audio driver; returns (status, stderr, raw bytes)."""
    raw = media(raw_name)
    if os.path.exists(raw):
        os.remove(raw)
    e = {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": raw}
    e.update(env or {})
    status, _, err = run("-nodisp", "-autoexit", *args, env=e, stdin=stdin)
    data = b""
    if os.path.exists(raw):
        with open(raw, "rb") as f:
            data = f.read()
    return status, err, data


def write_wav(path, frames, rate, channels, seed, same_channels=False):
    rnd = random.Random(seed)
    samples = array.array("h")
    for _ in range(frames):
        first = rnd.randint(-20000, 20000)
        samples.append(first)
        for _ in range(channels - 1):
            samples.append(first if same_channels else rnd.randint(-20000, 20000))
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


def wav_pcm(path):
    with wave.open(path, "rb") as w:
        return w.readframes(w.getnframes())


def status_lines(err):
    return [s for s in err.split("\r") if STATUS_RE.match(s.split("\n")[-1])]


def nonsilent_span(data):
    """Bytes from the first to the last non-zero sample."""
    s = array.array("h", data[:len(data) // 2 * 2])
    nz = [i for i, v in enumerate(s) if v]
    return 0 if not nz else 2 * (nz[-1] - nz[0] + 1)


def setUpModule():
    global TMP
    TMP = tempfile.mkdtemp(prefix="glanto-e2e-")
    # Seeded PCM at 11025 Hz: the device takes it as it is, so it must come
    # out bit for bit.
    write_wav(media("pcm.wav"), 3307, 11025, 2, 7)
    write_wav(media("long.wav"), 11025 * 60, 11025, 2, 8)
    write_wav(media("same.wav"), 11025, 11025, 2, 9, same_channels=True)


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


class CommandLine(unittest.TestCase):
    def test_no_input(self):
        status, _, err = run()
        self.assertEqual(status, 1)
        for text in ("Simple media player", "usage: glanto [options] input_file",
                     "An input file must be specified",
                     "Use -h to get full help or, even better, run 'man glanto'"):
            self.assertIn(text, err)

    def test_argument_errors(self):
        cases = [
            (["a.wav", "b.wav"],
             "Argument 'b.wav' provided as input filename, but 'a.wav' was already specified."),
            (["-sync", "fast", "a.wav"], "Unknown value for sync: fast"),
            (["-codec", "h264", "a.wav"],
             "No media specifier was specified in 'h264' in option 'codec'"),
            (["-codec:q", "h264", "a.wav"], "Invalid media specifier 'q' in option 'codec:q'"),
            (["-x", "0", "a.wav"],
             "The value for x was 0 which is not within 1.000000 - 2147483647.000000"),
            (["-f", "nosuchformat", "a.wav"], "Unknown input format: nosuchformat"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, _, err = run(*args)
                self.assertEqual(status, 1)
                self.assertIn(message, err)

    def test_help(self):
        status, out, _ = run("-h")
        self.assertEqual(status, 0)
        self.assertIn("Main options:", out)
        self.assertIn("Advanced options:", out)
        # Rows whose argument name is empty print "<>"; -i names an argument
        # it does not take (the input is the positional argument).
        self.assertRegex(out, r"\n-framedrop <> +drop frames when cpu is too slow\n")
        self.assertRegex(out, r"\n-lowres <> +\n")
        self.assertRegex(out, r"\n-i <input_file> +read specified file\n")
        self.assertRegex(out, r"\n-drp +let decoder reorder pts")
        lines = out.split("\n")
        self.assertEqual(lines[-1], "")
        tail = lines[-20:-1]
        self.assertEqual(len(tail), 19)
        self.assertEqual(tail[0], "")
        self.assertEqual(tail[1], "While playing:")
        self.assertEqual(tail[2], "q, ESC              quit")
        self.assertEqual(tail[-1], "left double-click   toggle full screen")

    def test_sdl_init_failure(self):
        status, _, err = run(media("pcm.wav"), env={"SDL_VIDEODRIVER": "bogus"})
        self.assertEqual(status, 1)
        self.assertIn("Could not initialize SDL - bogus not available", err)
        self.assertIn("(Did you set the DISPLAY variable?)", err)

    def test_renderer_messages_and_volume_clamp(self):
        status, _, err = run("-v", "verbose", "-enable_vulkan", "-volume", "150", "-autoexit",
                             "-f", "lavfi", "color=c=red:s=32x24:d=0.2")
        self.assertEqual(status, 0, err)
        self.assertIn("Doesn't support vulkan renderer, fallback to SDL renderer", err)
        self.assertIn("Failed to initialize a hardware accelerated renderer: ", err)
        self.assertIn("Initialized software renderer.", err)
        self.assertIn("-volume=150 > 100, setting to 100", err)
        status, _, err = run("-volume", "-5", "-nodisp", "-autoexit", "-f", "lavfi",
                             "sine=d=0.1")
        self.assertEqual(status, 0, err)
        self.assertIn("-volume=-5 < 0, setting to 0", err)

    def test_hwaccel_without_gpu_renderer_disables_video(self):
        status, _, err = run("-hwaccel", "vaapi", "-autoexit", "-f", "lavfi",
                             "color=c=red:s=32x24:d=0.2")
        self.assertEqual(status, 1)
        self.assertIn("Enable vulkan renderer to support hwaccel vaapi", err)
        self.assertIn("Vulkan renderer is not available", err)
        self.assertIn("Failed to open file", err)

    def test_signals_end_with_123(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                p = subprocess.Popen([GLANTO, "-hide_banner", "-nodisp", media("long.wav")],
                                     env=base_env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                seen = b""
                # Wait until playback runs: the first status line follows
                # the stream dump.
                while b"M-A:" not in seen:
                    chunk = p.stderr.read1(4096)
                    if not chunk:
                        break
                    seen += chunk
                p.send_signal(sig)
                p.stderr.close()
                self.assertEqual(p.wait(timeout=TIMEOUT), 123)


class AudioPlayback(unittest.TestCase):
    def test_bit_exact_run(self):
        status, err, data = play_to_raw(media("pcm.wav"))
        self.assertEqual(status, 0, err)
        self.assertIn("Input #0, wav", err)
        pcm = wav_pcm(media("pcm.wav"))
        # The -autoexit end may cut the last block: everything up to the
        # start of the last 4096-byte packet must be there in one run.
        head = pcm[:len(pcm) // 4096 * 4096]
        self.assertGreater(len(head), 8000)
        self.assertNotEqual(data.find(head), -1)

    def test_standard_input(self):
        with open(media("pcm.wav"), "rb") as f:
            status, err, data = play_to_raw("-", stdin=f)
        self.assertEqual(status, 0, err)
        pcm = wav_pcm(media("pcm.wav"))
        self.assertNotEqual(data.find(pcm[:8192]), -1)

    def test_volume_50_mixes_at_64(self):
        status, err, data = play_to_raw("-volume", "50", media("pcm.wav"))
        self.assertEqual(status, 0, err)
        src = array.array("h", wav_pcm(media("pcm.wav")))
        want = array.array("h", (int(v * 64 / 128) for v in src[:4096]))
        self.assertNotEqual(data.find(want.tobytes()), -1)

    def test_loop_three_times(self):
        status, err, data = play_to_raw("-loop", "3", media("pcm.wav"))
        self.assertEqual(status, 0, err)
        pcm = wav_pcm(media("pcm.wav"))
        head = pcm[:8192]
        count, pos = 0, data.find(head)
        while pos != -1:
            count += 1
            pos = data.find(head, pos + 1)
        self.assertEqual(count, 3)

    def test_duration_limit_on_a_tone(self):
        status, err, data = play_to_raw("-t", "1", "-f", "lavfi",
                                        "sine=frequency=440:duration=2")
        self.assertEqual(status, 0, err)
        s = [v for v in array.array("h", data[:len(data) // 2 * 2]) if v]
        crossings = sum(1 for a, b in zip(s, s[1:]) if (a < 0) != (b < 0))
        self.assertGreaterEqual(crossings, 875)
        self.assertLessEqual(crossings, 905)

    def test_one_channel_from_the_environment(self):
        status, err, stereo = play_to_raw(media("same.wav"), raw_name="stereo.raw")
        self.assertEqual(status, 0, err)
        status, err, mono = play_to_raw(media("same.wav"), env={"SDL_AUDIO_CHANNELS": "1"},
                                        raw_name="mono.raw")
        self.assertEqual(status, 0, err)
        # Half the bytes for the same sound, within one device buffer.
        a, b = nonsilent_span(stereo), nonsilent_span(mono)
        self.assertGreater(a, 40000)
        self.assertLess(abs(2 * b - a), 2 * 512 * 2)
        left = array.array("h", wav_pcm(media("same.wav")))[0:8000:2].tobytes()
        self.assertNotEqual(mono.find(left), -1)

    def test_status_lines_and_debug_reconfiguration(self):
        status, err, _ = play_to_raw("-loglevel", "debug", media("pcm.wav"))
        self.assertEqual(status, 0, err)
        lines = status_lines(err)
        self.assertTrue(lines)
        self.assertTrue(all(" M-A:" in l for l in lines))
        self.assertEqual(err.count("Audio frame changed from rate:"), 1)
        status, err, _ = play_to_raw("-nostats", media("pcm.wav"))
        self.assertEqual(status, 0, err)
        self.assertEqual(status_lines(err), [])
        self.assertNotIn("Input #0", err)


class Failures(unittest.TestCase):
    def test_unmatched_stream_specifier(self):
        status, _, err = run("-nodisp", "-autoexit", "-ast", "5", media("pcm.wav"))
        self.assertEqual(status, 1)
        self.assertIn("Stream specifier 5 does not match any audio stream", err)
        self.assertIn("Failed to open file '%s' or configure filtergraph" % media("pcm.wav"), err)

    def test_missing_file(self):
        status, _, err = run("-nodisp", "missing.wav")
        self.assertEqual(status, 1)
        self.assertIn("missing.wav: No such file or directory", err)

    def test_state_that_cannot_be_made(self):
        status, _, err = run("-video_bg", "notacolour", "-autoexit", "-f", "lavfi",
                             "color=d=0.1")
        self.assertEqual(status, 1)
        self.assertIn("Failed to initialize VideoState!", err)

    def test_nothing_to_play_ends(self):
        status, _, err = run("-an", "-nodisp", media("pcm.wav"))
        self.assertEqual(status, 1)
        self.assertIn("Failed to open file", err)


if __name__ == "__main__":
    GLANTO, TESTGEN = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
