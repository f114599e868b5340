"""LinearMaxSat on Cadical (CaDiCaL 1.5.3) against PySAT's LSU and RC2, in the same run, on
generated weighted and unweighted instances; the optimum costs must agree.

The pinned python-sat (0.1.7.dev1) has no Cadical153, so the peers run in a benchmark-only
environment, build/bench-peer/, with python-sat 1.9.dev24 (made on first use with venv and pip):
its LSU on Cadical153 is the same CaDiCaL version as ours. LSU handles unweighted problems only;
RC2 runs on weighted and unweighted ones, on its default engine (Glucose 3) and on Cadical153.
Times are wall seconds from a formula in memory to the optimum, encoding included.

    python bench/maxsat.py            # every instance
    python bench/maxsat.py --quick    # the small ones only
"""
import argparse
import contextlib
import io
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import tracemalloc

from kelvane.applications.linear import LinearMaxSat
from kelvane.encoders.pb import IncrementalEncoder
from kelvane.solvers.sat import Cadical
from kelvane.solvers.sat.solverbinder import load_wcnf

PEER_PYSAT = "python-sat==1.9.dev24"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER_ENV = os.path.join(ROOT, "build", "bench-peer")

PEER = r"""
import json, sys, time
import pysat
import pysat.solvers
from pysat.formula import WCNF
from pysat.examples.lsu import LSU
from pysat.examples.rc2 import RC2
path, weighted = sys.argv[1], sys.argv[2] == "1"
result = {"pysat": pysat.__version__}
def fresh():
    return WCNF(from_file=path)
if not weighted:
    formula = fresh()
    start = time.perf_counter()
    lsu = LSU(formula, solver="cadical153")
    sat = lsu.solve()
    result["lsu"] = time.perf_counter() - start
    result["lsu_cost"] = lsu.cost if sat else None
    result["lsu_totalizer_clauses"] = len(lsu.tot.cnf.clauses) if lsu.tot else 0
    lsu.delete()
for name, engine in (("rc2", "g3"), ("rc2_cd15", "cadical153")):
    formula = fresh()
    start = time.perf_counter()
    with RC2(formula, solver=engine) as rc2:
        model = rc2.compute()
        result[name] = time.perf_counter() - start
        result[name + "_cost"] = rc2.cost if model is not None else None
print(json.dumps(result))
"""


def peer_python():
    python = os.path.join(PEER_ENV, "bin", "python")
    if not os.path.exists(python):
        subprocess.run([sys.executable, "-m", "venv", PEER_ENV], check=True)
        subprocess.run([python, "-m", "pip", "install", "-q", PEER_PYSAT], check=True)
    return python


# ---------------------------------------------------------------- instances

def vertex_cover(seed, vertices, edges, max_weight):
    """Minimum (weighted) vertex cover of a random graph: hard [u, v] per edge, soft [-v]."""
    rng = random.Random(seed)
    hard = set()
    while len(hard) < edges:
        u, v = rng.sample(range(1, vertices + 1), 2)
        hard.add((min(u, v), max(u, v)))
    soft = [(rng.randint(1, max_weight), [-v]) for v in range(1, vertices + 1)]
    return vertices, [list(e) for e in sorted(hard)], soft


def random_maxsat(seed, variables, hard_clauses, soft_clauses, max_weight):
    """Random 3-literal hard clauses (satisfiable region) and random 2-literal soft clauses."""
    rng = random.Random(seed)
    lit = lambda: rng.choice((-1, 1)) * rng.randint(1, variables)  # noqa: E731
    hard = [[lit() for _ in range(3)] for _ in range(hard_clauses)]
    soft = [(rng.randint(1, max_weight), [lit(), lit()]) for _ in range(soft_clauses)]
    return variables, hard, soft


INSTANCES = [
    # name, generator, arguments, quick
    ("vc-u-10^4", vertex_cover, (1, 10_000, 12_000, 1), False),
    ("vc-w-10^4", vertex_cover, (2, 10_000, 12_000, 20), False),
    ("vc-u-2000", vertex_cover, (3, 2_000, 3_000, 1), True),
    ("vc-w-2000", vertex_cover, (4, 2_000, 3_000, 9), True),
    ("max2sat-u", random_maxsat, (5, 120, 240, 700, 1), True),
    ("max2sat-w", random_maxsat, (6, 120, 240, 700, 9), True),
    ("max2sat-u-10^4", random_maxsat, (7, 4_000, 6_000, 10_000, 1), False),
]


def write_wcnf(path, num_vars, hard, soft):
    top = sum(w for w, _ in soft) + 1
    with open(path, "w") as out:
        out.write("p wcnf {} {} {}\n".format(num_vars, len(hard) + len(soft), top))
        for clause in hard:
            out.write("{} {} 0\n".format(top, " ".join(map(str, clause))))
        for weight, clause in soft:
            out.write("{} {} 0\n".format(weight, " ".join(map(str, clause))))


# ---------------------------------------------------------------- measurements

def run_linear(path):
    formula = load_wcnf(path)
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        cost = LinearMaxSat(formula, Cadical(), verbose=False).solve()
    return time.perf_counter() - start, cost


def encoder_size(path):
    """Clauses, variables, seconds and peak Python memory of the initial encoding of the bound."""
    formula = load_wcnf(path)
    block_vars = [-c[0] if len(c) == 1 else formula.new_var() for _, c in formula.soft_clauses]
    weights = [w for w, _ in formula.soft_clauses]
    tracemalloc.start()
    start = time.perf_counter()
    top, clauses = IncrementalEncoder(block_vars, bound=sum(weights), weights=weights,
                                      max_var=formula.max_var()).get_init_clauses()
    seconds = time.perf_counter() - start
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return len(clauses), top - formula.max_var(), seconds, peak / 2**20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="only the small instances")
    options = parser.parse_args()
    python = peer_python()
    agree = True
    print("{:<16} {:>6} {:>9} {:>9} {:>9} {:>9} {:>8} {:>8} {:>8}".format(
        "instance", "cost", "linear s", "LSU s", "RC2 s", "RC2cd s", "lin/LSU", "lin/RC2", "lin/RC2cd"))
    notes = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, generator, arguments, quick in INSTANCES:
            if options.quick and not quick:
                continue
            num_vars, hard, soft = generator(*arguments)
            weighted = any(w != 1 for w, _ in soft)
            path = os.path.join(scratch, name + ".wcnf")
            write_wcnf(path, num_vars, hard, soft)
            seconds, cost = run_linear(path)
            peer = json.loads(subprocess.run([python, "-c", PEER, path, "1" if weighted else "0"], check=True,
                                             capture_output=True, text=True).stdout)
            costs = {cost, peer["rc2_cost"], peer["rc2_cd15_cost"]} | ({peer["lsu_cost"]} if not weighted else set())
            agree &= len(costs) == 1
            lsu = peer.get("lsu")
            ratio = lambda other: "{:8.2f}".format(seconds / other) if other else "     n/a"  # noqa: E731
            print("{:<16} {:>6} {:9.2f} {:>9} {:9.2f} {:9.2f} {} {} {}{}".format(
                name, str(cost), seconds, "{:.2f}".format(lsu) if lsu else "n/a", peer["rc2"], peer["rc2_cd15"],
                ratio(lsu), ratio(peer["rc2"]), ratio(peer["rc2_cd15"]), "" if len(costs) == 1 else
                "  COSTS DIFFER: {}".format(sorted(costs, key=str))), flush=True)
            if len(soft) >= 10_000:
                clauses, aux, enc_seconds, peak = encoder_size(path)
                notes.append("{}: {} soft clauses, initial encoding {} clauses, {} new variables, {:.2f} s, "
                             "peak {:.1f} MiB{}".format(name, len(soft), clauses, aux, enc_seconds, peak,
                                                        "" if weighted else "; LSU's totalizer {} clauses".format(
                                                            peer.get("lsu_totalizer_clauses"))))
    print("peer python-sat {}; LSU on Cadical153 only for unweighted instances".format(peer["pysat"]))
    for note in notes:
        print(note)
    print("optimum costs agree" if agree else "OPTIMUM COSTS DIFFER")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
