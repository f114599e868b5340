"""Formula model against PySAT's CNF and WCNF, in the same run.

A random 3-CNF and a WCNF of soft clauses with float weights (plus a tenth as many
hard clauses). For each operation the best of three runs of PySAT and of kelvane, and
the ratio PySAT / kelvane (above 1: kelvane is faster). Memory: what the formula holds after
being built from freshly made clause lists (tracemalloc), and the peak while building.

    python bench/formulas.py            # 2*10^5 clauses
    python bench/formulas.py --full     # 10^6 clauses
"""
import argparse
import gc
import io
import os
import random
import tempfile
import time
import tracemalloc

from pysat.formula import CNF as PySatCNF, WCNF as PySatWCNF

from kelvane.formulas import CNF, WCNF


def clause3(rng, num_vars):
    return [rng.choice((-1, 1)) * rng.randint(1, num_vars) for _ in range(3)]


def timed(action, repeat=3):
    """Best wall time of `action`; what it returns is freed after the clock stops."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = action()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def pysat_text(formula):
    """PySAT's DIMACS text as one string: its to_dimacs() where the release has it, else the
    same lines joined in Python, as that method builds them (older releases only print to files)."""
    if hasattr(formula, "to_dimacs"):
        return formula.to_dimacs()
    lines = list(formula.comments)
    if isinstance(formula, PySatWCNF):
        lines.append(f"p wcnf {formula.nv} {len(formula.hard) + len(formula.soft)} {formula.topw}")
        lines.extend(f"{w} {' '.join(map(str, cl))} 0" for w, cl in zip(formula.wght, formula.soft))
        top = formula.topw
        lines.extend(f"{top} {' '.join(map(str, cl))} 0" for cl in formula.hard)
    else:
        lines.append(f"p cnf {formula.nv} {len(formula.clauses)}")
        lines.extend(f"{' '.join(map(str, cl))} 0" for cl in formula.clauses)
    return "\n".join(lines)


def row(name, theirs, ours, goal=None):
    ratio = theirs / ours if ours else float("inf")
    mark = "" if goal is None else ("  ok" if ratio >= goal else f"  below goal {goal}x")
    print(f"  {name:<28} pysat {theirs:8.3f}s  kelvane {ours:8.3f}s  ratio {ratio:6.2f}x{mark}")


def memory(build):
    gc.collect()
    tracemalloc.start()
    formula = build()
    gc.collect()
    held, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del formula
    return held, peak


def memory_row(name, theirs, ours):
    mib = 1 << 20
    print(f"  {name:<28} pysat held {theirs[0] / mib:7.1f} MiB peak {theirs[1] / mib:7.1f} MiB   "
          f"kelvane held {ours[0] / mib:7.1f} MiB peak {ours[1] / mib:7.1f} MiB   "
          f"held ratio {ours[0] / theirs[0]:.2f}")


def file_write(write):
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "f.txt")
    try:
        return timed(lambda: write(path))
    finally:
        if os.path.exists(path):
            os.remove(path)
        os.rmdir(directory)


def bench_cnf(size, num_vars, seed):
    rng = random.Random(seed)
    clauses = [clause3(rng, num_vars) for _ in range(size)]
    print(f"CNF: {size} clauses of 3 literals over {num_vars} variables")

    def pysat_append():
        f = PySatCNF()
        for c in clauses:
            f.append(c)
        return f

    def ours_append():
        f = CNF()
        for c in clauses:
            f.add_clause(c)
        return f

    row("append / add_clause", timed(pysat_append), timed(ours_append), 2)
    def pysat_extend():
        f = PySatCNF()
        f.extend(clauses)
        return f

    def ours_extend():
        f = CNF()
        f.add_clauses(clauses)
        return f

    row("extend / add_clauses", timed(pysat_extend), timed(ours_extend), 2)
    theirs, ours = PySatCNF(), CNF()
    theirs.extend(clauses)
    ours.add_clauses(clauses)
    assert pysat_text(theirs) == str(ours)
    row("write to a file", file_write(theirs.to_file), file_write(ours.write_dimacs_file), 3)
    row("write to a string", timed(lambda: pysat_text(theirs)), timed(lambda: str(ours)), 3)
    row("write to a stream", timed(lambda: theirs.to_fp(io.StringIO())), timed(lambda: ours.write_dimacs(io.StringIO())), 3)
    row("copy", timed(theirs.copy), timed(ours.copy))
    del theirs, ours

    def fresh():
        r = random.Random(seed)
        return (clause3(r, num_vars) for _ in range(size))

    def pysat_build():
        f = PySatCNF()
        for c in fresh():
            f.append(c)
        return f

    def ours_build():
        f = CNF()
        for c in fresh():
            f.add_clause(c)
        return f

    memory_row("built clause by clause", memory(pysat_build), memory(ours_build))


def bench_wcnf(size, num_vars, seed):
    rng = random.Random(seed + 1)
    hard = [clause3(rng, num_vars) for _ in range(size // 10)]
    soft = [[rng.choice((-1, 1)) * rng.randint(1, num_vars) for _ in range(rng.randint(1, 3))] for _ in range(size)]
    weights = [round(rng.uniform(0.5, 10.0), 3) for _ in range(size)]
    print(f"WCNF: {size} soft clauses with float weights, {len(hard)} hard clauses, {num_vars} variables")

    def pysat_append():
        f = PySatWCNF()
        for c in hard:
            f.append(c)
        for c, w in zip(soft, weights):
            f.append(c, weight=w)
        return f

    def ours_append():
        f = WCNF()
        for c in hard:
            f.add_clause(c)
        for c, w in zip(soft, weights):
            f.add_clause(c, w)
        return f

    row("append / add_clause", timed(pysat_append), timed(ours_append), 2)

    def pysat_extend():
        f = PySatWCNF()
        f.extend(hard)
        f.extend(soft, weights=[2.5] * len(soft))
        return f

    def ours_extend():
        f = WCNF()
        f.add_clauses(hard)
        f.add_clauses(soft, 2.5)
        return f

    row("extend / add_clauses", timed(pysat_extend), timed(ours_extend), 2)
    theirs, ours = PySatWCNF(), WCNF()
    for c in hard:
        theirs.append(c)
        ours.add_clause(c)
    for c, w in zip(soft, weights):
        theirs.append(c, weight=w)
        ours.add_clause(c, w)
    row("write to a file", file_write(theirs.to_file), file_write(ours.write_dimacs_file), 3)
    row("write to a string", timed(lambda: pysat_text(theirs)), timed(lambda: str(ours)), 3)
    row("write to a stream", timed(lambda: theirs.to_fp(io.StringIO())), timed(lambda: ours.write_dimacs(io.StringIO())), 3)
    row("copy", timed(theirs.copy), timed(ours.copy))
    del theirs, ours

    def fresh():
        r = random.Random(seed + 2)
        return ((r.uniform(0.5, 10.0), [r.choice((-1, 1)) * r.randint(1, num_vars) for _ in range(r.randint(1, 3))])
                for _ in range(size))

    def pysat_build():
        f = PySatWCNF()
        for w, c in fresh():
            f.append(c, weight=w)
        return f

    def ours_build():
        f = WCNF()
        for w, c in fresh():
            f.add_clause(c, w)
        return f

    memory_row("soft clauses one by one", memory(pysat_build), memory(ours_build))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--full", action="store_true", help="10^6 clauses instead of 2*10^5")
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args()
    size = 10**6 if args.full else 2 * 10**5
    num_vars = size // 10
    bench_cnf(size, num_vars, args.seed)
    bench_wcnf(size, num_vars, args.seed)


if __name__ == "__main__":
    main()
