"""Tuning scripts without a main guard: a script that builds a configurator scenario, generates it
and calls its wrapper once whenever it is imported. Every evaluation loads the scenario and
imports the script again; the first load that would start one more campaign stops with the
RuntimeError that names the module whose top-level code made the call, and nothing deeper runs."""
import json
import os
import signal
import sys

import pytest
from configurator_helpers import processes_mentioning
from process_scan import run_in_own_session

# Records each import, then (up to six imports, so that a regression cannot run away) runs one
# campaign: into a fresh folder, into a fixed folder made only when missing, or from the top level
# of a helper module that it imports.
SCRIPT = """\
import json, os, subprocess, sys, tempfile
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.tuning import Int, ac
from kelvane.tuning.configurators import SMACScenario

HERE = os.path.dirname(os.path.abspath(__file__))
ROUTE = {route!r}


@ac
def target(instance, seed, x: Int(0, 5) = 1):
    print("cost", x, flush=True)


def record(name):
    with open(os.path.join(HERE, "imports"), "a") as imports:
        imports.write(name + "\\n")
    with open(os.path.join(HERE, "imports")) as imports:
        return len(imports.readlines())


def campaign(folder):
    if not os.path.exists(folder):
        SMACScenario(target, ExecutionConstraints(RunSolver(), s_wall_time=60), "quality", data_kwarg="instance",
                     seed_kwarg="seed", input_data=["i1"], quality_regex=r"cost (\\S+)").generate_scenario(folder,
                                                                                                      log=False)
    done = subprocess.run([os.path.join(folder, "wrapper.sh"), "i1", "0", "10", "2147483647", "7", "-_0_0__x", "3"],
                          capture_output=True, text=True, timeout=120)
    with open(os.path.join(HERE, "evaluations"), "a") as evaluations:
        evaluations.write(json.dumps([done.stdout, done.stderr]) + "\\n")


def fresh():
    return os.path.join(tempfile.mkdtemp(prefix="scen-", dir=HERE), "scenario")


if record(__name__) <= 6:
    if ROUTE == "fresh":
        campaign(fresh())
    elif ROUTE == "fixed":
        campaign(os.path.join(HERE, "scen-fixed", "scenario"))
    else:
        import tune_helper
"""

HELPER = """\
import tune_chain

if tune_chain.record(__name__) <= 6:
    tune_chain.campaign(tune_chain.fresh())
"""

# Imports the tuning script as a module: the scenario's pickle names its entry point by that
# module's name, so each evaluation's unpickler imports it again.
DRIVER = """\
if __name__ == "__main__":
    import tune_chain
"""

GUARD_ERROR = "RuntimeError: The script {script} runs its experiment when it is imported: "
RESULT = "Result of this algorithm run: "


@pytest.fixture
def project(tmp_path):
    folder = tmp_path / "project"
    folder.mkdir()
    (folder / "run.py").write_text(DRIVER)
    (folder / "tune_helper.py").write_text(HELPER)
    yield folder
    left = processes_mentioning(str(tmp_path))
    for pid, _ in left:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass
    assert left == []


# entry: the program the user runs; route: how each import runs its campaign; imports: the
# module names of every import, in order; statuses: the result of each wrapper call, in the order
# they end (a nested call ends first), None where the wrapper's own load was refused, so that it
# printed the refusal and no result line; culprit: the file the refusal names.
@pytest.mark.parametrize("pythonpath", [True, False], ids=["pythonpath", "no-pythonpath"])
@pytest.mark.parametrize("entry, route, imports, statuses, culprit", [
    # the evaluation's load imports the script, which would generate one more scenario
    ("tune_chain.py", "fresh", ["__main__", "tune_chain"], [None], "tune_chain.py"),
    ("run.py", "fresh", ["tune_chain", "tune_chain"], [None], "tune_chain.py"),
    # the scenario exists: the loads of the wrapper and of its inner run import the script, which
    # calls the wrapper once more, whose load is refused
    ("tune_chain.py", "fixed", ["__main__", "tune_chain", "tune_chain"], [None, None, "SUCCESS"], "tune_chain.py"),
    ("run.py", "fixed", ["tune_chain"] * 3, [None, None, "SUCCESS"], "tune_chain.py"),
    # a helper imported by the script generates at its own top level: the helper is named
    ("run.py", "helper", ["tune_chain", "tune_helper", "tune_chain", "tune_helper"], [None], "tune_helper.py"),
])
def test_a_tuning_script_imported_by_its_evaluations_starts_no_more_campaigns(project, pythonpath, entry, route,
                                                                             imports, statuses, culprit):
    (project / "tune_chain.py").write_text(SCRIPT.format(route=route))
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    env.pop("KELVANE_LOADING_SCRIPTS", None)
    if pythonpath:
        env["PYTHONPATH"] = str(project)
    else:
        env.pop("PYTHONPATH", None)
    returncode, out, err = run_in_own_session([sys.executable, str(project / entry)], project, env, 240)
    assert returncode == 0, err

    assert (project / "imports").read_text().split() == imports, err
    # One scenario directory, the user's (the script's own mkdtemp folders may stay empty).
    assert len(list(project.glob("scen-*/scenario/python_entrypoint.py"))) == 1
    evaluations = [json.loads(line) for line in (project / "evaluations").read_text().splitlines()]
    found = [[line[len(RESULT):].split(",")[0] for line in stdout.splitlines() if line.startswith(RESULT)]
             for stdout, _ in evaluations]
    assert found == [[status] if status else [] for status in statuses], evaluations
    for (stdout, stderr), status in zip(evaluations, statuses):
        shown = stdout + stderr
        if status is None:
            assert shown.count("RuntimeError: ") == 1, shown
            assert GUARD_ERROR.format(script=(project / culprit).resolve()) in shown, shown
            assert 'under if __name__ == "__main__":' in shown
        else:
            assert "RuntimeError" not in shown
        assert "ModuleNotFoundError" not in shown
