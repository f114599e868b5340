"""The /proc scan that tests use to find processes they left behind."""
import os
import signal
import subprocess


def live_processes(matches):
    """(pid, arguments) of each live process whose argument list (bytes) satisfies `matches`.

    Zombies are left out: their command line is empty and they hold nothing."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                arguments = cmdline.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state not in ("Z", "X") and matches(arguments):
            found.append((int(entry), arguments))
    return found


def is_alive(pid):
    """Whether process `pid` exists and is no zombie."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def run_in_own_session(args, cwd, env, timeout):
    """Runs `args` in a session of its own and returns (returncode, stdout, stderr) as text; past
    `timeout` seconds its whole group is killed and TimeoutExpired raised."""
    process = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    return process.returncode, out, err
