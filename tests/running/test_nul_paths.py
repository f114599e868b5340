"""Task paths of an experiment holding a NUL byte are refused as open() refuses them, not
cut short into the path of another file."""
import pytest

from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario


def test_a_task_path_with_a_nul_is_refused(tmp_path):
    task = tmp_path / "a.cnf"
    task.write_text("p cnf 1 1\n1 0\n")
    solver = tmp_path / "solver.sh"
    solver.write_text("#!/bin/sh\necho s SATISFIABLE\n")
    solver.chmod(0o755)
    constraints = ExecutionConstraints(RunSolver(), s_wall_time=20)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        RunningScenario([str(task) + "\0x"], str(solver), constraints, {"s": str(solver)})
    scenario = RunningScenario([str(task)], str(solver), constraints, {"s": str(solver)})
    assert scenario.tasks == [str(task.resolve())]
