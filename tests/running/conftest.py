import os
import stat
import subprocess
import sys
import textwrap

import pytest

SOLVER_SH = """\
#!/bin/sh
echo "c solving $1 seed $2"
echo "s SATISFIABLE"
printf "v 1 0"
"""

LOCAL_SUBMIT = """\
#!/bin/sh
"$1" "$6" "$7" "$8" "$9" "${10}" >"$4" 2>"$5"
"""

# The user's script: three solvers (a program path, a function, a SystemBlackBox object).
EXPERIMENT = """\
import sys
from kelvane.running import RunningScenario
from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox


def pysolver(instance, seed):
    print("c python", instance, seed)
    print("s UNSATISFIABLE")


def scenario(timestamp, submit, enforcer=None, **kwargs):
    constraints = ExecutionConstraints(enforcer or RunSolver(), s_wall_time=20)
    solvers = {
        "prog": "solver.sh",
        "fn": pysolver,
        "sbb": SystemBlackBox(["./solver.sh", SystemBlackBox.Instance, SystemBlackBox.Seed]),
    }
    return RunningScenario("inst/*.cnf", submit, constraints, solvers, seeds=[1, 2], timestamp=timestamp,
                           unbuffer=False, **kwargs)


if __name__ == "__main__":
    timestamp = {"True": True, "False": False}.get(sys.argv[2], sys.argv[2])
    scenario(timestamp, sys.argv[3]).generate_scenario(sys.argv[1])
"""


def write_exe(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IEXEC | stat.S_IXGRP | stat.S_IXOTH)
    return path


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A directory holding two instances, a solver program, submit scripts and the user script."""
    (tmp_path / "inst").mkdir()
    for name in ("a.cnf", "b.cnf"):
        (tmp_path / "inst" / name).write_text("p cnf 1 1\n1 0\n")
    write_exe(tmp_path / "solver.sh", SOLVER_SH)
    write_exe(tmp_path / "submit.sh", LOCAL_SUBMIT)
    (tmp_path / "exp.py").write_text(EXPERIMENT)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run(args, cwd, check=True, **kwargs):
    """Runs a command in a fresh process, with this interpreter first on PATH."""
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    done = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=120, **kwargs)
    if check and done.returncode != 0:
        raise AssertionError(f"{args} exited {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}")
    return done


def python(code, cwd, check=True):
    return run([sys.executable, "-c", textwrap.dedent(code)], cwd, check=check)


@pytest.fixture
def runner():
    return run


@pytest.fixture
def py():
    return python


@pytest.fixture
def exe():
    return write_exe
