"""Overhead of kelvane's Encoder over calling PySAT's CardEnc and PBLib directly.

Each case encodes the same constraint both ways in the same run, alternating, and keeps
the best time of several repeats; the ratio kelvane / direct should be close to 1.0.
Peak memory is the peak of Python allocations (the clause lists) during one call.

    python bench/encoders.py          # at most k over 10^3..10^5 literals, weighted over 10^4
    python bench/encoders.py --full   # also larger bounds, more encodings, weighted over 10^5
"""
import argparse
import gc
import random
import resource
import time
import tracemalloc

from pypblib import pblib
from pysat.card import CardEnc, EncType

from kelvane.encoders.pb import Encoder


def direct_card(literals, bound, name):
    result = CardEnc.atmost(lits=literals, bound=bound, top_id=max(abs(l) for l in literals),
                            encoding=getattr(EncType, "seqcounter" if name == "best" else name))
    return result.nv, result.clauses


def direct_pb(literals, weights, bound, name):
    constants = {"best": pblib.PB_BEST, "bdd": pblib.PB_BDD, "seqcounter": pblib.PB_SWC,
                 "sortnetwork": pblib.PB_SORTINGNETWORKS, "adder": pblib.PB_ADDER,
                 "binarymerge": pblib.PB_BINARY_MERGE}
    max_var = max(abs(l) for l in literals)
    constraint = pblib.PBConstraint([pblib.WeightedLit(l, w) for l, w in zip(literals, weights)], pblib.LEQ, bound)
    aux_var = pblib.AuxVarManager(max_var + 1)
    config = pblib.PBConfig()
    if name != "best":
        config.set_max_clause_per_constraint(2147483647)
    config.set_PB_Encoder(constants[name])
    formula = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode(constraint, formula, aux_var)
    return aux_var.get_biggest_returned_auxvar(), formula.get_clauses()


def best_time(call, repeats):
    times = []
    for _ in range(repeats):
        gc.collect()
        gc.disable()  # the collector's passes over millions of clause lists are noise here
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
        gc.enable()
    return min(times)


def peak_bytes(call):
    gc.collect()
    tracemalloc.start()
    result = call()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    return peak


def compare(label, ours, theirs, size, repeats):
    repeats = repeats if size <= 10**4 else 1
    assert ours() == theirs(), label
    ours_time = theirs_time = float("inf")
    for _ in range(2):  # alternate, so that neither side profits from a warmer machine
        ours_time = min(ours_time, best_time(ours, repeats))
        theirs_time = min(theirs_time, best_time(theirs, repeats))
    ours_peak, theirs_peak = peak_bytes(ours), peak_bytes(theirs)
    print(f"{label:<44} {ours_time * 1e3:10.2f} {theirs_time * 1e3:10.2f} {ours_time / theirs_time:7.3f}"
          f" {ours_peak / 2**20:9.1f} {theirs_peak / 2**20:9.1f} {ours_peak / max(theirs_peak, 1):7.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="larger bounds and sizes")
    parser.add_argument("--repeats", type=int, default=5, help="repeats of the cases up to 10^4 literals")
    args = parser.parse_args()
    rng = random.Random(7)

    print(f"{'case':<44} {'kelvane ms':>10} {'direct ms':>10} {'ratio':>7} {'kelv MiB':>9} {'dir MiB':>9} {'ratio':>7}")
    card_cases = [(n, 10, "best") for n in (10**3, 10**4, 10**5)]
    # This PySAT's totalizer is not cut at the bound: its size grows with n^2.
    card_cases += [(10**3, 10, "totalizer"), (10**4, 10, "cardnetwrk")]
    if args.full:
        card_cases += [(10**5, 100, "best"), (3 * 10**3, 100, "totalizer"), (10**5, 100, "cardnetwrk")]
    for n, bound, name in card_cases:
        literals = [v if rng.random() < 0.5 else -v for v in range(1, n + 1)]
        compare(f"at_most_k n={n} k={bound} {name}",
                lambda: Encoder.at_most_k(literals, bound, encoding=name),
                lambda: direct_card(literals, bound, name), n, args.repeats)

    pb_cases = [(10**4, "adder"), (10**4, "binarymerge")]
    if args.full:
        pb_cases += [(10**4, "best"), (10**4, "bdd"), (10**5, "adder")]
    for n, name in pb_cases:
        literals = [v if rng.random() < 0.5 else -v for v in range(1, n + 1)]
        weights = [rng.randint(1, 20) for _ in range(n)]
        bound = 100
        compare(f"at_most_k weighted n={n} k={bound} {name}",
                lambda: Encoder.at_most_k(literals, bound, weights=weights, encoding=name),
                lambda: direct_pb(literals, weights, bound, name), n, args.repeats)
    print(f"process peak RSS: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
