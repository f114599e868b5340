"""Integration tests of the runsolver program, driven with small children."""

import fcntl
import os
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

import pytest

from runsolver_helpers import is_alive, python, wait_for
from watcher_format import TIMESTAMP_LINE, parse_timestamped, parse_watcher

LIMIT_KEYS = ("max_cpu_time", "max_wall_time", "max_mem")

BUSY = "while True: pass"

# Grows by 8 MiB steps of touched memory, up to 2.4 GiB when nothing stops it.
GROW = """
import time
chunks = []
for _ in range(300):
    chunks.append(b"x" * (8 * 1024 * 1024))
    time.sleep(0.005)
print("survived")
"""

# Traps the signal named in argv[1] and exits with status 5 when it comes;
# announces itself by creating the file argv[2], then sleeps or, with argv[3]
# "busy", burns CPU. Limits in CPU time reach it only once it is set up, also
# on a machine so busy that its start takes long.
TRAP = """
import signal, sys, time
signal.signal(getattr(signal, sys.argv[1]), lambda *_: sys.exit(5))
open(sys.argv[2], "w").close()
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    if sys.argv[3] != "busy":
        time.sleep(0.01)
sys.exit(1)
"""

# Forks a grandchild in its own session that ignores SIGTERM and writes its
# pid into argv[1]; the child then exits or, with argv[2] "stay", burns CPU.
STUBBORN_GRANDCHILD = """
import os, signal, sys, time
if os.fork() == 0:
    os.setsid()
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if os.fork() == 0:
        with open(sys.argv[1] + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename(sys.argv[1] + ".tmp", sys.argv[1])
        while True:
            time.sleep(1)
    os._exit(0)
while not os.path.exists(sys.argv[1]):
    time.sleep(0.01)
if sys.argv[2] == "stay":
    while True:
        pass
"""


def assert_complete(report):
    for key in ("solver_status", "wall_time", "cpu_time", "usr_time"):
        assert report[key] is not None, key
    assert report["usr_time"] <= report["cpu_time"]


# ---------------------------------------------------------------- command line


def test_all_options_in_enforcer_order_and_command_options_untouched(run, tmp_path):
    command = python("import sys; print(sys.argv[1:])", "-C", "3", "--timestamp", "--", "-w", "x")
    options = ["-C", "5", "-W", "5", "-M", "4000", "--rss-swap-limit", "4000",
               "-d", "0.1", "--signal", "SIGTERM", "--timestamp"]
    out = run(options, command)
    assert out.returncode == 0, out.stderr
    (tmp_path / "log").write_text(out.stdout)
    texts = [text for _, _, text in parse_timestamped(tmp_path / "log")]
    assert texts == ["['-C', '3', '--timestamp', '--', '-w', 'x']"]
    report = out.report
    assert_complete(report)
    assert report["solver_status"] == 0
    assert all(report[key] is None for key in LIMIT_KEYS)


def test_double_dash_ends_the_options(run):
    out = run(["-W", "5"], ["--", "sh", "-c", "exit 4"])
    assert out.returncode == 4
    assert out.report["solver_status"] == 4


@pytest.mark.parametrize("options", [
    ["-C", "True"], ["-C", "False"], ["-C", "-1"], ["-C", "1e3"], ["-W", "abc"], ["-W", ""],
    ["-M", "-5"], ["-M", "True"], ["--rss-swap-limit", "x"], ["--rss-swap-limit", "-64"],
    ["-d", "-0.1"], ["-d", "nan"], ["-d", "inf"], ["--signal", "NOPE"], ["--signal", ""],
    ["--signal", "999"], ["--bogus"], ["-x", "1"],
])
def test_invalid_values_are_refused_before_anything_runs(runsolver, tmp_path, options):
    marker = tmp_path / "ran"
    watcher = tmp_path / "watcher"
    args = [runsolver, *options, "-w", str(watcher), *python("open(__import__('sys').argv[1], 'w')", str(marker))]
    done = subprocess.run(args, capture_output=True, text=True, timeout=30)
    assert done.returncode != 0
    assert done.stderr.startswith("runsolver: ")
    assert done.stdout == ""
    assert not marker.exists()
    assert not watcher.exists()


@pytest.mark.parametrize("args", [[], ["-C", "5"], ["-w"], ["-C", "5", "--"]])
def test_missing_command_or_value_is_refused(runsolver, args):
    done = subprocess.run([runsolver, *args], capture_output=True, text=True, timeout=30)
    assert done.returncode != 0
    assert done.stderr.startswith("runsolver: ")


def test_unopenable_watcher_is_refused_before_the_command_runs(runsolver, tmp_path):
    marker = tmp_path / "ran"
    args = [runsolver, "-w", str(tmp_path / "missing-dir" / "watcher"), "touch", str(marker)]
    done = subprocess.run(args, capture_output=True, text=True, timeout=30)
    assert done.returncode != 0
    assert "watcher" in done.stderr
    assert not marker.exists()


def test_command_that_cannot_be_started_reports_127(run, tmp_path):
    out = run([], [str(tmp_path / "no-such-program")])
    assert out.returncode == 127
    assert out.report["solver_status"] == 127
    assert "no-such-program" in out.stderr


# ------------------------------------------------------------- exit and report


@pytest.mark.parametrize("code, status", [
    ("raise SystemExit(0)", 0),
    ("raise SystemExit(1)", 1),
    ("raise SystemExit(3)", 3),
    ("raise SystemExit(255)", 255),
    ("import os, signal; os.kill(os.getpid(), signal.SIGUSR1)", 128 + signal.SIGUSR1),
    ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", 128 + signal.SIGKILL),
    ("import os, signal; os.kill(os.getpid(), signal.SIGSEGV)", 128 + signal.SIGSEGV),
])
def test_exit_status_and_report(run, code, status):
    out = run([], python(code))
    assert out.returncode == status
    report = out.report
    assert_complete(report)
    assert report["solver_status"] == status
    assert all(report[key] is None for key in LIMIT_KEYS)


def test_watcher_is_truncated_not_appended(run, tmp_path):
    watcher = tmp_path / "watcher-0.txt"
    watcher.write_text("Child status: 99\nMaximum CPU time exceeded: stale\n" * 1000)
    out = run([], ["true"])
    assert out.watcher == watcher
    assert out.report["solver_status"] == 0
    assert out.report["max_cpu_time"] is None
    assert "stale" not in out.watcher_text


def test_watcher_given_as_proc_fd_path_of_an_anonymous_file(runsolver):
    with tempfile.TemporaryFile(mode="w+") as anonymous:
        anonymous.write("old contents that must go\n" * 100)
        anonymous.flush()
        path = f"/proc/{os.getpid()}/fd/{anonymous.fileno()}"
        done = subprocess.run([runsolver, "-w", path, "sh", "-c", "exit 6"], timeout=30)
        assert done.returncode == 6
        assert parse_watcher(path)["solver_status"] == 6
        anonymous.seek(0)
        assert "old contents" not in anonymous.read()


def test_cpu_figures_cover_reaped_and_orphaned_descendants(run, tmp_path):
    # A grandchild waited for by the child, and an orphan reaped by the
    # runner, each burn about 0.4 s of CPU; the child itself burns little.
    code = """
import os, sys, time, subprocess
burn = "import time\\nend = time.process_time() + 0.4\\nwhile time.process_time() < end: pass"
subprocess.run([sys.executable, "-c", burn], check=True)
done = sys.argv[1]
if os.fork() == 0:
    if os.fork() == 0:
        end = time.process_time() + 0.4
        while time.process_time() < end:
            pass
        open(done, "w").close()
    os._exit(0)
os.wait()
while not os.path.exists(done):
    time.sleep(0.01)
time.sleep(0.1)
"""
    out = run([], python(code, str(tmp_path / "done")))
    report = out.report
    assert report["solver_status"] == 0
    assert report["cpu_time"] >= 0.75


# ------------------------------------------------------------------ the limits


def test_cpu_limit_kills_busy_loop(run):
    out = run(["-C", "1", "-d", "0.1"], python(BUSY))
    report = out.report
    assert report["max_cpu_time"] is not None
    assert report["max_wall_time"] is None and report["max_mem"] is None
    assert report["solver_status"] == 128 + signal.SIGTERM == out.returncode
    assert report["cpu_time"] >= 1.0


BURN_SHORT = "total = 0\nfor i in range(3_000_000): total += i"

# The child itself only waits: either for two busy grandchildren, or for one
# short burner after another, whose CPU moves into the child's account of
# reaped children.
TREE_BURNERS = {
    "live grandchildren": f"""
import subprocess, sys
children = [subprocess.Popen([sys.executable, "-c", {BUSY!r}]) for _ in range(2)]
for child in children:
    child.wait()
""",
    "reaped grandchildren": f"""
import subprocess, sys
for _ in range(50):
    subprocess.run([sys.executable, "-c", {BURN_SHORT!r}])
""",
}


@pytest.mark.parametrize("code", TREE_BURNERS.values(), ids=TREE_BURNERS.keys())
def test_cpu_limit_counts_the_whole_tree(run, code):
    out = run(["-C", "1", "-d", "0.1"], python(code))
    report = out.report
    assert report["max_cpu_time"] is not None
    assert report["cpu_time"] >= 1.0
    assert out.returncode == report["solver_status"]


# A wrapper in front of runsolver (a shell, a version manager's shim) that burns 0.6 s of CPU in a
# child it waits for, then execs runsolver: that CPU is the wrapper's, never the command's.
WRAPPER_BURN = "import time\nend = time.process_time() + 0.6\nwhile time.process_time() < end: pass"
BURN_COMMAND = "import time\nend = time.process_time() + 0.3\nwhile time.process_time() < end: pass"


def run_after_a_busy_wrapper(runsolver, tmp_path, options, command, **popen_args):
    watcher = tmp_path / "watcher.txt"
    wrapper = ["sh", "-c", 'sh -c "$1"; shift; exec "$@"', "wrapper",
               " ".join(map(shlex.quote, python(WRAPPER_BURN))),
               runsolver, *options, "-w", str(watcher), *command]
    done = subprocess.run(wrapper, timeout=60, **popen_args)
    return done.returncode, parse_watcher(watcher)


# options, command, (lowest, highest) CPU time reported, and the limit that must fire (if any)
AFTER_A_BUSY_WRAPPER = {
    "limit of a sleeper": (["-C", "0.5", "-d", "0.05"], ["sleep", "1"], (0, 0.3), None),
    "limit of a busy command": (["-C", "0.5", "-d", "0.05"], python(BUSY), (0.5, 1.0), "max_cpu_time"),
    "report of a burner": ([], python(BURN_COMMAND), (0.25, 0.8), None),
}


@pytest.mark.parametrize("options, command, cpu_range, fired", AFTER_A_BUSY_WRAPPER.values(),
                         ids=AFTER_A_BUSY_WRAPPER.keys())
def test_cpu_reaped_before_runsolver_started_is_not_the_commands(runsolver, tmp_path, options, command,
                                                                 cpu_range, fired):
    status, report = run_after_a_busy_wrapper(runsolver, tmp_path, options, command)
    assert [key for key in LIMIT_KEYS if report[key] is not None] == ([fired] if fired else [])
    assert status == report["solver_status"] == (128 + signal.SIGTERM if fired else 0)
    low, high = cpu_range
    assert low <= report["cpu_time"] < high
    if fired:  # one busy process reaches 0.5 s of CPU no sooner than 0.5 s after its start
        assert report["wall_time"] >= 0.45
    assert report["usr_time"] <= report["cpu_time"]


def test_timestamp_cpu_after_a_busy_wrapper_is_the_commands(runsolver, tmp_path):
    log = tmp_path / "log"
    code = "print('first', flush=True)\n" + BURN_COMMAND + "\nprint('second', flush=True)"
    with open(log, "w") as stdout:
        status, report = run_after_a_busy_wrapper(runsolver, tmp_path, ["--timestamp"], python(code),
                                                  stdout=stdout)
    assert status == 0
    (cpu_first, _, first), (cpu_second, _, second) = parse_timestamped(log)
    assert (first, second) == ("first", "second")
    assert cpu_first < 0.3 and 0.25 <= cpu_second < 0.8


def test_wall_limit_kills_sleeper(run):
    out = run(["-W", "1", "-d", "0.1"], ["sleep", "30"])
    report = out.report
    assert report["max_wall_time"] is not None
    assert report["max_cpu_time"] is None and report["max_mem"] is None
    assert report["solver_status"] == 128 + signal.SIGTERM == out.returncode
    assert report["wall_time"] >= 1.0


@pytest.mark.parametrize("options", [["--rss-swap-limit", "64"], ["-M", "256"]])
def test_memory_limits_report_a_memory_out(run, options):
    out = run([*options, "-d", "0.1"], python(GROW))
    report = out.report
    assert report["max_mem"] is not None
    assert report["max_cpu_time"] is None and report["max_wall_time"] is None
    assert report["solver_status"] == 128 + signal.SIGTERM == out.returncode
    assert "survived" not in out.stdout


def test_no_limit_fires_below_the_limits(run):
    out = run(["-C", "20", "-W", "20", "-M", "8000", "--rss-swap-limit", "4000", "-d", "0.01"],
              python("import time; time.sleep(0.3)"))
    assert out.returncode == 0
    assert all(out.report[key] is None for key in LIMIT_KEYS)


@pytest.mark.parametrize("options, command, key", [
    (["-W", "0"], ["sleep", "30"], "max_wall_time"),
    (["-C", "0"], python(BUSY), "max_cpu_time"),
    (["-W", "0.5", "-d", "0"], ["sleep", "30"], "max_wall_time"),
    (["-C", "0.5", "-d", ".05"], python(BUSY), "max_cpu_time"),
])
def test_zero_and_fractional_values_are_limits_too(run, options, command, key):
    out = run(options, command)
    assert out.report[key] is not None
    assert out.returncode == out.report["solver_status"] == 128 + signal.SIGTERM


def test_without_watcher_the_run_still_ends_with_the_child_status(runsolver, tmp_path):
    done = subprocess.run([runsolver, "-W", "5", "sh", "-c", "exit 9"], cwd=tmp_path, timeout=30)
    assert done.returncode == 9
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["SIGINT", "SIGUSR1", "SIGHUP", "usr2", "TERM"])
def test_chosen_signal_is_sent_at_the_limit(run, tmp_path, name):
    trapped = name.upper() if name.upper().startswith("SIG") else "SIG" + name.upper()
    out = run(["-C", "0.5", "-d", "0.1", "--signal", name], python(TRAP, trapped, str(tmp_path / "ready"), "busy"))
    assert out.report["max_cpu_time"] is not None
    assert out.report["solver_status"] == 5 == out.returncode


def test_sigkill_as_chosen_signal(run):
    out = run(["-W", "0.5", "--signal", "SIGKILL"], ["sleep", "30"])
    assert out.report["solver_status"] == 128 + signal.SIGKILL == out.returncode


def test_child_ignoring_the_signal_gets_sigkill(run):
    code = "import signal\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nwhile True: pass"
    out = run(["-C", "0.5", "-d", "0.1"], python(code))
    assert out.report["max_cpu_time"] is not None
    assert out.report["solver_status"] == 128 + signal.SIGKILL == out.returncode


@pytest.mark.parametrize("options, stay", [([], "exit"), (["-C", "0.5"], "stay")])
def test_stubborn_grandchild_in_its_own_session_dies(run, tmp_path, options, stay):
    pid_file = tmp_path / "grandchild.pid"
    out = run([*options, "-d", "0.1"], python(STUBBORN_GRANDCHILD, str(pid_file), stay))
    grandchild = int(pid_file.read_text())
    assert not is_alive(grandchild)
    assert_complete(out.report)
    if stay == "stay":
        assert out.report["max_cpu_time"] is not None
    else:
        assert out.report["solver_status"] == 0


def test_child_dies_when_the_runner_is_killed(runsolver, tmp_path):
    pid_file = tmp_path / "child.pid"
    code = "import os, sys, time; open(sys.argv[1], 'w').write(str(os.getpid())); time.sleep(30)"
    runner = subprocess.Popen([runsolver, "-w", str(tmp_path / "w"), *python(code, str(pid_file))])
    try:
        assert wait_for(lambda: pid_file.exists() and pid_file.read_text())
        child = int(pid_file.read_text())
        runner.kill()
        runner.wait(timeout=10)
        assert wait_for(lambda: not is_alive(child))
    finally:
        runner.kill()
        runner.wait()


def test_caller_ignoring_sigchld_still_gets_the_status(runsolver, tmp_path):
    watcher = tmp_path / "w"
    command = [runsolver, "-w", str(watcher), "sh", "-c", "sleep 0.1; exit 7"]
    done = subprocess.run(command, timeout=30,
                          preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert done.returncode == 7
    assert parse_watcher(watcher)["solver_status"] == 7


# --------------------------------------------------------------------- signals


@pytest.mark.parametrize("name", ["SIGABRT", "SIGFPE", "SIGILL", "SIGINT", "SIGSEGV", "SIGTERM"])
def test_signals_are_forwarded_and_the_report_still_written(runsolver, tmp_path, name):
    ready = tmp_path / "ready"
    watcher = tmp_path / "watcher"
    runner = subprocess.Popen([runsolver, "-w", str(watcher), *python(TRAP, name, str(ready), "sleep")])
    try:
        assert wait_for(ready.exists)
        runner.send_signal(getattr(signal, name))
        assert runner.wait(timeout=30) == 5
    finally:
        runner.kill()
        runner.wait()
    report = parse_watcher(watcher)
    assert_complete(report)
    assert report["solver_status"] == 5


def tracing_stopped(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "t"
    except OSError:
        return False


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
@pytest.mark.parametrize("typed", [True, False], ids=["terminal", "runner-alone"])
def test_an_interrupt_before_the_command_exists_reaches_it_once_it_runs(runsolver, tmp_path, typed):
    # strace holds runsolver at its fork of the command for a while: a Ctrl-C typed at the
    # terminal then reaches runsolver alone (its group has no command yet), as does a kill of it;
    # either way it is passed on once the command runs, and the sleep ends by it.
    master, slave = os.openpty()

    def on_the_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    watcher = tmp_path / "watcher"
    tracer = subprocess.Popen(["strace", "-I4", "-f", "-o", "/dev/null", "-e", "inject=clone:delay_enter=2000000:when=1",
                               runsolver, "-w", str(watcher), "sleep", "10"],
                              stdin=slave, stdout=slave, stderr=slave, preexec_fn=on_the_terminal)
    os.close(slave)
    try:
        children = f"/proc/{tracer.pid}/task/{tracer.pid}/children"
        assert wait_for(lambda: any(tracing_stopped(pid) for pid in open(children).read().split()), 20)
        time.sleep(0.2)  # in the delay, not in a stop of its start
        if typed:
            os.write(master, b"\x03")
        else:
            os.kill(int(open(children).read().split()[0]), signal.SIGINT)
        tracer.wait(timeout=30)
    finally:
        tracer.kill()
        tracer.wait()
        os.close(master)
    assert parse_watcher(watcher)["solver_status"] == 128 + signal.SIGINT
    assert "Signal forwarded: SIGINT\n" in watcher.read_text()


# Counts the SIGINTs and SIGTERMs it gets for a second after it is ready, then prints the counts.
COUNT_INT_AND_TERM = """
import signal, sys, time
got = []
for number in (signal.SIGINT, signal.SIGTERM):
    signal.signal(number, lambda n, _: got.append(signal.Signals(n).name))
open(sys.argv[1], "w").close()
end = time.monotonic() + 1
while time.monotonic() < end:
    time.sleep(0.01)
print(sorted(got), flush=True)
"""


def ignoring_int_and_term():
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


@pytest.mark.parametrize("whole, expected", [(False, "[]"), (True, "['SIGINT', 'SIGTERM']")],
                         ids=["runner-alone", "group"])
def test_signals_the_caller_ignores_are_not_passed_on(runsolver, tmp_path, whole, expected):
    # Under nohup or `trap '' INT TERM` the runner inherits them ignored: it passes nothing on, and
    # the command, which set its own handlers, gets only what reaches it directly.
    ready = tmp_path / "ready"
    watcher = tmp_path / "watcher"
    runner = subprocess.Popen([runsolver, "-w", str(watcher), *python(COUNT_INT_AND_TERM, str(ready))],
                              stdout=subprocess.PIPE, text=True, process_group=0, preexec_fn=ignoring_int_and_term)
    try:
        assert wait_for(ready.exists)
        for number in (signal.SIGINT, signal.SIGTERM):
            if whole:
                os.killpg(runner.pid, number)
            else:
                runner.send_signal(number)
        out, _ = runner.communicate(timeout=30)
    finally:
        runner.kill()
        runner.wait()
    assert (runner.returncode, out) == (0, expected + "\n")
    assert "Signal forwarded" not in watcher.read_text()
    assert parse_watcher(watcher)["solver_status"] == 0


# A shell with two background jobs, one of them in a session of its own; every pid, the shell's
# last, is appended to the file named by $0.
SHELL_TREE = ('sleep 60 & echo $! >> "$0"; sleep 60 & echo $! >> "$0"; setsid sleep 60 & echo $! >> "$0"; '
              'echo $$ >> "$0"; wait')


def as_from_a_terminal():
    """SIGINT and SIGQUIT at their defaults, as a terminal session has them (a test runner started
    in the background inherits them ignored); no core files."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.mark.parametrize("name, passed_on", [
    ("SIGTERM", "SIGTERM"),
    ("SIGINT", "SIGINT"),
    ("SIGHUP", "SIGTERM for SIGHUP"),
    ("SIGQUIT", "SIGTERM for SIGQUIT"),
    ("SIGUSR1", "SIGTERM for SIGUSR1"),
    ("SIGUSR2", "SIGTERM for SIGUSR2"),
    ("SIGALRM", "SIGTERM for SIGALRM"),
    ("SIGXCPU", "SIGTERM for SIGXCPU"),
    ("SIGRTMIN", "SIGTERM for SIGRTMIN+0"),
])
@pytest.mark.parametrize("whole", [False, True], ids=["runner-alone", "group"])
def test_an_ending_signal_ends_the_whole_tree_and_the_report_is_written(runsolver, tmp_path, name, passed_on,
                                                                        whole):
    # A closed terminal, Ctrl-\ or a batch system signals the runner alone or its whole group.
    # Either way nothing of the tree runs on without limits, and the report has the shell's
    # status. A shell and its background jobs ignore SIGQUIT, and the jobs SIGINT too: the
    # runner ends what its child leaves behind.
    pids_file = tmp_path / "pids"
    watcher = tmp_path / "watcher"
    runner = subprocess.Popen([runsolver, "-W", "100", "-w", str(watcher), "bash", "-c", SHELL_TREE, str(pids_file)],
                              process_group=0, preexec_fn=as_from_a_terminal)
    pids = []
    try:
        assert wait_for(lambda: pids_file.exists() and len(pids_file.read_text().split()) == 4, 30)
        pids = [int(pid) for pid in pids_file.read_text().split()]
        if whole:
            os.killpg(runner.pid, getattr(signal, name))
        else:
            runner.send_signal(getattr(signal, name))
        status = runner.wait(timeout=30)
    finally:
        runner.kill()
        runner.wait()
        left = [pid for pid in pids if is_alive(pid)]
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    report = parse_watcher(watcher)
    assert_complete(report)
    assert report["solver_status"] == status and report["max_wall_time"] is None
    assert f"Signal forwarded: {passed_on}\n" in watcher.read_text()
    assert not left


# A command with a child of its own in its group; each says which signals reached it.
PASSING_COMMAND = (
    'trap "echo command got TERM" TERM; '
    '( trap "echo child got TERM" TERM; : > "$0"; sleep 1 & wait; sleep 0.3 & wait ) & '
    'wait; wait; echo "variable ${KELVANE_COMMAND_PASSES_SIGNALS-unset}"')


@pytest.mark.parametrize("passes, limit, reached", [
    (True, False, ["command got TERM"]),
    (True, True, ["command got TERM"]),
    (False, False, ["child got TERM", "command got TERM"]),
    (False, True, ["child got TERM", "command got TERM"]),
], ids=["passes-signal", "passes-limit", "tree-signal", "tree-limit"])
def test_a_command_that_passes_signals_on_gets_them_alone(runsolver, tmp_path, passes, limit, reached):
    # An experiment job names its solver's run, which passes signals on to the solver itself, in
    # runsolver's environment: a forwarded signal, and the limit's, go to that command alone, which
    # would otherwise pass on a second copy of what its tree got directly. The command does not
    # inherit the variable.
    ready = tmp_path / "ready"
    environment = dict(os.environ, KELVANE_COMMAND_PASSES_SIGNALS="1") if passes else os.environ
    runner = subprocess.Popen([runsolver, "-W", "1" if limit else "100", "-w", str(tmp_path / "watcher"), "bash", "-c",
                               PASSING_COMMAND, str(ready)], env=environment, stdout=subprocess.PIPE, text=True,
                              process_group=0)
    try:
        assert wait_for(ready.exists)
        if not limit:
            runner.send_signal(signal.SIGTERM)
        out, _ = runner.communicate(timeout=30)
    finally:
        runner.kill()
        runner.wait()
    lines = out.splitlines()
    assert sorted(lines[:-1]) == reached and lines[-1] == "variable unset", out


def test_child_starts_with_the_callers_signal_state(run, runsolver):
    command = ["grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"]
    direct = subprocess.run(command, capture_output=True, text=True, timeout=30).stdout
    out = run([], command)
    assert out.stdout == direct


def test_child_inherits_no_descriptor_of_the_runner(run, tmp_path):
    code = """
import fcntl
open_fds = []
for fd in range(3, 1024):
    try:
        fcntl.fcntl(fd, fcntl.F_GETFD)
        open_fds.append(fd)
    except OSError:
        pass
print(open_fds)
"""
    assert run([], python(code)).stdout == "[]\n"
    out = run(["--timestamp"], python(code))
    assert out.stdout.endswith("\t[]\n")


# ------------------------------------------------------------------ time stamps


def test_timestamp_merges_streams_and_stamps_every_line(run, tmp_path):
    code = r"""
import sys
sys.stdout.write("out one\n"); sys.stdout.flush()
sys.stderr.write("err two\n"); sys.stderr.flush()
sys.stdout.write("three\r\nfour\rfive\n\nlast partial"); sys.stdout.flush()
"""
    log = tmp_path / "log"
    with open(log, "w") as stdout:
        out = run(["--timestamp"], python(code), stdout=stdout, stderr=subprocess.PIPE, capture_output=False)
    assert out.returncode == 0
    assert out.stderr == ""
    raw = log.read_bytes().decode()
    assert "\r" not in raw and raw.endswith("\n")
    for line in raw.splitlines():
        assert TIMESTAMP_LINE.match(line)
        assert line.split("\t", 1)[0].count("/") == 1
    entries = parse_timestamped(log)
    assert [text for _, _, text in entries] == ["out one", "err two", "three", "four", "five", "", "last partial"]
    stamps = [(cpu, wall) for cpu, wall, _ in entries]
    assert stamps == sorted(stamps)


def test_timestamp_cpu_figure_follows_the_tree(run, tmp_path):
    code = """
import time
print("start", flush=True)
end = time.process_time() + 0.5
while time.process_time() < end:
    pass
print("after work", flush=True)
"""
    log = tmp_path / "log"
    with open(log, "w") as stdout:
        run(["--timestamp"], python(code), stdout=stdout, capture_output=False)
    (cpu_start, _, first), (cpu_end, wall_end, second) = parse_timestamped(log)
    assert (first, second) == ("start", "after work")
    assert cpu_end - cpu_start >= 0.4
    assert wall_end >= cpu_end - cpu_start


def test_timestamp_lines_arrive_while_the_child_runs(runsolver, tmp_path):
    # The child goes on only once the test has read its first line.
    release = tmp_path / "release"
    code = """
import os, sys, time
print("first", flush=True)
deadline = time.monotonic() + 20
while not os.path.exists(sys.argv[1]) and time.monotonic() < deadline:
    time.sleep(0.01)
print("released" if os.path.exists(sys.argv[1]) else "timed out", flush=True)
"""
    runner = subprocess.Popen([runsolver, "--timestamp", "-w", str(tmp_path / "w"), *python(code, str(release))],
                              stdout=subprocess.PIPE, text=True)
    try:
        first = runner.stdout.readline()
        release.touch()
        rest = runner.stdout.read()
        assert runner.wait(timeout=30) == 0
    finally:
        runner.kill()
        runner.wait()
    assert first.endswith("\tfirst\n")
    assert rest.endswith("\treleased\n")


def test_timestamp_with_a_limit(run, tmp_path):
    code = "print('o 17', flush=True)\nwhile True: pass"
    log = tmp_path / "log"
    with open(log, "w") as stdout:
        out = run(["-C", "0.5", "-d", "0.1", "--timestamp"], python(code), stdout=stdout, capture_output=False)
    assert out.report["max_cpu_time"] is not None
    assert [text for _, _, text in parse_timestamped(log)] == ["o 17"]


def test_without_timestamp_streams_are_inherited_untouched(run):
    code = "import sys; sys.stdout.write('to out\\r\\n'); sys.stderr.write('to err'); sys.stdout.write('no end')"
    out = run(["-C", "10", "-d", "0.01"], python(code), text=False)
    assert out.stdout == b"to out\r\nno end"
    assert out.stderr == b"to err"


def test_runner_survives_a_reader_that_goes_away(runsolver, tmp_path):
    watcher = tmp_path / "w"
    code = "import sys\nfor i in range(100000):\n    print('line', i)"
    runner = subprocess.Popen([runsolver, "--timestamp", "-w", str(watcher), *python(code)],
                              stdout=subprocess.PIPE)
    runner.stdout.readline()
    runner.stdout.close()
    status = runner.wait(timeout=30)
    report = parse_watcher(watcher)
    assert report["solver_status"] == status
    assert_complete(report)


def test_report_is_written_while_nobody_reads_the_output(runsolver, tmp_path):
    watcher = tmp_path / "w"
    # 10 MB of output: far more than the pipes and the runner's queue hold.
    code = "import sys, time\nsys.stdout.write(('y' * 99 + '\\n') * 100000)\ntime.sleep(30)"
    runner = subprocess.Popen([runsolver, "-W", "1", "-d", "0.1", "--timestamp", "-w", str(watcher), *python(code)],
                              stdout=subprocess.PIPE)
    try:
        assert wait_for(lambda: watcher.exists() and parse_watcher(watcher)["solver_status"] is not None, seconds=30)
        assert parse_watcher(watcher)["max_wall_time"] is not None
        out, _ = runner.communicate(timeout=30)
    finally:
        runner.kill()
        runner.wait()
    assert runner.returncode == 128 + signal.SIGTERM
    assert out.startswith(b"0.") and out.endswith(b"\n")


# ------------------------------------------------------------------------ load


def test_parallel_runners_keep_their_reports_apart(runsolver, tmp_path):
    runners = []
    for index in range(32):
        watcher = tmp_path / f"w{index}"
        command = ["sh", "-c", f"echo run {index}; sleep 0.2; exit {index}"]
        runner = subprocess.Popen([runsolver, "-W", "10", "-d", "0.01", "--timestamp", "-w", str(watcher), *command],
                                  stdout=subprocess.PIPE, text=True)
        runners.append((index, watcher, runner))
    for index, watcher, runner in runners:
        out, _ = runner.communicate(timeout=60)
        assert runner.returncode == index
        assert parse_watcher(watcher)["solver_status"] == index
        assert out.split("\t", 1)[1] == f"run {index}\n"


def test_sequential_runs_leak_nothing(runsolver, tmp_path):
    def open_fds():
        return sorted(os.listdir("/proc/self/fd"))

    def my_children():
        children = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as stat:
                        if int(stat.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                            children.append(int(entry))
                except (FileNotFoundError, ProcessLookupError):
                    pass
        return children

    before = open_fds()
    watcher = tmp_path / "w"
    for _ in range(500):
        done = subprocess.run([runsolver, "-d", "0.01", "-w", str(watcher), "true"], timeout=30)
        assert done.returncode == 0
    assert parse_watcher(watcher)["solver_status"] == 0
    assert open_fds() == before
    assert my_children() == []
