"""The summary of examples/experiment.py on an executed experiment in which some runs time out."""
import importlib.util
from pathlib import Path

import pytest

from kelvane.running import ParsingInfo, parse_scenario

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "experiment.py"

# Answers at once, except with seed 2, where it outlives the time limit.
SLEEPER = """\
#!/bin/sh
[ "$2" = 2 ] && sleep 30
echo "s SATISFIABLE"
"""

SCRIPT = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario

if __name__ == "__main__":
    constraints = ExecutionConstraints(RunSolver(), s_wall_time=2)
    RunningScenario(["inst/a.cnf", "inst/b.cnf"], "submit.sh", constraints, {"sleeper": "sleeper.sh"},
                    seeds=[1, 2], timestamp="kelvane", unbuffer=False).generate_scenario(sys.argv[1])
"""


@pytest.fixture(scope="module")
def example():
    location = importlib.util.spec_from_file_location("kelvane_experiment_example", EXAMPLE)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


def test_runs_that_time_out_count_as_unsolved_and_pay_twice_the_limit(example, runner, workdir, exe):
    exe(workdir / "sleeper.sh", SLEEPER)
    (workdir / "timeout_exp.py").write_text(SCRIPT)
    runner(["python3", "timeout_exp.py", "scen"], workdir)
    runner(["kelvane-run", str(workdir / "scen"), "submit"], workdir)
    table = parse_scenario(str(workdir / "scen"), ParsingInfo.from_template("sat"), trim_path="name")
    runs = example.run_table(table)
    assert sorted(zip(runs["instance"], runs["seed"], runs["sat"].fillna("-"))) == [
        ("a.cnf", "1", "SATISFIABLE"), ("a.cnf", "2", "-"), ("b.cnf", "1", "SATISFIABLE"), ("b.cnf", "2", "-")]
    [line] = example.summary(runs, 2, 2)
    head, par2 = line.split(", PAR-2 ")
    assert head == "sleeper  solved 1 of 2"
    # Two runs of a few hundredths of a second and two that pay 2 * 2 s.
    assert par2.endswith(" s") and 2.0 < float(par2[:-2]) < 2.5


@pytest.mark.parametrize("value, text", [(3.0, "3"), (0.0, "0"), (2.5, "2.5"), (1.5, "1.5"), (2 / 3, "0.67"),
                                         (12.0, "12")])
def test_solved_counts_are_written_as_users_write_them(example, value, text):
    assert example.count_text(value) == text
