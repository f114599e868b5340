"""kelvane's Encoder against the peers users install today: PySAT's CardEnc from python-sat 1.9
(in a venv of the benchmarks' own, bench/peer.py, each call in a child process of that venv) and
PBLib alone (the pinned pypblib binding, called directly, each call in a forked child).

Memory: every call that encodes runs in a child, one child at a time, under an address-space
limit (--limit, 4 GB by default): the timed calls, the memory and search rows and their checks that
both sides agree; each timed row prints the peak resident memory its children reached, and the
bench itself stays below 100 MB. The largest row (--only time: 10^4 weighted literals by "best",
7,451,080 clauses) peaks at 2.4 GB resident in kelvane's child and 2.7 GB in PBLib's; --full adds
rows of up to about 3.8 GB (the BDDs over 64 literals, which take minutes). A bench that cannot give
its children the limit (a lower hard limit of its own) says so in one line and stops; a row whose
child passes the limit or the time limit (--timeout) says so instead of a time.

Time: each case encodes the same constraint both ways, alternating children, and keeps the best
time of several repeats; "same" tells whether both gave the same clauses. A weighted row runs each
repeat in a fresh child, on both sides: PBLib alone keeps every object it makes, so its repeats in
one child added up to 4.4 GB in that row and in the incremental n=300 "seqcounter" one (1.1 GB a
call). The weighted encodings run PBLib's C++ code without the binding, so at most about 1.0 is
expected against PBLib alone.

Memory kept: the resident memory a process keeps after N encodings of a small weighted
constraint (and after their clause lists are dropped), per 1,000 encodings, for every
pseudo-Boolean and incremental kind, through kelvane and through the binding in the same run;
then per LinearMaxSat search on a corpus WCNF, beside the search's time and its encoding's time
and memory against the binding's (given the constraint with its weights' common divisor taken out,
as the encoder hands it to PBLib).

    python bench/encoders.py              # all four parts
    python bench/encoders.py --full       # larger bounds, more encodings, weighted over 10^5
    python bench/encoders.py --only time  # or memory, search, refusal
    python bench/encoders.py --only time --full --rows "64 literals" --timeout 900

Refusal: the time of an encoding refused before it is built (its auxiliary variables would pass
2^31 - 1) against the time PySAT 1.9 takes to build it; then, for every weighted name at 10^4 and
10^5 literals under a 3 GB address-space limit, the time to its refusal (or to the encoding, where
it fits), and of exactly_k by "bdd" and "best".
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
import re
import resource
import subprocess
import time

from pypblib import pblib

from address_limit import require_room_for_children
from kelvane.encoders.pb import Encoder, IncrementalEncoder
from peer import PEER_PYSAT, peer_python

ROOT = pathlib.Path(__file__).resolve().parents[1]
LIMIT = 2147483647
REFUSAL_LIMIT = 3 * 2**30  # the address space of the weighted refusal rows' children
PB_CONSTANTS = {"best": pblib.PB_BEST, "bdd": pblib.PB_BDD, "seqcounter": pblib.PB_SWC,
                "sortnetwork": pblib.PB_SORTINGNETWORKS, "adder": pblib.PB_ADDER,
                "binarymerge": pblib.PB_BINARY_MERGE}

# Run in every child, ours and the peer's: the best time of `repeats` calls of `call`, the peak
# resident memory the child reached above what it had at its start, and a digest of the result.
MEASURE = r"""
import gc, hashlib, resource, time

def resident_kb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * (resource.getpagesize() // 1024)

def digest(top, clauses):
    hashed = hashlib.sha1(str(top).encode())
    for clause in clauses:
        hashed.update(repr(clause).encode())
    return hashed.hexdigest()[:12]

def measure(call, repeats, budget):
    # The digest is the first call's: PBLib's sorting networks write other clauses on a later call in
    # the same process (through the binding too).
    start_kb = resident_kb()
    times, spent, result, first = [], 0.0, None, None
    while len(times) < repeats and (not times or spent < budget):
        result = None
        gc.collect()
        gc.disable()  # the collector's passes over millions of clause lists are noise here
        began = time.perf_counter()
        try:
            result = call()
        except Exception as error:  # reported: MemoryError, a refusal, or the binding failing
            return {"outcome": type(error).__name__, "seconds": time.perf_counter() - began,
                    "peak_mb": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start_kb) / 1024}
        finally:
            gc.enable()
        times.append(time.perf_counter() - began)
        spent += times[-1]
        if first is None:
            first = len(result[1]), digest(*result)
    return {"outcome": "ok", "seconds": min(times), "clauses": first[0], "digest": first[1],
            "peak_mb": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start_kb) / 1024}
"""
exec(MEASURE)

# The peer's child: a case on stdin, its measure on stdout.
PEER_CHILD = MEASURE + r"""
import json, sys
from pysat.card import CardEnc, EncType
case = json.load(sys.stdin)
method = getattr(CardEnc, case["method"])

def call():
    result = method(lits=case["literals"], bound=case["bound"], top_id=case["top_id"],
                    encoding=getattr(EncType, case["encoding"]))
    return result.nv, result.clauses

print(json.dumps(measure(call, case["repeats"], case["budget"])))
"""


def limited(limit):
    """A preexec_fn / fork-time step: the address-space limit of a child."""
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


def peer_measure(method, literals, bound, encoding, args, top_id=None, repeats=None):
    """PySAT 1.9's CardEnc.<method> measured in a child of the peer venv."""
    case = {"method": method, "literals": literals, "bound": bound, "encoding": encoding,
            "repeats": repeats or args.repeats,
            "budget": args.budget, "top_id": top_id if top_id is not None else max(abs(l) for l in literals)}
    try:
        done = subprocess.run([peer_python(), "-c", PEER_CHILD], input=json.dumps(case), capture_output=True,
                              text=True, timeout=args.timeout, preexec_fn=limited(args.limit))
    except subprocess.TimeoutExpired:
        return {"outcome": "no answer", "seconds": args.timeout}
    if done.returncode != 0:
        return {"outcome": "MemoryError" if "MemoryError" in done.stderr else "crash", "seconds": math.nan}
    return json.loads(done.stdout)


def child_measure(call, args, repeats=None):
    """measure(call) in a forked child under the address-space limit and the time limit."""
    def run():
        limited(args.limit)()
        return measure(call, repeats or args.repeats, args.budget)
    result = run_child(run, timeout=args.timeout)
    return result if isinstance(result, dict) else {"outcome": result, "seconds": math.nan}


def fresh_children_measure(call, args):
    """measure(call) once in each of up to args.repeats fresh children (fewer past the budget): the
    best time and the largest peak. PBLib alone keeps every object it makes, so repeats in one child
    would add up its memory (two calls of the 10^4-literal "best" row passed 4 GB)."""
    results, spent = [], 0.0
    while len(results) < args.repeats and (not results or spent < args.budget):
        results.append(child_measure(call, args, repeats=1))
        if results[-1]["outcome"] != "ok":
            return results[-1]
        spent += results[-1]["seconds"]
    best = min(results, key=lambda r: r["seconds"])
    return dict(best, peak_mb=max(r.get("peak_mb", math.nan) for r in results))


def direct_config(name, constants=PB_CONSTANTS):
    config = pblib.PBConfig()
    if name != "best":
        config.set_max_clause_per_constraint(LIMIT)
    config.set_PB_Encoder(constants[name])
    return config


def direct_pb(literals, weights, bound, name, comparator="<"):
    max_var = max(abs(l) for l in literals)
    constraint = pblib.PBConstraint([pblib.WeightedLit(l, w) for l, w in zip(literals, weights)],
                                    {"<": pblib.LEQ, "=": pblib.BOTH}[comparator], bound)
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


def flattened(results):
    """An incremental encoding's results as one (tops, clauses) pair, for the digest."""
    return tuple(top for top, _ in results), [clause for _, clauses in results for clause in clauses]


def alternate(ours, theirs):
    """Two rounds of ours then theirs, each a fresh child (one round when it took past a minute): the
    best time and the largest peak of each."""
    rounds = [(ours(), theirs())]
    if all(r["seconds"] < 60 for r in rounds[0]):
        rounds.append((ours(), theirs()))

    def merged(side):
        results = [pair[side] for pair in rounds]
        best = min(results, key=lambda r: r["seconds"] if r["outcome"] == "ok" else math.inf)
        return dict(best, peak_mb=max(r.get("peak_mb", math.nan) for r in results))
    return merged(0), merged(1)


def cell(result):
    return f"{result['seconds'] * 1e3:10.1f}" if result["outcome"] == "ok" else f"{result['outcome']:>10}"


def print_row(label, ours, theirs):
    ok = ours["outcome"] == theirs["outcome"] == "ok"
    ratio = f"{ours['seconds'] / theirs['seconds']:7.3f}" if ok else f"{'':>7}"
    same = (f"yes, {ours['clauses']} clauses" if ours["digest"] == theirs["digest"]
            else f"no ({ours['clauses']} / {theirs['clauses']})") if ok else ""
    print(f"{label:<54} {cell(ours)} {cell(theirs)} {ratio} {ours.get('peak_mb', math.nan):8.0f}"
          f" {theirs.get('peak_mb', math.nan):8.0f}  {same}", flush=True)
    return max(ours.get("peak_mb", 0) or 0, theirs.get("peak_mb", 0) or 0)


def selected(args, label):
    return args.rows is None or re.search(args.rows, label) is not None


def card_row(args, label, literals, bound, name):
    if not selected(args, label):
        return 0
    return print_row(label, *alternate(
        lambda: child_measure(lambda: Encoder.at_most_k(literals, bound, encoding=name), args),
        lambda: peer_measure("atmost", literals, bound, "seqcounter" if name == "best" else name, args)))


def pb_row(args, label, ours, theirs):
    if not selected(args, label):
        return 0
    return print_row(label, *alternate(lambda: fresh_children_measure(ours, args),
                                       lambda: fresh_children_measure(theirs, args)))


def scattered_weights(seed=4, n=64):
    """Half the weights up to 2^20, half up to 50, bound a third of their sum."""
    rng = random.Random(seed)
    weights = [rng.choice([rng.randint(1, 2**20), rng.randint(1, 50)]) for _ in range(n)]
    return list(range(1, n + 1)), weights, sum(weights) // 3


def time_rows(args, rng):
    peak = 0
    print(f"{'cardinality, against ' + PEER_PYSAT + ' (CardEnc)':<54} {'kelvane ms':>10} {'PySAT ms':>10}"
          f" {'ratio':>7} {'kelv MB':>8} {'peer MB':>8}  same")
    card_cases = [(n, 10, "best") for n in (10**3, 10**4, 10**5)]
    # This PySAT's totalizer is not cut at the bound: its size grows with n^2.
    card_cases += [(10**3, 10, "totalizer"), (10**4, 10, "cardnetwrk")]
    if args.full:
        card_cases += [(10**5, 100, "best"), (3 * 10**3, 100, "totalizer"), (10**5, 100, "cardnetwrk")]
    for n, bound, name in card_cases:
        literals = [v if rng.random() < 0.5 else -v for v in range(1, n + 1)]
        peak = max(peak, card_row(args, f"at_most_k n={n} k={bound} {name}", literals, bound, name))

    print(f"\n{'weighted, against PBLib alone (pypblib called directly)':<54} {'kelvane ms':>10} {'PBLib ms':>10}"
          f" {'ratio':>7} {'kelv MB':>8} {'PBLib MB':>8}  same")
    literals, weights, bound = scattered_weights()
    scattered = [("best", "<", "at_most_k"), ("best", "=", "exactly_k")]
    if args.full:  # PBLib's BDDs of 8.8 and 13.3 million clauses: minutes a side
        scattered += [("bdd", "<", "at_most_k"), ("bdd", "=", "exactly_k")]
    for name, comparator, method in scattered:
        peak = max(peak, pb_row(args, f"{method} 64 literals, weights up to 2^20 {name}",
                                lambda: getattr(Encoder, method)(literals, bound, weights=weights, encoding=name),
                                lambda: direct_pb(literals, weights, bound, name, comparator)))
    pb_cases = [(10**3, name) for name in Encoder.pb_encodings()]
    pb_cases += [(10**4, "best"), (10**4, "bdd"), (10**4, "adder"), (10**4, "binarymerge")]
    if args.full:
        pb_cases += [(10**5, "adder")]
    for n, name in pb_cases:
        literals = [v if rng.random() < 0.5 else -v for v in range(1, n + 1)]
        weights = [rng.randint(1, 20) for _ in range(n)]
        peak = max(peak, pb_row(args, f"at_most_k weighted n={n} k=100 {name}",
                                lambda: Encoder.at_most_k(literals, 100, weights=weights, encoding=name),
                                lambda: direct_pb(literals, weights, 100, name)))
    for name in ("best", "sortnetwork"):
        n = 10**3
        literals = [v if rng.random() < 0.5 else -v for v in range(1, n + 1)]
        weights = [rng.randint(1, 20) for _ in range(n)]
        peak = max(peak, pb_row(args, f"range_k1_k2 weighted n={n} 50..100 {name}",
                                lambda: Encoder.range_k1_k2(literals, 100, 50, weights=weights, encoding=name),
                                lambda: direct_range(literals, weights, 100, 50, name)))
    for n, name in ((300, "best"), (300, "seqcounter"), (10**3, "adder")):
        literals = list(range(1, n + 1))
        weights = [rng.randint(1, 20) for _ in range(n)]
        total = sum(weights)
        extensions = [total // 2, total // 4, total // 8]
        peak = max(peak, pb_row(
            args, f"incremental weighted n={n} 3 extensions {name}",
            lambda: flattened(kelvane_incremental(literals, weights, total, name, extensions)),
            lambda: flattened(direct_incremental(literals, weights, total, "PB", name, extensions))))
    print(f"largest peak of a child: {peak:.0f} MB", flush=True)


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


def run_child(function, *args, timeout=None):
    """function(*args) in a forked child that writes its result as JSON: that result, "no answer" past
    the timeout (the child is then killed), "crash" when it ends without one."""
    pid, reader = fork_json(function, *args)
    deadline = None if timeout is None else time.monotonic() + timeout
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if deadline is not None and time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            os.close(reader)
            return "no answer"
        time.sleep(0.02)
    with os.fdopen(reader) as answer:
        text = answer.read()
    return json.loads(text) if text else "crash"


def in_child(function, *args, limit):
    """function(*args), a pair of floats, in a forked child process under an address-space limit of
    `limit` bytes, so that what it keeps stays out of this one; (nan, nan) when the child fails (the
    binding's side can run out of memory)."""
    def run():
        limited(limit)()
        return function(*args)
    result = run_child(run)
    return tuple(result) if isinstance(result, list) else (math.nan, math.nan)


def same_in_child(ours, theirs, limit):
    """Whether ours() == theirs(), computed in a forked child under the limit, so that what the binding
    keeps of its encodings stays out of this process; None when the child fails."""
    def run():
        limited(limit)()
        return ours() == theirs()
    result = run_child(run)
    return result if isinstance(result, bool) else None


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
                  lambda: direct_incremental(thousand, [v % 7 + 1 for v in thousand], 40, "PB", "best", [20]), 200,
                  # the binding keeps 37 MB of each of these: 50 calls of it fit the limit
                  (40, 10)))
    # The binding keeps up to 8 MB per call here: its side runs fewer calls, each side in a child.
    direct_count = min(args.count, 100)
    print(f"\nmemory kept per 1,000 encodings of 30 literals (kelvane {args.count} encodings, direct {direct_count},"
          f" each in a fresh child process), and the time per encoding")
    print(f"{'case':<48} {'kelvane MB':>10} {'direct MB':>10} {'kelv ms':>8} {'dir ms':>8} {'ratio':>7}")
    for label, ours, theirs, *calls in cases:
        assert same_in_child(ours, theirs, args.limit), label
        warm_up = calls[0] if calls else 10
        # (calls, warm-up calls) of the binding's side, where it keeps too much for the default
        theirs_count, theirs_warm_up = calls[1] if len(calls) > 1 else (direct_count, warm_up)
        ours_kept, ours_time = in_child(kept_per_call, ours, args.count, warm_up, limit=args.limit)
        theirs_kept, theirs_time = in_child(kept_per_call, theirs, min(theirs_count, direct_count), theirs_warm_up,
                                            limit=args.limit)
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

    def searches(count, warm_up):
        costs = set()

        def search():
            with contextlib.redirect_stdout(io.StringIO()):
                run = LinearMaxSat(formula.copy(), verbose=False)
                run.solve()
            costs.add(run.best_cost)
        kept, seconds = kept_per_call(search, count, warm_up)
        return kept, seconds, sorted(costs)

    print(f"\n{args.searches} LinearMaxSat searches on {path.name} ({len(weights)} soft clauses)")
    # The heap grows over the first searches (their clause lists are tens of MB) before it settles.
    # In a child under the limit, as every other row, so that this process stays small.
    def run_searches():
        limited(args.limit)()
        return searches(args.searches, max(3, args.searches // 5))
    result = run_child(run_searches, timeout=args.timeout * 10)
    if isinstance(result, list):
        kept, seconds, costs = result
        print(f"{'memory kept per search':<48} {kept / 2**20:10.3f} MB   "
              f"({kept * args.searches / 2**20:.1f} MB for all)")
        print(f"{'time per search':<48} {seconds * 1e3:10.1f} ms   costs {costs}")
    else:
        print(f"{'the searches':<48} {result}")
    # The encoder takes the weights' common divisor out before PBLib sees them: the binding is given
    # the same reduced constraint, so that both sides encode one constraint.
    total = sum(weights)
    divisor = math.gcd(*weights)
    reduced = [weight // divisor for weight in weights]
    ours = lambda: kelvane_incremental(blocking, weights, total, "best", [], max_var=max_var)  # noqa: E731
    theirs = lambda: direct_incremental(blocking, reduced, total // divisor, "PB", "best", [],  # noqa: E731
                                        max_var=max_var)
    assert same_in_child(ours, theirs, args.limit), "the reduced constraint's clauses differ from PBLib's"
    count = max(3, args.searches // 5)
    ours_time, theirs_time = in_child(lambda: (best_time(ours, 3), 0), limit=args.limit)[0], \
        in_child(lambda: (best_time(theirs, 3), 0), limit=args.limit)[0]
    print(f"{f'its bound encoded (divisor {divisor}), kelvane / direct':<48} {ours_time * 1e3:10.1f} ms"
          f" {theirs_time * 1e3:10.1f} ms   ratio {ours_time / theirs_time:.3f}")
    # The binding's side keeps tens of MB per encoding: it runs fewer. Ours runs enough for the
    # heap to settle, which takes a few dozen encodings of this size.
    ours_kept = in_child(kept_per_call, ours, 5 * count, 20, limit=args.limit)[0]
    theirs_kept = in_child(kept_per_call, theirs, count, 5, limit=args.limit)[0]
    print(f"{'memory kept per encoding of it, kelvane / direct':<48} {ours_kept / 2**20:10.3f} MB"
          f" {theirs_kept / 2**20:10.3f} MB")


def refusal_rows(args):
    """The time of a refusal before building, against the time PySAT 1.9 takes to build the same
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
        build_time = peer_measure("atmost", literals, bound, name, args, top_id=n, repeats=1)["seconds"]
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
    ('crash', nan) when it dies."""
    result = run_child(function, *args, timeout=timeout)
    if result == "no answer":
        return result, timeout
    return tuple(result) if isinstance(result, list) else ("crash", math.nan)


def weighted_refusal_rows(args):
    """Every weighted name at 10^4 and 10^5 literals under a 3 GB address-space limit: the time to its
    answer (a refusal before building, or the encoding built), each in a child."""
    print(f"\n{'weighted at_most_k, weights 1 + i % 100, bound half the sum, 3 GB':<58} {'outcome':>12} {'s':>8}")
    for name in Encoder.pb_encodings():
        for n in (10_000, 100_000):
            outcome, seconds = in_child_text(weighted_refusal, name, n, REFUSAL_LIMIT, timeout=args.timeout)
            print(f"{f'{name} n={n}':<58} {outcome:>12} {seconds:8.2f}", flush=True)
    # the BDD's lower bound, and best's choice by it, over two bounds as well
    for name in ("bdd", "best"):
        for n in (10_000, 100_000):
            outcome, seconds = in_child_text(weighted_refusal, name, n, REFUSAL_LIMIT, "exactly_k",
                                             timeout=args.timeout)
            print(f"{f'exactly_k {name} n={n}':<58} {outcome:>12} {seconds:8.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="larger bounds and sizes")
    parser.add_argument("--repeats", type=int, default=5, help="repeats of each timed case")
    parser.add_argument("--budget", type=float, default=10, help="seconds past which a case is not repeated")
    parser.add_argument("--limit", type=float, default=4, help="GB of address space each timed child may map")
    parser.add_argument("--count", type=int, default=1000, help="encodings per memory row")
    parser.add_argument("--searches", type=int, default=100, help="searches of the search rows")
    parser.add_argument("--search-file", default=str(ROOT.parent / "shared" / "corpus" / "wcnf-misc" /
                                                     "inc-sis-fails.wcnf"), help="the WCNF the searches solve")
    parser.add_argument("--only", choices=["time", "memory", "search", "refusal"], help="run one part")
    parser.add_argument("--timeout", type=float, default=120, help="seconds a child may take")
    parser.add_argument("--rows", help="only the timed rows whose label matches this regular expression")
    args = parser.parse_args()
    args.limit = int(args.limit * 2**30)
    require_room_for_children(max(args.limit, REFUSAL_LIMIT) if args.only in (None, "refusal") else args.limit)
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
    print(f"peak resident memory of this process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
