#!/usr/bin/env python3
"""Transcode benchmark: vextra against a plain single-threaded loop of ours
over the same libraries (transcode_loop), and against gst-launch-1.0 where a
comparable pipeline exists on this machine.

  transcode_bench.py <vextra> <transcode_loop> [seconds] [repeats]

Case 1: one generated 1080p stream to libx264 (preset veryfast) plus a sine
        to aac, into mp4.
Case 2: one generated 1080p input to three outputs of 1920x1080, 1280x720 and
        640x360 (libx264 veryfast each).
Prints the best (smallest) wall time of each tool over the repeats and the
ratios of those; the machine's other load only ever adds time. Not a test.
"""
import shutil
import subprocess
import sys
import tempfile
import time

VEXTRA, LOOP = sys.argv[1], sys.argv[2]
SECS = sys.argv[3] if len(sys.argv) > 3 else "10"
REPEATS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
T = tempfile.mkdtemp(prefix="transcode_bench_")
SRC = f"testsrc2=s=1920x1080:r=25:d={SECS}"
X264 = ["-c:v", "libx264", "-preset", "veryfast"]


def timed(cmd):
    best = []
    for _ in range(REPEATS):
        t0 = time.monotonic()
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=T)
        dt = time.monotonic() - t0
        if p.returncode != 0:
            print("failed:", " ".join(cmd), "\n", p.stderr.decode(errors="replace")[-1500:])
            return None
        best.append(dt)
    return min(best)


V = [VEXTRA, "-nostdin", "-hide_banner", "-y", "-v", "error"]
cases = {
    1: {
        "vextra": V + ["-f", "lavfi", "-i", SRC, "-f", "lavfi", "-i", f"sine=d={SECS}"] + X264
        + ["-c:a", "aac", "c1.mp4"],
        "loop": [LOOP, "1", SECS, "l1.mp4"],
        "gst": ["gst-launch-1.0", "-q", "videotestsrc", f"num-buffers={int(float(SECS) * 25)}", "!",
                "video/x-raw,width=1920,height=1080,framerate=25/1,format=I420", "!",
                "x264enc", "speed-preset=veryfast", "!", "mp4mux", "name=m", "!", "filesink",
                "location=g1.mp4", "audiotestsrc", f"num-buffers={int(float(SECS) * 44100 / 1024)}",
                "!", "audioconvert", "!", "avenc_aac", "!", "m."],
    },
    2: {
        "vextra": V + ["-f", "lavfi", "-i", SRC] + X264 + ["c2_0.mp4"] + ["-s", "1280x720"] + X264
        + ["c2_1.mp4"] + ["-s", "640x360"] + X264 + ["c2_2.mp4"],
        "loop": [LOOP, "2", SECS, "l2"],
        "gst": ["gst-launch-1.0", "-q", "videotestsrc", f"num-buffers={int(float(SECS) * 25)}", "!",
                "video/x-raw,width=1920,height=1080,framerate=25/1,format=I420", "!", "tee", "name=t",
                "t.", "!", "queue", "max-size-buffers=0", "max-size-bytes=0", "max-size-time=0", "!", "x264enc", "speed-preset=veryfast", "!", "mp4mux", "!",
                "filesink", "location=g2_0.mp4",
                "t.", "!", "queue", "max-size-buffers=0", "max-size-bytes=0", "max-size-time=0", "!", "videoscale", "!", "video/x-raw,width=1280,height=720", "!",
                "x264enc", "speed-preset=veryfast", "!", "mp4mux", "!", "filesink", "location=g2_1.mp4",
                "t.", "!", "queue", "max-size-buffers=0", "max-size-bytes=0", "max-size-time=0", "!", "videoscale", "!", "video/x-raw,width=640,height=360", "!",
                "x264enc", "speed-preset=veryfast", "!", "mp4mux", "!", "filesink", "location=g2_2.mp4"],
    },
}

have_gst = shutil.which("gst-launch-1.0") is not None
for n, c in cases.items():
    tv = timed(c["vextra"])
    tl = timed(c["loop"])
    tg = timed(c["gst"]) if have_gst else None
    line = f"case {n}: vextra {tv:.2f}s" if tv else f"case {n}: vextra failed"
    line += f", loop {tl:.2f}s" if tl else ", loop failed"
    if tv and tl:
        line += f", vextra/loop {tv / tl:.3f}"
    if tg:
        line += f", gst-launch {tg:.2f}s, vextra/gst {tv / tg:.3f}" if tv else f", gst-launch {tg:.2f}s"
    elif not have_gst:
        line += ", gst-launch-1.0 not installed"
    print(line, flush=True)

shutil.rmtree(T, ignore_errors=True)
