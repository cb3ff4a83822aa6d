"""Shared helpers of voxlet's end-to-end checks: running the built programs
and counting failed checks."""
import os
import subprocess
import sys
import tempfile

BIN = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "."
failures = []
checks = 0


def check(cond, what):
    global checks
    checks += 1
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(prog, args, cwd=None, stdin=None, env=None):
    """Runs a built program; stdin is bytes or None. Returns (status, stdout, stderr) as text."""
    p = subprocess.run([os.path.join(BIN, prog)] + list(args), cwd=cwd, input=stdin,
                       capture_output=True, env=env,
                       stdin=None if stdin is not None else subprocess.DEVNULL)
    return (p.returncode, p.stdout.decode("utf-8", "surrogateescape"),
            p.stderr.decode("utf-8", "surrogateescape"))


def workdir():
    return tempfile.mkdtemp(prefix="voxlet-test-")


def finish(name):
    print(f"{name}: {checks - len(failures)}/{checks} checks passed")
    sys.exit(1 if failures else 0)
