"""A script that generates and submits an experiment in a fresh directory whenever it is imported
(no main guard): every job of that experiment imports it again. The first import by a load stops
with a RuntimeError, whatever path the import took, and nothing deeper runs."""
import os
import signal
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from process_scan import live_processes, run_in_own_session  # noqa: E402

# Generates a fresh experiment on each import and submits it: through the entry point's submit
# command ("command"), in this process ("here"), or only after starting itself once more as a
# program ("child"); or generates one only while its folder is missing and submits it through the
# command on every import ("fixed"). Past six imports it does nothing, so that a regression cannot
# run away.
CHAIN = """\
import os, subprocess, sys, tempfile
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario

HERE = os.path.dirname(os.path.abspath(__file__))
ROUTE = {route!r}


def solve(instance, seed):
    print("s SATISFIABLE")


with open(os.path.join(HERE, "imports"), "a") as imports:
    imports.write(__name__ + "\\n")
with open(os.path.join(HERE, "imports")) as imports:
    depth = len(imports.readlines())
if depth <= 6:
    if ROUTE == "child" and __name__ != "__main__":
        subprocess.run([sys.executable, os.path.abspath(__file__)])
    else:
        experiment = RunningScenario([os.path.join(HERE, "a.cnf")], os.path.join(HERE, "submit.sh"),
                                     ExecutionConstraints(RunSolver(), s_wall_time=60), {{"solve": solve}},
                                     seeds=[1], timestamp="kelvane", unbuffer=False)
        if ROUTE == "fixed":
            scenario = os.path.join(HERE, "scen-fixed", "scenario")
        else:
            scenario = os.path.join(tempfile.mkdtemp(prefix="scen-", dir=HERE), "scenario")
        if not os.path.exists(scenario):
            experiment.generate_scenario(scenario, log=False)
        if ROUTE in ("command", "fixed"):
            subprocess.run([os.path.join(scenario, "python_entrypoint.py"), scenario, "submit"])
        else:
            experiment._launch_tasks()
"""

# Imports the experiment script as a module: its experiment's pickle names it by its module name,
# so a job's unpickler imports it again under that name.
DRIVER = """\
if __name__ == "__main__":
    import chain_exp
"""

GUARD_ERROR = "RuntimeError: The script {script} runs its experiment when it is imported: "
GUARD_ADVICE = 'under if __name__ == "__main__":'


def processes_in(folder):
    """Live processes with an argument inside `folder`."""
    return [pid for pid, _ in live_processes(lambda arguments: any(folder.encode() in a for a in arguments))]


@pytest.fixture
def project(tmp_path, exe):
    folder = tmp_path / "project"
    folder.mkdir()
    (folder / "a.cnf").write_text("p cnf 1 1\n1 0\n")
    exe(folder / "submit.sh", '#!/bin/sh\n"$1" "$6" "$7" "$8" "$9" "${10}" >"$4" 2>"$5"\n')
    (folder / "run.py").write_text(DRIVER)
    yield folder
    left = processes_in(str(tmp_path))
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    assert left == []


# entry: the program the outer run starts; route: how each import submits; imports: the module
# names of every import of the script, in order; status: the outer run's exit status; where and
# how often the RuntimeError shows. In the "child" route the job's load succeeds, so that the job
# loads once more in its solver's process (whose import starts a child again) and then succeeds.
@pytest.mark.parametrize("pythonpath", [True, False], ids=["pythonpath", "no-pythonpath"])
@pytest.mark.parametrize("entry, route, imports, status, error_in, errors", [
    ("chain_exp.py", "command", ["__main__", "chain_exp"], 0, "submit", 1),
    ("chain_exp.py", "here", ["__main__", "chain_exp"], 1, "job", 1),
    ("chain_exp.py", "child", ["__main__", "chain_exp", "__main__", "chain_exp", "__main__"], 0, "job", 2),
    ("run.py", "command", ["chain_exp", "chain_exp"], 0, "submit", 1),
    ("run.py", "here", ["chain_exp", "chain_exp"], 1, "job", 1),
    # the guarded run.py is recorded as the creating script, but chain_exp's import builds an
    # experiment and submits: the submission's load, which imports it, refuses the building
    ("run.py", "fixed", ["chain_exp"] * 2, 0, "submit", 1),
])
def test_a_script_imported_by_its_jobs_starts_no_more_experiments(project, pythonpath, entry, route, imports,
                                                                  status, error_in, errors):
    script = project / "chain_exp.py"
    script.write_text(CHAIN.format(route=route))
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    env.pop("KELVANE_LOADING_SCRIPTS", None)
    if pythonpath:
        env["PYTHONPATH"] = str(project)
    else:
        env.pop("PYTHONPATH", None)
    returncode, out, err = run_in_own_session([sys.executable, str(project / entry)], project, env, 180)

    assert (project / "imports").read_text().split() == imports, err
    # One experiment directory, the outer run's (the script's own mkdtemp folders may stay empty).
    [scenario] = project.glob("scen-*/scenario")
    assert returncode == status, err
    error_logs = sorted(scenario.glob("logs/error/solve/*.e"))
    if error_in == "submit":
        # The submit command's load fails before any job is claimed.
        assert error_logs == []
        shown = err
    else:
        [log] = error_logs
        shown = log.read_text()
    assert shown.count("RuntimeError: ") == errors, shown
    assert shown.count(GUARD_ERROR.format(script=script.resolve())) == errors, shown
    assert GUARD_ADVICE in shown
    assert "ModuleNotFoundError" not in err + shown


# A guarded script whose import fails when asked to, and a process that loads its experiment and
# then, the load over, generates and submits another one, as an analysis script may.
GUARDED = """\
import os, sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario

if os.environ.get("FAIL_IMPORT"):
    raise ImportError("asked to fail")


def solve(instance, seed):
    print("s SATISFIABLE")


def experiment():
    return RunningScenario(["a.cnf"], "submit.sh", ExecutionConstraints(RunSolver(), s_wall_time=60),
                           {"solve": solve}, seeds=[1], timestamp="kelvane", unbuffer=False)


if __name__ == "__main__":
    experiment().generate_scenario(sys.argv[1], log=False)
"""

AFTER_LOAD = """\
import os, sys
from kelvane.abstractscenario import AbstractScenario

if __name__ == "__main__":
    sys.path.insert(0, os.getcwd())
    if sys.argv[1] == "fails":
        os.environ["FAIL_IMPORT"] = "1"
    try:
        AbstractScenario.load_from_path("first")
    except ImportError as error:
        print("load failed:", error)
    os.environ.pop("FAIL_IMPORT", None)
    print("marked:", "KELVANE_LOADING_SCRIPTS" in os.environ)
    import guarded_exp
    second = guarded_exp.experiment()
    second.generate_scenario("second", log=False)
    second._launch_tasks()
    print(open(second._output_files(0, 1, "solve")[0]).read().count("s SATISFIABLE"))
"""


@pytest.mark.parametrize("load, first_line", [("works", "marked: False"),
                                              ("fails", "load failed: asked to fail")])
def test_after_a_load_a_process_generates_and_submits_again(project, runner, load, first_line):
    (project / "guarded_exp.py").write_text(GUARDED)
    (project / "after_load.py").write_text(AFTER_LOAD)
    runner([sys.executable, "guarded_exp.py", "first"], project)
    done = runner([sys.executable, "after_load.py", load], project)
    assert done.stdout.splitlines()[0] == first_line
    assert done.stdout.splitlines()[-2:] == ["marked: False", "1"]


# The README's experiment with its main guard left out; its paths as written there or absolute.
UNGUARDED = """\
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario


def solve(instance, seed):
    print("s SATISFIABLE")


limits = ExecutionConstraints(RunSolver(), s_wall_time=60)
experiment = RunningScenario([{task!r}], {submit!r}, limits, {{"solve": solve}}, seeds=[1, 2], unbuffer=False)
experiment.generate_scenario({scenario!r})
"""


@pytest.mark.parametrize("absolute", [False, True], ids=["relative", "absolute"])
def test_a_script_without_its_guard_gets_the_documented_error_first(project, runner, absolute):
    names = {"task": "a.cnf", "submit": "submit.sh", "scenario": "scenario"}
    if absolute:
        names = {key: str(project / name) for key, name in names.items()}
    script = project / "no_guard.py"
    script.write_text(UNGUARDED.format(**names))
    runner([sys.executable, "no_guard.py"], project)
    done = runner(["kelvane-run", "scenario", "submit"], project, check=False)
    assert done.returncode == 1
    # The load refuses the script's experiment before it reads any of its paths.
    assert done.stderr.startswith(f"kelvane-run: error: The script {script} runs its experiment when it is "
                                  "imported: a RunningScenario was built while a load ")
    assert done.stderr.endswith(GUARD_ADVICE + "\n") and done.stderr.count("\n") == 1
    assert not (project / "scenario" / "logs").exists()
    # and no second experiment was made
    assert {path.name for path in project.iterdir()} - {"__pycache__"} == {"a.cnf", "submit.sh", "run.py",
                                                                         "no_guard.py", "scenario"}
