"""The binder against the python-sat users install today (1.9, in the benchmarks' own venv, see
bench/peer.py), in the same run, every measurement in a fresh interpreter:

- reading: load_cnf and load_wcnf on files of 10^6 and 5*10^6 clauses, three-literal and of mixed
  lengths (1 to 12), against PySAT's CNF(from_file=...) and WCNF(from_file=...), with the floor
  beside them (bench/read_floor.c: the same lists built from C out of the numbers already in
  memory as int32, sharing int objects as the reader does, the collector off; neither the scan
  nor its array is counted). Each time includes the collection of the young generation that the
  new lists owe (gc.collect(0) after the read). Medians of interleaved rounds, peak memory above
  the imports (VmHWM), and how the time grows from 10^6 to 5*10^6 clauses.
- big variables: load_cnf on three-literal files of 10^5, 10^6 and 5*10^6 clauses whose variables
  are drawn uniformly up to 2^20 and up to 10^7, against the same two.
- Cadical().load_wcnf, which makes no lists of the hard clauses, against PySAT's reader alone and
  with its Cadical153 taking the hard clauses.
- 10^4 Cadical.solve(assumptions) calls against PySAT's Cadical153.
- 300,000 add_clause([v, -(v + 1)]) calls, each clause naming a new variable (as encoders add
  their clauses), on a new Glucose41 against PySAT's Glucose4 and on a new Cadical against its
  Cadical153, each in a fresh interpreter, so that the solver's tables grow from fresh memory as
  in a program's first encoding. Medians and minima of interleaved rounds. Measured with other
  builds running beside (load 8 to 25), three runs of 9 rounds: Glucose41 over Glucose4 0.81,
  0.94 and 1.00 (minima 0.186 to 0.195 s against 0.188 to 0.200 s), Cadical over Cadical153 0.79
  to 1.06; with the search's buffers also reserved at each growth (load 2 to 4), six runs:
  Glucose41 over Glucose4 0.91 to 1.06 (minima 0.185 to 0.240 s against 0.180 to 0.213 s); with
  std::vector tables that copied themselves at each growth, Glucose41 took 1.14
  times Glucose4's time (minima 0.224 against 0.196 s). With add_clause served by a vectorcall
  method instead of pybind11's dispatcher (load 7 to 22), five runs: Glucose41 over Glucose4 0.59
  to 0.80 (minima 0.142 to 0.195 s against 0.192 to 0.248 s), Cadical over Cadical153 0.69 to
  0.81; callgrind, 10^5 calls: 4,352 instructions a call against Glucose4's 5,788 (5,662 through
  the dispatcher).

    python bench/solvers.py                      # 10^6 and 5*10^6 clauses, 5 rounds
    python bench/solvers.py --sizes 1000000 --rounds 3
    python bench/solvers.py --parts big --big-sizes 100000 1000000
    python bench/solvers.py --parts new-variables --rounds 9

Memory: one child runs at a time; the largest, PySAT and the floor on the mixed WCNF file of
5*10^6 clauses, peak near 2 GB (kelvane near 1.1 GB). The files take 1.1 GB of disk in a
temporary directory (TMPDIR; 0.2 GB with --sizes 1000000).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from floor import floor_dir  # noqa: E402
from peer import peer_python  # noqa: E402

MEASURE = r"""
import gc, json, os, sys, time
path, reader, floor, check = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "check"
if reader.startswith("pysat"):
    import pysat.solvers  # before pysat.formula: some releases fail on the other order
    from pysat.formula import CNF, WCNF
elif reader.startswith("floor"):
    sys.path.insert(0, floor)
    import read_floor
else:
    from kelvane.solvers.sat import Cadical
    from kelvane.solvers.sat.solverbinder import load_cnf, load_wcnf
    import kelvane.formulas


def read():
    if reader == "kelvane-cnf":
        return load_cnf(path).clauses, [], []
    if reader == "kelvane-wcnf":
        f = load_wcnf(path)
        return f.hard_clauses, [c for _, c in f.soft_clauses], [w for w, _ in f.soft_clauses]
    if reader == "kelvane-solver-wcnf":
        f = Cadical().load_wcnf(path)
        return [], [c for _, c in f.soft_clauses], [w for w, _ in f.soft_clauses]
    if reader == "pysat-cnf":
        return CNF(from_file=path).clauses, [], []
    if reader in ("pysat-wcnf", "pysat-wcnf-cadical"):
        f = WCNF(from_file=path)
        if reader == "pysat-wcnf-cadical":
            pysat.solvers.Cadical153(bootstrap_with=f.hard)
            return [], f.soft, f.wght
        return f.hard, f.soft, f.wght
    if reader == "floor-cnf":
        return read_floor.cnf(), [], []
    hard, soft = read_floor.wcnf()
    return hard, [c for _, c in soft], [w for w, _ in soft]


def digest(clauses):
    sample = tuple(tuple(c) for c in clauses[::997])
    return [len(clauses), sum(map(len, clauses)), sum(map(sum, clauses)), hash(sample)]


def rss(field):
    # VmHWM belongs to this program; ru_maxrss would start from the parent's peak.
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":")) / 1024


if reader.startswith("floor"):
    # The floor's numbers are in memory before its clock and its memory start.
    read_floor.scan(path, reader == "floor-wcnf")
    base = rss("VmRSS")
else:
    base = rss("VmHWM")
start = time.perf_counter()
hard, soft, weights = read()
# The young generation's collection that the new lists owe, whether a reader ran it while it read
# (PySAT, kelvane) or left it to the next allocations (the floor, which builds with the collector off).
gc.collect(0)
elapsed = time.perf_counter() - start
out = {"seconds": elapsed, "peak_mb": rss("VmHWM") - base}
if check:
    out["digest"] = [digest(hard), digest(soft), sum(weights)]
print(json.dumps(out), flush=True)
os._exit(0)  # freeing millions of lists is no part of reading
"""

SOLVE = r"""
import json, random, sys, time
side, calls = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
num_vars = 200
clauses = [[rng.randint(1, num_vars) * rng.choice((-1, 1)) for _ in range(3)] for _ in range(600)]
assumption_sets = [[rng.randint(1, num_vars) * rng.choice((-1, 1)) for _ in range(3)] for _ in range(calls)]
if side == "pysat":
    from pysat.solvers import Cadical153
    solver = Cadical153(bootstrap_with=clauses)
    solve = lambda a: solver.solve(assumptions=a)
else:
    from kelvane.solvers.sat import Cadical
    solver = Cadical()
    solver.add_clauses(clauses)
    solve = solver.solve
best = float("inf")
for _ in range(3):
    start = time.perf_counter()
    answers = [solve(a) for a in assumption_sets]
    best = min(best, time.perf_counter() - start)
print(json.dumps({"seconds": best, "answers": answers}))
"""


def write_formula(path, num_clauses, mixed, weighted, seed, num_vars=None):
    """A random formula over num_vars variables (default num_clauses / 4); with `weighted`, a
    classic WCNF where about half the clauses are soft (weights 1 to 100) and the others hard."""
    rng = numpy.random.default_rng(seed)
    num_vars = num_vars or max(num_clauses // 4, 10)
    lengths = rng.integers(1, 13, num_clauses) if mixed else numpy.full(num_clauses, 3)
    literals = rng.integers(1, num_vars + 1, int(lengths.sum())) * rng.choice((-1, 1), int(lengths.sum()))
    top = 100 * num_clauses + 1
    weights = numpy.where(rng.random(num_clauses) < 0.5, rng.integers(1, 101, num_clauses), top)
    ends = numpy.cumsum(lengths).tolist()
    literals, weights = literals.tolist(), weights.tolist()
    with open(path, "w") as out:
        out.write(f"p wcnf {num_vars} {num_clauses} {top}\n" if weighted else f"p cnf {num_vars} {num_clauses}\n")
        start, lines = 0, []
        for i, end in enumerate(ends):
            text = " ".join(map(str, literals[start:end]))
            lines.append(f"{weights[i]} {text} 0\n" if weighted else f"{text} 0\n")
            start = end
            if len(lines) == 100000:
                out.write("".join(lines))
                lines.clear()
        out.write("".join(lines))


def shown(size):
    """10^6, 5*10^6, 123456."""
    exponent = len(str(size)) - 1
    head, rest = divmod(size, 10 ** exponent)
    if rest or exponent < 3:
        return str(size)
    return f"10^{exponent}" if head == 1 else f"{head}*10^{exponent}"


def child(python, path, reader, check):
    out = subprocess.run([python, "-c", MEASURE, path, reader, floor_dir(), "check" if check else "time"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{reader} on {path} failed:\n{out.stderr}")
    return json.loads(out.stdout)


def measure(path, readers, rounds, compared=slice(None)):
    """Median seconds and peak MB of each (name, python, reader), rounds interleaved; the readers'
    lists (the `compared` part of hard clauses, soft clauses, weights) are compared once."""
    runs = {name: [] for name, _, _ in readers}
    digests = {}
    for round_index in range(rounds):
        for name, python, reader in readers:
            result = child(python, path, reader, round_index == 0)
            runs[name].append(result)
            if "digest" in result:
                digests[name] = result["digest"][compared]
    if len({json.dumps(d) for d in digests.values()}) != 1:
        raise SystemExit(f"the readers disagree on {path}: {digests}")
    return {name: (statistics.median(r["seconds"] for r in results), max(r["peak_mb"] for r in results))
            for name, results in runs.items()}


def reading_rows(scratch, sizes, rounds):
    peer = peer_python()
    print(f"Reading: medians of {rounds} interleaved rounds, each in a fresh interpreter; peak MB above the imports")
    print(f"{'':<32} {'kelvane':>16} {'PySAT 1.9':>16} {'floor':>16}   PySAT/kelvane  kelvane/floor")
    times = {}
    for weighted in (False, True):
        for mixed in (False, True):
            for size in sizes:
                kind = "wcnf" if weighted else "cnf"
                path = os.path.join(scratch, f"{'mixed' if mixed else 'three'}-{size}.{kind}")
                write_formula(path, size, mixed, weighted, seed=size + 2 * mixed + weighted)
                got = measure(path, [("kelvane", sys.executable, f"kelvane-{kind}"), ("pysat", peer, f"pysat-{kind}"),
                                     ("floor", sys.executable, f"floor-{kind}")], rounds)
                os.remove(path)
                label = f"load_{kind}, {'mixed 1-12' if mixed else '3-literal'}, {shown(size)}"
                cells = "".join(f" {got[n][0]:7.2f} s {got[n][1]:5.0f} MB" for n in ("kelvane", "pysat", "floor"))
                print(f"{label:<32}{cells}   {got['pysat'][0] / got['kelvane'][0]:8.2f}x {got['kelvane'][0] / got['floor'][0]:11.2f}")
                times[(kind, mixed, size)] = got
    if len(sizes) > 1:
        low, high = sizes[0], sizes[-1]
        print(f"Growth of the time from {shown(low)} to {shown(high)} clauses ({high / low:.0f}x the clauses):")
        for (kind, mixed, size), got in times.items():
            if size == high:
                before = times[(kind, mixed, low)]
                growth = ", ".join(f"{n} {got[n][0] / before[n][0]:.1f}x" for n in ("kelvane", "pysat", "floor"))
                print(f"  load_{kind}, {'mixed' if mixed else '3-literal'}: {growth}")


def big_variable_rows(scratch, sizes, rounds):
    """Three-literal CNF files whose variables are drawn uniformly up to 2^20 and up to 10^7."""
    peer = peer_python()
    print(f"Big variables: medians of {rounds} interleaved rounds, each in a fresh interpreter; peak MB above the imports")
    print(f"{'':<40} {'kelvane':>16} {'PySAT 1.9':>16} {'floor':>16}   kelvane/PySAT time, memory  kelvane/floor")
    for num_vars, vars_label in ((2 ** 20, "2^20"), (10 ** 7, "10^7")):
        for size in sizes:
            path = os.path.join(scratch, f"big-{num_vars}-{size}.cnf")
            write_formula(path, size, False, False, seed=size + num_vars, num_vars=num_vars)
            got = measure(path, [("kelvane", sys.executable, "kelvane-cnf"), ("pysat", peer, "pysat-cnf"),
                                 ("floor", sys.executable, "floor-cnf")], rounds)
            os.remove(path)
            label = f"load_cnf, {shown(size)} clauses, vars to {vars_label}"
            cells = "".join(f" {got[n][0]:7.2f} s {got[n][1]:5.0f} MB" for n in ("kelvane", "pysat", "floor"))
            print(f"{label:<40}{cells}   {got['kelvane'][0] / got['pysat'][0]:8.2f} {got['kelvane'][1] / got['pysat'][1]:8.2f}"
                  f" {got['kelvane'][0] / got['floor'][0]:16.2f}")


def solver_wcnf_rows(scratch, sizes, rounds):
    peer = peer_python()
    for size in sizes:
        path = os.path.join(scratch, f"three-{size}.wcnf")
        write_formula(path, size, False, True, seed=size + 1)
        got = measure(path, [("kelvane", sys.executable, "kelvane-solver-wcnf"), ("pysat", peer, "pysat-wcnf"),
                             ("pysat-cadical", peer, "pysat-wcnf-cadical")], rounds, compared=slice(1, None))
        os.remove(path)
        ours = got["kelvane"]
        for name, label in (("pysat", "PySAT read"), ("pysat-cadical", "PySAT read + Cadical153(hard)")):
            print(f"Cadical().load_wcnf, {shown(size)} clauses: kelvane {ours[0]:6.2f} s {ours[1]:5.0f} MB | {label} "
                  f"{got[name][0]:6.2f} s {got[name][1]:5.0f} MB | PySAT/kelvane {got[name][0] / ours[0]:5.2f}")


def solve_row(calls):
    def run(python, side):
        out = subprocess.run([python, "-c", SOLVE, side, str(calls)], capture_output=True, text=True, check=True)
        return json.loads(out.stdout)

    ours, peer = run(sys.executable, "kelvane"), run(peer_python(), "pysat")
    assert ours["answers"] == peer["answers"]
    print(f"{calls} x Cadical.solve(assumptions): kelvane {ours['seconds'] * 1e6 / calls:6.1f} us/call | PySAT "
          f"Cadical153 {peer['seconds'] * 1e6 / calls:6.1f} us/call | ratio {ours['seconds'] / peer['seconds']:4.2f}")


NEW_VARIABLES = r"""
import json, sys, time
side, calls = sys.argv[1], int(sys.argv[2])
if side == "Glucose4":
    from pysat.solvers import Glucose4 as Solver
elif side == "Cadical153":
    from pysat.solvers import Cadical153 as Solver
else:
    from kelvane.solvers.sat import Cadical, Glucose41
    Solver = {"Glucose41": Glucose41, "Cadical": Cadical}[side]
solver = Solver()
add = solver.add_clause
start = time.perf_counter()
for v in range(1, calls + 1):
    add([v, -(v + 1)])
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "answer": solver.solve([-1, calls + 1])}))
"""


def new_variable_rows(calls, rounds):
    peer = peer_python()
    for ours, theirs in (("Glucose41", "Glucose4"), ("Cadical", "Cadical153")):
        times = {ours: [], theirs: []}
        for _ in range(rounds):
            for side, python in ((ours, sys.executable), (theirs, peer)):
                out = subprocess.run([python, "-c", NEW_VARIABLES, side, str(calls)], capture_output=True,
                                     text=True, check=True)
                got = json.loads(out.stdout)
                assert got["answer"] is False, (side, got)  # each variable implies the one below it
                times[side].append(got["seconds"])
        mine, peer_times = statistics.median(times[ours]), statistics.median(times[theirs])
        print(f"{calls} x add_clause([v, -(v + 1)]), {ours}: kelvane {mine:5.3f} s (min {min(times[ours]):5.3f}) | "
              f"PySAT {theirs} {peer_times:5.3f} s (min {min(times[theirs]):5.3f}) | kelvane/PySAT "
              f"{mine / peer_times:4.2f}")


PARTS = ["reading", "big", "solver", "solve", "new-variables"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog=__doc__.split("\n\n")[-1], formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10 ** 6, 5 * 10 ** 6], help="clauses per file")
    parser.add_argument("--big-sizes", type=int, nargs="+", default=[10 ** 5, 10 ** 6, 5 * 10 ** 6],
                        help="clauses per file of the big-variable rows")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds per file (the median is shown)")
    parser.add_argument("--parts", nargs="+", choices=PARTS, default=PARTS, help="what to measure (default: all)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        if "reading" in args.parts:
            reading_rows(scratch, args.sizes, args.rounds)
        if "big" in args.parts:
            big_variable_rows(scratch, args.big_sizes, args.rounds)
        if "solver" in args.parts:
            solver_wcnf_rows(scratch, args.sizes, max(1, args.rounds // 2))
    if "solve" in args.parts:
        solve_row(10 ** 4)
    if "new-variables" in args.parts:
        new_variable_rows(300_000, max(3, args.rounds))


if __name__ == "__main__":
    main()
