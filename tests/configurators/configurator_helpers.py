"""Helpers shared by the configurator tests."""
from process_scan import live_processes


def processes_mentioning(text):
    """Live processes whose command line holds `text`, as (pid, command line)."""
    found = []
    for pid, arguments in live_processes(lambda arguments: text.encode() in b" ".join(arguments)):
        found.append((str(pid), b" ".join(arguments).decode(errors="replace")))
    return found
