"""Benchmark of the modelling expressions against sympy, in the same run.

Builds long chains of binary operators the way models are written: `sum()` of weighted
terms, a `+=` loop, a chain of `&` and `functools.reduce(operator.or_, ...)`, for 10^3 to
10^6 terms (10^3 to 10^5 without --full), beside one n-ary call of the same terms and
sympy (its chains are quadratic: 10^3 terms only; its n-ary calls up to 10^5). Prints the
time per step and the ratio of the time per step at the largest size to that at 10^3
(a linear chain stays near 1), and the bytes per term that a chain-built node holds beside
the node of one n-ary call (the call stores a plain tuple, as chains did before they shared
their storage). Then sums and conjunctions of one n-ary call against sympy (build,
evaluate, print) and the CNF conversion of random And/Or/Not trees with
`distributive_cnf()` against sympy's `to_cnf(expr, simplify=False)`. Ratios are
sympy / kelvane: above 1 means kelvane is faster.

sympy is needed only here: pip install sympy into the benchmark environment.
"""
import argparse
import functools
import gc
import operator
import random
import sys
import time
import tracemalloc

import sympy
from sympy.logic.boolalg import to_cnf

from kelvane.modelling.expressions import Add, And, Bool, Int, Not, Or


# sympy's chains are quadratic with a large constant (192 s for a chain of 10^4 terms):
# they are timed on the smallest size only; its n-ary calls up to 10^5 terms.
SYMPY_CHAIN = 10 ** 3
SYMPY_CALL = 10 ** 5


def timed(fn, repeat=1):
    best = float("inf")
    result = None
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def chain(items, combine):
    acc = items[0]
    for item in items[1:]:
        acc = combine(acc, item)
    return acc


def row(label, ours, theirs):
    ratio = theirs / ours if ours > 0 else float("inf")
    print(f"  {label:<34} kelvane {ours * 1e3:10.2f} ms   sympy {theirs * 1e3:10.2f} ms   ratio {ratio:7.2f}")


def bytes_per_node(build, count):
    gc.collect()
    tracemalloc.start()
    kept = build()
    current, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del kept
    return current / count, peak


def building(sizes):
    print("Building sums and conjunctions")
    for n in sizes:
        ints = [Int(f"x{i}") for i in range(n)]
        bools = [Bool(f"b{i}") for i in range(n)]
        sym = sympy.symbols(f"x0:{n}")
        print(f" n = {n}")
        ours, total = timed(lambda: Add(*ints))
        theirs, _ = timed(lambda: sympy.Add(*sym))
        row("sum, one n-ary call", ours, theirs)
        ours, _ = timed(lambda: And(*bools))
        theirs, _ = timed(lambda: sympy.And(*sym))
        row("conjunction, one n-ary call", ours, theirs)
        values = {f"x{i}": i for i in range(n)}
        sym_values = {s: i for i, s in enumerate(sym)}
        symbolic = sympy.Add(*sym)
        ours, value = timed(lambda: total.evaluate(values), repeat=3)
        theirs, other = timed(lambda: symbolic.xreplace(sym_values), repeat=1)
        assert value == other
        row("evaluate the sum", ours, theirs)
        ours, text = timed(lambda: str(total), repeat=3)
        # sympy's printing is quadratic too (9 s for 10^4 terms): smaller sizes only.
        theirs, _ = timed(lambda: str(symbolic), repeat=1) if n <= 10 ** 4 else (float("nan"), None)
        row("print the sum", ours, theirs)
        per_node, peak = bytes_per_node(lambda: [Bool(f"v{i}") for i in range(n)], n)
        sym_per_node, _ = bytes_per_node(lambda: sympy.symbols(f"v0:{n}"), n)
        print(f"  {'bytes per variable':<34} kelvane {per_node:10.0f}      sympy {sym_per_node:10.0f}")
        per_node, _ = bytes_per_node(lambda: [Not(b) for b in bools], n)
        sym_per_node, _ = bytes_per_node(lambda: [sympy.Not(s) for s in sym], n)
        print(f"  {'bytes per Not node':<34} kelvane {per_node:10.0f}      sympy {sym_per_node:10.0f}")


def plus_equal_loop(terms):
    total = 0
    for term in terms:
        total += term
    return total


# name, how a model writes it, the n-ary call of the same terms; each takes (weights, variables)
CHAIN_CASES = [
    ("sum(w[i] * x[i])",
     lambda w, x: sum(w[i] * x[i] for i in range(len(x))),
     lambda w, x: Add(*[w[i] * x[i] for i in range(len(x))])),
    ("+= loop over w[i] * x[i]",
     lambda w, x: plus_equal_loop(w[i] * x[i] for i in range(len(x))),
     lambda w, x: Add(*[w[i] * x[i] for i in range(len(x))])),
    ("sum of built terms",
     lambda w, terms: sum(terms),
     lambda w, terms: Add(*terms)),
    ("a & b & c & ...",
     lambda w, b: chain(b, operator.and_),
     lambda w, b: And(*b)),
    ("reduce(or_, ...)",
     lambda w, b: functools.reduce(operator.or_, b),
     lambda w, b: Or(*b)),
]

SYMPY_CHAIN_CASES = [
    lambda w, x: sum(w[i] * x[i] for i in range(len(x))),
    lambda w, x: plus_equal_loop(w[i] * x[i] for i in range(len(x))),
    lambda w, terms: sum(terms),
    lambda w, b: chain(b, lambda a, c: sympy.And(a, c)),
    lambda w, b: functools.reduce(lambda a, c: sympy.Or(a, c), b),
]
SYMPY_CALL_CASES = [
    lambda w, x: sympy.Add(*[w[i] * x[i] for i in range(len(x))]),
    lambda w, x: sympy.Add(*[w[i] * x[i] for i in range(len(x))]),
    lambda w, terms: sympy.Add(*terms),
    lambda w, b: sympy.And(*b),
    lambda w, b: sympy.Or(*b),
]


PAUSED = "sum(...), collector paused"


def storage_bytes(build, terms, count):
    """Bytes per term that the node built by `build(terms)` holds beyond the terms themselves."""
    gc.collect()
    tracemalloc.start()
    before, _ = tracemalloc.get_traced_memory()
    node = build(terms)
    after, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del node
    return (after - before) / count


def chains(sizes):
    print("Chains of binary operators: time per step (us), beside one n-ary call and sympy")
    smallest = sizes[0]
    per_step = {}
    for n in sizes:
        weights = [(i % 97) + 1 for i in range(n)]
        ints = [Int(f"x{i}") for i in range(n)]
        bools = [Bool(f"b{i}") for i in range(n)]
        sym = sympy.symbols(f"x0:{n}") if n <= SYMPY_CALL else None
        print(f" n = {n}")
        # The terms of "sum of built terms" exist before the clock starts: its steps are the
        # merges alone. The rows above it also create each term, and the collector's full
        # passes over the growing heap of terms make that part grow with n (the n-ary call
        # pays it as well).
        terms = [w * x for w, x in zip(weights, ints)]
        sym_terms = [w * x for w, x in zip(weights, sym)] if sym is not None else None
        for index, (label, written, call) in enumerate(CHAIN_CASES):
            variables = [ints, ints, terms, bools, bools][index]
            ours, node = timed(lambda: written(weights, variables))
            assert len(node.operands) in (n, n + 1)  # sum() starts from 0
            del node
            nary, _ = timed(lambda: call(weights, variables))
            sym_chain = sym_call = float("nan")
            if sym is not None:
                sym_variables = sym_terms if index == 2 else sym
                sym_call, _ = timed(lambda: SYMPY_CALL_CASES[index](weights, sym_variables))
                if n <= SYMPY_CHAIN:
                    sym_chain, _ = timed(lambda: SYMPY_CHAIN_CASES[index](weights, sym_variables))
            per_step[label, n] = ours / n
            print(f"  {label:<26} chain {ours / n * 1e6:7.2f}   n-ary call {nary / n * 1e6:7.2f}"
                  f"   chain/call {ours / nary:5.2f}   sympy chain {sym_chain / n * 1e6:9.2f}"
                  f"   sympy call {sym_call / n * 1e6:7.2f}")
        # The first row again with the cyclic collector paused: what remains is linear.
        gc.disable()
        try:
            ours, node = timed(lambda: CHAIN_CASES[0][1](weights, ints))
            nary, _ = timed(lambda: CHAIN_CASES[0][2](weights, ints))
        finally:
            gc.enable()
        del node
        per_step[PAUSED, n] = ours / n
        print(f"  {PAUSED:<26} chain {ours / n * 1e6:7.2f}   n-ary call {nary / n * 1e6:7.2f}"
              f"   chain/call {ours / nary:5.2f}")
    largest = sizes[-1]
    print(f" per step at {largest} / per step at {smallest} (linear: about 1; goal at most 1.5)")
    for label in [case[0] for case in CHAIN_CASES] + [PAUSED]:
        ratio = per_step[label, largest] / per_step[label, smallest]
        print(f"  {label:<26} {ratio:5.2f}")
    n = min(10 ** 5, largest)
    print(f" storage of the built node, bytes per term, n = {n} (the n-ary call stores a plain tuple)")
    weights = [(i % 97) + 1 for i in range(n)]
    ints = [Int(f"x{i}") for i in range(n)]
    terms = [w * x for w, x in zip(weights, ints)]
    bools = [Bool(f"b{i}") for i in range(n)]
    for label, build, call, items in [
            ("sum of terms", lambda t: sum(t[1:], t[0]), lambda t: Add(*t), terms),
            ("chain of &", lambda t: chain(t, operator.and_), lambda t: And(*t), bools)]:
        ours = storage_bytes(build, items, n)
        theirs = storage_bytes(call, items, n)
        print(f"  {label:<26} chain {ours:7.2f}   n-ary call {theirs:7.2f}   chain/call {ours / theirs:5.2f}")
    per_term = storage_bytes(lambda _: sum(w * x for w, x in zip(weights, ints)), None, n)
    print(f"  {'sum(w[i] * x[i]), terms too':<26} {per_term:7.1f}")


def random_recipe(rng, depth, names):
    if depth == 0 or rng.random() < 0.15:
        return ("var", rng.choice(names))
    kind = rng.choice(["and", "or", "or", "not"])
    if kind == "not":
        return ("not", random_recipe(rng, depth - 1, names))
    return (kind, [random_recipe(rng, depth - 1, names) for _ in range(rng.randint(2, 3))])


def build_ours(recipe, variables):
    tag = recipe[0]
    if tag == "var":
        return variables[recipe[1]]
    if tag == "not":
        return Not(build_ours(recipe[1], variables))
    return (And if tag == "and" else Or)(*[build_ours(r, variables) for r in recipe[1]])


def build_sympy(recipe, variables):
    tag = recipe[0]
    if tag == "var":
        return variables[recipe[1]]
    if tag == "not":
        return sympy.Not(build_sympy(recipe[1], variables))
    return (sympy.And if tag == "and" else sympy.Or)(*[build_sympy(r, variables) for r in recipe[1]])


def count_nodes(roots):
    """Nodes of the trees as written (shared sub-trees counted at each place) and distinct node objects."""
    written, seen, stack = 0, set(), list(roots)
    while stack:
        node = stack.pop()
        written += 1
        seen.add(id(node))
        stack.extend(node.list_operands())
    return written, len(seen)


def cnf(trees, depth):
    print(f"CNF conversion of {trees} random And/Or/Not trees of depth {depth} over 12 variables")
    rng = random.Random(2026)
    names = [f"v{i}" for i in range(12)]
    ours_vars = {n: Bool(n) for n in names}
    sym_vars = {n: sympy.Symbol(n) for n in names}
    recipes = [random_recipe(rng, depth, names) for _ in range(trees)]
    ours_trees = [build_ours(r, ours_vars) for r in recipes]
    sym_trees = [build_sympy(r, sym_vars) for r in recipes]
    ours, results = timed(lambda: [t.distributive_cnf() for t in ours_trees])
    theirs, _ = timed(lambda: [to_cnf(t, simplify=False) for t in sym_trees])
    row("distributive_cnf vs to_cnf", ours, theirs)
    inputs, _ = count_nodes(ours_trees)
    outputs, distinct = count_nodes(results)
    print(f"  nodes in {inputs}, nodes out {outputs} ({distinct} distinct objects: sub-trees are shared)")
    del results
    per_node, peak = bytes_per_node(lambda: [t.distributive_cnf() for t in ours_trees], distinct)
    print(f"  {'bytes per distinct result node':<34} kelvane {per_node:10.0f}   (peak {peak / 2 ** 20:.1f} MiB)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="chains of 10^6 terms, n-ary calls of 10^5")
    args = parser.parse_args()
    sys.setrecursionlimit(10000)
    chains([10 ** 3, 10 ** 4, 10 ** 5] + ([10 ** 6] if args.full else []))
    sizes = [10 ** 3, 10 ** 4] + ([10 ** 5] if args.full else [])
    building(sizes)
    cnf(trees=100, depth=4)
    cnf(trees=40, depth=5)
    if args.full:
        cnf(trees=10, depth=6)

if __name__ == "__main__":
    main()
