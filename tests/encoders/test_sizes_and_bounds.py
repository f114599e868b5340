"""Bounds of any size on the cardinality route, encodings refused before they are built when they
could not be numbered or held, MemoryError rather than a crash when memory runs out, weighted
incremental constraints made smaller first, and messages that name what the caller passed."""
import ast
import itertools
import os
import pickle
import random
import resource
import signal
import subprocess
import sys

import pytest

from kelvane.encoders.pb import Encoder, IncrementalEncoder
from kelvane.encoders.pb.incremental_encoder import FullIncrEncoder

LITERALS = [1, -2, 3]
BIG_BOUNDS = [2**31 - 1, 2**31, 2**63, 2**64, 2**100, -2**31, -2**31 - 1, -2**63, -2**64, -2**100]
PUBLIC_K = {"<": Encoder.at_most_k, ">": Encoder.at_least_k, "=": Encoder.exactly_k}
HOLDS = {"<": lambda total, k: total <= k, ">": lambda total, k: total >= k, "=": lambda total, k: total == k}


def in_child(call, limit=None, then=None):
    """call() in a forked child, optionally under an address-space limit of `limit` bytes, then
    then() in the same child: (outcome of call, outcome of then, kB by which the child's peak
    resident memory grew from the fork on).
    An outcome is ('ok', value) or (exception type name, message); a crash is ('crash', status)."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        def outcome(function):
            try:
                return ("ok", function())
            except BaseException as error:  # noqa: BLE001 - reported to the parent
                return (type(error).__name__, str(error))

        with open("/proc/self/statm") as statm:
            start = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
        first = outcome(call)
        second = outcome(then) if then is not None else None
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start
        os.write(writer, pickle.dumps((first, second, peak)))
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as answer:
        data = answer.read()
    _, status = os.waitpid(pid, 0)
    return pickle.loads(data) if data else (("crash", status), None, None)


def cardinality_cases():
    for name in Encoder.card_encodings():
        for comparator, call in PUBLIC_K.items():
            for bound in BIG_BOUNDS:
                yield name, comparator, bound, lambda c=call, k=bound, e=name: c(LITERALS, k, encoding=e)


CARDINALITY = list(cardinality_cases())


@pytest.mark.parametrize("name, comparator, bound, call", CARDINALITY,
                         ids=[f"{n} {c} {k}" for n, c, k, _ in CARDINALITY])
def test_any_int_bound_on_the_cardinality_route(name, comparator, bound, call, check_encoding):
    try:
        top, clauses = call()
    except ValueError as error:
        # only the names refused for bounds other than 1, as for small bounds
        assert name in ("pairwise", "bitwise", "ladder") and "encoding not supported for" in str(error), error
        return
    assert top >= 3
    check_encoding(clauses, LITERALS, None, lambda total: HOLDS[comparator](total, bound))
    if abs(bound) > 2**31:
        # out of reach of the literals: the trivial result, no variable used
        assert top == 3 and clauses in ([], [[]])


@pytest.mark.parametrize("upper, lower", [(2**64, -2**64), (2**31, 1), (2, -2**63), (2**100, 4), (-2**40, 0)])
@pytest.mark.parametrize("name", ["best", "seqcounter", "totalizer", "sortnetwrk", "kmtotalizer"])
def test_any_int_bounds_of_a_range(name, upper, lower, check_encoding):
    top, clauses = Encoder.range_k1_k2(LITERALS, upper, lower, encoding=name)
    check_encoding(clauses, LITERALS, None, lambda total: lower <= total <= upper)


@pytest.mark.parametrize("bound", [2**31, 2**64, -2**31 - 1, -2**63, 3, -1])
@pytest.mark.parametrize("name", IncrementalEncoder.card_encodings())
def test_any_int_bound_of_an_incremental_cardinality_constraint(name, bound, check_encoding):
    encoder = IncrementalEncoder(LITERALS, bound, encoding=name)
    top, clauses = encoder.get_init_clauses()
    check_encoding(clauses, LITERALS, None, lambda total: total <= bound)
    if bound > 1:
        _, tighter = encoder.extend(1)
        check_encoding(clauses + tighter, LITERALS, None, lambda total: total <= 1)


def test_an_incremental_totalizer_bound_out_of_range_is_named():
    encoder = IncrementalEncoder(LITERALS, 2**64, encoding="totalizer")
    encoder.get_init_clauses()
    assert encoder.extend(2**63)[1] == []
    with pytest.raises(ValueError, match=r"^Wrong bound: '-18446744073709551616'\. Supported bounds are within '0' "
                                         r"and '18446744073709551615'\.$"):
        encoder.extend(-2**64)


N, K = 100_000, 50_000
LARGE = list(range(1, N + 1))

# Refused at once, before anything is built: about 5 * 10^9 auxiliary variables, or more clauses
# than 3 GB hold.
TOO_LARGE = [
    ("seqcounter", lambda: Encoder.at_most_k(LARGE, K, encoding="seqcounter"), "ValueError"),
    ("best", lambda: Encoder.at_most_k(LARGE, K), "ValueError"),
    ("at least seqcounter", lambda: Encoder.at_least_k(LARGE, K, encoding="seqcounter"), "ValueError"),
    ("range seqcounter", lambda: Encoder.range_k1_k2(LARGE, K, 1, encoding="seqcounter"), "ValueError"),
    ("near the limit", lambda: Encoder.at_most_k(list(range(1, 2001)), 1000, max_var=2**31 - 10,
                                                 encoding="seqcounter"), "ValueError"),
    ("near the limit totalizer", lambda: Encoder.at_most_k(list(range(1, 2001)), 1000, max_var=2**31 - 10,
                                                           encoding="totalizer"), "ValueError"),
    ("totalizer", lambda: Encoder.at_most_k(LARGE, K, encoding="totalizer"), "MemoryError"),
    ("mtotalizer", lambda: Encoder.at_most_k(LARGE, K, encoding="mtotalizer"), "MemoryError"),
    ("incremental totalizer", lambda: IncrementalEncoder(LARGE, K, encoding="totalizer").get_init_clauses(),
     "MemoryError"),
]


@pytest.mark.parametrize("label, call, refusal", TOO_LARGE, ids=[label for label, _, _ in TOO_LARGE])
def test_an_encoding_too_large_is_refused_before_building(label, call, refusal):
    first, second, peak = in_child(call, limit=3 * 2**30, then=lambda: Encoder.at_most_k([1, 2, 3], 1))
    assert first[0] == refusal, first
    if refusal == "ValueError":
        assert "needs auxiliary variables beyond 2147483647" in first[1]
    else:
        assert first[1].startswith("The encoding needs at least ") and "MB this process can still allocate" in first[1]
    assert second == ("ok", (5, [[4, -1], [-2, 5], [-4, 5], [-2, -4], [-3, -5]]))
    assert peak < 200 * 1024, peak  # kB: nothing of the encoding was built


def real_counts(name, comparator, n, k):
    """(auxiliary variables, clauses) of PySAT's encoding, as the encoders run it ('=' as at least,
    then at most)."""
    from pysat.card import CardEnc, EncType
    lits = list(range(1, n + 1))
    encoding = getattr(EncType, name)
    parts = {"<": [CardEnc.atmost], ">": [CardEnc.atleast], "=": [CardEnc.atleast, CardEnc.atmost]}[comparator]
    top, clauses = n, 0
    for part in parts:
        result = part(lits=lits, bound=k, top_id=top, encoding=encoding)
        top, clauses = max(top, result.nv), clauses + len(result.clauses)
    return top - n, clauses


SIZE_GRID = [(n, k) for n in (4, 9, 16, 33, 64, 100, 130, 256, 301) for k in sorted({1, 2, 3, 4, 7, 8, n // 3, n // 2, n - 3})
             if 0 < k < n]
# Every bound of the small counts, where the special cases of the smallest encodings lie.
SIZE_GRID += [(n, k) for n in range(2, 21) for k in range(n + 1)]


def takes_bound(name, comparator, n, k):
    """Whether the at-most-one names encode this bound (at least k is at most n - k of the negations)."""
    if name not in ("pairwise", "bitwise", "ladder"):
        return True
    return k == 1 or (comparator == ">" and (k < 1 or k == n - 1))


@pytest.mark.parametrize("name", [name for name in Encoder.card_encodings() if name != "best"])
def test_size_bounds_never_pass_the_real_counts(name):
    """The bounds the size checks refuse by are at or below what PySAT really builds, over a grid
    and over every bound of up to 20 literals (16,000 cases, brute force against PySAT)."""
    _card_size = Encoder._card_size
    for (n, k), comparator in itertools.product(SIZE_GRID, "<>="):
        if not takes_bound(name, comparator, n, k):
            continue
        variables, clauses, _, _ = _card_size(name, comparator, n, k)
        real_variables, real_clauses = real_counts(name, comparator, n, k)
        assert variables <= real_variables and clauses <= real_clauses, (n, k, comparator, variables, clauses,
                                                                          real_variables, real_clauses)


def test_the_cardinality_network_counts_are_exact_over_full_blocks():
    _card_size = Encoder._card_size
    for k in (1, 2, 3, 5, 8, 20):
        block = 1 << k.bit_length()
        for blocks in (2, 3, 7):
            assert _card_size("cardnetwrk", "<", block * blocks, k)[:2] == real_counts("cardnetwrk", "<",
                                                                                       block * blocks, k)


EXACT_GRID = [(n, k) for n in (5, 9, 17, 64, 100, 301, 1000, 3000) for k in sorted({1, 2, 3, 7, 8, 31, n // 3, n - 3})
              if 0 < k < n - 1]


def test_the_sizes_of_the_networks_and_totalizers_are_exact():
    """The sizes the memory checks count, where they leave nothing out: the cardinality network with a
    padded last block, PySAT's incremental totalizer (which the at-most-k count of `totalizer` does
    not follow), and the modulo totalizers but for the comparator at their root."""
    from pysat.card import ITotalizer
    for n, k in EXACT_GRID:
        if 1 << k.bit_length() <= n:
            assert Encoder._card_size("cardnetwrk", "<", n, k)[:2] == real_counts("cardnetwrk", "<", n, k), (n, k)
        totalizer = ITotalizer(list(range(1, n + 1)), k, n)
        assert Encoder._incremental_totalizer_size(n, k) == (totalizer.cnf.nv - n, len(totalizer.cnf.clauses)), (n, k)
        totalizer.delete()
        for name, comparator in itertools.product(("mtotalizer", "kmtotalizer"), "<>"):
            variables, clauses, _, _ = Encoder._card_size(name, comparator, n, k)
            real_variables, real_clauses = real_counts(name, comparator, n, k)
            assert variables == real_variables and real_clauses - 2 * n**0.5 <= clauses <= real_clauses, (
                name, comparator, n, k, clauses, real_clauses)


def refused_in_little_room(call, room=2 * 2**20):
    """call() in a forked child whose address-space limit leaves it `room` bytes beyond what it has
    mapped: its outcome."""
    def limited():
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + room, mapped + room))
        return call()
    return in_child(limited)[0]


@pytest.mark.parametrize("n, k", [(300, 129), (150, 149), (150, 150), (200, 2**40), (3000, 3)])
def test_a_refused_incremental_totalizer_names_the_clauses_it_builds(n, k):
    """The count a refusal gives is exact: PySAT's tree and the unit that bounds its output below
    the number of literals (or none, for a bound that every sum meets)."""
    literals = list(range(1, n + 1))
    built = len(IncrementalEncoder(literals, k, encoding="totalizer").get_init_clauses()[1])
    outcome = refused_in_little_room(lambda: IncrementalEncoder(literals, k, encoding="totalizer").get_init_clauses())
    assert outcome[0] == "MemoryError" and f"needs at least {built} clauses," in outcome[1], (built, outcome)


# Encodings whose libraries used to crash the process when an allocation failed.
EXHAUSTING = [
    ("sortnetwrk", lambda: Encoder.at_most_k(LARGE, K, encoding="sortnetwrk")),
    ("cardnetwrk", lambda: Encoder.at_most_k(LARGE, K, encoding="cardnetwrk")),
    # a few clauses, but a copy of the inputs to come at each of 25,000 levels: 5 GB
    ("cardnetwrk k=3", lambda: Encoder.at_most_k(LARGE, 3, encoding="cardnetwrk")),
    ("cardnetwrk at most one", lambda: Encoder.at_most_one(LARGE, encoding="cardnetwrk")),
    ("kmtotalizer", lambda: Encoder.at_most_k(LARGE, K, encoding="kmtotalizer")),
    ("weighted incremental", lambda: IncrementalEncoder([1, 2], 100, weights=[-2**24, 2**25]).get_init_clauses()),
    ("two-sided 2^24", lambda: FullIncrEncoder([1, 2], 2**24, weights=[3, 5]).get_init_clauses()),
]


@pytest.mark.parametrize("label, call", EXHAUSTING, ids=[label for label, _ in EXHAUSTING])
def test_memory_running_out_is_a_memory_error(label, call):
    first, second, _ = in_child(call, limit=3 * 2**30, then=lambda: Encoder.at_most_k([1, 2, 3], 1))
    # PySAT's would not fit: refused before; the others may fit once made smaller
    assert first[0] == "MemoryError" if "wrk" in label or label == "kmtotalizer" else first[0] in (
        "MemoryError", "ok"), first
    assert second == ("ok", (5, [[4, -1], [-2, 5], [-4, 5], [-2, -4], [-3, -5]]))


ALLOCATION_FAILING_INSIDE_PYSAT = """
import os, resource, signal
from pysat._utils import MainThread
from kelvane.encoders.pb import Encoder


def outcome(function):
    try:
        return ("ok", function())
    except BaseException as error:
        return (type(error).__name__, str(error))


def then():
    def nested(x):
        return [x, {"y": x * 2}]
    return Encoder.at_most_k([1, 2, 3], 1), nested(3), sum(i for i in range(10)), signal.getsignal(signal.SIGINT)


# The limit is set once the size check has let the encoding through, the moment before PySAT runs
# (PySAT's wrapper asks MainThread.check then).
check = MainThread.check


def limited_check():
    with open("/proc/self/statm") as statm:
        limit = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE") + 16 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    MainThread.check = check
    return check()


MainThread.check = limited_check
first = outcome(lambda: Encoder.at_most_k(list(range(1, 8001)), 3, encoding="cardnetwrk"))
second = outcome(then)
print(repr((first[0], second == ("ok", ((5, [[4, -1], [-2, 5], [-4, 5], [-2, -4], [-3, -5]]), [3, {"y": 6}], 45,
                                        signal.default_int_handler)))))
"""


def test_an_allocation_failing_inside_pysat_leaves_the_interpreter_sound():
    """An encoding (about 54 MB) let through by the size check, then 16 MB left: PySAT's C++ code
    runs out of memory partway. MemoryError, and Python code and encodings work after it (a C++
    exception unwinding through the interpreter's frames used to break them). In a fresh
    interpreter, so that what the test process has mapped by then plays no part."""
    done = subprocess.run([sys.executable, "-c", ALLOCATION_FAILING_INSIDE_PYSAT], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    first, then_sound = ast.literal_eval(done.stdout.strip())
    assert first == "MemoryError" and then_sound, done.stdout


HALF_WEIGHTS = [1 + i % 100 for i in range(N)]
HALF = sum(HALF_WEIGHTS) // 2
THOUSANDS = 10_000

# Weighted encodings that ran the process out of memory (and then crashed it): refused at once, or
# answered where the constraint is one clause.
WEIGHTED_EXHAUSTING = [
    (f"{method.__name__} sortnetwork", lambda method=method: method(LARGE, HALF, weights=HALF_WEIGHTS,
                                                                    encoding="sortnetwork"))
    for method in (Encoder.at_most_k, Encoder.at_least_k, Encoder.exactly_k)
] + [
    ("at_most_k best 10^4", lambda: Encoder.at_most_k(LARGE[:THOUSANDS], sum(HALF_WEIGHTS[:THOUSANDS]) // 2,
                                                       weights=HALF_WEIGHTS[:THOUSANDS])),
]


@pytest.mark.parametrize("label, call", WEIGHTED_EXHAUSTING, ids=[label for label, _ in WEIGHTED_EXHAUSTING])
def test_weighted_encodings_too_large_are_refused_before_building(label, call):
    first, second, peak = in_child(call, limit=3 * 2**30, then=lambda: Encoder.at_most_k([1, 2, 3], 1))
    assert first[0] == "MemoryError" and first[1].startswith("The encoding needs at least "), first
    assert second == ("ok", (5, [[4, -1], [-2, 5], [-4, 5], [-2, -4], [-3, -5]]))
    assert peak < 400 * 1024, peak  # kB


def bdd_grid():
    """Weights and bounds (at most, exactly, a range) over 2 to 14 literals whose BDDs stay small, and
    random ones, bounds that PBLib's preencoding turns around or cuts included."""
    weights = [[1 + i % m for i in range(n)] for n in (3, 6, 10, 14) for m in (2, 3, 7)]
    weights += [[3, 5, 7, 11], [2, 2, 2, 5, 5, 9], [1, 1, 4, 4, 4, 4, 16], [4, 6, 10, 15, 15, 30], [2, 100, 1, 37, 5]]
    for ws in weights:
        total = sum(ws)
        for upper in sorted({max(ws), total // 3, total // 2, total - max(ws), total - 1}):
            if max(ws) <= upper < total:
                for lower in (None, upper, upper // 2):
                    yield ws, upper, lower
    rng = random.Random(5)
    for _ in range(600):
        ws = [rng.randint(1, rng.choice([3, 10, 40, 300])) for _ in range(rng.randint(2, 14))]
        upper = rng.randint(0, sum(ws))
        yield ws, upper, rng.choice([None, upper, rng.randint(-3, upper)])


@pytest.mark.parametrize("kind", ["at most", "exactly", "range"])
def test_the_bdd_count_is_pblibs(kind):
    """The clauses of PBLib's BDD, counted before it is built (the memory check and "best"'s choice),
    are those PBLib's own count finds."""
    checked = 0
    for ws, upper, lower in bdd_grid():
        if (kind == "at most") != (lower is None) or (kind == "exactly") != (lower == upper):
            continue
        counts = Encoder._bdd_counts(ws, upper, lower)
        if counts is None:  # preencoded to no pseudo-Boolean constraint
            continue
        clauses, exact, pblib = counts
        assert exact and clauses == pblib, (ws, upper, lower, counts)
        checked += 1
    assert checked > 50


POWERS = [2**k for k in range(28, -1, -1)] + [1, 3]


@pytest.mark.parametrize("ws, upper, lower", [
    (POWERS, 2**27 + 2**20 + 5, None), (POWERS, 2**27 + 2**20 + 5, 2**27 + 2**19), (POWERS, 2**28 + 7, None),
    ([5, 2**27 + 5, 2**27 + 3, 2**26, 7, 3, 2, 1, 1], 2**27 + 10, None),
])
def test_the_bdd_count_past_its_bitsets_stays_below_pblibs(ws, upper, lower):
    """Bounds past 2^26 (as PBLib's preencoding leaves them): only the levels whose later weights make
    every sum are counted, near the bound, at or below PBLib's count (and, where those levels reach the
    bound, not nothing)."""
    clauses, exact, pblib = Encoder._bdd_counts(ws, upper, lower)
    assert 2 <= clauses <= pblib and (clauses == pblib or not exact), (clauses, exact, pblib)
    assert clauses > 2 or ws is not POWERS


def test_a_bdd_past_memory_is_refused_before_its_count():
    """10^4 literals: refused at once by bdd and best (the count used to run for a minute), and the
    process works after it; SIGALRM ends a child that takes past 60 s."""
    literals, weights = LARGE[:THOUSANDS], HALF_WEIGHTS[:THOUSANDS]
    for name, method in itertools.product(("bdd", "best"), (Encoder.at_most_k, Encoder.exactly_k)):
        def call():
            signal.alarm(60)
            return method(literals, sum(weights) // 2, weights=weights, encoding=name)

        first, second, _ = in_child(call, limit=3 * 2**30, then=lambda: Encoder.at_most_k([1, 2, 3], 1))
        assert first[0] == "MemoryError" and first[1].startswith("The encoding needs at least "), (name, first)
        assert second == ("ok", (5, [[4, -1], [-2, 5], [-4, 5], [-2, -4], [-3, -5]]))


def test_a_weighted_clause_over_many_literals_is_answered_at_once():
    first, second, _ = in_child(lambda: Encoder.at_least_k(LARGE, 1, weights=HALF_WEIGHTS, encoding="sortnetwork"),
                                limit=3 * 2**30, then=lambda: Encoder.at_most_k([1, 2, 3], 1))
    assert first == ("ok", (N, [LARGE[::-1]]))
    assert second[0] == "ok"
    # at least 3 when every weight is 3 or more: the same clause
    assert Encoder.at_least_k(LARGE[:100], 3, weights=[3 + i for i in range(100)], encoding="bdd") == (
        100, [LARGE[:100][::-1]])


FOUR = [4, -2, -3, -5]
FOUR_WEIGHTS = [323850115777288733, 331961564787121680, 372383662806730402, 767237783253627698]


@pytest.mark.parametrize("method, bound", [(Encoder.at_most_k, 897716563312384256), (Encoder.at_least_k, 1),
                                           (Encoder.exactly_k, 897716563312384256),
                                           (Encoder.at_least_k, 897716563312384256)])
def test_sorting_networks_over_huge_weights_answer_or_refuse(method, bound, check_encoding):
    holds = {Encoder.at_most_k: lambda total: total <= bound, Encoder.at_least_k: lambda total: total >= bound,
             Encoder.exactly_k: lambda total: total == bound}[method]
    first, _, _ = in_child(lambda: method(FOUR, bound, weights=FOUR_WEIGHTS, encoding="sortnetwork"))
    if first[0] == "ValueError":
        assert "search a number base for the weights" in first[1] and '"adder"' in first[1], first
        # the names the refusal offers answer
        _, clauses = method(FOUR, bound, weights=FOUR_WEIGHTS, encoding="adder")
    else:
        assert first[0] == "ok", first
        _, clauses = first[1]
    check_encoding(clauses, FOUR, FOUR_WEIGHTS, holds)


# (literals, bound, weights): negative weights, weights past the bound and large common divisors.
SMALLER_FIRST = [
    ([1], 11, [-2**20]),
    ([1], 11, [-2**24]),
    ([1, 2], 3, [-2**24, 2**24]),
    ([1, -2, 3], 4, [-3, 2, 5]),
    ([1, 2, 3], 3, [2**64, 1, 2]),
    ([1, 2, -3], 5, [2**40, -2**41, 2**40 + 2]),
    ([1, 2, 3, -1], 6, [4, -2, 6, 2]),
]


@pytest.mark.parametrize("literals, bound, weights", SMALLER_FIRST)
def test_a_two_sided_constraint_is_made_smaller_first(literals, bound, weights, wrong_assignments):
    first, _, peak = in_child(lambda: (lambda e: (e.get_init_clauses(), e.leq_out_vars(), e.geq_out_vars()))(
        FullIncrEncoder(literals, bound, weights=weights)))
    assert first[0] == "ok", first
    (top, initial), leq_sets, geq_sets = first[1]
    assert peak < 200 * 1024, peak
    assert not wrong_assignments(initial, literals, weights, lambda total: 0 <= total <= bound)
    # a reduced encoder keeps the bounds from which its reduced bound changes: its own on each side
    for k, leq in leq_sets:
        assert not wrong_assignments(initial + leq, literals, weights, lambda total: 0 <= total <= min(k, bound))
    for k, geq in geq_sets:
        assert not wrong_assignments(initial + geq, literals, weights, lambda total: k <= total <= bound and total >= 0)


@pytest.mark.parametrize("literals, bound, weights, extensions", [
    ([1, 2], 100, [-2**24, 2**24], [5, 0, -1, -2**24, -2**24 - 1]),
    ([1, -2, 3], 2**40, [2**40, 2**41, -2**42], [2**40 - 1, 0, -2**41, -2**42]),
])
def test_an_incremental_sequential_counter_made_smaller_first(literals, bound, weights, extensions,
                                                             wrong_assignments):
    def run():
        encoder = IncrementalEncoder(literals, bound, weights=weights, encoding="seqcounter")
        result = [encoder.get_init_clauses()[1]]
        for k in extensions:
            result.append(encoder.extend(k)[1])
        return result

    first, _, peak = in_child(run, limit=3 * 2**30)
    assert first[0] == "ok", first
    assert peak < 200 * 1024, peak
    clauses = first[1][0]
    assert not wrong_assignments(clauses, literals, weights, lambda total: total <= bound)
    for k, tighter in zip(extensions, first[1][1:]):
        clauses = clauses + tighter
        assert not wrong_assignments(clauses, literals, weights, lambda total, k=k: total <= k)


MESSAGES = [
    (lambda: IncrementalEncoder.init([1, 2], 3, weights=[2, 1])[0].extend("2"), TypeError,
     "IncrementalEncoder.extend: the new bound must be an int, not '2' (str)."),
    (lambda: IncrementalEncoder.init([1, 2], 1, encoding="totalizer")[0].extend(0.5), TypeError,
     "IncrementalEncoder.extend: the new bound must be an int, not 0.5 (float)."),
    (lambda: Encoder.extend_inc_at_most_k(Encoder.init_inc_at_most_k([1, 2], 3, weights=[2, 1])[2], "x"), TypeError,
     "Encoder.extend_inc_at_most_k: the new bound must be an int, not 'x' (str)."),
    (lambda: IncrementalEncoder([1, 2, 3], 2**62, weights=[2**61, 2**61, 3]).get_init_clauses(), OverflowError,
     "IncrementalEncoder.get_init_clauses: weighted constraints are encoded exactly only while the absolute values of "
     "their weights sum to at most 4611686018427387904 (2^62), and with each bound's to at most 9223372036854775807 "
     "(2^63 - 1); here they sum to 4611686018427387907, also once the constraint is made as small as it can be."),
    (lambda: IncrementalEncoder([1, 2], 2**62, weights=[2**61 + 1, 2**61 - 1]).get_init_clauses(), OverflowError,
     "IncrementalEncoder.get_init_clauses: weighted constraints are encoded exactly only while the absolute values of "
     "their weights sum to at most 4611686018427387904 (2^62), and with each bound's to at most 9223372036854775807 "
     "(2^63 - 1); here they sum to 4611686018427387904, and with the bound's to 9223372036854775808, also once the "
     "constraint is made as small as it can be."),
]


@pytest.mark.parametrize("call, error, message", MESSAGES)
def test_messages_name_what_was_passed(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("name", ["pairwise", "bitwise", "ladder"])
@pytest.mark.parametrize("bound", [3, 4, 2**64, -1, -2**64])
def test_at_most_one_names_decide_bounds_the_literals_cannot_pass(name, bound, check_encoding):
    """At most a bound the three literals cannot pass: no clause; below 0: the empty clause; exactly a
    bound past them, a range whose upper bound they cannot pass: as the other names give."""
    assert Encoder.at_most_k(LITERALS, bound, encoding=name) == (3, [] if bound >= 0 else [[]])
    if bound != 3:
        assert Encoder.exactly_k(LITERALS, bound, encoding=name) == (3, [[]])
    _, clauses = Encoder.range_k1_k2(LITERALS, bound, 1, encoding=name)
    check_encoding(clauses, LITERALS, None, lambda total: 1 <= total <= bound)
    # bound 2 stays refused: these names encode at most one only
    with pytest.raises(ValueError, match="encoding not supported for AMK"):
        Encoder.at_most_k(LITERALS, 2, encoding=name)


# (literals, weights, at-least bound) with huge weights; the same constraint as at most over the
# negated literals has bound sum(weights) - bound.
HUGE_PAIRS = [
    ([1, 2], [2**62, 1], 2**62),
    ([1, 2], [2**63, 1], 2**63),
    ([1, -2, 3], [2**62, 2**61, 5], 2**61 + 3),
    ([1, 2, 3], [2**70, 2**70, 1], 2**70 + 1),
    ([4, -9, 2], [2**63 - 1, 3, 2**62], 2**63),
]


@pytest.mark.parametrize("literals, weights, bound", HUGE_PAIRS)
@pytest.mark.parametrize("name", Encoder.pb_encodings())
def test_at_least_and_at_most_of_the_same_constraint_agree(literals, weights, bound, name, wrong_assignments):
    def outcome(call):
        try:
            return "ok", call()
        except (ValueError, OverflowError, MemoryError) as error:
            return type(error).__name__, None

    negated = [-lit for lit in literals]
    least = outcome(lambda: Encoder.at_least_k(literals, bound, weights=weights, encoding=name))
    most = outcome(lambda: Encoder.at_most_k(negated, sum(weights) - bound, weights=weights, encoding=name))
    assert least[0] == most[0], (least, most)
    if least[0] == "ok":
        assert not wrong_assignments(least[1][1], literals, weights, lambda total: total >= bound)
        assert not wrong_assignments(most[1][1], literals, weights, lambda total: total >= bound)


# (literals, bound, weights): every constraint is made smaller before anything is built, and the
# queries of every bound stay exact (checked by brute force on a sample of bounds).
FULL_REDUCED = [
    ([1, 2, 3], 11, [-2**20, 3, 4]),
    ([1, 2, 3], 2**22, [2**20, 2**21, 3 * 2**20]),
    ([1, 2, 3], 2**40, [5, 7, 11]),
    ([1, 2, 3], 2**40, None),
    ([1, 2, 3], 2**63, None),
    ([1, 2, 3], -2**70, None),
    ([1, -2, 3, 4], 7, [6, -4, 2, 2]),
    ([1, 2, -3], 5, [2**40, 3, -2**40]),
    ([1, 2, 3, 4], 3, None),
    # weights sharing a divisor, some past the bound: divided first, then cut
    ([1, -2, 3, 4, -5], 2 * 2**20, [2**20, 3 * 2**20, 2 * 2**20, 5 * 2**20, 2**20]),
    ([1, -2, 3, 4, -5], 2**20 + 1, [2**20, 3 * 2**20, 2 * 2**20, 5 * 2**20, 2**20]),
    ([1, 2, -3], 2**21 + 5, [2**20, -3 * 2**20, 5 * 2**20]),
]


@pytest.mark.parametrize("literals, bound, weights", FULL_REDUCED)
def test_full_incremental_encoder_reduces_every_constraint(literals, bound, weights, wrong_assignments):
    def run():
        encoder = FullIncrEncoder(literals, bound, weights=weights)
        _, initial = encoder.get_init_clauses()
        reach = sum(abs(w) for w in (weights or [1] * len(literals)))
        queries = sorted({k for k in (-1, 0, 1, 2, 3, 4, 5, 7, 8, 11, reach - 1, reach, reach + 1, bound - 1, bound,
                                      bound + 1, 2**20, 2**21 + 5, 3 * 2**20 - 1, 3 * 2**20) if -2 <= k <= 2**64})
        return initial, [(k, encoder.leq(k), encoder.geq(k), encoder.eq(k)) for k in queries], len(
            encoder.leq_out_vars())

    first, _, peak = in_child(run, limit=3 * 2**30)
    assert first[0] == "ok", first
    initial, answers, kept = first[1]
    assert peak < 200 * 1024, peak
    assert kept <= 64  # only the bounds whose reduced form differs are kept
    weights = weights or [1] * len(literals)
    within = lambda total: 0 <= total <= bound  # noqa: E731
    assert not wrong_assignments(initial, literals, weights, within)
    for k, leq, geq, eq in answers:
        assert not wrong_assignments(initial + leq, literals, weights, lambda t, k=k: within(t) and t <= k), k
        assert not wrong_assignments(initial + geq, literals, weights, lambda t, k=k: within(t) and t >= k), k
        assert not wrong_assignments(initial + eq, literals, weights, lambda t, k=k: within(t) and t == k), k


def test_a_full_incremental_encoder_of_too_many_reduced_bounds_is_refused_before_building():
    first, _, peak = in_child(lambda: FullIncrEncoder([1, 2, -3], 2**41 + 5,
                                                      weights=[2**40, 2**41, 2**40 + 2]).get_init_clauses(),
                              limit=3 * 2**30)
    assert first[0] == "MemoryError" and first[1].startswith("The encoding needs at least "), first
    assert peak < 200 * 1024, peak


G = 2**20
# (literals, bound, weights, the same constraint divided by hand, the divisor): weights that share a
# divisor and pass the bound. Cut first, they shared it no more: 1.9 GB and MemoryError, or 5 million
# clauses in 14 s, where the divided constraint takes a few.
DIVIDED_FIRST = [
    ([1, -2, 3, 4, -5], 2 * G, [G, 3 * G, 2 * G, 5 * G, G], (2, [1, 3, 2, 5, 1]), G),
    ([1, -2, 3, 4, -5], G + 1, [G, 3 * G, 2 * G, 5 * G, G], (1, [1, 3, 2, 5, 1]), G),
    ([1, 2, 3], 7 * 3**30, [3**30, 3**31, 9 * 3**30], (7, [1, 3, 9]), 3**30),
]


@pytest.mark.parametrize("literals, bound, weights, divided, divisor", DIVIDED_FIRST)
def test_a_two_sided_encoder_takes_the_divisor_out_before_it_cuts(literals, bound, weights, divided, divisor):
    """The clauses of the constraint divided by hand: the initial ones, each side's stored sets in
    order, and every query of a bound k answered by the divided constraint's floor(k / g) (at most)
    or ceil(k / g) (at least). Where g does not divide the bound, the at-least side also keeps the
    set of ceil(bound / g), a bound the divided constraint has no query for."""
    def run(bound, weights):
        encoder = FullIncrEncoder(literals, bound, weights=weights, max_var=9)
        return encoder, encoder.get_init_clauses()

    def answers():
        big, big_initial = run(bound, weights)
        small, small_initial = run(*divided)
        queries = sorted({0, 1, divisor - 1, divisor, divisor + 1, bound - 1, bound, bound + 1})
        return (big_initial == small_initial,
                [c for _, c in big.leq_out_vars()] == [c for _, c in small.leq_out_vars()],
                [c for _, c in big.geq_out_vars()][:len(small.geq_out_vars())] ==
                [c for _, c in small.geq_out_vars()],
                [k for k in queries if big.leq(k) != small.leq(k // divisor)
                 or big.geq(k) != small.geq(-(-k // divisor)) or big.eq(k) != small.eq(k // divisor)
                 and k % divisor == 0])

    first, _, peak = in_child(answers, limit=3 * 2**30)
    assert first == ("ok", (True, True, True, [])), first
    assert peak < 200 * 1024, peak


def refused_count(call):
    """The clause count a MemoryError names for call(), run in a child whose address-space limit leaves
    it about 1 MB beyond what it has mapped: small encodings are refused there with their count."""
    def limited():
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 2**20, mapped + 2**20))
        return call()

    first, _, _ = in_child(limited)
    assert first[0] == "MemoryError" and first[1].startswith("The encoding needs at least "), first
    return int(first[1].split()[5])


# (call): sequential weight counters of a few thousand clauses, with weights past the bound that
# PBLib's preencoding drops first, negative weights, and the two-sided forms.
COUNTERS = [
    lambda: IncrementalEncoder(list(range(1, 41)), 300, weights=[1 + i % 13 for i in range(40)],
                               encoding="seqcounter").get_init_clauses(),
    lambda: IncrementalEncoder([v if v % 3 else -v for v in range(1, 31)], 200,
                               weights=[5 + (7 * i) % 31 for i in range(30)], encoding="seqcounter").get_init_clauses(),
    lambda: IncrementalEncoder(list(range(1, 26)), 150, weights=[1] * 5 + [40 + i for i in range(20)],
                               encoding="seqcounter").get_init_clauses(),
    lambda: IncrementalEncoder(list(range(1, 61)), 1500, weights=[1 + i % 50 for i in range(60)]).get_init_clauses(),
    lambda: Encoder.at_most_k(list(range(1, 41)), 200, weights=[1 + i % 13 for i in range(40)], encoding="seqcounter"),
    lambda: Encoder.exactly_k(list(range(1, 31)), 150, weights=[2 + i % 11 for i in range(30)], encoding="seqcounter"),
    lambda: Encoder.range_k1_k2(list(range(1, 31)), 150, 40, weights=[2 + i % 11 for i in range(30)],
                                encoding="seqcounter"),
]


@pytest.mark.parametrize("call", COUNTERS, ids=[f"counter{i}" for i in range(len(COUNTERS))])
def test_the_sequential_counter_is_counted_exactly_before_it_is_built(call):
    assert refused_count(call) == len(call()[1])


def run_under_prlimit(code, limit):
    """`code` in a fresh interpreter under `prlimit --as=limit`: its stdout, its lines as printed."""
    done = subprocess.run(["prlimit", f"--as={limit}", sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip().splitlines()


LIMITED_CHILD = """
from kelvane.encoders.pb import Encoder, IncrementalEncoder
try:
    {call}
    print("built")
except MemoryError as error:
    print(error)
print(Encoder.at_most_k([1, 2, 3], 1) == (5, [[4, -1], [-2, 5], [-4, 5], [-2, -4], [-3, -5]]))
"""

# (call, address-space limit, what the MemoryError says): an incremental counter of 9 million clauses
# (2.1 GB) was counted as 2.3 million and built until it failed with a bare std::bad_alloc; what PBLib
# runs out of partway is named with the encoding and its size.
ADDRESS_SPACE_LIMITED = [
    ("w = [1 + i % 100 for i in range(300)]; IncrementalEncoder(list(range(1, 301)), sum(w) // 2, weights=w, "
     "encoding='seqcounter').get_init_clauses()", 10**9,
     "The encoding needs at least 9052624 clauses, about 2426 MB, more than the "),
    ("w = [1 + i % 100 for i in range(20000)]; Encoder.at_most_k(list(range(1, 20001)), sum(w) // 2, weights=w, "
     "encoding='binarymerge')", 8 * 10**8,
     'Encoder.at_most_k: PBLib ran out of memory building the "binarymerge" encoding of 20000 literals with bound '
     '505000, after '),
    ("w = [1 + i % 100 for i in range(200000)]; IncrementalEncoder(list(range(1, 200001)), sum(w) // 2, weights=w, "
     "encoding='adder').get_init_clauses()", 6 * 10**8,
     'IncrementalEncoder.get_init_clauses: PBLib ran out of memory building the "adder" encoding of 200000 literals '
     'with bound 5050000, after '),
]


@pytest.mark.parametrize("call, limit, message", ADDRESS_SPACE_LIMITED, ids=["seqcounter", "binarymerge", "adder"])
def test_what_cannot_be_held_under_an_address_space_limit_is_a_named_memory_error(call, limit, message):
    said, sound = run_under_prlimit(LIMITED_CHILD.format(call=call), limit)
    assert said.startswith(message), said
    assert sound == "True"
