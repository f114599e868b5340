"""RunningScenario in one process: construction checks in order, settings, solvers, selections, files."""
import inspect
import os
import subprocess
import sys
from pathlib import Path

import numpy
import pytest

from kelvane.blackbox import BlackBox, DockerEnforcer, ExecutionConstraints, PythonBlackBox, RunSolver, SystemBlackBox
from kelvane.running import RunningScenario, RunningSolverType
from kelvane.running.runner import CliEntrypoint, _generic_list_cls, contains_common_postfix

sys.path.insert(0, str(Path(__file__).resolve().parent))
from plain_enforcer import PlainEnforcer  # noqa: E402


def solve(instance, seed):
    pass


class OtherBox(BlackBox):
    def run(self, *args, **kwargs):
        pass


def limits(enforcer=None):
    return ExecutionConstraints(enforcer or RunSolver())


@pytest.fixture
def make(workdir):
    def build(**overrides):
        arguments = dict(tasks="inst/*.cnf", submit_file="submit.sh", constraints=limits(),
                         solvers={"s": "solver.sh"}, unbuffer=False)
        arguments.update(overrides)
        return RunningScenario(**arguments)
    return build


CONSTRUCTION_FAILURES = [
    # overrides, exception, message (a regular expression)
    (dict(tasks="nothing/*.cnf"), ValueError, "^Glob does not match any files, no tasks given to RunningScenario$"),
    (dict(tasks="inst"), ValueError, "^Glob does not match any files"),
    (dict(tasks=[]), ValueError, "^No tasks given to RunningScenario$"),
    (dict(tasks=["inst/a.cnf", "./inst/a.cnf"]), ValueError, "^Repeated task inst/a.cnf$"),
    (dict(tasks=["missing.cnf"]), FileNotFoundError, "^task missing.cnf not found$"),
    (dict(tasks=["inst"]), IsADirectoryError, "^task inst is a directory$"),
    # a name that is no UTF-8 (its bytes as surrogate escapes) gets the same error
    (dict(tasks=[os.fsdecode(b"\xff.cnf")]), FileNotFoundError, "^task \udcff.cnf not found$"),
    (dict(tasks=("inst/a.cnf",)), TypeError, ""),
    (dict(seeds=None), TypeError, "^seeds must be either an integer or a list$"),
    (dict(seeds="1"), TypeError, "^seeds must be either an integer or a list$"),
    (dict(seeds=[1, 2, 1]), ValueError, "^Repeated seed found$"),
    (dict(seeds=[True, True]), ValueError, "^Repeated seed found$"),
    (dict(seeds=True), TypeError, "^seeds must be integers$"),
    (dict(seeds=[1, "2"]), TypeError, "^seeds must be integers$"),
    (dict(seeds=[1, False]), TypeError, "^seeds must be integers$"),
    (dict(seeds=[1, 1.5]), TypeError, "^seeds must be integers$"),
    (dict(seeds=1.5), TypeError, "^seeds must be either an integer or a list$"),
    (dict(seeds=[numpy.bool_(True)]), TypeError, "^seeds must be integers$"),
    (dict(seeds=[numpy.int64(1), 1]), ValueError, "^Repeated seed found$"),
    (dict(submit_file="nope.sh"), ValueError, "^Submitter file does not exist: .*/nope.sh$"),
    (dict(submit_file="inst/a.cnf"), PermissionError, r"^Submitter must be executable \(.*/inst/a.cnf\)$"),
    (dict(slots=0), ValueError, "^slots must be strictly larger than 0$"),
    (dict(slots=-2), ValueError, "^slots must be strictly larger than 0$"),
    (dict(slots=2.0), TypeError, "^slots must be an integer value$"),
    (dict(slots="2"), TypeError, "^slots must be an integer value$"),
    (dict(slots=False), ValueError, "^slots must be strictly larger than 0$"),
    (dict(working_dir="nowhere"), FileNotFoundError, "^working_dir must be an existing directory$"),
    (dict(working_dir="solver.sh"), NotADirectoryError, "^working_dir must be a directory$"),
    (dict(unbuffer="yes"), ValueError, "^Expected unbuffer parameter to be of type bool$"),
    (dict(solvers=42), ValueError, "^Solvers parameter should be either a glob string or a list or a dictionary$"),
    (dict(solvers={"x": 42}), ValueError, "^Solvers should be strings or blackbox object/class or a function$"),
    (dict(solvers=[]), ValueError, "^Dictionary passed without solvers$"),
    (dict(solvers={}), ValueError, "^Dictionary passed without solvers$"),
    (dict(solvers={1: "solver.sh"}), ValueError, "^Solvers keys should be strings$"),
    (dict(solvers={"o": OtherBox()}), ValueError,
     "^Blackboxes passed to running need to inherit either from SystemBlackBox or PythonBlackBox$"),
    (dict(solvers={"é": "solver.sh"}), ValueError, "^Solver names must be ascii$"),
    # line ends outside ASCII: the first check that applies names them
    (dict(solvers={"a\u2028b": "solver.sh"}), ValueError, "^Solver names must be ascii$"),
    (dict(solvers={"a\x85b": "solver.sh"}), ValueError, "^Solver names must be ascii$"),
    (dict(solvers={"a,b": "solver.sh"}), ValueError, "^Solver names cannot have commas$"),
    (dict(solvers={"my solver": "solver.sh"}), ValueError, "^Solver names cannot have spaces$"),
    (dict(solvers=["solver.sh", "other/solver.sh"]), ValueError, "^Repeated solver name: solver$"),
    (dict(solvers=[SystemBlackBox(["a"]), SystemBlackBox(["b"])]), ValueError,
     "^Repeated solver name: SystemBlackBox$"),
    (dict(solvers="nothing*"), ValueError, "^No solvers detected in RunningScenario$"),
    (dict(solvers=None), ValueError, "^No solvers detected in RunningScenario$"),
    (dict(solvers="inst/*.cnf"), PermissionError, "^All solvers must be executable$"),
    (dict(constraints=None), TypeError, "^Expected constraints to be ExecutionConstraints, found <class 'NoneType'>$"),
    (dict(timestamp="wall"), ValueError,
     r"^Expected timestamp parameter to be one of \[True, False, 'kelvane', 'runsolver'\]$"),
    (dict(timestamp="runsolver", constraints=limits(DockerEnforcer())), ValueError,
     "^Timestamp parameter is runsolver but runsolver is not enabled$"),
    (dict(constraints=limits(DockerEnforcer())), ValueError,
     "^RunningScenario cannot run its jobs under a DockerEnforcer$"),
    # the order of the checks: the first failing one is reported
    (dict(tasks=[], seeds=None, slots=0), ValueError, "^No tasks given"),
    (dict(seeds=None, submit_file="nope.sh"), TypeError, "^seeds must be either"),
    (dict(submit_file="nope.sh", slots=0), ValueError, "^Submitter file does not exist"),
    (dict(slots=0, unbuffer="yes"), ValueError, "^slots must be"),
    (dict(unbuffer="yes", solvers=42), ValueError, "^Expected unbuffer"),
    (dict(solvers=42, constraints=None), ValueError, "^Solvers parameter"),
    (dict(constraints=None, timestamp="wall"), TypeError, "^Expected constraints"),
]


@pytest.mark.parametrize("overrides, error, message", CONSTRUCTION_FAILURES)
def test_construction_failures(make, overrides, error, message):
    with pytest.raises(error, match=message):
        make(**overrides)


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "-v", "line\nbreak", "cr\r", "vt\x0b", "ff\x0c", "fs\x1c",
                                  "gs\x1d", "rs\x1e", "nul\x00"])
def test_solver_names_that_would_escape_the_log_tree(make, name):
    with pytest.raises(ValueError, match=r"^Invalid solver name: " + __import__("re").escape(repr(name)) + "$"):
        make(solvers={name: "solver.sh"})


def test_tabs_and_other_characters_in_solver_names(make):
    names = ["tab\there", "a.b", "bell\x07", "..x", "x-"]
    assert list(make(solvers={name: "solver.sh" for name in names}).solvers) == names


def test_slots_take_any_int_and_keep_a_plain_one(make):
    for given, stored in [(True, 1), (3, 3)]:
        slots = make(slots=given).slots
        assert slots == stored and type(slots) is int


def test_a_glob_name_that_comes_out_empty_is_refused(make, workdir, exe):
    (workdir / "s").mkdir()
    exe(workdir / "s" / "-.sh", "#!/bin/sh\n")
    with pytest.raises(ValueError, match=r"^Invalid solver name: ''$"):
        make(solvers="s/*")


def test_fields_after_construction(make, workdir):
    enforcer = RunSolver()
    scenario = make(tasks=["inst/b.cnf", Path("inst/a.cnf")], seeds=5, slots=3, logs="out",
                    constraints=limits(enforcer), timestamp=True)
    assert scenario.tasks == [str(workdir / "inst/b.cnf"), str(workdir / "inst/a.cnf")]
    assert scenario.seeds == [5] and scenario.slots == 3
    assert scenario.submit_file == str(workdir / "submit.sh")
    assert scenario.logs == str(workdir / "out") and scenario.working_dir == str(workdir)
    assert scenario.timestamp == "runsolver" and enforcer.timestamp is True
    assert scenario._get_time_types() == ["cpu", "wall"]
    assert scenario.unbuffer is False and scenario.at_creation_cwd == str(workdir)
    with pytest.raises(ValueError, match="Scenario directory not yet defined"):
        make().logs
    seeds = [3, 1]
    assert make(seeds=seeds).seeds == seeds and make(seeds=seeds).seeds is not seeds


@pytest.mark.parametrize("seeds, stored", [
    (list(numpy.arange(1, 4)), [1, 2, 3]),
    (numpy.int32(7), [7]),
    ([numpy.uint8(2), 5], [2, 5]),
])
def test_numpy_integer_seeds_are_integers(make, seeds, stored):
    assert make(seeds=seeds).seeds == stored


@pytest.mark.parametrize("given, runsolver, stored, types", [
    (True, False, "kelvane", ["wall"]), (1, False, "kelvane", ["wall"]), (0, False, False, []),
    (False, True, False, []), ("kelvane", True, "kelvane", ["wall"]), (1, True, "runsolver", ["cpu", "wall"]),
    (True, True, "runsolver", ["cpu", "wall"]), ("runsolver", True, "runsolver", ["cpu", "wall"]),
])
def test_timestamp_modes(make, given, runsolver, stored, types):
    enforcer = RunSolver() if runsolver else PlainEnforcer()
    scenario = make(timestamp=given, constraints=limits(enforcer))
    assert scenario.timestamp == stored and type(scenario.timestamp) is type(stored)
    assert scenario._get_time_types() == types
    if runsolver:
        assert enforcer.timestamp is (stored == "runsolver")


def test_solver_forms(make, workdir, exe):
    made = make(solvers=["bin/kissat-3.0", "bin/cadical", solve, SystemBlackBox])
    assert list(made.solvers) == ["kissat-3", "cadical", "solve", "SystemBlackBox"]
    assert made.solvers["kissat-3"].arguments == [str(workdir / "bin/kissat-3.0"), SystemBlackBox.Instance,
                                                  SystemBlackBox.Seed]
    assert isinstance(made.solvers["solve"], PythonBlackBox) and made.solvers["solve"].fn is solve
    assert made.solvers["SystemBlackBox"] is SystemBlackBox and made.runnables == made.solvers
    box = SystemBlackBox(["x"])
    assert make(solvers={"a.b": box, "c": OtherBox}).solvers == {"a.b": box, "c": OtherBox}
    (workdir / "s").mkdir()
    exe(workdir / "s" / "my-solver_v1.2.sh", "#!/bin/sh\n")
    exe(workdir / "s" / "a_1", "#!/bin/sh\n")
    assert sorted(make(solvers="s/*").solvers) == ["a1", "mysolverv12"]
    exe(workdir / "s" / "a-1", "#!/bin/sh\n")
    with pytest.raises(ValueError, match="^Repeated solver name: a1$"):
        make(solvers="s/*")
    assert RunningSolverType.__doc__.startswith("**NOTE: This is not a class, it is a Type Alias**")


def test_selections(make, workdir):
    # Tasks are selected by their path text: a name selects the tasks whose path ends with it,
    # character by character.
    root = str(workdir)
    deep = workdir / "e" / root.lstrip("/") / "inst"  # its x.cnf ends with the whole path of inst/x.cnf
    deep.mkdir(parents=True)
    for path in (workdir / "inst" / "x.cnf", workdir / "inst" / "ax.cnf", workdir / "inst" / "f20-01.cnf",
                 deep / "x.cnf"):
        path.write_text("")
    tasks = [f"{root}/inst/x.cnf", f"{root}/inst/ax.cnf", f"{root}/inst/f20-01.cnf", str(deep / "x.cnf")]
    scenario = make(tasks=tasks, seeds=[1, 2], solvers={"a": "solver.sh", "b": "solver.sh"})
    assert scenario._check_tasks() == [0, 1, 2, 3]
    assert scenario._check_tasks([]) == []
    selected = [("ax.cnf", 1), ("0-01.cnf", 2), (tasks[0], 0), ("1.cnf", 2), (str(deep / "x.cnf"), 3)]
    assert scenario._check_tasks([name for name, _ in selected] + ["ax.cnf"]) == [i for _, i in selected] + [1]
    ambiguous = [("x.cnf", [0, 1, 3]), ("", [0, 1, 2, 3]), (".cnf", [0, 1, 2, 3]), ("inst/x.cnf", [0, 3])]
    for name, indices in ambiguous:
        message = f"Ambiguous task {name}.\nAmbiguous between: {[tasks[i] for i in indices]}"
        with pytest.raises(ValueError) as raised:
            scenario._check_tasks(["ax.cnf", name])
        assert str(raised.value) == message
    for name in ("nothing", "3", "x.cnf ", "X.CNF"):
        with pytest.raises(IndexError) as raised:
            scenario._check_tasks([name])
        assert raised.value.args == (f"Task {name} not in set of tasks",)
    assert make(tasks=[tasks[0]])._check_tasks([""]) == [0]
    assert contains_common_postfix("/d/ab.cnf", "b.cnf") and contains_common_postfix("x", "")
    assert not contains_common_postfix("/d/ab.cnf", "c.cnf")

    seeds = [2, 2]
    assert scenario._check_seeds() is scenario.seeds and scenario._check_seeds(seeds) is seeds
    with pytest.raises(ValueError, match=r"^Seed 7 not found in the list of seeds \[1, 2\]$"):
        scenario._check_seeds([7])
    with pytest.raises(ValueError, match="^seeds must be a list$"):
        scenario._check_seeds((1,))
    names = ["b", "b"]
    assert scenario._check_solvers() == ["a", "b"] and scenario._check_solvers(names) is names
    with pytest.raises(ValueError, match="^Solver zz was not found in this scenario$"):
        scenario._check_solvers(["zz"])


def test_listing(make, capsys):
    scenario = make(seeds=[4, 2], solvers={"a": "solver.sh", "b": solve})
    scenario.list_tasks()
    scenario.list_seeds()
    scenario.list_solvers()
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in lines[:2]] == ["Task 0", "Task 1"]
    assert lines[2:] == ["Seed: 4", "Seed: 2", "Solver: a", "Solver: b"]


def test_job_files_and_submit_command(make, workdir):
    long_name = "instance-with-a-long-file-name-0001.cnf"
    (workdir / "inst" / long_name).write_text("")
    scenario = make(tasks=["inst/a.cnf", f"inst/{long_name}"], slots=4, solvers={"glucose": "solver.sh"})
    scenario.generate_scenario(workdir / "scen", log=False)
    logs = workdir / "scen" / "logs"
    assert scenario._output_files(0, 5, "glucose") == (logs / "output/glucose/a.cnf_5_0.o",
                                                       logs / "error/glucose/a.cnf_5_0.e")
    assert scenario._output_files(1, 3, "glucose")[0].name == "instance-with-a-long-file-name_3_1.o"
    command = scenario._format_command_launch(1, 3, "glucose")
    assert command == [str(workdir / "submit.sh"), str(workdir / "scen/python_entrypoint.py"), "glucose", "4",
                       str(logs / "output/glucose/instance-with-a-long-file-name_3_1.o"),
                       str(logs / "error/glucose/instance-with-a-long-file-name_3_1.e"), str(workdir / "scen"),
                       "execute", str(workdir / "inst" / long_name), "3", "glucose"]
    assert (workdir / "scen" / "readme.md").read_text().startswith("# A kelvane experiment")


def test_submission_order_and_existing_logs(make, workdir, exe):
    exe(workdir / "record.sh", '#!/bin/sh\necho "$@" >> "$(dirname "$0")/calls"\n')
    scenario = make(submit_file="record.sh", seeds=[1, 2], solvers={"a": "solver.sh", "b": "solver.sh"})
    scenario.generate_scenario(workdir / "scen", log=False)
    existing = scenario._output_files(1, 2, "b")[1]
    existing.parent.mkdir(parents=True)
    existing.write_text("old")
    with pytest.raises(ValueError, match=f"^Output already exists. Specify overwrite option or remove {existing}$"):
        scenario._launch_tasks()
    assert not (workdir / "calls").exists() and not (workdir / "scen/logs/output").exists()
    scenario._launch_tasks(overwrite=True)
    # Every job's logs were claimed, created empty, before its submit script ran.
    assert existing.read_text() == ""
    assert sorted(p.stat().st_size for p in (workdir / "scen/logs").rglob("*.[oe]")) == [0] * 16
    calls = [line.split() for line in (workdir / "calls").read_text().splitlines()]
    assert [(Path(c[7]).name, c[8], c[9]) for c in calls] == [
        (t, s, v) for t in ("a.cnf", "b.cnf") for s in ("1", "2") for v in ("a", "b")]
    assert all(len(c) == 10 and c[1] == c[9] and c[6] == "execute" for c in calls)
    for kind in ("output", "error"):
        assert sorted(os.listdir(workdir / "scen/logs" / kind)) == ["a", "b"]


def test_claims_are_given_back_when_a_submission_stops(make, workdir, exe):
    submit = exe(workdir / "record.sh", '#!/bin/sh\necho "$@" >> "$(dirname "$0")/calls"\n')
    scenario = make(submit_file="record.sh", solvers={"a": "solver.sh", "b": "solver.sh"})
    scenario.generate_scenario(workdir / "scen", log=False)
    logs = workdir / "scen" / "logs"
    # The first job's logs are claimed, then the second job's log directory cannot be made.
    (logs / "error").mkdir(parents=True)
    (logs / "error" / "b").write_text("in the way")
    with pytest.raises(FileExistsError):
        scenario._launch_tasks()
    assert sorted(p.relative_to(logs).as_posix() for p in logs.rglob("*") if p.is_file()) == ["error/b"]
    assert not (workdir / "calls").exists()
    (logs / "error" / "b").unlink()
    # A submit script that cannot be started: no job was handed over, no claim stays.
    submit.chmod(0o644)
    with pytest.raises(PermissionError):
        scenario._launch_tasks()
    assert [p for p in logs.rglob("*") if p.is_file()] == []


def test_generic_list():
    numbers = _generic_list_cls(int)
    assert numbers.__name__ == "GenericList" and numbers("1,2,2").arg == [1, 2, 2]
    assert _generic_list_cls(str)("a,,b").arg == ["a", "", "b"]
    assert _generic_list_cls(int) is not numbers
    with pytest.raises(ValueError):
        numbers("1,x")


USAGE = [
    # arguments, exit status, text on stderr, text on stdout
    ([], 2, "error: the following arguments are required: scenario_path", "Solver executer wrapper"),
    (["DIR"], 2, "error: the following arguments are required: {submit,clean,list,execute,execute-raw}", "usage"),
    (["DIR", "submit", "--seeds", "1,x"], 2, "error: argument --seeds: invalid GenericList value: '1,x'",
     "--overwrite"),
    (["DIR", "submit", "--over"], 2, "error: unrecognized arguments: --over", "Solver executer wrapper"),
    (["DIR", "list"], 2, "error: the following arguments are required: {solvers,tasks,seeds}", "component"),
    (["DIR", "execute", "t", "x", "s"], 2, "error: argument seed: invalid int value: 'x'", "Task to execute"),
    (["DIR", "execute-raw", "t"], 2, "error: the following arguments are required: seed, solver", "Seed to execute"),
    (["DIR", "-h"], 0, "", "Action to perform with the scenario"),
    (["DIR", "clean", "-h"], 0, "", "Task(s) whose logs will be removed"),
]


@pytest.mark.parametrize("arguments, status, error, output", USAGE)
def test_command_line_usage(workdir, runner, arguments, status, error, output):
    (workdir / "DIR").mkdir()
    done = runner(["kelvane-run", *arguments], workdir, check=False)
    assert done.returncode == status
    assert done.stderr.startswith(error) if error else done.stderr == ""
    assert output in done.stdout


def test_command_line_on_a_missing_directory(workdir, runner):
    done = runner(["kelvane-run", "solver.sh", "list", "tasks"], workdir, check=False)
    assert (done.returncode, done.stderr) == (1, "kelvane-run: error: solver.sh is not a directory\n")


def test_cli_args_to_kwargs():
    import argparse
    args = argparse.Namespace(action=1, scenario_path="d", tasks=None)
    assert CliEntrypoint._cli_args_to_kwargs(args, drop=["action", "scenario_path"]) == {"tasks": None}
    with pytest.raises(KeyError):
        CliEntrypoint._cli_args_to_kwargs(args, drop=["missing"])


def test_the_public_names_have_help_texts():
    from kelvane.running import runner
    names = [RunningScenario, RunningScenario.generate_scenario, RunningScenario.list_tasks, RunningScenario.list_seeds,
             RunningScenario.list_solvers, RunningScenario.logs, CliEntrypoint, CliEntrypoint.__call__,
             runner.running_cli_entrypoint, contains_common_postfix, RunningSolverType]
    names += [getattr(CliEntrypoint, action) for action in
              ("execute", "execute_raw", "launch", "clean", "list_tasks", "list_solvers", "list_seeds")]
    assert [name for name in names if not (inspect.getdoc(name) or "").strip()] == []
    # The constructor's text covers each of its parameters.
    doc = inspect.getdoc(RunningScenario.__init__)
    assert [p for p in list(inspect.signature(RunningScenario).parameters) if f":param {p}: " not in doc] == []
