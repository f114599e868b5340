"""System black box runs as a user starts them: from an interactive shell on a terminal, under
`timeout`, and as an experiment job killed or interrupted as a whole. Each case runs in processes
of its own, bounded in time, and ends with a look at the process table: nothing of the run may
be left."""
import collections
import fcntl
import json
import os
import pty
import queue
import random
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time

import pytest

from blackbox_helpers import wait_for
from process_scan import live_processes

pytestmark = pytest.mark.skipif(shutil.which("bash") is None or shutil.which("timeout") is None,
                                reason="needs bash and timeout")

# The black box's program gets a unique sleep length (a "marker") as an argument, so that its
# processes can be told from all others in /proc.
RUN = """\
import os, sys, threading, time
if "numpy" in sys.argv[3:]:
    import numpy  # starts threads of its own
from kelvane.blackbox import SystemBlackBox
if "nobody" in sys.argv[3:]:  # kelvane imported, then an unprivileged user
    os.setgid(65534)
    os.setuid(65534)
kind, marker = sys.argv[1:3]
commands = {
    "read": ["/bin/sh", "-c", "read x; echo got $x", marker],
    "shell": ["/bin/sh", "-c", 'sleep "$0"; echo slept', marker],
    "sleep": ["/bin/sleep", marker],
    # Two background jobs, which ignore SIGINT, and a third in a session of its own, out of reach
    # of any group signal; all three hold the output pipe.
    "tree": ["bash", "-c", 'sleep "$0" & sleep "$0" & setsid sleep "$0" & wait', marker],
    # The same, left behind by a shell that ends at once.
    "left": ["bash", "-c", 'sleep "$0" & sleep "$0" & setsid sleep "$0" & exit 3', marker],
    # A burst of output from a pipeline, then a sleep that holds the output.
    "burst": ["/bin/sh", "-c", 'yes "$0" | head -c 100000000; echo; exec sleep "$0"', marker],
    "exec": ["/bin/sh", "-c", 'exec sleep "$0"', marker],
    # Counts the interrupts it gets (COUNTER, beside this script), in the caller's group or its own.
    "count": [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "count.py"), marker, "same"],
    "count-own-group": [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "count.py"), marker,
                        "own"],
    "count-term": [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "count.py"), marker, "same",
                   "TERM"],
    # Counts them in bash, which runs its trap once for each that arrives, busy in the shell itself
    # for 1 to 2 s: a child of it would get a group's signal too, and may end its wait early.
    "bash-count": ["bash", "-c", 'n=0; trap "n=\\\\$((n+1))" INT; : > "ready-$0"; while [ $SECONDS -lt 2 ]; do :; '
                   'done; echo "interrupts $n"', marker],
}
if "threads" in sys.argv[3:]:
    threading.Thread(target=time.sleep, args=(600,), daemon=True).start()
if "child" in sys.argv[3:]:  # a helper kept meanwhile, which ends with the caller's pipe
    import subprocess
    helper = subprocess.Popen(["/bin/cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
constraints = None
if "runsolver" in sys.argv[3:]:
    from kelvane.blackbox import ExecutionConstraints, RunSolver
    constraints = ExecutionConstraints(RunSolver(), s_wall_time=300)
box = SystemBlackBox(commands[kind], constraints=constraints, unbuffer="unbuffer" in sys.argv[3:])
if "go" in sys.argv[3:]:
    os.write(1, b"GO\\n")
box.run("i")
print("RUN" + "-RETURNED", box.returncode, repr(box.stdout[-40:]), flush=True)
"""


# Writes ready-MARKER in its working directory once it counts interrupts (SIGINT, or the signal
# named by a third argument), then waits for the first and a second longer, in which a second copy
# of it would come.
COUNTER = """\
import os, signal, sys, time
marker, group = sys.argv[1:3]
if group == "own":
    os.setpgid(0, 0)
got = []
signal.signal(signal.Signals["SIG" + (sys.argv[3:] or ["INT"])[0]], lambda *_: got.append(1))
open(f"ready-{marker}", "w").close()
deadline = time.monotonic() + 60
while not got and time.monotonic() < deadline:
    time.sleep(0.01)
time.sleep(1)
print("interrupts", len(got))
"""


def new_marker():
    return f"{random.randint(70, 89)}.{random.randrange(10 ** 6, 10 ** 7)}"


def processes_with(marker):
    """Live processes that have `marker` among their arguments."""
    return [pid for pid, _ in live_processes(lambda arguments: marker.encode() in arguments)]


def default_interrupts():
    """A test runner started in the background of a shell inherits SIGINT and SIGQUIT ignored, and
    so would every program below it; a user's terminal session has them at their defaults."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


def send(process, signum, whole):
    """`signum` to the process's whole group, as a terminal or `timeout` sends it, or to it alone."""
    if whole:
        os.killpg(process.pid, signum)
    else:
        os.kill(process.pid, signum)


def arguments_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return cmdline.read().split(b"\0")
    except OSError:
        return []


@pytest.fixture
def survivors():
    """Markers to check at the end: the test fails if a process holding one is still alive
    (after a short grace), and whatever is left is killed."""
    markers = []
    yield markers
    left = {}
    for marker in markers:
        wait_for(lambda: not processes_with(marker), 5)
        if processes_with(marker):
            left[marker] = processes_with(marker)
    for pids in left.values():
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    assert not left, f"processes left running: {left}"


class Terminal:
    """An interactive bash on a pseudo-terminal, as a user has one: job control is on and a
    command typed runs as the terminal's foreground job."""

    def __init__(self, cwd):
        env = dict(os.environ, PS1="$ ", TERM="dumb",
                   PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
        env.pop("PROMPT_COMMAND", None)
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                default_interrupts()
                os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
            finally:
                os._exit(127)
        self.pid, self.fd, self.output = pid, fd, b""
        # No core files from a program that Ctrl-\ ends.
        self.type("ulimit -c 0\n")

    def type(self, text):
        os.write(self.fd, text.encode())

    def read_until(self, text, seconds=20):
        deadline = time.monotonic() + seconds
        while text.encode() not in self.output:
            left = deadline - time.monotonic()
            if left <= 0 or self.fd is None:
                return False
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:  # the terminal went away
                    return False
                if not chunk:
                    return False
                self.output += chunk
        return True

    def hang_up(self):
        os.close(self.fd)
        self.fd = None

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)


@pytest.fixture
def terminal(tmp_path):
    opened = []

    def make():
        opened.append(Terminal(tmp_path))
        return opened[-1]

    yield make
    for term in opened:
        term.close()


@pytest.fixture
def run_script(tmp_path):
    path = tmp_path / "run.py"
    path.write_text(RUN)
    return path


def start_run(term, script, kind, marker, survivors, caller=()):
    survivors.append(marker)
    term.type(" ".join([sys.executable, str(script), kind, marker, *caller]) + "\n")
    # The run has started its program once that program holds the marker. A shell's own
    # program must run too: a Ctrl-C that lands while the shell forks it can be lost in the child
    # before it runs, which is the shell's affair, not the black box's.
    if kind == "read":
        assert wait_for(lambda: any(b"/bin/sh" in arguments_of(pid) for pid in processes_with(marker)), 20), term.output
    else:
        assert sleep_runs(marker, SLEEPS[kind]), term.output


def sleep_runs(marker, count=1):
    """Waits until `count` sleeps that hold `marker` run."""
    def running():
        return sum((arguments_of(pid) or [b""])[0] in (b"sleep", b"/bin/sleep") for pid in processes_with(marker))
    return wait_for(lambda: running() == count, 20)


SLEEPS = {"read": 0, "shell": 1, "sleep": 1, "tree": 3, "left": 3, "exec": 1}


def test_a_program_reads_the_terminal(terminal, run_script, survivors):
    term = terminal()
    marker = new_marker()
    start_run(term, run_script, "read", marker, survivors)
    term.type("abc\n")
    assert term.read_until("RUN-RETURNED 0 'got abc\\n'"), term.output


@pytest.mark.parametrize("kind, caller", [("shell", []), ("tree", []), ("tree", ["numpy"])],
                         ids=["shell", "tree", "tree-numpy"])
def test_ctrl_c_reaches_the_whole_program(terminal, run_script, survivors, kind, caller):
    # Ctrl-C ends the sleep below the shell at once, not only the shell. The shell's background
    # jobs ignore it; they end with the shell, since the run was interrupted.
    term = terminal()
    marker = new_marker()
    start_run(term, run_script, kind, marker, survivors, caller)
    started = time.monotonic()
    term.type("\x03")
    assert term.read_until("RUN-RETURNED"), term.output
    assert time.monotonic() - started < 15
    assert b"slept" not in term.output


@pytest.fixture
def counting(tmp_path, run_script, survivors):
    """Starts a run of the interrupt counter: with `term`, typed into that terminal, else as a
    process of its own group; returns the marker once the counter is ready, and the process."""
    (tmp_path / "count.py").write_text(COUNTER)

    def start(kind, caller, term=None):
        marker = new_marker()
        survivors.append(marker)
        command = [sys.executable, str(run_script), kind, marker, *caller]
        process = None
        if term:
            term.type(" ".join(command) + "\n")
        else:
            process = subprocess.Popen(command, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True, process_group=0, preexec_fn=default_interrupts)
        assert wait_for(lambda: (tmp_path / f"ready-{marker}").exists(), 20), term.output if term else ""
        return process

    return start


CALLERS = pytest.mark.parametrize("caller", [[], ["threads"], ["child"], ["runsolver"], ["threads", "runsolver"]],
                                  ids=["one-thread", "threads", "child", "runsolver", "threads-runsolver"])


@CALLERS
@pytest.mark.parametrize("kind", ["count", "count-own-group"], ids=["same-group", "own-group"])
def test_ctrl_c_reaches_the_program_once(terminal, counting, caller, kind):
    # The terminal interrupts its whole foreground group, the program included: the run passes it
    # on only to a program that made a group of its own, which the terminal did not reach.
    term = terminal()
    counting(kind, caller, term)
    term.type("\x03")
    assert term.read_until("RUN-RETURNED") and term.read_until("\\n'"), term.output
    assert b"RUN-RETURNED 0 'interrupts 1\\n'" in term.output, term.output


NEEDS_UNBUFFER = pytest.mark.skipif(shutil.which("unbuffer") is None, reason="no unbuffer (Debian package expect)")
UNBUFFERED = pytest.mark.parametrize("caller", [["unbuffer"], ["unbuffer", "threads"], ["unbuffer", "runsolver"],
                                                ["unbuffer", "threads", "runsolver"]],
                                      ids=["plain", "threads", "runsolver", "threads-runsolver"])


@pytest.mark.skipif(shutil.which("unbuffer") is None, reason="no unbuffer (Debian package expect)")
@UNBUFFERED
def test_ctrl_c_reaches_an_unbuffered_program_once_and_its_answer_is_kept(terminal, counting, caller):
    """Measured with a program that traps SIGINT, counts it and then prints its answer, at a
    pseudo-terminal: ^C 150 to 300 ms in, 4 busy loops, 30 of 30 got one and answered, plain,
    threaded, under RunSolver and both."""
    # The program runs on unbuffer's own terminal, which the Ctrl-C does not reach: the run (or
    # runsolver) passes it on there, and unbuffer stays until the program has printed its answer.
    term = terminal()
    for kind in ("count", "bash-count"):
        term.output = b""
        counting(kind, caller, term)
        term.type("\x03")
        assert term.read_until("RUN-RETURNED") and term.read_until("\\n'"), term.output
        assert b"RUN-RETURNED 0 'interrupts 1\\n'" in term.output, (kind, term.output)


@pytest.mark.skipif(shutil.which("unbuffer") is None, reason="no unbuffer (Debian package expect)")
@UNBUFFERED
def test_an_unbuffered_program_ended_by_ctrl_c_is_no_finished_run(terminal, run_script, survivors, caller):
    # expect reports a program ended by a signal as status 0: the shell below it reports 130.
    term = terminal()
    marker = new_marker()
    start_run(term, run_script, "sleep", marker, survivors, caller)
    term.type("\x03")
    assert term.read_until("RUN-RETURNED"), term.output
    assert term.read_until("RUN-RETURNED 130 ''"), term.output


@pytest.mark.parametrize("caller", [[], ["threads"], ["runsolver"], ["threads", "runsolver"]],
                         ids=["one-thread", "threads", "runsolver", "threads-runsolver"])
def test_a_group_interrupt_reaches_the_program_at_most_twice(counting, caller):
    """Measured with `kill -INT -- -PGID` of a caller in its own session, 0.35 s into a run of a bash
    program that counts SIGINTs: 30 of 30 got 1 or 2, under RunSolver and below a threaded caller."""
    # The program has the group's copy, and the one the run passes on; runsolver takes the group's
    # copy and the run's as one.
    for attempt in range(2):
        process = counting("bash-count", caller)
        try:
            os.killpg(process.pid, signal.SIGINT)
            out, err = process.communicate(timeout=60)
        finally:
            process.kill()
            process.wait()
        assert process.returncode == 0, out + err
        assert out in ("RUN-RETURNED 0 'interrupts 1\\n'\n", "RUN-RETURNED 0 'interrupts 2\\n'\n"), (attempt, out, err)


@pytest.mark.parametrize("group", ["same", "own"], ids=["same-group", "own-group"])
def test_ctrl_c_reaches_a_program_under_the_runsolver_command_once(terminal, tmp_path, survivors, group):
    # The terminal reaches runsolver and its command alike: runsolver passes the interrupt on only
    # to a command that made a group of its own, and its report still names it.
    runsolver = shutil.which("runsolver", path=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    (tmp_path / "count.py").write_text(COUNTER)
    marker = new_marker()
    survivors.append(marker)
    term = terminal()
    term.type(f"{runsolver} -W 300 -w watcher {sys.executable} count.py {marker} {group}; echo ST''ATUS=$?\n")
    assert wait_for(lambda: (tmp_path / f"ready-{marker}").exists(), 20), term.output
    term.type("\x03")
    assert term.read_until("STATUS=") and term.read_until("\n"), term.output
    assert b"interrupts 1\r\nSTATUS=0" in term.output, term.output
    assert "Signal forwarded: SIGINT\n" in (tmp_path / "watcher").read_text()


@CALLERS
def test_an_interrupt_sent_to_the_caller_reaches_the_program_once(counting, caller):
    process = counting("count", caller)
    try:
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0 and "RUN-RETURNED 0 'interrupts 1\\n'" in out, out + err


@pytest.mark.parametrize("caller", [[], ["threads"]], ids=["one-thread", "threads"])
def test_timeout_in_the_foreground_reaches_the_program_once(tmp_path, run_script, survivors, caller):
    # `timeout --foreground` signals its command alone, which passes the signal on; without
    # --foreground it signals the whole group too, and the program may get it twice.
    (tmp_path / "count.py").write_text(COUNTER)
    marker = new_marker()
    survivors.append(marker)
    done = subprocess.run(["timeout", "--foreground", "-s", "INT", "4", sys.executable, str(run_script), "count",
                           marker, *caller], cwd=tmp_path, capture_output=True, text=True, timeout=90,
                          preexec_fn=default_interrupts)
    assert done.returncode == 124 and "RUN-RETURNED 0 'interrupts 1\\n'" in done.stdout, done.stdout + done.stderr


@pytest.mark.parametrize("signame, caller, most", [
    ("INT", [], 2), ("INT", ["threads"], 2), ("INT", ["runsolver"], 2), ("INT", ["threads", "runsolver"], 2),
    ("TERM", [], 2), ("TERM", ["threads", "runsolver"], 2),
    pytest.param("INT", ["unbuffer"], 1, marks=NEEDS_UNBUFFER),
    pytest.param("INT", ["unbuffer", "threads", "runsolver"], 1, marks=NEEDS_UNBUFFER),
    pytest.param("TERM", ["unbuffer", "runsolver"], 1, marks=NEEDS_UNBUFFER),
], ids=["int", "int-threads", "int-runsolver", "int-threads-runsolver", "term", "term-threads-runsolver",
        "int-unbuffer", "int-unbuffer-threads-runsolver", "term-unbuffer-runsolver"])
def test_timeout_reaches_the_program_once_or_with_its_group_twice(tmp_path, run_script, survivors, signame, caller,
                                                                 most):
    """Measured with `setsid timeout -s INT 1 python caller.py`, the caller running a program that
    counts SIGINT and SIGTERM, at load 9 to 28, 12 runs a route (times the program got it): plain
    `-s INT` once 8, twice 4, `-s TERM` once 9, twice 3; a caller with a second thread once 4 to 6,
    twice 6 to 8; under RunSolver, with or without a second thread, once 0 to 3, twice 9 to 12;
    through unbuffer (plain, under RunSolver, `-s TERM`) once, 12 of 12 each. A group SIGINT 0.35 s
    into an unbuffered run: 20 of 20 got one, plain, threaded and under RunSolver."""
    # Without --foreground, timeout leads a group of its own and, as its time runs out (SIGALRM),
    # signals its command, then that whole group: the caller gets both copies within moments and
    # passes them on as one. The program, in the group too, also has the group's copy; on
    # unbuffer's terminal it has none, and gets the signal once. Several callers side by side: the
    # caller takes the two copies apart only now and then.
    (tmp_path / "count.py").write_text(COUNTER)
    kind = {"INT": "count", "TERM": "count-term"}[signame]
    markers = [new_marker() for _ in range(6)]
    survivors.extend(markers)
    processes = [subprocess.Popen(["timeout", "-s", signame, "300", sys.executable, str(run_script), kind, marker,
                                   *caller], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  start_new_session=True, preexec_fn=default_interrupts) for marker in markers]
    try:
        for marker, process in zip(markers, processes):
            assert wait_for(lambda: (tmp_path / f"ready-{marker}").exists(), 60), process.poll()
        for process in processes:
            process.send_signal(signal.SIGALRM)
        outcomes = [process.communicate(timeout=60) + (process.returncode,) for process in processes]
    finally:
        for process in processes:
            process.kill()
            process.wait()
    got = [f"RUN-RETURNED 0 'interrupts {count}\\n'\n" for count in range(1, most + 1)]
    assert all(status == 124 and out in got for out, _, status in outcomes), outcomes


@CALLERS
def test_ctrl_c_as_a_run_starts_is_never_lost(terminal, run_script, survivors, busy_loops, caller):
    # Typed at a random moment of the run's first milliseconds: before the start, while the program
    # starts or once it runs, the interrupt ends the caller or the program, never neither.
    term = terminal()
    marker = new_marker()
    survivors.append(marker)
    term.type('echo READ""Y\n')
    assert term.read_until("\nREADY\r\n$ "), term.output
    for attempt in range(25):
        term.output = b""
        term.type(" ".join([sys.executable, str(run_script), "sleep", marker, "go", *caller]) + "\n")
        assert term.read_until("GO"), term.output
        time.sleep(random.uniform(0, 0.004))
        term.type("\x03")
        # The next prompt: the caller has ended.
        assert term.read_until("\n$ ", 30), (attempt, term.output)
        # Under runsolver its report has the sleep's end by it, 130 (-2: runsolver's own).
        ended = [b"RUN-RETURNED -2 ''", b"KeyboardInterrupt"] + [b"RUN-RETURNED 130 ''"] * ("runsolver" in caller)
        assert any(outcome in term.output for outcome in ended), (attempt, term.output)
        assert wait_for(lambda: not processes_with(marker), 5), (attempt, term.output)


@pytest.mark.parametrize("end", ["ctrl-backslash", "hang-up"])
def test_the_program_ends_with_the_caller(terminal, run_script, survivors, end):
    # Python dies of these; its program, in the same foreground job, goes with it.
    term = terminal()
    marker = new_marker()
    start_run(term, run_script, "sleep", marker, survivors)
    if end == "hang-up":
        term.hang_up()
    else:
        term.type("\x1c")
    assert wait_for(lambda: not processes_with(marker), 15)


@pytest.mark.parametrize("kind, caller", [
    ("shell", []), ("tree", []), ("tree", ["threads"]), ("tree", ["numpy"]), ("tree", ["numpy", "nobody"]),
    ("tree", ["child"]), ("tree", ["child", "nobody"]),
], ids=["shell", "tree", "tree-threads", "tree-numpy", "tree-numpy-unprivileged", "tree-child",
        "tree-child-unprivileged"])
def test_timeout_ends_the_whole_program(run_script, survivors, kind, caller):
    # The sleeps last over a minute: a run that waited for them would outlast the bound below. A
    # caller with threads of its own (numpy starts some) cannot adopt what the program orphans.
    if "nobody" in caller and os.geteuid() != 0:
        pytest.skip("needs root to become an unprivileged user")
    marker = new_marker()
    survivors.append(marker)
    done = subprocess.run(["timeout", "5", sys.executable, str(run_script), kind, marker] + caller,
                          capture_output=True, text=True, timeout=60)
    # The run forwards the termination request and completes; timeout reports its expiry.
    assert done.returncode == 124, done.stderr
    assert "RUN-RETURNED -15 ''" in done.stdout and "slept" not in done.stdout, done.stdout + done.stderr


@pytest.mark.parametrize("kind, options, status", [
    ("tree", [], -signal.SIGTERM),
    ("tree", ["threads"], -signal.SIGTERM),
    ("tree", ["child"], -signal.SIGTERM),
    # The shell has ended on its own, its jobs hold the output open: the signal still ends them.
    ("left", [], 3),
], ids=["tree", "tree-threads", "tree-child", "left-behind"])
def test_sigterm_to_the_caller_alone_ends_the_whole_program(run_script, survivors, kind, options, status):
    # kill -TERM PID: the caller passes the signal on, and what the program leaves is ended with it.
    marker = new_marker()
    survivors.append(marker)
    caller = subprocess.Popen([sys.executable, str(run_script), kind, marker] + options,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0,
                              preexec_fn=default_interrupts)
    try:
        assert sleep_runs(marker, SLEEPS[kind])
        if kind == "left":
            assert wait_for(lambda: not any(b"bash" in arguments_of(pid) for pid in processes_with(marker)), 20)
        caller.send_signal(signal.SIGTERM)
        out, err = caller.communicate(timeout=60)
    finally:
        caller.kill()
        caller.wait()
    assert caller.returncode == 0 and f"RUN-RETURNED {status} ''" in out, out + err


def yes_runs(marker):
    return any((arguments_of(pid) or [b""])[0] == b"yes" for pid in processes_with(marker))


@pytest.mark.parametrize("caller", [[], ["numpy"]], ids=["one-thread", "numpy"])
def test_sigterm_to_the_caller_alone_during_a_burst_of_output(run_script, survivors, caller):
    # The signal lands while the caller reads a stream of output, when Python runs no handler: it
    # is passed on at once all the same, and the run ends with the program's tree instead of
    # waiting for the sleep that holds the output.
    marker = new_marker()
    survivors.append(marker)
    process = subprocess.Popen([sys.executable, str(run_script), "burst", marker] + caller,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0,
                               preexec_fn=default_interrupts)
    try:
        assert wait_for(lambda: yes_runs(marker), 20)
        time.sleep(0.1)
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=30)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0 and "RUN-RETURNED -15 " in out, out + err


def busy(count):
    """`count` busy processes beside the run, as on a loaded machine: the start's windows grow."""
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


@pytest.fixture
def busy_loops():
    yield from busy(min(4, max(1, (os.cpu_count() or 2) // 2)))


@pytest.fixture
def every_core_busy():
    """A busy loop on every core, and two more."""
    yield from busy((os.cpu_count() or 2) + 2)


@pytest.mark.parametrize("signum, whole", [
    (signal.SIGINT, False), (signal.SIGTERM, False), (signal.SIGINT, True), (signal.SIGTERM, True),
], ids=["sigint", "sigterm", "group-sigint", "group-sigterm"])
@pytest.mark.parametrize("caller", [[], ["numpy"]], ids=["one-thread", "numpy"])
def test_single_signals_as_a_run_starts(run_script, survivors, busy_loops, caller, signum, whole):
    # One signal to the caller alone, or to its whole group (timeout, a batch system), at a random
    # moment of the run's first milliseconds, many times over: it lands before the start, inside
    # Popen's spawn and exec, in the supervisor, before the handlers are in place or after. Once
    # the run has begun, the program gets it, and the run returns the program's end by it; before,
    # the caller ends by it. Either way the caller ends at once and nothing of its program is left.
    marker = new_marker()
    survivors.append(marker)
    for attempt in range(25):
        process = subprocess.Popen([sys.executable, str(run_script), "sleep", marker, "go"] + caller,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, process_group=0,
                                   preexec_fn=default_interrupts)
        try:
            assert process.stdout.readline() == b"GO\n", process.communicate(timeout=60)
            time.sleep(random.uniform(0, 0.008))
            send(process, signum, whole)
            out, err = process.communicate(timeout=30)
        finally:
            process.kill()
            process.wait()
        before_the_run = process.returncode == -signum and b"RUN-RETURNED" not in out
        if signum == signal.SIGINT and before_the_run:
            assert err.rstrip().endswith(b"KeyboardInterrupt"), (attempt, out, err)
        assert before_the_run or (process.returncode == 0 and f"RUN-RETURNED {-signum} ''".encode() in out), \
            (attempt, out, err)
        assert wait_for(lambda: not processes_with(marker), 5), (attempt, out, err)


# Runs of a caller with threads, each with one of the six signals sent to the caller at a random
# moment of its start by one of its threads: it lands in whichever thread does not block it. The
# signal must end the run's program (the run returns its end by it), or, before the run began, reach
# the caller's own handler; a lost one leaves the program to run out its sleep, 0.
STORM = """\
import json, os, random, signal, sys, threading, time
from kelvane.blackbox import SystemBlackBox
runs, marker = int(sys.argv[1]), sys.argv[2]

class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop(signum)

numbers = [signal.SIGABRT, signal.SIGFPE, signal.SIGILL, signal.SIGINT, signal.SIGSEGV, signal.SIGTERM]
for number in numbers:
    signal.signal(number, stop)
idle = threading.Event()
threading.Thread(target=idle.wait, daemon=True).start()
go, sent = threading.Event(), threading.Event()
chosen = []

def sender():
    while True:
        go.wait()
        go.clear()
        end = time.perf_counter() + random.uniform(0, 0.003)
        while time.perf_counter() < end:
            pass
        os.kill(os.getpid(), chosen[-1])
        sent.set()

threading.Thread(target=sender, daemon=True).start()
box = SystemBlackBox(["/bin/sleep", marker])
outcomes = {}
for attempt in range(runs):
    chosen.append(random.choice(numbers))
    try:
        try:
            go.set()
            box.run("i")
            outcome = box.returncode
        finally:
            sent.wait()
            sent.clear()
    except Stop as caught:
        outcome = "caller"
        if caught.args[0] != chosen[-1]:
            outcome = ["other", caught.args[0]]
    if outcome not in ("caller", -chosen[-1]):
        print(json.dumps([attempt, int(chosen[-1]), outcome]), flush=True)
        break
    outcomes[str(outcome)] = outcomes.get(str(outcome), 0) + 1
print(json.dumps(outcomes))
"""


def test_a_storm_of_signals_on_a_threaded_caller_loses_none(tmp_path, busy_loops, survivors):
    marker = new_marker()
    survivors.append(marker)
    script = tmp_path / "storm.py"
    script.write_text(STORM)
    done = subprocess.run([sys.executable, str(script), "300", marker], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    outcomes = json.loads(done.stdout.splitlines()[-1])
    assert sum(outcomes.values()) == 300, done.stdout


# A caller that ignores SIGINT and SIGTERM (nohup, `trap '' INT TERM`, a batch system's wrapper)
# runs a program that sets handlers of its own for both and reports what reached it.
IGNORING = """\
import os, signal, subprocess, sys, threading, time
how, ready = sys.argv[1:3]
if how == "threads":
    threading.Thread(target=time.sleep, args=(600,), daemon=True).start()
from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
counter = (
    "import signal, sys, time\\n"
    "got = []\\n"
    "for number in (signal.SIGINT, signal.SIGTERM):\\n"
    "    signal.signal(number, lambda n, _: got.append(signal.Signals(n).name))\\n"
    "open(sys.argv[1], 'w').close()\\n"
    "end = time.monotonic() + 1\\n"
    "while time.monotonic() < end:\\n"
    "    time.sleep(0.01)\\n"
    "print(sorted(got))\\n")
program = [sys.executable, "-c", counter, ready]
if how == "subprocess":
    out = subprocess.run(program, stdout=subprocess.PIPE, text=True).stdout
else:
    constraints = ExecutionConstraints(RunSolver(), s_wall_time=60) if how == "runsolver" else None
    box = SystemBlackBox(program, constraints=constraints)
    box.run("i")
    out = box.stdout
print(out.strip(), signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM), flush=True)
"""


@pytest.mark.parametrize("whole, reached", [(False, "[]"), (True, "['SIGINT', 'SIGTERM']")],
                         ids=["caller-alone", "group"])
@pytest.mark.parametrize("how", ["subprocess", "one-thread", "threads", "runsolver"])
def test_signals_the_caller_ignores_stay_ignored(tmp_path, how, whole, reached):
    # As under subprocess.run: sent to the caller alone they reach nobody, sent to the group they
    # reach the program directly, once; the caller's handlers stay SIG_IGN.
    script = tmp_path / "ignoring.py"
    script.write_text(IGNORING)
    ready = tmp_path / "ready"
    caller = subprocess.Popen([sys.executable, str(script), how, str(ready)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, process_group=0)
    try:
        assert wait_for(ready.exists, 20)
        for number in (signal.SIGINT, signal.SIGTERM):
            send(caller, number, whole)
        out, err = caller.communicate(timeout=60)
    finally:
        caller.kill()
        caller.wait()
    assert (caller.returncode, out) == (0, f"{reached} 1 1\n"), err


# Runs of a shell whose TERM trap ends it while a background job holds the output, each sent
# SIGTERM (to the caller alone) once its job runs.
TRAPPED_TERM = """\
import os, sys, threading, time
runs, marker = int(sys.argv[1]), sys.argv[2]
if "threads" in sys.argv[3:]:
    threading.Thread(target=time.sleep, args=(600,), daemon=True).start()
from kelvane.blackbox import SystemBlackBox
box = SystemBlackBox(["/bin/sh", "-c", "trap 'echo got TERM; exit 5' TERM; sleep $0 & wait", marker])
for attempt in range(runs):
    print("GO", attempt, flush=True)
    box.run("i")
    print("RESULT", box.returncode, repr(box.stdout), flush=True)
"""


@pytest.mark.parametrize("caller", [[], ["threads"]], ids=["one-thread", "threads"])
def test_sigterm_ends_the_run_once_the_trap_has_ended_the_program(tmp_path, survivors, caller):
    # The run ends as soon as the shell has ended, whatever moment its end lands in the caller's
    # wait: never only once the job that holds the output has run out its sleep.
    marker = new_marker()
    survivors.append(marker)
    script = tmp_path / "trapped.py"
    script.write_text(TRAPPED_TERM)
    runs = 20
    process = subprocess.Popen([sys.executable, str(script), str(runs), marker] + caller, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, process_group=0)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in process.stdout], daemon=True).start()
    try:
        for attempt in range(runs):
            assert lines.get(timeout=30) == f"GO {attempt}\n"
            assert sleep_runs(marker)
            # Once the caller waits for the output: the shell's end lands between two of its reads.
            time.sleep(random.uniform(0.05, 0.1))
            process.send_signal(signal.SIGTERM)
            # Well before the job's sleep would end.
            assert lines.get(timeout=30) == "RESULT 5 'got TERM\\n'\n", attempt
        out, err = process.communicate(timeout=30)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, err


# Runs, one after another, of a shell that counts the interrupts it gets: busy until the first comes
# (3 s at most), then for a while longer, in which a second copy would come. It keeps busy in the
# shell itself, since a child of it would get the terminal's interrupt too.
INTERRUPTED = """\
import os, shutil, signal, subprocess, sys, tempfile, threading, time
runs, how = int(sys.argv[1]), sys.argv[2].split("-")
if "threads" in how:
    threading.Thread(target=time.sleep, args=(600,), daemon=True).start()


def keep_busy():
    while True:
        sum(range(1000))


if "busy" in how:
    # A second thread that keeps running Python: the run's own thread waits for the lock.
    threading.Thread(target=keep_busy, daemon=True).start()
from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
program = ["/bin/sh", "-c", 'n=0; trap "n=\\\\$((n+1))" INT; i=0; while [ $n -eq 0 ] && [ $i -lt 3000000 ]; do '
           'i=$((i+1)); done; j=0; while [ $j -lt 100000 ]; do j=$((j+1)); done; echo "n=$n"']


# Asks Popen for a working directory: the program starts through kelvane-supervisor, in its place.
class InItsDirectory(SystemBlackBox):
    def _build_communication(self, stdout, stderr, text):
        keywords, files = super()._build_communication(stdout, stderr, text)
        keywords["cwd"] = "/"
        return keywords, files


# Says GO from inside its run, once the run has begun: its first steps are behind it.
class Announcing(SystemBlackBox):
    def format_config(self, args):
        os.write(1, f"GO {attempt}\\n".encode())
        return super().format_config(args)


constraints = ExecutionConstraints(RunSolver(), s_wall_time=300) if "runsolver" in how else None
kind = InItsDirectory if "exec" in how else Announcing if "inside" in how else SystemBlackBox
box = kind(program, constraints=constraints, unbuffer="unbuffer" in how)
if "command" in how:
    # The runsolver command waited for by a caller that only notes an interrupt, as a shell does.
    signal.signal(signal.SIGINT, lambda *_: None)
    program = [RunSolver().path, "-W", "300", "-w", os.path.join(tempfile.mkdtemp(), "watcher"), *program]
for attempt in range(runs):
    try:
        if "command" in how:
            # Once runsolver has replaced the caller's child: what the caller's child loses before
            # its exec is the caller's affair.
            process = subprocess.Popen(program, stdout=subprocess.PIPE, text=True)
            while os.readlink(f"/proc/{process.pid}/exe") != program[0]:
                pass
            os.write(1, f"GO {attempt}\\n".encode())
            outcome = f"{process.wait()} {process.stdout.read().strip()}"
            process.stdout.close()
            os.write(1, f"RESULT {attempt} {outcome}\\n".encode())
            continue
        if "inside" not in how:
            os.write(1, f"GO {attempt}\\n".encode())
        if "subprocess" in how:
            done = subprocess.run(program, capture_output=True, text=True)
            outcome = f"{done.returncode} {done.stdout.strip()}"
        else:
            box.run("i")
            outcome = f"{box.returncode} {box.stdout.strip()}"
    except KeyboardInterrupt:
        outcome = "caller"
    os.write(1, f"RESULT {attempt} {outcome}\\n".encode())
"""


def interrupt_storm(script, how, runs, window=(0, 0.004)):
    """Runs `script` as the foreground job of a pseudo-terminal of its own and types Ctrl-C 0 to 4 ms
    (or within `window`, in seconds) after each of its runs began; returns how many runs ended each
    way."""
    master, slave = os.openpty()

    def on_the_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        default_interrupts()

    caller = subprocess.Popen([sys.executable, str(script), str(runs), how], stdin=slave, stdout=slave,
                              stderr=slave, preexec_fn=on_the_terminal)
    os.close(slave)
    output = b""

    def read_until(text):
        nonlocal output
        deadline = time.monotonic() + 60
        while text not in output:
            ready, _, _ = select.select([master], [], [], max(0, deadline - time.monotonic()))
            assert ready, output[-400:]
            output += os.read(master, 4096)
        head, _, output = output.partition(text)
        return head

    outcomes = collections.Counter()
    try:
        for attempt in range(runs):
            read_until(f"GO {attempt}\r\n".encode())
            time.sleep(random.uniform(*window))
            os.write(master, b"\x03")
            read_until(f"RESULT {attempt} ".encode())
            status, _, out = read_until(b"\r\n").decode().partition(" ")
            if status == "caller":
                outcomes["caller"] += 1
            elif status in ("-2", "130") and out == "":  # 130: runsolver's report of it
                outcomes["ended by it"] += 1
            elif out == "":
                outcomes[f"status {status}, no output"] += 1
            else:
                outcomes[{"n=0": "lost", "n=1": "once"}.get(out, "doubled" if out[:2] == "n=" else out)] += 1
        assert caller.wait(timeout=60) == 0
    finally:
        caller.kill()
        caller.wait()
        os.close(master)
    return outcomes


@pytest.mark.parametrize("how", ["one-thread", "threads", "exec", "runsolver", "threads-runsolver", "runsolver-command"])
def test_ctrl_c_as_runs_start_reaches_each_program_once(tmp_path, busy_loops, how):
    # Whatever moment of the start it lands in, the interrupt ends the caller (before the run
    # began) or reaches the program: once, never twice, never not at all.
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED)
    outcomes = interrupt_storm(script, how, 30)
    assert set(outcomes) <= {"caller", "once", "ended by it"}, outcomes


def test_ctrl_c_in_a_threaded_callers_start_on_a_loaded_machine_is_never_lost(tmp_path, every_core_busy):
    """Measured: ^C 0.5 to 4 ms after each run of a threaded caller began, 8 busy loops on 8 cores:
    350 of 350 reached the program once or ended the caller before the program set its handler."""
    # The start goes through kelvane-supervisor; 0.5 to 4 ms after each run began, with more busy
    # processes than cores, a thread that took the interrupt may run its handler late.
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED)
    outcomes = interrupt_storm(script, "threads", 40, window=(0.0005, 0.004))
    assert set(outcomes) <= {"caller", "once", "ended by it"}, outcomes


@pytest.mark.parametrize("how", ["one-thread", "threads", "runsolver"])
def test_ctrl_c_in_the_start_window_of_a_loaded_machine_is_never_lost(tmp_path, every_core_busy, how):
    """Measured: ^C 0.5 to 30 ms into a plain run (a caller with one thread), 16 to 24 busy loops at
    load 30 to 70 on 16 cores: 0 of 1,200 lost (and 0 of 400 at 0.5 to 4 ms), each reached the
    program once or ended it before it set its handler. Other series lost a few: 1 of 700 at load
    12 to 15, 7 of 700 at load 20 to 35, 2 of 700 at load 10 to 20 (the program set its handler and
    got none); that window was not found again and stays possible, too rare for a test to see."""
    # 0.5 to 30 ms after each run began, with more busy processes than cores.
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED)
    outcomes = interrupt_storm(script, how, 30, window=(0.0005, 0.03))
    assert set(outcomes) <= {"caller", "once", "ended by it"}, outcomes


@pytest.mark.skipif(shutil.which("unbuffer") is None, reason="no unbuffer (Debian package expect)")
@pytest.mark.parametrize("how", ["unbuffer", "unbuffer-threads-runsolver"])
def test_an_early_ctrl_c_into_an_unbuffered_run_is_held_for_the_program(tmp_path, every_core_busy, how):
    """Measured: ^C 0.5 to 80 ms in, while unbuffer starts, 22 busy loops on 15 cores, 80 runs a
    route: plain 69 got one and answered, 11 ended by it before the program's trap (130); threaded
    64 and 15, 1 returned 0 with no output; under RunSolver 68 and 10, 2 returned 0 with no output;
    threaded under RunSolver 64 and 16. None got none, none got two. The runs with status 0 and no
    output, about 1 in 100, are a Ctrl-C inside expect's own spawn."""
    # 0.5 to 80 ms in, while unbuffer starts: the interrupt waits until the command on unbuffer's
    # terminal has been executed (a fork of the shell there that has not executed it yet would
    # take it in the shell's trap). A Ctrl-C inside expect's own spawn, which ends the spawned
    # child before anything runs and which unbuffer reports as status 0, stays (see above).
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED)
    outcomes = interrupt_storm(script, how, 20, window=(0.0005, 0.08))
    assert set(outcomes) <= {"caller", "once", "ended by it", "status 0, no output"}, outcomes
    assert outcomes["status 0, no output"] <= 2, outcomes


@pytest.mark.parametrize("how", ["inside-busy", "inside-busy-runsolver"])
def test_ctrl_c_once_a_run_has_begun_is_held_whatever_a_second_thread_does(tmp_path, how):
    """Measured: ^C 0 to 78 ms after the run said so from inside (its `format_config`), a second
    thread in a `sum(range(1000))` loop, 15 cores: 120 of 120 reached the program once or ended it
    (plain, under RunSolver, with unbuffer; 40 each)."""
    # The run says GO from inside, after its first steps; a second thread keeps running Python,
    # so that the run's own thread waits for the interpreter's lock. From the run's first step on,
    # the interrupt is held for the program: never a KeyboardInterrupt out of the run.
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED)
    outcomes = interrupt_storm(script, how, 20, window=(0, 0.05))
    assert set(outcomes) <= {"once", "ended by it"}, outcomes


# --- an experiment job: kelvane-run DIR execute TASK SEED SOLVER, under runsolver ------------

SCENARIO = """\
import sys
from kelvane.running import RunningScenario
from kelvane.blackbox import ExecutionConstraints, RunSolver
if __name__ == "__main__":
    constraints = ExecutionConstraints(RunSolver(), s_wall_time=120)
    RunningScenario("inst/*.cnf", "submit.sh", constraints, {"s1": "solver.sh"}, timestamp="kelvane",
                    unbuffer=False).generate_scenario("scen", log=False)
"""


@pytest.fixture
def experiment(tmp_path):
    """A scenario whose one solver echoes and then sleeps for the marker's length."""
    if shutil.which("kelvane-run", path=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]) is None:
        pytest.skip("kelvane-run is not installed beside this interpreter")
    marker = new_marker()
    (tmp_path / "inst").mkdir()
    (tmp_path / "inst" / "a.cnf").write_text("p cnf 1 1\n1 0\n")
    for name, text in [("solver.sh", f"#!/bin/sh\necho started\nsleep {marker}\necho slept\n"),
                       ("submit.sh", "#!/bin/sh\n")]:
        (tmp_path / name).write_text(text)
        (tmp_path / name).chmod(0o755)
    (tmp_path / "make.py").write_text(SCENARIO)
    subprocess.run([sys.executable, "make.py"], cwd=tmp_path, check=True, timeout=60)
    return marker


def kelvane_run():
    found = shutil.which("kelvane-run", path=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    return [found, "scen", "execute", "inst/a.cnf", "1", "s1"]


def test_a_job_under_timeout_leaves_nothing(tmp_path, experiment, survivors):
    survivors.append(experiment)
    done = subprocess.run(["timeout", "5"] + kelvane_run(), cwd=tmp_path, capture_output=True, timeout=60)
    assert done.returncode == 124 and b" started\n" in done.stdout, done.stdout + done.stderr
    assert b"Traceback" not in done.stderr, done.stderr


@pytest.mark.parametrize("whole, signum", [
    (True, signal.SIGTERM), (True, signal.SIGINT), (False, signal.SIGTERM),
    (True, signal.SIGHUP), (True, signal.SIGQUIT), (False, signal.SIGHUP), (False, signal.SIGQUIT),
], ids=["group-TERM", "group-INT", "job-alone-TERM", "group-HUP", "group-QUIT", "job-alone-HUP", "job-alone-QUIT"])
def test_a_signalled_job_ends_its_solver(tmp_path, experiment, survivors, signum, whole):
    # A job control shell (kill -TERM %1, Ctrl-C), a closed terminal or a batch system signals the
    # job's group; kill PID signals the job alone, which passes SIGTERM on for TERM, HUP and QUIT.
    # Either way the solver tree ends, and the job waits it out and closes its log. (An interrupt
    # sent to the job alone is waited out: see tests/running/test_job.py.)
    survivors.append(experiment)
    job = subprocess.Popen(kelvane_run(), cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           process_group=0, preexec_fn=default_interrupts)
    try:
        head = b""
        while b" started\n" not in head:
            line = job.stdout.readline()
            assert line, job.communicate(timeout=60)[1]
            head += line
        assert sleep_runs(experiment)
        send(job, signum, whole)
        out, err = job.communicate(timeout=60)
    finally:
        job.kill()
        job.wait()
    if signum == signal.SIGINT:
        # The run inside the job gets the interrupt twice (from the group and from runsolver): the
        # second may land while it still starts its solver, or while it shuts down. It then ends
        # with KeyboardInterrupt (and kills its solver); the job itself does not.
        assert all(part.rstrip().rstrip(b":").endswith(b"KeyboardInterrupt") for part in err.split(b"Traceback")[1:]), err
    else:
        assert b"Traceback" not in err, err
    assert job.returncode == 0 and out.endswith(b"\nc KELVANE END \n") and b"slept" not in out, out + err


@pytest.mark.parametrize("key", ["\x03", "\x1c"], ids=["ctrl-c", "ctrl-backslash"])
def test_ctrl_c_on_a_job_in_the_terminal(tmp_path, terminal, experiment, survivors, key):
    term = terminal()
    survivors.append(experiment)
    term.type(" ".join(kelvane_run()) + "\n")
    assert term.read_until(" started"), term.output
    assert sleep_runs(experiment), term.output
    term.type(key)
    assert term.read_until("c KELVANE END"), term.output
    assert b"slept" not in term.output
