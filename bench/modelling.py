"""Benchmark of the modelling expressions against sympy, in the same run.

Builds sums and conjunctions of 10^3..10^4 terms (10^5 with --full) both as a chain of
binary operators (each step merges into a new n-ary node, copying the operand tuple:
quadratic in the length) and with one n-ary constructor call; evaluates and prints them;
and converts random And/Or/Not trees to CNF with `distributive_cnf()` and sympy's
`to_cnf(expr, simplify=False)` on the same trees. Prints times, ratios (sympy / kelvane,
above 1 means kelvane is faster), bytes per node and peak memory.

sympy is needed only here: pip install sympy into the benchmark environment.
"""
import argparse
import gc
import random
import sys
import time
import tracemalloc

import sympy
from sympy.logic.boolalg import to_cnf

from kelvane.modelling.expressions import Add, And, Bool, Int, Not, Or


# sympy's chains are quadratic with a large constant (192 s for a chain of 10^4 terms):
# they are timed on the smallest size only.
SYMPY_CHAIN = 10 ** 3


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


def building(sizes, chain_limit):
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
        if n <= chain_limit:
            ours, chained = timed(lambda: chain(ints, lambda a, b: a + b))
            assert len(chained.operands) == n
            theirs, _ = timed(lambda: chain(sym, lambda a, b: a + b)) if n <= SYMPY_CHAIN else (float("nan"), None)
            row("sum, chain a + b + ...", ours, theirs)
            ours, _ = timed(lambda: chain(bools, lambda a, b: a & b))
            theirs, _ = timed(lambda: chain(sym, lambda a, b: sympy.And(a, b))) if n <= SYMPY_CHAIN else (float("nan"), None)
            row("conjunction, chain a & b & ...", ours, theirs)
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
    parser.add_argument("--full", action="store_true", help="include 10^5 terms")
    args = parser.parse_args()
    sys.setrecursionlimit(10000)
    sizes = [10 ** 3, 10 ** 4] + ([10 ** 5] if args.full else [])
    building(sizes, chain_limit=10 ** 5 if args.full else 10 ** 4)
    cnf(trees=100, depth=4)
    cnf(trees=40, depth=5)
    if args.full:
        cnf(trees=10, depth=6)

if __name__ == "__main__":
    main()
