#!/usr/bin/env python3
"""End-to-end runs of vextra's decoders and encoders on generated media.

Usage: codec_e2e.py <vextra> <dvbsub_fixture>

Every input comes from the lavfi sources, from the bitmap-subtitle writer or
from an earlier run of ours; results are read back with mkvinfo, mkvmerge and
mkvextract (outside readers) and python's own modules.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

VEXTRA = sys.argv[1]
DVB_FIXTURE = sys.argv[2]
T = tempfile.mkdtemp(prefix="vextra_codec_e2e_")
FAILS = []


def run(*args, env=None, cwd=None):
    p = subprocess.run([VEXTRA, "-nostdin", "-hide_banner", "-y"] + list(args),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                       cwd=cwd or T, timeout=120)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def check(name, cond, detail=""):
    if not cond:
        FAILS.append(name)
        print("FAIL:", name, detail[-3000:] if detail else "")
    else:
        print("ok:", name)


def path(name):
    return os.path.join(T, name)


def mkv_frames(fname):
    """(track, seconds, is_key) of every frame, from mkvinfo's summary."""
    out = subprocess.run(["mkvinfo", "-s", fname], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT).stdout.decode("utf-8", "replace")
    frames = []
    for line in out.splitlines():
        m = re.match(r"^(\w) frame, track (\d+), timestamps? (?:(\d+):(\d+):([\d.]+)|([\d.]+))", line)
        if not m:
            continue
        if m.group(3) is not None:
            t = int(m.group(3)) * 3600 + int(m.group(4)) * 60 + float(m.group(5))
        else:
            t = float(m.group(6))
        frames.append((int(m.group(2)), t, m.group(1) == "I"))
    return frames


def mkvmerge_tracks(fname):
    out = subprocess.run(["mkvmerge", "-J", fname], stdout=subprocess.PIPE).stdout
    try:
        return json.loads(out).get("tracks", [])
    except ValueError:
        return []


# --- Is the road there at all? -------------------------------------------------
rc, err = run("-f", "lavfi", "-i", "testsrc=d=0.2:r=25", "-c:v", "mpeg4", "-f", "null", "-")
check("a plain transcode to the null muxer exits 0", rc == 0, err[-1500:])

# --- The main road: video and audio transcode --------------------------------
rc, err = run("-v", "verbose", "-f", "lavfi", "-i", "testsrc2=d=2", "-f", "lavfi", "-i", "sine=d=2",
              "-c:v", "libx264", "-c:a", "aac", path("out.mp4"))
check("transcode h264+aac exits 0", rc == 0, err)
tracks = mkvmerge_tracks(path("out.mp4"))
codecs = sorted(t.get("codec", "") for t in tracks)
check("mp4 read back: one AVC and one AAC track",
      len(tracks) == 2 and any("AVC" in c or "H.264" in c for c in codecs) and any("AAC" in c for c in codecs),
      str(tracks))
check("decoder EOF lines", "Decoder thread received EOF packet" in err and "Decoder returned EOF, finishing" in err, err)
check("encoder EOF line", "Encoder thread received EOF" in err, err)

# --- -debug_ts line of the decoder --------------------------------------------
rc, err = run("-f", "lavfi", "-i", "testsrc=d=0.2:r=25", "-c:v", "mpeg4", path("src.mkv"))
check("mpeg4 source made", rc == 0, err)
rc, err = run("-debug_ts", "-i", path("src.mkv"), "-f", "null", "-")
check("decoder debug_ts line", re.search(r"decoder -> pts:0 pts_time:0 .*keyframe:1 frame_type:1 time_base:", err) is not None, err)

# --- Hardware choice on a machine without devices ----------------------------------
rc, err = run("-hwaccel", "auto", "-i", path("src.mkv"), "-f", "null", "-")
check("auto hwaccel falls back to software", rc == 0 and "Auto hwaccel disabled: no device found." in err, err)
rc, err = run("-hwaccel", "vaapi", "-i", path("src.mkv"), "-f", "null", "-")
check("generic hwaccel without a device fails",
      rc != 0 and "No device available for decoder: device type vaapi needed for codec mpeg4." in err
      and "Hardware device setup failed for decoder: " in err, err)

# --- Forced key frames ----------------------------------------------------------
rc, err = run("-f", "lavfi", "-i", "testsrc=d=12:r=25:s=160x120", "-c:v", "mpeg4", "-g", "1000",
              "-force_key_frames", "0,5,10", path("kf.mkv"))
keys = [round(t, 2) for (_, t, k) in mkv_frames(path("kf.mkv")) if k]
check("key frames exactly at 0, 5 and 10 s", rc == 0 and keys == [0.0, 5.0, 10.0], str(keys) + err)

rc, err = run("-v", "trace", "-f", "lavfi", "-i", "testsrc=d=6:r=25:s=160x120", "-c:v", "mpeg4", "-g", "1000",
              "-force_key_frames", "expr:gte(t,n_forced*2)", path("kfe.mkv"))
keys = [round(t, 2) for (_, t, k) in mkv_frames(path("kfe.mkv")) if k]
check("expression forces a key every 2 s", rc == 0 and keys == [0.0, 2.0, 4.0], str(keys))
first = [l for l in err.splitlines() if "force_key_frame:" in l][:1]
check("first trace line of the expression",
      first and first[0].endswith("force_key_frame: n:0.000000 n_forced:0.000000 prev_forced_n:nan "
                                  "t:0.000000 prev_forced_t:nan -> res:1.000000"), str(first))

# --- Output -r: timestamps 100 ms apart ------------------------------------------
rc, err = run("-i", path("src.mkv"), "-r", "10", "-c:v", "mpeg4", path("r10.mkv"))
ts = [t for (_, t, _) in mkv_frames(path("r10.mkv"))]
check("-r 10 gives frames 100 ms apart",
      rc == 0 and len(ts) >= 2 and all(abs((b - a) - 0.1) < 1e-6 for a, b in zip(ts, ts[1:])), str(ts) + err)

# --- Encoder open failures and warnings -------------------------------------------
# A graph that never outputs a frame still sends the encoder its parameters,
# so the encoder opens and the output is merely empty.
rc, err = run("-f", "lavfi", "-i", "sine=d=1", "-af", "atrim=start=100", path("o.wav"))
check("graph without frames: the encoder still opens, the output is empty",
      rc == 0 and "Could not open encoder before EOF" not in err and "Output file is empty" in err
      and os.path.exists(path("o.wav")), f"rc={rc} " + err)
rc, err = run("-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", "-b:a", "128", path("o.m4a"))
check("low bit-rate warning",
      "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s" in err, err)

# --- -vstats ------------------------------------------------------------------------
vre = re.compile(r"^out= +0 st= +0 frame= +\d+ q= +\S+ f_size= +\d+ s_size= +\d+KiB time= \S+ "
                 r"br= +\S+kbits/s avg_br= +\S+kbits/s type= [IPB]$")
rc, err = run("-f", "lavfi", "-i", "testsrc=d=2:r=25", "-c:v", "mpeg4", "-vstats_file", path("v.log"), path("v.mkv"))
lines = open(path("v.log")).read().splitlines() if os.path.exists(path("v.log")) else []
check("-vstats: 50 version-2 lines", rc == 0 and len(lines) == 50 and all(vre.match(l) for l in lines),
      "\n".join(lines[:3]) + err)
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1:r=25", "-c:v", "mpeg4", "-vstats_file", path("v1.log"),
              "-vstats_version", "1", "-f", "null", "-")
lines = open(path("v1.log")).read().splitlines() if os.path.exists(path("v1.log")) else []
check("-vstats_version 1 lines start 'frame= '", rc == 0 and lines and all(l.startswith("frame= ") for l in lines),
      "\n".join(lines[:3]))
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1:r=25", "-c:v", "mpeg4", "-vstats_file", path("vv.log"),
              "-f", "null", "-", "-c:v", "mpeg4", "-s", "64x48", "-f", "null", "-")
lines = open(path("vv.log")).read().splitlines() if os.path.exists(path("vv.log")) else []
vre2 = re.compile(r"^out= +[01] st= +0 frame= +\d+ q= .* type= [IPB]$")
check("two outputs share -vstats without broken lines",
      rc == 0 and len(lines) == 50 and all(vre2.match(l) for l in lines), "\n".join(lines[:4]) + err)

# --- -stats_enc_post ------------------------------------------------------------------
rc, err = run("-f", "lavfi", "-i", "testsrc=r=25:d=1", "-c:v", "mpeg4", "-stats_enc_post", path("s.txt"),
              "-stats_enc_post_fmt", "{fidx} {sidx} {n} {key}", "-f", "null", "-")
lines = open(path("s.txt")).read().splitlines() if os.path.exists(path("s.txt")) else []
check("-stats_enc_post: 25 lines, first '0 0 0 K'", rc == 0 and len(lines) == 25 and lines[0] == "0 0 0 K",
      str(lines[:3]) + err)
rc, err = run("-f", "lavfi", "-i", "testsrc=r=25:d=1", "-c:v", "mpeg4", "-stats_enc_pre", path("pre.txt"),
              "-f", "null", "-")
lines = open(path("pre.txt")).read().splitlines() if os.path.exists(path("pre.txt")) else []
check("-stats_enc_pre default template", rc == 0 and len(lines) == 25 and lines[0] == "0 0 0 0"
      and lines[1] == "0 0 1 0.04", str(lines[:3]))

# --- Frame-rate mode, -q, -enc_time_base, -aspect -------------------------------------
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "mpeg4", "-r", "30", "-fps_mode", "vfr", "-f", "null", "-")
check("-r with -fps_mode vfr is contradictory", rc == 234 and
      "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory." in err, err)
# (one encoder thread: the library's slice threads race among themselves in
# fixed-quality mode, which a race-checking build would report)
rc, err = run("-f", "lavfi", "-i", "testsrc=r=25:d=1", "-c:v", "mpeg4", "-q:v", "5", "-threads", "1",
              "-vstats_file", path("q.log"), "-f", "null", "-")
lines = open(path("q.log")).read().splitlines() if os.path.exists(path("q.log")) else []
check("-q:v 5 encodes at fixed quality 5", rc == 0 and len(lines) == 25 and all(" q= 5.0 " in l for l in lines),
      "\n".join(lines[:2]) + err)
rc, err = run("-f", "lavfi", "-i", "testsrc=r=25:d=1", "-c:v", "mpeg4", "-enc_time_base", "1:1000",
              "-stats_enc_post", path("tb.txt"), "-stats_enc_post_fmt", "{tb} {pts}", "-f", "null", "-")
lines = open(path("tb.txt")).read().splitlines() if os.path.exists(path("tb.txt")) else []
check("-enc_time_base 1:1000 reaches the encoder", rc == 0 and lines[:3] == ["1/1000 0", "1/1000 40", "1/1000 80"],
      str(lines[:3]) + err)
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "mpeg4", "-enc_time_base", "1:0", "-f", "null", "-")
check("invalid -enc_time_base", rc == 234 and "Invalid time base: 1:0" in err, err)
rc, err = run("-f", "lavfi", "-i", "testsrc=r=25:d=1", "-c:v", "mpeg4", "-aspect", "16:9", path("asp.mkv"))
dims = [t["properties"].get("display_dimensions", "") for t in mkvmerge_tracks(path("asp.mkv"))]
ratio = None
if dims and "x" in dims[0]:
    w, h = dims[0].split("x")
    ratio = int(w) / int(h)
check("-aspect 16:9 gives a 16:9 display", rc == 0 and ratio is not None and abs(ratio - 16 / 9) < 0.01, str(dims))

# --- Pixel formats -----------------------------------------------------------------------
rc, err = run("-v", "verbose", "-f", "lavfi", "-i", "testsrc=d=0.1", "-c:v", "png", "-pix_fmt", "gray16",
              "-frames:v", "1", path("g.png"))
check("Mapping pixel format gray16->gray16be", rc == 0 and "Mapping pixel format gray16->gray16be" in err, err)
rc, err = run("-f", "lavfi", "-i", "testsrc=d=0.1", "-c:v", "png", "-pix_fmt", "gray16le", "-frames:v", "1",
              path("g2.png"))
check("auto-selecting gray16be for gray16le",
      "Incompatible pixel format 'gray16le' for codec 'png', auto-selecting format 'gray16be'" in err, err)

# --- Two-pass log files --------------------------------------------------------------------
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "mpeg4", "-pass", "1", "-f", "null", "-")
log = path("vextra2pass-0.log")
check("pass 1 writes a non-empty vextra2pass-0.log", rc == 0 and os.path.exists(log) and os.path.getsize(log) > 0, err)
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "mpeg4", "-pass", "2", path("p2.avi"))
check("pass 2 exits 0", rc == 0, err)
if os.path.exists(log):
    os.remove(log)
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "mpeg4", "-pass", "2", path("p3.avi"))
check("missing pass log", rc != 0 and "Error reading log file 'vextra2pass-0.log' for pass-2 encoding" in err, err)

# The library encoders keep their own statistics files under the same name.
# libx265 itself leaks its parsed parameter strings; a leak-checking build is
# told so (the setting means nothing to other builds).
supp = path("lsan.supp")
open(supp, "w").write("leak:libx265.so\n")
lsan_env = dict(os.environ, LSAN_OPTIONS=f"suppressions={supp}")
for enc in ("libx264", "libx265"):
    for f in os.listdir(T):
        if f.startswith("vextra2pass"):
            os.remove(path(f))
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=1:s=160x120", "-c:v", enc, "-b:v", "100k", "-pass", "1",
                  "-f", "null", "-", env=lsan_env)
    ok1 = rc == 0 and os.path.exists(log) and os.path.getsize(log) > 0
    rc, err2 = run("-f", "lavfi", "-i", "testsrc=d=1:s=160x120", "-c:v", enc, "-b:v", "100k", "-pass", "2",
                   path(f"p2_{enc}.mkv"), env=lsan_env)
    n = len(mkv_frames(path(f"p2_{enc}.mkv")))
    check(f"{enc} two-pass through its own statistics file", ok1 and rc == 0 and n == 25, err + err2)

# --- Matrices: a zero gives a clear error, no crash ------------------------------------------
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "mpeg4", "-intra_matrix", ",".join(["0"] * 64),
              "-f", "null", "-")
check("zero matrix coefficient: error 234", rc == 234 and 'Syntax error in matrix' in err, f"rc={rc} " + err)

# --- Presets, tag and encoder metadata -----------------------------------------------------
home = path("home")
os.makedirs(os.path.join(home, ".kopral"), exist_ok=True)
open(os.path.join(home, ".kopral", "mpeg4-p.avpreset"), "w").write("b=200k\n")
open(os.path.join(home, ".kopral", "p.avpreset"), "w").write("garbage\n")
env = dict(os.environ, HOME=home)
env.pop("KOPRAL_DATADIR", None)
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "mpeg4", "-pre", "p", "-f", "null", "-", env=env)
check("encoder-specific preset used", rc == 0, err)
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "libx264", "-pre", "p", "-f", "null", "-", env=env)
check("plain preset with a bad line fails", rc != 0 and "Invalid line found in the preset file." in err
      and "Preset p specified, but could not be opened." in err, err)
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "mpeg4", "-tag:v", "XVID", path("x.avi"))
ftype = subprocess.run(["file", path("x.avi")], stdout=subprocess.PIPE).stdout.decode()
check("-tag:v XVID in the avi", rc == 0 and "XviD" in ftype, ftype + err)
data = open(path("v.mkv"), "rb").read() if os.path.exists(path("v.mkv")) else b""
check("encoder tag 'Lavc59.37.100 mpeg4'", b"Lavc59.37.100 mpeg4" in data)
for flag in (["-bitexact"], ["-flags", "+bitexact"]):
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=0.2", "-c:v", "mpeg4", *flag, path("be.mkv"))
    data = open(path("be.mkv"), "rb").read() if os.path.exists(path("be.mkv")) else b""
    check(f"bit-exact encoder tag with {' '.join(flag)}", rc == 0 and b"Lavc mpeg4" in data
          and b"Lavc59.37.100 mpeg4" not in data, err)

# --- Decode error rate --------------------------------------------------------------------
rc, err = run("-f", "lavfi", "-i", "testsrc=d=2:r=25", "-c:v", "mpeg4", "-f", "m4v", path("clean.m4v"))
if rc == 0:
    raw = bytearray(open(path("clean.m4v"), "rb").read())
    # damage the frame payloads, keep the headers at the start
    for i in range(200, len(raw), 97):
        raw[i] ^= 0x5A
    open(path("damaged.m4v"), "wb").write(bytes(raw))
    rc, err = run("-max_error_rate", "0", "-i", path("damaged.m4v"), "-f", "null", "-")
    check("error rate above 0 exits 69", rc == 69 and re.search(r"Decode error rate \S+ exceeds maximum 0", err),
          f"rc={rc} " + err[-800:])
    rc, err = run("-max_error_rate", "1", "-i", path("damaged.m4v"), "-f", "null", "-")
    check("-max_error_rate 1 exits 0", rc == 0, f"rc={rc} " + err[-800:])
else:
    check("m4v source made", False, err)

# --- Multiview -------------------------------------------------------------------------
rc, err = run("-i", path("src.mkv"), "-map", "0:v:0:vidx:1", "-c:v", "mpeg4", "-f", "null", "-")
check("view index 1 fails with the multiview error",
      rc != 0 and "Multiview decoding requested, but decoder 'mpeg4' does not support it" in err, err)
rc, err = run("-i", path("src.mkv"), "-map", "0:v:0:vidx:0", "-c:v", "mpeg4", "-f", "null", "-")
check("view index 0 decodes", rc == 0, err)

# --- Loopback decoders -------------------------------------------------------------------
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1:r=25", "-c:v", "mpeg4", path("lb1.mkv"), "-dec", "5:0")
check("invalid output file index", rc == 234 and "Invalid output file index '5' in 5:0" in err, err)
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1:r=25", "-c:v", "copy", path("lbc.mkv"), "-dec", "0:0")
check("stream copy has no encoder", rc == 234 and "Output stream 0:0 has no encoder" in err, err)
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1:r=25", "-c:v", "mpeg4", path("lb2.mkv"), "-c", "nosuch",
              "-dec", "0:0")
check("no such decoder", rc != 0 and "No such decoder: nosuch" in err, err)
rc, err = run("-f", "lavfi", "-i", "testsrc=d=1:r=25", "-c:v", "mpeg4", path("lb3.mkv"), "-dec", "0:0",
              "-filter_complex", "[dec:0]null[v]", "-map", "[v]", "-c:v", "mpeg4", path("lb4.mkv"))
n3 = len(mkv_frames(path("lb3.mkv")))
n4 = len(mkv_frames(path("lb4.mkv")))
check("loopback output has the same frame count", rc == 0 and n3 == n4 == 25, f"{n3} {n4} " + err)

# --- Subtitles ----------------------------------------------------------------------------
open(path("subs.srt"), "w").write(
    "1\n00:00:01,000 --> 00:00:06,000\nfirst\n\n2\n00:00:03,000 --> 00:00:04,000\nsecond\n\n")
rc, err = run("-fix_sub_duration", "-i", path("subs.srt"), path("o.srt"))
text = open(path("o.srt")).read() if os.path.exists(path("o.srt")) else ""
check("fix_sub_duration cuts the first cue", rc == 0 and "00:00:01,000 --> 00:00:03,000" in text, text + err)
open(path("eq.srt"), "w").write(
    "1\n00:00:01,000 --> 00:00:06,000\nfirst\n\n2\n00:00:01,000 --> 00:00:02,000\nsecond\n\n"
    "3\n00:00:04,000 --> 00:00:05,000\nthird\n\n")
rc, err = run("-v", "debug", "-fix_sub_duration", "-i", path("eq.srt"), path("eq_out.srt"))
text = open(path("eq_out.srt")).read() if os.path.exists(path("eq_out.srt")) else ""
check("equal starts drop the first", rc == 0 and "first" not in text and "second" in text
      and "Subtitle duration reduced from 5000 to 0, dropping it" in err, text + err[-1500:])
rc, err = run("-i", path("subs.srt"), "-c:s", "ass", path("o.ass"))
text = open(path("o.ass")).read() if os.path.exists(path("o.ass")) else ""
check("srt to ass: two Dialogue lines", rc == 0 and text.count("Dialogue:") == 2, text + err)

# --- Subtitle heartbeats: a long cue is cut at every key frame of the video ------
# The cue is held by -fix_sub_duration until the next one arrives; each key
# frame the video's muxer writes (one a second) ends the held cue there and
# starts a copy of it. The file interleaves both streams, so the decoder still
# holds the cue when the first key frames are written.
open(path("long.srt"), "w").write("1\n00:00:00,500 --> 00:00:07,500\nlong cue\n\n"
                                  "2\n00:00:08,600 --> 00:00:08,900\nnext\n\n")
rc, err = run("-f", "lavfi", "-i", "testsrc=d=10:r=25:s=160x120", "-i", path("long.srt"),
              "-map", "0:v", "-map", "1:s", "-c:v", "mpeg4", "-g", "250", "-c:s", "srt", path("hb_in.mkv"))
rc, err = run("-fix_sub_duration", "-i", path("hb_in.mkv"), "-map", "0:v", "-map", "0:s", "-c:v", "mpeg4",
              "-g", "25", "-fix_sub_duration_heartbeat:v", "-c:s", "srt", path("hb.mkv"))
subprocess.run(["mkvextract", path("hb.mkv"), "tracks", "1:" + path("hb.srt")], stdout=subprocess.PIPE)
text = open(path("hb.srt"), encoding="utf-8-sig").read() if os.path.exists(path("hb.srt")) else ""


def srt_cues(text):
    def sec(t):
        h, m, rest = t.split(":")
        return int(h) * 3600 + int(m) * 60 + float(rest.replace(",", "."))
    return [(sec(a), sec(b), body.strip()) for a, b, body in
            re.findall(r"(\d+:\d+:\d+,\d+) --> (\d+:\d+:\d+,\d+)\n(.*?)(?:\n\n|\Z)", text, re.S)]


cues = srt_cues(text)
pieces = [c for c in cues if c[2] == "long cue"]
check("heartbeat: the long cue is cut at key frames into pieces that join up",
      rc == 0 and len(pieces) >= 2 and pieces[0][0] == 0.5 and pieces[0][1] == 1.0
      and all(pieces[i][1] == pieces[i + 1][0] for i in range(len(pieces) - 1))
      and all(p[1] == int(p[1]) for p in pieces[:-1]), text + err[-1500:])
check("heartbeat: the last piece ends where the cue ended",
      len(pieces) > 0 and pieces[-1][1] == 7.5, text)

# --- Bitmap subtitles: two packets per cue, the second at its end -----------------
subprocess.run([DVB_FIXTURE, path("dvb.ts")], check=True)
rc, err = run("-i", path("dvb.ts"), "-map", "0:s", "-c:s", "dvbsub", path("dvb_out.ts"), "-debug_ts")
times = [float(m.group(1)) for m in re.finditer(r"muxer <- pts:\S+ pts_time:(\S+) ", err)]
check("DVB: two packets per cue, the second at the cue's end",
      rc == 0 and len(times) == 4 and all(abs((times[i + 1] - times[i]) - 1.0) < 0.01 for i in (0, 2))
      and abs(times[2] - times[0] - 2.0) < 0.01, str(times) + err[-1500:])

# --- Bitmap subtitles drawn onto video through a graph ---------------------------
# The writer's last cue is shown for the stream's 30 s page time-out (cleared by
# an empty page a second later), far past the 5 s of video: the picture still
# ends where the video ends. The cue's corner (x 100, y 400) is cut out in grey
# so python can read every pixel of every frame.
graph = "[0:v][1:s]overlay,split[v][c];[c]crop=64:32:84:392,format=gray[g]"
rc, err = run("-f", "lavfi", "-i", "color=c=blue:s=720x576:r=10:d=5", "-i", path("dvb.ts"),
              "-filter_complex", graph, "-map", "[v]", "-c:v", "mpeg4", path("s2v.mkv"),
              "-map", "[g]", "-f", "rawvideo", path("s2v.gray"))
check("sub2video overlay exits 0", rc == 0, err[-1500:])
frames = [t for track, t, _ in mkv_frames(path("s2v.mkv")) if track == 1]
check("sub2video: the video keeps its 50 frames and ends at 4.9 s",
      len(frames) == 50 and abs(max(frames or [0]) - 4.9) < 0.001, str(frames[-5:]))
info = json.loads(subprocess.run(["mkvmerge", "-J", path("s2v.mkv")], stdout=subprocess.PIPE).stdout)
dur = info.get("container", {}).get("properties", {}).get("duration", 0) / 1e9
check("sub2video: the file lasts as long as its video", abs(dur - 5.0) < 0.05, f"{dur} s")
raw = open(path("s2v.gray"), "rb").read() if os.path.exists(path("s2v.gray")) else b""
size = 64 * 32
pics = [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]
shown = [i for i, pic in enumerate(pics) if pic != pics[0]]
check("sub2video: both cues drawn for a second each, nothing after them",
      len(pics) == 50 and shown == list(range(1, 10)) + list(range(20, 30)), f"{len(pics)} {shown}")

shutil.rmtree(T, ignore_errors=True)
if FAILS:
    print(f"{len(FAILS)} check(s) failed:", ", ".join(FAILS))
    sys.exit(1)
print("all checks passed")
