"""kelvane's Encoder against PySAT's CardEnc and the pinned pypblib binding, called directly.

Time: each case encodes the same constraint both ways in the same run, alternating, and keeps
the best time of several repeats; the ratio kelvane / direct should be at most about 1.0 (the
weighted encodings run PBLib's C++ code without the binding, so they are faster). Peak memory
is the peak of Python allocations (the clause lists) during one call.

Memory kept: the resident memory a process keeps after N encodings of a small weighted
constraint (and after their clause lists are dropped), per 1,000 encodings, for every
pseudo-Boolean and incremental kind, through kelvane and through the binding in the same run;
then per LinearMaxSat search on a corpus WCNF, beside the search's time and its encoding's time
and memory against the binding's.

    python bench/encoders.py              # all three parts
    python bench/encoders.py --full       # larger bounds, more encodings, weighted over 10^5
    python bench/encoders.py --only time  # or memory, search, refusal

Refusal: the time of an encoding refused before it is built (its auxiliary variables would pass
2^31 - 1) against the time PySAT takes to build it; then, for every weighted name at 10^4 and 10^5
literals under a 3 GB address-space limit, the time to its refusal (or to the encoding, where it fits),
and of exactly_k by "bdd" and "best".
"""
import argparse
import contextlib
import gc
import io
import json
import math
import os
import pathlib
import random
import resource
import time
import tracemalloc

from pypblib import pblib
from pysat.card import CardEnc, EncType

from kelvane.encoders.pb import Encoder, IncrementalEncoder

ROOT = pathlib.Path(__file__).resolve().parents[1]
LIMIT = 2147483647
PB_CONSTANTS = {"best": pblib.PB_BEST, "bdd": pblib.PB_BDD, "seqcounter": pblib.PB_SWC,
                "sortnetwork": pblib.PB_SORTINGNETWORKS, "adder": pblib.PB_ADDER,
                "binarymerge": pblib.PB_BINARY_MERGE}


def direct_card(literals, bound, name):
    result = CardEnc.atmost(lits=literals, bound=bound, top_id=max(abs(l) for l in literals),
                            encoding=getattr(EncType, "seqcounter" if name == "best" else name))
    return result.nv, result.clauses


def direct_config(name, constants=PB_CONSTANTS):
    config = pblib.PBConfig()
    if name != "best":
        config.set_max_clause_per_constraint(LIMIT)
    config.set_PB_Encoder(constants[name])
    return config


def direct_pb(literals, weights, bound, name):
    max_var = max(abs(l) for l in literals)
    constraint = pblib.PBConstraint([pblib.WeightedLit(l, w) for l, w in zip(literals, weights)], pblib.LEQ, bound)
    aux_var = pblib.AuxVarManager(max_var + 1)
    config = direct_config(name)
    formula = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode(constraint, formula, aux_var)
    return aux_var.get_biggest_returned_auxvar(), formula.get_clauses()


def direct_range(literals, weights, leq, geq, name):
    formula = []
    max_var = max(abs(l) for l in literals)
    top = pblib.Pb2cnf(direct_config(name)).encode_both(weights, literals, leq, geq, formula, max_var + 1)
    return max(top, max_var), formula


def direct_incremental(literals, weights, bound, kind, name, extensions, max_var=None):
    """The incremental encoding through the binding, as the encoders made it before they called
    PBLib themselves: the initial clauses, then each extension's."""
    max_var = max_var or max(abs(l) for l in literals)
    config = Encoder._setup_inc_config(name, kind)
    constraint = pblib.IncPBConstraint([pblib.WeightedLit(l, w) for l, w in zip(literals, weights)], pblib.LEQ,
                                       bound)
    aux_var = pblib.AuxVarManager(max_var + 1)
    formula = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode_inc_initial(constraint, formula, aux_var)
    results = [(aux_var.get_biggest_returned_auxvar(), formula.get_clauses())]
    for new_bound in extensions:
        formula = pblib.VectorClauseDatabase(config)
        constraint.encode_new_leq(new_bound, formula, aux_var)
        results.append((aux_var.get_biggest_returned_auxvar(), formula.get_clauses()))
    return results


def kelvane_incremental(literals, weights, bound, name, extensions, max_var=None):
    encoder = IncrementalEncoder(literals, bound, weights=weights, max_var=max_var, encoding=name)
    results = [encoder.get_init_clauses()]
    results += [encoder.extend(new_bound) for new_bound in extensions]
    return results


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
    print(f"{label:<48} {ours_time * 1e3:10.2f} {theirs_time * 1e3:10.2f} {ours_time / theirs_time:7.3f}"
          f" {ours_peak / 2**20:9.1f} {theirs_peak / 2**20:9.1f} {ours_peak / max(theirs_peak, 1):7.3f}", flush=True)


def time_rows(args, rng):
    print(f"{'case':<48} {'kelvane ms':>10} {'direct ms':>10} {'ratio':>7} {'kelv MiB':>9} {'dir MiB':>9} {'ratio':>7}")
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

    pb_cases = [(10**3, name) for name in Encoder.pb_encodings()] + [(10**4, "adder"), (10**4, "binarymerge")]
    if args.full:
        pb_cases += [(10**4, "best"), (10**4, "bdd"), (10**5, "adder")]
    for n, name in pb_cases:
        literals = [v if rng.random() < 0.5 else -v for v in range(1, n + 1)]
        weights = [rng.randint(1, 20) for _ in range(n)]
        bound = 100
        compare(f"at_most_k weighted n={n} k={bound} {name}",
                lambda: Encoder.at_most_k(literals, bound, weights=weights, encoding=name),
                lambda: direct_pb(literals, weights, bound, name), n, args.repeats)
    for name in ("best", "sortnetwork"):
        n = 10**3
        literals = [v if rng.random() < 0.5 else -v for v in range(1, n + 1)]
        weights = [rng.randint(1, 20) for _ in range(n)]
        compare(f"range_k1_k2 weighted n={n} 50..100 {name}",
                lambda: Encoder.range_k1_k2(literals, 100, 50, weights=weights, encoding=name),
                lambda: direct_range(literals, weights, 100, 50, name), n, args.repeats)
    for n, name in ((300, "best"), (300, "seqcounter"), (10**3, "adder")):
        literals = list(range(1, n + 1))
        weights = [rng.randint(1, 20) for _ in range(n)]
        total = sum(weights)
        extensions = [total // 2, total // 4, total // 8]
        compare(f"incremental weighted n={n} 3 extensions {name}",
                lambda: kelvane_incremental(literals, weights, total, name, extensions),
                lambda: direct_incremental(literals, weights, total, "PB", name, extensions), n, args.repeats)


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def kept_per_call(call, count, warm_up=10):
    """(bytes of resident memory one call leaves behind, seconds per call), over `count` calls;
    the collections that measure the memory are not timed."""
    for _ in range(warm_up):
        call()
    gc.collect()
    before = resident()
    start = time.perf_counter()
    for _ in range(count):
        call()
    seconds = time.perf_counter() - start
    gc.collect()
    return (resident() - before) / count, seconds / count


def fork_json(function, *args):
    """Starts function(*args) in a forked child that writes its result as JSON: (pid, read end)."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(reader)
            os.write(writer, json.dumps(function(*args)).encode())
        finally:
            os._exit(0)
    os.close(writer)
    return pid, reader


def in_child(function, *args):
    """function(*args), a pair of floats, in a forked child process, so that what it keeps stays out
    of this one; (nan, nan) when the child fails (the binding's side can run out of memory)."""
    pid, reader = fork_json(function, *args)
    with os.fdopen(reader) as answer:
        text = answer.read()
    os.waitpid(pid, 0)
    return tuple(json.loads(text)) if text else (math.nan, math.nan)


def memory_rows(args, rng):
    literals = [v if v % 3 else -v for v in range(1, 31)]
    weights = [rng.randint(1, 20) for _ in literals]
    total = sum(weights)
    cases = []
    for name in Encoder.pb_encodings():
        cases.append((f"at_most_k weighted {name}",
                      lambda name=name: Encoder.at_most_k(literals, 40, weights=weights, encoding=name),
                      lambda name=name: direct_pb(literals, weights, 40, name)))
    for name in ("best", "sortnetwork"):
        cases.append((f"range_k1_k2 weighted {name}",
                      lambda name=name: Encoder.range_k1_k2(literals, 40, 10, weights=weights, encoding=name),
                      lambda name=name: direct_range(literals, weights, 40, 10, name)))
    extensions = [total // 2, total // 4]
    for name in Encoder.inc_pbenc:
        cases.append((f"incremental pb {name} + 2 extensions",
                      lambda name=name: kelvane_incremental(literals, weights, total, name, extensions),
                      lambda name=name: direct_incremental(literals, weights, total, "PB", name, extensions)))
    ones = [1] * len(literals)
    for name in Encoder.amoenc:
        cases.append((f"incremental amo {name}",
                      lambda name=name: kelvane_incremental(literals, None, 1, name, []),
                      lambda name=name: direct_incremental(literals, ones, 1, "AMO", name, [])))
    for name in Encoder.amkenc:
        cases.append((f"incremental amk {name} + 2 extensions",
                      lambda name=name: kelvane_incremental(literals, None, 10, name, [8, 5]),
                      lambda name=name: direct_incremental(literals, ones, 10, "AMK", name, [8, 5])))
    thousand = list(range(1, 1001))
    # Encoders of 1,000 literals: each binding constraint kept 23 bytes per literal. Their clause
    # lists are large, so the allocator's heap settles only after a few hundred calls.
    cases.append(("incremental amk card, 1000 literals",
                  lambda: kelvane_incremental(thousand, None, 2, "card", []),
                  lambda: direct_incremental(thousand, [1] * 1000, 2, "AMK", "card", []), 200))
    cases.append(("incremental pb best, 1000 literals + 1 extension",
                  lambda: kelvane_incremental(thousand, [v % 7 + 1 for v in thousand], 40, "best", [20]),
                  lambda: direct_incremental(thousand, [v % 7 + 1 for v in thousand], 40, "PB", "best", [20]), 200))
    # The binding keeps up to 8 MB per call here: its side runs fewer calls, each side in a child.
    direct_count = min(args.count, 100)
    print(f"\nmemory kept per 1,000 encodings of 30 literals (kelvane {args.count} encodings, direct {direct_count},"
          f" each in a fresh child process), and the time per encoding")
    print(f"{'case':<48} {'kelvane MB':>10} {'direct MB':>10} {'kelv ms':>8} {'dir ms':>8} {'ratio':>7}")
    for label, ours, theirs, *warm_up in cases:
        assert ours() == theirs(), label
        warm_up = warm_up[0] if warm_up else 10
        ours_kept, ours_time = in_child(kept_per_call, ours, args.count, warm_up)
        theirs_kept, theirs_time = in_child(kept_per_call, theirs, direct_count, warm_up)
        print(f"{label:<48} {ours_kept * 1000 / 2**20:10.2f} {theirs_kept * 1000 / 2**20:10.2f}"
              f" {ours_time * 1e3:8.3f} {theirs_time * 1e3:8.3f} {ours_time / theirs_time:7.3f}", flush=True)


def search_rows(args):
    from kelvane.applications.linear import LinearMaxSat
    from kelvane.solvers.sat.solverbinder import load_wcnf

    path = pathlib.Path(args.search_file)
    formula = load_wcnf(str(path))
    weights = [weight for weight, _ in formula.soft_clauses]
    max_var = formula.max_var() + len(weights)
    blocking = list(range(formula.max_var() + 1, max_var + 1))
    costs = set()

    def search():
        with contextlib.redirect_stdout(io.StringIO()):
            run = LinearMaxSat(formula.copy(), verbose=False)
            run.solve()
        costs.add(run.best_cost)

    print(f"\n{args.searches} LinearMaxSat searches on {path.name} ({len(weights)} soft clauses)")
    # The heap grows over the first searches (their clause lists are tens of MB) before it settles.
    kept, seconds = kept_per_call(search, args.searches, warm_up=max(3, args.searches // 5))
    print(f"{'memory kept per search':<48} {kept / 2**20:10.3f} MB   ({kept * args.searches / 2**20:.1f} MB for all)")
    print(f"{'time per search':<48} {seconds * 1e3:10.1f} ms   costs {sorted(costs)}")
    total = sum(weights)
    ours = lambda: kelvane_incremental(blocking, weights, total, "best", [], max_var=max_var)  # noqa: E731
    theirs = lambda: direct_incremental(blocking, weights, total, "PB", "best", [], max_var=max_var)  # noqa: E731
    assert ours()[0] == theirs()[0]
    count = max(3, args.searches // 5)
    ours_time, theirs_time = best_time(ours, 3), best_time(theirs, 3)
    print(f"{'its bound encoded, kelvane / direct':<48} {ours_time * 1e3:10.1f} ms {theirs_time * 1e3:10.1f} ms"
          f"   ratio {ours_time / theirs_time:.3f}")
    # The binding's side keeps tens of MB per encoding: it runs fewer. Ours runs enough for the
    # heap to settle, which takes a few dozen encodings of this size.
    ours_kept = in_child(kept_per_call, ours, 5 * count, 20)[0]
    theirs_kept = in_child(kept_per_call, theirs, count, 5)[0]
    print(f"{'memory kept per encoding of it, kelvane / direct':<48} {ours_kept / 2**20:10.3f} MB"
          f" {theirs_kept / 2**20:10.3f} MB")


def refusal_rows(args):
    """The time of a refusal before building, against the time PySAT takes to build the same
    encoding (from max_var n, where it fits), which is what the refusal used to cost."""
    print(f"{'refused before building':<58} {'kelvane ms':>10} {'build ms':>10} {'ratio':>7}")
    cases = [(2000, 1000, "seqcounter", LIMIT - 10), (2000, 1000, "totalizer", LIMIT - 10)]
    if args.full:
        cases += [(30000, 15000, "seqcounter", LIMIT // 2)]
    for n, bound, name, max_var in cases:
        literals = list(range(1, n + 1))

        def ours():
            try:
                Encoder.at_most_k(literals, bound, max_var=max_var, encoding=name)
            except ValueError:
                return
            raise AssertionError("not refused")

        ours_time = best_time(ours, args.repeats)
        build_time = best_time(lambda: direct_card(literals, bound, name), 1)
        print(f"{f'at_most_k n={n} k={bound} {name} max_var={max_var}':<58} {ours_time * 1e3:10.3f}"
              f" {build_time * 1e3:10.1f} {ours_time / build_time:7.4f}", flush=True)


def weighted_refusal(name, n, limit, method="at_most_k"):
    """(outcome, seconds) of `method` over n literals with weights 1 + i % 100 and bound half their sum,
    in this child under an address-space limit of `limit` bytes."""
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    literals = list(range(1, n + 1))
    weights = [1 + i % 100 for i in range(n)]
    start = time.perf_counter()
    try:
        getattr(Encoder, method)(literals, sum(weights) // 2, weights=weights, encoding=name)
        outcome = "built"
    except (MemoryError, ValueError) as error:
        outcome = type(error).__name__
    return outcome, time.perf_counter() - start


def in_child_text(function, *args, timeout=120):
    """function(*args) in a forked child: its (outcome, seconds), ('no answer', timeout) past the timeout,
    ('crash', status) when it dies."""
    pid, reader = fork_json(function, *args)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(reader)
        return "no answer", timeout
    with os.fdopen(reader) as answer:
        text = answer.read()
    return tuple(json.loads(text)) if text else ("crash", status)


def weighted_refusal_rows(args):
    """Every weighted name at 10^4 and 10^5 literals under a 3 GB address-space limit: the time to its
    answer (a refusal before building, or the encoding built), each in a child."""
    print(f"\n{'weighted at_most_k, weights 1 + i % 100, bound half the sum, 3 GB':<58} {'outcome':>12} {'s':>8}")
    for name in Encoder.pb_encodings():
        for n in (10_000, 100_000):
            outcome, seconds = in_child_text(weighted_refusal, name, n, 3 * 2**30, timeout=args.timeout)
            print(f"{f'{name} n={n}':<58} {outcome:>12} {seconds:8.2f}", flush=True)
    # the BDD's lower bound, and best's choice by it, over two bounds as well
    for name in ("bdd", "best"):
        for n in (10_000, 100_000):
            outcome, seconds = in_child_text(weighted_refusal, name, n, 3 * 2**30, "exactly_k", timeout=args.timeout)
            print(f"{f'exactly_k {name} n={n}':<58} {outcome:>12} {seconds:8.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="larger bounds and sizes")
    parser.add_argument("--repeats", type=int, default=5, help="repeats of the timed cases up to 10^4 literals")
    parser.add_argument("--count", type=int, default=1000, help="encodings per memory row")
    parser.add_argument("--searches", type=int, default=100, help="searches of the search rows")
    parser.add_argument("--search-file", default=str(ROOT.parent / "shared" / "corpus" / "wcnf-misc" /
                                                     "inc-sis-fails.wcnf"), help="the WCNF the searches solve")
    parser.add_argument("--only", choices=["time", "memory", "search", "refusal"], help="run one part")
    parser.add_argument("--timeout", type=float, default=120, help="seconds a weighted refusal row may take")
    args = parser.parse_args()
    rng = random.Random(7)
    if args.only in (None, "time"):
        time_rows(args, rng)
    if args.only in (None, "memory"):
        memory_rows(args, rng)
    if args.only in (None, "search"):
        search_rows(args)
    if args.only in (None, "refusal"):
        refusal_rows(args)
        weighted_refusal_rows(args)
    print(f"process peak RSS: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
