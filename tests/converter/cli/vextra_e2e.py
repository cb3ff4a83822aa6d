#!/usr/bin/env python3
"""Runs the vextra program as a user would: usage, early exits, option errors
and the "Error <step>: <reason>" lines, with their exit statuses."""
import os
import re
import subprocess
import sys
import tempfile

VEXTRA = sys.argv[1]
failures = []


def run(args, cwd=None):
    p = subprocess.run([VEXTRA] + args, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, cwd=cwd, timeout=60)
    return p.returncode, p.stdout, p.stderr


def check(name, cond, detail=""):
    if not cond:
        failures.append(name)
        print(f"FAIL: {name}: {detail}")


def case(name, args, status, stderr_has=(), stderr_lacks=(), stdout_has=(), stderr_re=()):
    rc, out, err = run(args)
    check(name, rc == status, f"exit status {rc}, want {status}\n{err}")
    for s in stderr_has:
        check(name, s in err, f"stderr lacks {s!r}\n{err}")
    for s in stderr_lacks:
        check(name, s not in err, f"stderr has {s!r}\n{err}")
    for s in stdout_has:
        check(name, s in out, f"stdout lacks {s!r}\n{out}")
    for r in stderr_re:
        check(name, re.search(r, err, re.M), f"stderr does not match {r!r}\n{err}")


HIDE = ["-hide_banner"]

case("no arguments", [], 1,
     stderr_has=["Universal media converter\n",
                 "usage: vextra [options] [[infile options] -i infile]... "
                 "{[outfile options] outfile}...\n",
                 "Use -h to get full help or, even better, run 'man vextra'\n"],
     stderr_lacks=["Conversion failed!"])

case("unknown option", HIDE + ["-nosuchoption", "1", "o.nut"], 8,
     stderr_has=["Unrecognized option 'nosuchoption'.\n",
                 "Error splitting the argument list: Option not found\n"],
     stderr_lacks=["Conversion failed!"])

case("missing separator argument", HIDE + ["-i"], 234,
     stderr_has=["Missing argument for option 'i'.",
                 "Error splitting the argument list: Invalid argument\n"])

case("stats period zero", HIDE + ["-stats_period", "0", "-i", "in.nut", "o.nut"], 234,
     stderr_has=["stats_period 0 must be positive.\n",
                 "Failed to set value '0' for option 'stats_period': Invalid argument\n",
                 "Error parsing global options: Invalid argument\n"])

case("stats period set", HIDE + ["-stats_period", "2"], 1,
     stderr_has=["vextra stats and -progress period set to 2.\n", "Universal media converter"])

case("buffered frames not supported", HIDE + ["-filter_buffered_frames", "3", "o.nut"], 218,
     stderr_has=["-filter_buffered_frames is not supported by the installed libavfilter\n",
                 "Error parsing global options: Function not implemented\n"])

case("buffered frames zero does nothing", HIDE + ["-filter_buffered_frames", "0"], 1,
     stderr_lacks=["not supported"])

case("stream groups not supported", HIDE + ["-stream_group", "type=tile_grid", "o.nut"], 218,
     stderr_has=["Stream groups are not supported by the installed media libraries.\n",
                 "Error opening output file o.nut.\n",
                 "Error opening output files: Function not implemented\n"])

case("input option on an output", HIDE + ["-re", "o.nut"], 234,
     stderr_has=["Option re (read the input at its native rate (the same as -readrate 1)) "
                 "cannot be applied to output url o.nut -- you are trying to apply an input "
                 "option to an output file or vice versa. Move this option before the file it "
                 "belongs to.",
                 "Error parsing options for output file o.nut.\n",
                 "Error opening output files: Invalid argument\n"])

# A failing input names the file and the step; URLs never show a password.
rc, out, err = run(HIDE + ["-i", "rtsp://user:secret@127.0.0.1:1/x", "o.nut"])
check("input failure", rc != 0, f"exit status {rc}")
check("input failure", "Error opening input file rtsp://user:***@127.0.0.1:1/x.\n" in err, err)
check("input failure", "Error opening input files: " in err, err)
check("input failure masks the password", "secret" not in err, err)

rc, out, err = run(HIDE + ["-v", "debug", "-i", "nosuch-input.nut", "o.nut"])
check("input failure", rc != 0, f"exit status {rc}")
check("input failure", "Opening an input file: nosuch-input.nut.\n" in err, err)
check("input failure", "Error opening input file nosuch-input.nut.\n" in err, err)

hw_types = ["vdpau", "cuda", "vaapi", "qsv", "drm", "opencl", "vulkan"]
rc, out, err = run(HIDE + ["-hwaccels"])
check("hwaccels", rc == 0, f"exit status {rc}\n{err}")
check("hwaccels", out.startswith("Hardware acceleration methods:\n") and out.endswith("\n\n"),
      out)
for t in hw_types:
    check("hwaccels", f"\n{t}\n" in out, f"{t} missing\n{out}")

rc, out, err = run(HIDE + ["-init_hw_device", "list"])
check("init_hw_device list", rc == 0, f"exit status {rc}\n{err}")
check("init_hw_device list", out.startswith("Supported hardware device types:\n"), out)
check("init_hw_device list", "Failed to set value" not in err, err)

case("version", ["-version"], 0, stdout_has=["vextra version "],
     stderr_lacks=["Conversion failed!"])

case("benchmark without a run", HIDE + ["-benchmark"], 1,
     stderr_re=[r"^bench: maxrss=\d+KiB$"], stderr_lacks=["bench: utime"])

case("exit code at verbose level", HIDE + ["-v", "verbose"], 1,
     stderr_has=["Exiting with exit code 1\n"])

# Options after the last output belong to no file.
case("trailing options", HIDE + ["-f", "nut"], 1,
     stderr_has=["Trailing option(s) found in the command: may be ignored."])

if failures:
    print(f"{len(failures)} check(s) failed: " + "; ".join(failures))
    sys.exit(1)
print("all vextra end-to-end checks passed")
