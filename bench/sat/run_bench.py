"""SAT benchmark: kelvane's CDCL engine against Glucose 4.1 (PySAT's Glucose4)
and CaDiCaL, on generated instances and real ones from the shared corpus, in
the same run.

How to run (from the repository root; needs cmake, g++, Debian's
libcadical-dev and `pip install python-sat`):

    python3 bench/sat/run_bench.py            # the whole set
    python3 bench/sat/run_bench.py --only php # instances whose name contains 'php'
    python3 bench/sat/run_bench.py --seeds 2  # a shorter sweep
    python3 bench/sat/run_bench.py --list     # the runs, without running

The script builds bench/sat/runner.cpp (with src/sat) into build/sat-bench,
writes the instances into a fresh temporary directory, and times the solve
call only (not reading), in CPU seconds, of each engine: kelvane and CaDiCaL through the
runner, one process per run, Glucose4 in this process through PySAT.

Real instances come from the corpus directory (--corpus, by default
../shared/corpus beside the repository; skipped when it is missing): the files
that Glucose4 solves in about 1 to 60 seconds. Every satisfiable instance also
runs as --seeds shuffled copies (variables renamed, signs flipped, clauses and
literals reordered by a seeded generator): one copy is one run, the same copy
for every engine, so that the lottery of a single satisfiable run averages out.

Per run it prints the times, the ratios kelvane/Glucose4 and kelvane/CaDiCaL,
the conflicts of kelvane and Glucose4 and their ratio. At the end: the median
of conflicts(kelvane)/conflicts(Glucose4) over the satisfiable runs and over
the unsatisfiable ones (goal: at most 1.1 each), and the total times (goal:
total kelvane/Glucose4 at most 0.85).
"""

import argparse
import lzma
import os
import random
import subprocess
import sys
import tempfile
import statistics
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build", "sat-bench")
RUNNER = os.path.join(BUILD, "sat_bench_runner")
CORPUS = os.path.join(os.path.dirname(ROOT), "shared", "corpus")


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


# Real instances (paths in the corpus) that Glucose4 solves in about 1 to 60 s.
# SATLIB's logistics and ssa files, and its uf250 files one by one, take
# milliseconds: uf250 is kept for the sweep of satisfiable random instances.
CORPUS_INSTANCES = [
    ("uuf250-01", "satbench-uuf250/uuf250-01.cnf"),
    ("uuf250-02", "satbench-uuf250/uuf250-02.cnf"),
    ("uuf250-03", "satbench-uuf250/uuf250-03.cnf"),
    ("uuf250-04", "satbench-uuf250/uuf250-04.cnf"),
    ("hole8", "satlib-hole/hole8.cnf"),
    ("hole9", "satlib-hole/hole9.cnf"),
    ("2bitadd_10", "satlib-beijing/2bitadd_10.cnf"),
    ("prime4294967297", "pumpkin-cnf/prime4294967297.cnf"),
    ("qg3-09", "satlib-qg/qg3-09.cnf"),
    ("qg5-13", "satlib-qg/qg5-13.cnf.xz"),
    ("bmc-ibm-12", "satlib-bmc/bmc-ibm-12.cnf.xz"),
    ("bmc-ibm-11", "satlib-bmc/bmc-ibm-11.cnf.xz"),
    ("qg2-08", "satlib-qg/qg2-08.cnf.xz"),
    ("3bitadd_31", "satlib-beijing/3bitadd_31.cnf.xz"),
    ("38bits_10", "satcomp/38bits_10.dimacs.cnf.xz"),
    ("uf250-01", "satlib-uf250/uf250-01.cnf"),
    ("uf250-02", "satlib-uf250/uf250-02.cnf"),
    ("uf250-03", "satlib-uf250/uf250-03.cnf"),
    ("uf250-04", "satlib-uf250/uf250-04.cnf"),
]


def read_dimacs(path):
    """Clauses of a DIMACS file (.xz too); a line starting with '%' ends it,
    as in SATLIB's files."""
    with (lzma.open(path, "rt") if path.endswith(".xz") else open(path)) as f:
        text = f.read()
    cnf = Cnf()
    clause = []
    for line in text.split("\n"):
        if not line or line[0] in "cp":
            continue
        if line[0] == "%":
            break
        for word in line.split():
            lit = int(word)
            if lit == 0:
                cnf.add(clause)
                clause = []
            else:
                clause.append(lit)
                cnf.num_vars = max(cnf.num_vars, abs(lit))
    return cnf


def shuffled(cnf, seed):
    """The same problem with variables renamed, signs flipped, and clauses and
    their literals in another order; seed 0 is the instance itself."""
    if seed == 0:
        return cnf
    rng = random.Random(seed)
    n = cnf.num_vars
    rename = list(range(1, n + 1))
    rng.shuffle(rename)
    sign = [1] + [rng.choice((1, -1)) for _ in range(n)]
    out = Cnf()
    out.num_vars = n
    for c in cnf.clauses:
        d = [(rename[abs(l) - 1] if l > 0 else -rename[abs(l) - 1]) * sign[abs(l)] for l in c]
        rng.shuffle(d)
        out.add(d)
    rng.shuffle(out.clauses)
    return out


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


def runs(args):
    """(run name, instance maker, satisfiable?) for every run; satisfiable
    instances once per seed. Satisfiability is what the generated instance
    names and the corpus manifest say."""
    items = [(name, gen, "-sat" in name or name.startswith("semiprime")) for name, gen in INSTANCES]
    answers = {}
    manifest = os.path.join(args.corpus, "MANIFEST.tsv")
    if os.path.exists(manifest):
        with open(manifest) as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split("\t")
                answers[cols[0]] = cols[7]
        for name, rel in CORPUS_INSTANCES:
            path = os.path.join(args.corpus, rel)
            items.append((name, lambda path=path: read_dimacs(path), answers.get(rel) == "SAT"))
    else:
        print("corpus not found at %s: generated instances only" % args.corpus)
    out = []
    for name, gen, sat in items:
        if args.only not in name:
            continue
        for seed in range(args.seeds if sat else 1):
            run_name = name if seed == 0 else "%s~%d" % (name, seed)
            out.append((run_name, lambda gen=gen, seed=seed: shuffled(gen(), seed), sat))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", default="", help="run the instances whose name contains this text")
    parser.add_argument("--seeds", type=int, default=5,
                        help="runs of each satisfiable instance: itself and shuffled copies (default 5)")
    parser.add_argument("--corpus", default=CORPUS, help="directory of the corpus (default %(default)s)")
    parser.add_argument("--list", action="store_true", help="list the runs and stop")
    args = parser.parse_args()
    chosen = runs(args)
    if args.list:
        for name, _, sat in chosen:
            print(name, "SAT" if sat else "UNSAT")
        return 0
    build_runner()
    header = "%-20s %7s %8s %6s | %7s %7s %7s | %5s %5s | %8s %8s %5s" % (
        "run", "vars", "clauses", "result", "kelvane", "gluc4", "cadical", "k/g", "k/c",
        "k confl", "g confl", "k/g")
    print(header)
    print("-" * len(header))
    totals = {"kelvane": 0.0, "glucose": 0.0, "cadical": 0.0}
    ratios = {True: [], False: []}
    with tempfile.TemporaryDirectory() as tmp:
        for name, gen, sat in chosen:
            cnf = gen()
            path = os.path.join(tmp, "instance.cnf")
            write_dimacs(cnf, path)
            k = run_native("kelvane", path)
            g = run_glucose(cnf)
            c = run_native("cadical", path)
            results = {k[0], g[0], c[0]}
            result = k[0] if len(results) == 1 else "DIFFER:" + "/".join((k[0], g[0], c[0]))
            totals["kelvane"] += k[1]
            totals["glucose"] += g[1]
            totals["cadical"] += c[1]
            ratio = max(k[2], 1) / max(g[2], 1)
            ratios[k[0] == "SAT"].append(ratio)
            quotient = lambda a, b: a / b if b > 0 else float("nan")
            print("%-20s %7d %8d %6s | %7.2f %7.2f %7.2f | %5.2f %5.2f | %8d %8d %5.2f" % (
                name, cnf.num_vars, len(cnf.clauses), result, k[1], g[1], c[1],
                quotient(k[1], g[1]), quotient(k[1], c[1]), k[2], g[2], ratio), flush=True)
    print("-" * len(header))
    print("%-20s %7s %8s %6s | %7.2f %7.2f %7.2f | %5.2f %5.2f |" % (
        "total", "", "", "", totals["kelvane"], totals["glucose"], totals["cadical"],
        totals["kelvane"] / totals["glucose"], totals["kelvane"] / totals["cadical"]))
    for sat, label in ((True, "satisfiable"), (False, "unsatisfiable")):
        if ratios[sat]:
            median = statistics.median(ratios[sat])
            print("median conflicts kelvane/glucose4 over %d %s runs: %.3f (goal <= 1.1: %s)" % (
                len(ratios[sat]), label, median, "met" if median <= 1.1 else "not met"))
    total_ratio = totals["kelvane"] / totals["glucose"]
    print("total time kelvane/glucose4: %.3f (goal <= 0.85: %s); kelvane/cadical: %.3f" % (
        total_ratio, "met" if total_ratio <= 0.85 else "not met", totals["kelvane"] / totals["cadical"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
