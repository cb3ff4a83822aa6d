#!/usr/bin/env python3
"""vextra -h in its three forms."""
import subprocess
import sys

VEXTRA = sys.argv[1]


def run(args):
    p = subprocess.run([VEXTRA, "-hide_banner"] + args, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


rc, out, err = run(["-h"])

failures = []


def check(name, cond, detail=""):
    if not cond:
        failures.append(name)
        print(f"FAIL: {name}: {detail}")


basic = ["Print help / information / capabilities:",
         "Global options (affect whole program instead of just one file):",
         "Per-file options (input and output):", "Per-stream options:", "Video options:",
         "Audio options:", "Subtitle options:"]
check("-h", rc == 0, f"exit status {rc}\n{err}")
check("-h", "Getting help:\n" in out, out)
pos = [out.find(h) for h in basic]
check("-h", all(p >= 0 for p in pos) and pos == sorted(pos), f"{pos}\n{out}")
check("-h", "Advanced" not in out, out)
check("-h", "Data stream options:" not in out, out)
check("-h", "Conversion failed!" not in err, err)

rc, out, err = run(["-h", "long"])
check("-h long", rc == 0, f"exit status {rc}")
for h in ["Advanced global options:", "Data stream options:",
          "Advanced information / capabilities:"]:
    check("-h long", h in out, f"{h} missing")

rc, out, err = run(["-h", "bogus"])
check("-h bogus", rc == 0, f"exit status {rc}")
check("-h bogus", "Unknown help option 'bogus'." in out + err, out + err)
check("-h bogus", "Getting help:" in out and "Advanced" not in out, out)

if failures:
    print(f"{len(failures)} check(s) failed: " + "; ".join(failures))
    sys.exit(1)
print("help checks passed")
