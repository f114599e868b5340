"""From an executed experiment to its results, each step a fresh process: generate, submit
with a local submit script, jobs under RunSolver; then parse_scenario from another
directory, the analysis of a RunTable made from the table, and verify on the real files."""
import pickle

import pandas as pd
import pytest

from kelvane.running import processor

SOLVER = """\
#!/bin/sh
case "$1" in
  *.wcnf) echo "c weighted $2"; echo "o 9"; echo "o 7"; echo "s SATISFIABLE"; echo "v -1 2 0";;
  *) echo "s SATISFIABLE"; echo "v 1 -2 0";;
esac
"""

SCRIPT = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario


def fn(instance, seed):
    if str(instance).endswith(".wcnf"):
        print("o 0")
        print("s OPTIMUM FOUND")
    else:
        print("s SATISFIABLE")
    print("v 1 -2 0")


if __name__ == "__main__":
    timestamp = {"False": False}.get(sys.argv[2], sys.argv[2])
    constraints = ExecutionConstraints(RunSolver(), s_wall_time=20)
    RunningScenario(["inst/a.cnf", "inst/c.wcnf"], "submit.sh", constraints, {"prog": "maxsolver.sh", "fn": fn},
                    seeds=[1, 2], timestamp=timestamp, unbuffer=False).generate_scenario(sys.argv[1])
"""

PARSE = """\
import pickle, sys
from kelvane.running import ParsingInfo, parse_scenario
info = ParsingInfo.from_template("maxsat", "standard")
tables = parse_scenario(sys.argv[1], info), parse_scenario(sys.argv[1], info, trim_path=False, add_logs="full")
with open(sys.argv[2], "wb") as out:
    pickle.dump(tables, out)
"""

# (x1 or x2) and (not x2); the WCNF has the hard (x1 or x2) and the soft (x1) 4, (not x2) 3.
CNF = "p cnf 2 2\n1 2 0\n-2 0\n"
WCNF = "p wcnf 2 3 10\n10 1 2 0\n4 1 0\n3 -2 0\n"
TIME_TYPES = {"False": [], "kelvane": ["wall"], "runsolver": ["cpu", "wall"]}
# What each solver gives on each task: sat, cost, model.
RESULTS = {
    ("prog", "a.cnf"): ("SATISFIABLE", None, [1, -2]),
    ("prog", "c.wcnf"): ("SATISFIABLE", 7, [-1, 2]),
    ("fn", "a.cnf"): ("SATISFIABLE", None, [1, -2]),
    ("fn", "c.wcnf"): ("OPTIMUM", 0, [1, -2]),
}


@pytest.fixture
def executed(request, runner, workdir, exe, tmp_path):
    mode = request.param
    exe(workdir / "maxsolver.sh", SOLVER)
    (workdir / "inst" / "a.cnf").write_text(CNF)
    (workdir / "inst" / "c.wcnf").write_text(WCNF)
    (workdir / "results_exp.py").write_text(SCRIPT)
    runner(["python3", "results_exp.py", "scen", mode], workdir)
    runner([str(workdir / "scen" / "python_entrypoint.py"), str(workdir / "scen"), "submit"], workdir)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "parse.py").write_text(PARSE)
    runner(["python3", "parse.py", str(workdir / "scen"), "tables.pkl"], elsewhere)
    with open(elsewhere / "tables.pkl", "rb") as tables:
        return mode, workdir, pickle.load(tables)


@pytest.mark.parametrize("executed", ["False", "kelvane", "runsolver"], indirect=True)
def test_results_of_an_executed_experiment(executed):
    mode, workdir, (table, full) = executed
    times = TIME_TYPES[mode]
    fields = [f for tag in ("sat", "cost", "model") for f in [tag] + [f"{t}_time_{tag}" for t in times]]
    assert table.columns.tolist() == [(s, f) for s in ("prog", "fn") for f in fields]
    assert table.index.names == ["instance", "seed"]
    assert sorted(table.index) == [("a.cnf", "1"), ("a.cnf", "2"), ("c.wcnf", "1"), ("c.wcnf", "2")]
    for instance, seed in table.index:
        for solver in ("prog", "fn"):
            sat, cost, model = RESULTS[(solver, instance)]
            cell = {f: table[(solver, f)][(instance, seed)] for f in fields}
            assert cell["sat"] == sat and cell["model"] == model
            assert (cell["cost"] == cost) if cost is not None else pd.isna(cell["cost"])
            for t in times:
                assert 0 <= cell[f"{t}_time_sat"] < 20 and 0 <= cell[f"{t}_time_model"] < 20
    assert table[("fn", "sat")].dtype == object

    # The long table of runs, with the instances' files.
    runs = full.stack(level=0, dropna=False).reset_index().rename(columns={"level_2": "solver"})
    assert len(runs) == 8
    assert set(runs["logs_path"]) == {
        str(workdir / "scen" / "logs" / "output" / s / f"{t}_{seed}_{i}.o")
        for s in ("prog", "fn") for i, t in enumerate(("a.cnf", "c.wcnf")) for seed in (1, 2)}
    runs["time_cost"] = runs["wall_time_cost"] if times else 0.0

    solved = processor.num_solved(runs)
    assert solved.to_dict() == {"sat": {"prog": 2.0, "fn": 2.0}}
    best = processor.virtual_best_solver(runs)
    assert len(best) == 1 and best.index[0].endswith("/inst/c.wcnf")
    assert best["cost"].tolist() == [0] and best["solver"].tolist() == ["fn"]
    by_solver = processor.get_scores_solvers(runs)
    assert by_solver["score"].to_dict() == {"prog": 0.0, "fn": 0.5}
    penalised = processor.par_score(runs, "cost", 2, 5)
    assert sorted(penalised["par_cost"].tolist()) == [0, 0] + [10] * 6

    cnf_runs = runs[runs["instance"].str.endswith(".cnf")][["instance", "solver", "model"]].copy()
    wcnf_runs = runs[runs["instance"].str.endswith(".wcnf")][["instance", "solver", "model", "cost"]].copy()
    assert processor.verify(cnf_runs)["verified"].tolist() == [True] * 4
    assert processor.verify(wcnf_runs)["verified"].tolist() == [True] * 4
    cnf_runs["model"] = [[-1, -2]] * 4
    wcnf_runs["model"] = [[1, 2]] * 4
    assert processor.verify(cnf_runs)["verified"].tolist() == [False] * 4
    assert processor.verify(wcnf_runs)["verified"].tolist() == [False] * 4


# A solver stopped while it prints its model leaves a cut model line in one log.
CUT_SOLVER = """\
#!/bin/sh
echo "s SATISFIABLE"
case "$1" in
  *b.cnf) printf "v 1 -";;
  *) echo "v 1 0";;
esac
"""

CUT_SCRIPT = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario

if __name__ == "__main__":
    timestamp = {"False": False}.get(sys.argv[2], sys.argv[2])
    RunningScenario("inst/*.cnf", "submit.sh", ExecutionConstraints(RunSolver(), s_wall_time=20),
                    {"cut": "cutsolver.sh"}, seeds=[1], timestamp=timestamp, unbuffer=False).generate_scenario(
        sys.argv[1])
"""

PARSE_WITH_WARNINGS = """\
import pickle, sys, warnings
from kelvane.running import ParsingInfo, parse_scenario
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    table = parse_scenario(sys.argv[1], ParsingInfo.from_template("sat", "standard"), trim_path=False)
with open(sys.argv[2], "wb") as out:
    pickle.dump((table, [(w.category.__name__, str(w.message)) for w in caught]), out)
"""


@pytest.mark.parametrize("mode", ["False", "kelvane", "runsolver"])
def test_a_cut_model_line_in_one_log_of_an_executed_experiment(mode, runner, workdir, exe, tmp_path):
    exe(workdir / "cutsolver.sh", CUT_SOLVER)
    (workdir / "cut_exp.py").write_text(CUT_SCRIPT)
    runner(["python3", "cut_exp.py", "scen", mode], workdir)
    runner([str(workdir / "scen" / "python_entrypoint.py"), str(workdir / "scen"), "submit"], workdir)
    (tmp_path / "parse.py").write_text(PARSE_WITH_WARNINGS)
    runner(["python3", "parse.py", str(workdir / "scen"), "out.pkl"], tmp_path)
    with open(tmp_path / "out.pkl", "rb") as out:
        table, caught = pickle.load(out)

    tasks = [str(workdir / "inst" / name) for name in ("a.cnf", "b.cnf")]
    assert sorted(table.index) == [(tasks[0], "1"), (tasks[1], "1")]
    assert table[("cut", "sat")].tolist() == ["SATISFIABLE"] * 2
    assert table[("cut", "model")][(tasks[0], "1")] == [1]
    assert table[("cut", "model")][(tasks[1], "1")] is None
    log = workdir / "scen" / "logs" / "output" / "cut" / "b.cnf_1_1.o"
    with open(log) as text:
        number = next(n for n, line in enumerate(text, 1) if line.rstrip("\n").endswith("v 1 -"))
    assert caught == [("UserWarning", f"{log}, line {number}: unreadable model line (invalid literal for int() "
                                      "with base 10: '-'); the log is read without a model")]

    runs = table.stack(level=0).reset_index().rename(columns={"level_2": "solver"})
    assert processor.verify(runs[["instance", "solver", "model"]])["verified"].tolist() == [True, False]
