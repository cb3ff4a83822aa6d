#!/usr/bin/env python3
"""-thread_queue_size: a large bound costs memory only for packets that wait,
and a queue that cannot be made fails with a message naming the option."""
import os
import resource
import subprocess
import sys
import tempfile

VEXTRA = sys.argv[1]
failures = []


def run(args, cwd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    p = subprocess.run([VEXTRA, "-hide_banner", "-nostdin"] + args, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=60, cwd=cwd)
    return p.returncode, p.stderr, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, before


with tempfile.TemporaryDirectory() as tmp:
    rc, err, _, _ = run(["-f", "lavfi", "-i", "testsrc=d=2:s=160x120:r=25", "-c:v", "mpeg4",
                         "-y", "in.mkv"], tmp)
    if rc != 0:
        print("fixture:", err)
        sys.exit(1)

    # A million slots: the copy needs only a handful, so its peak stays far
    # below what a million preallocated packets would take (over 200 MB).
    rc, err, peak, _ = run(["-i", "in.mkv", "-thread_queue_size", "1000000", "-c", "copy",
                            "-y", "big.mkv"], tmp)
    if rc != 0:
        failures.append(f"1000000: exit {rc}\n{err[-1500:]}")
    elif peak > 150 * 1024:
        failures.append(f"1000000: peak {peak // 1024} MiB")
    elif os.path.getsize(os.path.join(tmp, "big.mkv")) == 0:
        failures.append("1000000: empty output")

    rc, err, _, _ = run(["-i", "in.mkv", "-thread_queue_size", "2000000000", "-c", "copy",
                         "-y", "huge.mkv"], tmp)
    if rc == 0:
        failures.append("2000000000: exit 0")
    if "-thread_queue_size" not in err or "queue" not in err:
        failures.append(f"2000000000: no message naming the queue and the option\n{err[-1500:]}")

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("queue size checks passed")
