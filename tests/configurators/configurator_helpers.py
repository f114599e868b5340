"""Helpers shared by the configurator tests."""
import os


def processes_mentioning(text):
    """Live processes whose command line holds `text`, as (pid, command line)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in line:
            found.append((pid, line))
    return found
