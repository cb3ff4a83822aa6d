#!/usr/bin/env python3
"""Per-stream codec option filtering through the tk_codecopts driver;
argv[1] is its path."""
import subprocess
import sys

PROG = sys.argv[1]
failures = []


def run(args):
    p = subprocess.run([PROG] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout.decode().split("\n")[:-1]


cases = [
    (["--encoder", "aac", "--audio", "crf=20", "b:a=128k"], 0, ["kept b=128k", "used b:a"]),
    (["--encoder", "libx264", "--video", "crf=20", "b:a=128k"], 0, ["kept crf=20", "used crf"]),
    (["--encoder", "mpeg4", "--video", "vb=1M"], 0, ["kept b=1M", "used vb"]),
    (["--video", "x:zzz=1"], 1, ["error: Invalid argument"]),
    (["--streams", "va", "--stream", "0", "crf=20", "b:a=128k", "threads=2"], 0,
     ["kept crf=20", "kept threads=2", "used crf", "used threads"]),
    (["--decoder", "h264", "--video", "threads=4", "b=1M"], 0, ["kept threads=4", "used threads"]),
]
for args, rc_want, want in cases:
    rc, lines = run(args)
    if rc != rc_want or lines != want:
        failures.append(args)
        print("FAIL: %r -> %d %r, expected %d %r" % (args, rc, lines, rc_want, want))

if failures:
    sys.exit(1)
print("all codec option checks passed")
