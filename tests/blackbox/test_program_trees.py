"""System black box runs whose program is a process tree (counting_tree.py: a wrapper script
without exec, `solver & wait`, a daemon), stopped by `kill -TERM` of the caller or by a key at
the terminal: under runsolver, and through the unbuffer program, every process of the tree gets
one signal and what it prints afterwards, 0.3 s later, is in the run's output."""
import fcntl
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import counting_tree  # noqa: E402
import process_scan  # noqa: E402

CALLER = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
program, unbuffer, enforced = sys.argv[1], sys.argv[2] == "unbuffer", sys.argv[3] == "runsolver"
constraints = ExecutionConstraints(RunSolver(), s_wall_time=20) if enforced else None
box = SystemBlackBox([program], constraints=constraints, unbuffer=unbuffer)
box.run("i")
sys.stdout.write(box.stdout)
print("RUN-RETURNED", box.returncode, flush=True)
"""


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    if counting_tree.compiler() is None:
        pytest.skip("needs a C compiler")
    folder = tmp_path_factory.mktemp("program-trees")
    counting_tree.build(folder)
    (folder / "caller.py").write_text(CALLER)
    return folder


def stopped_run(folder, shape, unbuffer, enforced, tmp_path):
    """The caller's output after a SIGTERM to the caller alone, once the program's processes run."""
    ready = tmp_path / "ready"
    ready.mkdir()
    caller = subprocess.Popen([sys.executable, str(folder / "caller.py"), str(folder / shape),
                               "unbuffer" if unbuffer else "plain", "runsolver" if enforced else "plain"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0,
                              env=dict(os.environ, COUNTER_READY=str(ready)))
    try:
        deadline = time.monotonic() + 60
        while len(os.listdir(ready)) < len(counting_tree.ROLES[shape]):
            assert time.monotonic() < deadline and caller.poll() is None, caller.communicate()
            time.sleep(0.005)
        time.sleep(random.uniform(0.05, 0.3))
        caller.send_signal(signal.SIGTERM)
        out, err = caller.communicate(timeout=60)
    finally:
        caller.kill()
        caller.wait()
    assert caller.returncode == 0 and "RUN-RETURNED" in out, out + err
    return out


@pytest.mark.parametrize("shape, unbuffer, enforced", [
    # The terminal of unbuffer's that the shell's end would hang up stays until the solver answers.
    ("wrapped", True, False),
    ("wrapped", True, True),
    # runsolver signals its whole tree: the shell's end leaves the solver its grace, not a second copy.
    ("wrapped", False, True),
    ("waiting", False, True),
    ("waiting", True, True),
    ("daemonised", False, True),
    # Workers in groups and sessions of their own: on unbuffer's terminal as without it.
    ("grouped", True, True),
    ("grouped", False, True),
], ids=["wrapped-unbuffer", "wrapped-unbuffer-runsolver", "wrapped-runsolver", "waiting-runsolver",
        "waiting-unbuffer-runsolver", "daemonised-runsolver", "grouped-unbuffer-runsolver", "grouped-runsolver"])
def test_sigterm_to_the_caller_reaches_each_process_of_the_program_once(programs, tmp_path, shape, unbuffer,
                                                                         enforced):
    if unbuffer and shutil.which("unbuffer") is None:
        pytest.skip("no unbuffer (Debian package expect)")
    out = stopped_run(programs, shape, unbuffer, enforced, tmp_path)
    assert counting_tree.each_got_one(out, shape), out


def run_at_a_shell(folder, shape, unbuffer, key, tmp_path):
    """What each process of the program got when `key` is typed at the terminal of a shell with job
    control that runs the caller under runsolver (the caller itself dies of Ctrl-\\ there, as
    Python does): (role, signals) as counting_tree.counts gives them."""
    ready = tmp_path / "ready"
    ready.mkdir()
    master, slave = os.openpty()

    def session_leader():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    script = (f'set -m; "{sys.executable}" "{folder / "caller.py"}" "{folder / shape}" '
              f'{"unbuffer" if unbuffer else "plain"} runsolver; echo SHELL-SAW-$?')
    shell = subprocess.Popen(["bash", "-c", script], stdin=slave, stdout=slave, stderr=slave,
                             preexec_fn=session_leader, env=dict(os.environ, COUNTER_READY=str(ready)))
    os.close(slave)
    wanted = len(counting_tree.ROLES[shape])
    try:
        deadline = time.monotonic() + 60
        while len(os.listdir(ready)) < wanted:
            assert time.monotonic() < deadline and shell.poll() is None
            time.sleep(0.005)
        time.sleep(random.uniform(0.05, 0.3))
        os.write(master, key)
        seen = b""
        while b"SHELL-SAW" not in seen and select.select([master], [], [], 30)[0]:
            try:
                seen += os.read(master, 4096)
            except OSError:
                break
        # The caller may be gone before its program: each process writes its count as it ends.
        answered = lambda: all((ready / name).read_text() for name in os.listdir(ready))  # noqa: E731
        deadline = time.monotonic() + 30
        while not answered() and time.monotonic() < deadline:
            time.sleep(0.01)
        return counting_tree.counts("".join((ready / name).read_text() for name in os.listdir(ready)))
    finally:
        shell.kill()
        shell.wait()
        os.close(master)


@pytest.mark.parametrize("shape, unbuffer, key", [
    # The shell dies of the Ctrl-C: what runsolver ends of the tree then is not sent it again.
    ("waiting", False, b"\x03"),
    # A daemon that no terminal reaches gets it from runsolver.
    ("daemonised", False, b"\x03"),
    ("daemonised", True, b"\x03"),
    # runsolver ends its tree with one SIGTERM in place of a Ctrl-\, and unbuffer outlives it.
    ("wrapped", True, b"\x1c"),
    ("counter", True, b"\x1c"),
], ids=["ctrl-c-waiting", "ctrl-c-daemonised", "ctrl-c-daemonised-unbuffer", "ctrl-backslash-wrapped-unbuffer",
        "ctrl-backslash-unbuffer"])
def test_a_key_at_the_terminal_reaches_each_process_under_runsolver_once(programs, tmp_path, shape, unbuffer, key):
    """Measured with the counter behind unbuffer under RunSolver, at a shell with job control:
    Ctrl-\\ gave the program one SIGTERM in 6 of 6 runs, and a hang-up of that terminal in 6 of 6.
    With "waiting", the Ctrl-C ends the shell while runsolver reads its tree: the walk could miss
    the leaf as it was handed up to runsolver, which then sent it the stop for leftovers as well, a
    second signal in 2 of 40 runs (3 of 60, 3 of 70 in a driver of the same steps). Now none in 140
    runs at load 0 (40 of this case, 100 of the driver) and none in 50 beside 16 busy loops on 16
    cores."""
    if unbuffer and shutil.which("unbuffer") is None:
        pytest.skip("no unbuffer (Debian package expect)")
    if shutil.which("bash") is None:
        pytest.skip("needs bash")
    got = run_at_a_shell(programs, shape, unbuffer, key, tmp_path)
    assert got == [(role, 1) for role in sorted(counting_tree.ROLES[shape])], got


# A program whose helper outlives it: it ignores SIGTERM and SIGHUP and keeps the program's
# output, unbuffer's terminal, open. Each writes its pid once it runs as it will be signalled.
TERMINAL_KEEPER = """\
#!/bin/sh
sh -c 'trap "" TERM HUP; echo $$ > "$COUNTER_READY/helper"; exec sleep 600' &
echo $$ > "$COUNTER_READY/main"
exec sleep 600
"""


@pytest.mark.parametrize("shape, enforced", [("keeper", False), ("keeper", True), ("grouped", True)],
                         ids=["keeper", "keeper-runsolver", "grouped-runsolver"])
def test_a_stop_through_unbuffer_returns_once_the_program_has_ended(programs, tmp_path, shape, enforced):
    """`kill -TERM` of the caller ends an unbuffered run 1 s (the grace) after its program has
    ended, whatever the rest of its tree does with unbuffer's terminal: a helper that ignores the
    signal is killed then, and workers in groups and sessions of their own answer first. Without
    that the run waited for the helper: 18.6 s for one that sleeps 20 s, for ever for one that never
    ends, and 11 s (the wall limit) under runsolver. Now 1.05 to 1.12 s on both routes, status 143,
    beside 32 busy loops on 16 cores."""
    if shutil.which("unbuffer") is None:
        pytest.skip("no unbuffer (Debian package expect)")
    ready = tmp_path / "ready"
    ready.mkdir()
    program = programs / shape
    if shape == "keeper":
        program = tmp_path / "keeper.sh"
        program.write_text(TERMINAL_KEEPER)
        program.chmod(0o755)
    wanted = 2 if shape == "keeper" else len(counting_tree.ROLES[shape])
    caller = subprocess.Popen([sys.executable, str(programs / "caller.py"), str(program), "unbuffer",
                               "runsolver" if enforced else "plain"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0,
                              env=dict(os.environ, COUNTER_READY=str(ready)))
    try:
        deadline = time.monotonic() + 60
        # The keeper's files hold a pid once its processes run as they will be signalled.
        while len(os.listdir(ready)) < wanted or (shape == "keeper" and
                                                  not all((ready / name).read_text() for name in os.listdir(ready))):
            assert time.monotonic() < deadline and caller.poll() is None, caller.communicate()
            time.sleep(0.005)
        time.sleep(random.uniform(0.05, 0.3))
        signalled = time.monotonic()
        caller.send_signal(signal.SIGTERM)
        out, err = caller.communicate(timeout=60)
        took = time.monotonic() - signalled
    finally:
        caller.kill()
        caller.wait()
    assert caller.returncode == 0 and "RUN-RETURNED" in out, out + err
    # Well under the wall limit and the helper's own end, with room for a loaded machine.
    assert took < 8, (took, out)
    if shape == "keeper":
        helper = int((ready / "helper").read_text())
        assert not process_scan.is_alive(helper), out
    else:
        assert counting_tree.each_got_one(out, shape), out
