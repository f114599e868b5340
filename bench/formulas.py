"""Formula model against PySAT's CNF and WCNF (python-sat 1.9, the release users install today,
in the benchmarks' own venv: bench/peer.py), in the same run, each side in a fresh interpreter.

A random 3-CNF and a WCNF of soft clauses with float weights (plus a tenth as many hard
clauses). For each operation the best of three runs on each side, and the ratio PySAT /
kelvane (above 1: kelvane is faster). Memory (tracemalloc, each case in a fresh interpreter):
what the formula holds after being built, from fresh clause lists (the formula then holds the
only reference to their ints) and from clause lists that the caller keeps, and the peak while
building.

    python bench/formulas.py            # 2*10^5 clauses
    python bench/formulas.py --full     # 10^6 clauses

Memory: each child holds a few copies of the clauses: about 1 GB at most with --full (0.2 GB
without); one child runs at a time.
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer import peer_python  # noqa: E402

CHILD = r"""
import gc, hashlib, io, json, os, random, sys, tempfile, time, tracemalloc
side, task, size, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
num_vars = size // 10
if side == "pysat":
    import pysat.solvers  # before pysat.formula: some releases fail on the other order
    from pysat.formula import CNF, WCNF
else:
    from kelvane.formulas import CNF, WCNF


def clause3(rng):
    return [rng.choice((-1, 1)) * rng.randint(1, num_vars) for _ in range(3)]


def timed(action, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = action()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def add(formula, clause, weight=None):
    if side == "pysat":
        formula.append(clause) if weight is None else formula.append(clause, weight=weight)
    else:
        formula.add_clause(clause) if weight is None else formula.add_clause(clause, weight)


def extend(formula, clauses, weight=None):
    if side == "pysat":
        formula.extend(clauses) if weight is None else formula.extend(clauses, weights=[weight] * len(clauses))
    else:
        formula.add_clauses(clauses) if weight is None else formula.add_clauses(clauses, weight)


def text(formula):
    return formula.to_dimacs() if side == "pysat" else str(formula)


def to_file(formula, path):
    formula.to_file(path) if side == "pysat" else formula.write_dimacs_file(path)


def to_stream(formula, stream):
    formula.to_fp(stream) if side == "pysat" else formula.write_dimacs(stream)


def file_write(formula):
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "f.txt")
    try:
        return timed(lambda: to_file(formula, path))
    finally:
        if os.path.exists(path):
            os.remove(path)
        os.rmdir(directory)


def built(kind, clauses, weights=None):
    formula = kind()
    for i, clause in enumerate(clauses):
        add(formula, clause, None if weights is None else weights[i])
    return formula


def extended(kind, clauses, weight=None):
    formula = kind()
    extend(formula, clauses, weight)
    return formula


def common_rows(formula, rows):
    rows["write to a file"] = file_write(formula)
    rows["write to a string"] = timed(lambda: text(formula))
    rows["write to a stream"] = timed(lambda: to_stream(formula, io.StringIO()))
    rows["copy"] = timed(formula.copy)


def cnf_times():
    rng = random.Random(seed)
    clauses = [clause3(rng) for _ in range(size)]
    rows = {"append / add_clause": timed(lambda: built(CNF, clauses)),
            "extend / add_clauses": timed(lambda: extended(CNF, clauses))}
    formula = extended(CNF, clauses)
    common_rows(formula, rows)
    return {"rows": rows, "text": hashlib.sha256(text(formula).encode()).hexdigest()}


def wcnf_data():
    rng = random.Random(seed + 1)
    hard = [clause3(rng) for _ in range(size // 10)]
    soft = [[rng.choice((-1, 1)) * rng.randint(1, num_vars) for _ in range(rng.randint(1, 3))] for _ in range(size)]
    weights = [round(rng.uniform(0.5, 10.0), 3) for _ in range(size)]
    return hard, soft, weights


def wcnf_times():
    hard, soft, weights = wcnf_data()

    def one_by_one():
        formula = built(WCNF, hard)
        for clause, weight in zip(soft, weights):
            add(formula, clause, weight)
        return formula

    def at_once():
        formula = extended(WCNF, hard)
        extend(formula, soft, 2.5)
        return formula

    rows = {"append / add_clause": timed(one_by_one), "extend / add_clauses": timed(at_once)}
    common_rows(one_by_one(), rows)
    return {"rows": rows}


def fresh_clauses(kind):
    r = random.Random(seed + 2)
    if kind == "cnf":
        return ((None, clause3(r)) for _ in range(size))
    return ((r.uniform(0.5, 10.0), [r.choice((-1, 1)) * r.randint(1, num_vars) for _ in range(r.randint(1, 3))])
            for _ in range(size))


def memory(kind, kept):
    make = CNF if kind == "cnf" else WCNF
    clauses = list(fresh_clauses(kind)) if kept else None
    gc.collect()
    tracemalloc.start()
    formula = make()
    for weight, clause in (clauses if kept else fresh_clauses(kind)):
        add(formula, clause, weight)
    gc.collect()
    held, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return {"held": held, "peak": peak}


if task == "cnf":
    out = cnf_times()
elif task == "wcnf":
    out = wcnf_times()
else:
    kind, kept = task.split("-", 2)[1:]
    out = memory(kind, kept == "kept")
print(json.dumps(out))
"""


def child(python, side, task, size, seed):
    out = subprocess.run([python, "-c", CHILD, side, task, str(size), str(seed)], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{side} {task} failed:\n{out.stderr}")
    return json.loads(out.stdout)


def both(task, size, seed):
    return child(peer_python(), "pysat", task, size, seed), child(sys.executable, "kelvane", task, size, seed)


GOALS = {"append / add_clause": 2, "extend / add_clauses": 2, "write to a file": 3, "write to a string": 3,
         "write to a stream": 3}


def time_rows(task, size, seed):
    theirs, ours = both(task, size, seed)
    for name, their_time in theirs["rows"].items():
        our_time = ours["rows"][name]
        ratio = their_time / our_time if our_time else float("inf")
        goal = GOALS.get(name)
        mark = "" if goal is None else ("  ok" if ratio >= goal else f"  below goal {goal}x")
        print(f"  {name:<28} pysat {their_time:8.3f}s  kelvane {our_time:8.3f}s  ratio {ratio:6.2f}x{mark}")
    return theirs, ours


def memory_row(name, task, size, seed):
    theirs, ours = both(task, size, seed)
    mib = 1 << 20
    print(f"  {name:<36} pysat held {theirs['held'] / mib:7.1f} MiB peak {theirs['peak'] / mib:7.1f} MiB   "
          f"kelvane held {ours['held'] / mib:7.1f} MiB peak {ours['peak'] / mib:7.1f} MiB   "
          f"held ratio {ours['held'] / theirs['held']:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=__doc__.split("\n\n")[-1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--full", action="store_true", help="10^6 clauses instead of 2*10^5")
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args()
    size = 10**6 if args.full else 2 * 10**5
    print(f"CNF: {size} clauses of 3 literals over {size // 10} variables")
    theirs, ours = time_rows("cnf", size, args.seed)
    assert theirs["text"] == ours["text"], "the DIMACS texts differ"
    memory_row("built clause by clause, fresh lists", "memory-cnf-fresh", size, args.seed)
    memory_row("built clause by clause, lists kept", "memory-cnf-kept", size, args.seed)
    print(f"WCNF: {size} soft clauses with float weights, {size // 10} hard clauses, {size // 10} variables")
    time_rows("wcnf", size, args.seed)
    memory_row("soft clauses one by one, fresh lists", "memory-wcnf-fresh", size, args.seed)
    memory_row("soft clauses one by one, lists kept", "memory-wcnf-kept", size, args.seed)


if __name__ == "__main__":
    main()
