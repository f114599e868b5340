"""The same call gives the same clauses whatever memory the process has: weighted constraints are
made smaller (negative weights flipped, bounds cut to the reachable sum, the weights' common divisor
taken out) before any size check, on Encoder, IncrementalEncoder and FullIncrEncoder. PySAT's
encoders, which crash when an allocation fails, are sized against every limit that makes one fail:
under a data-segment limit too, an encoding that does not fit is a MemoryError and the interpreter
goes on."""
import os
import pickle
import resource
import subprocess
import sys
import textwrap
import time
import warnings

import numpy
import pytest

from kelvane.encoders.pb import Encoder, IncrementalEncoder
from kelvane.encoders.pb.incremental_encoder import FullIncrEncoder

MB = 2**20
SMALL = (5, [[4, -1], [-2, 5], [-4, 5], [-2, -4], [-3, -5]])  # Encoder.at_most_k([1, 2, 3], 1)


def vm_data():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmData:"))


def in_limited_child(call, resource_kind, room):
    """call(), then a small encoding, in a forked child whose `resource_kind` limit leaves it `room`
    bytes beyond what it has mapped: (outcome, outcome of the small encoding, exit status). An
    outcome is ('ok', value) or (exception type name, message)."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        used = vm_data() if resource_kind == resource.RLIMIT_DATA else mapped
        resource.setrlimit(resource_kind, (used + room, used + room))

        def outcome(function):
            try:
                return ("ok", function())
            except BaseException as error:  # noqa: BLE001 - reported to the parent
                return (type(error).__name__, str(error))

        first = outcome(call)
        second = outcome(lambda: Encoder.at_most_k([1, 2, 3], 1))
        os.write(writer, pickle.dumps((first, second)))
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as answer:
        data = answer.read()
    _, status = os.waitpid(pid, 0)
    first, second = pickle.loads(data) if data else (None, None)
    return first, second, status


def watched(code, rss_limit=400 * MB, seconds=30):
    """Runs `code` in a fresh interpreter with no memory limit, killed once its resident memory
    passes `rss_limit` or it runs past `seconds`: (what it printed, seconds taken, peak resident
    bytes), or a failure naming what the watchdog saw."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    start, peak = time.monotonic(), 0
    try:
        while child.poll() is None:
            try:
                with open(f"/proc/{child.pid}/status") as status:
                    rss = next((int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:")), 0)
            except OSError:
                rss = 0
            peak = max(peak, rss)
            elapsed = time.monotonic() - start
            if rss > rss_limit or elapsed > seconds:
                child.kill()
                child.wait()
                pytest.fail(f"the child took {rss // MB} MB after {elapsed:.1f} s: killed")
            time.sleep(0.02)
        out, err = child.communicate()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err[-2000:]
    return out, time.monotonic() - start, peak


# (call as code, the smaller call it gives the same clauses as, or its result): without the
# reduction first, each
# was built from the weights as given where memory allowed (the first ran 60 s to 15.5 GB and 83
# million clauses), and made smaller where it did not.
REDUCED_FIRST = [
    ('IncrementalEncoder([1, 2], 100, weights=[-2**24, 2**24], encoding="seqcounter").get_init_clauses()',
     '(2, [[-2, 1]])'),
    ('IncrementalEncoder([1, 2], 100, weights=[-2**24, 2**24]).get_init_clauses()', '(2, [[-2, 1]])'),
    ('IncrementalEncoder([1, 2, 3], 2**23 + 7, weights=[2**22, 2**22, 2**23], encoding="seqcounter")'
     '.get_init_clauses()',
     'IncrementalEncoder([1, 2, 3], 2, weights=[1, 1, 2], encoding="seqcounter").get_init_clauses()'),
    ('Encoder.at_most_k([1, 2, 3], 3 * 2**22 + 5, weights=[2**22, 2**22, 2**23], encoding="seqcounter")',
     'Encoder.at_most_k([1, 2, 3], 3, weights=[1, 1, 2], encoding="seqcounter")'),
    ('Encoder.at_least_k([1, 2, 3], 2**22 + 1, weights=[2**22, 2**22, 2**23], encoding="seqcounter")',
     'Encoder.at_least_k([1, 2, 3], 2, weights=[1, 1, 2], encoding="seqcounter")'),
    ('Encoder.exactly_k([1, 2, 3], 3 * 2**22, weights=[2**22, 2**22, 2**23], encoding="bdd")',
     'Encoder.exactly_k([1, 2, 3], 3, weights=[1, 1, 2], encoding="bdd")'),
    ('Encoder.range_k1_k2([1, 2, 3], 3 * 2**22 + 5, 2**22 - 1, weights=[2**22, 2**22, 2**23], encoding="seqcounter")',
     'Encoder.range_k1_k2([1, 2, 3], 3, 1, weights=[1, 1, 2], encoding="seqcounter")'),
]

PRELUDE = """
    from kelvane.encoders.pb import Encoder, IncrementalEncoder
    from kelvane.encoders.pb.incremental_encoder import FullIncrEncoder
"""


@pytest.mark.parametrize("call, smaller", REDUCED_FIRST, ids=[call.split("(")[0] + str(i)
                                                              for i, (call, _) in enumerate(REDUCED_FIRST)])
def test_the_reduction_comes_first_without_a_memory_limit(call, smaller):
    out, seconds, peak = watched(PRELUDE + f"    print(repr({call}))\n")
    assert out.strip() == repr(eval(smaller))
    assert seconds < 20 and peak < 200 * MB, (seconds, peak // MB)


@pytest.mark.parametrize("call, smaller", REDUCED_FIRST[::3], ids=["incremental", "at_most_k", "range_k1_k2"])
@pytest.mark.parametrize("resource_kind", [resource.RLIMIT_AS, resource.RLIMIT_DATA], ids=["as", "data"])
def test_the_answer_does_not_depend_on_the_limit(call, smaller, resource_kind):
    expected = eval(smaller)
    for room in (64 * MB, 2 * 2**30):
        first, second, status = in_limited_child(lambda: eval(call), resource_kind, room)
        assert status == 0 and first == ("ok", expected) and second == ("ok", SMALL), (room, first, status)


def test_the_reduced_incremental_constraint_is_tightened_exactly(wrong_assignments):
    literals, weights = [1, -2, 3], [2**22, -2**23, 3 * 2**22]
    encoder = IncrementalEncoder(literals, 2**23 + 5, weights=weights, encoding="seqcounter")
    _, clauses = encoder.get_init_clauses()
    assert not wrong_assignments(clauses, literals, weights, lambda total: total <= 2**23 + 5)
    for k in (2**23, 2**22 + 1, 2**22 - 1, 0, -2**22, -2**23, -2**23 - 1):
        clauses = clauses + encoder.extend(k)[1]
        assert not wrong_assignments(clauses, literals, weights, lambda total, k=k: total <= k), k


# (label, call) on PySAT's route, each far past a 200 MB data limit (the seqcounter, totalizer,
# cardnetwrk and incremental totalizer cases crashed at 300 MB), and one that fits.
DATA_LIMITED = [
    ("seqcounter", lambda: Encoder.at_most_k(list(range(1, 1501)), 750, encoding="seqcounter")),
    ("best", lambda: Encoder.at_least_k(list(range(1, 1501)), 750)),
    ("totalizer", lambda: Encoder.at_most_k(list(range(1, 2001)), 1000, encoding="totalizer")),
    ("cardnetwrk", lambda: Encoder.at_most_k(list(range(1, 10001)), 5000, encoding="cardnetwrk")),
    ("sortnetwrk", lambda: Encoder.exactly_k(list(range(1, 10001)), 5000, encoding="sortnetwrk")),
    ("mtotalizer", lambda: Encoder.at_most_k(list(range(1, 12001)), 100, encoding="mtotalizer")),
    ("kmtotalizer", lambda: Encoder.at_most_k(list(range(1, 14001)), 7000, encoding="kmtotalizer")),
    ("pairwise", lambda: Encoder.at_most_one(list(range(1, 2001)), encoding="pairwise")),
    ("bitwise", lambda: Encoder.at_most_one(list(range(1, 100001)), encoding="bitwise")),
    ("ladder", lambda: Encoder.exactly_one(list(range(1, 200001)), encoding="ladder")),
    ("range totalizer", lambda: Encoder.range_k1_k2(list(range(1, 2001)), 1000, 10, encoding="totalizer")),
    ("incremental totalizer",
     lambda: IncrementalEncoder(list(range(1, 2001)), 1000, encoding="totalizer").get_init_clauses()),
]


@pytest.mark.parametrize("label, call", DATA_LIMITED, ids=[label for label, _ in DATA_LIMITED])
def test_a_data_limit_gives_a_memory_error(label, call):
    first, second, status = in_limited_child(call, resource.RLIMIT_DATA, 200 * MB)
    assert status == 0, status
    assert first[0] == "MemoryError" and first[1].startswith("The encoding needs at least "), first
    assert second == ("ok", SMALL)


def test_an_encoding_that_fits_the_data_limit_is_built():
    first, second, status = in_limited_child(
        lambda: len(Encoder.at_most_k(list(range(1, 501)), 250, encoding="seqcounter")[1]), resource.RLIMIT_DATA,
        200 * MB)
    assert status == 0 and first == ("ok", 249749) and second == ("ok", SMALL), (first, status)


NUMPY_INTS = [numpy.int8, numpy.int16, numpy.int32, numpy.int64, numpy.uint8, numpy.uint16, numpy.uint32,
              numpy.uint64]


@pytest.mark.parametrize("weights", [None, [2, 1, 3, 1], [2**20, -2**21, 2**20, 2**20]], ids=["cardinality", "weighted",
                                                                                       "reduced"])
@pytest.mark.parametrize("kind", NUMPY_INTS, ids=lambda kind: kind.__name__)
def test_full_incremental_encoder_takes_numpy_bounds(kind, weights):
    literals = [1, -2, 3, 4]
    plain = FullIncrEncoder(literals, 4, weights=weights)
    numpy_made = FullIncrEncoder(literals, kind(4), weights=weights)
    assert numpy_made.get_init_clauses() == plain.get_init_clauses()
    assert type(numpy_made.bound) is int
    for k in range(-1, 7):
        for query in ("leq", "geq", "lt", "gt", "eq", "diff"):
            if k >= numpy.iinfo(kind).min:  # an unsigned kind holds no -1
                try:
                    expected = getattr(plain, query)(k)
                except ValueError as error:
                    with pytest.raises(ValueError, match=str(error)):
                        getattr(numpy_made, query)(kind(k))
                    continue
                assert getattr(numpy_made, query)(kind(k)) == expected, (query, k)


# (weights, encodings): weights sharing a divisor (the bound was taken as divided by it already),
# with a negative one (the bound is moved too), coprime, and none (the cardinality routes).
INCREMENTAL_WEIGHTS = [([3, 6, 9, 3], ["best", "seqcounter", "adder"]),
                       ([3, -6, 9, 3], ["best", "seqcounter", "adder"]),
                       ([2, 1, 3, 1], ["best", "seqcounter", "adder"]),
                       (None, ["best", "bdd", "card", "totalizer"])]
INCREMENTAL_CASES = [(weights, name) for weights, names in INCREMENTAL_WEIGHTS for name in names]


def incremental_routes(literals, bound, weights, name, extensions):
    """The clauses of one constraint through each incremental route, the initial encoding first and
    then each extension's: IncrementalEncoder, its init and Encoder's pair of calls."""
    encoder = IncrementalEncoder(literals, bound, weights=weights, max_var=4, encoding=name)
    by_object = [encoder.get_init_clauses()] + [encoder.extend(k) for k in extensions]
    made, top, clauses = IncrementalEncoder.init(literals, bound, weights=weights, max_var=4, encoding=name)
    by_init = [(top, clauses)] + [made.extend(k) for k in extensions]
    top, clauses, context = Encoder.init_inc_at_most_k(literals, bound, weights=weights, max_var=4, encoding=name)
    by_encoder = [(top, clauses)] + [Encoder.extend_inc_at_most_k(context, k) for k in extensions]
    return {"IncrementalEncoder": by_object, "init": by_init, "Encoder": by_encoder}


@pytest.mark.parametrize("weights, name", INCREMENTAL_CASES,
                         ids=[f"{name}-{weights}" for weights, name in INCREMENTAL_CASES])
@pytest.mark.parametrize("kind", NUMPY_INTS, ids=lambda kind: kind.__name__)
def test_incremental_routes_read_numpy_bounds_as_their_ints(kind, weights, name, wrong_assignments):
    """A numpy bound, initial or new, gives exactly the clauses of the int it stands for on every
    route, and those clauses bound the sum by it (brute force over the 16 assignments)."""
    literals = [1, -2, 3, 4]
    total = sum(abs(w) for w in weights) if weights else 4
    bound = total - 1
    extensions = list(range(bound - 1, -1, -3 if weights else -1)) + [0]
    plain = incremental_routes(literals, bound, weights, name, extensions)
    numpy_bounds = incremental_routes(literals, kind(bound), weights, name, [kind(k) for k in extensions])
    for route, results in numpy_bounds.items():
        assert results == plain[route], route
        assert all(type(top) is int for top, _ in results), route
    clauses = list(numpy_bounds["Encoder"][0][1])
    check_weights = weights or [1] * len(literals)
    assert not wrong_assignments(clauses, literals, check_weights, lambda t: t <= bound)
    for k, (_, tighter) in zip(extensions, numpy_bounds["Encoder"][1:]):
        clauses += tighter
        assert not wrong_assignments(clauses, literals, check_weights, lambda t, k=k: t <= k), k


@pytest.mark.parametrize("kind", NUMPY_INTS, ids=lambda kind: kind.__name__)
def test_a_numpy_new_bound_tightens_the_constraint_as_its_int(kind):
    """After a numpy 17 over weights sharing the divisor 3, the sum 18 (x3 and x4) is no model."""
    encoder = IncrementalEncoder([1, -2, 3, 4], 20, weights=[3, 6, 9, 3], max_var=4)
    encoder.get_init_clauses()
    assert encoder.extend(kind(17)) == (28, [[-28]])


def outcome(call):
    try:
        return ("ok", call())
    except (ValueError, TypeError, OverflowError, MemoryError) as error:
        return (type(error).__name__, str(error))


# One-shot calls of (literals, bound k, weights, encoding); the range is k - 1 <= sum <= k, its
# lower bound of k's kind.
ONE_SHOT_CALLS = {
    "at_most_k": lambda l, k, w, name: Encoder.at_most_k(l, k, weights=w, encoding=name),
    "at_least_k": lambda l, k, w, name: Encoder.at_least_k(l, k, weights=w, encoding=name),
    "exactly_k": lambda l, k, w, name: Encoder.exactly_k(l, k, weights=w, encoding=name),
    "range_k1_k2": lambda l, k, w, name: Encoder.range_k1_k2(l, k, type(k)(int(k) - 1), weights=w,
                                                                encoding=name),
}
ONE_SHOT_CASES = [(call, name) for call in ONE_SHOT_CALLS for name in Encoder.card_encodings()]
# Bounds the literals meet trivially, cannot meet, and need encoding for, near and past the C int.
CARD_BOUNDS = [-2**40, -2**31, -2, -1, 0, 1, 2, 3, 4, 5, 2**31 - 1, 2**31, 2**40, 2**63 - 1]


@pytest.mark.parametrize("call, name", ONE_SHOT_CASES, ids=[f"{call}-{name}" for call, name in ONE_SHOT_CASES])
def test_one_shot_cardinality_reads_numpy_bounds_as_their_ints(call, name):
    """Without weights or with every weight 1, every numpy integer kind (and numpy's bools) as the
    bound gives what the int (or bool) gives: the same clauses, or the same error and message."""
    encode = ONE_SHOT_CALLS[call]
    literals = [1, -2, 3]
    for weights in (None, [1, 1, 1]):
        for k in CARD_BOUNDS:
            expected = outcome(lambda: encode(literals, k, weights, name))
            for kind in NUMPY_INTS:
                info = numpy.iinfo(kind)
                low = k - 1 if call == "range_k1_k2" else k
                if info.min <= low and k <= info.max:
                    bound = kind(k)
                    assert outcome(lambda: encode(literals, bound, weights, name)) == expected, (kind, k, weights)
        for value in (False, True):
            expected = outcome(lambda: encode(literals, value, weights, name))
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                assert outcome(lambda: encode(literals, numpy.bool_(value), weights, name)) == expected, value


@pytest.mark.parametrize("weights, name", INCREMENTAL_CASES,
                         ids=[f"{name}-{weights}" for weights, name in INCREMENTAL_CASES])
def test_incremental_routes_read_numpy_bools_as_their_bools(weights, name):
    """numpy's bools as bounds, initial and new, give what True and False give (their clauses, or
    the refusal of "card" for bound 1), without numpy's warning about a bool used as an index."""
    literals = [1, -2, 3, 4]
    plain = outcome(lambda: incremental_routes(literals, True, weights, name, [False]))
    full = FullIncrEncoder(literals, 3, weights=weights)
    full.get_init_clauses()
    queries = {query: [getattr(full, query)(value) for value in (False, True)]
               for query in ("leq", "geq", "lt", "gt", "eq", "diff")}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert outcome(lambda: incremental_routes(literals, numpy.bool_(True), weights, name,
                                                  [numpy.bool_(False)])) == plain
        for query, expected in queries.items():
            assert [getattr(full, query)(numpy.bool_(value)) for value in (False, True)] == expected, query
        assert FullIncrEncoder(literals, numpy.bool_(True), weights=weights).get_init_clauses() == \
            FullIncrEncoder(literals, True, weights=weights).get_init_clauses()
