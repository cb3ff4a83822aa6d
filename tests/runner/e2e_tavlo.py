#!/usr/bin/env python3
"""End-to-end runs of tavlo as a user runs it, on media made at test time,
checked with readers that are not ours: PyYAML for the queries, mkvmerge,
mediainfo and GStreamer for the rendered files, the media library's framemd5
muxer for frame-exact comparisons.

usage: e2e_tavlo.py TAVLO MKCLIP
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

TAVLO = MKCLIP = None
TMP = None
# No terminal, no preview window and no sound card on a test machine.
ENV = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
ENV.pop("ZORV_PROFILE", None)


def run(*args, stdin=subprocess.DEVNULL, env=None, timeout=120):
    p = subprocess.run([TAVLO] + list(args), stdin=stdin, capture_output=True, cwd=TMP,
                       env=env or ENV, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def path(name):
    return os.path.join(TMP, name)


def mkvmerge(name):
    return json.loads(subprocess.check_output(["mkvmerge", "-J", path(name)]))


def video_track(info):
    return [t for t in info["tracks"] if t["type"] == "video"][0]


def dimensions(name):
    return video_track(mkvmerge(name))["properties"]["pixel_dimensions"]


def framemd5(name):
    """Per-frame hashes of stream 0 from a framemd5 file."""
    with open(path(name)) as f:
        return [line.split(",")[-1].strip() for line in f
                if not line.startswith("#") and line.split(",")[0].strip() == "0"]


def render_md5(*args):
    """Renders to a framemd5 file and returns (status, video hashes)."""
    name = "md5-%d.txt" % render_md5.count
    render_md5.count += 1
    status, _, err = run(*args, "-consumer", "avformat:" + name, "f=framemd5", "vcodec=rawvideo",
                         "acodec=pcm_s16le")
    return status, (framemd5(name) if status == 0 else err)


render_md5.count = 0


def setUpModule():
    global TMP
    TMP = tempfile.mkdtemp(prefix="tavlo-e2e-")
    # SDL and the message bus library its video uses keep some allocations to
    # the end of the process; a leak-checking build is told so (the setting
    # means nothing to other builds).
    supp = os.path.join(TMP, "lsan.supp")
    with open(supp, "w") as f:
        f.write("leak:libdbus-1.so\nleak:libSDL2-2.0.so\n")
    ENV["LSAN_OPTIONS"] = "suppressions=" + supp
    for name, size, rate, seconds in (("clip.mkv", "320x240", "25", "2"), ("small.mkv", "160x120", "30", "1"),
                                      ("b.mkv", "320x240", "25", "1"), ("far.mkv", "160x120", "25", "4")):
        subprocess.check_call([MKCLIP, path(name), size, rate, seconds])


def tearDownModule():
    shutil.rmtree(TMP, ignore_errors=True)


FIXED_HELP = [
    ("-consumer", "Set the consumer (sink)"),
    ("-getc", "Get keyboard input using getc"),
    ("-jack", "Enable JACK transport synchronization"),
    ("-progress", "Display progress along with position"),
    ("-progress2", "Display progress along with position on a new line"),
    ("-query", "List all of the registered services"),
    ("-repository", "Set the directory of zorv modules"),
    ("-serialise", "Write the commands to a text file"),
    ("-setlocale", "Make numeric strings locale-sensitive"),
    ("-silent", "Do not display position/transport"),
]


class Usage(unittest.TestCase):
    def test_usage_for_no_arguments_and_every_h_option(self):
        for args in ([], ["-h"], ["--help"], ["-help"], ["-hide-video"], ["-hide-audio"], ["-hide-track"],
                     ["color", "-hide-track", "-consumer", "null"]):
            status, out, _ = run(*args)
            self.assertEqual(status, 0, args)
            self.assertTrue(out.startswith("Usage: tavlo [options] [producer [name=value]* ]+\nOptions:\n"), args)
        lines = out.splitlines()
        for option, text in FIXED_HELP:
            self.assertTrue(any(l.split()[:1] == [option] and l.rstrip().endswith(text) for l in lines), option)

    def test_version(self):
        status, out, _ = run("-version")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("tavlo "))
        status, out2, _ = run("--version")
        self.assertEqual((status, out2), (0, out))


class Queries(unittest.TestCase):
    def test_everything_then_the_hint(self):
        for args in (["-query"], ["-query", "-x"], ["-query", "nonsense"]):
            status, out, _ = run(*args)
            self.assertEqual(status, 0)
            hint = ("# You can query the metadata for a specific service using:\n# -query <type>=<identifier>\n"
                    "# where <type> is one of: consumer, filter, producer, or transition.\n")
            self.assertTrue(out.endswith(hint), args)
            docs = list(yaml.safe_load_all(out[:-len(hint)]))
            self.assertEqual([list(d)[0] for d in docs], ["consumers", "filters", "links", "producers", "transitions"])

    def test_lists_parse_and_hide_hidden(self):
        cases = {"producers": "producers", "producer": "producers", "consumers": "consumers",
                 "filters": "filters", "links": "links", "transitions": "transitions",
                 "profiles": "profiles", "presets": "presets"}
        for word, key in cases.items():
            status, out, _ = run("-query", word)
            self.assertEqual(status, 0)
            doc = yaml.safe_load(out)
            self.assertIn(key, doc, word)
        self.assertIn("color", yaml.safe_load(run("-query", "producers")[1])["producers"])
        self.assertIn("avformat", yaml.safe_load(run("-query", "consumers")[1])["consumers"])
        self.assertNotIn("qtcrop", yaml.safe_load(run("-query", "filters")[1])["filters"] or [])
        self.assertIn("hd720p25", yaml.safe_load(run("-query", "profiles")[1])["profiles"])
        # A service or muxer named like a YAML word must still read back as its name.
        for query, key, name in (("consumers", "consumers", "null"), ("formats", "formats", "null")):
            names = yaml.safe_load(run("-query", query)[1])[key]
            self.assertTrue(all(isinstance(n, str) for n in names), query)
            self.assertIn(name, names, query)

    def test_metadata_and_missing_entries(self):
        doc = yaml.safe_load(run("-query", "producer=color")[1])
        self.assertEqual((doc["identifier"], doc["type"]), ("color", "producer"))
        doc = yaml.safe_load(run("-query", "consumer=avformat")[1])
        self.assertIn("vcodec", [p["identifier"] for p in doc["parameters"]])
        doc = yaml.safe_load(run("-query", "profile=hd720p25")[1])
        self.assertEqual((doc["width"], doc["height"]), (1280, 720))
        preset = yaml.safe_load(run("-query", "presets")[1])["presets"][0]
        self.assertIn("vcodec", yaml.safe_load(run("-query", "preset=" + preset)[1]))
        for query, line in (("producer=nope", '# No metadata for producer "nope"\n'),
                            ("filter=nope", '# No metadata for filter "nope"\n'),
                            ("profile=nope", '# No metadata for profile "nope"\n'),
                            ("preset=nope", '# No metadata for preset "nope"\n')):
            self.assertEqual(run("-query", query)[1:], (line, ""), query)

    def test_library_lists(self):
        for query, key, member in (("formats", "formats", "matroska"), ("audio_codecs", "audio_codecs", "aac"),
                                   ("acodec", "audio_codecs", "flac"), ("video_codecs", "video_codecs", "libx264"),
                                   ("vcodecs", "video_codecs", "ffv1")):
            status, out, _ = run("-query", query)
            self.assertEqual(status, 0)
            self.assertIn(member, yaml.safe_load(out)[key], query)


class Failures(unittest.TestCase):
    def test_statuses_and_messages(self):
        sdl1 = ("Error: This program was linked against SDL2, which is incompatible with\n"
                "SDL1 consumers. Aborting.\n")
        cases = [
            (["color", "-consumer", "sdl"], sdl1),
            (["color", "-consumer", "sdl_preview"], sdl1),
            (["color", "-consumer", "nosuch:x"], 'Error: failed to load consumer "nosuch"\n'),
            (["color", "-consumer", "qglsl"], 'Error: failed to load consumer "qglsl"\n'),
        ]
        for args, err in cases:
            status, out, got = run(*args)
            self.assertEqual((status, got), (1, err), args)
        # Without a display the preview window is no default consumer.
        headless = {k: v for k, v in ENV.items() if k not in ("DISPLAY", "SDL_VIDEODRIVER", "WAYLAND_DISPLAY")}
        status, _, err = run("color", "out=9", env=headless)
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith("Error: no consumer could be made\n"), err)
        for args in (["nosuch.mkv", "-consumer", "null"], ["color", "out=-1", "-consumer", "null"],
                     ["color", "-mix", "5", "color", "-consumer", "null"],
                     ["color", "out=9", "-consumer", "avformat:/nonexistent/x.nut"]):
            self.assertEqual(run(*args)[0], 1, args)
        self.assertIn("unsupported composition option -mix", run("color", "-mix", "5", "-consumer", "null")[2])
        self.assertFalse(os.path.exists(path("x.nut")))

    def test_jack_warns_and_runs(self):
        status, _, err = run("color", "out=4", "-jack", "-consumer", "null", "-silent")
        self.assertEqual(status, 0)
        self.assertIn("JACK transport is not available; -jack ignored\n", err)


class Rendering(unittest.TestCase):
    def test_red_then_clip_four_seconds(self):
        status, _, err = run("-profile", "qvga25", "color:red", "out=49", "clip.mkv", "-consumer",
                             "avformat:four.mkv", "vcodec=ffv1", "acodec=flac")
        self.assertEqual(status, 0, err)
        info = mkvmerge("four.mkv")
        self.assertAlmostEqual(info["container"]["properties"]["duration"] / 1e9, 4.0, delta=0.05)
        self.assertEqual(video_track(info)["properties"]["pixel_dimensions"], "320x240")
        disc = subprocess.run(["gst-discoverer-1.0", path("four.mkv")], capture_output=True, text=True).stdout
        self.assertIn("Duration: 0:00:04.0", disc)
        raw = path("four.rgb")
        # The sound branch is taken too: left unlinked, it can stall the
        # decoder's queues on a loaded machine and the pipeline never ends.
        subprocess.check_call(["gst-launch-1.0", "-q", "filesrc", "location=" + path("four.mkv"), "!",
                               "decodebin", "name=d", "d.", "!", "videoconvert", "!", "video/x-raw,format=RGB",
                               "!", "filesink", "location=" + raw, "d.", "!", "audioconvert", "!", "fakesink"],
                              timeout=120)
        frame = 320 * 240 * 3
        size = os.path.getsize(raw)
        self.assertEqual(size // frame, 100)
        with open(raw, "rb") as f:
            first = f.read(frame)
            f.seek(70 * frame)
            later = f.read(frame)
        r, g, b = first[3 * (120 * 320 + 160):3 * (120 * 320 + 160) + 3]
        self.assertGreater(r, 230)
        self.assertLess(max(g, b), 25)
        self.assertNotEqual(first, later)

    def test_h264_aac_mp4(self):
        status, _, err = run("color:red", "out=24", "clip.mkv", "in=25", "out=49", "-consumer", "avformat:o.mp4",
                             "vcodec=libx264", "acodec=aac")
        self.assertEqual(status, 0, err)
        out = subprocess.check_output(["mediainfo", "--Inform=Video;%Format% %FrameCount%", path("o.mp4")], text=True)
        self.assertEqual(out.split(), ["AVC", "50"])
        codecs = sorted(t["codec"] for t in mkvmerge("o.mp4")["tracks"])
        self.assertEqual(len(codecs), 2)
        self.assertTrue(any("AAC" in c for c in codecs))

    def test_profiles(self):
        # Automatic: size and rate of the first clip; explicit: the profile's.
        self.assertEqual(run("small.mkv", "-consumer", "avformat:auto.mkv", "vcodec=ffv1")[0], 0)
        track = video_track(mkvmerge("auto.mkv"))["properties"]
        self.assertEqual(track["pixel_dimensions"], "160x120")
        rate = subprocess.check_output(["mediainfo", "--Inform=Video;%FrameRate%", path("auto.mkv")], text=True)
        self.assertAlmostEqual(float(rate), 30.0, delta=0.2)  # millisecond timestamps in Matroska
        self.assertEqual(len(render_md5("small.mkv")[1]), 30)
        self.assertEqual(run("-profile", "qvga25", "small.mkv", "-consumer", "avformat:given.mkv",
                             "vcodec=ffv1")[0], 0)
        self.assertEqual(dimensions("given.mkv"), "320x240")
        env = dict(ENV, ZORV_PROFILE="hd720p25")
        self.assertEqual(run("small.mkv", "-consumer", "avformat:env.mkv", "vcodec=ffv1", env=env)[0], 0)
        self.assertEqual(dimensions("env.mkv"), "1280x720")
        # Scaled, and an odd scaled size made even.
        for profile, scale, expected in (("hd1080p25", "0.5", "960x540"), ("sd576p25", "0.45", "324x258")):
            name = "scaled-%s.mkv" % profile
            self.assertEqual(run("-profile", profile, "color", "out=2", "-consumer", "avformat:" + name,
                                 "vcodec=ffv1", "scale=" + scale)[0], 0)
            self.assertEqual(dimensions(name), expected)
        # -profile takes the next argument even when it is an option, and the
        # walk ends safely at the end of the arguments.
        status, _, err = run("color", "out=4", "-consumer", "avformat:p.mkv", "vcodec=ffv1", "-profile")
        self.assertEqual(status, 0)
        self.assertEqual(dimensions("p.mkv"), "720x576")
        status, _, err = run("color", "out=4", "-consumer", "null", "-profile", "-progress2")
        self.assertEqual(status, 0)
        self.assertNotIn("\n", err.strip("\n"))

    def test_concatenation_and_cuts(self):
        status, hashes = render_md5("clip.mkv", "b.mkv")
        self.assertEqual(status, 0)
        self.assertEqual(len(hashes), 75)
        status, cut = render_md5("clip.mkv", "in=10", "out=19")
        self.assertEqual(cut, hashes[10:20])
        status, blank = render_md5("-profile", "qvga25", "-blank", "5", "b.mkv")
        self.assertEqual(blank[5:], hashes[50:])
        # An in point seconds into a file is reached by seeking, frame-exact.
        status, whole = render_md5("far.mkv")
        status, late = render_md5("far.mkv", "in=80", "out=89", "far.mkv", "in=10", "out=14")
        self.assertEqual(late, whole[80:90] + whole[10:15])

    def test_consumer_in_out_and_group(self):
        # The consumer's in and out points cut the whole composition.
        status, whole = render_md5("clip.mkv")
        status, err = run("clip.mkv", "-consumer", "avformat:io.txt", "f=framemd5", "vcodec=rawvideo",
                          "in=5", "out=14")[0::2]
        self.assertEqual(status, 0, err)
        self.assertEqual(framemd5("io.txt"), whole[5:15])
        # -group properties reach the consumer given with -consumer.
        status, _, err = run("-group", "vcodec=ffv1", "color", "out=4", "-consumer", "avformat:g.mkv")
        self.assertEqual(status, 0, err)
        self.assertIn("FFV1", video_track(mkvmerge("g.mkv"))["codec"])

    def test_two_consumers_render_two_files(self):
        status, _, err = run("color:blue", "out=9", "-consumer", "avformat:m1.mkv", "vcodec=ffv1",
                             "-consumer", "avformat:m2.txt", "f=framemd5")
        self.assertEqual(status, 0, err)
        self.assertEqual(dimensions("m1.mkv"), "720x576")
        self.assertEqual(len(framemd5("m2.txt")), 10)

    def test_progress_lines(self):
        status, _, err = run("-progress2", "color", "out=9", "-consumer", "avformat:prog.nut", "vcodec=rawvideo")
        self.assertEqual(status, 0)
        frames = [int(l.split()[2].rstrip(",")) for l in err.split("\n") if l.startswith("Current Frame:")]
        self.assertTrue(frames and frames == sorted(set(frames)) and frames[-1] == 10, err)
        self.assertRegex(err, r"Current Frame: {9}10, percentage: {8}100\n")
        # -progress rewrites one line, and only when the position has grown.
        status, _, err = run("-progress", "color", "out=24", "-consumer", "null", "real_time=1")
        self.assertEqual(status, 0)
        self.assertNotIn("\n", err.rstrip("\n"))
        frames = [int(l.split()[2].rstrip(",")) for l in err.split("\r") if l.startswith("Current Frame:")]
        self.assertTrue(len(frames) > 2 and frames == sorted(set(frames)) and frames[-1] == 25, err)


class ArgumentFiles(unittest.TestCase):
    def test_saved_file_renders_the_same_frames(self):
        args = ["color:red", "out=4", "clip.mkv", "in=3", "out=7", "-track", "-blank", "2", "b.mkv", "out=3"]
        status, out, err = run(*args, "-consumer", "avformat:never.nut", "-serialise", "p.tavlo")
        self.assertEqual((status, out, err), (0, "", "Project saved as p.tavlo.\n"))
        self.assertFalse(os.path.exists(path("never.nut")))
        with open(path("p.tavlo")) as f:
            self.assertEqual(f.read().split("\n"), args + ["-consumer", "avformat:never.nut", ""])
        self.assertEqual(render_md5("p.tavlo"), render_md5(*args))

    def test_standard_output_and_skipped_names(self):
        status, out, err = run("color", "out=9", "-serialise")
        self.assertEqual((status, out), (0, "color\nout=9\n"))
        status, out, _ = run("color", "out=4", "-serialise", "-silent", "-consumer", "null")
        self.assertEqual((status, out), (0, "color\nout=4\n-silent\n-consumer\nnull\n"))
        # A name without .tavlo is skipped and the composition plays.
        status, out, err = run("color", "out=4", "-serialise", "notes.txt", "-consumer", "null", "-silent")
        self.assertEqual((status, out), (0, ""))
        self.assertFalse(os.path.exists(path("notes.txt")))

    def test_refusals(self):
        status, _, err = run("color", "-serialise", "/nonexistent/p.tavlo")
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("Error: cannot create argument file '/nonexistent/p.tavlo': "), err)
        status, _, err = run("color", "title=two\nlines", "-serialise", "nl.tavlo")
        self.assertEqual(status, 1)
        self.assertFalse(os.path.exists(path("nl.tavlo")))
        with open(path("loop.tavlo"), "w") as f:
            f.write("color\nout=4\nloop.tavlo\n")
        self.assertEqual(run("loop.tavlo", "-consumer", "null")[0], 1)


if __name__ == "__main__":
    TAVLO, MKCLIP = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
