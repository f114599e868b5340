"""A small experiment: a few generated random 3-SAT instances, two solvers (Glucose41 and
Cadical, each run as a Python function), two seeds. The script generates the experiment's
directory and submits every job with a submit script that runs it on this machine.

Every job loads the experiment back and imports this script again, so everything below the
solver functions runs only when the script is the program."""
import glob
import os
import random
import stat
import subprocess
import sys
import tempfile

from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.formulas import CNF
from kelvane.running import RunningScenario

LOCAL_SUBMIT = '#!/bin/sh\n"$1" "$6" "$7" "$8" "$9" "${10}" >"$4" 2>"$5"\n'


def run_solver(solver_class, instance, seed):
    solver = solver_class()
    solver.load_cnf(str(instance))
    answer = solver.solve()
    print(f"c {solver_class.__name__} on {os.path.basename(str(instance))}, seed {seed}")
    print("s SATISFIABLE" if answer else "s UNSATISFIABLE" if answer is False else "s UNKNOWN")
    if answer:
        print("v " + " ".join(str(literal) for literal in solver.model()) + " 0")


def glucose(instance, seed):
    from kelvane.solvers.sat import Glucose41
    run_solver(Glucose41, instance, seed)


def cadical(instance, seed):
    from kelvane.solvers.sat import Cadical
    run_solver(Cadical, instance, seed)


def random_3sat(path, variables, clauses, rng):
    formula = CNF()
    for _ in range(clauses):
        chosen = rng.sample(range(1, variables + 1), 3)
        formula.add_clause([v if rng.random() < 0.5 else -v for v in chosen])
    formula.write_dimacs_file(path)


def main():
    work = tempfile.mkdtemp(prefix="kelvane-experiment-")
    os.makedirs(os.path.join(work, "instances"))
    rng = random.Random(7)
    for i, ratio in enumerate([3.5, 4.26, 5.0]):
        random_3sat(os.path.join(work, "instances", f"random-{i}.cnf"), 60, int(60 * ratio), rng)
    submit = os.path.join(work, "submit.sh")
    with open(submit, "w") as script:
        script.write(LOCAL_SUBMIT)
    os.chmod(submit, os.stat(submit).st_mode | stat.S_IEXEC)

    constraints = ExecutionConstraints(RunSolver(), s_wall_time=60)
    instances = sorted(glob.glob(os.path.join(work, "instances", "*.cnf")))
    experiment = RunningScenario(instances, submit, constraints,
                                 {"glucose": glucose, "cadical": cadical}, seeds=[1, 2], timestamp="kelvane", unbuffer=False)
    scenario_dir = os.path.join(work, "scenario")
    experiment.generate_scenario(scenario_dir)
    entrypoint = os.path.join(scenario_dir, "python_entrypoint.py")
    subprocess.run([entrypoint, scenario_dir, "submit"], check=True)
    subprocess.run([entrypoint, scenario_dir, "list", "tasks"], check=True)

    for solver in experiment.solvers:
        for index, task in enumerate(experiment.tasks):
            for seed in experiment.seeds:
                log = experiment._output_files(index, seed, solver)[0]
                with open(log) as text:
                    status = [line.split(" ", 1)[1].strip() for line in text if line.startswith("OUT/")
                              and line.split(" ", 1)[1].startswith("s ")]
                print(f"{solver:8} {os.path.basename(task):14} seed {seed}: {status[0] if status else '?'}")
    return experiment, scenario_dir


ANSWERS = ("SATISFIABLE", "UNSATISFIABLE")


def in_order(table):
    """The table of logs with its rows by instance, then by seed as a number (seed 2 before 10),
    rather than in the order in which the logs were found."""
    return table.sort_index(key=lambda labels: labels.map(int) if labels.name == "seed" else labels)


def run_table(table):
    """The table of runs, one row per instance, seed and solver, from the table of logs (a row
    per instance and seed, a column group per solver), solver by solver in the order of the
    table's groups. A run that timed out or crashed has no values at all, and must stay a row
    of its own: it counts as unsolved, and PAR-2 charges it twice the limit."""
    runs = table.stack(level=0, dropna=False).reset_index().rename(columns={"level_2": "solver"})
    position = {solver: i for i, solver in enumerate(dict.fromkeys(table.columns.get_level_values(0)))}
    return runs.sort_values("solver", key=lambda names: names.map(position), kind="stable").reset_index(drop=True)


def count_text(value):
    """A solved count as users write it: 3, or 2.5 where the seeds disagree."""
    return f"{round(value, 2):g}"


def summary(runs, limit, num_tasks):
    """Per solver, the number of instances solved (averaged over the seeds) and the PAR-2 score
    of its run times. A run is solved only when it answered SATISFIABLE or UNSATISFIABLE within
    the limit, and then PAR-2 charges its time. Any other run (another status such as "UNKNOWN",
    none, or an answer stamped past the limit, since the stamps start before runsolver) is
    unsolved: its status is missing for num_solved and its time for par_score, which charges it
    twice the limit."""
    from kelvane.running.processor import num_solved, par_score

    answered = runs["sat"].isin(ANSWERS) & (runs["wall_time_sat"] <= limit)
    scored = runs.assign(sat=runs["sat"].where(answered), time=runs["wall_time_sat"].where(answered))
    solved = num_solved(scored)
    par2 = par_score(scored, "time", 2, limit).groupby("solver", sort=False)["par_time"].mean()
    return [f"{solver:8} solved {count_text(solved.loc[solver, 'sat'])} of {num_tasks}, PAR-2 {par2[solver]:.3f} s"
            for solver in solved.index]


def results(experiment, scenario_dir):
    """The experiment's results: the table of its logs, with the solvers in the experiment's
    order, then the summary of every solver."""
    import pandas as pd
    from kelvane.running import ParsingInfo, parse_scenario

    parsing = {solver: ParsingInfo.from_template("sat") for solver in experiment.solvers}
    table = in_order(parse_scenario(scenario_dir, parsing, trim_path="name"))
    with pd.option_context("display.width", 120):
        print(table)
    for line in summary(run_table(table), experiment.constraints.s_wall_time, len(experiment.tasks)):
        print(line)


if __name__ == "__main__":
    finished = main()
    if finished:
        results(*finished)
    sys.exit(0 if finished else 1)
