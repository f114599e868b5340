"""The formula tools against plain peers, in the same run, each side in a fresh interpreter:

- load_qcnf on a generated QDIMACS file (10^6 clauses by default) against a straightforward
  Python reader that follows the same line rules and builds the same QCNF through its
  methods; time and peak memory (VmHWM above the imports).
- the unit-propagation preprocessor on a 10^5-clause formula with a long unit chain, against
  the Glucose4 propagate of python-sat 1.9 (the release users install today, in the
  benchmarks' own venv: bench/peer.py) followed by a Python reduction loop (the chain starts
  at an assumption: PySAT's propagate reports no root-level units).

    python bench/formula_tools.py            # 10^6 QDIMACS clauses, 10^5-clause chain
    python bench/formula_tools.py --clauses 200000

Memory: each reader peaks near 150 MB above its imports on 10^6 clauses, the preprocessor's
children under 200 MB; one child runs at a time. The QDIMACS file takes 25 MB of disk in a
temporary directory.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer import peer_python  # noqa: E402

READ = r"""
import json, re, sys, time
path, kind = sys.argv[1], sys.argv[2]
from kelvane.formulas import QCNF, QCNFException
from kelvane.formulas.loaders import load_qcnf


def python_reader(file_path):
    formula = QCNF()
    header = re.compile(r"^p(\s|\t)+cnf(\s|\t)+\d+(\s|\t)+\d+")
    max_var = None
    with open(file_path) as f:
        for lnum, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            if line.startswith("c"):
                formula.add_comment(line[2:])
                continue
            if header.match(line):
                if max_var is not None:
                    raise QCNFException("Found two headers in QCNF")
                tokens = line.split()
                if len(tokens) != 4:
                    raise QCNFException("Invalid number of elements at line " + str(lnum))
                max_var, _ = int(tokens[2]), int(tokens[3])
                continue
            if max_var is None:
                raise QCNFException("Clause found before preamble")
            tokens = line.split()
            if tokens[0] in QCNF.QUANTIFIERS:
                if formula.num_clauses() > 0:
                    raise QCNFException("Found quantifier after starting clauses")
                values = [int(t) for t in tokens[1:]]
                clean_zero(values, lnum)
                formula.append_quant_set(tokens[0], values)
            else:
                values = [int(t) for t in tokens]
                clean_zero(values, lnum)
                formula.add_clause(values)
    return formula


def clean_zero(values, lnum):
    if len(values) <= 1:
        raise QCNFException("Empty clause or missing 0 at the end at line " + str(lnum))
    if values[-1] != 0:
        raise QCNFException("Expected 0 at the end of line " + str(lnum))
    values.pop()


def peak_rss():
    # VmHWM belongs to this program; ru_maxrss would start from the parent's peak.
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024


base = peak_rss()
start = time.perf_counter()
formula = load_qcnf(path) if kind == "kelvane" else python_reader(path)
elapsed = time.perf_counter() - start
print(json.dumps({"seconds": elapsed, "peak_mb": peak_rss() - base, "clauses": formula.num_clauses(),
                  "levels": len(formula.quants), "max_var": formula.max_var()}))
"""


def write_qdimacs(path, num_clauses, rng):
    num_vars = max(num_clauses // 4, 10)
    universal = list(range(1, num_vars // 10 + 1))
    existential = list(range(num_vars // 10 + 1, num_vars + 1))
    with open(path, "w") as out:
        out.write("c generated\n")
        out.write(f"p cnf {num_vars} {num_clauses}\n")
        out.write("a " + " ".join(map(str, universal)) + " 0\n")
        out.write("e " + " ".join(map(str, existential)) + " 0\n")
        lines = []
        for _ in range(num_clauses):
            lits = [rng.randint(1, num_vars) * rng.choice((-1, 1)) for _ in range(3)]
            lines.append(f"{lits[0]} {lits[1]} {lits[2]} 0\n")
            if len(lines) == 100000:
                out.write("".join(lines))
                lines.clear()
        out.write("".join(lines))


def measure(path, kind, repeats):
    best = None
    for _ in range(repeats):
        out = subprocess.run([sys.executable, "-c", READ, path, kind], capture_output=True, text=True, check=True)
        result = json.loads(out.stdout)
        if best is None or result["seconds"] < best["seconds"]:
            best = result
    return best


PROPAGATE = r"""
import json, random, sys, time
side, num_clauses, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])


def chain_formula(num_clauses, rng):
    # The implications 1 -> 2 -> ... (half the clauses), started by the assumption 1, and random
    # 3-clauses of one chain literal and two beyond the chain (the other half): propagation runs
    # the whole chain, satisfies about half of the random clauses and shortens the rest.
    chain = num_clauses // 2
    clauses = [[-v, v + 1] for v in range(1, chain)]
    top = chain * 2
    while len(clauses) < num_clauses:
        free = [rng.randint(chain + 1, top) * rng.choice((-1, 1)) for _ in range(2)]
        clauses.append([rng.randint(1, chain) * rng.choice((-1, 1))] + free)
    return clauses


def pysat_propagate(clauses, assumptions):
    from pysat.solvers import Glucose4

    with Glucose4(bootstrap_with=clauses) as solver:
        status, lits = solver.propagate(assumptions=assumptions)
    if not status:
        return False
    propagated = set(lits) | set(assumptions)
    reduced, satisfied = [], True
    for clause in clauses:
        kept = []
        for lit in clause:
            if lit in propagated:
                kept = None
                break
            if -lit not in propagated:
                kept.append(lit)
        if kept is not None:
            reduced.append(kept)
            satisfied = False
    if satisfied:
        return True
    return reduced  # as propagate: the implied literals are not kept as unit clauses


clauses = chain_formula(num_clauses, random.Random(3))
if side == "kelvane":
    from kelvane.formulas import CNF
    from kelvane.formulas.preprocessors.preprocessors import propagate

    formula = CNF()
    formula.add_clauses(clauses)
    run = lambda: len(propagate(formula, [1]).clauses)
else:
    run = lambda: len(pysat_propagate(clauses, [1]))
best, left = float("inf"), None
for _ in range(repeats):
    start = time.perf_counter()
    left = run()
    best = min(best, time.perf_counter() - start)
print(json.dumps({"seconds": best, "left": left}))
"""


def bench_preprocessor(num_clauses, repeats):
    def run(python, side):
        out = subprocess.run([python, "-c", PROPAGATE, side, str(num_clauses), str(repeats)], capture_output=True,
                             text=True, check=True)
        return json.loads(out.stdout)

    ours, peer = run(sys.executable, "kelvane"), run(peer_python(), "pysat")
    assert ours["left"] == peer["left"], (ours, peer)
    print(f"propagate, {num_clauses} clauses, chain of {num_clauses // 2}: kelvane {ours['seconds']:.3f} s, "
          f"PySAT 1.9 Glucose4 + Python loop {peer['seconds']:.3f} s, ratio {peer['seconds'] / ours['seconds']:.2f}x "
          f"({ours['left']} clauses left)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=__doc__.split("\n\n")[-1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clauses", type=int, default=10**6, help="QDIMACS clauses")
    parser.add_argument("--chain-clauses", type=int, default=10**5)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "bench.qdimacs")
        write_qdimacs(path, args.clauses, random.Random(1))
        ours = measure(path, "kelvane", args.repeats)
        peer = measure(path, "python", args.repeats)
    assert (ours["clauses"], ours["levels"], ours["max_var"]) == (peer["clauses"], peer["levels"], peer["max_var"])
    print(f"load_qcnf, {args.clauses} clauses: kelvane {ours['seconds']:.3f} s, {ours['peak_mb']:.1f} MiB; "
          f"Python reader {peer['seconds']:.3f} s, {peer['peak_mb']:.1f} MiB; "
          f"ratio {peer['seconds'] / ours['seconds']:.2f}x faster, memory {ours['peak_mb'] / max(peer['peak_mb'], 0.1):.2f}")
    bench_preprocessor(args.chain_clauses, args.repeats)


if __name__ == "__main__":
    main()
