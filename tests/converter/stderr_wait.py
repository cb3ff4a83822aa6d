"""What the converter's end-to-end scripts share for typing keys into a run."""
import os
import re
import select
import time


def read_err_until(p, pattern, timeout=60):
    """Reads the child's standard error until `pattern` (a regular expression
    over bytes) matches or the stream ends; returns what was read, so keys are
    typed once the program is ready for them, however slow its start."""
    buf = b""
    fd = p.stderr.fileno()
    end = time.time() + timeout
    while not re.search(pattern, buf) and time.time() < end:
        ready, _, _ = select.select([fd], [], [], max(0.0, end - time.time()))
        if not ready:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        buf += chunk
    return buf
