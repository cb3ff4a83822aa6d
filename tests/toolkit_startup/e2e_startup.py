#!/usr/bin/env python3
"""Start-up as a user sees it: report files, banner, version lines, log level
and allocation errors, the early scan, ask_yes_no. Runs the tk_startup driver
in fresh temporary folders; argv[1] is its path."""
import os
import re
import shlex
import stat
import subprocess
import sys
import tempfile

PROG = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(args, env_extra=None, cwd=None, stdin=None):
    env = dict(os.environ)
    env.pop("ZQREPORT", None)
    if env_extra:
        env.update(env_extra)
    p = subprocess.run([PROG] + args, cwd=cwd, env=env, input=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def logs(cwd):
    return sorted(f for f in os.listdir(cwd) if f.endswith(".log"))


def read(cwd, name):
    with open(os.path.join(cwd, name), encoding="utf-8", errors="replace") as f:
        return f.read()


def modversions():
    out = {}
    for lib in ["avutil", "avcodec", "avformat", "avdevice", "avfilter", "swscale", "swresample"]:
        v = subprocess.run(["pkg-config", "--modversion", "lib" + lib],
                           stdout=subprocess.PIPE, check=True).stdout.decode().strip()
        out[lib] = tuple(int(x) for x in v.split("."))
    return out


def command_line_of(report):
    lines = report.split("\n")
    i = lines.index("Command line:")
    return lines[i + 1]


# 1. ZQREPORT with a file template and a level.
with tempfile.TemporaryDirectory() as d:
    rc, out, err = run(["-version"], {"ZQREPORT": "file=out-%t-%%.log:level=32"}, cwd=d)
    check(rc == 0, "ZQREPORT -version exits 0")
    names = logs(d)
    check(len(names) == 1 and re.fullmatch(r"out-\d{8}-\d{6}-%\.log", names[0]) is not None,
          "template out-%%t-%%%%.log gives out-DATE-TIME-%%.log: %r" % names)
    if names:
        path = os.path.join(d, names[0])
        check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, "report is owner-only")
        text = read(d, names[0])
        lines = text.split("\n")
        check(re.fullmatch(r"tk_startup started on \d{4}-\d\d-\d\d at \d\d:\d\d:\d\d", lines[0])
              is not None, "first report line: %r" % lines[0])
        check(lines[1] == 'Report written to "%s"' % names[0], "second line: %r" % lines[1])
        check(lines[2] == "Log level: 32", "level line: %r" % lines[2])
        check(lines[3] == "Command line:", "command line header: %r" % lines[3])
        check(lines[4] == PROG + " -version", "command line: %r" % lines[4])

with tempfile.TemporaryDirectory() as d:
    # Levels up to 32 whatever -loglevel says.
    rc, out, err = run(["-loglevel", "debug", "-hide_banner", "emit"],
                       {"ZQREPORT": "file=lv.log:level=32"}, cwd=d)
    text = read(d, "lv.log")
    check("emit error line" in text and "emit info line" in text, "levels up to 32 reported")
    check("emit verbose line" not in text and "emit debug line" not in text,
          "levels above 32 not reported")
    check("emit debug line" in err, "console still follows -loglevel debug")

with tempfile.TemporaryDirectory() as d:
    rc, out, err = run(["-version"], {"ZQREPORT": "level=abc"}, cwd=d)
    check("Invalid report file level" in err, "level=abc message")
    check(logs(d) == [], "level=abc opens no report")
    for bad in ["level=", "level=99999999999999999999", "level=12x"]:
        rc, out, err = run(["-version"], {"ZQREPORT": bad}, cwd=d)
        check("Invalid report file level" in err and logs(d) == [], "%s is invalid" % bad)

with tempfile.TemporaryDirectory() as d:
    rc, out, err = run(["-version"], {"ZQREPORT": "foo=1"}, cwd=d)
    check("Unknown key 'foo' in ZQREPORT" in err, "unknown key message")
    names = logs(d)
    check(len(names) == 1 and re.fullmatch(r"tk_startup-\d{8}-\d{6}\.log", names[0]) is not None,
          "default template %%p-%%t.log: %r" % names)

with tempfile.TemporaryDirectory() as d:
    # A parse failure after a good pair is reported; the good pair counts.
    rc, out, err = run(["-hide_banner"], {"ZQREPORT": "file=a.log:x"}, cwd=d)
    check("Failed to parse ZQREPORT environment variable: Invalid argument" in err,
          "parse failure reported: %r" % err)
    check(logs(d) == ["a.log"], "pairs before the failure still apply")
with tempfile.TemporaryDirectory() as d:
    # A failure at the first pair is not reported; the default name is used.
    rc, out, err = run(["-hide_banner"], {"ZQREPORT": "x"}, cwd=d)
    check("Failed to parse" not in err, "first-pair failure is silent")
    check(len(logs(d)) == 1 and logs(d)[0].startswith("tk_startup-"), "default name after it")
    # Report that cannot be opened: the program goes on.
    rc, out, err = run(["-hide_banner"], {"ZQREPORT": "file=no/such/dir/r.log"}, cwd=d)
    check('Failed to open report "no/such/dir/r.log": No such file or directory' in err,
          "open failure message: %r" % err)
    check(rc == 0, "program goes on without a report")

# 2. -report: quoting of the command line, and masking of URL passwords.
with tempfile.TemporaryDirectory() as d:
    args = ["-report", "-hide_banner", "a b", "a-b.c", "it's", 'q"$\\`x', "tab\there", "é"]
    rc, out, err = run(args, cwd=d)
    names = logs(d)
    check(len(names) == 1, "-report opens one report")
    if names:
        cl = command_line_of(read(d, names[0]))
        check(cl.startswith(PROG + ' -report -hide_banner "a b" a-b.c "it\'s" '),
              "bare and quoted arguments: %r" % cl)
        check('"q\\"\\$\\\\\\`x"' in cl, "backslash before \" $ \\ `: %r" % cl)
        check('"tab\\x09here"' in cl, "tab as \\x09: %r" % cl)
        check('"\\xc3\\xa9"' in cl, "UTF-8 bytes escaped: %r" % cl)
        plain = shlex.split(cl.split(' "q')[0])
        check(plain == [PROG] + args[:5], "shlex gives the arguments back: %r" % plain)

with tempfile.TemporaryDirectory() as d:
    rc, out, err = run(["-report", "-hide_banner", "rtsp://user:secret@cam.example/live",
                        "http://u:p%40ss@h:8080/x?y=ftp://a:b@c/", "https://host/a@b"], cwd=d)
    text = read(d, logs(d)[0])
    cl = command_line_of(text)
    check("secret" not in text and "p%40ss" not in text, "passwords masked: %r" % cl)
    check("rtsp://user:***@cam.example/live" in cl, "masked form: %r" % cl)
    check("http://u:***@h:8080/x?y=ftp://a:***@c/" in cl, "every URL masked: %r" % cl)
    check("https://host/a@b" in cl, "@ after the host is kept: %r" % cl)

# Both -report and ZQREPORT: one report, with the variable's settings.
with tempfile.TemporaryDirectory() as d:
    rc, out, err = run(["-report", "-hide_banner"], {"ZQREPORT": "file=both.log"}, cwd=d)
    check(logs(d) == ["both.log"], "one report with the variable's name: %r" % logs(d))

# -noreport opens nothing; -report after the value of -loglevel is found.
with tempfile.TemporaryDirectory() as d:
    rc, out, err = run(["-noreport", "-hide_banner"], cwd=d)
    check(logs(d) == [], "-noreport opens no report")
    rc, out, err = run(["-loglevel", "info", "-report", "-hide_banner"], cwd=d)
    check(len(logs(d)) == 1, "-report after -loglevel info opens a report")

# Many threads logging into the report: whole lines only.
with tempfile.TemporaryDirectory() as d:
    rc, out, err = run(["-hide_banner", "threads"], {"ZQREPORT": "file=t.log"}, cwd=d)
    lines = [l for l in read(d, "t.log").split("\n") if l.startswith("thread ")]
    check(len(lines) == 1600, "1600 thread lines: %d" % len(lines))
    check(all(re.fullmatch(r"thread \d line \d+ of the report test", l) for l in lines),
          "thread lines intact")
    check(rc == 0 and "thread" not in err, "debug lines stay off the console")

# 3. -version: stdout, no indent, real versions, no mismatch warning.
rc, out, err = run(["-version"])
check(rc == 0, "-version exits 0")
check(err == "", "-version writes nothing on stderr: %r" % err)
lines = out.split("\n")
check(lines[0] == "tk_startup version 0.1.0", "version line: %r" % lines[0])
check(lines[1].startswith("built with "), "compiler line: %r" % lines[1])
check(lines[2].startswith("configuration: --"), "configuration line")
check("WARNING: library configuration mismatch" not in out + err, "no mismatch warning")
mv = modversions()
libs = ["avutil", "avcodec", "avformat", "avdevice", "avfilter", "swscale", "swresample"]
for i, lib in enumerate(libs):
    a, b, c = mv[lib]
    want = "lib%-11s %2d.%3d.%3d / %2d.%3d.%3d" % (lib, a, b, c, a, b, c)
    check(lines[3 + i] == want, "version line %r == %r" % (lines[3 + i], want))
check(lines[3] == "libavutil      %d. %d.%d / %d. %d.%d" % (mv["avutil"] * 2),
      "libavutil line as pinned")

# -buildconf and -L on stdout.
rc, out, err = run(["-buildconf"])
bl = out.split("\n")
check(rc == 0 and bl[0] == "" and bl[1] == "  configuration:", "buildconf header: %r" % bl[:2])
check(all(l.startswith("    --") for l in bl[2:] if l), "one option per line")
check("    --prefix=/usr" in bl, "first option on its own line")
rc, out, err = run(["-L"])
check(rc == 0 and "Permission is hereby granted" in out, "-L prints the license")

# 4. Invalid log level and max_alloc.
rc, out, err = run(["-v", "loud"])
expected = ['Invalid loglevel "loud". Possible levels are numbers or:', '"quiet"', '"panic"',
            '"fatal"', '"error"', '"warning"', '"info"', '"verbose"', '"debug"', '"trace"',
            "Possible flags are:", '"repeat"', '"level"', '"time"', '"datetime"']
el = err.split("\n")
try:
    i = el.index(expected[0])
    check(el[i:i + len(expected)] == expected, "invalid loglevel lines: %r" % el[i:])
except ValueError:
    check(False, "invalid loglevel message: %r" % err)
check(rc != 0, "-v loud fails: %d" % rc)
rc, out, err = run(["-hide_banner", "-max_alloc", "12x"])
check('Invalid max_alloc "12x".' in err and rc != 0, "invalid max_alloc: %r" % err)

# 5. Banner on stderr, unless hidden or -version.
rc, out, err = run([])
el = err.split("\n")
check(el[0] == "tk_startup version 0.1.0", "banner first line: %r" % el[0])
check(el[1].startswith("  built with "), "banner compiler line")
check(el[2].startswith("  configuration: --"), "banner configuration line")
check([l.split()[0] for l in el[3:10]] == ["lib" + x for x in libs], "seven library lines")
check(all(l.startswith("  lib") for l in el[3:10]), "library lines indented")
check("WARNING" not in err, "no mismatch warning in the banner")
for args in (["x", "-hide_banner"], ["-version"], ["x", "-version"], ["-v", "error"]):
    rc, out, err = run(args)
    check("built with" not in err, "no banner for %r" % args)
rc, out, err = run(["-nohide_banner"])
check("  built with" in err, "-nohide_banner does not hide the banner")

# ask_yes_no.
for text, want in ((b"Yes\n", 1), (b"y", 1), (b"\n", 0), (b"", 0), (b"no\n", 0), (b"Y\nrest\n", 1)):
    rc, out, err = run(["-hide_banner", "ask"], stdin=text)
    check(out.strip() == "answer: %d" % want, "ask_yes_no %r -> %r" % (text, out))

if failures:
    print("%d failure(s): %s" % (len(failures), "; ".join(failures)))
    sys.exit(1)
print("all start-up checks passed")
