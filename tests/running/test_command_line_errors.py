"""A user's mistake on the experiment command line is one line "PROGRAM: error: ..." with exit
status 1 and no traceback; a fault inside the library keeps its traceback."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest


def no_scenario_files(workdir, scen):
    bare = workdir / "bare"
    bare.mkdir()
    shutil.copy(scen / "python_entrypoint.py", bare)


def no_submit_permission(workdir, scen):
    (workdir / "submit.sh").chmod(0o644)


def truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def logs_in_the_way(workdir, scen):
    (scen / "logs").write_text("not a directory")


# setup(workdir, scen) or None, the command after the program, the line after "kelvane-run: error: "
# ({workdir} and {scen} filled in), whether it is only the line's beginning.
MISTAKES = {
    "no such task": (None, ["{scen}", "submit", "--tasks", "nothing"], "Task nothing not in set of tasks", False),
    "ambiguous task": (None, ["{scen}", "clean", "--tasks", ".cnf"],
                       "Ambiguous task .cnf. Ambiguous between: ['{workdir}/inst/a.cnf', '{workdir}/inst/b.cnf']",
                       False),
    "task name not UTF-8": (None, ["{scen}", "submit", "--tasks", os.fsdecode(b"x\xff")],
                            "Task x\\udcff not in set of tasks", False),
    "no such seed": (None, ["{scen}", "submit", "--seeds", "1,7"],
                     "Seed 7 not found in the list of seeds [1, 2]", False),
    "no such solver": (None, ["{scen}", "clean", "--solvers", "nope"], "Solver nope was not found in this scenario",
                       False),
    "clean without logs": (None, ["{scen}", "clean"], "no logs to clean: {scen}/logs does not exist", False),
    "execute": (None, ["{scen}", "execute", "inst/a.cnf", "1", "nope"], "the experiment has no solver 'nope'", False),
    "execute-raw": (None, ["{scen}", "execute-raw", "inst/a.cnf", "1", "nope"],
                    "the experiment has no solver 'nope'", False),
    "missing directory": (None, ["nowhere", "list", "tasks"], "nowhere is not a directory", False),
    "a file": (None, ["exp.py", "list", "tasks"], "exp.py is not a directory", False),
    "no scenario": (None, ["inst", "list", "tasks"], "{workdir}/inst holds no scenario: python_entrypoint.py not found",
                    False),
    "no description": (no_scenario_files, ["bare", "list", "tasks"],
                       "{workdir}/bare holds no scenario: abstract_scenario.json not found", False),
    "no pickle": (lambda workdir, scen: (scen / "abstract_scenario.pkl").unlink(), ["{scen}", "list", "tasks"],
                  "{scen} holds no scenario: abstract_scenario.pkl not found", False),
    "empty pickle": (lambda workdir, scen: (scen / "abstract_scenario.pkl").write_bytes(b""),
                     ["{scen}", "list", "tasks"], "{scen} holds no scenario: abstract_scenario.pkl is empty", False),
    "truncated pickle": (lambda workdir, scen: truncate(scen / "abstract_scenario.pkl"), ["{scen}", "submit"],
                         "{scen} holds no scenario: abstract_scenario.pkl is damaged (pickle data was truncated)",
                         False),
    "empty description": (lambda workdir, scen: (scen / "abstract_scenario.json").write_text(""),
                          ["{scen}", "list", "tasks"], "{scen} holds no scenario: abstract_scenario.json is empty",
                          False),
    "truncated description": (lambda workdir, scen: truncate(scen / "abstract_scenario.json"),
                              ["{scen}", "list", "tasks"],
                              "{scen} holds no scenario: abstract_scenario.json is damaged (", True),
    "description without a script": (lambda workdir, scen: (scen / "abstract_scenario.json").write_text("{}"),
                                     ["{scen}", "list", "tasks"],
                                     "{scen} holds no scenario: abstract_scenario.json names no module_path", False),
    "script gone": (lambda workdir, scen: (workdir / "exp.py").unlink(), ["{scen}", "list", "tasks"],
                    "Cannot import the script that created the scenario: {workdir}/exp.py not found", False),
    "submit script cannot start": (no_submit_permission, ["{scen}", "submit"],
                                   "the submit script {workdir}/submit.sh cannot be started: Permission denied", False),
    "logs cannot be written": (logs_in_the_way, ["{scen}", "submit"], "the logs cannot be written: ", True),
}


@pytest.fixture
def scen(runner, workdir):
    runner(["python3", "exp.py", "scen", "kelvane", "submit.sh"], workdir)
    return workdir / "scen"


@pytest.mark.parametrize("mistake", MISTAKES)
def test_a_mistake_is_one_line(runner, workdir, scen, mistake):
    setup, arguments, line, prefix = MISTAKES[mistake]
    if setup:
        setup(workdir, scen)
    done = runner(["kelvane-run", *(a.format(scen=scen) for a in arguments)], workdir, check=False)
    expected = "kelvane-run: error: " + line.format(workdir=workdir, scen=scen)
    assert done.returncode == 1, done.stderr
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.startswith(expected) if prefix else done.stderr == expected + "\n"
    # Nothing was submitted: no job log was claimed.
    assert not (scen / "logs").is_dir() or not list((scen / "logs").rglob("*.o"))


def test_a_working_directory_that_is_gone(runner, workdir):
    (workdir / "wd").mkdir()
    (workdir / "make_wd.py").write_text('from exp import scenario\n'
                                        'if __name__ == "__main__":\n'
                                        '    scenario("kelvane", "submit.sh", working_dir="wd").generate_scenario("scen")\n')
    runner(["python3", "make_wd.py"], workdir)
    (workdir / "wd").rmdir()
    done = runner(["kelvane-run", "scen", "list", "tasks"], workdir, check=False)
    assert (done.returncode, done.stderr) == (
        1, f"kelvane-run: error: the experiment's working directory {workdir}/wd cannot be entered: No such file or "
           "directory\n")


@pytest.mark.parametrize("program", ["kelvane-run", "python_entrypoint.py"])
@pytest.mark.parametrize("command", [["{scen}", "list", "seeds"], ["{scen}", "submit"], ["{scen}", "clean"],
                                     ["{scen}", "execute", "inst/a.cnf", "1", "prog"], ["scen", "list", "tasks"]])
def test_a_current_directory_that_is_gone(runner, workdir, scen, program, command):
    # The command starts in a directory removed under it, as after `mkdir gone && cd gone && rmdir ../gone`.
    (workdir / "gone").mkdir()
    start = "kelvane-run" if program == "kelvane-run" else str(scen / "python_entrypoint.py")
    arguments = [argument.format(scen=scen) for argument in command]
    done = runner(["sh", "-c", 'cd gone && rmdir ../gone && exec "$@"', "sh", start, *arguments], workdir,
                  check=False)
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", f"{program}: error: the current working directory is gone: change to an existing directory and run "
               "again\n")
    assert not (scen / "logs").exists()


def test_a_help_request_needs_no_current_directory(runner, workdir):
    done = runner(["sh", "-c", 'mkdir gone && cd gone && rmdir ../gone && exec kelvane-run --help'], workdir,
                  check=False)
    assert (done.returncode, done.stderr) == (0, "") and "Solver executer wrapper" in done.stdout


def test_the_directory_script_names_itself(runner, workdir, scen):
    done = runner([str(scen / "python_entrypoint.py"), str(scen), "submit", "--tasks", "nothing"], workdir,
                  check=False)
    assert (done.returncode, done.stderr) == (1, "python_entrypoint.py: error: Task nothing not in set of tasks\n")
    done = runner(["python3", "-m", "kelvane.running.runner", str(scen), "submit", "--seeds", "9"], workdir,
                  check=False)
    assert (done.returncode, done.stderr) == (1, "kelvane-run: error: Seed 9 not found in the list of seeds [1, 2]\n")


# The directory's own script takes the scenario directory as its first argument as kelvane-run does:
# one left out or naming no directory is the same one line, under the script's name.
@pytest.mark.parametrize("arguments, named", [(["list", "seeds"], "list"), (["nowhere", "list", "tasks"], "nowhere"),
                                              (["exp.py", "submit"], "exp.py")])
def test_the_directory_script_without_a_scenario_directory(runner, workdir, scen, arguments, named):
    done = runner([str(scen / "python_entrypoint.py"), *arguments], workdir, check=False)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"python_entrypoint.py: error: {named} is not a "
                                                                  "directory\n")
    assert not (scen / "logs").exists()


# The library's own faults, here planted into a method, are no user's mistake: even an error of
# the same type and text as one keeps its traceback.
FAULT = """\
import sys
from kelvane.running import RunningScenario
from kelvane.running.runner import running_cli_entrypoint

def fault(self, tasks=None):
    raise {error}

RunningScenario._check_tasks = fault
sys.argv = ["kelvane-run", sys.argv[1], "submit"]
running_cli_entrypoint()
"""


@pytest.mark.parametrize("error", ["ZeroDivisionError('planted')", "IndexError('Task x not in set of tasks')"])
def test_a_fault_of_the_library_keeps_its_traceback(runner, workdir, scen, error):
    (workdir / "fault.py").write_text(FAULT.format(error=error))
    done = runner([sys.executable, "fault.py", str(scen)], workdir, check=False)
    assert done.returncode == 1
    assert done.stderr.startswith("Traceback (most recent call last):") and "kelvane-run: error" not in done.stderr
    assert done.stderr.endswith(error.replace("('", ": ").replace("')", "") + "\n")


def test_python_callers_get_the_exceptions(workdir, scen, py):
    done = py(f"""
        from kelvane.abstractscenario import AbstractScenario
        experiment = AbstractScenario.load_from_path({str(scen)!r})
        for call in (lambda: experiment._check_tasks(["nothing"]), lambda: experiment._clean_output()):
            try:
                call()
            except Exception as error:
                print(type(error).__name__, error)
        """, workdir)
    assert done.stdout.splitlines() == [
        "IndexError Task nothing not in set of tasks",
        f"FileNotFoundError [Errno 2] No such file or directory: '{scen}/logs'",
    ]


@pytest.mark.parametrize("program", ["kelvane-run", "python_entrypoint.py"])
@pytest.mark.parametrize("command", [["list", "seeds"], ["list", "tasks"], ["execute", "inst/a.cnf", "1", "prog"],
                                     ["execute-raw", "inst/a.cnf", "1", "fn"]])
def test_a_closed_output_ends_quietly(runner, workdir, scen, program, command):
    # As `kelvane-run DIR list seeds | true`: the reader is gone before anything is written.
    read_end, write_end = os.pipe()
    os.close(read_end)
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    start = ["kelvane-run"] if program == "kelvane-run" else [str(scen / "python_entrypoint.py")]
    try:
        done = subprocess.run([*start, str(scen), *command], cwd=workdir, env=env, stdout=write_end,
                              stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stderr) == (141, "")
