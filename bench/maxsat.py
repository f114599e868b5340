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

def random_maxsat(seed, variables, hard_clauses, soft_clauses, max_weight):
    """Random 3-literal hard clauses (satisfiable region) and random 2-literal soft clauses."""
    rng = random.Random(seed)
    lit = lambda: rng.choice((-1, 1)) * rng.randint(1, variables)  # noqa: E731
    hard = [[lit() for _ in range(3)] for _ in range(hard_clauses)]
    soft = [(rng.randint(1, max_weight), [lit(), lit()]) for _ in range(soft_clauses)]
    return variables, hard, soft


def forced_out(seed, variables, forced, max_weight):
    """Every variable wished true (soft [v]); `forced` of them are false by hard units. The first
    model is optimal, and the search ends by refuting one weight less than the forced ones."""
    rng = random.Random(seed)
    hard = [[-v] for v in rng.sample(range(1, variables + 1), forced)]
    soft = [(rng.randint(1, max_weight), [v]) for v in range(1, variables + 1)]
    return variables, hard, soft


INSTANCES = [
    # name, generator, arguments, quick
    ("max2sat-u-50", random_maxsat, (5, 50, 100, 250, 1), True),
    ("max2sat-u-55", random_maxsat, (8, 55, 110, 280, 1), False),
    ("max2sat-w-40", random_maxsat, (6, 40, 80, 200, 9), True),
    ("forced-u-10^4/30", forced_out, (1, 10_000, 30, 1), True),
    ("forced-u-10^4/100", forced_out, (1, 10_000, 100, 1), False),
    ("forced-w-10^4/100", forced_out, (2, 10_000, 100, 9), False),
]
LIMIT = 60  # seconds for each solver on each instance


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
    """Seconds and cost, or (None, None) past the limit."""
    formula = load_wcnf(path)
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()) as out:
        cost = LinearMaxSat(formula, Cadical(), verbose=False).solve(timeout=LIMIT)
    if "s UNKNOWN" in out.getvalue().splitlines():
        return None, None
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
    print("{:<18} {:>6} {:>9} {:>9} {:>9} {:>9} {:>8} {:>8} {:>9}".format(
        "instance", "cost", "linear s", "LSU s", "RC2 s", "RC2cd s", "lin/LSU", "lin/RC2", "lin/RC2cd"))
    notes = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, generator, arguments, quick in INSTANCES:
            if options.quick and not quick:
                continue
            num_vars, hard, soft = generator(*arguments)
            weighted = any(w != 1 for w, _ in soft)
            path = os.path.join(scratch, name.replace("/", "-") + ".wcnf")
            write_wcnf(path, num_vars, hard, soft)
            seconds, cost = run_linear(path)
            try:
                peer = json.loads(subprocess.run([python, "-c", PEER, path, "1" if weighted else "0"], check=True,
                                                 capture_output=True, text=True, timeout=3 * LIMIT).stdout)
            except subprocess.TimeoutExpired:
                peer = {}
            found = [cost] + [peer[key] for key in ("lsu_cost", "rc2_cost", "rc2_cd15_cost") if key in peer]
            costs = {c for c, s in zip(found, [seconds] + [1] * 3) if s is not None}
            agree &= len(costs) <= 1
            lsu = peer.get("lsu")
            shown = lambda value: "{:.2f}".format(value) if value else "-"  # noqa: E731
            ratio = lambda other: "{:.2f}".format(seconds / other) if seconds and other else "-"  # noqa: E731
            print("{:<18} {:>6} {:>9} {:>9} {:>9} {:>9} {:>8} {:>8} {:>9}{}".format(
                name, str(cost), shown(seconds) if seconds else ">{}".format(LIMIT), shown(lsu),
                shown(peer.get("rc2")), shown(peer.get("rc2_cd15")), ratio(lsu), ratio(peer.get("rc2")),
                ratio(peer.get("rc2_cd15")), "" if len(costs) <= 1 else
                "  COSTS DIFFER: {}".format(sorted(costs, key=str))), flush=True)
            if len(soft) >= 10_000:
                clauses, aux, enc_seconds, peak = encoder_size(path)
                notes.append("{}: {} soft clauses, initial encoding {} clauses, {} new variables, {:.2f} s, "
                             "peak {:.1f} MiB{}".format(name, len(soft), clauses, aux, enc_seconds, peak,
                                                        "" if weighted else "; LSU's totalizer {} clauses".format(
                                                            peer.get("lsu_totalizer_clauses"))))
    print("peer python-sat {}; LSU on Cadical153, unweighted instances only; '-' is n/a or past {} s".format(
        PEER_PYSAT, LIMIT))
    for note in notes:
        print(note)
    print("optimum costs agree" if agree else "OPTIMUM COSTS DIFFER")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
