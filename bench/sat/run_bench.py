"""SAT benchmark: kelvane's CDCL engine against Glucose 4.1 (PySAT's Glucose4)
and CaDiCaL, on a fixed set of generated instances, in the same run.

How to run (from the repository root; needs cmake, g++, Debian's
libcadical-dev and `pip install python-sat`):

    python3 bench/sat/run_bench.py            # the whole set
    python3 bench/sat/run_bench.py --only php # instances whose name contains 'php'
    python3 bench/sat/run_bench.py --list     # the instances, without running

The script builds bench/sat/runner.cpp (with src/sat) into build/sat-bench,
writes the instances into a fresh temporary directory, and times the solve
call only (not reading), in CPU seconds, of each engine: kelvane and CaDiCaL through the
runner, one process per run, Glucose4 in this process through PySAT. It
prints per-instance times, the ratio kelvane/Glucose4 and kelvane/CaDiCaL,
conflicts per second, and the totals. The goal is a total ratio
kelvane/Glucose4 of at most 1.0. Instances are deterministic (fixed seeds).
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "sat-bench")
RUNNER = os.path.join(BUILD, "sat_bench_runner")


# --- Instance generators -------------------------------------------------

class Cnf:
    def __init__(self):
        self.num_vars = 0
        self.clauses = []

    def var(self):
        self.num_vars += 1
        return self.num_vars

    def add(self, clause):
        self.clauses.append(list(clause))

    # Tseitin gates; each returns the output variable.
    def and_(self, a, b):
        o = self.var()
        self.add([-o, a]); self.add([-o, b]); self.add([o, -a, -b])
        return o

    def or_(self, a, b):
        o = self.var()
        self.add([o, -a]); self.add([o, -b]); self.add([-o, a, b])
        return o

    def xor(self, a, b):
        o = self.var()
        self.add([-o, a, b]); self.add([-o, -a, -b]); self.add([o, -a, b]); self.add([o, a, -b])
        return o

    def full_adder(self, a, b, c):
        t = self.xor(a, b)
        s = self.xor(t, c)
        carry = self.or_(self.and_(a, b), self.and_(t, c))
        return s, carry

    def multiplier(self, xs, ys):
        """Array multiplier; returns len(xs)+len(ys) product bits, LSB first."""
        n, m = len(xs), len(ys)
        rows = [[self.and_(xs[i], ys[j]) for i in range(n)] for j in range(m)]
        acc = rows[0] + [None] * m
        for j in range(1, m):
            carry = None
            for i in range(n):
                k = i + j
                bits = [b for b in (acc[k], rows[j][i], carry) if b is not None]
                if len(bits) == 1:
                    acc[k], carry = bits[0], None
                elif len(bits) == 2:
                    acc[k], carry = self.xor(*bits), self.and_(*bits)
                else:
                    acc[k], carry = self.full_adder(*bits)
            k = n + j
            acc[k] = carry
        return acc


def random_ksat(n, ratio, seed, k=3):
    rng = random.Random(seed)
    cnf = Cnf()
    cnf.num_vars = n
    for _ in range(int(round(n * ratio))):
        vs = rng.sample(range(1, n + 1), k)
        cnf.add([v if rng.random() < 0.5 else -v for v in vs])
    return cnf


def pigeonhole(holes):
    cnf = Cnf()
    pigeons = holes + 1
    x = [[cnf.var() for _ in range(holes)] for _ in range(pigeons)]
    for p in range(pigeons):
        cnf.add(x[p])
    for h in range(holes):
        for p in range(pigeons):
            for q in range(p + 1, pigeons):
                cnf.add([-x[p][h], -x[q][h]])
    return cnf


def parity_equivalence(n, seed):
    """Two xor chains over the same inputs in different orders, asserted to
    differ: unsatisfiable, and hard for resolution as n grows."""
    rng = random.Random(seed)
    cnf = Cnf()
    xs = [cnf.var() for _ in range(n)]
    order = xs[:]
    rng.shuffle(order)
    a = xs[0]
    for v in xs[1:]:
        a = cnf.xor(a, v)
    b = order[0]
    for v in order[1:]:
        b = cnf.xor(b, v)
    cnf.add([a, b]); cnf.add([-a, -b])
    return cnf


def multiplier_equivalence(bits):
    """x*y against y*x with array multipliers: some product bit differs
    (unsatisfiable)."""
    cnf = Cnf()
    xs = [cnf.var() for _ in range(bits)]
    ys = [cnf.var() for _ in range(bits)]
    p = cnf.multiplier(xs, ys)
    q = cnf.multiplier(ys, xs)
    diffs = [cnf.xor(a, b) for a, b in zip(p, q) if a is not None and b is not None]
    cnf.add(diffs)
    return cnf


def factoring(n):
    """Find x, y > 1 with x*y = n, x of half the width of n: satisfiable when
    n has a factor below its square root, unsatisfiable for a prime n."""
    cnf = Cnf()
    xs = [cnf.var() for _ in range(n.bit_length() // 2 + 1)]
    ys = [cnf.var() for _ in range(n.bit_length())]
    prod = cnf.multiplier(xs, ys)
    for i, bit in enumerate(prod):
        cnf.add([bit] if (n >> i) & 1 else [-bit])
    cnf.add(xs[1:])  # x > 1
    cnf.add(ys[1:])  # y > 1
    return cnf


# Random instances near the threshold are a lottery one by one (the path of
# the search decides), so there are several of each kind.
INSTANCES = [
    ("rand3-230-unsat", lambda: random_ksat(230, 4.26, 1)),
    ("rand3-250-unsat", lambda: random_ksat(250, 4.26, 3)),
    ("rand3-250-unsat2", lambda: random_ksat(250, 4.2, 2)),
    ("rand3-250-sat1", lambda: random_ksat(250, 4.2, 1)),
    ("rand3-250-sat5", lambda: random_ksat(250, 4.2, 5)),
    ("rand3-250-sat6", lambda: random_ksat(250, 4.2, 6)),
    ("rand3-250-sat8", lambda: random_ksat(250, 4.2, 8)),
    ("php-8", lambda: pigeonhole(8)),
    ("parity-eq-32a", lambda: parity_equivalence(32, 1)),
    ("parity-eq-32b", lambda: parity_equivalence(32, 2)),
    ("mult-eq-7", lambda: multiplier_equivalence(7)),
    ("mult-eq-8", lambda: multiplier_equivalence(8)),
    ("prime-28bit", lambda: factoring(268435399)),
    ("prime-30bit", lambda: factoring(1073741789)),
    ("semiprime-30bit", lambda: factoring(32749 * 32719)),
    ("semiprime-32bit", lambda: factoring(65521 * 65519)),
]


def write_dimacs(cnf, path):
    with open(path, "w") as f:
        f.write("p cnf %d %d\n" % (cnf.num_vars, len(cnf.clauses)))
        f.write("".join(" ".join(map(str, c)) + " 0\n" for c in cnf.clauses))


# --- Engines -------------------------------------------------------------

def build_runner():
    subprocess.run(["cmake", "-S", os.path.join(ROOT, "bench", "sat"), "-B", BUILD,
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", str(os.cpu_count() or 2)], check=True,
                   stdout=subprocess.DEVNULL)


def run_native(engine, path):
    out = subprocess.run([RUNNER, engine, path], check=True, capture_output=True, text=True).stdout.split()
    return out[0], float(out[1]), int(out[2])


def run_glucose(cnf):
    from pysat.solvers import Glucose4
    with Glucose4(bootstrap_with=cnf.clauses) as s:
        start = time.process_time()
        r = s.solve()
        seconds = time.process_time() - start
        conflicts = s.accum_stats().get("conflicts", 0)
    return ("SAT" if r else "UNSAT"), seconds, conflicts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", default="", help="run the instances whose name contains this text")
    parser.add_argument("--list", action="store_true", help="list the instances and stop")
    args = parser.parse_args()
    chosen = [(n, g) for n, g in INSTANCES if args.only in n]
    if args.list:
        for name, _ in chosen:
            print(name)
        return 0
    build_runner()
    header = "%-17s %7s %8s %6s | %8s %8s %8s | %6s %6s | %9s %9s %9s" % (
        "instance", "vars", "clauses", "result", "kelvane", "glucose4", "cadical",
        "k/g", "k/c", "k conf/s", "g conf/s", "c lrn/s")
    print(header)
    print("-" * len(header))
    totals = {"kelvane": 0.0, "glucose": 0.0, "cadical": 0.0}
    with tempfile.TemporaryDirectory() as tmp:
        for name, gen in chosen:
            cnf = gen()
            path = os.path.join(tmp, name + ".cnf")
            write_dimacs(cnf, path)
            k = run_native("kelvane", path)
            g = run_glucose(cnf)
            c = run_native("cadical", path)
            results = {k[0], g[0], c[0]}
            result = k[0] if len(results) == 1 else "DIFFER:" + "/".join((k[0], g[0], c[0]))
            totals["kelvane"] += k[1]
            totals["glucose"] += g[1]
            totals["cadical"] += c[1]
            rate = lambda r: r[2] / r[1] if r[1] > 0 else 0.0
            print("%-17s %7d %8d %6s | %8.2f %8.2f %8.2f | %6.2f %6.2f | %9.0f %9.0f %9.0f" % (
                name, cnf.num_vars, len(cnf.clauses), result, k[1], g[1], c[1],
                k[1] / g[1] if g[1] > 0 else float("nan"), k[1] / c[1] if c[1] > 0 else float("nan"),
                rate(k), rate(g), rate(c)), flush=True)
    print("-" * len(header))
    print("%-17s %7s %8s %6s | %8.2f %8.2f %8.2f | %6.2f %6.2f |" % (
        "total", "", "", "", totals["kelvane"], totals["glucose"], totals["cadical"],
        totals["kelvane"] / totals["glucose"], totals["kelvane"] / totals["cadical"]))
    print("goal: total kelvane/glucose4 <= 1.00: %s" % (
        "met" if totals["kelvane"] <= totals["glucose"] else "not met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
