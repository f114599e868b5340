"""Experiment results: parse_scenario and the run-table analysis against straightforward peers.

Log table: generated job logs (s/o/v lines under runsolver time stamps, with the job
header and end marker) of tasks x 2 solvers x 3 seeds, read by parse_scenario and by a
straightforward reader (a glob per task, a pure-Python `re` loop per log, a DataFrame
from dict rows). Prints both times, their ratio and the peak Python heap of each
(tracemalloc, in a separate untimed run), and checks that the tables are equal.

Analysis: a RunTable of instances x 2 solvers x 5 seeds, each analysis function against
the plain loops of tests/running/literal_analysis.py (a boolean mask per group, one
DataFrame.append per result row): times, ratio, equal results.

    python bench/results.py          # 2*10^3 tasks; 2*10^4 runs
    python bench/results.py --full   # 10^4 tasks (6*10^4 logs); 10^5 runs
"""

import argparse
import gc
import os
import random
import re
import shutil
import sys
import tempfile
import time
import tracemalloc
import warnings
from pathlib import Path

import pandas as pd

from kelvane.running import ParsingInfo, processor

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "running"))
import literal_analysis  # noqa: E402

SOLVERS = ("S1", "S2")
SEEDS = (1, 2, 3)
TAGS = ("sat", "cost", "model")
FIELDS = [field for tag in TAGS for field in (tag, f"cpu_time_{tag}", f"wall_time_{tag}")]


class Experiment:
    """The loaded experiment as parse_scenario reads it."""

    def __init__(self, tasks, logs):
        self.tasks, self.logs, self.timestamp = tasks, logs, "runsolver"
        self.solvers = dict.fromkeys(SOLVERS)

    def _get_time_types(self):
        return ["cpu", "wall"]


class Loaded:
    experiment = None

    @staticmethod
    def load_from_path(path):
        return Loaded.experiment


def write_logs(root, tasks):
    rng = random.Random(1)
    output = Path(root) / "logs" / "output"
    for solver in SOLVERS:
        (output / solver).mkdir(parents=True)
    for index, task in enumerate(tasks):
        for seed in SEEDS:
            for solver in SOLVERS:
                cost = rng.randint(10, 500)
                lines = ["c starting", f"o {cost + 50}", f"o {cost}", "s OPTIMUM FOUND",
                         "v " + " ".join(str(v if rng.random() < 0.5 else -v) for v in range(1, 21)) + " 0"]
                stamped = [f"{0.01 * (k + 1):.3f}/{0.02 * (k + 1):.3f}\t{line}" for k, line in enumerate(lines)]
                header = [f"c ____KELVANE_TASK____: {task}", f"c ____KELVANE_SOLVER____: {solver}",
                          "c ____KELVANE_SLOTS____: 1", f"c ____KELVANE_SEED____: {seed}", "c STARTING TIME 0 "]
                name = f"{Path(task).name[:30]}_{seed}_{index}.o"
                (output / solver / name).write_text("\n".join(header + stamped + ["", "c KELVANE END "]) + "\n")


STAMP = re.compile(r"^(\d+\.\d+)/(\d+\.\d+)\s*(.*)$")
SAT = re.compile(r"^s\s+([A-Za-z]+)")
COST = re.compile(r"^o\s+(\d+)")


def read_log(path):
    values = dict.fromkeys(FIELDS)
    with open(path) as lines:
        for line in lines:
            stamp = STAMP.match(line)
            if stamp is None:
                continue
            cpu, wall, text = float(stamp.group(1)), float(stamp.group(2)), stamp.group(3)
            found = {}
            match = SAT.search(text)
            if match:
                found["sat"] = match.group(1)
            match = COST.search(text)
            if match:
                found["cost"] = int(match.group(1))
            if text.startswith("v "):
                literals = [int(word) for word in text.split()[1:]]
                found["model"] = literals[:literals.index(0)] if 0 in literals else literals
            for tag, value in found.items():
                values[tag], values[f"cpu_time_{tag}"], values[f"wall_time_{tag}"] = value, cpu, wall
    return values


def plain_table(experiment):
    output = Path(experiment.logs) / "output"
    common = os.path.commonprefix(experiment.tasks)
    rows = {}
    for index, task in enumerate(experiment.tasks):
        instance = os.path.relpath(task, common)
        for log in output.glob(f"*/*_*_{index}.o"):
            row = rows.setdefault((instance, log.stem.split("_")[-2]), {})
            for field, value in read_log(log).items():
                row[(log.parent.name, field)] = value
    columns = pd.MultiIndex.from_tuples([(solver, field) for solver in SOLVERS for field in FIELDS])
    index = pd.MultiIndex.from_tuples(list(rows), names=["instance", "seed"])
    return pd.DataFrame(list(rows.values()), index=index, columns=columns)


def ours(experiment):
    return processor.parse_scenario("scenario", ParsingInfo.from_template("maxsat", "standard"))


def timed(fn, *args, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def peak_heap(fn, *args):
    gc.collect()
    tracemalloc.start()
    fn(*args)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak / 2**20


def bench_log_table(task_count):
    root = tempfile.mkdtemp(prefix="kelvane-results-")
    try:
        tasks = [str(Path(root) / "inst" / f"case-{k:05d}.cnf") for k in range(task_count)]
        write_logs(root, tasks)
        Loaded.experiment = experiment = Experiment(tasks, str(Path(root) / "logs"))
        processor.RunningScenario = Loaded
        logs = task_count * len(SOLVERS) * len(SEEDS)
        our_time, table = timed(ours, experiment, repeat=3)
        plain_time, expected = timed(plain_table, experiment)
        pd.testing.assert_frame_equal(table, expected)
        our_heap, plain_heap = peak_heap(ours, experiment), peak_heap(plain_table, experiment)
        print(f"parse_scenario, {task_count} tasks x {len(SOLVERS)} solvers x {len(SEEDS)} seeds ({logs} logs): "
              f"{our_time:.2f} s vs {plain_time:.2f} s plain, ratio {plain_time / our_time:.1f}x; "
              f"peak heap {our_heap:.1f} MiB vs {plain_heap:.1f} MiB; tables equal")
    finally:
        shutil.rmtree(root)


def run_table(instances, seeds=5):
    rng = random.Random(2)
    rows = []
    for i in range(instances):
        for solver in SOLVERS:
            for seed in range(seeds):
                failed = rng.random() < 0.2
                rows.append({"instance": f"inst-{i}", "solver": solver, "seed": seed,
                             "sat": None if failed else "OPTIMUM",
                             "cost": None if failed else rng.randint(0, 40),
                             "time_cost": float("nan") if failed else rng.randint(1, 100) / 4,
                             "time": float("nan") if failed else rng.uniform(0, 400)})
    rng.shuffle(rows)
    df = pd.DataFrame(rows)
    df["cost"] = pd.Series([row["cost"] for row in rows], dtype=object)
    return df


ANALYSIS = [
    ("num_solved", ()),
    ("par_score", ("time", 2, 300)),
    ("virtual_best_solver", ()),
    ("get_scores", ()),
    ("get_scores_solvers", ()),
]


def bench_analysis(instances):
    df = run_table(instances)
    print(f"analysis on a RunTable of {len(df)} runs ({instances} instances x {len(SOLVERS)} solvers x 5 seeds):")
    for name, args in ANALYSIS:
        our_time, result = timed(getattr(processor, name), df, *args, repeat=3)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            plain_time, expected = timed(getattr(literal_analysis, name), df, *args)
        if name != "par_score":
            expected = literal_analysis.as_inferred(expected)
        pd.testing.assert_frame_equal(result, expected)
        print(f"  {name}: {our_time * 1000:.1f} ms vs {plain_time:.2f} s plain loops, "
              f"ratio {plain_time / our_time:.0f}x; equal")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="10^4 tasks and 10^5 runs")
    parser.add_argument("--tasks", type=int, help="tasks of the log table")
    parser.add_argument("--instances", type=int, help="instances of the RunTable")
    args = parser.parse_args()
    bench_log_table(args.tasks or (10**4 if args.full else 2 * 10**3))
    bench_analysis(args.instances or (10**4 if args.full else 2 * 10**3))


if __name__ == "__main__":
    main()
