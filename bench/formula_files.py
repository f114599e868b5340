"""Reading formula files as a benchmark family does: many small files, and a big file read again
and again, against python-sat 1.9's `CNF(from_file=...)` / `WCNF(from_file=...)` (bench/peer.py)
in the same run, each side in a fresh interpreter.

- small: load_cnf of a 1-clause file and of files of 10^4 and 10^5 three-literal clauses whose
  variables are drawn up to n/4, 2^20 and 10^7; per read, the median of 5 batches of reads of the
  same file, and of 3 interpreters a side, interleaved. With --busy, beside one busy loop per core.
- rounds: 50 rounds of load -> del -> gc.collect() on 10^6 clauses of 1 to 12 literals over 10^7
  variables (CNF and WCNF): RSS after rounds 1, 5, 10, ..., 50 and the growth from round 5 to 50.
- sharing: what a formula read from a file holds (tracemalloc), against the same formula with one
  int object per literal value (what a reader that shares every value would hold): the trade
  between shared and fresh ints.

    python bench/formula_files.py                      # every part, at load 0
    python bench/formula_files.py --parts small --busy
    python bench/formula_files.py --parts rounds --rounds 50

Measured on a shared 16-core machine whose load swung between 2 and 130 (kelvane / PySAT, per read;
runs differ by up to a fifth): a 1-clause file 0.7 to 1.16 at load 0 (13 to 23 us against 17 to 22
us), 1.1 to 1.6 beside a busy loop per core; 10^4 clauses 0.61 to 0.70 at variables to n/4, 0.75 to
1.05 at 2^20, 0.78 to 0.93 at 10^7; 10^5 clauses 0.57 to 0.76 at n/4, 0.70 to 0.82 at 2^20, 0.80 to
0.85 at 10^7 (four runs at load 2 to 3, beside other engineers' builds). Beside the busy loops the
rows of 10^5 clauses give 0.3 to 0.77; those of 10^4 swing from 0.4 to 1.6 between runs. Rounds: RSS
flat from round 5 to round 50 (CNF: 39 MB throughout, PySAT 27 MB; WCNF: 21 to 29 MB from round to
round, no growth, PySAT 20 MB); sharing: 1.00 to 1.08 at 10^5 clauses, 1.90 (n/4), 1.61 (2^20), 1.09
(10^7) at 10^6.

What a read costs, in instructions per literal (valgrind --tool=callgrind, a loop of reads, the
difference of two loop lengths; load-independent): 10^4 clauses at 2^20 585 against PySAT's 766, at
10^7 579 against 796, 10^5 clauses at 2^20 574 against 832 (0.69 to 0.76). Of kelvane's 585: the
scan of the text 158 (whole clauses of plain literals are taken a run of lines at a time, and digit
runs of up to 7 digits 8 bytes at a time), the lists built from the flat clauses 87 (sharing
included), and CPython's making, freeing and collecting of the ints and lists the rest, about 340,
which PySAT pays too. The time ratio stays above the instruction ratio: such a read faults in about
173 pages against PySAT's 87, as the heap is trimmed after each read's buffers (none with glibc's
trim and mmap thresholds raised, without a change in time that a loaded machine shows).
"""
import argparse
import json
import multiprocessing
import os
import random
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer import peer_python  # noqa: E402

SMALL = r"""
import gc, json, sys, time
side, path, reads = sys.argv[1], sys.argv[2], int(sys.argv[3])
if side == "pysat":
    import pysat.solvers
    from pysat.formula import CNF
    read = lambda: CNF(from_file=path)
else:
    from kelvane.formulas.loaders import load_cnf
    read = lambda: load_cnf(path)
read()
batches = []
for _ in range(5):
    start = time.perf_counter()
    for _ in range(reads):
        formula = read()
        del formula
    batches.append((time.perf_counter() - start) / reads)
batches.sort()
print(json.dumps({"seconds": batches[2]}))
"""

ROUNDS = r"""
import gc, json, sys
side, path, kind, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
if side == "pysat":
    import pysat.solvers
    from pysat.formula import CNF, WCNF
    read = (lambda: CNF(from_file=path)) if kind == "cnf" else (lambda: WCNF(from_file=path))
else:
    from kelvane.formulas.loaders import load_cnf, load_wcnf
    read = (lambda: load_cnf(path)) if kind == "cnf" else (lambda: load_wcnf(path))


def rss():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


after = {}
for round_ in range(1, rounds + 1):
    formula = read()
    del formula
    gc.collect()
    after[round_] = rss()
print(json.dumps(after))
"""

SHARING = r"""
import gc, json, sys, tracemalloc
from kelvane.formulas.loaders import load_cnf
path = sys.argv[1]
gc.collect()
tracemalloc.start()
formula = load_cnf(path)
held = tracemalloc.get_traced_memory()[0]
objects, values = set(), set()
for clause in formula.clauses:
    for literal in clause:
        if not -5 <= literal <= 256:
            objects.add(id(literal))
            values.add(literal)
print(json.dumps({"held": held, "objects": len(objects), "values": len(values),
                  "literals": sum(map(len, formula.clauses)), "int_bytes": sys.getsizeof(2 ** 20)}))
"""


def write_cnf(path, num_clauses, num_vars, lengths=(3, 3), seed=1):
    rng = random.Random(seed)
    with open(path, "w") as out:
        out.write(f"p cnf {num_vars} {num_clauses}\n")
        for _ in range(num_clauses):
            size = rng.randint(*lengths)
            out.write(" ".join(str(rng.randint(1, num_vars) * rng.choice((-1, 1))) for _ in range(size)) + " 0\n")


def write_wcnf(path, num_clauses, num_vars, seed=2):
    rng = random.Random(seed)
    with open(path, "w") as out:
        out.write(f"p wcnf {num_vars} {num_clauses} 1000\n")
        for i in range(num_clauses):
            weight = 1000 if i % 2 else rng.randint(1, 100)
            size = rng.randint(1, 12)
            out.write(f"{weight} " + " ".join(str(rng.randint(1, num_vars) * rng.choice((-1, 1)))
                                              for _ in range(size)) + " 0\n")


def child(python, code, *args):
    done = subprocess.run([python, "-c", code, *map(str, args)], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def spin():
    while True:
        pass


class Busy:
    """One busy loop per core while the block runs."""

    def __init__(self, on):
        self.on, self.loops = on, []

    def __enter__(self):
        if self.on:
            self.loops = [multiprocessing.Process(target=spin, daemon=True) for _ in range(os.cpu_count())]
            for loop in self.loops:
                loop.start()
        return self

    def __exit__(self, *exc):
        for loop in self.loops:
            loop.terminate()
            loop.join()


def small_rows(scratch, peer, busy):
    print(f"small files ({'beside a busy loop per core' if busy else 'at load 0'}), per read")
    print(f"{'file':<36} {'kelvane':>10} {'PySAT 1.9':>10} {'kelvane / PySAT':>16}")
    cases = [("1 clause", 1, 3, 2000)]
    for size, reads in ((10 ** 4, 40), (10 ** 5, 6)):
        for label, num_vars in (("n/4", size // 4), ("2^20", 2 ** 20), ("10^7", 10 ** 7)):
            cases.append((f"{size:,} clauses, variables to {label}", size, num_vars, reads))
    with Busy(busy):
        for label, size, num_vars, reads in cases:
            path = os.path.join(scratch, f"small-{size}-{num_vars}.cnf")
            if size == 1:
                with open(path, "w") as out:
                    out.write("p cnf 3 1\n1 -2 3 0\n")
            else:
                write_cnf(path, size, num_vars)
            # Interleaved, so that both sides meet the same load.
            ours, theirs = [], []
            for _ in range(3):
                ours.append(child(sys.executable, SMALL, "kelvane", path, reads)["seconds"])
                theirs.append(child(peer, SMALL, "pysat", path, reads)["seconds"])
            ours, theirs = statistics.median(ours), statistics.median(theirs)
            print(f"{label:<36} {ours * 1e6:>8.0f}us {theirs * 1e6:>8.0f}us {ours / theirs:>16.2f}", flush=True)


def rounds_rows(scratch, peer, rounds):
    print(f"RSS (MB) over {rounds} rounds of load -> del -> gc.collect(), 10^6 clauses of 1 to 12 literals "
          "over 10^7 variables")
    shown = [1] + list(range(5, rounds + 1, 5))
    print(f"{'file':<6} {'reader':<9} " + " ".join(f"{r:>6}" for r in shown) + f" {'5 -> ' + str(rounds):>8}")
    for kind, write in (("cnf", write_cnf), ("wcnf", write_wcnf)):
        path = os.path.join(scratch, f"rounds.{kind}")
        if kind == "cnf":
            write(path, 10 ** 6, 10 ** 7, lengths=(1, 12))
        else:
            write(path, 10 ** 6, 10 ** 7)
        for side, python in (("kelvane", sys.executable), ("pysat", peer)):
            after = {int(k): v for k, v in child(python, ROUNDS, side, path, kind, rounds).items()}
            growth = after[rounds] - after[min(5, rounds)]
            print(f"{kind:<6} {side:<9} " + " ".join(f"{after[r]:>6.0f}" for r in shown) + f" {growth:>8.1f}",
                  flush=True)
        os.remove(path)


def sharing_rows(scratch):
    print("what a read formula holds (tracemalloc) against one int object per literal value")
    print(f"{'file':<44} {'as read':>10} {'all shared':>11} {'as read / all shared':>21}")
    for size in (10 ** 5, 10 ** 6):
        for label, num_vars in (("n/4", size // 4), ("2^20", 2 ** 20), ("10^7", 10 ** 7)):
            path = os.path.join(scratch, f"sharing-{size}-{num_vars}.cnf")
            write_cnf(path, size, num_vars, lengths=(1, 12))
            got = child(sys.executable, SHARING, path)
            all_shared = got["held"] - (got["objects"] - got["values"]) * got["int_bytes"]
            print(f"{size:,} clauses of 1 to 12 literals, vars to {label:<5} {got['held'] / 2 ** 20:>8.1f}MB "
                  f"{all_shared / 2 ** 20:>9.1f}MB {got['held'] / all_shared:>21.2f}", flush=True)
            os.remove(path)


PARTS = ["small", "rounds", "sharing"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--parts", nargs="+", choices=PARTS, default=PARTS)
    parser.add_argument("--busy", action="store_true", help="small files beside a busy loop per core")
    parser.add_argument("--rounds", type=int, default=50)
    args = parser.parse_args()
    peer = peer_python()
    with tempfile.TemporaryDirectory() as scratch:
        if "small" in args.parts:
            small_rows(scratch, peer, args.busy)
        if "rounds" in args.parts:
            rounds_rows(scratch, peer, args.rounds)
        if "sharing" in args.parts:
            sharing_rows(scratch)


if __name__ == "__main__":
    main()
