#!/usr/bin/env python3
"""The device and filter libraries are loaded only by runs that use them, and
what needs them still finds them: device formats, device-only options,
filter graphs, listings and the banner's version lines."""
import os
import subprocess
import sys
import tempfile

VEXTRA, SCOPIX = sys.argv[1], sys.argv[2]
failures = []


def run(prog, args, cwd):
    env = dict(os.environ, LD_DEBUG="files")
    p = subprocess.run([prog] + args, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=60, cwd=cwd, env=env)
    loaded = {lib for lib in ("libavdevice", "libavfilter")
              if any("file=" + lib in line for line in p.stderr.splitlines())}
    text = "\n".join(line for line in (p.stdout + p.stderr).splitlines()
                     if not line.lstrip().split(":")[0].isdigit())
    return p.returncode, loaded, text


with tempfile.TemporaryDirectory() as tmp:
    rc, _, text = run(VEXTRA, ["-hide_banner", "-nostdin", "-f", "lavfi", "-i",
                               "testsrc=d=1:s=160x120:r=10", "-c:v", "mpeg4", "-y", "in.mkv"], tmp)
    if rc != 0:
        print("fixture:", text)
        sys.exit(1)

    # (program, arguments, libraries that must be loaded, text the output must hold)
    cases = [
        (SCOPIX, ["-hide_banner", "-show_format", "-show_streams", "in.mkv"], set(),
         "format_name=matroska"),
        (VEXTRA, ["-hide_banner", "-nostdin", "-i", "in.mkv", "-c", "copy", "-y", "o.mkv"],
         set(), ""),
        # A banner the log level hides asks no library for its version.
        (VEXTRA, ["-loglevel", "error", "-nostdin", "-i", "in.mkv", "-c", "copy", "-y",
                  "o2.mkv"], set(), ""),
        (VEXTRA, ["-nostdin", "-i", "in.mkv", "-c", "copy", "-y", "o3.mkv"],
         {"libavdevice", "libavfilter"}, "libavdevice"),
        (VEXTRA, ["-hide_banner", "-nostdin", "-i", "in.mkv", "-vf", "null", "-c:v", "mpeg4",
                  "-y", "o4.mkv"], {"libavfilter"}, ""),
        (VEXTRA, ["-hide_banner", "-nostdin", "-f", "lavfi", "-i", "testsrc=d=0.1", "-f",
                  "null", "-"], {"libavdevice", "libavfilter"}, ""),
        # An option only a device knows still routes to it.
        (VEXTRA, ["-hide_banner", "-nostdin", "-dumpgraph", "1", "-f", "lavfi", "-i",
                  "nullsrc=d=0.1", "-f", "null", "-"], {"libavdevice"}, "nullsrc"),
        # A device claims a device node name without -f.
        (VEXTRA, ["-hide_banner", "-nostdin", "-i", "/dev/video-none", "-f", "null", "-"],
         {"libavdevice"}, "video4linux2"),
        (VEXTRA, ["-hide_banner", "-devices"], {"libavdevice"}, " lavfi "),
        (SCOPIX, ["-hide_banner", "-h", "demuxer=lavfi"], {"libavdevice"}, "Demuxer lavfi"),
        (SCOPIX, ["-hide_banner", "-filters"], {"libavfilter"}, " scale "),
        (SCOPIX, ["-version"], {"libavdevice", "libavfilter"}, "libavfilter"),
    ]
    for prog, args, want, needle in cases:
        rc, loaded, text = run(prog, args, tmp)
        name = f"{os.path.basename(prog)} {' '.join(args)}"
        if not want <= loaded or (not want and loaded):
            failures.append(f"{name}: loaded {sorted(loaded)}, expected {sorted(want)}")
        if needle and needle not in text:
            failures.append(f"{name}: {needle!r} missing (exit {rc})\n{text[-2000:]}")

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("lazy library checks passed")
