"""The summary of examples/experiment.py on an executed experiment in which some runs time out,
or answer UNKNOWN, and on run tables made by hand."""
import contextlib
import importlib.util
import io
import re
from pathlib import Path

import numpy as np
import pandas as pd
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


# Per solver, its runs as (instance, seed, status, wall time); None is a run without a status.
# With a limit of 10 s, a run that did not answer SATISFIABLE or UNSATISFIABLE pays 20 s.
HAND_RUNS = {
    "mixed": [("i1", "1", "SATISFIABLE", 1.0), ("i1", "2", "UNKNOWN", 0.5),
              ("i2", "1", "UNSATISFIABLE", 3.0), ("i2", "2", None, np.nan)],
    "sure": [("i1", "1", "UNSATISFIABLE", 2.0), ("i1", "2", "SATISFIABLE", 4.0),
             ("i2", "1", "SATISFIABLE", 6.0), ("i2", "2", "UNSATISFIABLE", 8.0)],
    "unknown": [("i1", "1", "UNKNOWN", 0.5), ("i1", "2", "UNKNOWN", 0.5),
                ("i2", "1", None, np.nan), ("i2", "2", "UNKNOWN", 9.0)],
    "cut": [("i1", "1", None, np.nan), ("i1", "2", None, np.nan),
            ("i2", "1", "SATISFIABLE", 10.0), ("i2", "2", "ERROR", 2.0)],
    "late": [("i1", "1", "SATISFIABLE", 10.002), ("i1", "2", "SATISFIABLE", 9.5),
             ("i2", "1", "UNSATISFIABLE", 11.0), ("i2", "2", "UNSATISFIABLE", 1.0)],
}
HAND_SUMMARY = [
    # i1 and i2 are each solved by one seed of two: 1/2 + 1/2; (1 + 20 + 3 + 20) / 4.
    "mixed    solved 1 of 2, PAR-2 11.000 s",
    # (2 + 4 + 6 + 8) / 4.
    "sure     solved 2 of 2, PAR-2 5.000 s",
    "unknown  solved 0 of 2, PAR-2 20.000 s",
    # A run at the limit itself keeps its time: (20 + 20 + 10 + 20) / 4.
    "cut      solved 0.5 of 2, PAR-2 17.500 s",
    # An answer stamped past the limit is unsolved and pays 20 s: (20 + 9.5 + 20 + 1) / 4.
    "late     solved 1 of 2, PAR-2 12.625 s",
]


def test_only_answers_count_as_solved_and_pay_their_time(example):
    runs = pd.DataFrame([(instance, seed, solver, status, time) for solver, rows in HAND_RUNS.items()
                         for instance, seed, status, time in rows],
                        columns=["instance", "seed", "solver", "sat", "wall_time_sat"])
    before = runs.copy()
    assert example.summary(runs, 10, 2) == HAND_SUMMARY
    pd.testing.assert_frame_equal(runs, before)


def test_the_tables_list_seeds_as_numbers_and_solvers_in_the_tables_order(example):
    columns = pd.MultiIndex.from_tuples([("zeta", "sat"), ("zeta", "wall_time_sat"),
                                         ("alpha", "sat"), ("alpha", "wall_time_sat")])
    found = [("b.cnf", "10"), ("a.cnf", "2"), ("b.cnf", "1"), ("a.cnf", "10"), ("a.cnf", "1"), ("b.cnf", "2")]
    table = pd.DataFrame([["SATISFIABLE", 1.0, "UNKNOWN", 2.0]] * len(found), columns=columns,
                         index=pd.MultiIndex.from_tuples(found, names=["instance", "seed"]))
    ordered = example.in_order(table)
    assert list(ordered.index) == [("a.cnf", "1"), ("a.cnf", "2"), ("a.cnf", "10"),
                                   ("b.cnf", "1"), ("b.cnf", "2"), ("b.cnf", "10")]
    assert list(ordered.columns) == list(columns)
    runs = example.run_table(ordered)
    assert list(zip(runs["solver"], runs["instance"], runs["seed"])) == [
        (solver, instance, seed) for solver in ("zeta", "alpha") for instance, seed in ordered.index]
    assert [line.split()[0] for line in example.summary(runs, 5, 2)] == ["zeta", "alpha"]


# Answers UNKNOWN with seed 2; the other solver always answers.
UNSURE = """\
#!/bin/sh
if [ "$2" = 2 ]; then echo "s UNKNOWN"; else echo "s SATISFIABLE"; fi
"""
SURE = """\
#!/bin/sh
echo "s UNSATISFIABLE"
"""

ORDER_SCRIPT = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario

if __name__ == "__main__":
    constraints = ExecutionConstraints(RunSolver(), s_wall_time=5)
    RunningScenario(["inst/a.cnf"], "submit.sh", constraints, {"zeta": "unsure.sh", "alpha": "sure.sh"},
                    seeds=[10, 2, 1], timestamp="kelvane", unbuffer=False).generate_scenario(sys.argv[1])
"""


def test_results_of_an_experiment_whose_runs_answer_unknown(example, runner, workdir, exe):
    from kelvane.abstractscenario import AbstractScenario

    exe(workdir / "unsure.sh", UNSURE)
    exe(workdir / "sure.sh", SURE)
    (workdir / "order_exp.py").write_text(ORDER_SCRIPT)
    runner(["python3", "order_exp.py", "scen"], workdir)
    runner(["kelvane-run", str(workdir / "scen"), "submit"], workdir)
    experiment = AbstractScenario.load_from_path(str(workdir / "scen"))
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        example.results(experiment, str(workdir / "scen"))
    lines = printed.getvalue().splitlines()
    assert lines[0].split() == ["zeta", "alpha"]
    rows = [r"a\.cnf\s+1\s+SATISFIABLE", r"2\s+UNKNOWN", r"10\s+SATISFIABLE"]
    for line, row in zip(lines[3:6], rows):
        assert re.fullmatch(row + r"\s+[\d.]+\s+UNSATISFIABLE\s+[\d.]+", line.strip()), lines
    zeta, alpha = lines[6:]
    # Two seeds of three answered; the UNKNOWN run pays 2 * 5 s.
    head, par2 = zeta.split(", PAR-2 ")
    assert head == "zeta     solved 0.67 of 1" and 10 / 3 < float(par2[:-2]) < 10 / 3 + 1
    assert alpha.startswith("alpha    solved 1 of 1, PAR-2 ")
