#!/usr/bin/env python3
"""End-to-end reliability checks of vextra and scopix on media generated here.
Usage: reliability_e2e.py GROUP VEXTRA SCOPIX. Outputs are read back with
outside readers (mkvmerge -J, mediainfo, gst-discoverer-1.0)."""
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

GROUP = sys.argv[1]
VEXTRA, SCOPIX = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
failures = []


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {str(detail)[-1200:]}")


def run(*args, prog=None, timeout=60, **kw):
    try:
        p = subprocess.run([prog or VEXTRA, "-hide_banner", *args], capture_output=True,
                           text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        return None, f"still running after {timeout} s"
    return p.returncode, p.stderr


def vextra(*args, **kw):
    return run("-nostdin", "-y", *args, **kw)


def make(path, *args):
    rc, err = vextra(*args, path)
    if rc != 0:
        print(f"cannot make {path}: {err[-1500:]}")
        sys.exit(1)
    return path


def mkv_json(path):
    p = subprocess.run(["mkvmerge", "-J", path], capture_output=True, text=True)
    try:
        return json.loads(p.stdout)
    except ValueError:
        return {}


def mediainfo_seconds(path):
    p = subprocess.run(["mediainfo", "--Output=JSON", path], capture_output=True, text=True)
    try:
        return float(json.loads(p.stdout)["media"]["track"][0].get("Duration") or 0)
    except (ValueError, KeyError, TypeError, IndexError):
        return 0.0


def readers_accept(path):
    """Empty when mkvmerge, mediainfo and gst-discoverer-1.0 all read the
    file and a duration from it; else what each of them said."""
    problems = []
    j = mkv_json(path)
    c = j.get("container", {})
    if not c.get("recognized") or not c.get("supported") or j.get("errors"):
        problems.append(f"mkvmerge: {j}")
    if mediainfo_seconds(path) <= 0:
        problems.append("mediainfo: no duration")
    p = subprocess.run(["gst-discoverer-1.0", path], capture_output=True, text=True, timeout=60)
    if "Duration:" not in p.stdout or "error" in p.stdout.lower():
        problems.append(f"gst-discoverer: {p.stdout[-400:]}")
    return problems


def mkv_seconds(path):
    return mkv_json(path).get("container", {}).get("properties", {}).get("duration", 0) / 1e9


def wait_for_progress(p, seconds):
    """Reads stderr until the progress line shows at least SECONDS of output;
    returns what was read."""
    buf = b""
    while True:
        chunk = p.stderr.read1(4096)
        if not chunk:
            return buf
        buf += chunk
        m = re.findall(rb"time=(\d\d):(\d\d):(\d\d)", buf)
        if m and int(m[-1][2]) + 60 * int(m[-1][1]) >= seconds:
            return buf


def tool(*names):
    missing = [n for n in names if not shutil.which(n)]
    if missing:
        print("missing outside readers: " + " ".join(missing) + "; skipping")
        sys.exit(77)


def group_interrupt(d):
    """One, two or three signals while writing MP4 and Matroska: every output
    keeps its buffered data and its trailer, and is read by all readers."""
    tool("mkvmerge", "mediainfo", "gst-discoverer-1.0")
    src = make(os.path.join(d, "in20.mkv"), "-f", "lavfi", "-i", "testsrc=d=20:r=25:s=320x240",
               "-f", "lavfi", "-i", "sine=d=20", "-c:v", "mpeg4", "-c:a", "flac")

    def interrupted(ext, nsig, sig):
        out = os.path.join(d, f"int{nsig}{sig}.{ext}")
        p = subprocess.Popen([VEXTRA, "-hide_banner", "-nostdin", "-y", "-re", "-i", src,
                              "-c:v", "libx264", "-preset", "veryfast", "-threads", "2",
                              "-c:a", "aac", out], stderr=subprocess.PIPE)
        err = wait_for_progress(p, 2)
        for _ in range(nsig):
            p.send_signal(sig)
            time.sleep(0.02)
        err += p.stderr.read()
        p.wait(timeout=60)
        return out, p.returncode, err.decode(errors="replace")

    cases = [(ext, n, sig) for ext in ("mp4", "mkv") for n in (1, 2, 3)
             for sig in (signal.SIGINT,)] + [("mp4", 2, signal.SIGTERM)]
    with concurrent.futures.ThreadPoolExecutor(4) as ex:
        results = list(ex.map(lambda c: (c, interrupted(*c)), cases))
    for (ext, n, sig), (out, rc, err) in results:
        name = f"{n} x signal {int(sig)} into {ext}"
        check(f"{name}: exit 255", rc == 255, err)
        check(f"{name}: no trailer error", "Error writing trailer" not in err and
              "Error closing file" not in err, err)
        check(f"{name}: says it exited normally", f"Exiting normally, received signal {int(sig)}."
              in err, err)
        problems = readers_accept(out) if os.path.exists(out) else ["no file"]
        check(f"{name}: readers read it", not problems, "; ".join(problems))
        secs = mediainfo_seconds(out) if os.path.exists(out) else 0
        check(f"{name}: holds what was encoded", 1.5 <= secs < 15, secs)


def count_video(path, what="frames"):
    p = subprocess.run([SCOPIX, "-v", "error", f"-count_{what}", "-select_streams", "v",
                        "-show_entries", f"stream=nb_read_{what}", "-of", "csv=p=0", path],
                       capture_output=True, text=True, timeout=60)
    try:
        return int(p.stdout.strip())
    except ValueError:
        return -1


def group_loop(d):
    """-stream_loop N gives N+1 times the frames: audio that ends before the
    video, reordered frames in an MPEG-TS, copy and transcode."""
    tool("mkvmerge")
    seeds = {}
    for name, ext, bf in (("short_audio", "mkv", "0"), ("bframes", "ts", "2"), ("bframes", "mp4", "2")):
        seeds[f"{name}.{ext}"] = make(os.path.join(d, f"{name}.{ext}"), "-f", "lavfi", "-i",
                                      "testsrc=d=2:r=15:s=160x120", "-f", "lavfi", "-i",
                                      "sine=d=0.93", "-c:v", "libx264", "-preset", "veryfast",
                                      "-bf", bf, "-g", "10", "-c:a", "aac")
    loops = 4
    cases = [(seed, mode) for seed in seeds for mode in ("transcode", "transcode -an", "copy")]

    def looped(case):
        seed, mode = case
        out = os.path.join(d, f"loop_{seed}_{mode.replace(' ', '')}.mkv")
        args = ["-c", "copy"] if mode == "copy" else \
            ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"]
        if mode.endswith("-an"):
            args.append("-an")
        rc, err = vextra("-stream_loop", str(loops), "-i", seeds[seed], *args, out)
        return rc, err, out

    with concurrent.futures.ThreadPoolExecutor(4) as ex:
        results = list(ex.map(lambda c: (c, looped(c)), cases))
    for (seed, mode), (rc, err, out) in results:
        name = f"{seed} {mode}"
        check(f"{name}: exit 0", rc == 0, err)
        what = "packets" if mode == "copy" else "frames"
        n = count_video(out, what)
        check(f"{name}: {30 * (loops + 1)} video {what}", n == 30 * (loops + 1), n)
        secs = mkv_seconds(out)
        # the mkv seed's video starts one audio frame late, so its passes
        # are a little longer than 2 s
        check(f"{name}: lasts {2 * (loops + 1)} s", -0.05 < secs - 2 * (loops + 1) < 0.2, secs)

    # The MP4 seed's AAC priming is skipped by the decoder, so it is no part
    # of a pass: the passes of a transcode are exactly 2 s, and an output that
    # keeps a constant frame rate gets no filler frames at the pass boundaries.
    out = os.path.join(d, "loop_priming.mp4")
    rc, err = vextra("-stream_loop", "9", "-i", seeds["bframes.mp4"], "-c:v", "libx264",
                     "-preset", "ultrafast", "-c:a", "aac", out)
    check("mp4 seed to mp4: exit 0", rc == 0, err)
    check("mp4 seed to mp4: 300 video frames", count_video(out) == 300, count_video(out))
    p = subprocess.run([SCOPIX, "-v", "error", "-select_streams", "v", "-show_entries",
                        "stream=duration", "-of", "csv=p=0", out], capture_output=True, text=True)
    check("mp4 seed to mp4: video lasts 20 s", p.stdout.strip() == "20.000000", p.stdout)


def group_guard(d):
    """An output that is a file some input reads, through a protocol wrapper,
    a concat list or a filter source, is refused and the file stays intact."""
    import hashlib
    src = make(os.path.join(d, "in.mkv"), "-f", "lavfi", "-i", "testsrc=d=1:r=10:s=160x120",
               "-c:v", "mpeg4")
    other = make(os.path.join(d, "other.mkv"), "-f", "lavfi", "-i",
                 "testsrc=d=1:r=10:s=160x120", "-c:v", "mpeg4")
    with open(os.path.join(d, "list.txt"), "w") as f:
        f.write("ffconcat version 1.0\nfile 'other.mkv'\nfile 'in.mkv'\n")

    def digest():
        with open(src, "rb") as f:
            return hashlib.md5(f.read()).hexdigest()

    before = digest()
    shutil.copy(src, src + ".keep")
    cases = [
        ["-i", "concat:in.mkv", "-c", "copy"],
        ["-i", "concat:other.mkv|in.mkv", "-c", "copy"],
        ["-i", "cache:in.mkv", "-c", "copy"],
        ["-i", "cache:file:in.mkv", "-c", "copy"],
        ["-i", "subfile,,start,0,end,0,,:in.mkv", "-c", "copy"],
        ["-f", "concat", "-i", "list.txt", "-c", "copy"],
        ["-filter_complex", "movie=in.mkv", "-t", "1"],
        ["-f", "lavfi", "-i", "testsrc=d=1", "-vf", "movie=filename=in.mkv[m];[in][m]overlay",
         "-t", "1"],
        ["-f", "lavfi", "-i", "movie@src='in.mkv',scale=80:60", "-t", "1"],
    ]
    for args in cases:
        rc, err = vextra(*args, "in.mkv", cwd=d)
        name = " ".join(args)
        check(f"{name}: refused", rc == 234 and "in.mkv same as" in err, (rc, err))
        check(f"{name}: input intact", digest() == before)
        shutil.copy(src + ".keep", src)
    rc, err = vextra("-f", "concat", "-i", "list.txt", "-c", "copy", "joined.mkv", cwd=d)
    check("a list to another file works", rc == 0, err)


def group_rates(d):
    """Non-finite rates and bursts are refused with the option's name; huge
    finite ones read at full speed instead of hanging."""
    src = make(os.path.join(d, "in.mkv"), "-f", "lavfi", "-i", "testsrc=d=3:r=10:s=160x120",
               "-c:v", "mpeg4")
    # 1e39 overflows the float the rate is kept in
    for opt, value, shown in (("readrate", "inf", "inf"), ("readrate", "nan", "nan"),
                              ("readrate", "1e39", "inf"), ("readrate_initial_burst", "inf", "inf"),
                              ("readrate_initial_burst", "nan", "nan"),
                              ("readrate_catchup", "nan", "nan")):
        pre = [] if opt == "readrate" else ["-readrate", "1"]
        rc, err = vextra(*pre, f"-{opt}", value, "-i", src, "-f", "null", "-", timeout=20)
        check(f"-{opt} {value}: refused", rc not in (0, None) and
              f"Option -{opt} is {shown}; it must be a finite number." in err, (rc, err))
    for args in (["-readrate", "1e38"], ["-readrate", "1", "-readrate_initial_burst", "1e300"]):
        rc, err = vextra(*args, "-i", src, "-f", "null", "-", timeout=20)
        check(f"{args}: reads at full speed", rc == 0, (rc, err))


def file_size_limit(nbytes):
    import resource
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))


def closed_pipe_check(d):
    """One output's pipe closes: the run fails, and the other output still
    gets its trailer."""
    src = make(os.path.join(d, "pipe_in.mkv"), "-f", "lavfi", "-i",
               "testsrc=d=10:r=25:s=320x240", "-f", "lavfi", "-i", "sine=d=10", "-c:v",
               "libx264", "-preset", "veryfast", "-c:a", "aac")
    two = os.path.join(d, "two.mkv")
    p = subprocess.Popen([VEXTRA, "-hide_banner", "-nostdin", "-y", "-i", src, "-c", "copy",
                          "-f", "nut", "-", "-c", "copy", two], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdout.read(1000)
    p.stdout.close()
    err = p.stderr.read().decode(errors="replace")
    p.wait(timeout=60)
    check("closed pipe: the run fails", p.returncode not in (0, None), (p.returncode, err))
    j = mkv_json(two)
    check("closed pipe: the other output is finished and readable",
          j.get("container", {}).get("supported") and not j.get("errors") and
          j.get("container", {}).get("properties", {}).get("duration", 0) > 0, j)


def group_limits(d):
    """A file-size limit is a write error with a message and a non-zero
    status, not a silent kill; outputs stay readable up to the limit. Huge
    thread counts are lowered with a warning naming the option."""
    tool("mkvmerge", "mediainfo", "gst-discoverer-1.0")
    src = make(os.path.join(d, "in.mkv"), "-f", "lavfi", "-i", "testsrc=d=10:r=25:s=320x240",
               "-f", "lavfi", "-i", "sine=d=10", "-c:v", "libx264", "-preset", "veryfast",
               "-c:a", "aac")
    limit = 64 * 1024
    for ext in ("mkv", "ts", "mp4"):
        out = os.path.join(d, f"lim.{ext}")
        rc, err = vextra("-i", src, "-c", "copy", out, preexec_fn=file_size_limit(limit))
        check(f"{ext} under a size limit: a failure, not a signal", rc is not None and rc > 0, rc)
        check(f"{ext} under a size limit: says why", "File too large" in err, err)
        check(f"{ext} under a size limit: says the output is incomplete",
              "Output file #0 (" in err and "is incomplete." in err, err)
        if ext != "mp4":
            problems = readers_accept(out)
            check(f"{ext} cut by the limit is readable", not problems, "; ".join(problems))
    p = subprocess.run([SCOPIX, "-v", "error", "-show_packets", "-of", "json", src, "-o",
                        os.path.join(d, "lim.json")], capture_output=True, text=True,
                       timeout=60, preexec_fn=file_size_limit(4096))
    check("scopix under a size limit: a failure, not a signal", p.returncode == 1, p.returncode)
    check("scopix under a size limit: says why", "File too large" in p.stderr, p.stderr)

    closed_pipe_check(d)

    # statistics files the user asked for that cannot be written
    for opt in ("stats_enc_pre", "stats_mux_pre"):
        rc, err = vextra("-f", "lavfi", "-i", "testsrc=d=0.2", "-c:v", "mpeg4", f"-{opt}",
                         "/dev/full", os.path.join(d, "st.mkv"))
        check(f"-{opt} /dev/full: fails the run", rc not in (0, None), (rc, err))
        check(f"-{opt} /dev/full: says so", "Error writing the statistics file '/dev/full'"
              in err, err)

    for opt, value in (("filter_threads", "100000"), ("filter_complex_threads", "100000"),
                       ("threads", "1000")):
        args = ["-filter_complex", "[0:v]scale=80:60"] if opt == "filter_complex_threads" \
            else ["-vf", "scale=80:60"]
        rc, err = vextra("-f", "lavfi", "-i", "testsrc=d=0.2:s=160x120", f"-{opt}", value,
                         *args, "-c:v", "mpeg4", os.path.join(d, "thr.mkv"), timeout=30)
        check(f"-{opt} {value}: runs", rc == 0, (rc, err))
        check(f"-{opt} {value}: warns", f"-{opt} {value} is more threads than this machine "
              "can use; using" in err, err)


def group_secrets(d):
    """A password in an input or output URL never reaches the console or the
    report, library lines included; scopix's own filename field keeps it."""
    import functools
    import http.server
    import threading
    www = os.path.join(d, "www")
    os.mkdir(www)
    make(os.path.join(www, "in.mkv"), "-f", "lavfi", "-i", "testsrc=d=1:r=10:s=160x120",
         "-c:v", "mpeg4")
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=www)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    secret = "s3cretPW"
    url = f"http://user:{secret}@127.0.0.1:{port}/in.mkv"
    try:
        env = dict(os.environ, ZQREPORT=f"file={d}/%p.log:level=56")
        rc, err = vextra("-i", url, "-c", "copy", os.path.join(d, "out.mkv"), env=env)
        check("vextra over http runs", rc == 0, err)
        check("vextra: no password on the console", secret not in err, err)
        check("vextra: the masked URL is shown", "user:***@127.0.0.1" in err, err)
        tee = f"[f=matroska:onfail=ignore]http://out:0ut{secret}@127.0.0.1:{port}/x.mkv|" \
              f"[f=matroska]{d}/tee.mkv"
        rc, err = vextra("-i", url, "-c", "copy", "-map", "0", "-f", "tee", tee)
        check("tee output: the dump masks the password",
              "Output #0, tee, to '[f=matroska:onfail=ignore]http://out:***@" in err, err)
        # the option parser's own lines at debug level mask output URLs too
        rc, err = vextra("-v", "debug", "-i", url, "-c", "copy", "-map", "0", "-f", "tee", tee)
        check("debug level: the option parser masks the output URL",
              "Reading option '[f=matroska:onfail=ignore]http://out:***@" in err and
              not [l for l in err.splitlines() if l.startswith("Reading option") and secret in l],
              "\n".join(l for l in err.splitlines() if l.startswith("Reading option")))
        rc, err = run("-i", url, prog=SCOPIX, env=env)
        check("scopix over http runs", rc == 0, err)
        check("scopix: no password on the console", secret not in err, err)
        rc, err = run(url.replace("in.mkv", "nosuch.mkv"), prog=SCOPIX)
        check("scopix: its error line masks the password", rc != 0 and secret not in err and
              "user:***@" in err, err)
        p = subprocess.run([SCOPIX, "-v", "error", "-show_format", "-of", "json", url],
                           capture_output=True, text=True, timeout=60)
        check("scopix: the filename field is what was asked for",
              json.loads(p.stdout or "{}").get("format", {}).get("filename") == url, p.stdout)
    finally:
        server.shutdown()
    for prog in ("vextra", "scopix"):
        path = os.path.join(d, f"{prog}.log")
        text = open(path, errors="replace").read() if os.path.exists(path) else ""
        check(f"{prog} report: written", "Opening '" in text, text[-500:])
        check(f"{prog} report: no password in any line", secret not in text,
              "\n".join(l for l in text.splitlines() if secret in l))

    # a report that cannot be written is said so
    env = dict(os.environ, ZQREPORT="file=/dev/full")
    rc, err = vextra("-f", "lavfi", "-i", "testsrc=d=0.2", "-f", "null", "-", env=env)
    check("unwritable report: said so", "Error writing the report file" in err, (rc, err))


def main():
    with tempfile.TemporaryDirectory() as d:
        globals()["group_" + GROUP](d)
    for f in failures:
        print("FAIL " + f)
    print(f"{GROUP}: {len(failures)} failures")
    sys.exit(1 if failures else 0)


main()
