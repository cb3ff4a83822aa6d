#!/usr/bin/env python3
"""End-to-end runs of vextra on media it generates itself, each result read
back by an outside reader (mkvmerge / mkvinfo, or the file itself).

usage: user_runs_e2e.py VEXTRA CASE"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

VEXTRA = sys.argv[1]
failures = []


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {str(detail)[-3000:]}")


def run(*args, timeout=60):
    p = subprocess.run([VEXTRA, "-hide_banner", "-nostdin", "-y", *args],
                       capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stderr


def mkv_json(path):
    p = subprocess.run(["mkvmerge", "-J", path], capture_output=True, text=True)
    return json.loads(p.stdout) if p.stdout else {}


def mkv_blocks(path):
    """{track number: [block timestamps in seconds]} as mkvinfo lists them."""
    p = subprocess.run(["mkvinfo", "-v", "-z", path], capture_output=True, text=True)
    out = {}
    for m in re.finditer(r"track number (\d+), \d+ frame\(s\), timestamp ([0-9:.]+)", p.stdout):
        h, mi, s = m.group(2).split(":")
        out.setdefault(int(m.group(1)), []).append(int(h) * 3600 + int(mi) * 60 + float(s))
    return out


def wait_for(proc, text, limit=30.0):
    """Reads the child's stderr until text shows up (or it ends); returns what was read."""
    got = b""
    end = time.monotonic() + limit
    os.set_blocking(proc.stderr.fileno(), False)
    while time.monotonic() < end and text.encode() not in got:
        try:
            chunk = proc.stderr.read()
        except BlockingIOError:
            chunk = None
        if chunk:
            got += chunk
        elif proc.poll() is not None:
            break
        else:
            time.sleep(0.01)
    return got.decode(errors="replace")


# --- cases -------------------------------------------------------------------

def case_loopback_shortest(d):
    # An encoder of a -shortest group feeds a loopback decoder whose frames go,
    # through a graph, to another encoder of the same group.
    loop = ["-filter_complex", "[dec:0]null[v]", "-map", "0:v", "-c:v", "mpeg4", "-map", "[v]",
            "-c:v:1", "mpeg4", "-shortest"]
    out = os.path.join(d, "loop.mkv")
    for i in range(3):
        try:
            rc, err = run("-f", "lavfi", "-i", "testsrc=d=2:r=25:s=160x120", *loop, out, "-dec", "0:0",
                          timeout=30)
        except subprocess.TimeoutExpired:
            check("loopback into the same -shortest group ends", False, f"run {i} hung")
            return
        check("loopback run exits 0", rc == 0, err)
        blocks = mkv_blocks(out)
        check("both outputs hold every frame", [len(blocks.get(t, [])) for t in (1, 2)] == [50, 50],
              {t: len(b) for t, b in blocks.items()})

    # The same group with a stream of another input: the loopback branch must
    # not leave that input's demuxer held back while the group waits for it.
    # Audio longer than the video, and shorter (the group then ends while the
    # loopback branch is still behind).
    out = os.path.join(d, "loop_audio.mkv")
    for audio_len, frames, runs in ((3, 50, 2), (1, 25, 8)):
        for i in range(runs):
            try:
                rc, err = run("-f", "lavfi", "-i", "testsrc=d=2:r=25:s=160x120", "-f", "lavfi", "-i",
                              f"sine=d={audio_len}", *loop, "-map", "1:a", "-c:a", "pcm_s16le", out,
                              "-dec", "0:0", timeout=30)
            except subprocess.TimeoutExpired:
                check(f"loopback group with {audio_len} s of audio from another input ends", False, f"run {i} hung")
                return
            check("loopback group with another input exits 0", rc == 0, err)
            blocks = mkv_blocks(out)
            audio = blocks.get(3, [])
            check(f"{audio_len} s audio: the leader whole, the audio cut with it",
                  len(blocks.get(1, [])) == frames and 0 < len(blocks.get(2, [])) <= frames and
                  bool(audio) and audio[-1] < min(audio_len, 2) + 0.05,
                  {t: (len(b), b[-1] if b else None) for t, b in blocks.items()})

    # One SIGTERM ends an endless run of that shape at once, with a finished file.
    out = os.path.join(d, "loop_term.mkv")
    p = subprocess.Popen([VEXTRA, "-hide_banner", "-nostdin", "-y", "-stats", "-f", "lavfi", "-i",
                          "testsrc=r=25:s=160x120", *loop, out, "-dec", "0:0"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seen = wait_for(p, "frame=")
    check("endless run makes progress", "frame=" in seen, seen)
    p.send_signal(signal.SIGTERM)
    t0 = time.monotonic()
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        check("one SIGTERM ends the run", False, "still running 5 s after SIGTERM")
        return
    check("ends within a second of SIGTERM", time.monotonic() - t0 < 1.0, time.monotonic() - t0)
    check("exit status 255 after a signal", p.returncode == 255, p.returncode)
    j = mkv_json(out)
    check("the file is finished", j.get("container", {}).get("recognized") and
          len(j.get("tracks", [])) == 2 and j["container"]["properties"].get("duration", 0) > 0, j)


def case_complex_graph_audio_end(d):
    # Two inputs of different length, video and audio through one graph: the
    # mixed audio lasts as long as the longer input's (10.03 s), in every run.
    a = os.path.join(d, "a.mkv")
    b = os.path.join(d, "b.webm")
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=10.03:r=25:s=160x120", "-f", "lavfi", "-i",
                  "sine=f=440:d=10.03:r=48000", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                  "-c:a", "aac", a)
    check("long input made", rc == 0, err)
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=5:r=25:s=160x120", "-f", "lavfi", "-i",
                  "sine=f=660:d=5:r=48000", "-c:v", "libvpx", "-c:a", "libopus", b)
    check("short input made", rc == 0, err)
    if failures:
        return
    out = os.path.join(d, "o.mkv")
    ends = []
    for _ in range(20):
        rc, err = run("-i", a, "-i", b, "-filter_complex",
                      "[0:v][1:v]hstack=inputs=2[v];[0:a][1:a]amix=inputs=2[a]", "-map", "[v]", "-map", "[a]",
                      "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le", out)
        check("mix exits 0", rc == 0, err)
        audio = mkv_blocks(out).get(2, [])
        ends.append(round(audio[-1] + 1024 / 48000, 3) if audio else 0)
    short = [e for e in ends if e < 10.0]
    check("audio lasts 10.03 s in 20 of 20 runs", not short, f"{len(short)} short runs; ends {ends}")


def case_fix_sub_duration_last(d):
    # The subtitle held back to fix its duration is written at the end too.
    srt = os.path.join(d, "s.srt")
    with open(srt, "w") as f:
        f.write("1\n00:00:00,500 --> 00:00:01,500\nFirst line\n\n"
                "2\n00:00:02,000 --> 00:00:03,000\nSecond line\n\n"
                "3\n00:00:03,500 --> 00:00:04,500\nThird line\n")
    out = os.path.join(d, "o.ass")
    rc, err = run("-fix_sub_duration", "-i", srt, "-c:s", "ass", out)
    check("subtitle run exits 0", rc == 0, err)
    lines = [l for l in open(out, encoding="utf-8").read().splitlines() if l.startswith("Dialogue:")]
    check("three events", len(lines) == 3, lines)
    check("the last keeps its own duration",
          bool(lines) and lines[-1].startswith("Dialogue: 0,0:00:03.50,0:00:04.50,") and lines[-1].endswith("Third line"),
          lines)


def mediainfo_ms(path, kind):
    p = subprocess.run(["mediainfo", f"--Inform={kind};%Duration%", path], capture_output=True, text=True)
    try:
        return float(p.stdout.strip().splitlines()[0])
    except (ValueError, IndexError):
        return 0.0


def case_size_limit(d):
    # -fs stops every stream once the file holds that many bytes, Matroska too.
    src = os.path.join(d, "src.mkv")
    rc, err = run("-f", "lavfi", "-i", "testsrc2=d=5:r=25:s=320x240", "-f", "lavfi", "-i", "sine=d=5",
                  "-c:v", "libx264", "-b:v", "600k", "-g", "25", "-c:a", "aac", src)
    check("source made", rc == 0 and os.path.getsize(src) > 300000, err)
    limit = 100000
    for name, args in (("encode.mkv", ["-c:v", "libx264", "-b:v", "600k", "-c:a", "aac"]),
                       ("copy.mkv", ["-c", "copy"]),
                       ("encode.mp4", ["-c:v", "libx264", "-b:v", "600k", "-c:a", "aac"])):
        out = os.path.join(d, name)
        rc, err = run("-i", src, *args, "-fs", str(limit), out)
        check(f"{name}: exits 0", rc == 0, err)
        size = os.path.getsize(out)
        # The trailer (index, cues) comes on top of the limit.
        check(f"{name}: about {limit} bytes", limit * 0.8 <= size <= limit * 1.1, size)
        v, a = mediainfo_ms(out, "Video"), mediainfo_ms(out, "Audio")
        check(f"{name}: both streams cut", 0 < v < 4000 and 0 < a < 4900, (v, a))


def case_copy_start_key_frame(d):
    # Key frames every second, B-frames: the key frame shown at 1 s is decoded
    # a little before it and must still start the copy.
    src = os.path.join(d, "kf.mkv")
    rc, err = run("-f", "lavfi", "-i", "testsrc2=d=5:r=25:s=320x240", "-f", "lavfi", "-i", "sine=d=5",
                  "-c:v", "libx264", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-bf", "2",
                  "-c:a", "aac", src)
    check("source made", rc == 0, err)
    out = os.path.join(d, "ss.mkv")
    rc, err = run("-i", src, "-c", "copy", "-ss", "1", "-t", "2", out)
    check("copy exits 0", rc == 0, err)
    blocks = mkv_blocks(out)
    video, audio = blocks.get(1, []), blocks.get(2, [])
    check("about two seconds of video", 48 <= len(video) <= 53, len(video))
    check("picture from the start", bool(video) and min(video) < 0.1, video[:3])
    check("audio from the start", bool(audio) and min(audio) < 0.1, audio[:3])


def mp4_tracks_and_refs(path):
    """Track ids of an MP4 file and the ids its track references name."""
    import struct
    data = open(path, "rb").read()
    ids, refs = [], []

    def walk(off, end, path):
        while off + 8 <= end:
            size, typ = struct.unpack(">I4s", data[off:off + 8])
            typ = typ.decode("latin1")
            hdr = 8
            if size == 1:
                size = struct.unpack(">Q", data[off + 8:off + 16])[0]
                hdr = 16
            if size < hdr:
                return
            if typ in ("moov", "trak", "tref"):
                walk(off + hdr, off + size, path + "/" + typ)
            elif path.endswith("/tref"):
                refs.extend(struct.unpack(">%dI" % ((size - hdr) // 4), data[off + hdr:off + size]))
            elif typ == "tkhd":
                v = data[off + hdr]
                at = off + hdr + (12 if v == 0 else 20)
                ids.append(struct.unpack(">I", data[at:at + 4])[0])
            off += size

    walk(0, len(data), "")
    return ids, refs


def case_chapter_titles(d):
    # -map_metadata 0 beside -map_chapters 0 keeps the chapters' titles.
    meta = os.path.join(d, "meta.txt")
    with open(meta, "w") as f:
        f.write(";FFMETADATA1\ntitle=Film\n")
        for i, t in enumerate(("Intro", "Middle", "End")):
            f.write(f"[CHAPTER]\nTIMEBASE=1/1000\nSTART={i * 1000}\nEND={(i + 1) * 1000}\ntitle={t}\n")
    src = os.path.join(d, "chap.mkv")
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=3:r=25:s=160x120", "-i", meta, "-map", "0",
                  "-map_metadata", "1", "-map_chapters", "1", "-c:v", "mpeg4", src)
    check("source made", rc == 0, err)
    for ext in ("mkv", "mp4"):
        out = os.path.join(d, "t." + ext)
        rc, err = run("-i", src, "-map_metadata", "0", "-map_chapters", "0", "-c", "copy", out)
        check(f"{ext}: exits 0", rc == 0, err)
        p = subprocess.run(["mediainfo", out], capture_output=True, text=True)
        titles = re.findall(r"^\d\d:\d\d:\d\d\.\d{3}\s+: (\w+)$", p.stdout, re.M)
        check(f"{ext}: chapter titles", titles[:3] == ["Intro", "Middle", "End"], p.stdout)
        if ext == "mkv":
            j = mkv_json(out)
            check("mkv: title kept", j.get("container", {}).get("properties", {}).get("title") == "Film", j)
        else:
            ids, refs = mp4_tracks_and_refs(out)
            check("mp4: references name existing tracks", all(r in ids for r in refs), (ids, refs))


def case_cpu_time_limit(d):
    # -timelimit stops an endless encode the orderly way: a finished file,
    # a message naming the limit, the exit status of a signal.
    out = os.path.join(d, "tl.mkv")
    rc, err = run("-timelimit", "1", "-f", "lavfi", "-i", "testsrc2=s=640x480", "-c:v", "libx264",
                  "-preset", "slow", out, timeout=60)
    check("exit status 255", rc == 255, (rc, err[-500:]))
    check("names the limit", "The CPU time limit set by -timelimit was reached." in err, err[-500:])
    j = mkv_json(out)
    check("the file is finished", j.get("container", {}).get("recognized") and
          j["container"]["properties"].get("duration", 0) > 0, j)


def case_graph_document_failures(d):
    # An unknown document format is refused before any work; a graph file
    # that cannot be written fails the run.
    out = os.path.join(d, "o.mkv")
    rc, err = run("-print_graphs", "-print_graphs_format", "unknownfmt", "-f", "lavfi", "-i",
                  "testsrc=d=1", "-c:v", "mpeg4", out)
    check("unknown format: non-zero exit", rc != 0, rc)
    check("unknown format: named", "Unknown filter graph output format with name 'unknownfmt'" in err, err)
    check("unknown format: nothing converted", not os.path.exists(out) and "Output #0" not in err, err)
    rc, err = run("-print_graphs_file", os.path.join(d, "missing", "g.json"), "-f", "lavfi", "-i",
                  "testsrc=d=1", "-c:v", "mpeg4", out)
    check("unwritable graph file: non-zero exit", rc != 0, rc)
    check("unwritable graph file: said", "Failed to open graph output file" in err, err)
    check("unwritable graph file: the conversion itself is not called failed",
          "Conversion failed!" not in err, err)


def case_driver_messages(d):
    # The low-rate warning comes before the open that it may explain, and the
    # -isync failure names its step.
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-c:v", "libx264", "-b:v", "128",
                  os.path.join(d, "b.mkv"))
    warn = err.find("The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s")
    fail = err.find("Error while opening encoder")
    check("low-rate warning shown", warn >= 0, err)
    check("before the failed open", fail < 0 or warn < fail, err)
    rc, err = run("-isync", "5", "-f", "lavfi", "-i", "testsrc=d=1", os.path.join(d, "x.mkv"))
    check("-isync: fails", rc != 0, rc)
    check("-isync: the step is named", "Error applying -isync: Invalid argument" in err and
          "Error : " not in err, err)


def case_shortest_padded_audio(d):
    # 2 s of video, 8 s of audio padded without end: -shortest ends the audio
    # with the video, within the buffer duration, small buffers included.
    src = os.path.join(d, "src.mkv")
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=2:r=25:s=160x120", "-f", "lavfi", "-i", "sine=d=8",
                  "-c:v", "libx264", "-c:a", "aac", src)
    check("source made", rc == 0, err)
    out = os.path.join(d, "o.mkv")
    # The slack is the buffer duration and one audio frame.
    for extra, slack in (([], 10.1), (["-shortest_buf_duration", "0.05"], 0.15)):
        ends = []
        for _ in range(5):
            rc, err = run("-i", src, "-c:v", "libx264", "-af", "apad", "-c:a", "aac", "-shortest", *extra, out)
            check(f"{extra}: exits 0", rc == 0, err[-500:])
            ends.append((mediainfo_ms(out, "Video"), mediainfo_ms(out, "Audio")))
        check(f"{extra}: audio ends within {slack} s of the video",
              all(0 < v and a <= v + slack * 1000 for v, a in ends), ends)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    case = sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        CASES[case](tmp)
    for f in failures:
        print("FAIL", f)
    sys.exit(1 if failures else 0)
