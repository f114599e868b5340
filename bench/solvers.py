"""The binder against PySAT, in the same run: the DIMACS readers (time and peak memory, each in a
fresh interpreter), a solver's load_wcnf without building the hard clauses, and the overhead of
10^4 solve(assumptions) calls on Cadical against PySAT's Cadical153 (its older Cadical when the
pinned python-sat predates Cadical153).

    python bench/solvers.py          # files of 10^6 clauses
    python bench/solvers.py --full   # also files of 10^7 clauses
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

MEASURE = r"""
import json, resource, sys, time
path, kind = sys.argv[1], sys.argv[2]
if kind.startswith("pysat"):
    import pysat.solvers  # before pysat.formula: the other order fails on an import cycle
    # the pinned python-sat may predate Cadical153: its older Cadical is the peer then
    Cadical153 = getattr(pysat.solvers, "Cadical153", None) or pysat.solvers.Cadical
    from pysat.formula import CNF, WCNF
else:
    from kelvane.solvers.sat import Cadical
    from kelvane.solvers.sat.solverbinder import load_cnf, load_wcnf
    import kelvane.formulas
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
if kind == "pysat-cnf":
    result = CNF(from_file=path); size = len(result.clauses)
elif kind == "pysat-wcnf":
    result = WCNF(from_file=path); size = len(result.hard) + len(result.soft)
elif kind == "kelvane-cnf":
    result = load_cnf(path); size = len(result.clauses)
elif kind == "kelvane-wcnf":
    result = load_wcnf(path); size = len(result.hard_clauses) + len(result.soft_clauses)
elif kind == "pysat-wcnf-cadical":
    result = WCNF(from_file=path); solver = Cadical153(bootstrap_with=result.hard); size = len(result.soft)
elif kind == "kelvane-solver-wcnf":
    solver = Cadical(); result = solver.load_wcnf(path); size = len(result.soft_clauses)
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": elapsed, "peak_mb": (peak - base) / 1024, "size": size}))
"""


def write_cnf(path, num_clauses, rng):
    num_vars = max(num_clauses // 4, 10)
    with open(path, "w") as out:
        out.write(f"p cnf {num_vars} {num_clauses}\n")
        lines = []
        for i in range(num_clauses):
            lits = [rng.randint(1, num_vars) * rng.choice((-1, 1)) for _ in range(3)]
            lines.append(f"{lits[0]} {lits[1]} {lits[2]} 0\n")
            if len(lines) == 100000:
                out.write("".join(lines))
                lines.clear()
        out.write("".join(lines))


def write_wcnf(path, num_clauses, rng):
    """Classic form: nine hard clauses in ten, the rest soft units and pairs."""
    num_vars = max(num_clauses // 4, 10)
    num_soft = num_clauses // 10
    top = 100 * num_soft + 1
    with open(path, "w") as out:
        out.write(f"p wcnf {num_vars} {num_clauses} {top}\n")
        lines = []
        for i in range(num_clauses):
            if i < num_clauses - num_soft:
                lits = [rng.randint(1, num_vars) * rng.choice((-1, 1)) for _ in range(3)]
                lines.append(f"{top} {lits[0]} {lits[1]} {lits[2]} 0\n")
            else:
                lits = [rng.randint(1, num_vars) * rng.choice((-1, 1)) for _ in range(rng.randint(1, 2))]
                lines.append(f"{rng.randint(1, 100)} {' '.join(map(str, lits))} 0\n")
            if len(lines) == 100000:
                out.write("".join(lines))
                lines.clear()
        out.write("".join(lines))


def measure(path, kind):
    out = subprocess.run([sys.executable, "-c", MEASURE, path, kind], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def compare(label, path, ours, peer, peer_label="PySAT"):
    a, b = measure(path, ours), measure(path, peer)
    print(f"{label:<38} kelvane {a['seconds']:7.2f} s {a['peak_mb']:8.1f} MB | {peer_label} {b['seconds']:7.2f} s "
          f"{b['peak_mb']:8.1f} MB | {b['seconds'] / a['seconds']:5.1f}x faster, "
          f"{b['peak_mb'] / max(a['peak_mb'], 0.1):5.1f}x less memory")


def solve_loop(calls):
    import pysat.solvers
    Cadical153 = getattr(pysat.solvers, "Cadical153", None) or pysat.solvers.Cadical

    from kelvane.solvers.sat import Cadical

    rng = random.Random(7)
    num_vars = 200
    clauses = [[rng.randint(1, num_vars) * rng.choice((-1, 1)) for _ in range(3)] for _ in range(600)]
    assumption_sets = [[rng.randint(1, num_vars) * rng.choice((-1, 1)) for _ in range(3)] for _ in range(calls)]

    ours = Cadical()
    ours.add_clauses(clauses)
    peer = Cadical153(bootstrap_with=clauses)
    t_ours = t_peer = float("inf")
    for _ in range(3):  # alternate, keep the best of each: the machine may be shared
        start = time.perf_counter()
        answers_ours = [ours.solve(a) for a in assumption_sets]
        t_ours = min(t_ours, time.perf_counter() - start)
        start = time.perf_counter()
        answers_peer = [peer.solve(assumptions=a) for a in assumption_sets]
        t_peer = min(t_peer, time.perf_counter() - start)
    peer.delete()
    assert answers_ours == answers_peer
    print(f"{calls} x Cadical.solve(assumptions)          kelvane {t_ours * 1e6 / calls:7.1f} us/call | "
          f"PySAT {Cadical153.__name__} {t_peer * 1e6 / calls:7.1f} us/call | ratio {t_ours / t_peer:4.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="also run the files of 10^7 clauses")
    args = parser.parse_args()
    sizes = [10 ** 6, 10 ** 7] if args.full else [10 ** 6]
    rng = random.Random(1)
    with tempfile.TemporaryDirectory() as scratch:
        for size in sizes:
            cnf = os.path.join(scratch, f"{size}.cnf")
            wcnf = os.path.join(scratch, f"{size}.wcnf")
            write_cnf(cnf, size, rng)
            write_wcnf(wcnf, size, rng)
            compare(f"load_cnf, {size} clauses", cnf, "kelvane-cnf", "pysat-cnf")
            compare(f"load_wcnf, {size} clauses", wcnf, "kelvane-wcnf", "pysat-wcnf")
            compare(f"Cadical().load_wcnf, {size} clauses", wcnf, "kelvane-solver-wcnf", "pysat-wcnf")
            compare(f"Cadical().load_wcnf, {size} clauses", wcnf, "kelvane-solver-wcnf", "pysat-wcnf-cadical",
                    "PySAT read + its Cadical(hard)")
    solve_loop(10 ** 4)


if __name__ == "__main__":
    main()
