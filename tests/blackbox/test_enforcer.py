import inspect
import os
import signal
import subprocess
import sys
from pathlib import Path
from typing import List

import pytest

from kelvane.blackbox import DockerEnforcer, ExecutionConstraints, RunSolver, SystemBlackBox
from kelvane.blackbox.enforcer import Enforcer, ULimit

LIMITS = ["h_wall_time", "h_cpu_time", "h_virtual_memory", "h_real_memory",
          "s_wall_time", "s_cpu_time", "s_virtual_memory", "s_real_memory"]
TIME_ERROR = "Invalid human size. Accepted Units: {s, m, h, d, w} without decimals. Example: '3 s', '10 m', '5 h' etc."
MEMORY_ERROR = "Invalid human size. Accepted Units: {MB or M, GB or G, TB or T} without decimals. Example: '3 GB'"


class Accepting:
    def __init__(self):
        self.calls = []

    def assert_support(self, constraints):
        self.calls.append(constraints)


def test_no_limits_calls_assert_support_once_with_the_new_object():
    enforcer = Accepting()
    constraints = ExecutionConstraints(enforcer)
    for name in LIMITS:
        assert getattr(constraints, name) is None
        assert getattr(constraints, "_" + name) is None
    assert enforcer.calls == [constraints]
    assert constraints.enforcer is enforcer


@pytest.mark.parametrize("name, given, expected", [
    ("s_wall_time", "2 m", 120),
    ("h_cpu_time", " 10 H ", 36000),
    ("s_cpu_time", "3d", 259200),
    ("h_wall_time", "1 w", 604800),
    ("s_real_memory", "4 GB", 4096),
    ("h_real_memory", "4gb", 4096),
    ("s_virtual_memory", "4 G", 4096),
    ("h_virtual_memory", "512 mb", 512),
    ("s_real_memory", "1 T", 1048576),
    ("s_wall_time", 0, 0),
    ("s_cpu_time", -1, -1),
    ("h_real_memory", True, True),
])
def test_limits_convert_and_keep_the_raw_value(name, given, expected):
    constraints = ExecutionConstraints(Accepting(), **{name: given})
    assert getattr(constraints, name) == expected
    assert type(getattr(constraints, name)) is type(expected)
    assert getattr(constraints, "_" + name) == given


@pytest.mark.parametrize("name, given, error, message", [
    ("h_wall_time", "1.5 h", ValueError, TIME_ERROR),
    ("s_wall_time", "90", ValueError, TIME_ERROR),
    ("s_cpu_time", "10 min", ValueError, TIME_ERROR),
    ("h_cpu_time", "-5 s", ValueError, TIME_ERROR),
    ("s_real_memory", "1 KB", ValueError, MEMORY_ERROR),
    ("s_wall_time", 1.5, TypeError, "Expected time unit to be a string an integer or None"),
    ("h_virtual_memory", 1.5, TypeError, "Expected memory size to be a string an integer or None"),
])
def test_malformed_limits_end_construction_before_the_enforcer(name, given, error, message):
    enforcer = Accepting()
    with pytest.raises(error) as caught:
        ExecutionConstraints(enforcer, **{name: given})
    assert str(caught.value) == message
    assert enforcer.calls == []


def test_missing_enforcer_comes_after_the_limits():
    with pytest.raises(ValueError, match="^Enforcer is currently mandatory as part of ExecutionConstraints$"):
        ExecutionConstraints(None)
    with pytest.raises(ValueError, match="Invalid human size"):
        ExecutionConstraints(None, h_wall_time="x")
    with pytest.raises(AttributeError):
        ExecutionConstraints(object())


@pytest.mark.parametrize("enforcer, limits, message", [
    (RunSolver, {"h_wall_time": 10, "h_cpu_time": 5}, "RunSolver does not support constraint h_cpu_time"),
    (RunSolver, {"h_wall_time": 0}, "RunSolver does not support constraint h_wall_time"),
    (RunSolver, {"h_virtual_memory": 1, "h_real_memory": 1}, "RunSolver does not support constraint h_real_memory"),
    (DockerEnforcer, {"s_wall_time": 0}, "Satex does not support constraint s_wall_time"),
    (DockerEnforcer, {"h_virtual_memory": "1 GB", "s_cpu_time": 5}, "Satex does not support constraint s_cpu_time"),
    (DockerEnforcer, {"h_cpu_time": 1, "s_cpu_time": 5}, "Satex does not support constraint h_cpu_time"),
])
def test_unsupported_limits(enforcer, limits, message):
    with pytest.raises(TypeError) as caught:
        ExecutionConstraints(enforcer(), **limits)
    assert str(caught.value) == message


def test_supported_limits():
    docker = ExecutionConstraints(DockerEnforcer(), h_wall_time="1 h", h_real_memory="2 GB")
    assert (docker.h_wall_time, docker.h_real_memory) == (3600, 2048)
    docker.enforcer.assert_support(docker)
    ExecutionConstraints(RunSolver(), s_wall_time=1, s_cpu_time=1, s_virtual_memory=1, s_real_memory=1)


def test_abstract_enforcers_and_docker_operations():
    for abstract in (Enforcer, ULimit):
        with pytest.raises(TypeError):
            abstract()
    docker = DockerEnforcer()
    for call in (lambda: docker.format(["a"], None), lambda: docker.parse_exit(0),
                 docker.get_watcher_file, docker.delete_watcher_file):
        with pytest.raises(NotImplementedError) as caught:
            call()
        assert str(caught.value) == ""


@pytest.mark.parametrize("enforcer", [Enforcer, RunSolver, DockerEnforcer])
def test_operation_annotations(enforcer):
    def shown(name):
        return {p.name: p.annotation for p in inspect.signature(getattr(enforcer, name)).parameters.values()}

    assert shown("format") == {"self": inspect.Parameter.empty, "args": List[str], "constraints": ExecutionConstraints}
    assert shown("parse_exit") == {"self": inspect.Parameter.empty, "exit_code": int}


class Complete(Enforcer):
    def assert_support(self, constraints):
        return super().assert_support(constraints)

    def format(self, args, constraints):
        return super().format(args, constraints)

    def parse_exit(self, exit_code):
        return super().parse_exit(exit_code)

    def get_watcher_file(self):
        return super().get_watcher_file()

    def delete_watcher_file(self):
        return super().delete_watcher_file()


def test_a_complete_subclass_is_instantiable_and_the_base_bodies_return_none():
    enforcer = Complete()
    assert ExecutionConstraints(enforcer).enforcer is enforcer
    assert enforcer.format([], None) is None and enforcer.parse_exit(0) is None


# --- RunSolver ------------------------------------------------------------------------


def constraints(**limits):
    return ExecutionConstraints(RunSolver(), **limits)


def test_runsolver_format_without_options(tmp_path):
    runsolver = RunSolver(watcher_path=tmp_path / "w.txt")
    runsolver.get_watcher_file()
    args = ["prog", "x"]
    assert runsolver.format(args, constraints()) == [runsolver.path, "-w", str(tmp_path / "w.txt"), "prog", "x"]
    assert args == ["prog", "x"]
    runsolver.delete_watcher_file()


@pytest.mark.parametrize("limits, delay, sig, timestamp, options", [
    ({"s_cpu_time": 1, "s_wall_time": 2, "s_virtual_memory": 3, "s_real_memory": 4}, 5, None, True,
     ["-C", "1", "-W", "2", "-M", "3", "--rss-swap-limit", "4", "-d", "5", "--timestamp"]),
    ({"s_cpu_time": 0}, None, None, False, ["-C", "0"]),
    ({"s_wall_time": "1 m"}, 0.5, signal.SIGTERM, 1, ["-W", "60", "-d", "0.5", "--signal", "SIGTERM", "--timestamp"]),
    ({}, None, signal.SIGINT, False, ["--signal", "SIGINT"]),
    # A bool counts as the integer it is.
    ({"s_cpu_time": False, "s_wall_time": True, "s_real_memory": True}, True, None, False,
     ["-C", "0", "-W", "1", "--rss-swap-limit", "1", "-d", "1"]),
])
def test_runsolver_format_options_in_order(limits, delay, sig, timestamp, options):
    runsolver = RunSolver(delay=delay, timestamp=timestamp)
    runsolver.signal = sig
    watcher = runsolver.get_watcher_file()
    try:
        assert runsolver.format(["cmd"], constraints(**limits)) == [runsolver.path, *options, "-w", str(watcher), "cmd"]
    finally:
        runsolver.delete_watcher_file()


def test_runsolver_program_lookup(tmp_path):
    assert RunSolver().path == os.path.realpath(os.path.abspath(__import__("shutil").which("runsolver")))
    link = tmp_path / "rs"
    link.symlink_to(RunSolver().path)
    assert RunSolver(path=link).path == os.path.realpath(link)
    plain = tmp_path / "plain"
    plain.write_text("")
    with pytest.raises(ValueError, match=f"^Expected {plain} to be an executable$"):
        RunSolver(path=str(plain))


MISSING_RUNSOLVER = ("Expected to find runsolver in PATH.\nPlease add runsolver to the path or provide a path to it. "
                     "You may also disable it entirely: give the black box no constraints (constraints=None), and "
                     "its program runs without limits\nand without an enforcer.")


@pytest.mark.parametrize("executable, expected", [
    # A venv's interpreter run by its path, the venv not activated: runsolver lies beside it.
    (None, "found"),
    # No runsolver on PATH nor beside the interpreter.
    ("/nonexistent/python3", MISSING_RUNSOLVER),
])
def test_runsolver_beside_the_interpreter_when_path_has_none(tmp_path, executable, expected):
    beside = os.path.join(os.path.dirname(sys.executable), "runsolver")
    if not os.access(beside, os.X_OK):
        pytest.skip("runsolver is not installed beside this interpreter")
    code = ("import sys\n"
            f"if {executable!r}: sys.executable = {executable!r}\n"
            "from kelvane.blackbox import RunSolver\n"
            "try:\n    print(RunSolver().path, end='')\n"
            "except ValueError as error:\n    print(error, end='')\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=tmp_path,
                          env=dict(os.environ, PATH=str(tmp_path)))
    assert done.stdout == (os.path.realpath(beside) if expected == "found" else expected), done.stderr


def test_temporary_watcher_lives_from_get_to_delete():
    runsolver = RunSolver()
    assert runsolver.watcher_path is None and runsolver.tmp_watcher is None
    path = runsolver.get_watcher_file()
    assert path == Path(f"/proc/{os.getpid()}/fd/{runsolver.tmp_watcher.fileno()}")
    assert runsolver.watcher_path == path
    runsolver.delete_watcher_file()
    assert runsolver.watcher_path is None and runsolver.tmp_watcher is None
    runsolver.delete_watcher_file()  # nothing held: nothing to release


def test_user_watcher_is_emptied_before_each_run_and_removed_after(tmp_path):
    watcher = tmp_path / "report.txt"
    watcher.write_text("Child status: 0\n")  # stale report of an earlier run
    runsolver = RunSolver(watcher_path=str(watcher))
    assert runsolver.user_watcher_path == watcher
    assert runsolver.get_watcher_file() == watcher
    assert watcher.read_text() == ""
    assert runsolver.parse_exit(3) == (3, dict.fromkeys(
        ["solver_status", "max_cpu_time", "max_wall_time", "max_mem", "wall_time", "cpu_time", "usr_time"]))
    runsolver.delete_watcher_file()
    assert not watcher.exists() and runsolver.watcher_path is None


REPORT = """Child status: 0
Real time (s): 1.5
CPU time (s): 1.2
CPU user time (s): 1.1
CPU system time (s): 0.1
"""


@pytest.mark.parametrize("text, expected", [
    (REPORT, {"solver_status": 0, "wall_time": 1.5, "cpu_time": 1.2, "usr_time": 1.1}),
    ("Real time (s): 2\n", {"wall_time": 2.0}),
    ("Maximum CPU time exceeded: sending SIGTERM\nChild status: 143\n", {"solver_status": 143, "max_cpu_time": " "}),
    ("Maximum CPU time exceeded:\n", {}),
    ("Child status: 1\nChild status: 2\n", {"solver_status": 2}),
    ("Maximum wall clock time exceeded: 1\nMaximum VSize exceeded: 2048 KiB\n",
     {"max_wall_time": " ", "max_mem": 2048}),
    ("", {}),
])
def test_parse_exit_reads_the_report(tmp_path, text, expected):
    runsolver = RunSolver(watcher_path=tmp_path / "w")
    runsolver.get_watcher_file()
    (tmp_path / "w").write_text(text)
    status, report = runsolver.parse_exit(7)
    full = dict.fromkeys(["solver_status", "max_cpu_time", "max_wall_time", "max_mem", "wall_time", "cpu_time",
                          "usr_time"])
    full.update(expected)
    assert report == full and list(report) == list(full)
    # Without a child status the report holds none: runsolver's own exit status stands.
    assert status == (7 if full["solver_status"] is None else full["solver_status"])
    runsolver.delete_watcher_file()


def test_parse_exit_of_a_missing_user_watcher(tmp_path):
    runsolver = RunSolver(watcher_path=tmp_path / "w")
    runsolver.get_watcher_file()
    (tmp_path / "w").unlink()
    with pytest.raises(FileNotFoundError):
        runsolver.parse_exit(0)
    with pytest.raises(FileNotFoundError):
        runsolver.delete_watcher_file()
    assert runsolver.watcher_path == tmp_path / "w"


# --- RunSolver through a system black box -----------------------------------------------


def python_box(code, **keywords):
    return SystemBlackBox([sys.executable, "-c", code], **keywords)


class UnreachableWatcher(RunSolver):
    """Names a watcher file that runsolver cannot open."""

    def _get_runsolver_file_args(self):
        return ["-w", "/nonexistent-directory/watcher"]


@pytest.mark.parametrize("runsolver, message", [
    (lambda: RunSolver(delay="soon"), "invalid value for -d"),  # refused: runsolver runs nothing
    (lambda: UnreachableWatcher(), "cannot open the watcher file '/nonexistent-directory/watcher'"),
], ids=["refused-option", "watcher-unopenable"])
def test_a_runsolver_that_could_not_start_its_command_is_not_a_success(runsolver, message):
    # The run reports runsolver's own exit status, and its message, never the program's outcome.
    runsolver = runsolver()
    box = python_box("print('ran')", constraints=ExecutionConstraints(runsolver))
    box.run("i")
    assert box.returncode == 2 and message in box.stdout and "ran" not in box.stdout
    assert box.completed_enforcer["solver_status"] is None
    assert runsolver.watcher_path is None


def test_bool_limits_run_under_runsolver():
    runsolver = RunSolver(delay=True)
    box = python_box("import sys; sys.exit(3)", constraints=ExecutionConstraints(runsolver, s_wall_time=True))
    box.run("i")
    assert (box.returncode, box.completed_enforcer["solver_status"]) == (3, 3)
    assert box.completed.args[1:5] == ["-W", "1", "-d", "1"]


def test_a_stale_user_report_is_never_read_as_the_new_one(tmp_path):
    watcher = tmp_path / "report"
    runsolver = RunSolver(watcher_path=watcher)
    box = python_box("import sys; sys.exit(3)", constraints=ExecutionConstraints(runsolver))
    box.run("i")
    assert box.returncode == 3
    watcher.write_text("Child status: 0\n")
    runsolver.delay = "soon"
    box.run("i")
    assert box.returncode != 0 and box.completed_enforcer["solver_status"] is None


@pytest.mark.parametrize("limits, key", [
    ({"s_real_memory": 64}, "max_mem"),
    ({"s_virtual_memory": 64}, "max_mem"),
    ({"s_wall_time": 1}, "max_wall_time"),
    ({"s_cpu_time": 1}, "max_cpu_time"),
])
def test_limit_kills_are_reported(limits, key):
    hog = ("import time\nif {mem}:\n    block = bytearray(512 * 1024 * 1024)\n"
           "    for i in range(0, len(block), 4096): block[i] = 1\n"
           "end = time.time() + 30\nwhile time.time() < end:\n    {sleep}\n")
    memory = "memory" in str(limits)
    code = hog.format(mem=memory, sleep="time.sleep(0.01)" if "s_wall_time" in limits else "pass")
    box = python_box(code, constraints=ExecutionConstraints(RunSolver(delay=0.05), **limits))
    box.run("i")
    report = box.completed_enforcer
    assert report[key] is not None, report
    assert box.returncode != 0
