import inspect
import json
import os
import pickle
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
from pathlib import Path

import pytest

from kelvane.blackbox import BlackBoxRedirection, ExecutionConstraints, RunSolver, SystemBlackBox
from kelvane.blackbox.bb import BlackBoxArgument, DisableConstraints
from kelvane.running import ParsingInfo

from blackbox_helpers import child_pids, is_alive, open_fds, wait_for, write_program

I, S = SystemBlackBox.Instance, SystemBlackBox.Seed
W, C, M = SystemBlackBox.WallTime, SystemBlackBox.CPUTime, SystemBlackBox.Memory


class Accepting:
    def assert_support(self, constraints):
        pass


def limits(**values):
    return ExecutionConstraints(Accepting(), **values)


def test_placeholders_are_the_enumeration_values():
    assert [I, S, W, C, M] == [BlackBoxArgument.Instance.value, BlackBoxArgument.Seed.value,
                               BlackBoxArgument.WallTime.value, BlackBoxArgument.CPUTime.value,
                               BlackBoxArgument.Memory.value]
    assert SystemBlackBox.SUBS_ARGS == [I, S, W, C, M]
    assert all(a is b for a, b in zip(SystemBlackBox.SUBS_ARGS, [I, S, W, C, M]))
    assert type(SystemBlackBox._DISABLE_CONSTRAINTS) is DisableConstraints


@pytest.mark.parametrize("arguments, instance, seed, constraints, expected", [
    (["p", I, S], "f.cnf", None, None, ["p", "f.cnf", "1"]),
    (["p", S], "f", 0, None, ["p", "0"]),
    (["p", f"{I}:{I}", f"--seed={S}x"], "a", 7, None, ["p", "a:a", "--seed=7x"]),
    (["p", I], f"in{S}", 5, None, ["p", "in5"]),
    (["p", S], "i", f"s{I}", None, ["p", f"s{I}"]),
    (["p", C], "i", None, limits(h_cpu_time=5), ["p", "5"]),
    (["p", C], "i", None, limits(h_cpu_time=5, s_cpu_time=3), ["p", "3"]),
    (["p", W], "i", None, limits(h_wall_time="1 m"), ["p", "60"]),
    (["p", f"{W}/{C}/{M}"], "i", None, limits(s_wall_time=1, s_cpu_time=2, s_real_memory="1 G"), ["p", "1/2/1024"]),
    (["p", M], "i", None, limits(h_real_memory=0), ["p", "0"]),
    (["p", f"{W}/{M}"], "i", None, limits(s_wall_time=True, h_real_memory=False), ["p", "1/0"]),
    ([Path("/bin/p"), Path(I)], "i", None, None, ["/bin/p", "i"]),
    (["p", ["x"]], "i", None, None, ["p", ["x"]]),
])
def test_substitution(arguments, instance, seed, constraints, expected):
    box = SystemBlackBox(arguments)
    assert box._substitute_args(instance, seed, constraints) == expected
    assert box.arguments == arguments


@pytest.mark.parametrize("placeholder, constraints, name", [
    (C, None, "cpu_time"),
    (C, limits(h_wall_time=1), "cpu_time"),
    (W, limits(), "wall_time"),
    (M, limits(h_virtual_memory=10, s_virtual_memory=10), "memory"),
])
def test_substitution_without_a_limit(placeholder, constraints, name):
    with pytest.raises(ValueError, match=f"^Failed to substitute {name}$"):
        SystemBlackBox(["p", placeholder])._substitute_args("i", 1, constraints)


def test_substitution_type_errors():
    with pytest.raises(TypeError):
        SystemBlackBox(["p", 3])._substitute_args("i", 1, None)
    with pytest.raises(TypeError):
        SystemBlackBox(["p", BlackBoxArgument.Seed])._substitute_args("i", 1, None)


class Tuned(SystemBlackBox):
    config = {"alpha": {"type": "real", "domain": [0, 1], "default": 0.1},
              "flag": {"type": "bool", "domain": ["True", "False"], "default": True}}


def test_format_config_appends_configured_parameters():
    box = Tuned(["p"])
    args = ["p", "x"]
    assert box.format_config(args) == ["p", "x", "--alpha=0.1", "--flag=True"]
    assert args == ["p", "x"]
    box.configure({"alpha": 1e-20, "flag": "no"})
    assert box.format_config([]) == ["--alpha=1e-20", "--flag=no"]
    with pytest.raises(TypeError):
        box.format_config(("p",))


@pytest.mark.parametrize("args, message", [
    ("echo", "Expected args to be a list or a tuple but got <<class 'str'>>"),
    (["a", 1, None], "Got argument of type <class 'int'> which not a string or a Path object as argument to BlackBox.\n"
                     "The error value is 1. Current list of values: ['a', 1, None]"),
])
def test_verify_args_refuses(args, message):
    with pytest.raises(ValueError) as caught:
        SystemBlackBox(["p"])._verify_args(args)
    assert str(caught.value) == message


def test_verify_args_accepts_tuples_and_paths():
    assert SystemBlackBox(["p"])._verify_args(("a", Path("b"))) is None


def test_constructor_and_unbuffer_checks():
    with pytest.raises(TypeError, match=r"^Expected constraints to be an instance of ExecutionConstraints \(or None\), "
                                        r"but found <class 'int'>$"):
        SystemBlackBox(["p"], constraints=3)
    with pytest.raises(AttributeError):
        SystemBlackBox(("p",))
    box = SystemBlackBox(["p"], unbuffer=1)
    assert box.unbuffer == 1
    for good in (True, False, "", "/usr/bin/unbuffer"):
        box.unbuffer = good
        assert box.unbuffer == good
    for bad in (1, Path("/usr/bin/unbuffer"), None):
        with pytest.raises(ValueError, match="^Unbuffer value should be a path string or bool$"):
            box.unbuffer = bad
    assert box.unbuffer == "/usr/bin/unbuffer"
    assert box._get_watcher_data_path() == "/dev/null"


def test_started_command_line_with_runsolver_and_unbuffer():
    runsolver = RunSolver()
    box = Tuned(["echo", I, S], unbuffer=True, constraints=ExecutionConstraints(runsolver, s_wall_time=9))
    box.run("inst", seed=4)
    watcher_at = box.completed.args.index("-w") + 1
    # unbuffer starts below a shell that has it ignore the six signals a run passes on, and runs
    # the command below a shell that reports a program's end by a signal (expect reports 0), given
    # kelvane-supervisor first, which keeps the terminal up for a signalled program's tree.
    started = box.completed.args
    assert started[:watcher_at + 1] == [runsolver.path, "-W", "9", "-w", started[watcher_at]]
    assert started[watcher_at + 1:watcher_at + 3] == ["/bin/sh", "-c"] and started[watcher_at + 4] == "sh"
    assert started[watcher_at + 5] == shutil.which("unbuffer")
    assert started[watcher_at + 6:watcher_at + 8] == ["/bin/sh", "-c"] and started[watcher_at + 9] == "sh"
    assert os.path.basename(started[watcher_at + 10]) == "kelvane-supervisor"
    assert started[watcher_at + 11:] == [shutil.which("echo"), "inst", "4", "--alpha=0.1", "--flag=True"]
    assert box.stdout == "inst 4 --alpha=0.1 --flag=True\n"
    assert box.arguments[0] == shutil.which("echo")  # resolved for good
    assert box.returncode == 0 and box.completed_enforcer["solver_status"] == 0


def test_program_checks(tmp_path):
    with pytest.raises(TypeError, match="^None is not a valid value for instance$"):
        SystemBlackBox(["echo"]).run(None)
    with pytest.raises(IndexError):
        SystemBlackBox([]).run("i")
    plain = tmp_path / "plain"
    plain.write_text("")
    for first in (str(plain), I):
        with pytest.raises(PermissionError, match="^First parameter of blackbox argument should be an executable.\n"):
            SystemBlackBox([first]).run("i")
    with pytest.raises(TypeError):
        SystemBlackBox(["echo"]).run("i", constraints=DisableConstraints())


def test_no_placeholder_needs_no_constraints_and_docker_cannot_run_it():
    from kelvane.blackbox import DockerEnforcer
    box = SystemBlackBox(["true"])
    box.run("i")
    assert box.returncode == 0
    with pytest.raises(NotImplementedError):
        box.run("i", constraints=ExecutionConstraints(DockerEnforcer()))
    assert box.returncode == 0


def test_results_before_any_run():
    box = SystemBlackBox(["echo"], parsing_info=ParsingInfo.from_template(output_format="sat"))
    for name in ("returncode", "stdout", "stderr"):
        with pytest.raises(ValueError, match="^Run Blackbox before checking for output$"):
            getattr(box, name)
    with pytest.raises(RuntimeError, match=r"^BlackBox has not been run\.$") as caught:
        box.sat
    assert isinstance(caught.value.__cause__, ValueError)
    with pytest.raises(ValueError, match="^Run Blackbox before checking for output$"):
        box.parsed


PRINT_BOTH = "import sys; print('out'); print('err', file=sys.stderr)"


def python_box(code, **keywords):
    return SystemBlackBox([sys.executable, "-c", code], **keywords)


@pytest.mark.parametrize("stdout, stderr, text, expected_out, expected_err", [
    (BlackBoxRedirection.Default, BlackBoxRedirection.Stdout, True, "out\nerr\n", None),
    (BlackBoxRedirection.Default, BlackBoxRedirection.Default, True, "out\n", "err\n"),
    (BlackBoxRedirection.Default, BlackBoxRedirection.Null, False, b"out\n", None),
    (BlackBoxRedirection.Null, BlackBoxRedirection.Default, True, None, "err\n"),
    (BlackBoxRedirection.Process, BlackBoxRedirection.Process, True, None, None),
    (None, Path("x"), True, None, None),
])
def test_redirections(capfd, stdout, stderr, text, expected_out, expected_err):
    box = python_box(PRINT_BOTH)
    box.run("i", stdout=stdout, stderr=stderr, text=text)
    assert (box.stdout, box.stderr) == (expected_out, expected_err)


def test_redirection_to_files(tmp_path):
    out, err = tmp_path / "out", tmp_path / "err"
    err.write_text("old text that must go\n")
    box = python_box(PRINT_BOTH)
    before = open_fds()
    box.run("i", stdout=str(out), stderr=str(err), text=False)
    assert open_fds() == before
    assert (out.read_bytes(), err.read_bytes()) == (b"out\n", b"err\n")
    assert box.stdout is None
    box.run("i", stdout=str(out))
    assert out.read_text() == "out\nerr\n"


def test_undecodable_output_is_replaced_not_fatal():
    box = python_box("import sys; sys.stdout.buffer.write(b'caf\\xe9 \\xff\\ns SATISFIABLE\\n')",
                     parsing_info=ParsingInfo.from_template(output_format="sat"))
    box.run("i")
    assert box.stdout == "caf\ufffd \ufffd\ns SATISFIABLE\n"
    assert box.sat == "SATISFIABLE"


def test_signal_death_and_no_core_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    box = python_box("import os; os.abort()")
    box.run("i")
    assert box.returncode == -signal.SIGABRT
    assert not [p for p in tmp_path.iterdir() if p.name.startswith("core")]
    limit = python_box("import resource; print(resource.getrlimit(resource.RLIMIT_CORE))")
    limit.run("i")
    assert limit.stdout == "(0, 0)\n"


def test_constraints_of_the_object_and_disabling_them():
    runsolver = RunSolver()
    box = python_box("import sys; sys.exit(4)", constraints=ExecutionConstraints(runsolver))
    box.run("i")
    report = box.completed_enforcer
    assert box.returncode == 4 and report["solver_status"] == 4
    box.run("i", constraints=SystemBlackBox._DISABLE_CONSTRAINTS)
    assert box.completed.args[0] == sys.executable and box.returncode == 4
    assert box.completed_enforcer is report


def test_parsing_after_each_run():
    info = ParsingInfo()
    info.add_filter("sat", r"^s\s+(\w+)")
    info.add_filter("run", r"^r (\d+)", cast_to=int)
    info.add_filter("hist", r"^h (\d+)", save_history=True, cast_to=int, timestamp="cpu")
    box = python_box("import sys; print('s ' + sys.argv[1]); print('h 1'); print('h 2')", parsing_info=info)
    box.arguments.append(I)
    box.run("SATISFIABLE")
    assert box.sat == "SATISFIABLE"
    assert box.parsed == {"sat": "SATISFIABLE", "run": None, "hist": [(None, 1), (None, 2)]}
    assert box.run("UNSATISFIABLE") is None
    assert box.sat == "UNSATISFIABLE"
    assert box.parsed["run"] is None  # a tag named like a method is read through parsed
    with pytest.raises(AttributeError):
        box.unknown
    with pytest.raises(AttributeError):
        box.__deepcopy_me__
    box.arguments[-1] = "x"
    box.parsing_info = ParsingInfo()
    box.run("i")
    assert box.parsed == {}


def test_a_failed_run_keeps_the_previous_outcome():
    box = SystemBlackBox(["echo", I])
    box.run("first")
    with pytest.raises(FileNotFoundError):
        box.run("i", stdout=str(Path("/nonexistent/dir/out")))
    assert box.stdout == "first\n"


def test_pickles_with_its_outcome(tmp_path):
    box = Tuned(["echo", I], constraints=ExecutionConstraints(RunSolver()),
                parsing_info=ParsingInfo.from_template(output_format="sat"))
    box.run("s SAT")
    copy = pickle.loads(pickle.dumps(box))
    assert copy.stdout == box.stdout and copy.sat == "SAT" and copy.configured == box.configured
    script = tmp_path / "load.py"
    script.write_text("import pickle, sys\nbox = pickle.load(open(sys.argv[1], 'rb'))\n"
                      "box.run('s UNSAT')\nprint(type(box).__mro__[1].__module__, box.sat)\n")
    data = tmp_path / "box.pickle"
    data.write_bytes(pickle.dumps(SystemBlackBox(["echo", I], parsing_info=ParsingInfo.from_template(output_format="sat"))))
    done = subprocess.run([sys.executable, str(script), str(data)], capture_output=True, text=True, check=True)
    assert done.stdout == "kelvane.blackbox.bb UNSAT\n"


# --- processes, files and signals ---------------------------------------------------------

TREE = """
import os, subprocess, sys, time
session = len(sys.argv) > 2  # a grandchild in a session of its own, out of reach of any group kill
grandchild = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"], start_new_session=session)
open(sys.argv[1], "w").write(f"{os.getpid()} {grandchild.pid}")
time.sleep(60)
"""


@pytest.mark.parametrize("enforced, session", [(False, False), (True, False), (False, True)])
def test_an_interrupted_run_leaves_no_process_and_no_file(tmp_path, enforced, session):
    pids = tmp_path / "pids"
    out = tmp_path / "out"
    constraints = ExecutionConstraints(RunSolver()) if enforced else None
    box = python_box(TREE, constraints=constraints)
    box.arguments.append(str(pids))
    if session:
        box.arguments.append("session")
    before = open_fds()

    def interrupt():
        wait_for(lambda: pids.exists() and pids.read_text().count(" ") == 1)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

    def stop(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGUSR1, stop)
    try:
        threading.Thread(target=interrupt).start()
        with pytest.raises(KeyboardInterrupt):
            box.run("i", stdout=str(out))
    finally:
        signal.signal(signal.SIGUSR1, previous)
    child, grandchild = map(int, pids.read_text().split())
    assert wait_for(lambda: not is_alive(child) and not is_alive(grandchild), 5)
    assert open_fds() == before
    assert child_pids() == []
    assert box.completed is None
    if enforced:
        assert constraints.enforcer.watcher_path is None


EARLY_INTERRUPT = r"""
import os, signal, subprocess, sys
sys.path.insert(0, sys.argv[1])
from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
from blackbox_helpers import wait_for
pids, moment, enforced, tree = sys.argv[2:]

def interrupt():
    # Ctrl-C as the child has started its own child, before the run has taken charge of it.
    wait_for(lambda: os.path.exists(pids) and open(pids).read().count(" ") == 1)
    raise KeyboardInterrupt

if moment == "popen":  # as Popen closes the child's ends of the pipes: the child has started
    real_close = subprocess.Popen._close_pipe_fds
    def close_pipe_fds(self, *fds):
        real_close(self, *fds)
        interrupt()
    subprocess.Popen._close_pipe_fds = close_pipe_fds
else:  # as the run saves the signal handlers (it reads them through the module's C part)
    signal._signal.getsignal = lambda signum: interrupt()
constraints = ExecutionConstraints(RunSolver()) if enforced == "1" else None
SystemBlackBox([sys.executable, "-c", tree, pids], constraints=constraints).run("i")
"""


@pytest.mark.parametrize("moment", ["popen", "handlers"])
@pytest.mark.parametrize("enforced", [False, True])
def test_an_interrupt_as_the_child_starts_leaves_no_process(tmp_path, moment, enforced):
    # The caller dies of the interrupt: nothing its child started may outlive it.
    pids = tmp_path / "pids"
    script = tmp_path / "early.py"
    script.write_text(EARLY_INTERRUPT)
    done = subprocess.run([sys.executable, str(script), str(Path(__file__).parent), str(pids), moment,
                           "1" if enforced else "0", TREE], capture_output=True, text=True, timeout=60)
    left = list(map(int, pids.read_text().split())) if pids.exists() else []
    try:
        assert done.returncode == -signal.SIGINT and done.stderr.rstrip().endswith("KeyboardInterrupt"), done.stderr
        assert len(left) == 2
        assert wait_for(lambda: not any(is_alive(pid) for pid in left), 5)
    finally:
        for pid in left:  # what a failure left running
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


LEFT_RUNNING = r"""
import json, os, sys, time
from kelvane.blackbox import SystemBlackBox

def children():
    # pid to state, zombies included
    found = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, NotADirectoryError):
            continue
        if entry.isdigit() and int(fields[1]) == os.getpid():
            found[int(entry)] = fields[0]
    return found

def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "gone"

results = {}
box = SystemBlackBox(["sh", "-c", "(sleep 0.5; echo late) & echo early"])
box.run("i")
results["captured"] = box.stdout
box = SystemBlackBox(["sh", "-c", "sleep 1 & echo $!"])
box.run("i", stdout=sys.argv[1])
job = int(open(sys.argv[1]).read())
results["running after the run"] = state(job) not in ("Z", "X", "gone")
deadline = time.monotonic() + 30
while state(job) not in ("Z", "X", "gone") and time.monotonic() < deadline:
    time.sleep(0.01)
SystemBlackBox(["true"]).run("i")
results["children after the next run"] = children()
print(json.dumps(results))
"""


def test_a_program_that_ends_by_itself_leaves_its_background_job_running(tmp_path):
    # Without a signal a run behaves as subprocess.run: it waits for the output that a background
    # job still writes, and a job that does not hold the output runs on. Once ended, that job
    # (adopted by the caller) is reaped by a later run: no zombie is left.
    script = tmp_path / "left.py"
    script.write_text(LEFT_RUNNING)
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "out")], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"captured": "early\nlate\n", "running after the run": True,
                                       "children after the next run": {}}


SIGNAL_SCRIPT = r"""
import json, signal, sys, threading, os, time
sys.path.insert(0, sys.argv[1])
from kelvane.blackbox import SystemBlackBox
from blackbox_helpers import wait_for
CHILD = '''
import signal, sys, time
got = []
for name in sys.argv[2:]:
    signal.signal(getattr(signal, name), lambda s, f: got.append(signal.Signals(s).name))
open(sys.argv[1], "w").close()
while not got:
    time.sleep(0.005)
print(got[0])
'''
names = ["SIGABRT", "SIGFPE", "SIGILL", "SIGINT", "SIGSEGV", "SIGTERM"]
results = {}
for index, name in enumerate(names):
    ready = f"{sys.argv[2]}/ready{index}"
    before = {n: signal.getsignal(getattr(signal, n)) for n in names}
    box = SystemBlackBox([sys.executable, "-c", CHILD, ready, *names])
    def send():
        wait_for(lambda: os.path.exists(ready))
        os.kill(os.getpid(), getattr(signal, name))
    threading.Thread(target=send).start()
    box.run("i")
    after = {n: signal.getsignal(getattr(signal, n)) for n in names}
    results[name] = [box.returncode, box.stdout.strip(), all(before[n] is after[n] for n in names)]
print(json.dumps(results))
"""


def test_the_six_signals_reach_the_child_and_handlers_come_back(tmp_path):
    script = tmp_path / "signals.py"
    script.write_text(SIGNAL_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(Path(__file__).parent), str(tmp_path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    for name in ["SIGABRT", "SIGFPE", "SIGILL", "SIGINT", "SIGSEGV", "SIGTERM"]:
        assert results[name] == [0, name, True]


@pytest.fixture
def other_thread():
    """A second thread alive meanwhile, as numpy starts them: the caller then cannot adopt
    orphans, and a run starts its program below a supervisor."""
    stop = threading.Event()
    thread = threading.Thread(target=stop.wait)
    thread.start()
    yield
    stop.set()
    thread.join()


@pytest.fixture
def kept_child():
    """A child the caller keeps meanwhile (a helper, a server): the caller still adopts orphans
    and starts its program itself, and tells its own child from what it adopts."""
    helper = subprocess.Popen(["/bin/sleep", "60"])
    yield helper.pid
    helper.kill()
    helper.wait()


@pytest.mark.parametrize("caller", ["other_thread", "kept_child"], ids=["threads", "child"])
def test_a_caller_with_threads_or_a_child_sees_the_same_outcomes(tmp_path, monkeypatch, request, caller):
    helper = request.getfixturevalue(caller)
    monkeypatch.chdir(tmp_path)
    before = open_fds()
    box = python_box(PRINT_BOTH + "; sys.exit(3)")
    box.run("i")
    assert (box.returncode, box.stdout, box.stderr) == (3, "out\nerr\n", None)
    box = python_box("import os; os.abort()")
    box.run("i")
    assert box.returncode == -signal.SIGABRT
    assert not [p for p in tmp_path.iterdir() if p.name.startswith("core")]
    # With threads the program is the child of the package's supervisor program, not of a copy of
    # the caller; with a child, the caller's own; it writes where it is told.
    box = python_box("import os; print(os.getppid(), os.readlink(f'/proc/{os.getppid()}/exe'))")
    box.run("i", stdout=str(tmp_path / "out"))
    parent, program = (tmp_path / "out").read_text().split()
    supervisor = Path(sys.modules["kelvane"].__file__).parent / "kelvane" / "kelvane-supervisor"
    # Threads that numpy's libraries start when another test module imports it count too.
    if caller == "kept_child" and len(os.listdir("/proc/self/task")) == 1:
        assert int(parent) == os.getpid()
    else:
        assert int(parent) != os.getpid() and program == str(supervisor)
    assert box.stdout is None
    broken = write_program(tmp_path / "broken", "")
    broken.write_text("#!/nonexistent/interpreter\n")
    with pytest.raises(FileNotFoundError):
        SystemBlackBox([str(broken)]).run("i")
    # Without a signal a background job that does not hold the output runs on.
    box = SystemBlackBox(["sh", "-c", "sleep 30 & echo $!"])
    box.run("i", stdout=str(tmp_path / "job"))
    job = int((tmp_path / "job").read_text())
    try:
        assert is_alive(job)
    finally:
        os.kill(job, signal.SIGKILL)
    assert wait_for(lambda: not is_alive(job), 5)
    assert child_pids() == ([helper] if caller == "kept_child" else []) and open_fds() == before


# A caller with one thread and a child of its own (a helper): it starts the program itself and
# adopts what the program leaves, telling its helper apart. Printed: the program's parent, the
# background job's state and parent after the run, after it ended and after the next run; after a
# signal, whether that run's job is gone and the helper still runs, the caller's.
ADOPTING_WITH_A_CHILD = """\
import json, os, subprocess, time
from kelvane.blackbox import SystemBlackBox
helper = subprocess.Popen(["/bin/sleep", "60"])

def state(pid):  # [alive or a zombie, a child of the caller's]; None once reaped
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return ["zombie" if fields[0] == "Z" else "alive", int(fields[1]) == os.getpid()]
    except OSError:
        return None

box = SystemBlackBox(["/bin/sh", "-c", "sleep 0.3 >/dev/null 2>&1 & echo $! $PPID"])
box.run("i")
job, parent = map(int, box.stdout.split())
found = {"parent is the caller": parent == os.getpid(), "job after the run": state(job)}
while state(job)[0] != "zombie":
    time.sleep(0.01)
SystemBlackBox(["/bin/true"]).run("i")
found["job after the next run"] = state(job)
killer = subprocess.Popen(["/bin/sh", "-c", f"sleep 0.5; kill -TERM {os.getpid()}"])
box = SystemBlackBox(["/bin/sh", "-c", "sleep 60 & echo $!; wait"])
box.run("i")
killer.wait()
found["signalled"] = [box.returncode, state(int(box.stdout)), state(helper.pid)]
helper.kill()
helper.wait()
print(json.dumps(found))
"""


def test_a_caller_with_a_child_adopts_what_its_program_leaves(tmp_path):
    script = tmp_path / "adopting.py"
    script.write_text(ADOPTING_WITH_A_CHILD)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"parent is the caller": True, "job after the run": ["alive", True],
                                       "job after the next run": None,
                                       "signalled": [-signal.SIGTERM, None, ["alive", True]]}


# With room for exactly one more process under RLIMIT_NPROC, a run starts its program where
# subprocess.run does: without a supervisor. The caller becomes a user of its own first.
ONE_MORE_PROCESS = """\
import json, os, resource, subprocess, sys, threading
from kelvane.blackbox import SystemBlackBox
kind, user = sys.argv[1], int(sys.argv[2])
os.setgid(user)
os.setuid(user)
if kind == "child":
    helper = subprocess.Popen(["/bin/sleep", "60"])
elif kind == "threads":
    threading.Thread(target=threading.Event().wait, daemon=True).start()
tasks = len(os.listdir("/proc/self/task")) + (kind == "child")
resource.setrlimit(resource.RLIMIT_NPROC, (tasks + 1, tasks + 1))
command = ["/bin/sh", "-c", "echo ran; exit 3"]
found = []
for start in ("peer", "box"):
    try:
        if start == "peer":
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            found.append([done.returncode, done.stdout])
        else:
            box = SystemBlackBox(command)
            box.run("i")
            found.append([box.returncode, box.stdout])
    except OSError as error:
        found.append([type(error).__name__, str(error)])
if kind == "child":
    helper.kill()
    helper.wait()
print(json.dumps(found))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to become a user with no other process")
@pytest.mark.parametrize("kind", ["one-thread", "child", "threads"])
def test_room_for_one_more_process_is_enough(tmp_path, kind):
    script = tmp_path / "nproc.py"
    script.write_text(ONE_MORE_PROCESS)
    user = 40000 + (os.getpid() * 3 + len(kind)) % 20000  # no process of this user runs elsewhere
    done = subprocess.run([sys.executable, str(script), kind, str(user)], capture_output=True, text=True,
                          timeout=60, cwd="/")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [[3, "ran\n"], [3, "ran\n"]]


# Runs of a caller that keeps a child of its own, traced: between the two markers the caller's
# thread must open neither /proc itself nor any process's stat file; a signalled run follows its
# program's tree through the children files, without opening /proc itself.
TRACED_RUNS = """\
import os, subprocess, sys
from kelvane.blackbox import SystemBlackBox
helper = subprocess.Popen(["/bin/sleep", "60"]) if sys.argv[1] == "child" else None
box = SystemBlackBox(["/bin/sh", "-c", "echo out; exit 3"])
box.run("i")
outcomes = []
for marker in ["/kelvane-runs-begin", None, None, "/kelvane-runs-end"]:
    if marker:
        os.path.exists(marker)
    else:
        box.run("i")
        outcomes.append([box.returncode, box.stdout])
# A run whose program passes a SIGTERM to the caller and leaves a sleep holding the output: the
# run passes the signal on and ends what is left, following the tree from process to process.
os.path.exists("/kelvane-signalled-begin")
SystemBlackBox(["/bin/sh", "-c", "sleep 30 & kill -TERM $PPID; wait"]).run("i")
os.path.exists("/kelvane-signalled-end")
if helper:
    helper.kill()
    helper.wait()
print(outcomes)
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
@pytest.mark.parametrize("caller", ["child", "no-child"])
def test_a_run_reads_no_process_table(tmp_path, caller):
    script = tmp_path / "traced.py"
    script.write_text(TRACED_RUNS)
    log = tmp_path / "trace"
    done = subprocess.run(["strace", "-o", str(log), "-e", "trace=open,openat,newfstatat,stat", sys.executable,
                           str(script), caller], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[[3, 'out\\n'], [3, 'out\\n']]\n"
    lines = log.read_text().splitlines()
    begin = next(i for i, line in enumerate(lines) if "/kelvane-runs-begin" in line)
    end = next(i for i, line in enumerate(lines) if "/kelvane-runs-end" in line)
    between = lines[begin:end]
    assert len(between) > 2  # the trace sees the runs' own opens
    assert [line for line in between if re.search(r'"/proc/?"|"/proc/\d+/stat"', line)] == []
    begin = next(i for i, line in enumerate(lines) if "/kelvane-signalled-begin" in line)
    end = next(i for i, line in enumerate(lines) if "/kelvane-signalled-end" in line)
    between = lines[begin:end]
    assert any(re.search(r'"/proc/\d+/task/\d+/children"', line) for line in between)
    assert [line for line in between if re.search(r'"/proc/?"', line)] == []


@pytest.mark.parametrize("threads", [False, True], ids=["one-thread", "threads"])
@pytest.mark.parametrize("content", ["#!/nonexistent/interpreter\n", "not a program\n"],
                         ids=["missing-interpreter", "exec-format"])
def test_a_program_that_cannot_run_raises_as_popen_does(tmp_path, request, content, threads):
    # The program starts through the package's supervisor program, which reports why it could
    # not run it: the run raises what Popen raises for it (no shell runs a file of no format).
    if threads:
        request.getfixturevalue("other_thread")
    program = tmp_path / "program"
    program.write_text(content)
    program.chmod(0o755)
    before = open_fds()
    with pytest.raises(OSError) as expected:
        subprocess.Popen([str(program)])
    for command in ([str(program)], [program]):
        with pytest.raises(OSError) as raised:
            SystemBlackBox(command).run("i")
        assert (type(raised.value), raised.value.args, raised.value.filename) == \
            (type(expected.value), expected.value.args, str(program))
    assert child_pids() == [] and open_fds() == before


@pytest.mark.parametrize("caller", [None, "other_thread", "kept_child"], ids=["one-thread", "threads", "child"])
@pytest.mark.parametrize("path", ["", ":/nonexistent", None], ids=["empty", "empty-entry", "unset"])
def test_a_name_without_a_slash_is_looked_for_as_popen_looks(tmp_path, monkeypatch, request, caller, path):
    # An empty PATH, like an empty entry, names the working directory; an unset one does not.
    if caller:
        request.getfixturevalue(caller)
    program = tmp_path / "prog"
    program.write_text("#!/bin/sh\necho ran here\n")
    program.chmod(0o755)
    monkeypatch.chdir(tmp_path)
    if path is None:
        monkeypatch.delenv("PATH", raising=False)
    else:
        monkeypatch.setenv("PATH", path)
    expected = popen_outcome(["prog"])
    assert expected[0] == ("ran" if path is not None else FileNotFoundError)
    box = SystemBlackBox(["prog"])
    assert box_outcome(box) == expected
    if path is not None:
        assert box.stdout == "ran here\n"


# A caller that closed some of its standard descriptors after the import: what Popen raises for a
# program that cannot run, and what it gives for one that runs, the run gives too. The outcome goes
# back through a descriptor of its own.
CLOSED_DESCRIPTORS = """\
import json, os, subprocess, sys, threading
from kelvane.blackbox import SystemBlackBox
closed, threads, broken, out = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
if threads == "threads":
    threading.Thread(target=threading.Event().wait, daemon=True).start()
for fd in map(int, closed):
    os.close(fd)

def outcome(start):
    try:
        return ["ran", start()]
    except OSError as error:
        return [type(error).__name__, list(error.args), error.filename]

def box(command):
    box = SystemBlackBox(command)
    box.run("i")
    return [box.returncode, box.stdout]

def peer(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return [done.returncode, done.stdout]

found = [[outcome(lambda: start(command)) for start in (peer, box)]
         for command in ([broken], ["/bin/sh", "-c", "echo fine; echo err >&2; exit 3"])]
os.write(out, json.dumps(found).encode())
"""


@pytest.mark.parametrize("closed", ["01", "12", "02", "012"])
@pytest.mark.parametrize("threads", ["one-thread", "threads"])
def test_a_caller_without_its_standard_descriptors_gets_what_popen_gives(tmp_path, closed, threads):
    broken = tmp_path / "broken.sh"
    broken.write_text("#!/nonexistent/interpreter\n")
    broken.chmod(0o755)
    script = tmp_path / "closed.py"
    script.write_text(CLOSED_DESCRIPTORS)
    with open(tmp_path / "result", "w+") as result:
        done = subprocess.run([sys.executable, str(script), closed, threads, str(broken), str(result.fileno())],
                              pass_fds=(result.fileno(),), capture_output=True, text=True, timeout=60)
        result.seek(0)
        text = result.read()
    assert text, done.stderr
    (peer_broken, box_broken), (peer_fine, box_fine) = json.loads(text)
    assert peer_broken == box_broken == ["FileNotFoundError", [2, "No such file or directory"], str(broken)]
    assert peer_fine == box_fine and peer_fine[0] == "ran"


def popen_outcome(command):
    try:
        return ["ran", subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).returncode]
    except OSError as error:
        return [type(error), error.args, error.filename]


def box_outcome(command):
    box = command if isinstance(command, SystemBlackBox) else SystemBlackBox(command)
    try:
        box.run("i")
        return ["ran", box.returncode]
    except OSError as error:
        return [type(error), error.args, error.filename]


def true_of_length(total):
    return ["/bin/true", *["x" * 100_000] * (total // 100_000), "y" * (total % 100_000)]


def longest_command():
    """The longest command line of /bin/true that Popen still starts here, now (the environment
    counts too, and pytest changes it between the phases of a test), found by bisection."""
    low, high = 0, os.sysconf("SC_ARG_MAX") + 1
    while high - low > 1:
        middle = (low + high) // 2
        if popen_outcome(true_of_length(middle))[0] == "ran":
            low = middle
        else:
            high = middle
    return true_of_length(low)


@pytest.mark.parametrize("threads", [False, True], ids=["one-thread", "threads"])
def test_an_argument_list_too_long_is_reported_as_popen_does(request, threads):
    # Popen names the program, and what Popen starts, the run starts, whatever room the
    # supervisor's own arguments take.
    if threads:
        request.getfixturevalue("other_thread")
    longest = longest_command()
    too_long = longest[:-1] + [longest[-1] + "y"]
    single = ["/bin/echo", "x" * 200_000]
    for command in (too_long, single):
        expected = popen_outcome(command)
        assert expected[:2] == [OSError, (7, "Argument list too long")] and expected[2] == command[0]
        assert box_outcome(command) == expected
    assert box_outcome(longest) == popen_outcome(longest) == ["ran", 0]
    assert child_pids() == []


@pytest.mark.parametrize("threads", [False, True], ids=["one-thread", "threads"])
def test_the_program_gets_the_signal_state_popen_gives(request, threads):
    # An ignored signal stays ignored in the program, one that Python handles is at its default,
    # and the caller thread's mask is the program's, as with subprocess.run, although the run
    # holds the six signals while the program starts.
    if threads:
        request.getfixturevalue("other_thread")
    command = [shutil.which("grep"), "^Sig[IBC]", "/proc/self/status"]
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN), signal.signal(signal.SIGTERM, lambda *_: None)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    try:
        box = SystemBlackBox(command)
        box.run("i")
        expected = subprocess.run(command, stdout=subprocess.PIPE, text=True).stdout
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1})
        signal.signal(signal.SIGINT, previous[0])
        signal.signal(signal.SIGTERM, previous[1])
    assert box.returncode == 0 and box.stdout == expected and "SigIgn" in expected


# A caller that ran a box as root, then dropped to a user who cannot reach the package's
# directory, still runs its programs.
AFTER_DROPPING_PRIVILEGES = """\
import os, sys, threading, time
from kelvane.blackbox import SystemBlackBox
SystemBlackBox(["/bin/true"]).run("i")
os.setgid(65534)
os.setuid(65534)
if sys.argv[1] == "threads":
    threading.Thread(target=time.sleep, args=(60,), daemon=True).start()
box = SystemBlackBox(["/bin/sh", "-c", "id -u; exit 3"])
box.run("i")
print(box.returncode, box.stdout.strip())
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="drops root's privileges")
@pytest.mark.parametrize("threads", ["one-thread", "threads"])
def test_a_caller_that_dropped_its_privileges_still_runs_programs(tmp_path, threads):
    script = tmp_path / "dropped.py"
    script.write_text(AFTER_DROPPING_PRIVILEGES)
    done = subprocess.run([sys.executable, str(script), threads], capture_output=True, text=True,
                          timeout=60, cwd="/")
    assert (done.returncode, done.stdout, done.stderr) == (0, "3 65534\n", "")


@pytest.mark.parametrize("threads", [False, True], ids=["one-thread", "threads"])
def test_the_program_gets_the_descriptors_popen_gives(request, threads):
    # None of the start's own (the report pipe, the supervisor's image) reach the program.
    if threads:
        request.getfixturevalue("other_thread")
    command = [shutil.which("ls"), "/proc/self/fd"]
    box = SystemBlackBox(command)
    box.run("i")
    assert box.stdout == subprocess.run(command, stdout=subprocess.PIPE, text=True).stdout


def test_a_run_outside_the_main_thread_starts_nothing(tmp_path):
    # Refused before the program starts: it writes nothing, and the last run's outcome stays.
    marker = tmp_path / "m"
    box = SystemBlackBox(["/bin/sh", "-c", f"echo ran >> {marker}; echo s SATISFIABLE"],
                         parsing_info=ParsingInfo.from_template(output_format="sat"))
    box.run("i")
    assert box.sat == "SATISFIABLE"
    marker.unlink()
    before = open_fds()
    failures = []

    def run(call):
        try:
            call()
        except ValueError as error:
            failures.append(str(error))

    for call in (lambda: box.run("i"), lambda: box._run_params("i", None)):
        thread = threading.Thread(target=run, args=(call,))
        thread.start()
        thread.join(20)
    assert len(failures) == 2 and all("main thread" in text for text in failures), failures
    assert not marker.exists() and child_pids() == [] and open_fds() == before
    assert box.sat == "SATISFIABLE" and box.returncode == 0


def test_spawn_only_starts_the_child():
    runsolver = RunSolver(timestamp=True)
    box = SystemBlackBox(["echo", I], constraints=ExecutionConstraints(runsolver))
    process, files = box._spawn_subprocess(instance=os.path.abspath("x"), seed=1, constraints=box.constraints,
                                           stdout=BlackBoxRedirection.Default, stderr=BlackBoxRedirection.Process,
                                           text=False)
    output = process.stdout.read()
    process.wait()
    process.stdout.close()
    assert files == [] and runsolver.watcher_path is not None
    assert output.split(b"\t", 1)[1] == os.path.abspath("x").encode() + b"\n"
    runsolver.delete_watcher_file()


PROGRAM_STATE = ("import os, re, resource; print(os.getppid(), resource.getrlimit(resource.RLIMIT_CORE)); "
                 "print(''.join(re.findall('(?m)^Sig[IBC].*\\n', open('/proc/self/status').read())))")


@pytest.mark.parametrize("start", ["run", "spawn"])
def test_a_one_thread_start_makes_the_program_the_callers_own_child(start):
    # Nothing runs between the caller and its program, whether a run or the experiment runner's
    # bare start makes it: the program gets no core files and the signal state Popen gives, and
    # the Popen object is Popen's own, with nothing of the start left on it.
    if start == "run" and len(os.listdir("/proc/self/task")) > 1:
        pytest.skip("numpy's threads, started by another test module, make the run's caller a threaded one")
    command = [sys.executable, "-c", PROGRAM_STATE]
    previous = signal.signal(signal.SIGTERM, signal.SIG_IGN)
    try:
        box = SystemBlackBox(command)
        if start == "run":
            box.run("i")
            output = box.stdout
        else:
            process, files = box._spawn_subprocess("i")
            output = process.communicate()[0]
            assert type(process) is subprocess.Popen and "_execute_child" not in vars(process)
            assert process.args == command and process.returncode == 0 and files == []
        expected = subprocess.run(command, stdout=subprocess.PIPE, text=True).stdout
    finally:
        signal.signal(signal.SIGTERM, previous)
    assert output.split("\n", 1) == [f"{os.getpid()} (0, 0)", expected.split("\n", 1)[1]]
    assert child_pids() == []


# Handlers that Python did not install (faulthandler's here) come back exactly, C-level action
# included, whether the run completes or fails; SIGTERM then acts as before the run.
FOREIGN_HANDLERS = r"""
import ctypes, json, os, signal, sys, threading
sys.path.insert(0, sys.argv[1])
from kelvane.blackbox import SystemBlackBox
from blackbox_helpers import wait_for
libc = ctypes.CDLL(None, use_errno=True)
names = ["SIGABRT", "SIGFPE", "SIGILL", "SIGINT", "SIGSEGV", "SIGTERM"]

def actions():
    found = {}
    for name in names:
        buffer = ctypes.create_string_buffer(512)  # larger than any struct sigaction
        assert libc.sigaction(getattr(signal, name), None, buffer) == 0
        # glibc's layout: the handler, the kernel's 8 bytes of the mask (glibc copies stack bytes
        # into the rest) and the flags, less SA_RESTORER, which glibc adds to every handler it sets
        flags = int.from_bytes(buffer.raw[136:140], sys.byteorder) & ~0x04000000
        found[name] = (buffer.raw[0:16].hex(), flags)
    return found

def handlers():
    return {name: signal.getsignal(getattr(signal, name)) for name in names}

class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop

signal.signal(signal.SIGUSR1, stop)
results = {"python": [handlers()[name] is None for name in names]}
for case in ["completes", "fails"]:
    before_python, before_c = handlers(), actions()
    box = SystemBlackBox(["/bin/sh", "-c", "echo hi; sleep 30" if case == "fails" else "echo hi"])
    if case == "fails":
        main = threading.main_thread().ident
        waiting = lambda: signal.getsignal(signal.SIGTERM) is not before_python["SIGTERM"]
        threading.Thread(target=lambda: wait_for(waiting) and signal.pthread_kill(main, signal.SIGUSR1)).start()
        try:
            box.run("x")
            outcome = "returned"
        except Stop:
            outcome = "raised"
    else:
        box.run("x")
        outcome = box.stdout
    after_python, after_c = handlers(), actions()
    results[case] = [outcome, all(before_python[n] is after_python[n] for n in names), before_c == after_c]
print(json.dumps(results), flush=True)
os.kill(os.getpid(), signal.SIGTERM)
"""


def test_handlers_python_did_not_install_come_back_exactly(tmp_path):
    script = tmp_path / "foreign.py"
    script.write_text(FOREIGN_HANDLERS)
    done = subprocess.run([sys.executable, "-X", "faulthandler", str(script), str(Path(__file__).parent)],
                          capture_output=True, text=True, timeout=60)
    assert done.stdout, done.stderr
    results = json.loads(done.stdout)
    # faulthandler holds SIGABRT, SIGFPE, SIGILL and SIGSEGV at C level: Python reports None for them
    assert results["python"] == [True, True, True, False, True, False]
    assert results["completes"] == ["hi\n", True, True]
    assert results["fails"] == ["raised", True, True]
    assert done.returncode == -signal.SIGTERM, done.stderr


def test_a_fault_of_the_caller_still_reaches_its_own_handler(tmp_path):
    # While a run waits, a real crash of the caller is no signal for the child: faulthandler reports it.
    script = tmp_path / "crash.py"
    script.write_text("import ctypes, threading, time\n"
                      "from kelvane.blackbox import SystemBlackBox\n"
                      "def crash():\n"
                      "    time.sleep(0.5)\n"
                      "    ctypes.string_at(0)\n"
                      "threading.Thread(target=crash).start()\n"
                      "SystemBlackBox(['/bin/sleep', '5']).run('x')\n")
    done = subprocess.run([sys.executable, "-X", "faulthandler", str(script)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == -signal.SIGSEGV
    assert "Fatal Python error: Segmentation fault" in done.stderr, done.stderr


def test_the_installed_handler_is_named():
    seen = []
    box = SystemBlackBox(["/bin/sleep", "0.5"])

    def look():
        wait_for(lambda: signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL, 5)
        handler = signal.getsignal(signal.SIGTERM)
        seen.append((handler.__name__, handler.__qualname__, handler.__module__,
                     list(inspect.signature(handler).parameters)))

    threading.Thread(target=look).start()
    box.run("x")
    assert seen == [("handler", "SystemBlackBox._run_params.<locals>.handler", "kelvane.blackbox.bb",
                     ["signum", "frame"])]


def test_command_line_steps_come_in_order():
    calls = []

    class Recording(SystemBlackBox):
        def _substitute_args(self, instance, seed, constraints):
            calls.append("_substitute_args")
            return super()._substitute_args(instance, seed, constraints)

        def _build_args(self, unbuffer):
            calls.append("_build_args")
            return super()._build_args(unbuffer)

        def format_config(self, args):
            calls.append("format_config")
            return super().format_config(args)

        def _verify_args(self, args):
            calls.append("_verify_args")
            return super()._verify_args(args)

    box = Recording(["/bin/echo", I])
    box.run("x")
    assert calls == ["_substitute_args", "_build_args", "format_config", "_verify_args"]
    assert box.stdout == "x\n"


# Forks after importing kelvane (and a first run as root, which imports what a run needs); the
# child drops to an unprivileged user, which leaves it not dumpable, and runs a box under
# RunSolver (argv[1], reachable for that user). It reports the run, the watcher file the run used
# and whether that file is gone after it.
RUNSOLVER_AFTER_DROPPING = """\
import json, os, sys, threading, time
from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
runsolver = RunSolver(sys.argv[1])
box = SystemBlackBox(["/bin/sh", "-c", "id -u; exit 3"], constraints=ExecutionConstraints(runsolver, s_wall_time=60))
box.run("i")
read, write = os.pipe()
child = os.fork()
if child == 0:
    os.close(read)
    os.setgid(65534)
    os.setuid(65534)
    if sys.argv[2] == "threads":
        threading.Thread(target=time.sleep, args=(60,), daemon=True).start()
    used = []
    prepare = runsolver.get_watcher_file
    runsolver.get_watcher_file = lambda: used.append(str(prepare())) or used[-1]
    box.run("i")
    report = [box.returncode, box.stdout, box.completed_enforcer["solver_status"], used[0],
              os.path.exists(used[0]), runsolver.watcher_path, runsolver.tmp_watcher]
    os.write(write, json.dumps(report).encode())
    os._exit(0)
os.close(write)
with os.fdopen(read) as results:
    print(results.read())
os.waitpid(child, 0)
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="drops root's privileges")
@pytest.mark.parametrize("threads", ["one-thread", "threads"])
def test_runsolver_reaches_its_watcher_in_a_caller_that_dropped_its_privileges(tmp_path, threads):
    # Its /proc/PID/fd entries are out of the reach of its own children then: the watcher file is
    # a named one, in a directory of its own that goes with it.
    found = shutil.which("runsolver", path=os.pathsep.join([os.path.dirname(sys.executable), os.environ["PATH"]]))
    reachable = Path(tempfile.mkdtemp())
    try:
        reachable.chmod(0o755)
        runsolver = reachable / "runsolver"
        shutil.copy(os.path.realpath(found), runsolver)
        runsolver.chmod(0o755)
        script = tmp_path / "dropped.py"
        script.write_text(RUNSOLVER_AFTER_DROPPING)
        done = subprocess.run([sys.executable, str(script), str(runsolver), threads], capture_output=True, text=True,
                              timeout=60, cwd="/")
    finally:
        shutil.rmtree(reachable)
    assert done.returncode == 0, done.stderr
    status, out, solver_status, used, left, watcher_path, tmp_watcher = json.loads(done.stdout)
    assert (status, out, solver_status) == (3, "65534\n", 3)
    assert not used.startswith("/proc/") and not left and not os.path.exists(os.path.dirname(used))
    assert watcher_path is None and tmp_watcher is None
