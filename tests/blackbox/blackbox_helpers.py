"""Programs and checks shared by the black box tests."""

import json
import os
import sys
import textwrap
import time


def write_program(path, body):
    """Writes an executable Python program run by this interpreter."""
    path.write_text(f"#!{sys.executable}\n" + textwrap.dedent(body))
    path.chmod(0o755)
    return path


# A docker client without an engine. Every call is logged to calls.jsonl in
# FAKE_DOCKER_STATE. "run" plays a SAT solver on the mounted instance: it reads
# the file through the host side of the -v option, and FAKE_DOCKER_MODE picks
# what it does ("sat", "sleep" until killed, "exit:<n>").
FAKE_DOCKER = r'''
import json, os, signal, sys, time
state = os.environ["FAKE_DOCKER_STATE"]
args = sys.argv[1:]
with open(os.path.join(state, "calls.jsonl"), "a") as log:
    log.write(json.dumps(args) + "\n")
command = args[0] if args else ""
if command == "version":
    sys.exit(0)
if command == "images":
    present = os.path.join(state, "present")
    if os.path.exists(present) and args[-1] in open(present).read().split():
        print("0123456789ab")
    sys.exit(0)
if command == "pull":
    if os.environ.get("FAKE_DOCKER_PULL_FAIL"):
        print("pull refused", file=sys.stderr)
        sys.exit(1)
    with open(os.path.join(state, "present"), "a") as present:
        present.write(args[-1] + "\n")
    sys.exit(0)
if command == "kill":
    with open(os.path.join(state, args[-1] + ".pid")) as pid_file:
        os.kill(int(pid_file.read()), signal.SIGKILL)
    sys.exit(0)
if command == "run":
    name = args[args.index("--name") + 1]
    volume = args[args.index("-v") + 1]
    host = volume.split(":")[0]
    instance = os.path.join(host, args[-1])
    with open(instance) as formula:
        text = formula.read()
    with open(os.path.join(state, name + ".instance"), "w") as copy:
        copy.write(text)
    mode = os.environ.get("FAKE_DOCKER_MODE", "sat")
    print("c fake solver", flush=True)
    # The pid file comes last: once it exists, the first line is already in the pipe.
    with open(os.path.join(state, name + ".pid-new"), "w") as pid_file:
        pid_file.write(str(os.getpid()))
    os.replace(os.path.join(state, name + ".pid-new"), os.path.join(state, name + ".pid"))
    if mode == "sleep":
        time.sleep(20)
    if mode.startswith("exit:"):
        sys.exit(int(mode[5:]))
    if mode == "undecodable":
        sys.stdout.flush()
        sys.stdout.buffer.write(b"c caf\xe9 \xff\n")
    print("s SATISFIABLE")
    print("v 1 -2 0")
    sys.exit(10)
sys.exit(1)
'''

SATEX_IMAGES = ["minisat:2018", "glucose:2018", "cadical:2019"]


def child_pids(pid=None):
    """Live (not zombie) processes whose parent is `pid` (default: this one)."""
    pid = os.getpid() if pid is None else pid
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] not in ("Z", "X"):
            found.append(int(entry))
    return found


def is_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


def blocked_in_child_io(thread):
    """Whether `thread` (a native id of this process) sleeps reading a pipe or waiting for a
    child: a signal sent to it now interrupts that call, its handler runs at once."""
    try:
        with open(f"/proc/self/task/{thread}/wchan") as wchan:
            where = wchan.read()
    except OSError:
        return False
    return where.endswith("pipe_read") or where == "do_wait"


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def docker_calls(state):
    """The argument lists the fake docker client was called with, in order."""
    log = state / "calls.jsonl"
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text().splitlines()]
