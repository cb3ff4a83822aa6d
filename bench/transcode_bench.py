#!/usr/bin/env python3
"""Transcode benchmark: vextra against a plain single-threaded loop of ours
over the same libraries (transcode_loop), and against gst-launch-1.0 where it
is installed. Not a test.

  transcode_bench.py <vextra> <transcode_loop> [seconds] [runs]

All three decode the same generated file (1080p H.264 and PCM audio in
Matroska, `seconds` long, default 10) and encode with libx264 preset
veryfast at constant quality 23 (and AAC audio):

Case 1: the file's video and audio into mp4.
Case 2: the file's video to three outputs of 1920x1080, 1280x720 and
        640x360.
The contenders run in turns (`runs` rounds, default 3); the median wall time
of each, the ratios, the output sizes and the load average are printed.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

VEXTRA, LOOP = sys.argv[1], sys.argv[2]
SECS = sys.argv[3] if len(sys.argv) > 3 else "10"
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
T = tempfile.mkdtemp(prefix="transcode_bench_")
SRC = os.path.join(T, "src.mkv")
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "23"]
GX264 = ["x264enc", "speed-preset=veryfast", "pass=qual", "quantizer=23"]

subprocess.run([VEXTRA, "-nostdin", "-hide_banner", "-v", "error", "-y",
                "-f", "lavfi", "-i", f"testsrc2=s=1920x1080:r=25:d={SECS}",
                "-f", "lavfi", "-i", f"sine=d={SECS}:sample_rate=48000",
                "-c:v", "libx264", "-preset", "ultrafast", "-crf", "18",
                "-c:a", "pcm_s16le", SRC], check=True)


def once(cmd):
    t0 = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=T)
    dt = time.monotonic() - t0
    if p.returncode != 0:
        print("failed:", " ".join(cmd), "\n", p.stderr.decode(errors="replace")[-1500:])
        return None
    return dt


def size(names):
    return sum(os.path.getsize(os.path.join(T, n)) for n in names
               if os.path.exists(os.path.join(T, n)))


V = [VEXTRA, "-nostdin", "-hide_banner", "-y", "-v", "error", "-i", SRC]
DEMUX = ["filesrc", f"location={SRC}", "!", "matroskademux", "name=d"]
# Unbounded queues: the encoder's look-ahead holds more than a bounded
# queue lets through, and the muxer then waits for one branch forever.
Q = ["queue", "max-size-buffers=0", "max-size-bytes=0", "max-size-time=0"]
cases = {
    1: {
        "vextra": (V + X264 + ["-c:a", "aac", "c1.mp4"], ["c1.mp4"]),
        "loop": ([LOOP, "1", SRC, "l1.mp4"], ["l1.mp4"]),
        "gst": (["gst-launch-1.0", "-q"] + DEMUX
                + ["d.video_0", "!"] + Q + ["!", "decodebin", "!", "videoconvert", "!"] + GX264
                + ["!", "mp4mux", "name=m", "!", "filesink", "location=g1.mp4",
                   "d.audio_0", "!"] + Q + ["!", "decodebin", "!", "audioconvert", "!",
                                            "avenc_aac", "!", "m."], ["g1.mp4"]),
    },
    2: {
        "vextra": (V + X264 + ["c2_0.mp4"] + ["-s", "1280x720"] + X264 + ["c2_1.mp4"]
                   + ["-s", "640x360"] + X264 + ["c2_2.mp4"],
                   ["c2_0.mp4", "c2_1.mp4", "c2_2.mp4"]),
        "loop": ([LOOP, "2", SRC, "l2"], ["l2_0.mp4", "l2_1.mp4", "l2_2.mp4"]),
        "gst": (["gst-launch-1.0", "-q"] + DEMUX
                + ["d.video_0", "!"] + Q + ["!", "decodebin", "!", "tee", "name=t"]
                + sum([["t.", "!"] + Q + ["!", "videoscale", "!", "videoconvert", "!",
                        f"video/x-raw,width={w},height={h},format=I420", "!"] + GX264
                       + ["!", "mp4mux", "!", "filesink", f"location=g2_{i}.mp4"]
                       for i, (w, h) in enumerate([(1920, 1080), (1280, 720), (640, 360)])], []),
                ["g2_0.mp4", "g2_1.mp4", "g2_2.mp4"]),
    },
}

have_gst = shutil.which("gst-launch-1.0") is not None
for n, c in cases.items():
    names = ["vextra", "loop"] + (["gst"] if have_gst else [])
    times = {k: [] for k in names}
    load0 = os.getloadavg()[0]
    for _ in range(RUNS):
        for k in names:
            dt = once(c[k][0])
            if dt is not None:
                times[k].append(dt)
    med = {k: statistics.median(v) for k, v in times.items() if v}
    parts = [f"{k} {med[k]:.2f}s ({size(c[k][1]) / 1e6:.1f} MB)" for k in names if k in med]
    line = f"case {n}: " + ", ".join(parts)
    if "vextra" in med and "loop" in med:
        line += f"; vextra/loop {med['vextra'] / med['loop']:.3f}"
    if "vextra" in med and "gst" in med:
        line += f", vextra/gst-launch {med['vextra'] / med['gst']:.3f}"
    if not have_gst:
        line += "; gst-launch-1.0 not installed"
    line += f"; load {load0:.1f}-{os.getloadavg()[0]:.1f}"
    print(line, flush=True)

shutil.rmtree(T, ignore_errors=True)
