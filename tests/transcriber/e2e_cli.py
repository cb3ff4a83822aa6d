#!/usr/bin/env python3
"""voxlet's command line, run as a user would: usage columns, errors and
their statuses, response files, the input check. No model is needed."""
import os
import shutil
import subprocess

from voxlet_check import BIN, check, finish, workdir

HEAD = "\nusage: voxlet [options] file0 file1 ...\nsupported audio formats: flac, mp3, ogg, wav\n\noptions:\n"
tmp = workdir()
os.symlink(os.path.join(BIN, "voxlet"), os.path.join(tmp, "voxlet"))


def voxlet(*args, stdin=None):
    # found on the path through a link in the work folder, so argv[0] reads "voxlet"
    env = dict(os.environ, PATH=tmp + os.pathsep + os.environ.get("PATH", ""))
    p = subprocess.run(["voxlet"] + list(args), cwd=tmp, capture_output=True, input=stdin, env=env,
                       stdin=None if stdin is not None else subprocess.DEVNULL)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def row(err, option):
    return next((l for l in err.splitlines() if l.lstrip().startswith(option)), "")


# -h: the usage text with the current values, status 0
rc, out, err = voxlet("-h")
check(rc == 0 and out == "", "-h exits 0 and writes nothing on stdout")
check(err.startswith(HEAD), "usage starts with its header")
check(err.endswith(" [%-7s] VAD samples overlap (seconds between segments)\n\n".replace("%-7s", "0.10   ")),
      "usage ends with the overlap row and an empty line")
check(len(err.split("\n")) == 73, f"usage has its 71 rows ({len(err.split(chr(10)))})")
check("  -t N,      --threads N            [4      ] number of threads to use during computation\n" in err,
      "default thread row")
check("  -vmsd N,   --vad-max-speech-duration-s   N [FLT_MAX] VAD max speech duration (auto-split longer)\n" in err,
      "FLT_MAX in the -vmsd row")
check("  -ng,       --no-gpu               [false  ] disable GPU\n" in err, "-ng shows the negation of use_gpu")
order = [l.split()[0] for l in err.splitlines() if l.startswith("  -")]
check(order.index("-olrc,") < order.index("-owts,") < order.index("-fp,") < order.index("-ocsv,"),
      "usage lists -olrc, -owts, -fp, -ocsv in that order")

# values parsed so far show in the columns; arguments after -h are not looked at
rc, out, err = voxlet("-t", "8", "-l", "DE", "-ojf", "-nfa", "-vmsd", "30", "-h", "-x")
check(rc == 0 and "unknown argument" not in err, "-h stops before -x")
check("[8      ] number of threads" in row(err, "-t N"), "threads column")
check("[de     ]" in row(err, "-l LANG"), "language is lower-cased")
check("[true   ]" in row(err, "-oj,") and "[true   ]" in row(err, "-ojf,"), "-ojf sets both JSON switches")
check("[false  ]" in row(err, "-fa,") and "[true   ]" in row(err, "-nfa,"), "-nfa clears flash attention")
check("[30.000000]" in row(err, "-vmsd"), "-vmsd shows %f of its value")
rc, out, err = voxlet("-nfa", "-fa", "-h")
check("[true   ]" in row(err, "-fa,") and "[false  ]" in row(err, "-nfa,"), "-nfa then -fa ends with it on")

# command-line errors keep their messages and exit 2
rc, out, err = voxlet("-t")
check(rc == 2 and err == "error: argument -t requires value\n", f"missing value: {rc} {err!r}")
rc, out, err = voxlet("a.wav", "--threads")
check(rc == 2 and err == "error: argument --threads requires value\n", "missing value names the option as typed")
rc, out, err = voxlet("--bogus", "a.wav")
check(rc == 2 and err.startswith("error: unknown argument: --bogus\n" + HEAD), "unknown option + usage, 2")
rc, out, err = voxlet("-t=4")
check(rc == 2 and err.startswith("error: unknown argument: -t=4\n"), "no option=value form")

# values the run cannot use are refused before any input is read
bad = [("-t", "abc"), ("-t", "0"), ("-p", "0"), ("-ot", "-500"), ("-d", "-1"), ("-bo", "-1"), ("-bs", "-2"),
       ("-ml", "-1"), ("-t", "99999999999"), ("--max-context", "x"), ("-wt", "abc"), ("-vt", "1e99"),
       ("-vspd", ""), ("-vp", "-1"), ("--vad-speech-pad-ms", "-100000"),
       # with temperature fallback on, a start above 1 or a tiny step never ends the run
       ("-tp", "2"), ("--temperature", "nan"), ("-tpi", "1e-30"), ("-tp", "-1e9")]
for opt, val in bad:
    rc, out, err = voxlet(opt, val, "missing.wav")
    check(rc == 2 and err.startswith(f"error: invalid value '{val}' for argument {opt}\n" + HEAD),
          f"{opt} {val!r} is refused with status 2 ({rc}, {err[:60]!r})")
rc, out, err = voxlet("-tp", "2", "-nf", "missing.wav")
check(rc == 2 and err.startswith("error: input file not found"), "without fallback any temperature is taken")
rc, out, err = voxlet("-t", "0", "-t", "2", "-ot", "-5", "-ot", "5", "-h")
check(rc == 0 and "[2      ] number of threads" in err, "only the last value of an option is checked")
rc, out, err = voxlet("-mc", "-1", "-on", "-3", "-ac", "-1", "-h")
check(rc == 0 and "[-3     ] segment index offset" in err, "options without a range take negative values")

# the input check
rc, out, err = voxlet("nothere.wav", "")
check(rc == 2 and err.startswith("error: input file not found 'nothere.wav'\nerror: input file not found ''\n"
                                 "error: no input files specified\n" + HEAD),
      f"missing inputs are reported, then none left: status 2 ({rc})")
rc, out, err = voxlet()
check(rc == 2 and err.startswith("error: no input files specified\n" + HEAD), "no arguments at all: status 2")

# response files
rc, out, err = voxlet("@nofile")
check(rc == 1 and err == "error: response file 'nofile' not found\n", f"missing response file: {rc} {err!r}")
with open(os.path.join(tmp, "r1"), "w") as f:
    f.write("-t\n8\n-h\n")
rc, out, err = voxlet("@r1")
check(rc == 0 and "[8      ] number of threads" in err, "response file lines are arguments")
with open(os.path.join(tmp, "r2"), "wb") as f:
    f.write(b"-t\r\n6\r\n-h\r\n")
rc, out, err = voxlet("@r2")
check(rc == 0 and "[6      ] number of threads" in err, "a CR before the line feed is dropped")
with open(os.path.join(tmp, "r3"), "w") as f:
    f.write("-t 8\n")
rc, out, err = voxlet("@r3")
check(rc == 2 and err.startswith("error: unknown argument: -t 8\n"), "a line is one argument")
with open(os.path.join(tmp, "r4"), "w") as f:
    f.write("@r1\n")
rc, out, err = voxlet("@r4")
check(rc == 2 and "error: input file not found '@r1'" in err, "response files do not nest")
rc, out, err = voxlet("@r1", "@r2")
check(rc == 2 and "error: input file not found '@r1'" in err and "not found '@r2'" in err,
      "with a second argument, @names are inputs")

shutil.rmtree(tmp)
finish("voxlet_cli_e2e")
