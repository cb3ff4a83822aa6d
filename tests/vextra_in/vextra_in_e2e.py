#!/usr/bin/env python3
"""Runs vextra on generated inputs as a user would: opening errors and their
exit statuses, time options, pacing options, stream overrides shown in the
input summary, attachment dumps, stream copies with -itsoffset, -t and
-stream_loop, standard input, -re pacing and -debug_ts lines. Results are
read back with independent readers (python's wave module, mkvmerge -J)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import wave

VEXTRA = sys.argv[1]
ATTACH_WRITER = sys.argv[2]
failures = []
TMP = tempfile.mkdtemp(prefix="vextra_in_")
HIDE = ["-hide_banner", "-nostdin", "-y"]


def run(args, stdin=subprocess.DEVNULL, timeout=60):
    p = subprocess.run([VEXTRA] + args, stdin=stdin, capture_output=True, text=True,
                       cwd=TMP, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def case(name, args, status, has=(), lacks=(), regex=()):
    rc, out, err = run(HIDE + args)
    check(name, rc == status, f"exit status {rc}, want {status}\n{err}")
    for s in has:
        check(name, s in err, f"stderr lacks {s!r}\n{err}")
    for s in lacks:
        check(name, s not in err, f"stderr has {s!r}\n{err}")
    for r in regex:
        check(name, re.search(r, err, re.M), f"stderr does not match {r!r}\n{err}")
    return err


def path(name):
    return os.path.join(TMP, name)


def make(name, args):
    rc, _, err = run(HIDE + args + [name])
    if rc != 0:
        print(f"cannot make fixture {name}:\n{err}")
        sys.exit(1)


# Fixtures: 10 s of small video with audio, 1 s and 3 s stereo WAV.
make("av.nut", ["-f", "lavfi", "-i", "testsrc=d=10:r=25:s=64x48", "-f", "lavfi", "-i",
                "sine=d=10:r=8000", "-map", "0", "-map", "1", "-c", "copy"])
make("stereo1.wav", ["-f", "lavfi", "-i", "sine=d=1:r=8000,pan=stereo|c0=c0|c1=c0", "-c", "copy"])
make("sine3.wav", ["-f", "lavfi", "-i", "sine=d=3:r=8000", "-c", "copy"])

# --- Opening errors -------------------------------------------------------
case("unknown format", ["-f", "nosuchfmt", "-i", "x", "-c", "copy", "-f", "null", "-"], 234,
     has=["Unknown input format: 'nosuchfmt'\n", "Error opening input file x.\n"])
case("protocol not found", ["-i", "foo://bar", "-c", "copy", "-f", "null", "-"], 8,
     has=["Error opening input: Protocol not found\n", "Did you mean file:foo://bar?\n"])
case("missing file", ["-i", "nosuch.nut", "-c", "copy", "-f", "null", "-"], 254,
     has=["Error opening input: No such file or directory\n"])
case("-to before -ss", ["-ss", "5", "-to", "2", "-i", "av.nut", "-c", "copy", "-f", "null", "-"],
     234, has=["-to value smaller than -ss; aborting.\n"])
case("positive -sseof", ["-sseof", "10", "-i", "av.nut", "-c", "copy", "-f", "null", "-"], 234,
     has=["-sseof value must be negative; aborting\n"])
case("-sseof without duration", ["-f", "lavfi", "-sseof", "-1", "-i", "testsrc=d=1:s=64x48",
                                 "-c", "copy", "-f", "null", "-"], 0,
     has=["Cannot use -sseof, file duration not known\n"])
case("-ss and -sseof", ["-ss", "1", "-sseof", "-1", "-i", "av.nut", "-c", "copy", "-f", "null",
                        "-"], 0, has=["Cannot use -ss and -sseof both, using -ss\n"])
case("-sseof before start", ["-sseof", "-100", "-i", "av.nut", "-c", "copy", "-f", "null", "-"],
     0, has=["-sseof value seeks to before start of file; ignored\n"])
case("unused format option", ["-nosuchopt_fmt", "1", "-i", "av.nut", "-c", "copy", "-f", "null",
                              "-"], 8)

# --- Pacing options --------------------------------------------------------
case("negative readrate", ["-readrate", "-1", "-i", "av.nut", "-c", "copy", "-f", "null", "-"],
     234, has=["Option -readrate is -1.000; it must be non-negative.\n"])
case("catch-up below rate", ["-readrate", "2", "-readrate_catchup", "1.5", "-i", "av.nut", "-c",
                             "copy", "-f", "null", "-"], 234,
     has=["Option -readrate_catchup is 1.500; it must be at least equal to 2.000.\n"])
case("negative burst", ["-readrate", "1", "-readrate_initial_burst", "-1", "-i", "av.nut", "-c",
                        "copy", "-f", "null", "-"], 234,
     has=["Option -readrate_initial_burst is -1.000; it must be non-negative.\n"])
case("burst without rate", ["-readrate_initial_burst", "3", "-i", "av.nut", "-c", "copy", "-f",
                            "null", "-"], 0,
     has=["Option -readrate_initial_burst ignored since neither -readrate nor -re were given\n"])
case("catch-up without rate", ["-readrate_catchup", "3", "-i", "av.nut", "-c", "copy", "-f",
                               "null", "-"], 0,
     has=["Option -readrate_catchup ignored since neither -readrate nor -re were given\n"])
case("-re and -readrate", ["-re", "-readrate", "50", "-i", "av.nut", "-c", "copy", "-f", "null",
                           "-"], 0, has=["Both -readrate and -re set. Using -readrate 50.000.\n"])

# --- Per-stream settings -----------------------------------------------------
case("display rotation", ["-display_rotation", "90", "-i", "av.nut", "-c", "copy", "-f", "null",
                          "-"], 0, has=["displaymatrix: rotation of 90.00 degrees"])
case("mastering display and content light",
     ["-mastering_display", "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)",
      "-content_light", "1000,400", "-i", "av.nut", "-c", "copy", "-f", "null", "-"], 0,
     has=["Mastering Display Metadata, has_primaries:1 has_luminance:1",
          "Content Light Level Metadata, MaxCLL=1000, MaxFALL=400"])
for bad in ["G(70000,1)B(1,1)R(1,1)WP(1,1)L(2,1)", "G(1,1)B(1,1)R(1,1)WP(1,1)L(1,2)",
            "G(-1,1)B(1,1)R(1,1)WP(1,1)L(2,1)"]:
    case(f"bad mastering display {bad}", ["-mastering_display", bad, "-i", "av.nut", "-c", "copy",
                                          "-f", "null", "-"], 234,
         has=["Failed to parse mastering display option\n"])
case("bad content light", ["-content_light", "70000,1", "-i", "av.nut", "-c", "copy", "-f",
                           "null", "-"], 234, has=["Failed to parse content light option\n"])
for tag in ["avc1", "0x31637661"]:
    case(f"tag {tag}", ["-tag:v", tag, "-i", "av.nut", "-c", "copy", "-f", "null", "-"], 0,
         has=["(avc1 / 0x31637661)"])
case("unknown hwaccel", ["-hwaccel", "nosuch", "-i", "av.nut", "-c", "copy", "-f", "null", "-"],
     234, regex=[r"Unrecognized hwaccel: nosuch\.\n", r"Supported hwaccels: (\w+ )+\n"])
case("hwaccel output format", ["-hwaccel_output_format", "nosuchfmt", "-i", "av.nut", "-c", "copy",
                               "-f", "null", "-"], 0,
     has=["Unrecognised hwaccel output format: nosuchfmt"])
case("channel layout mismatch", ["-ch_layout", "5.1", "-i", "stereo1.wav", "-c", "copy", "-f",
                                 "null", "-"], 234,
     has=["Specified channel layout '5.1' has 6 channels, but input has 2 channels.\n"])
case("bad channel layout", ["-ch_layout", "nolayout", "-i", "stereo1.wav", "-c", "copy", "-f",
                            "null", "-"], 234, has=["Error parsing channel layout nolayout.\n"])
case("bad discard", ["-discard", "bogus", "-i", "av.nut", "-c", "copy", "-f", "null", "-"], 234,
     has=["Error parsing discard bogus.\n"])
case("bad apply_cropping", ["-apply_cropping", "sideways", "-i", "av.nut", "-c", "copy", "-f",
                            "null", "-"], 234, has=["Invalid apply_cropping value 'sideways'.\n"])
case("bad input rate", ["-r", "abc", "-i", "av.nut", "-c", "copy", "-f", "null", "-"], 234,
     has=["Error parsing framerate abc.\n"])
case("drop_changed and reinit", ["-drop_changed", "1", "-reinit_filter", "1", "-i", "av.nut",
                                 "-c", "copy", "-f", "null", "-"], 234,
     has=["drop_changed and reinit_filters both enabled. These are mutually exclusive.\n"])
case("bad bsf", ["-bsf:v", "nosuchbsf", "-i", "av.nut", "-c", "copy", "-f", "null", "-"], 8,
     regex=[r"Error parsing bitstream filter sequence 'nosuchbsf': "])
case("disabled stream copied", ["-an", "-i", "av.nut", "-map", "0:a", "-c", "copy", "-f", "null",
                                "-"], 234)

# --- Attachments -------------------------------------------------------------
# A system font is the natural payload; without one, bytes of our own stand in.
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
if not os.path.exists(FONT):
    FONT = path("payload.bin")
    with open(FONT, "wb") as out:
        out.write(bytes(range(256)) * 300)


def attach_fixture(name, tag):
    subprocess.run([ATTACH_WRITER, path(name), FONT, tag], check=True)


attach_fixture("fonts.mkv", "DejaVuSans.ttf")
size = os.path.getsize(FONT)
err = case("dump attachment by tag", ["-dump_attachment:t", "", "-i", "fonts.mkv"], 1,
           has=[f"Wrote attachment ({size} bytes) to 'DejaVuSans.ttf'\n"])
check("dumped attachment matches", open(path("DejaVuSans.ttf"), "rb").read() ==
      open(FONT, "rb").read(), "payload differs")
case("dump attachment by name", ["-dump_attachment:t:0", "mine.ttf", "-i", "fonts.mkv"], 1,
     has=[f"Wrote attachment ({size} bytes) to 'mine.ttf'\n"])
for i, tag in enumerate(["../x", "CON.txt", "com5", ".hidden"]):
    attach_fixture(f"unsafe{i}.mkv", tag)
    case(f"unsafe tag {tag}", ["-dump_attachment:t", "", "-i", f"unsafe{i}.mkv"], 234,
         has=[f"Filename {tag} is unsafe\n"])
    check(f"unsafe tag {tag} not written", not os.path.exists(path(tag)), "file written")

# --- Stream copies -----------------------------------------------------------
err = case("verbose statistics", ["-v", "verbose", "-i", "av.nut", "-c", "copy", "-f", "null",
                                  "-"], 0,
           has=["Input file #0 (av.nut):\n", "EOF while reading input\n"],
           regex=[r"  Input stream #0:0 \(video\): 250 packets read \(\d+ bytes\); \n",
                  r"  Total: \d+ packets \(\d+ bytes\) demuxed\n"])


def wav_frames(name):
    with wave.open(path(name)) as w:
        return w.getnframes()


one = wav_frames("stereo1.wav")
case("stream loop", ["-stream_loop", "2", "-i", "stereo1.wav", "-c", "copy", "loop.wav"], 0)
check("stream loop length", wav_frames("loop.wav") == 3 * one,
      f"{wav_frames('loop.wav')} frames, want {3 * one}")

make("sine10.wav", ["-f", "lavfi", "-i", "sine=d=10:r=8000", "-c", "copy"])
case("-t and -to", ["-t", "4", "-to", "9", "-i", "sine10.wav", "-c", "copy", "t.wav"], 0,
     has=["-t and -to cannot be used together; using -t.\n"])
frames = wav_frames("t.wav")
check("-t 4 wins over -to 9", 32000 <= frames <= 32000 + 4096, f"{frames} frames")
case("-to", ["-ss", "1", "-to", "2", "-i", "sine3.wav", "-c", "copy", "to.wav"], 0)
frames = wav_frames("to.wav")
check("-ss 1 -to 2 lasts 1 s", 8000 <= frames <= 8000 + 4096, f"{frames} frames")


def first_timestamp_ns(name):
    out = subprocess.run(["mkvmerge", "-J", path(name)], capture_output=True, text=True).stdout
    tracks = json.loads(out)["tracks"]
    return min(t["properties"].get("minimum_timestamp", 0) for t in tracks)


case("itsoffset", ["-itsoffset", "2", "-i", "stereo1.wav", "-c", "copy", "off.mkv"], 0)
ts = first_timestamp_ns("off.mkv")
check("itsoffset shifts by 2 s", ts == 2000000000, f"first timestamp {ts}")

case("itsscale after itsoffset", ["-itsoffset", "1", "-itsscale", "2", "-i", "stereo1.wav", "-c",
                                   "copy", "scaled.mkv"], 0)
ts = first_timestamp_ns("scaled.mkv")
check("itsscale scales the offset too", ts == 2000000000, f"first timestamp {ts}")

case("sseof", ["-sseof", "-1", "-i", "sine3.wav", "-c", "copy", "eof.wav"], 0)
check("-sseof -1 keeps the last second", wav_frames("eof.wav") == 8000,
      f"{wav_frames('eof.wav')} frames")

with open(path("av.nut"), "rb") as f:
    rc, _, err = run(["-hide_banner", "-y", "-i", "-", "-c", "copy", "-f", "null", "-"], stdin=f)
check("standard input", rc == 0 and "Input #0, nut, from 'pipe:'" in err, f"rc {rc}\n{err}")

err = case("debug_ts", ["-debug_ts", "-i", "stereo1.wav", "-c", "copy", "-f", "null", "-"], 0,
           regex=[r"^demuxer -> ist_index:0:0 type:audio pkt_pts:0 pkt_pts_time:0 ",
                  r"^demuxer\+tsfixup -> ist_index:0:0 type:audio pkt_pts:",
                  r"^demuxer\+vextra -> ist_index:0:0 type:audio pkt_pts:\d+ pkt_pts_time:\S+ "
                  r"pkt_dts:\d+ pkt_dts_time:\S+ duration:\d+ duration_time:\S+ off:0 "
                  r"off_time:0$"])

err = case("packet dump", ["-dump", "-hex", "-i", "stereo1.wav", "-c", "copy", "-f", "null", "-"],
           0, regex=[r"^stream #0:\n  keyframe=1\n  duration=\S+\n  dts=0\.000  pts=0\.000\n"
                     r"  size=\d+\n00000000  [0-9a-f]{2} "])
check("one dump per packet", err.count("stream #0:\n") == 8, err[-2000:])

start = time.monotonic()
case("-re paces reading", ["-re", "-i", "sine3.wav", "-c", "copy", "-f", "null", "-"], 0)
elapsed = time.monotonic() - start
# 3 s of input, less the 0.5 s initial burst and the last packet (0.128 s),
# is read at its own pace: at least 2.37 s however fast the program starts.
check("-re takes about the input's length", elapsed >= 2.3, f"{elapsed:.2f} s")

# --- Transport streams: discontinuities and damaged packets -------------------
make("a.ts", ["-f", "lavfi", "-i", "sine=d=2:r=48000", "-c:a", "mp2"])
make("b20.ts", ["-f", "lavfi", "-i", "sine=d=2:r=48000", "-c:a", "mp2", "-output_ts_offset", "25"])
make("b5.ts", ["-f", "lavfi", "-i", "sine=d=2:r=48000", "-c:a", "mp2", "-output_ts_offset", "6"])


def concat(name, parts):
    with open(path(name), "wb") as out:
        for p in parts:
            out.write(open(path(p), "rb").read())


concat("jump20.ts", ["a.ts", "b20.ts"])
concat("jump5.ts", ["a.ts", "b5.ts"])
concat("back.ts", ["a.ts", "a.ts"])
for name, warns in [("jump20.ts", True), ("jump5.ts", False), ("back.ts", True)]:
    err = case(f"discontinuity {name}", ["-i", name, "-c", "copy", "-f", "null", "-"], 0)
    check(f"discontinuity {name} warning", ("timestamp discontinuity (stream id=256): " in err)
          == warns, err)

ts = open(path("a.ts"), "rb").read()
packets = [ts[i:i + 188] for i in range(0, len(ts), 188)]
del packets[60]  # a lost transport packet: the demuxer flags the next one corrupt
with open(path("damaged.ts"), "wb") as out:
    out.write(b"".join(packets))
case("corrupt packet warns", ["-i", "damaged.ts", "-c", "copy", "-f", "null", "-"], 0,
     regex=[r"\[in#0/mpegts @ [^\]]+\] corrupt input packet in stream 0\n"])
case("corrupt packet with -xerror", ["-xerror", "-i", "damaged.ts", "-c", "copy", "-f", "null",
                                     "-"], 183, has=["corrupt input packet in stream 0\n"])

# --- Looping through a decoder: the decoders' end time continues the timeline
case("stream loop decoded", ["-stream_loop", "2", "-i", "stereo1.wav", "-c:a", "pcm_s16le",
                             "loopdec.wav"], 0)
check("stream loop decoded length", wav_frames("loopdec.wav") == 3 * one,
      f"{wav_frames('loopdec.wav')} frames, want {3 * one}")

# --- A stalled pipe under -re: one catch-up warning ---------------------------
raw = path("raw.s16")
with open(raw, "wb") as out:
    out.write(bytes(768000))  # 4 s of 48 kHz stereo s16
shell = (f"(head -c 192000 {raw}; sleep 1.5; tail -c +192001 {raw}) | {VEXTRA} -hide_banner "
         "-nostdin -re -probesize 32 -analyzeduration 0 -f s16le -ar 48000 -ac 2 -i - "
         "-c copy -f null -")
p = subprocess.run(["sh", "-c", shell], capture_output=True, text=True, timeout=60)
resumed = re.findall(r"Resumed reading at pts \d+\.\d{3} with rate 1\.050 after a lag of "
                     r"\d+\.\d{3}s\n", p.stderr)
check("stalled pipe", p.returncode == 0 and len(resumed) == 1, f"rc {p.returncode}\n{p.stderr}")

# --- Input bitstream filters ----------------------------------------------------
case("input bsf", ["-bsf:a", "null", "-v", "verbose", "-i", "stereo1.wav", "-c", "copy", "-f",
                   "null", "-"], 0, regex=[r"Total: \d+ packets"])

# --- A hardware method picks the decoder that has it ----------------------------
make("bf.mkv", ["-f", "lavfi", "-i", "testsrc=d=1:r=25:s=64x48", "-c:v", "mpeg4", "-bf", "2"])
rc, _, err = run(HIDE + ["-v", "verbose", "-hwaccel", "vaapi", "-i", "bf.mkv", "-c:v", "mpeg4",
                         "-f", "null", "-"])
check("hwaccel decoder choice",
      "Selecting decoder 'mpeg4' because of requested hwaccel method vaapi\n" in err, err)
check("hwaccel without a device fails", rc != 0, f"rc {rc}")

shutil.rmtree(TMP, ignore_errors=True)
if failures:
    print("\n".join(failures))
    print(f"{len(failures)} failed")
    sys.exit(1)
print("vextra input checks passed")
