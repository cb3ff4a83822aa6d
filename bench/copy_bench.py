#!/usr/bin/env python3
"""Start-up and stream-copy benchmark (not a test).

  copy_bench.py <bin-dir> [runs] [work-dir]

Runs each contender in turns (`runs` rounds, default 5) and reports the
median wall time and the median peak memory of each, and their ratio:

  start-up: `scopix -hide_banner -show_format -show_streams` of a 1 s file
            against probe_loop, and `vextra -hide_banner -c copy` of a 3 MB
            file against copy_loop (both loops link only the format, codec
            and utility libraries);
  copy:     `vextra -c copy` against copy_loop at three sizes (about 3, 30
            and 250 MB: MPEG-4 video and AC-3 audio) into Matroska and MP4,
            and a file of 51,200 packets of 4 KiB into Matroska.

The load average is printed with every figure: the machine may be shared,
and other work only ever adds time. The generated files stay in work-dir
(default $TMPDIR/vextra-copy-bench) for the next run.
"""
import os
import statistics
import subprocess
import sys
import time

BIN = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
WORK = sys.argv[3] if len(sys.argv) > 3 else os.path.join(
    os.environ.get("TMPDIR", "/tmp"), "vextra-copy-bench")
VEXTRA = os.path.join(BIN, "vextra")
SCOPIX = os.path.join(BIN, "scopix")
COPY_LOOP = os.path.join(BIN, "copy_loop")
PROBE_LOOP = os.path.join(BIN, "probe_loop")
os.makedirs(WORK, exist_ok=True)


def make(name, args):
    path = os.path.join(WORK, name)
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        subprocess.run([VEXTRA, "-hide_banner", "-nostdin", "-v", "error", "-y"] + args + [path],
                       check=True)
    return path


def loadavg():
    return os.getloadavg()[0]


def once(cmd):
    t0 = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, cwd=WORK)
    dt = time.monotonic() - t0
    if p.returncode != 0:
        raise SystemExit("failed: " + " ".join(cmd) + "\n" + p.stderr[-1500:])
    return dt, int(p.stderr.strip().splitlines()[-1])


def compare(label, ours, loop):
    """Alternating runs of both commands; prints medians and the ratio."""
    load0 = loadavg()
    t_ours, t_loop, m_ours, m_loop = [], [], [], []
    for _ in range(RUNS):
        dt, rss = once(ours)
        t_ours.append(dt)
        m_ours.append(rss)
        dt, rss = once(loop)
        t_loop.append(dt)
        m_loop.append(rss)
    to, tl = statistics.median(t_ours), statistics.median(t_loop)
    mo, ml = statistics.median(m_ours), statistics.median(m_loop)
    print(f"{label}: ours {to:.3f} s (min {min(t_ours):.3f}), loop {tl:.3f} s "
          f"(min {min(t_loop):.3f}), ratio {to / tl:.3f}; peak {mo / 1024:.1f} / "
          f"{ml / 1024:.1f} MiB, ratio {mo / ml:.2f}; load {load0:.1f}-{loadavg():.1f}",
          flush=True)


lavfi_av = lambda secs: ["-f", "lavfi", "-i", f"testsrc2=d={secs}:r=25:s=640x480",
                         "-f", "lavfi", "-i", f"sine=d={secs}:sample_rate=48000",
                         "-c:v", "mpeg4", "-q:v", "2", "-c:a", "ac3"]
one_s = make("one_second.mkv", lavfi_av(1))
small = make("small.mkv", lavfi_av(4))
medium = make("medium.mkv", lavfi_av(40))
large = make("large.mkv", lavfi_av(320))
pkts4k = make("pkts4k.mkv", ["-f", "lavfi", "-i", "testsrc=s=32x32:r=1000,format=rgba",
                             "-frames:v", "51200", "-c:v", "rawvideo"])
for f in (small, medium, large, pkts4k):
    print(f"{os.path.basename(f)}: {os.path.getsize(f) / 1e6:.1f} MB")

V = [VEXTRA, "-hide_banner", "-nostdin", "-y"]
compare("start-up: probe of a 1 s file",
        [SCOPIX, "-hide_banner", "-show_format", "-show_streams", one_s], [PROBE_LOOP, one_s])
for src in (small, medium, large):
    for ext in ("mkv", "mp4"):
        name = os.path.splitext(os.path.basename(src))[0]
        compare(f"copy {name} -> {ext}", V + ["-i", src, "-c", "copy", f"o.{ext}"],
                [COPY_LOOP, src, f"l.{ext}"])
compare("copy 51,200 packets of 4 KiB -> mkv", V + ["-i", pkts4k, "-c", "copy", "o.mkv"],
        [COPY_LOOP, pkts4k, "l.mkv"])
