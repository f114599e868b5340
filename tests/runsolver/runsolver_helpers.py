"""Small helpers of the runsolver tests: child commands and process checks."""

import sys
import time


def python(code, *args):
    """A child command running a small Python program."""
    return [sys.executable, "-c", code, *args]


def is_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def wait_for(predicate, seconds=10.0):
    """Polls `predicate` until it holds or `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()
