"""What the enforcer reads back from runsolver: the watcher report and the
time-stamped output lines. Kept in one module so that the tests follow a
single definition of both forms."""

import re

# Report key, pattern searched in each line, conversion of group 1.
WATCHER_FIELDS = (
    ("solver_status", r"Child status: (\d+)", int),
    ("max_cpu_time", r"^Maximum CPU time exceeded:(.)", None),
    ("max_wall_time", r"^Maximum wall clock time exceeded:(.)", None),
    ("max_mem", r"^Maximum VSize exceeded: (\d+)", int),
    ("wall_time", r"^Real time \(s\): (\d+\.?\d*)", float),
    ("cpu_time", r"^CPU time \(s\): (\d+\.?\d*)", float),
    ("usr_time", r"^CPU user time \(s\): (\d+\.?\d*)", float),
)

TIMESTAMP_LINE = re.compile(r"^(\d+\.\d+)/(\d+\.\d+)\s*(.*)$")


def parse_watcher(path):
    """The report of a watcher file: every key, None when no line matched,
    the last matching line winning."""
    report = {key: None for key, _, _ in WATCHER_FIELDS}
    compiled = [(key, re.compile(pattern), cast) for key, pattern, cast in WATCHER_FIELDS]
    with open(path) as watcher:
        for line in watcher:
            for key, pattern, cast in compiled:
                match = pattern.search(line)
                if match:
                    value = match.group(1)
                    report[key] = cast(value) if cast else value
    return report


def parse_timestamped(path):
    """(cpu, wall, text) of each time-stamped line of a log file, read the way
    a log in runsolver mode is read: as text with universal line ends, lines
    without a stamp left out."""
    entries = []
    with open(path) as log:
        for line in log:
            match = TIMESTAMP_LINE.match(line)
            if match:
                entries.append((float(match.group(1)), float(match.group(2)), match.group(3)))
    return entries
