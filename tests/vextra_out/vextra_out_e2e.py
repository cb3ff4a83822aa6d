#!/usr/bin/env python3
"""End-to-end runs of vextra's outputs: stream copies of lavfi-generated media,
read back with an outside reader (mkvmerge -J). Skips (77) while the program
cannot open inputs yet."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

VEXTRA = sys.argv[1]
failures = []


def run(*args):
    p = subprocess.run([VEXTRA, "-hide_banner", "-nostdin", "-y", *args],
                       capture_output=True, text=True, timeout=60)
    return p.returncode, p.stderr


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail[-2000:]}")


def mkv_json(path):
    p = subprocess.run(["mkvmerge", "-J", path], capture_output=True, text=True)
    return json.loads(p.stdout) if p.stdout else {}


with tempfile.TemporaryDirectory() as d:
    out = os.path.join(d, "copy.mkv")
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=1:r=25:s=160x120,format=yuv420p", "-c", "copy", out)
    if "not available in this build" in err:
        print("inputs are not built yet; skipping")
        sys.exit(77)
    check("copy exits 0", rc == 0, err)
    j = mkv_json(out)
    tracks = j.get("tracks", [])
    check("one video track", len(tracks) == 1 and tracks[0].get("type") == "video", str(j))
    if tracks:
        check("picture size", tracks[0]["properties"].get("pixel_dimensions") == "160x120", str(j))
    check("summary line", "muxing overhead: " in err, err)
    check("mapping line", "Stream #0:0 -> #0:0 (copy)" in err, err)

    # two inputs, metadata, -t
    out2 = os.path.join(d, "av.mkv")
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=2:r=25:s=160x120,format=yuv420p", "-f", "lavfi", "-i",
                  "sine=d=2", "-c", "copy", "-t", "1", "-metadata", "title=Foo", out2)
    check("av copy exits 0", rc == 0, err)
    j = mkv_json(out2)
    types = sorted(t.get("type") for t in j.get("tracks", []))
    check("video and audio tracks", types == ["audio", "video"], str(j))
    check("title", j.get("container", {}).get("properties", {}).get("title") == "Foo", str(j))
    dur = j.get("container", {}).get("properties", {}).get("duration", 0)
    check("-t 1 cuts at one second", 900_000_000 <= dur <= 1_100_000_000, str(dur))

    # errors
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-ss", "2", "-to", "2", os.path.join(d, "x.mkv"))
    check("-to not after -ss", rc == 234 and "-to value smaller than -ss; aborting." in err, err)
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-vn", os.path.join(d, "y.mkv"))
    check("no stream", rc != 0 and "Output file does not contain any stream" in err, err)
    empty = os.path.join(d, "empty.bin")
    open(empty, "w").close()
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=1,format=yuv420p", "-c", "copy", "-attach", empty,
                  os.path.join(d, "z.mkv"))
    check("empty attachment", rc == 183 and "Could not get size of the attachment" in err, err)

    # "-" writes to standard output
    p = subprocess.run([VEXTRA, "-hide_banner", "-nostdin", "-f", "lavfi", "-i",
                        "testsrc=d=1:r=25:s=160x120", "-c", "copy", "-f", "nut", "-"],
                       capture_output=True, timeout=60)
    check("pipe output", p.returncode == 0 and p.stdout[:8] == b"nut/mult", p.stderr.decode()[-500:])

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
