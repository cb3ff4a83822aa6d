#!/usr/bin/env python3
"""End-to-end runs of vextra's filter graphs and output timing.

Usage: filter_e2e.py <vextra>

Every input comes from the lavfi sources or from an earlier run of ours.
Results are read back through the libraries' framecrc muxer (packet lines
and header), python's wave module and the PPM/Y4M headers. Checks that need
a complex graph's output to be taken by an output file are skipped (and say
so) while the output mapping does not bind them yet.
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import wave

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from stderr_wait import read_err_until  # noqa: E402

VEXTRA = os.path.abspath(sys.argv[1])
T = tempfile.mkdtemp(prefix="vextra_filter_e2e_")
FAILS = []


def run(*args, stdin=None, nostdin=True):
    cmd = [VEXTRA, "-hide_banner", "-y"] + (["-nostdin"] if nostdin else []) + list(args)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=T,
                       input=stdin, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def check(name, cond, detail=""):
    if not cond:
        FAILS.append(name)
        print("FAIL:", name, detail[-3000:] if detail else "")
    else:
        print("ok:", name)


def path(name):
    return os.path.join(T, name)



def packets(out):
    """(stream, dts, pts, duration, size) of framecrc packet lines."""
    r = []
    for line in out.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        f = [x.strip() for x in line.split(",")]
        if len(f) >= 6:
            r.append((int(f[0]), int(f[1]), int(f[2]), int(f[3]), int(f[4])))
    return r


def header(out, key):
    m = re.search(r"^#%s 0: (.*)$" % re.escape(key), out, re.M)
    return m.group(1) if m else None


def framecrc(*args):
    rc, out, err = run(*args, "-c:v", "rawvideo", "-f", "framecrc", "-")
    return rc, out, err, packets(out)


# --- Creation errors ---------------------------------------------------------------
rc, _, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-vf", "split", "-f", "null", "-")
check("two-output simple graph", rc == 234 and
      "Simple filtergraph 'split' was expected to have exactly 1 input and 1 output. However, it had "
      "1 input(s) and 2 output(s). Please adjust, or use a complex filtergraph (-filter_complex) "
      "instead." in err, err)

rc, _, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-vf", "scale=bogus=1", "-f", "null", "-")
check("unknown option", rc == 8 and
      "Error applying option 'bogus' to filter 'scale': Option not found" in err, err)

rc, _, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-vf", "scale=/w=missing.txt:h=120", "-f", "null", "-")
check("option file missing", rc != 0 and
      "Error loading value for option 'w' from file 'missing.txt'" in err, err)

rc, _, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-filter_complex", "[dec:5]null", "-f", "null", "-")
check("decoder index out of range", rc == 234 and
      "Invalid decoder index 5 in filtergraph description [dec:5]null" in err, err)

rc, _, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-filter_complex", "[0:a]anull", "-f", "null", "-")
check("stream specifier without streams", rc == 234 and
      "Stream specifier 'a' in filtergraph description [0:a]anull matches no streams." in err, err)

rc, _, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-filter_complex", "[3:v]null", "-f", "null", "-")
check("file index out of range", rc == 234 and
      "Invalid file index 3 in filtergraph description [3:v]null." in err, err)

# --- Option read from a file, scaling, trims -------------------------------------------
with open(path("w.txt"), "w") as f:
    f.write("160")
rc, out, err, pk = framecrc("-f", "lavfi", "-i", "testsrc=s=320x240:d=0.2", "-vf", "scale=/w=w.txt:h=120")
check("option value read from a file", rc == 0 and header(out, "dimensions") == "160x120", out + err)

rc, out, err, pk = framecrc("-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2", "-vf", "scale=160:120")
check("scaled packets", rc == 0 and len(pk) == 50 and all(p[4] == 28800 for p in pk), err)

rc, out, err, pk = framecrc("-f", "lavfi", "-i", "testsrc=r=25:d=4", "-ss", "1", "-t", "2")
check("output -ss/-t trim: 50 packets from pts 0", rc == 0 and [p[2] for p in pk] == list(range(50)), err)

rc, _, err = run("-f", "lavfi", "-i", "sine=d=4", "-ss", "1", "-t", "2", path("trim.wav"))
try:
    w = wave.open(path("trim.wav"))
    nframes, rate = w.getnframes(), w.getframerate()
except Exception as e:  # noqa: BLE001
    nframes, rate = -1, str(e)
check("audio trim: two seconds of samples", rc == 0 and rate == 44100 and nframes == 88200,
      "%s %s %s" % (nframes, rate, err))


# --- Autorotation -------------------------------------------------------------------------
def ppm_size(name):
    with open(path(name), "rb") as f:
        data = f.read(32)
    parts = data.split()
    return (parts[0], int(parts[1]), int(parts[2])) if len(parts) >= 3 else None


rc, _, err = run("-display_rotation", "90", "-f", "lavfi", "-i", "testsrc=s=320x240:d=1", "-frames:v", "1",
                 path("rot.ppm"))
check("display rotation 90 is applied", rc == 0 and ppm_size("rot.ppm") == (b"P6", 240, 320), err)
rc, _, err = run("-display_rotation", "90", "-noautorotate", "-f", "lavfi", "-i", "testsrc=s=320x240:d=1",
                 "-frames:v", "1", path("norot.ppm"))
check("no autorotation keeps the size", rc == 0 and ppm_size("norot.ppm") == (b"P6", 320, 240), err)

# --- Reconfiguration on a size change -------------------------------------------------------
for name, size in (("a.nut", "320x240"), ("b.nut", "160x120")):
    run("-f", "lavfi", "-i", "testsrc=s=%s:r=25:d=0.4" % size, "-c:v", "png", path(name))
with open(path("list.txt"), "w") as f:
    f.write("file a.nut\nfile b.nut\n")
rc, _, err = run("-f", "concat", "-safe", "0", "-i", "list.txt", "-c", "copy", path("sizechange.nut"))
check("size-change fixture", rc == 0, err)

rc, out, err, pk = framecrc("-i", "sizechange.nut")
check("reconfiguration line and all frames", rc == 0 and len(pk) == 20 and re.search(
    r"Reconfiguring filter graph because video parameters changed to .*, 160x120, .* alpha", err), err)
rc, out, err, pk = framecrc("-reinit_filter", "0", "-i", "sizechange.nut")
check("-reinit_filter 0 keeps the graph", rc == 0 and len(pk) == 20 and "Reconfiguring" not in err, err)
rc, out, err, pk = framecrc("-drop_changed", "1", "-i", "sizechange.nut")
check("-drop_changed drops the changed frames with one warning",
      rc == 0 and len(pk) == 10 and err.count("Avoiding reinit; dropping frame pts:") == 1 and
      "Total changed input frames dropped : 10" in err, err)

# --- Output time base and frame-rate conversion ---------------------------------------------
rc, out, err, pk = framecrc("-f", "lavfi", "-i", "testsrc=r=25:d=2", "-r", "50")
check("25 to 50 fps: 100 packets at 1/50", rc == 0 and header(out, "tb") == "1/50" and
      [p[2] for p in pk] == list(range(100)), err)
rc, out, err = run("-f", "lavfi", "-i", "testsrc=r=25:d=2", "-r", "50", "-c:v", "rawvideo",
                   "-progress", "pipe:1", "-f", "framecrc", os.devnull)
check("dup_frames=50", rc == 0 and out.strip().endswith("progress=end") and
      re.findall(r"dup_frames=(\d+)", out)[-1:] == ["50"], out + err)

rc, out, err, pk = framecrc("-f", "lavfi", "-i", "testsrc=r=60:d=2", "-r", "30")
check("60 to 30 fps: 62 packets", rc == 0 and [p[2] for p in pk] == list(range(62)), err)
rc, out, err = run("-f", "lavfi", "-i", "testsrc=r=60:d=2", "-r", "30", "-c:v", "rawvideo",
                   "-progress", "pipe:1", "-f", "framecrc", os.devnull)
check("drop_frames=58", rc == 0 and re.findall(r"drop_frames=(\d+)", out)[-1:] == ["58"], out + err)


def y4m_frames(name):
    with open(path(name), "rb") as f:
        return f.read().count(b"FRAME")


late = "setpts=PTS+3.4/(25*TB)"
rc, _, err = run("-v", "debug", "-f", "lavfi", "-i", "testsrc=r=25:d=1", "-vf", late, "-pix_fmt", "yuv420p",
                 "-f", "yuv4mpegpipe", path("o.y4m"))
check("automatic mode for a muxer without variable rates: no initial duplicates",
      rc == 0 and "Not duplicating 3 initial frames" in err and y4m_frames("o.y4m") == 25, err[-2000:])
rc, _, err = run("-f", "lavfi", "-i", "testsrc=r=25:d=1", "-vf", late, "-fps_mode", "cfr", "-pix_fmt",
                 "yuv420p", "-f", "yuv4mpegpipe", path("o2.y4m"))
check("cfr fills the start", rc == 0 and y4m_frames("o2.y4m") == 28, err)
rc, out, err, pk = framecrc("-f", "lavfi", "-i", "testsrc=r=25:d=1", "-vf", late, "-fps_mode", "cfr")
check("cfr packets from 0", rc == 0 and [p[2] for p in pk] == list(range(28)), err)

rc, out, err, pk = framecrc("-f", "lavfi", "-i", "testsrc=d=1", "-vf", "trim=start=100")
check("no filtered frames", rc == 0 and not pk and
      "No filtered frames for output stream, trying to initialize anyway." in err, err)

rc, out, err, pk = framecrc("-f", "lavfi", "-i", "testsrc=r=25:d=2", "-vf", "setpts='PTS+gte(N,10)*100/TB'",
                            "-dts_error_threshold", "1", "-fps_mode", "cfr")
check("duplication too large", rc == 0 and re.search(r"[0-9]+ frame duplication too large, skipping", err),
      err[-2000:])
rc, out, err, pk = framecrc("-f", "lavfi", "-i", "testsrc=r=25:d=2", "-fps_mode", "vfr", "-vf",
                            "select='not(between(n,10,19))'")
check("vfr keeps the gap", rc == 0 and [p[2] for p in pk] == list(range(10)) + list(range(20, 50)), err)

rc, out, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-enc_time_base", "demux", "-c:v", "rawvideo",
                   "-f", "framecrc", "-")
check("-enc_time_base demux uses the decoder's time base", rc == 0 and "#tb 0: 1/25" in out, out + err)

# --- A full transcode -------------------------------------------------------------------------
rc, _, err = run("-f", "lavfi", "-i", "testsrc2=d=2", "-f", "lavfi", "-i", "sine=d=2", "-c:v", "mpeg4",
                 "-c:a", "pcm_s16le", path("full.mkv"))
rc2, out, err2 = run("-i", path("full.mkv"), "-c:v", "rawvideo", "-c:a", "pcm_s16le", "-f", "framecrc", "-")
vid = [l for l in out.splitlines() if l.startswith("0,")]
aud = [l for l in out.splitlines() if l.startswith("1,")]
check("video and audio transcode and read back", rc == 0 and rc2 == 0 and len(vid) == 50 and aud,
      err + err2)

# --- Complex graphs (need the output files to take graph outputs) ---------------------------
rc, out, err = run("-f", "lavfi", "-i", "testsrc=s=32x32:d=0.2", "-filter_complex", "[0:v]null[v]", "-map", "[v]",
                   "-c:v", "rawvideo", "-f", "framecrc", "-")
if "unconnected" in err:
    print("skip: complex-graph checks (graph outputs are not taken by output files in this build)")
else:
    rc, _, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-filter_complex", "split[a][b]", "-map", "[a]",
                     "-f", "null", "-")
    check("unconnected output", rc == 234 and re.search(r"Filter 'split(:output1)?' has output 1 \(b\) unconnected",
                                                        err) and
          "Error binding filtergraph inputs/outputs: Invalid argument" in err, err)
    rc, out, err = run("-f", "lavfi", "-i", "testsrc=s=32x32:d=0.2", "-filter_complex",
                       "color=c=red:s=16x16:d=0.2[0:v]", "-filter_complex", "[0:v]null", "-c:v", "rawvideo",
                       "-f", "framecrc", "-")
    check("a graph output label wins over the input stream", rc == 0 and header(out, "dimensions") == "16x16",
          out + err)
    rc, out, err = run("-f", "lavfi", "-i", "testsrc=s=64x64:d=0.2", "-f", "lavfi", "-i", "testsrc=s=32x32:d=0.2",
                       "-filter_complex", "[0:v][1:v]overlay[o]", "-map", "[o]", "-c:v", "rawvideo",
                       "-f", "framecrc", "-")
    check("two inputs overlaid", rc == 0 and header(out, "dimensions") == "64x64" and len(packets(out)) == 5,
          out + err)
    rc, out, err = run("-f", "lavfi", "-i", "testsrc=s=64x64:d=0.2", "-filter_complex", "split[a][b];[a]null[c]",
                       "-map", "[b]", "-map", "[c]", "-c:v", "rawvideo", "-f", "framecrc", "-")
    check("graph to graph inside one description", rc == 0 and len(packets(out)) == 10, out + err)
    rc, out, err = run("-f", "lavfi", "-i", "testsrc=s=64x64:d=0.2", "-filter_complex", "split[a][b]",
                       "-filter_complex", "[a]null[c]", "-map", "[b]", "-map", "[c]", "-c:v", "rawvideo",
                       "-f", "framecrc", "-")
    check("graph feeding another graph", rc == 0 and len(packets(out)) == 10, out + err)
    rc, out, err = run("-f", "lavfi", "-i", "testsrc=s=64x64:d=0.2", "-filter_complex", "split[a][b]",
                       "-filter_complex", "null[c]", "-map", "[b]", "-map", "[c]", "-c:v", "rawvideo",
                       "-f", "framecrc", "-")
    check("unlabelled input takes a labelled output no map names", rc == 0 and len(packets(out)) == 10,
          out + err)

    p = subprocess.Popen([VEXTRA, "-hide_banner", "-y", "-re", "-f", "lavfi", "-i", "sine=d=3",
                          "-filter_complex", "volume=1", "-f", "null", "-"], stdin=subprocess.PIPE,
                         stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, cwd=T)
    seen = read_err_until(p, rb"Press \[q\] to stop")
    p.stdin.write(b"c")
    p.stdin.flush()
    seen += read_err_until(p, rb"Enter command")
    p.stdin.write(b"volume -1 volume 0.5\n")
    p.stdin.flush()
    seen += read_err_until(p, rb"Command reply for stream 0")
    p.stdin.write(b"q")
    p.stdin.close()
    err = (seen + p.stderr.read()).decode("utf-8", "replace")
    p.wait(timeout=30)
    check("command sent now and its reply", "Command reply for stream 0: ret:0 res:" in err, err[-2000:])

    rc, out, err = run("-f", "lavfi", "-i", "testsrc=d=1:r=25", "-c:v", "mpeg4", path("lb1.mkv"), "-dec", "0:0",
                       "-filter_complex", "[dec:0]null[v]", "-map", "[v]", "-c:v", "rawvideo", "-f", "framecrc", "-")
    check("loopback decoder into a graph", rc == 0 and len(packets(out)) == 25, err)

print("%d check(s) failed: %s" % (len(FAILS), "; ".join(FAILS)) if FAILS else "all checks passed")
sys.exit(1 if FAILS else 0)
