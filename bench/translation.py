"""Benchmark of Problem.to_cnf_dimacs: the three passes timed one by one, on models built
the way users write them (chains of + and &, and one n-ary call).

    python bench/translation.py          # n-queens up to 50, knapsack 10^3..10^4, random trees
    python bench/translation.py --full   # also the knapsack of 10^5 terms and its chain

Peers, in the same run:
- the encoder calls that pass 3 makes are recorded and replayed on the same literals and bounds:
  the cardinality ones on CardEnc of python-sat 1.9, the release users install (in a venv of the
  benchmarks' own, bench/peer.py, in a child process of it), the weighted ones on PBLib alone (the
  pinned pypblib binding, called directly in a forked child); the ratio is direct / kelvane (above
  1: kelvane faster);
- the Boolean part is compared with sympy's to_cnf(simplify=False) on the same trees,
  when sympy is installed (it is not a dependency: pip install sympy to compare).
  sympy distributes (an equivalent CNF, no auxiliary variable, exponential in the worst
  case); pass 3 distributes one conjunctive operand per disjunction and half-reifies
  the others (equisatisfiable, linear).

Memory: the default run peaks at about 200 MB in this process and the replaying children; --full
(the knapsack of 10^5 terms) at about 1 GB. The last line prints this process's peak.
"""
import argparse
import gc
import json
import random
import resource
import subprocess
import time

from pypblib import pblib

from kelvane.encoders.pb import Encoder
from kelvane.formulas import CNF
from kelvane.modelling import Add, And, Bool, If, Iff, Not, Or, Problem
from kelvane.modelling.translators import CNFPlusToCNFTranslator, CNFPlusTranslator, ImplicationTranslator
from encoders import run_child
from peer import peer_python

try:
    import sympy
    from sympy.logic.boolalg import to_cnf as sympy_to_cnf
except ImportError:  # the comparison is skipped
    sympy = None


class EncoderLog:
    """Wraps Encoder.at_most_k while pass 3 runs: records each call and its time."""

    def __init__(self):
        self.calls = []
        self.seconds = 0.0

    def __enter__(self):
        self.original = Encoder.__dict__["at_most_k"]
        inner = Encoder.at_most_k

        def at_most_k(**kwargs):
            start = time.perf_counter()
            result = inner(**kwargs)
            self.seconds += time.perf_counter() - start
            self.calls.append(kwargs)
            return result

        Encoder.at_most_k = staticmethod(at_most_k)
        return self

    def __exit__(self, *exc):
        Encoder.at_most_k = self.original


# The peer's child: cardinality calls on stdin, the seconds their replay took on stdout.
PEER_REPLAY = r"""
import json, sys, time
from pysat.card import CardEnc, EncType
calls = json.load(sys.stdin)
start = time.perf_counter()
for call in calls:
    CardEnc.atmost(lits=call["literals"], bound=call["bound"], top_id=call["max_var"], encoding=EncType.seqcounter)
print(time.perf_counter() - start)
"""


def direct_weighted(call):
    literals, bound, weights, max_var = call["literals"], call["bound"], call["weights"], call["max_var"]
    constraint = pblib.PBConstraint([pblib.WeightedLit(l, w) for l, w in zip(literals, weights)], pblib.LEQ, bound)
    aux_var = pblib.AuxVarManager(max_var + 1)
    config = pblib.PBConfig()
    config.set_PB_Encoder(pblib.PB_BEST)
    formula = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode(constraint, formula, aux_var)
    return formula.get_clauses()


def replay_weighted(calls):
    """Seconds the binding takes for the weighted calls, in a forked child (it keeps every clause list)."""
    def timed():
        gc.collect()
        start = time.perf_counter()
        for call in calls:
            direct_weighted(call)
        return time.perf_counter() - start
    return run_child(timed)


def replay(calls):
    """Seconds the peers take for the recorded calls: PySAT 1.9 for the cardinality ones, PBLib for the others."""
    card = [dict(literals=list(c["literals"]), bound=c["bound"], max_var=c["max_var"]) for c in calls
            if all(w == 1 for w in c["weights"])]
    weighted = [c for c in calls if not all(w == 1 for w in c["weights"])]
    seconds = replay_weighted(weighted) if weighted else 0.0
    if card:
        done = subprocess.run([peer_python(), "-c", PEER_REPLAY], input=json.dumps(card), capture_output=True,
                              text=True, check=True)
        seconds += float(done.stdout)
    return seconds


def run_passes(problem):
    """The steps of to_cnf_dimacs, timed one by one."""
    gc.collect()
    t0 = time.perf_counter()
    first = ImplicationTranslator(problem.constraints).encode()
    t1 = time.perf_counter()
    second = CNFPlusTranslator(first).encode()
    t2 = time.perf_counter()
    cnf = CNF()
    for var in problem.mapping.values():
        cnf.var_manager.add_var(var)
    with EncoderLog() as log:
        CNFPlusToCNFTranslator(cnf, second).encode()
    t3 = time.perf_counter()
    return (t1 - t0, t2 - t1, t3 - t2), cnf, log


def report(label, build_seconds, problem, peer=True):
    (p1, p2, p3), cnf, log = run_passes(problem)
    total = p1 + p2 + p3
    line = (f"  {label:<30} build {build_seconds * 1e3:9.1f} ms | pass1 {p1 * 1e3:8.1f} pass2 {p2 * 1e3:8.1f} "
            f"pass3 {p3 * 1e3:9.1f} (encoder {log.seconds * 1e3:9.1f}) ms | {len(cnf.clauses):9d} clauses "
            f"{cnf.max_var():8d} vars")
    if peer and log.calls:
        theirs = replay(log.calls)
        line += f" | direct {theirs * 1e3:9.1f} ms, ratio {theirs / log.seconds:5.2f}"
    print(line)
    return total


def timed_build(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


# ---- n-queens: exactly one per row and column, at most one per diagonal.

def queens(n, chained):
    q = [[Bool(f"q{i}_{j}") for j in range(n)] for i in range(n)]
    total = (lambda items: sum(items[1:], items[0])) if chained else (lambda items: Add(*items))
    problem = Problem()
    for i in range(n):
        problem.add_constr(total(q[i]) == 1)
    for j in range(n):
        problem.add_constr(total([q[i][j] for i in range(n)]) == 1)
    for s in range(-n + 2, n - 1):
        problem.add_constr(total([q[i][i - s] for i in range(n) if 0 <= i - s < n]) <= 1)
    for s in range(1, 2 * n - 2):
        problem.add_constr(total([q[i][s - i] for i in range(n) if 0 <= s - i < n]) <= 1)
    return problem


# ---- knapsack: one weighted sum under a capacity.

def knapsack(size, chained, seed=1):
    rng = random.Random(seed)
    xs = [Bool(f"x{i}") for i in range(size)]
    terms = [rng.randint(1, 20) * x for x in xs]
    total = sum(terms[1:], terms[0]) if chained else Add(*terms)
    return Problem(total <= 30)


# ---- random Boolean trees.

def random_tree(rng, variables, depth):
    if depth == 0 or rng.random() < 0.1:
        var = rng.choice(variables)
        return Not(var) if rng.random() < 0.5 else var
    kind = rng.choice(["and", "or", "not", "if", "iff"])
    sub = [random_tree(rng, variables, depth - 1) for _ in range(2 if kind in ("if", "iff") else rng.randint(2, 3))]
    if kind == "and":
        return sub[0] & sub[1] if len(sub) == 2 else And(*sub)
    if kind == "or":
        return sub[0] | sub[1] if len(sub) == 2 else Or(*sub)
    if kind == "not":
        return Not(sub[0])
    return If(sub[0], sub[1]) if kind == "if" else Iff(sub[0], sub[1])


def to_sympy(expr, symbols):
    if isinstance(expr, Bool):
        return symbols[expr.name]
    ops = [to_sympy(op, symbols) for op in expr.list_operands()]
    if isinstance(expr, Not):
        return sympy.Not(ops[0])
    if isinstance(expr, And):
        return sympy.And(*ops)
    if isinstance(expr, Or):
        return sympy.Or(*ops)
    if isinstance(expr, If):
        return sympy.Implies(*ops)
    return sympy.Equivalent(*ops)


def random_section(trees_per_depth, sympy_depths):
    print("Random And/Or/Not/If/Iff trees over 12 variables (one problem per depth, one constraint per tree):")
    rng = random.Random(7)
    variables = [Bool(f"v{i}") for i in range(12)]
    for depth in (3, 4, 5):
        trees = [random_tree(rng, variables, depth) for _ in range(trees_per_depth)]
        problem = Problem()
        for tree in trees:
            problem.add_constr(tree)
        ours = report(f"depth {depth}, {trees_per_depth} trees", 0.0, problem, peer=False)
        if sympy is None or depth not in sympy_depths:
            continue
        symbols = {v.name: sympy.Symbol(v.name) for v in variables}
        converted = [to_sympy(t, symbols) for t in trees]
        gc.collect()
        start = time.perf_counter()
        clauses = 0
        for expr in converted:
            cnf = sympy_to_cnf(expr, simplify=False)
            clauses += len(cnf.args) if isinstance(cnf, sympy.And) else 1
        theirs = time.perf_counter() - start
        print(f"  {'':<30} sympy to_cnf {theirs * 1e3:9.1f} ms, {clauses} clauses | ratio sympy / kelvane "
              f"{theirs / ours:7.2f}")


def iff_section(longest):
    print("Iff chains under implication removal (operands are duplicated, no sharing):")
    for n in range(2, longest + 1):
        problem = Problem(Iff(*[Bool(f"e{i}") for i in range(n)]))
        start = time.perf_counter()
        (rewritten,) = ImplicationTranslator(problem.constraints).encode()
        seconds = time.perf_counter() - start
        occurrences = sum(isinstance(node, Bool) for node in rewritten.rec_list_operands())
        cnf = problem.to_cnf_dimacs()
        print(f"  {n:2d} operands: {occurrences:8d} variable occurrences (3 * 2^(n-1) - 2), pass1 "
              f"{seconds * 1e3:8.2f} ms, {len(cnf.clauses):7d} clauses {cnf.max_var():6d} vars")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--full", action="store_true")
    args = parser.parse_args()
    if sympy is None:
        print("sympy is not installed: the comparison with sympy's to_cnf is skipped.")

    run_passes(queens(4, False))  # first calls (imports, caches) out of the timings
    print("n-queens as sum constraints (== 1 per row and column, <= 1 per diagonal):")
    for n in (8, 20, 35, 50):
        for chained in (True, False):
            seconds, problem = timed_build(lambda: queens(n, chained))
            report(f"n={n} {'sum() chain' if chained else 'n-ary Add'}", seconds, problem)

    print("Knapsack: sum of w_i * x_i <= 30, w_i in 1..20 (PBLib's weighted encoding):")
    sizes = (10 ** 3, 10 ** 4, 10 ** 5) if args.full else (10 ** 3, 10 ** 4)
    for size in sizes:
        for chained in (True, False):
            if chained and size > 10 ** 4 and not args.full:
                continue
            seconds, problem = timed_build(lambda: knapsack(size, chained))
            report(f"{size} terms {'+ chain' if chained else 'n-ary Add'}", seconds, problem)

    # sympy's distribution takes about two minutes for 20 trees of depth 5.
    random_section(40 if args.full else 20, (3, 4, 5) if args.full else (3, 4))
    iff_section(14 if args.full else 12)
    print(f"peak resident memory of this process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
