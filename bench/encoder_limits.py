"""Where PBLib's weighted encodings are exact, by brute force over every assignment.

Each case is a small weighted constraint (2 to 4 literals) with weights and bounds around the
edges of PBLib's arithmetic (2^29 .. 2^64, and -2^63). It is encoded in a forked child (a case
may crash the process or allocate without end) under an address-space limit and a time limit,
and the clauses are checked against the constraint for every assignment of its literals.

    python bench/encoder_limits.py                 # through kelvane: every case right or refused
    python bench/encoder_limits.py --direct        # through the pinned pypblib binding: PBLib's map
    python bench/encoder_limits.py --random 2000   # more random cases beside the edge table

Memory: one child at a time, each under a 3 GB address-space limit. A case the encoder refuses
before building, with the MemoryError that names its size, counts as refused; one that runs out
partway counts as "memory". This process itself stays under 50 MB. The last line prints the
largest peak of a child.

The direct run prints, per route and encoding, the smallest normalised bound (the bound once
the weights are made positive, the way PBLib normalises a constraint) and the smallest sum of
weights among the cases PBLib gets wrong, crashes on or cannot finish: the limits the encoders
check sit below them. The kelvane run must show no wrong or crashed case.
"""
import argparse
import collections
import itertools
import json
import os
import random
import resource
import select
import signal
import sys

from address_limit import require_room_for_children

EDGES = [2**29, 2**30 - 1, 2**30, 2**31 - 1, 2**31, 2**32, 2**40, 2**53 + 1, 2**61, 2**62 - 1, 2**62,
         2**63 - 1, 2**63, 2**64]
SMALL = [1, 2, 3, 5]
ONE_SHOT = ["best", "bdd", "seqcounter", "sortnetwork", "adder", "binarymerge"]
INCREMENTAL = ["best", "seqcounter", "adder"]
ROUTES = ["<", ">", "=", "range", "inc", "full"]
AS_LIMIT = 3 * 2**30
# The documented refusals of what cannot be held, counted before anything is built.
REFUSALS = ("The encoding needs at least ", "The encoding recurses ")
SECONDS = 8


def holds(route, total, bound, low, extension):
    if route == "<":
        return total <= bound
    if route == ">":
        return total >= bound
    if route == "=":
        return total == bound
    if route == "range":
        return low <= total <= bound
    if route == "inc":
        return total <= min(bound, extension)
    if route == "full":
        return 0 <= total <= extension  # its initial encoding also keeps the sum at 0 or above
    raise ValueError(route)


def normalised(route, weights, bound, low):
    """(bound, sum of weights) of the constraint made positive, as PBLib normalises it: a literal
    with a negative weight becomes its negation and moves the bound; at least becomes at most
    over the negated weights. For two-sided routes, the larger of both sides."""
    def leq_side(ws, k):
        offset = sum(-w for w in ws if w < 0)
        return k + offset, sum(abs(w) for w in ws)
    if route in ("<", "inc", "full"):
        return leq_side(weights, bound)
    if route == ">":
        return leq_side([-w for w in weights], -bound)
    upper = leq_side(weights, bound)
    lower = leq_side([-w for w in weights], -(bound if route == "=" else low))
    return max(upper[0], lower[0]), upper[1]


# Encoding, through kelvane or through the binding.

def encode_kelvane(case):
    from kelvane.encoders.pb import Encoder, IncrementalEncoder
    from kelvane.encoders.pb.incremental_encoder import FullIncrEncoder
    route, name, lits, weights, bound, low, extension = case
    if route in ("<", ">", "="):
        method = {"<": Encoder.at_most_k, ">": Encoder.at_least_k, "=": Encoder.exactly_k}[route]
        return [method(lits, bound, weights=weights, encoding=name)[1]]
    if route == "range":
        return [Encoder.range_k1_k2(lits, bound, low, weights=weights, encoding=name)[1]]
    if route == "inc":
        encoder = IncrementalEncoder(lits, bound, weights=weights, encoding=name)
        return [encoder.get_init_clauses()[1], encoder.extend(extension)[1]]
    encoder = FullIncrEncoder(lits, bound, weights=weights)
    return [encoder.get_init_clauses()[1], encoder.leq(extension)]


def encode_direct(case):
    from pypblib import pblib
    constants = {"best": pblib.PB_BEST, "bdd": pblib.PB_BDD, "seqcounter": pblib.PB_SWC,
                 "sortnetwork": pblib.PB_SORTINGNETWORKS, "adder": pblib.PB_ADDER,
                 "binarymerge": pblib.PB_BINARY_MERGE}
    route, name, lits, weights, bound, low, extension = case
    max_var = max(abs(l) for l in lits)
    config = pblib.PBConfig()
    if route == "full":
        config.set_max_clause_per_constraint(2**31 - 1)
        config.set_PB_Encoder(pblib.PB_SORTINGNETWORKS)
    else:
        if name != "best":
            config.set_max_clause_per_constraint(2**31 - 1)
        config.set_PB_Encoder(constants[name])
    wlits = [pblib.WeightedLit(l, w) for l, w in zip(lits, weights)]
    pool = pblib.AuxVarManager(max_var + 1)
    if route == "range":
        formula = []
        pblib.Pb2cnf(config).encode_both(weights, lits, bound, low, formula, max_var + 1)
        return [formula]
    if route in ("inc", "full"):
        comparator = pblib.BOTH if route == "full" else pblib.LEQ
        args = (wlits, comparator, bound, 0) if route == "full" else (wlits, comparator, bound)
        constraint = pblib.IncPBConstraint(*args)
        formula = pblib.VectorClauseDatabase(config)
        pblib.Pb2cnf(config).encode_inc_initial(constraint, formula, pool)
        extended = pblib.VectorClauseDatabase(config)
        constraint.encode_new_leq(extension, extended, pool)
        return [formula.get_clauses(), extended.get_clauses()]
    comparator = {"<": pblib.LEQ, ">": pblib.GEQ, "=": pblib.BOTH}[route]
    formula = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode(pblib.PBConstraint(wlits, comparator, bound), formula, pool)
    return [formula.get_clauses()]


def wrong_assignments(case, parts):
    from pysat.solvers import Minisat22
    route, _, lits, weights, bound, low, extension = case
    clauses = [c for part in parts for c in part]
    ids = {}
    for lit in itertools.chain(lits, itertools.chain.from_iterable(clauses)):
        ids.setdefault(abs(lit), len(ids) + 1)
    rename = lambda lit: ids[abs(lit)] if lit > 0 else -ids[abs(lit)]
    variables = list(dict.fromkeys(abs(l) for l in lits))
    wrong = 0
    with Minisat22(bootstrap_with=[[rename(l) for l in c] for c in clauses]) as solver:
        for values in itertools.product([False, True], repeat=len(variables)):
            value = dict(zip(variables, values))
            total = sum(w for w, l in zip(weights, lits) if value[abs(l)] == (l > 0))
            assumptions = [rename(v) if value[v] else -rename(v) for v in variables]
            if solver.solve(assumptions=assumptions) != holds(route, total, bound, low, extension):
                wrong += 1
    return wrong


def run_case(case, direct):
    """One of "ok", "wrong", "refused <type>: <message>", "error <type>: <message>", "crash <signal>",
    "memory", "timeout"."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        resource.setrlimit(resource.RLIMIT_AS, (AS_LIMIT, AS_LIMIT))
        signal.alarm(SECONDS)
        try:
            parts = (encode_direct if direct else encode_kelvane)(case)
            outcome = "wrong" if wrong_assignments(case, parts) else "ok"
        except MemoryError as error:
            # A refusal before building names the size it counted (docs/encoders.md): an answer.
            # Any other MemoryError ran out partway.
            refused = str(error).startswith(REFUSALS)
            outcome = f"refused MemoryError: {error}" if refused else "memory"
        except (ValueError, OverflowError) as error:
            outcome = f"refused {type(error).__name__}: {error}"
        except BaseException as error:  # noqa: BLE001 - every failure is a finding
            outcome = f"error {type(error).__name__}: {error}"
        os.write(writer, outcome.encode()[:4000])
        os._exit(0)
    os.close(writer)
    chunks = []
    while True:
        ready, _, _ = select.select([reader], [], [], SECONDS + 5)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            break
        chunk = os.read(reader, 4096)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(reader)
    _, status = os.waitpid(pid, 0)
    if chunks:
        return b"".join(chunks).decode()
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        return "timeout" if sig in (signal.SIGALRM, signal.SIGKILL) else f"crash {signal.Signals(sig).name}"
    return f"crash status {os.WEXITSTATUS(status)}"


# The cases.

def edge_cases():
    """A fixed table: every route and name, with weights and bounds at each edge."""
    cases = []
    for route in ROUTES:
        names = INCREMENTAL if route == "inc" else ["-"] if route == "full" else ONE_SHOT
        for name in names:
            for edge in EDGES:
                for sign in (1, -1):
                    e = sign * edge
                    cases.append((route, name, [1, 2, 3], [e, 1, 2], e, -e, e // 2))
                    cases.append((route, name, [1, -2, 3], [e - 1, e, 1], e, 1, e - 1))
                    cases.append((route, name, [1, 2, 3], [e, e, e], e, e, e))
                    cases.append((route, name, [1, 2, 3], [1, 2, 3], e, 2, 3))
                    cases.append((route, name, [1, 2, 3, 4], [e // 3, e // 2, 3, 1], 2 * (e // 3), e // 3, e // 4))
                cases.append((route, name, [1, 2], [-2**63, 2], 1, -2**63, 0))
                cases.append((route, name, [1, 2, 3], [1, 1, 5], -2**63, -2**63, 1))
                cases.append((route, name, [1, 2, 3], [2**31 - 1] * 3, 2**31 - 1, 2**31 - 2, 2**30))
    return [c for c in cases if legal(c)]


def random_cases(count, rng):
    values = EDGES + SMALL
    cases = []
    while len(cases) < count:
        route = rng.choice(ROUTES)
        name = rng.choice(INCREMENTAL if route == "inc" else ["-"] if route == "full" else ONE_SHOT)
        n = rng.randint(2, 4)
        lits = [v if rng.random() < 0.7 else -v for v in range(1, n + 1)]
        pick = lambda: rng.choice(values) * rng.choice((1, 1, -1)) + rng.choice((0, 0, 1, -1))
        weights = [pick() for _ in range(n)]
        bound, low = pick(), pick()
        if route in ("inc", "full"):
            bound = abs(bound)
        case = (route, name, lits, weights, bound, low, rng.choice([bound // 2, bound - 1, 0, pick()]))
        if legal(case):
            cases.append(case)
    return cases


def legal(case):
    """Inputs the routes document: int weights; the incremental routes' bounds at or above 0."""
    route, _, _, weights, bound, low, extension = case
    if route == "full":
        # every bound of FullIncrEncoder is encoded: only small ones finish
        return 0 <= bound <= 64 and 0 <= extension <= bound
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--direct", action="store_true", help="through the binding, not kelvane")
    parser.add_argument("--random", type=int, default=300, help="random cases beside the edge table")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--routes", nargs="*", default=ROUTES)
    parser.add_argument("--log", help="write every case and its outcome here, one JSON line each")
    args = parser.parse_args()
    require_room_for_children(AS_LIMIT)
    cases = [c for c in edge_cases() + random_cases(args.random, random.Random(args.seed)) if c[0] in args.routes]
    if args.direct:
        # the binding takes only 64-bit weights and bounds; it cannot be given the rest
        cases = [c for c in cases if all(-2**63 <= v < 2**63 for v in c[3] + [c[4], c[5], c[6]])]
    outcomes = collections.Counter()
    firsts = {}
    log = open(args.log, "w") if args.log else None
    for case in cases:
        outcome = run_case(case, args.direct)
        if log:
            log.write(json.dumps([case, outcome]) + "\n")
            log.flush()
        kind = outcome.split(" ")[0]
        outcomes[kind] += 1
        if kind in ("wrong", "crash", "memory", "timeout", "error"):
            key = (case[0], case[1])
            bound, total = normalised(case[0], case[3], case[4], case[5])
            best = firsts.get(key)
            if best is None or (abs(bound), total) < (abs(best[0]), best[1]):
                firsts[key] = (bound, total, case, outcome)
    print(f"{len(cases)} cases: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))
    for (route, name), (bound, total, case, outcome) in sorted(firsts.items()):
        print(f"  {route:>5} {name:<12} smallest failing |bound| 2^{abs(bound).bit_length() - 1 if bound else 0}"
              f" sum 2^{max(total.bit_length() - 1, 0)}: {case[2:]} -> {outcome[:100]}")
    children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    print(f"largest peak resident memory of a child: {children:.0f} MB, of this process: "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")
    bad = sum(outcomes[k] for k in ("wrong", "crash", "memory", "timeout", "error"))
    return 1 if bad and not args.direct else 0


if __name__ == "__main__":
    sys.exit(main())
