#!/usr/bin/env python3
"""End-to-end runs of vextra's outputs: stream copies of lavfi-generated media,
read back with an outside reader (mkvmerge -J)."""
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
        failures.append(name)
        print(f"FAIL: {name}: {detail[-2000:]}")


def mkv_json(path):
    p = subprocess.run(["mkvmerge", "-J", path], capture_output=True, text=True)
    return json.loads(p.stdout) if p.stdout else {}


with tempfile.TemporaryDirectory() as d:
    out = os.path.join(d, "copy.mkv")
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=1:r=25:s=160x120,format=yuv420p", "-c", "copy", out)
    check("copy exits 0", rc == 0, err)
    j = mkv_json(out)
    tracks = j.get("tracks", [])
    check("one video track", len(tracks) == 1 and tracks[0].get("type") == "video", str(j))
    check("picture size", len(tracks) > 0 and
          tracks[0]["properties"].get("pixel_dimensions") == "160x120", str(j))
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


    SRC = "testsrc=d=1:r=25:s=160x120,format=yuv420p"

    def framecrc(*args):
        p = subprocess.run([VEXTRA, "-hide_banner", "-nostdin", *args, "-f", "framecrc", "-"],
                           capture_output=True, text=True, timeout=60)
        rows = [l.split(",") for l in p.stdout.splitlines() if l and not l.startswith("#")]
        return p.returncode, p.stderr, [[c.strip() for c in r] for r in rows]

    rc, err, rows = framecrc("-f", "lavfi", "-i", "testsrc=d=3:r=25,format=yuv420p", "-t", "1",
                             "-to", "2", "-c", "copy")
    check("-t with -to warns", "-t and -to cannot be used together; using -t." in err, err)
    check("-t 1 gives 25 packets", rc == 0 and len(rows) == 25, str(len(rows)))

    rc, err, rows = framecrc("-f", "lavfi", "-i", SRC, "-map", "0:v", "-map", "0:v", "-c", "copy")
    s0 = [r[5] for r in rows if r[0] == "0"]
    s1 = [r[5] for r in rows if r[0] == "1"]
    check("two maps of one stream copy the same packets", rc == 0 and s0 and s0 == s1, err)

    rc, err, rows = framecrc("-f", "lavfi", "-i", SRC, "-ss", "0.5", "-c", "copy")
    check("-ss 0.5 keeps the frames from 0.52 s", rc == 0 and len(rows) == 12, str(rows[:2]))
    check("-ss shifts timestamps to zero", rows and rows[0][2] == "0", str(rows[:2]))

    rc, err, _ = framecrc("-f", "lavfi", "-i", SRC, "-map", "[nolabel]")
    check("unknown label", rc == 234 and "Output with label 'nolabel' does not exist in any "
          "defined filter graph, or was already used elsewhere." in err, err)

    big = os.path.join(d, "big.mkv")
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=4:r=25:s=320x240,format=yuv420p", "-c", "copy",
                  "-fs", "1000000", big)
    check("-fs ends normally", rc == 0, err)
    size = os.path.getsize(big) if os.path.exists(big) else 0
    check("-fs output reaches the limit", 1000000 <= size < 1400000, str(size))
    check("-fs output parses", len(mkv_json(big).get("tracks", [])) == 1, big)

    rc, err = run("-debug_ts", "-f", "lavfi", "-i", SRC, "-c", "copy", os.path.join(d, "dts.mkv"))
    lines = [l for l in err.splitlines() if "muxer <- pts:" in l]
    check("-debug_ts muxer lines", rc == 0 and len(lines) == 25 and "latency(total:" in lines[0],
          "\n".join(lines[:3]) or err)

    vo = os.path.join(d, "v.mkv")
    rc, err = run("-v", "verbose", "-f", "lavfi", "-i", SRC, "-c", "copy", vo)
    check("verbose statistics", f"Output file #0 ({vo}):" in err and
          "  Output stream #0:0 (video): 25 packets muxed (720000 bytes); " in err and
          "  Total: 25 packets (720000 bytes) muxed" in err, err)
    check("summary", "video:703KiB audio:0KiB subtitle:0KiB other streams:0KiB global headers:0KiB "
          "muxing overhead: " in err, err)

    rc, err = run("-f", "lavfi", "-i", SRC, "-ss", "100", "-c", "copy", os.path.join(d, "e.mkv"))
    check("empty output warns", rc == 0 and "Output file is empty, nothing was encoded" in err, err)
    rc, err = run("-abort_on", "empty_output", "-f", "lavfi", "-i", SRC, "-ss", "100", "-c", "copy",
                  os.path.join(d, "e2.mkv"))
    check("empty output with -abort_on fails", rc == 234 and "Output file is empty" in err, err)

    # SDP
    sdp = os.path.join(d, "s.sdp")
    rc, err = run("-f", "lavfi", "-i", SRC, "-c", "copy", "-f", "rtp", "-sdp_file", sdp,
                  "rtp://127.0.0.1:5004")
    text = open(sdp).read() if os.path.exists(sdp) else ""
    check("SDP file", rc == 0 and text.startswith("v=0") and "m=video 5004 RTP/AVP 96" in text,
          err + text)
    p = subprocess.run([VEXTRA, "-hide_banner", "-nostdin", "-f", "lavfi", "-i", SRC, "-c", "copy",
                        "-f", "rtp", "rtp://127.0.0.1:5004"], capture_output=True, text=True,
                       timeout=60)
    check("SDP on standard output", p.returncode == 0 and p.stdout.startswith("SDP:\nv=0"), p.stdout)
    rc, err = run("-f", "lavfi", "-i", SRC, "-c", "copy", "-sdp_file", sdp, os.path.join(d, "o.mkv"))
    check("no RTP output", rc != 0 and "No output streams in the SDP." in err, err)
    # a description the library cannot build is an error, not an empty SDP
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=1:r=25:s=160x120,format=yuv422p", "-c", "copy",
                  "-f", "rtp", "-sdp_file", sdp, "rtp://127.0.0.1:5004")
    check("SDP build failure", rc != 0 and "Error building the SDP" in err, err)

    # chapters from a metadata file
    meta = os.path.join(d, "chapters.txt")
    with open(meta, "w") as f:
        f.write(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n"
                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Two\n")
    for extra_args, want in ((), 2), (("-map_chapters", "-1"), 0), (("-ss", "0.6"), 1):
        co = os.path.join(d, "chap.mkv")
        rc, err = run("-f", "lavfi", "-i", SRC, "-f", "ffmetadata", "-i", meta, "-map", "0",
                      "-c", "copy", *extra_args, co)
        chs = mkv_json(co).get("chapters", [])
        n = chs[0]["num_entries"] if chs else 0
        check(f"chapters {extra_args}", rc == 0 and n == want, f"{n} {err[-500:]}")

    # attachments keep their base name
    att = os.path.join(d, "notes.bin")
    with open(att, "wb") as f:
        f.write(b"attachment bytes")
    ao = os.path.join(d, "att.mkv")
    rc, err = run("-f", "lavfi", "-i", SRC, "-c", "copy", "-attach", att,
                  "-metadata:s:t", "mimetype=application/octet-stream", ao)
    atts = mkv_json(ao).get("attachments", [])
    check("attachment", rc == 0 and len(atts) == 1 and atts[0].get("file_name") == "notes.bin"
          and atts[0].get("size") == 16, str(atts) + err[-500:])

    # dispositions: the first of two audio streams becomes default
    for extra_args, want in ((), [True, False]), (("-disposition:a:1", "default"), [False, True]):
        do = os.path.join(d, "disp.mkv")
        rc, err = run("-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i", "sine=d=1:f=880",
                      "-map", "0", "-map", "1", "-c", "copy", *extra_args, do)
        got = [t["properties"].get("default_track") for t in mkv_json(do).get("tracks", [])]
        check(f"default audio {extra_args}", rc == 0 and got == want, str(got) + err[-300:])

    rc, err = run("-f", "lavfi", "-i", SRC, "-c", "copy", "-map_metadata", "5",
                  os.path.join(d, "mm.mkv"))
    check("metadata map index", rc == 234 and
          "Invalid input file index 5 while processing metadata maps" in err, err)

    # -map_metadata itself: the file's title becomes the video stream's and
    # the stream's the file's; "-1" drops what would be copied by default.
    tagged = os.path.join(d, "tagged.mkv")
    rc, err = run("-f", "lavfi", "-i", SRC, "-c:v", "mpeg4", "-metadata", "title=file title",
                  "-metadata:s:v", "title=stream title", tagged)
    check("tagged source", rc == 0, err)

    def titles(path):
        j = mkv_json(path)
        return (j.get("container", {}).get("properties", {}).get("title"),
                [t["properties"].get("track_name") for t in j.get("tracks", [])])

    check("source titles", titles(tagged) == ("file title", ["stream title"]), str(titles(tagged)))
    swapped = os.path.join(d, "swapped.mkv")
    rc, err = run("-i", tagged, "-c", "copy", "-map_metadata:s:v", "0:g", "-map_metadata:g", "0:s:v",
                  swapped)
    check("-map_metadata swaps file and stream titles",
          rc == 0 and titles(swapped) == ("stream title", ["file title"]), str(titles(swapped)) + err)
    dropped = os.path.join(d, "dropped.mkv")
    rc, err = run("-i", tagged, "-c", "copy", "-map_metadata", "-1", dropped)
    check("-map_metadata -1 copies no title",
          rc == 0 and titles(dropped) == (None, [None]), str(titles(dropped)) + err)


    # per-stream option errors
    for extra_args, msg in (
            (("-streamid", "0:abc"), "Invalid stream id: abc"),
            (("-vf", "null"), "Filtergraph 'null' was specified, but codec copy was selected. "
                              "Filtering and streamcopy cannot be used together."),
            (("-bsf:v", "bogus"), "Error parsing bitstream filter sequence 'bogus': "),
            (("-time_base:v", "0"), "Invalid time base: 0"),
            (("-aspect", "0"), "Invalid aspect ratio: 0"),
            (("-r", "x"), "Invalid framerate value: x")):
        rc, err = run("-f", "lavfi", "-i", SRC, "-c", "copy", *extra_args, os.path.join(d, "p.mkv"))
        check(f"error {extra_args}", rc != 0 and msg in err, err)

    # an output bitstream filter passes every packet and honours the end cut
    rc, err, rows = framecrc("-f", "lavfi", "-i", SRC, "-c", "copy", "-bsf:v", "null", "-t", "0.5")
    check("-bsf with -t", rc == 0 and len(rows) == 13, str(len(rows)) + err[-300:])


    # sync queues: -shortest and frame limits on stream copies
    rc, err, rows = framecrc("-f", "lavfi", "-i", "testsrc=d=3:r=25,format=yuv420p", "-f", "lavfi",
                             "-i", "sine=d=1", "-c", "copy", "-shortest")
    nv = sum(1 for r in rows if r[0] == "0")
    check("-shortest ends the video with the audio", rc == 0 and 24 <= nv <= 26, f"{nv} " + err[-300:])
    rc, err, rows = framecrc("-f", "lavfi", "-i", "testsrc=d=3:r=25,format=yuv420p", "-c", "copy",
                             "-frames:v", "10")
    check("-frames:v 10", rc == 0 and len(rows) == 10, str(len(rows)))

    # the muxer's statistics file, when an encoder is there
    mux = os.path.join(d, "mux.txt")
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=1:r=25", "-c:v", "mpeg4", "-stats_mux_pre", mux,
                  "-stats_mux_pre_fmt", "{fidx} {sidx} {n} {key}", "-f", "null", "-")
    if "Encoding is not available" not in err:
        lines = open(mux).read().splitlines() if os.path.exists(mux) else []
        check("-stats_mux_pre", rc == 0 and len(lines) == 25 and lines[0] == "0 0 0 K",
              str(lines[:3]) + err[-300:])


    # start cut of a copy with key frames every 0.4 s (needs an encoder for the source)
    g10 = os.path.join(d, "g10.mkv")
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=2:r=25", "-c:v", "mpeg4", "-g", "10", "-bf", "0", g10)
    if rc == 0:
        rc, err, rows = framecrc("-i", g10, "-ss", "0.5", "-c", "copy")
        check("-ss copy starts at the next key frame", rc == 0 and len(rows) == 30 and
              rows[0][2] == "300", str(rows[:1]) + err[-300:])
        rc, err, rows = framecrc("-i", g10, "-ss", "0.5", "-c", "copy", "-copyinkf")
        check("-copyinkf starts at the first frame after -ss", rc == 0 and len(rows) == 37 and
              rows[0][2] == "20", str(rows[:1]) + err[-300:])


    # a program in an MPEG-TS output (needs encoders the container takes)
    ts = os.path.join(d, "p.ts")
    rc, err = run("-f", "lavfi", "-i", "testsrc=d=1", "-f", "lavfi", "-i", "sine=d=1", "-map", "0",
                  "-map", "1", "-c:v", "mpeg2video", "-c:a", "mp2", "-program",
                  "program_num=7:title=P:st=0:st=1", "-f", "mpegts", ts)
    if "Encoding is not available" not in err:
        j = mkv_json(ts)
        progs = [t["properties"].get("program_number") for t in j.get("tracks", [])]
        names = [p.get("service_name") for p in j.get("container", {}).get("properties", {})
                 .get("programs", [])]
        check("program 7 with both streams", rc == 0 and progs == [7, 7] and names == ["P"],
              str(j)[-500:] + err[-300:])
    rc, err = run("-f", "lavfi", "-i", SRC, "-c", "copy", "-program", "foo=1:st=0",
                  "-f", "mpegts", ts)
    check("unknown program key", rc == 234 and "Unknown program key foo." in err, err)

    # "-" writes to standard output
    p = subprocess.run([VEXTRA, "-hide_banner", "-nostdin", "-f", "lavfi", "-i",
                        "testsrc=d=1:r=25:s=160x120", "-c", "copy", "-f", "nut", "-"],
                       capture_output=True, timeout=60)
    check("pipe output", p.returncode == 0 and p.stdout[:8] == b"nut/mult", p.stderr.decode()[-500:])

if failures:
    print(f"{len(failures)} check(s) failed: " + "; ".join(failures))
    sys.exit(1)
print("ok")
