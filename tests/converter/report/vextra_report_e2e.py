#!/usr/bin/env python3
"""End-to-end runs of vextra's reporting: the stats line, the -progress
block, keys from a pipe, a file and a terminal (with the terminal mode
restored), and the execution-graph document read back with jq, xmllint and
an HTML parser. Media comes from the lavfi sources at run time."""
import fcntl
import html.parser
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import wave

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from stderr_wait import read_err_until  # noqa: E402

VEXTRA = os.path.abspath(sys.argv[1])
failures = []


def check(ok, what, detail=""):
    if ok:
        print("ok: " + what)
    else:
        print("FAIL: " + what + (" " + str(detail)[-1500:] if detail else ""))
        failures.append(what)


def run(args, stdin=subprocess.DEVNULL, timeout=60, **kw):
    return subprocess.run([VEXTRA, "-hide_banner"] + args, stdin=stdin, capture_output=True,
                          timeout=timeout, **kw)



tmp = tempfile.mkdtemp(prefix="vextra_report_e2e_")
os.chdir(tmp)



def finish_after(p, seen):
    """Waits for a run whose standard error was read up to `seen`, killing
    it if it does not end; returns all of its standard error as text."""
    try:
        _, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    return (seen + err).decode(errors="replace")

def mkv_duration_s(path):
    out = subprocess.run(["mkvmerge", "-J", path], capture_output=True, text=True)
    try:
        return json.loads(out.stdout)["container"]["properties"]["duration"] / 1e9
    except (ValueError, KeyError):
        return -1


# --- The stats line --------------------------------------------------------
r = run(["-nostdin", "-f", "lavfi", "-i", "testsrc=d=2:r=25", "-c", "copy", "-y", "o.nut"])
err = r.stderr.decode(errors="replace")
check(r.returncode == 0, "stream copy exits 0", err)
check("Stream mapping:\n  Stream #0:0 -> #0:0 (copy)\n" in err, "stream mapping line", err)
last = err.replace("\r", "\n").rstrip("\n").split("\n")[-1]
check(last.startswith("frame=   50 fps="), "last stats line starts with the packet count", last)
check("q=-1.0 Lsize=" in last, "stream copy shows q=-1.0 and the L mark", last)
check(err.endswith("    \n"), "last report ends with four spaces and a line end", err[-40:])
check(re.search(r"time=00:00:02\.00 bitrate=\s*[0-9.]+kbits/s speed=\s*\S+x elapsed=0:00:", last),
      "time, bitrate, speed and elapsed pieces", last)

r = run(["-nostdin", "-f", "lavfi", "-i", "sine=d=1", "-c", "copy", "-y", "o.wav"])
last = r.stderr.decode(errors="replace").rstrip("\n").split("\n")[-1]
check(last.startswith("size="), "no video stream: the line begins with size=", last)

r = run(["-nostdin", "-loglevel", "warning", "-stats", "-f", "lavfi", "-i", "testsrc=d=1",
         "-c", "copy", "-y", "o.nut"])
err = r.stderr.decode(errors="replace")
check(err.startswith("frame=   25") and err.endswith("    \n"),
      "-stats with a quiet logger still prints the line", err)

# --- The -progress block ---------------------------------------------------
r = run(["-nostdin", "-progress", "pipe:1", "-nostats", "-f", "lavfi", "-i",
         "testsrc=d=2:r=25", "-c", "copy", "-y", "o.nut"])
out = r.stdout.decode()
err = r.stderr.decode(errors="replace")
keys = [line.split("=", 1)[0] for line in out.splitlines()]
order = ["frame", "fps", "stream_0_0_q", "bitrate", "total_size", "out_time_us", "out_time_ms",
         "out_time", "dup_frames", "drop_frames", "speed", "progress"]
check(len(keys) >= len(order) and len(keys) % len(order) == 0 and
      all(keys[i] == order[i % len(order)] for i in range(len(keys))),
      "-progress keys in order", out)
check(out.splitlines()[-1:] == ["progress=end"], "the last line is progress=end", out[-80:])
blk = dict(line.split("=", 1) for line in out.splitlines()[-len(order):])
check(blk.get("out_time_us") == blk.get("out_time_ms") and blk.get("frame") == "50",
      "out_time_ms carries microseconds; frame counts the packets", blk)
check("\r" not in err, "-nostats prints no running line", err[-200:])

# --- Keys from a pipe, a file and /dev/null --------------------------------
p = subprocess.Popen([VEXTRA, "-hide_banner", "-re", "-f", "lavfi", "-i", "testsrc=d=60",
                      "-c:v", "mpeg4", "-y", "q.mkv"], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
seen = read_err_until(p, rb"time=00:00:0[1-9]")
p.stdin.write(b"q")
p.stdin.flush()
err = finish_after(p, seen)
check(p.returncode == 0, "q from a pipe exits 0", err[-500:])
check("[q] command received. Exiting." in err, "q message", err[-500:])
d = mkv_duration_s("q.mkv")
check(0.5 < d < 5, "the file stopped by q is finalised with about a second", d)

# 'c' with a short line, then 'q', from a pipe that is closed afterwards.
p = subprocess.Popen([VEXTRA, "-hide_banner", "-re", "-f", "lavfi", "-i", "testsrc=d=20",
                      "-c", "copy", "-y", "c.nut"], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
seen = read_err_until(p, rb"Press \[q\] to stop")
p.stdin.write(b"c")
p.stdin.flush()
seen += read_err_until(p, rb"Enter command")
p.stdin.write(b"all -1\n")
p.stdin.flush()
seen += read_err_until(p, rb"only 2 given")
p.stdin.write(b"q")
p.stdin.close()
p.stdin = None
err = finish_after(p, seen)
check("Enter command: <target>|all <time>|-1 <command>[ <argument>]" in err, "command prompt", err)
check("Parse error, at least 3 arguments were expected, only 2 given in string 'all -1'" in err,
      "short command line gives the parse error", err[-600:])
check(p.returncode == 0 and "[q] command received" in err, "q after a command", err[-300:])

# A prompt whose pipe ends at once does not hang the run.
p = subprocess.Popen([VEXTRA, "-hide_banner", "-f", "lavfi", "-re", "-i", "testsrc=d=2",
                      "-c", "copy", "-y", "e.nut"], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
seen = read_err_until(p, rb"Press \[q\] to stop")
p.stdin.write(b"call")
p.stdin.close()
p.stdin = None
try:
    out, err = p.communicate(timeout=30)
    err = (seen + err).decode(errors="replace")
    check(p.returncode == 0 and "only 1 given in string 'all'" in err,
          "prompt at end of the pipe ends and the run completes", err[-400:])
except subprocess.TimeoutExpired:
    p.kill()
    check(False, "prompt at end of the pipe ends and the run completes", "hung")

with open("keys.txt", "w") as f:
    f.write("q" * 10)
for name in ("keys.txt", "/dev/null"):
    with open(name) as f:
        r = run(["-f", "lavfi", "-re", "-i", "testsrc=d=1", "-c", "copy", "-y", "f.nut"], stdin=f)
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 0 and "[q] command received" not in err,
          "standard input %s is never read as keys" % name, err[-300:])

# A filter command through the prompt: halve a sine's volume part-way. The
# command goes once the -progress blocks show more than half a second
# written, however long the start took.
p = subprocess.Popen([VEXTRA, "-hide_banner", "-progress", "pipe:1", "-stats_period", "0.1",
                      "-re", "-f", "lavfi", "-i", "sine=f=440:d=3:sample_rate=8000",
                      "-af", "volume=1", "-c:a", "pcm_s16le", "-y", "v.wav"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
end = time.time() + 20
while time.time() < end:
    line = p.stdout.readline().decode()
    if not line or (line.startswith("out_time_us=") and line[12:].strip().isdigit() and
                    int(line[12:]) > 700000):
        break
p.stdin.write(b"c")
p.stdin.flush()
seen = read_err_until(p, rb"Enter command")
p.stdin.write(b"all -1 volume 0.5\n")
p.stdin.flush()
err = finish_after(p, seen)
try:
    with wave.open("v.wav") as w:
        frames = w.readframes(w.getnframes())
        rate = w.getframerate()
    samples = struct.unpack("<%dh" % (len(frames) // 2), frames)
    head = max(abs(s) for s in samples[: rate // 2])
    tail = max(abs(s) for s in samples[-rate // 2:])
    check(p.returncode == 0 and head > 0 and abs(tail / head - 0.5) < 0.05,
          "c all -1 volume 0.5 halves the amplitude", (head, tail, err[-400:]))
except (wave.Error, EOFError, ValueError, FileNotFoundError) as e:
    check(False, "c all -1 volume 0.5 halves the amplitude", (e, err[-400:]))


# --- Keys from a terminal --------------------------------------------------
def pty_run(args, background=False):
    """Runs vextra on a new pseudo-terminal as its controlling terminal.
    In the background form a session leader keeps the terminal's foreground
    group and runs vextra in a process group of its own; it exits with
    vextra's status, or 100 when vextra was stopped by job control (it then
    kills it by its id). Returns (pid, master, slave)."""
    master, slave = os.openpty()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(master)
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            if background:
                child = os.fork()
                if child == 0:
                    os.setpgid(0, 0)
                    os.execv(VEXTRA, [VEXTRA, "-hide_banner"] + args)
                os.setpgid(child, child)
                _, status = os.waitpid(child, os.WUNTRACED)
                if os.WIFSTOPPED(status):
                    os.kill(child, signal.SIGKILL)
                    os.waitpid(child, 0)
                    os._exit(100)
                os._exit(os.waitstatus_to_exitcode(status) & 0xff)
            os.execv(VEXTRA, [VEXTRA, "-hide_banner"] + args)
        finally:
            os._exit(127)
    return pid, master, slave


def read_until(master, needle, timeout):
    data = b""
    end = time.time() + timeout
    while time.time() < end and needle not in data:
        rl, _, _ = select.select([master], [], [], 0.1)
        if rl:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    return data


def wait_exit(pid, timeout):
    end = time.time() + timeout
    while time.time() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def terminal_checks():
    before = None
    pid, master, slave = pty_run(["-re", "-f", "lavfi", "-i", "testsrc=d=30", "-c", "copy", "-y",
                                  "t.nut"])
    before = termios.tcgetattr(slave)
    data = read_until(master, b"Press [q] to stop", 10)
    # The mode changes at the first keyboard poll, one stats period into the run.
    end = time.time() + 10
    during = termios.tcgetattr(slave)
    while time.time() < end and during[3] & termios.ICANON:
        time.sleep(0.05)
        during = termios.tcgetattr(slave)
    check(not (during[3] & termios.ICANON) and not (during[3] & termios.ECHO) and
          (during[3] & termios.ISIG), "terminal in non-canonical no-echo mode with signals kept",
          during[3])
    os.write(master, b"?")
    data += read_until(master, b"s      Show QP histogram", 5)
    check(b"key    function" in data and b"Show QP histogram" in data, "? prints the key help",
          data[-300:])
    os.write(master, b"c")
    data += read_until(master, b"Enter command", 5)
    os.write(master, b"all -1\r")
    data += read_until(master, b"only 2 given", 5)
    check(b"Parse error, at least 3 arguments were expected, only 2 given in string 'all -1'" in data,
          "command line from the terminal is parsed", data[-300:])
    os.write(master, b"q")
    data += read_until(master, b"Exiting.", 5)
    code = wait_exit(pid, 20)
    after = termios.tcgetattr(slave)
    check(code == 0 and b"[q] command received. Exiting." in data, "q from the terminal exits 0",
          (code, data[-300:]))
    check(after == before, "terminal mode restored after the run", (before[3], after[3]))
    os.close(master)
    os.close(slave)

    # Interrupted from the terminal: restored as well.
    pid, master, slave = pty_run(["-re", "-f", "lavfi", "-i", "testsrc=d=30", "-c", "copy", "-y",
                                  "i.nut"])
    before = termios.tcgetattr(slave)
    read_until(master, b"Press [q] to stop", 10)
    end = time.time() + 10
    while time.time() < end and termios.tcgetattr(slave)[3] & termios.ICANON:
        time.sleep(0.05)
    os.write(master, b"\x03")  # the terminal's interrupt character: SIGINT to the group
    data = read_until(master, b"received signal 2", 10)
    code = wait_exit(pid, 20)
    after = termios.tcgetattr(slave)
    check(code == 255, "Ctrl-C on the terminal ends the run with 255", (code, data[-300:]))
    check(after == before, "terminal mode restored after Ctrl-C", (before[3], after[3]))
    os.close(master)
    os.close(slave)

    # Four interrupts in a row end the process at once (status 123); the
    # terminal mode is restored on that path too. The hard exit leaves its
    # node threads running on purpose, so a thread-sanitizer build must not
    # count them as leaked.
    saved_tsan = os.environ.get("TSAN_OPTIONS")
    os.environ["TSAN_OPTIONS"] = (saved_tsan + ":" if saved_tsan else "") + "report_thread_leaks=0"
    pid, master, slave = pty_run(["-re", "-f", "lavfi", "-i", "testsrc=d=30", "-c", "copy", "-y",
                                  "h.nut"])
    if saved_tsan is None:
        del os.environ["TSAN_OPTIONS"]
    else:
        os.environ["TSAN_OPTIONS"] = saved_tsan
    before = termios.tcgetattr(slave)
    read_until(master, b"Press [q] to stop", 10)
    end = time.time() + 10
    while time.time() < end and termios.tcgetattr(slave)[3] & termios.ICANON:
        time.sleep(0.05)
    # Pending signals of one kind merge, so a few more than four are sent, a
    # little apart; the process ends at the fourth it receives.
    for _ in range(8):
        os.kill(pid, signal.SIGINT)
        time.sleep(0.002)
    data = read_until(master, b"hard exiting", 10)
    code = wait_exit(pid, 20)
    after = termios.tcgetattr(slave)
    check(code == 123 and b"Received > 3 system signals, hard exiting" in data,
          "four interrupts hard-exit with 123", (code, data[-200:]))
    check(after == before, "terminal mode restored by the hard exit", (before[3], after[3]))
    os.close(master)
    os.close(slave)

    # In the background the terminal is never touched (and the run is not
    # stopped by the terminal's job control).
    pid, master, slave = pty_run(["-re", "-f", "lavfi", "-i", "testsrc=d=1", "-c", "copy", "-y",
                                  "b.nut"], background=True)
    before = termios.tcgetattr(slave)
    mode_kept = True
    code = None
    end = time.time() + 20
    while time.time() < end:
        if termios.tcgetattr(slave) != before:
            mode_kept = False
        read_until(master, b"never", 0.1)  # drain the terminal
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            break
    if code is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    check(code == 0, "a background run completes and is not stopped by job control", code)
    check(mode_kept, "a background run leaves the terminal mode alone")
    os.close(master)
    os.close(slave)


try:
    _m, _s = os.openpty()
    os.close(_m)
    os.close(_s)
    have_pty = True
except OSError:
    have_pty = False
if have_pty:
    terminal_checks()
else:
    print("skip: no pseudo-terminals here; the terminal checks did not run")

# --- The execution-graph document ------------------------------------------
def jq(expr, path):
    return subprocess.run(["jq", "-e", expr, path], capture_output=True).returncode == 0


r = run(["-nostdin", "-print_graphs_file", "g.json", "-f", "lavfi", "-i", "testsrc=d=1",
         "-c", "copy", "-y", "o.nut"])
check(r.returncode == 0 and jq('(.graphs|length)==0 and .streamlinks[0].operation=="Stream Copy" '
                               'and .streamlinks[0].source_stream_id=="r_in_0_0" and '
                               '.streamlinks[0].dest_stream_id=="r_out__0_0"', "g.json"),
      "stream-copy document", r.stderr[-300:])

r = run(["-nostdin", "-print_graphs_file", "g2.json", "-f", "lavfi", "-i", "testsrc=d=1",
         "-vf", "scale=160:120", "-c:v", "mpeg4", "-y", "o2.nut"])
check(r.returncode == 0 and jq('.graphs|length<=1', "g2.json"), "transcode document",
      r.stderr[-300:])
ok = jq('(.graphs|length)==1 and ([.graphs[0].filters[] | select(.filter_name=="scale")] | '
        'length)==1', "g2.json")
check(ok, "transcode document has the scale graph", r.stderr[-300:])
if ok:
    check(jq('[.graphs[0].filters[] | select(.filter_name=="scale") | .filter_outputs[0] | '
             '.format, .width, .height] == ["yuv420p", 160, 120]', "g2.json"),
          "scale link format and size")
check(jq('.encoders[0].name=="mpeg4" and .decoders[0].name=="rawvideo"', "g2.json"),
      "encoder and decoder entries")

r = run(["-nostdin", "-print_graphs_format", "xml", "-print_graphs_file", "g.xml", "-f", "lavfi",
         "-i", "testsrc=d=1", "-vf", "scale=160:120", "-c:v", "mpeg4", "-y", "o2.nut"])
check(r.returncode == 0 and subprocess.run(["xmllint", "--noout", "g.xml"]).returncode == 0,
      "xml document is well formed")


class PageParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.title = ""
        self.in_title = False
        self.pre = ""
        self.in_pre = False
        self.tags_in_pre = []

    def handle_starttag(self, tag, attrs):
        self.in_title = tag == "title"
        if self.in_pre:
            self.tags_in_pre.append(tag)
        if tag == "pre":
            self.in_pre = True

    def handle_endtag(self, tag):
        if tag == "title":
            self.in_title = False
        if tag == "pre":
            self.in_pre = False

    def handle_data(self, data):
        if self.in_title:
            self.title += data
        if self.in_pre:
            self.pre += data


r = run(["-nostdin", "-print_graphs_format", "mermaidhtml", "-print_graphs_file", "g.html",
         "-f", "lavfi", "-i", "testsrc=d=1", "-vf", "scale=160:120", "-c:v", "mpeg4", "-y",
         "o2.nut"])
page = open("g.html", encoding="utf-8").read() if os.path.exists("g.html") else ""
pp = PageParser()
pp.feed(page)
pp.close()
check(r.returncode == 0 and pp.title == "Vextra Graph", "mermaidhtml page has the title",
      pp.title)
check(pp.pre and "buffersink" not in pp.pre and "(buffer)" not in pp.pre,
      "no nodes for the buffer filters", pp.pre[:400])
check("Parsed_scale_0" in pp.pre, "the scale filter is a node of the page", pp.pre[:400])

# A crafted output name stays text inside the page.
r = run(["-nostdin", "-print_graphs_format", "mermaidhtml", "-print_graphs_file", "x.html",
         "-f", "lavfi", "-i", "testsrc=d=1", "-c", "copy", "-f", "nut", "-y",
         "o<script>alert(1)<&.nut"])
page = open("x.html", encoding="utf-8").read() if os.path.exists("x.html") else ""
pp = PageParser()
pp.feed(page)
pp.close()
# The labels are markup of their own; the name inside them stays escaped
# text once the page has been read.
check(r.returncode == 0 and "script" not in pp.tags_in_pre and
      "o&lt;script&gt;alert(1)&lt;&amp;.nut" in pp.pre,
      "a crafted file name is escaped in the page", (pp.tags_in_pre, pp.pre[-300:]))

r = run(["-nostdin", "-print_graphs", "-print_graphs_format", "unknownfmt", "-f", "lavfi", "-i",
         "testsrc=d=1", "-c", "copy", "-y", "o.nut"])
err = r.stderr.decode(errors="replace")
check("Unknown filter graph output format with name 'unknownfmt'" in err and
      '"streamlinks"' not in err and "streamlink" not in err, "unknown format: error, no document",
      err[-300:])

r = run(["-nostdin", "-print_graphs_file", "-", "-f", "lavfi", "-i", "testsrc=d=1", "-f", "lavfi",
         "-i", "testsrc=d=1:s=160x120", "-map", "0:v", "-map", "1:v", "-c:v:0", "copy",
         "-c:v:1", "mpeg4", "-y", "two.nut"])
try:
    doc = json.loads(r.stdout.decode())
    check([f["index"] for f in doc["inputfiles"]] == [1, 0], "input files from the last", doc)
    check([s["operation"] for s in doc["streamlinks"]][:1] == ["Stream Copy"] and
          [d["id"] for d in doc["decoders"]] == ["in_1_0"] and
          [e["id"] for e in doc["encoders"]] == ["out__0_1"],
          "decoders, encoders and links in forward order", doc)
except (ValueError, KeyError) as e:
    check(False, "-print_graphs_file - writes the document to stdout", (e, r.stdout[:300]))

r = run(["-nostdin", "-print_graphs", "-f", "lavfi", "-i", "testsrc=d=1", "-c", "copy", "-y",
         "o.nut"])
err = r.stderr.decode(errors="replace")
check('"streamlinks": [' in err and '"operation": "Stream Copy"' in err,
      "-print_graphs logs the document", err[-300:])

shutil.rmtree(tmp, ignore_errors=True)
print("%d check(s) failed: %s" % (len(failures), "; ".join(failures)) if failures else "all checks passed")
sys.exit(1 if failures else 0)
