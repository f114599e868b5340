"""LinearMaxSat on Cadical against PySAT's LSU and RC2 on the corpus WCNF files, in one run.

Every time is wall seconds from a formula in memory to the optimum, encoding included, taken
inside the process that solves (no interpreter start-up, no parsing). LinearMaxSat and LSU run
in this process, each stopped by its own interruption at the limit. LSU (PySAT's linear search,
on its default Glucose 4) takes unweighted files only. RC2 cannot be interrupted, so it runs in
a child process per file that times itself and is killed at the limit. The pinned PySAT has no
CaDiCaL 1.5.3, so the column "LSU-cd" runs LSU on Cadical153 of python-sat 1.9.dev24 (the same
CaDiCaL as ours) in a child process of build/bench-peer/, a virtual environment made on first use.
The corpus is found at ../shared/corpus beside the repository (or at --corpus).

    python bench/maxsat.py                  # every WCNF file, 60 s limit per solver and file
    python bench/maxsat.py --unweighted     # the files LSU takes
    python bench/maxsat.py --why            # and where LinearMaxSat's time goes on them
    python bench/maxsat.py --only satellite --repeat 5 --no-lsu-cd   # one file, median of 5 runs
    python bench/maxsat.py --huge --no-lsu-cd  # the files whose soft weights sum past 2**55

On the files whose soft weights sum past 2**55 PBLib's default encoding refuses the bound (its
weight counter would number more than 2**31 - 1 variables), and LinearMaxSat bounds a binary sum
of the weights instead: --huge puts those files beside RC2 alone (LSU takes no weights).
"""
import argparse
import contextlib
import csv
import functools
import io
import json
import lzma
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import pysat.solvers  # noqa: F401  (this PySAT needs its solvers loaded before pysat.formula)
from pysat.examples.lsu import LSU
from pysat.formula import WCNF as PySATWCNF

import kelvane.applications.linear as linear
from kelvane.applications.linear import LinearMaxSat
from kelvane.encoders.pb import IncrementalEncoder
from kelvane.solvers.sat import Cadical
from kelvane.solvers.sat.solverbinder import load_wcnf

from peer import peer_python

ROOT = pathlib.Path(__file__).resolve().parents[1]

# A peer run in a child process: reads (hard, soft) as JSON, prints [seconds, cost].
CHILD_HEAD = r"""
import json, sys, time
import pysat.solvers
from pysat.formula import WCNF
"""
CHILD_FORMULA = r"""hard, soft = json.load(sys.stdin)
formula = WCNF()
for clause in hard:
    formula.append(clause)
for weight, clause in soft:
    formula.append(clause, weight=weight)
start = time.perf_counter()
"""

RC2_CHILD = CHILD_HEAD + r"""from pysat.examples.rc2 import RC2
""" + CHILD_FORMULA + r"""with RC2(formula) as rc2:
    model = rc2.compute()
    print(json.dumps([time.perf_counter() - start, rc2.cost if model is not None else None]))
"""


# Soft weights summing past this are what --huge selects.
HUGE_SUM = 2**55


LSU_CD_CHILD = CHILD_HEAD + r"""from pysat.examples.lsu import LSU
""" + CHILD_FORMULA + r"""lsu = LSU(formula, solver="cadical153")
found = lsu.solve()
print(json.dumps([time.perf_counter() - start, lsu.cost if found else None]))
"""



def peer_formula(formula):
    peer = PySATWCNF()
    for clause in formula.hard_clauses:
        peer.append(list(clause))
    for weight, clause in formula.soft_clauses:
        peer.append(list(clause), weight=weight)
    return peer


def run_linear(path, limit, solver_class=Cadical, repeat=1):
    """(seconds, cost), the median of `repeat` runs, or (None, reason) when stopped or failed."""
    times = []
    for _ in range(repeat):
        formula = load_wcnf(str(path))
        start = time.perf_counter()
        try:
            with contextlib.redirect_stdout(io.StringIO()) as out:
                cost = LinearMaxSat(formula, solver_class(), verbose=False).solve(timeout=limit)
        except (MemoryError, ValueError, TypeError) as error:
            return None, type(error).__name__
        if "s UNKNOWN" in out.getvalue().splitlines():
            return None, "limit"
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2], cost


def run_lsu(formula, limit):
    start = time.perf_counter()
    lsu = LSU(peer_formula(formula), expect_interrupt=True)
    timer = threading.Timer(limit, lsu.interrupt)
    timer.start()
    try:
        found = lsu.solve()
        seconds = time.perf_counter() - start
    finally:
        timer.cancel()
    # LSU's solver sees the interruption only at a restart, so it may finish past the limit.
    stopped = lsu.oracle.get_status() is None or seconds > limit
    cost = lsu.cost if found else None
    lsu.delete()
    return (None, "limit") if stopped else (seconds, cost)


def run_child(python, script, formula, limit):
    """(seconds, cost) as the child times itself, or (None, reason)."""
    payload = json.dumps([[list(c) for c in formula.hard_clauses], [[w, list(c)] for w, c in formula.soft_clauses]])
    try:
        done = subprocess.run([python, "-c", script], input=payload, capture_output=True, text=True,
                              timeout=limit + 10)
    except subprocess.TimeoutExpired:
        return None, "limit"
    if done.returncode != 0:
        return None, "error"
    seconds, cost = json.loads(done.stdout)
    return (seconds, cost) if seconds <= limit else (None, "limit")


class Measured:
    """Times spent in the encoder and in the solver's solve, for --why."""

    def __init__(self):
        self.encoder = self.solver = 0.0
        self.rounds = 0

    def encoder_class(self, **keywords):
        measured = self

        class Timed(IncrementalEncoder):
            def get_init_clauses(self):
                start = time.perf_counter()
                try:
                    return super().get_init_clauses()
                finally:
                    measured.encoder += time.perf_counter() - start

            def extend(self, bound):
                start = time.perf_counter()
                try:
                    return super().extend(bound)
                finally:
                    measured.encoder += time.perf_counter() - start

        return functools.partial(Timed, **keywords)

    def solver_class(self):
        measured = self

        class Timed(Cadical):
            def solve(self, assumptions=None):
                start = time.perf_counter()
                try:
                    return super().solve(assumptions)
                finally:
                    measured.solver += time.perf_counter() - start
                    measured.rounds += 1

        return Timed


def why(path, limit):
    """LinearMaxSat's time split into encoder, solver and the rest, and its time with the
    totalizer encoding in place of the default one."""
    measured = Measured()
    saved = linear.IncrementalEncoder
    try:
        linear.IncrementalEncoder = measured.encoder_class()
        seconds, _ = run_linear(path, limit, measured.solver_class())
        linear.IncrementalEncoder = functools.partial(IncrementalEncoder, encoding="totalizer")
        totalizer, _ = run_linear(path, limit)
    finally:
        linear.IncrementalEncoder = saved
    if seconds is None:
        return None
    return measured.encoder, measured.solver, seconds - measured.encoder - measured.solver, measured.rounds, totalizer


def shown(value):
    return "{:.3f}".format(value) if isinstance(value, float) else str(value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus"), help="the corpus directory")
    parser.add_argument("--limit", type=float, default=60, help="seconds per solver and file (default 60)")
    parser.add_argument("--unweighted", action="store_true", help="only the files whose soft weights are all 1")
    parser.add_argument("--why", action="store_true", help="also split LinearMaxSat's time on unweighted files")
    parser.add_argument("--only", default="", help="only the files whose name holds this text")
    parser.add_argument("--repeat", type=int, default=1, help="LinearMaxSat's time is the median of this many runs")
    parser.add_argument("--no-lsu-cd", action="store_true", help="leave out LSU on Cadical153 (no peer environment)")
    parser.add_argument("--huge", action="store_true", help="only the files whose soft weights sum past 2**55")
    options = parser.parse_args()
    corpus = pathlib.Path(options.corpus)
    manifest = corpus / "MANIFEST.tsv"
    if not manifest.is_file():
        sys.exit("no corpus at {} (give --corpus)".format(corpus))
    rows = [row for row in csv.DictReader(open(manifest, newline=""), delimiter="\t")
            if row["format"] == "wcnf" and options.only in row["file"]]
    python = None if options.no_lsu_cd else peer_python()

    print("{:<62} {:>18} {:>9} {:>9} {:>9} {:>9} {:>8}".format(
        "file", "optimum", "linear s", "LSU s", "LSU-cd s", "RC2 s", "lin/LSU"))
    totals = {"lsu": [0.0, 0.0, 0], "lsu_cd": [0.0, 0.0, 0], "rc2": [0.0, 0.0, 0]}  # linear, peer, both solved
    splits, wrong = [], []
    with tempfile.TemporaryDirectory() as scratch:
        for row in rows:
            path = corpus / row["file"]
            if path.suffix == ".xz":
                plain = pathlib.Path(scratch) / path.stem
                plain.write_bytes(lzma.decompress(path.read_bytes()))
                path = plain
            try:
                formula = load_wcnf(str(path))
            except ValueError:
                print("{:<62} {:>18} {:>9}".format(row["file"][:62], row["optimum_cost"], "refused"), flush=True)
                continue
            unweighted = bool(formula.soft_clauses) and all(w == 1 for w, _ in formula.soft_clauses)
            if options.unweighted and not unweighted:
                continue
            if options.huge and sum(w for w, _ in formula.soft_clauses) <= HUGE_SUM:
                continue
            results = {"linear": run_linear(path, options.limit, repeat=options.repeat)}
            results["lsu"] = run_lsu(formula, options.limit) if unweighted else (None, "-")
            results["lsu_cd"] = (run_child(python, LSU_CD_CHILD, formula, options.limit) if unweighted and python
                                 else (None, "-"))
            results["rc2"] = run_child(sys.executable, RC2_CHILD, formula, options.limit)
            expected = None if row["optimum_cost"] in ("", "INFEASIBLE") else int(row["optimum_cost"])
            for name, (seconds, cost) in results.items():
                if seconds is not None and row["optimum_cost"] and cost != expected:
                    wrong.append("{} {}: cost {}, manifest {}".format(name, row["file"], cost, row["optimum_cost"]))
            mine = results["linear"][0]
            for peer in totals:
                theirs = results[peer][0]
                if mine is not None and theirs is not None:
                    totals[peer][0] += mine
                    totals[peer][1] += theirs
                    totals[peer][2] += 1
            ratio = mine / results["lsu"][0] if mine and results["lsu"][0] else None
            print("{:<62} {:>18} {:>9} {:>9} {:>9} {:>9} {:>8}".format(
                row["file"][:62], row["optimum_cost"], *(shown(s if s is not None else c) for s, c in results.values()),
                "{:.2f}".format(ratio) if ratio else "-"), flush=True)
            if options.why and unweighted:
                split = why(path, options.limit)
                if split:
                    splits.append((row["file"], split, results["lsu"][0]))

    print()
    for peer, label in (("lsu", "LSU"), ("lsu_cd", "LSU on Cadical153"), ("rc2", "RC2")):
        mine, theirs, count = totals[peer]
        print("total on the {} files both solved within {:g} s, LinearMaxSat against {}: {:.3f} s / {:.3f} s = {}"
              .format(count, options.limit, label, mine, theirs, "{:.2f}x".format(mine / theirs) if theirs else "-"))
    if splits:
        print()
        print("{:<62} {:>7} {:>7} {:>7} {:>6} {:>9} {:>7}".format(
            "where LinearMaxSat's time goes", "encode", "solve", "rest", "rounds", "totalizer", "LSU"))
        for name, (encoder, solver, rest, rounds, totalizer, *_), lsu in splits:
            print("{:<62} {:>7.3f} {:>7.3f} {:>7.3f} {:>6} {:>9} {:>7}".format(
                name[:62], encoder, solver, rest, rounds, shown(totalizer), shown(lsu)))
        sums = [sum(split[1][i] for split in splits) for i in range(3)]
        print("sums: encode {:.3f} s, solve {:.3f} s, rest {:.3f} s".format(*sums))
    print()
    print("costs agree with MANIFEST.tsv" if not wrong else "COSTS DIFFER:\n" + "\n".join(wrong))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
