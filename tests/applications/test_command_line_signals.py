"""`python -m kelvane.applications.linear FILE` stopped from outside: SIGTERM and SIGINT end it as
its own --timeout does, with the status line and the best model, no traceback and exit status 0."""
import ast
import os
import random
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from kelvane.blackbox import RunSolver
from kelvane.formulas import WCNF
from kelvane.formulas.loaders import load_wcnf

from .conftest import feasible

PIGEONS, HOLES = 12, 11


def pigeon_wcnf():
    """Hard: at most one pigeon per hole; soft: each pigeon in some hole. The search reaches cost 1
    within a moment, and then takes minutes to show that cost 0 is impossible (a pigeonhole proof)."""
    var = lambda pigeon, hole: pigeon * HOLES + hole + 1  # noqa: E731
    formula = WCNF()
    for hole in range(HOLES):
        for p in range(PIGEONS):
            for q in range(p + 1, PIGEONS):
                formula.add_clause([-var(p, hole), -var(q, hole)])
    for p in range(PIGEONS):
        formula.add_clause([var(p, hole) for hole in range(HOLES)], weight=1)
    return formula


FORMULA = pigeon_wcnf()


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def proc_fields(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def in_session(session):
    """Live processes of a session (the run's own process and whatever it started)."""
    found = []
    for entry in os.listdir("/proc"):
        fields = proc_fields(entry) if entry.isdigit() else None
        if fields and int(fields[3]) == session and fields[0] not in ("Z", "X"):
            found.append(int(entry))
    return found


def catches(pid, signum):
    """Whether `pid` has a handler for `signum` (the SigCgt mask of /proc/PID/status)."""
    with open(f"/proc/{pid}/status") as status:
        mask = next(line for line in status if line.startswith("SigCgt:")).split()[1]
    return bool(int(mask, 16) >> (signum - 1) & 1)


def blocked_reading_a_pipe(pid):
    try:
        with open(f"/proc/{pid}/wchan") as wchan:
            return wchan.read().endswith("pipe_read")
    except OSError:
        return False


class Run:
    """The command line in a session of its own, SIGINT set to `sigint` as it starts (a shell's
    background job starts with it ignored), under the command `prefix` when one is given."""

    def __init__(self, path, *options, sigint=signal.SIG_DFL, prefix=(), env=None):
        self.process = subprocess.Popen(
            [*prefix, sys.executable, "-m", "kelvane.applications.linear", str(path), *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, env=env,
            preexec_fn=lambda: signal.signal(signal.SIGINT, sigint))
        self.out = b""

    def send(self, signum, whole_group=False):
        if whole_group:
            os.killpg(self.process.pid, signum)  # as a terminal's Ctrl-C does
        else:
            self.process.send_signal(signum)

    def wait_for_output(self, text, seconds=60):
        deadline = time.monotonic() + seconds
        fd = self.process.stdout.fileno()
        while text.encode() not in self.out:
            left = deadline - time.monotonic()
            assert left > 0, f"no {text!r} in {self.out[-300:]!r}"
            if select.select([fd], [], [], left)[0]:
                chunk = os.read(fd, 1 << 16)
                assert chunk, f"output ended without {text!r}: {self.out[-300:]!r}"
                self.out += chunk

    def finish(self, seconds=60):
        rest, err = self.process.communicate(timeout=seconds)
        return (self.out + rest).decode().splitlines(), err.decode()


@pytest.fixture
def sessions():
    """Takes processes started in sessions of their own; at the end of the test none of them, nor
    anything they started, is left."""
    started = []
    yield started.append
    left = {}
    for process in started:
        session = process.pid
        if not wait_for(lambda: not in_session(session), 10):
            left[session] = in_session(session)
            os.killpg(session, signal.SIGKILL)
        process.wait(timeout=60)
    assert not left, f"processes left running: {left}"


@pytest.fixture
def runs(sessions):
    """Starts the runs of a test."""
    def start(*args, **kwargs):
        run = Run(*args, **kwargs)
        sessions(run.process)
        return run
    return start


def written(tmp_path, formula=FORMULA):
    path = tmp_path / "php.wcnf"
    formula.write_dimacs_file(str(path))
    return path


def stopped_costs(lines, formula=FORMULA):
    """The output of a stopped search: its comment line, a "c Cost" and an "o" line for each
    model, "s UNKNOWN", and the best model, whose cost is that of the last "o" line."""
    assert lines[0] == "c Not deciding over [] vars"
    assert lines[-2] == "s UNKNOWN"
    progress = lines[1:-2]
    assert len(progress) % 2 == 0
    costs = []
    for comment, line in zip(progress[::2], progress[1::2]):
        assert comment.startswith("c Cost: ") and line.startswith("o ")
        costs.append(int(line[2:]))
    assert costs == sorted(costs, reverse=True)
    model = ast.literal_eval(lines[-1])
    if costs:
        assert len(model) == formula.max_var() and feasible(formula, model)
        assert formula.cost(model) == costs[-1]
    else:
        assert model == []
    return costs


# (SIGINT at the start, signals sent once the search has a model, each to the process or its group)
STOPS = {
    "term": (signal.SIG_DFL, [(signal.SIGTERM, False)]),
    "int": (signal.SIG_DFL, [(signal.SIGINT, False)]),
    "ctrl-c to the group": (signal.SIG_DFL, [(signal.SIGINT, True)]),
    "term to the group": (signal.SIG_DFL, [(signal.SIGTERM, True)]),
    "term then int": (signal.SIG_DFL, [(signal.SIGTERM, False), (signal.SIGINT, False)]),
}


@pytest.mark.parametrize("sigint, signals", STOPS.values(), ids=STOPS.keys())
def test_a_signal_stops_the_search_as_its_time_limit_does(tmp_path, runs, sigint, signals):
    run = runs(written(tmp_path), sigint=sigint)
    run.wait_for_output("\no ")
    for signum, whole_group in signals:
        run.send(signum, whole_group)
    lines, err = run.finish()
    assert (run.process.returncode, err) == (0, "")
    assert stopped_costs(lines)


def test_the_time_limit_gives_the_same_ending(tmp_path, runs):
    run = runs(written(tmp_path), "--timeout", "2")
    lines, err = run.finish()
    assert (run.process.returncode, err) == (0, "")
    assert stopped_costs(lines)


def test_an_interrupt_ignored_at_the_start_stays_ignored(tmp_path, runs):
    run = runs(written(tmp_path), sigint=signal.SIG_IGN)
    run.wait_for_output("\no ")
    run.send(signal.SIGINT, whole_group=True)
    # Still searching: nothing has answered the interrupt.
    assert not wait_for(lambda: run.process.poll() is not None or b"\ns " in run.out, 1)
    run.send(signal.SIGTERM)
    lines, err = run.finish()
    assert (run.process.returncode, err) == (0, "")
    assert stopped_costs(lines)


@pytest.mark.parametrize("signum, whole_group", [(signal.SIGTERM, False), (signal.SIGINT, False),
                                                 (signal.SIGINT, True)], ids=["term", "int", "ctrl-c to the group"])
def test_a_signal_while_the_formula_loads_from_a_pipe(tmp_path, runs, signum, whole_group):
    # The formula comes through a FIFO, as from `<(xzcat f.wcnf.xz)`: the signal lands while the
    # loader waits in read(), which must go on reading; the search then stops before its first model.
    text = written(tmp_path).read_bytes()
    fifo = tmp_path / "pipe.wcnf"
    os.mkfifo(fifo)
    run = runs(fifo)
    assert wait_for(lambda: run.process.poll() is not None or catches(run.process.pid, signal.SIGTERM), 60)
    writer = None
    deadline = time.monotonic() + 60
    while writer is None:
        assert run.process.poll() is None and time.monotonic() < deadline
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # ENXIO: the loader has not opened it yet
            time.sleep(0.005)
    try:
        os.set_blocking(writer, True)
        os.write(writer, text[:len(text) // 2])
        wait_for(lambda: blocked_reading_a_pipe(run.process.pid), 10)
        run.send(signum, whole_group)
        time.sleep(0.05)  # let the handler run while the loader still waits
        os.write(writer, text[len(text) // 2:])
    except BrokenPipeError:
        pass  # the loader gave up reading: its error is checked below
    finally:
        os.close(writer)
    lines, err = run.finish()
    assert (run.process.returncode, err) == (0, "")
    assert lines == ["c Not deciding over [] vars", "s UNKNOWN", "[]"]


@pytest.mark.parametrize("name, formula_text", [("small.wcnf", "p wcnf 2 2 5\n5 1 2 0\n1 -1 0\n"),
                                                ("absent.wcnf", None)], ids=["solved", "failed load"])
def test_the_handlers_are_given_back(tmp_path, name, formula_text):
    path = tmp_path / name
    if formula_text is not None:
        path.write_text(formula_text)
    code = textwrap.dedent(f"""
        import runpy, signal, sys
        sys.argv = ["linear", {str(path)!r}]
        mine = lambda signum, frame: None
        signal.signal(signal.SIGTERM, mine)
        try:
            runpy.run_module("kelvane.applications.linear", run_name="__main__")
        except SystemExit as error:  # the refused file, reported on one line
            print(type(error).__name__, error.code)
        print(signal.getsignal(signal.SIGTERM) is mine, signal.getsignal(signal.SIGINT) is signal.default_int_handler)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "True True"


STOPPED_BEFORE_SEARCH = ["c Not deciding over [] vars", "s UNKNOWN", "[]"]


def running_in(session, argument):
    """The pid of a live process of `session` with `argument` (bytes) in its argument list, or None."""
    for pid in in_session(session):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if argument in cmdline.read().split(b"\0"):
                    return pid
        except OSError:
            pass
    return None


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["term to the group", "ctrl-c"])
def test_the_whole_pipeline_stopped_while_the_formula_loads(tmp_path, sessions, signum):
    # As `(head -c HALF f; sleep 30; tail -c +HALF+1 f) | python -m ... /dev/stdin` stopped at a
    # terminal: the writer dies with the program, the loader meets a formula cut short, and the
    # run still ends as a stopped one. The shell waits the pipeline out and records its status.
    path = written(tmp_path)
    half = path.stat().st_size // 2
    out, err, status = (tmp_path / name for name in ("out", "err", "status"))
    script = (f'trap : INT TERM; (head -c {half} "$1"; sleep 30; tail -c +{half + 1} "$1") | '
              '"$0" -m kelvane.applications.linear /dev/stdin >"$2" 2>"$3"; echo $? >"$4"')
    shell = subprocess.Popen(["sh", "-c", script, sys.executable, str(path), str(out), str(err), str(status)],
                             start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    sessions(shell)
    # The first half is written once `sleep` runs; then the loader waits for the rest.
    assert wait_for(lambda: running_in(shell.pid, b"sleep") and (pid := running_in(shell.pid, b"/dev/stdin"))
                    and catches(pid, signal.SIGTERM) and blocked_reading_a_pipe(pid), 60)
    os.killpg(shell.pid, signum)
    shell.wait(timeout=20)
    assert (status.read_text(), err.read_text()) == ("0\n", "")
    assert out.read_text().splitlines() == STOPPED_BEFORE_SEARCH


@pytest.mark.parametrize("signum, whole_group", [(signal.SIGTERM, False), (signal.SIGINT, True)],
                         ids=["term", "ctrl-c to the group"])
def test_a_stop_while_the_loader_waits_ends_the_run_at_once(tmp_path, runs, signum, whole_group):
    # The writer of the FIFO stays open without writing the rest: the loader waits in a native
    # read that no Python handler can cut short, and the run must still end at once.
    text = written(tmp_path).read_bytes()
    fifo = tmp_path / "pipe.wcnf"
    os.mkfifo(fifo)
    run = runs(fifo)
    assert wait_for(lambda: run.process.poll() is not None or catches(run.process.pid, signal.SIGTERM), 60)
    writer = os.open(fifo, os.O_WRONLY)  # returns once the loader has opened its end
    try:
        os.write(writer, text[:len(text) // 2])
        assert wait_for(lambda: blocked_reading_a_pipe(run.process.pid), 30)
        run.send(signum, whole_group)
        lines, err = run.finish(seconds=20)
    finally:
        os.close(writer)
    assert (run.process.returncode, err) == (0, "")
    assert lines == STOPPED_BEFORE_SEARCH


def heavy_encoding_wcnf(path, soft=15000):
    """Weighted unit soft clauses whose bound PBLib takes seconds to encode."""
    rng = random.Random(7)
    with open(path, "w") as file:
        file.write(f"p wcnf {soft} {soft} {10 ** 6}\n")
        file.writelines(f"{rng.randint(1, 1000)} {variable} 0\n" for variable in range(1, soft + 1))
    return path


def opens(pid, path):
    """Whether process `pid` holds `path` open."""
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(f"/proc/{pid}/fd/{name}") == str(path):
                return True
        except OSError:
            pass
    return False


@pytest.mark.parametrize("signum, whole_group", [(signal.SIGTERM, False), (signal.SIGINT, True)],
                         ids=["term", "ctrl-c to the group"])
def test_a_stop_during_a_long_encoding_ends_the_run_at_once(tmp_path, runs, signum, whole_group):
    # Through a FIFO, so that the end of the load shows: the loader closes it.
    text = heavy_encoding_wcnf(tmp_path / "heavy.wcnf").read_bytes()
    fifo = tmp_path / "pipe.wcnf"
    os.mkfifo(fifo)
    run = runs(fifo)
    pid = run.process.pid
    with open(fifo, "wb") as writer:
        writer.write(text)
    # Once the loader has closed the file, and before any output, the run sets its search up:
    # mostly the encoding of the bound, which takes seconds.
    assert wait_for(lambda: not opens(pid, fifo), 60)
    assert not select.select([run.process.stdout], [], [], 0)[0], "the search was set up already"
    sent = time.monotonic()
    run.send(signum, whole_group)
    lines, err = run.finish()
    assert time.monotonic() - sent < 1.5
    assert (run.process.returncode, err) == (0, "")
    assert lines == STOPPED_BEFORE_SEARCH


def big_model_wcnf(path, variables=30000):
    """Solved at once, with a model line far longer than a pipe holds."""
    formula = WCNF()
    for variable in range(1, variables + 1):
        formula.add_clause([-variable], weight=1)
    formula.write_dimacs_file(str(path))
    return path


def test_into_head_the_run_ends_quietly(tmp_path, sessions):
    path = big_model_wcnf(tmp_path / "big.wcnf")
    script = '"$0" -m kelvane.applications.linear "$1" | head -1; echo "status ${PIPESTATUS[0]}"'
    shell = subprocess.Popen(["bash", "-c", script, sys.executable, str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    sessions(shell)
    # As a program ended by SIGPIPE, and without a traceback.
    assert shell.communicate(timeout=60) == ("c Not deciding over [] vars\nstatus 141\n", "")


def search_wcnf(path, variables=40000):
    """Three random hard 3-clauses per variable and one weighted soft 2-clause: the search has its
    first model within seconds and then goes on lowering the bound, over an encoding of millions
    of clauses: a process that frees what it built spends most of a second of CPU on that."""
    draw = random.Random(5).randrange
    top = 100 * variables + 1

    def clause(width):
        return " ".join(str(draw(1, variables + 1) * (1 - 2 * draw(2))) for _ in range(width))

    with open(path, "w") as file:
        file.write(f"p wcnf {variables} {4 * variables} {top}\n")
        file.writelines(f"{top} {clause(3)} 0\n" for _ in range(3 * variables))
        file.writelines(f"{draw(1, 101)} {clause(2)} 0\n" for _ in range(variables))
    return path


def user_seconds(pid):
    """The CPU time that `pid` has spent in user mode, also once it is a zombie."""
    return int(proc_fields(pid)[11]) / os.sysconf("SC_CLK_TCK")


def test_a_stop_during_the_search_of_a_big_formula_ends_at_once(tmp_path, runs):
    path = search_wcnf(tmp_path / "search.wcnf")
    run = runs(path)
    run.wait_for_output("\no ", seconds=240)
    sent = time.monotonic()
    run.send(signal.SIGTERM)
    run.wait_for_output("\ns UNKNOWN\n", seconds=60)
    run.wait_for_output("]\n", seconds=60)  # the end of the model line
    answered = time.monotonic() - sent
    pid = run.process.pid
    cpu_at_last_line = user_seconds(pid)
    assert wait_for(lambda: proc_fields(pid)[0] == "Z", 60)  # ended, not yet reaped
    ended = time.monotonic() - sent - answered
    # Freeing the formula, the solver and the encoding is a second of work here; ending at once, none.
    cpu_after_last_line = user_seconds(pid) - cpu_at_last_line
    lines, err = run.finish()
    assert (run.process.returncode, err) == (0, "")
    assert stopped_costs(lines, load_wcnf(str(path)))
    assert answered < 1.5 and ended < 1.0 and cpu_after_last_line < 0.2, (answered, ended, cpu_after_last_line)


def test_under_runsolver_a_wall_limit_during_the_search_ends_with_status_0(tmp_path, runs):
    # runsolver sends SIGKILL a second after its SIGTERM: the lines and the exit must come before.
    limit = 15
    path = search_wcnf(tmp_path / "search.wcnf")
    watcher = tmp_path / "watcher.txt"
    run = runs(path, prefix=[RunSolver().path, "--timestamp", "-W", str(limit), "-w", str(watcher)])
    stamped, err = run.finish(seconds=limit + 60)
    report = watcher.read_text()
    assert (run.process.returncode, err) == (0, ""), report
    assert "\nChild status: 0\n" in report, report
    # Each line comes as "CPU seconds/wall seconds<tab>line".
    stamps, lines = zip(*(line.split("\t", 1) for line in stamped))
    assert stopped_costs(list(lines), load_wcnf(str(path))), "the limit came before the search"
    cpu_at_last_line = float(stamps[-1].split("/")[0])
    cpu_in_all = float(re.search(r"^CPU time \(s\): (\S+)$", report, re.M).group(1))
    assert cpu_in_all - cpu_at_last_line < 0.4, report


SLOW_EXTENSION = """
import os, time
from kelvane.encoders.pb import IncrementalEncoder
extend = IncrementalEncoder.extend
def slow_extend(self, bound):
    open(os.environ["EXTENDING_MARK"], "w").close()
    time.sleep(60)  # as PBLib at work on a big bound: the search does not go on meanwhile
    return extend(self, bound)
IncrementalEncoder.extend = slow_extend
"""


def site_env(directory, code, **variables):
    """The environment of a run whose interpreter first runs `code`, as its sitecustomize module."""
    (directory / "sitecustomize.py").write_text(code)
    path = os.pathsep.join(filter(None, [str(directory), os.environ.get("PYTHONPATH")]))
    return dict(os.environ, PYTHONPATH=path, **variables)


@pytest.mark.parametrize("signum, whole_group", [(signal.SIGTERM, False), (signal.SIGINT, True)],
                         ids=["term", "ctrl-c to the group"])
def test_a_stop_while_the_bound_is_extended_ends_the_run_at_once(tmp_path, runs, signum, whole_group):
    mark = tmp_path / "extending"
    run = runs(written(tmp_path), env=site_env(tmp_path, SLOW_EXTENSION, EXTENDING_MARK=str(mark)))
    assert wait_for(lambda: mark.exists() or run.process.poll() is not None, 60)
    sent = time.monotonic()
    run.send(signum, whole_group)
    lines, err = run.finish(seconds=20)
    assert time.monotonic() - sent < 1.5
    assert (run.process.returncode, err) == (0, "")
    assert len(stopped_costs(lines)) == 1  # the first model, then the extension of the bound


TEARDOWN_MARKS = """
import atexit, os, weakref
from kelvane.encoders.pb import IncrementalEncoder

def note(text):
    with open(os.environ["TEARDOWN_MARK"], "a") as mark:
        mark.write(text + "\\n")

atexit.register(note, "interpreter finalized")

class Clauses(list):
    pass

get_init_clauses = IncrementalEncoder.get_init_clauses

def watched_init_clauses(self):
    top, clauses = get_init_clauses(self)
    clauses = Clauses(clauses)
    weakref.finalize(clauses, note, "initial clauses freed")
    return top, clauses

IncrementalEncoder.get_init_clauses = watched_init_clauses
"""


def test_a_stopped_run_frees_nothing_of_its_search_after_its_answer(tmp_path, runs):
    # The encoder's clauses are freed once the solver holds them, and after the answer the run
    # ends without the interpreter's finalization, which would free the formula and the solver.
    mark = tmp_path / "teardown"
    run = runs(written(tmp_path), env=site_env(tmp_path, TEARDOWN_MARKS, TEARDOWN_MARK=str(mark)))
    run.wait_for_output("\no ")
    assert mark.read_text() == "initial clauses freed\n"
    run.send(signal.SIGTERM)
    lines, err = run.finish()
    assert (run.process.returncode, err) == (0, "")
    assert stopped_costs(lines)
    assert mark.read_text() == "initial clauses freed\n"


REPLACED_STDOUT = """
import atexit, io, os, sys
captured = sys.stdout = io.StringIO()
atexit.register(lambda: os.write(1, captured.getvalue().encode()))
"""


@pytest.mark.parametrize("stopped", [False, True], ids=["solved", "stopped"])
def test_a_stdout_without_descriptor_gets_every_line_and_the_interpreter_its_exit(tmp_path, runs, stopped):
    # The lines reach the replacement through print, and the run ends as an interpreter does,
    # so that its exit handlers run.
    if stopped:
        path = written(tmp_path)
    else:
        path = tmp_path / "small.wcnf"
        path.write_text("p wcnf 2 2 5\n5 1 2 0\n1 -1 0\n")
    site = tmp_path / "site"
    site.mkdir()
    run = runs(path, env=site_env(site, REPLACED_STDOUT))
    if stopped:
        assert wait_for(lambda: run.process.poll() is not None or catches(run.process.pid, signal.SIGTERM), 60)
        time.sleep(1)
        run.send(signal.SIGTERM)
    lines, err = run.finish()
    assert (run.process.returncode, err) == (0, "")
    if stopped:
        stopped_costs(lines)
    else:
        assert lines[0] == "c Not deciding over [] vars" and lines[-3:] == ["o 0", "s OPTIMUM FOUND", "[-1, 2]"]
