"""Encodings near the largest variable the libraries can number, 2^31 - 1.

Each call is made with max_var from LIMIT - 60 to LIMIT and compared with the same call at
the small max_var BASE: a result must be that one with its auxiliary variables shifted up,
and a call is refused exactly when the shifted variables would pass the limit."""
import operator
import re

import pytest

from kelvane.encoders.pb import Encoder, IncrementalEncoder
from kelvane.encoders.pb.incremental_encoder import FullIncrEncoder

LIMIT = 2**31 - 1
MAX_VARS = range(LIMIT - 60, LIMIT + 1)
BASE = 10
LITERALS = [1, -2, 3, 4]
WEIGHTS = [2, 1, 3, 1]
COMPARISONS = {"<": operator.le, ">": operator.ge, "=": operator.eq}
PUBLIC_K = {"<": Encoder.at_most_k, ">": Encoder.at_least_k, "=": Encoder.exactly_k}
PUBLIC_ONE = {"<": Encoder.at_most_one, ">": Encoder.at_least_one, "=": Encoder.exactly_one}


def refusal(max_var):
    tail = "." if max_var is None else f" (max_var {max_var})."
    return "^" + re.escape("The encoding needs auxiliary variables beyond 2147483647, the largest variable "
                           "it can number" + tail) + "$"


def shifted_down(clauses, max_var):
    """The clauses with every variable above max_var renumbered as if max_var were BASE, in
    a canonical order: PBLib's order of literals can differ between two equal calls."""
    def var(lit):
        return lit - max_var + BASE if lit > max_var else lit + max_var - BASE if -lit > max_var else lit
    return sorted(sorted(var(lit) for lit in clause) for clause in clauses)


def outcome(call, max_var):
    try:
        return call(max_var)
    except ValueError as error:
        return error


def one_shot_cases():
    n = len(LITERALS)
    for name in Encoder.card_encodings():
        for c, holds in COMPARISONS.items():
            yield f"{name} one {c}", None, lambda mv, c=c, e=name: PUBLIC_ONE[c](LITERALS, max_var=mv, encoding=e), \
                lambda t, h=holds: h(t, 1)
            for k in range(-1, n + 2):
                yield f"{name} {c} {k}", None, \
                    lambda mv, c=c, k=k, e=name: PUBLIC_K[c](LITERALS, k, max_var=mv, encoding=e), \
                    lambda t, h=holds, k=k: h(t, k)
        for upper, lower in [(1, 0), (2, 0), (2, 1), (3, 2), (n, 1), (n + 1, -1), (1, 2)]:
            yield f"{name} range {lower}..{upper}", None, \
                lambda mv, u=upper, lo=lower, e=name: Encoder.range_k1_k2(LITERALS, u, lo, max_var=mv, encoding=e), \
                lambda t, u=upper, lo=lower: lo <= t <= u
    total = sum(WEIGHTS)
    for name in Encoder.pb_encodings():
        for c, holds in COMPARISONS.items():
            yield f"{name} weighted one {c}", WEIGHTS, \
                lambda mv, c=c, e=name: PUBLIC_ONE[c](LITERALS, weights=WEIGHTS, max_var=mv, encoding=e), \
                lambda t, h=holds: h(t, 1)
            for k in [-1, 0, 2, 3, 5, total, total + 1]:
                yield f"{name} weighted {c} {k}", WEIGHTS, \
                    lambda mv, c=c, k=k, e=name: PUBLIC_K[c](LITERALS, k, weights=WEIGHTS, max_var=mv, encoding=e), \
                    lambda t, h=holds, k=k: h(t, k)
        for upper, lower in [(total, 0), (3, 0), (5, 2), (4, 4), (total + 1, -1), (2, 3)]:
            yield f"{name} weighted range {lower}..{upper}", WEIGHTS, \
                lambda mv, u=upper, lo=lower, e=name: Encoder.range_k1_k2(LITERALS, u, lo, weights=WEIGHTS,
                                                                          max_var=mv, encoding=e), \
                lambda t, u=upper, lo=lower: lo <= t <= u


ONE_SHOT = list(one_shot_cases())


@pytest.mark.parametrize("label, weights, call, holds", ONE_SHOT, ids=[case[0] for case in ONE_SHOT])
def test_one_shot_encodings_near_the_limit(label, weights, call, holds, check_encoding, auxiliaries_above):
    expected = outcome(call, BASE)
    if isinstance(expected, ValueError):  # refused for its encoding name, wherever it starts
        for max_var in MAX_VARS:
            with pytest.raises(ValueError, match="^" + re.escape(str(expected)) + "$"):
                call(max_var)
        return
    check_encoding(expected[1], LITERALS, weights, holds)
    needed = expected[0] - BASE
    expected = expected[0], shifted_down(expected[1], BASE)
    for max_var in MAX_VARS:
        if max_var + needed > LIMIT:
            # Refused, or (a weighted constraint made smaller first) encoded in fewer variables.
            try:
                top, clauses = call(max_var)
            except ValueError as error:
                assert re.search(refusal(max_var), str(error)), error
                continue
            assert weights is not None and max_var <= top <= LIMIT
            auxiliaries_above(clauses, LITERALS, max_var, top)
            check_encoding(clauses, LITERALS, weights, holds)
            continue
        top, clauses = call(max_var)
        auxiliaries_above(clauses, LITERALS, max_var, top)
        assert top <= LIMIT
        assert (top - max_var + BASE, shifted_down(clauses, max_var)) == expected, max_var


def incremental_cases():
    n = len(LITERALS)
    for name in Encoder.get_incremental_amo_encodings():
        yield name, None, 1
    for name in Encoder.get_incremental_amk_encodings():
        yield name, None, n
        yield name, None, 2
    for name in Encoder.get_incremental_pb_encodings():
        yield name, WEIGHTS, sum(WEIGHTS)
        yield name, WEIGHTS, 4


def incremental_steps(name, weights, bound, max_var):
    """The initial encoding, then every tighter bound down to 0, as (step, max_var expected
    in a refusal); the steps run one after the other on one encoder."""
    encoder = IncrementalEncoder(LITERALS, bound, weights=weights, max_var=max_var, encoding=name)
    yield encoder.get_init_clauses, max_var
    for new_bound in range(bound - 1, -1, -1):
        yield lambda b=new_bound: encoder.extend(b), None


@pytest.mark.parametrize("name, weights, bound", list(incremental_cases()))
def test_incremental_encoder_near_the_limit(name, weights, bound, auxiliaries_above):
    expected = [(top, shifted_down(clauses, BASE)) for top, clauses in
                (step() for step, _ in incremental_steps(name, weights, bound, BASE))]
    for max_var in MAX_VARS:
        for (step, shown), (base_top, base_clauses) in zip(incremental_steps(name, weights, bound, max_var),
                                                           expected):
            if max_var + base_top - BASE > LIMIT:
                with pytest.raises(ValueError, match=refusal(shown)):
                    step()
                break
            top, clauses = step()
            auxiliaries_above(clauses, LITERALS, max_var, top)
            assert top <= LIMIT
            assert (top - max_var + BASE, shifted_down(clauses, max_var)) == (base_top, base_clauses), max_var


def stored_sets(encoder, max_var):
    return {kind: {k: shifted_down(clauses, max_var) for k, clauses in getattr(encoder, kind).items()}
            for kind in ("leq_clauses_dict", "geq_clauses_dict")}


@pytest.mark.parametrize("weights, bound", [(None, 4), (None, 1), (WEIGHTS, 7), (WEIGHTS, 3)])
def test_full_encoder_near_the_limit(weights, bound, auxiliaries_above):
    reference = FullIncrEncoder(LITERALS, bound, weights=weights, max_var=BASE)
    base_top, base_clauses = reference.get_init_clauses()
    base_clauses = shifted_down(base_clauses, BASE)
    expected = stored_sets(reference, BASE)
    for max_var in MAX_VARS:
        encoder = FullIncrEncoder(LITERALS, bound, weights=weights, max_var=max_var)
        if max_var + base_top - BASE > LIMIT:
            with pytest.raises(ValueError, match=refusal(max_var)):
                encoder.get_init_clauses()
            # What it kept is what it encoded before running out, all of it within the limit.
            assert encoder.already_init is False
            for kind, sets in stored_sets(encoder, max_var).items():
                assert all(sets[k] == expected[kind][k] for k in sets), (max_var, kind)
            continue
        top, clauses = encoder.get_init_clauses()
        assert top <= LIMIT
        for kind in ("leq_clauses_dict", "geq_clauses_dict"):
            for stored in getattr(encoder, kind).values():
                auxiliaries_above(stored, LITERALS, max_var, top)
        assert (top - max_var + BASE, shifted_down(clauses, max_var)) == (base_top, base_clauses), max_var
        assert stored_sets(encoder, max_var) == expected, max_var


M = LIMIT
REPORTED = [
    # Each half of a two-part encoding is checked: none hides a wrap of the other.
    (lambda: Encoder.exactly_k([1, 2, 3], 2, max_var=M), M),
    (lambda: Encoder.exactly_k([1, 2, 3, 4], 2, max_var=M - 11), M - 11),
    (lambda: Encoder.range_k1_k2([1, 2, 3, 4], 2, 0, max_var=M - 1), M - 1),
    (lambda: Encoder.at_most_k([1, 2, 3, 4], 2, max_var=M - 5), M - 5),
    # From the limit on, a library cannot even start a pool: any variable is refused.
    (lambda: Encoder.at_most_k([1, 2, 3], 2, weights=[1, 2, 2], max_var=M), M),
    (lambda: Encoder.range_k1_k2([1, 2, 3], 2, 1, weights=[1, 2, 1], max_var=M), M),
    (lambda: Encoder.at_most_one([1, 2, 3], max_var=M + 1), M + 1),
    (lambda: Encoder.init_inc_at_most_k([1, 2, 3], 1, encoding="totalizer", max_var=2**40), 2**40),
    (lambda: FullIncrEncoder([1, 2, 3], 2, max_var=M).get_init_clauses(), M),
]


@pytest.mark.parametrize("call, max_var", REPORTED)
def test_encodings_that_cannot_fit_are_refused(call, max_var):
    with pytest.raises(ValueError, match=refusal(max_var)):
        call()


@pytest.mark.parametrize("max_var", [M, M + 1, 2**40])
@pytest.mark.parametrize("call, clauses", [
    (lambda mv: Encoder.at_most_k([1, 2, 3], 1, weights=[1, 2, 1], max_var=mv), [[-2], [-3, -1]]),
    (lambda mv: Encoder.exactly_one([1, 2, 3], weights=[2, 1, 1], max_var=mv), [[-1], [3, 2], [-3, -2]]),
    (lambda mv: Encoder.range_k1_k2([1, 2], 2, 2, weights=[1, 2], max_var=mv), [[2], [-1]]),
    (lambda mv: Encoder.at_least_one([1, 2, 3], max_var=mv), [[1, 2, 3]]),
    (lambda mv: Encoder.exactly_k([1, 2, 3], 3, max_var=mv), [[1], [2], [3]]),
    (lambda mv: Encoder.range_k1_k2([1, 2, 3], 3, 1, max_var=mv), [[1, 2, 3]]),
    # at least one of two is one clause by the at-most-one names too
    (lambda mv: Encoder.at_least_k([1, 2], 1, max_var=mv, encoding="bitwise"), [[1, 2]]),
    (lambda mv: Encoder.at_least_one([1, 2], max_var=mv, encoding="ladder"), [[1, 2]]),
])
def test_calls_that_need_no_new_variable_answer_at_and_past_the_limit(call, clauses, max_var):
    assert call(max_var) == (max_var, clauses)


# Input variables from 2^30 on: PBLib's weighted sorting networks lost them, so every
# weighted route is checked by brute force there, and against the same call over small
# input variables with those renamed.
D = 2**30
SMALL_INPUTS = [1, -2, 3, 4]
PLACES = {
    "below 2^30": [D - 4, -(D - 3), D - 2, D - 1],
    "at 2^30": [D - 2, -(D - 1), D, D + 1],
    "above 2^30": [D + 1, -(D + 2), D + 3, D + 4],
    "mixed with small": [7, -(3 * 2**29), 5, 3 * 2**29 + 9],
    "near 2^31 - 1": [LIMIT - 199, -(LIMIT - 198), LIMIT - 197, LIMIT - 196],
}
INPUT_WEIGHTS = [1, 2, 3, 2]


def renamed(clauses, mapping):
    return sorted(sorted(mapping.get(abs(lit), abs(lit)) * (1 if lit > 0 else -1) for lit in clause)
                  for clause in clauses)


def weighted_routes():
    total = sum(INPUT_WEIGHTS)
    for c, holds in COMPARISONS.items():
        for k in (1, 3, 5):
            yield f"{c} {k}", lambda lits, mv, e, c=c, k=k: PUBLIC_K[c](lits, k, weights=INPUT_WEIGHTS, max_var=mv,
                                                                         encoding=e), \
                lambda t, h=holds, k=k: h(t, k)
            yield f"_encode_pb {c} {k}", \
                lambda lits, mv, e, c=c, k=k: Encoder._encode_pb(c, lits, INPUT_WEIGHTS, k, mv, e), \
                lambda t, h=holds, k=k: h(t, k)
        yield f"one {c}", lambda lits, mv, e, c=c: PUBLIC_ONE[c](lits, weights=INPUT_WEIGHTS, max_var=mv, encoding=e), \
            lambda t, h=holds: h(t, 1)
    for lower, upper in [(2, 5), (3, 3), (0, total - 1)]:
        yield f"range {lower}..{upper}", \
            lambda lits, mv, e, lo=lower, u=upper: Encoder.range_k1_k2(lits, u, lo, weights=INPUT_WEIGHTS, max_var=mv,
                                                                       encoding=e), \
            lambda t, lo=lower, u=upper: lo <= t <= u


WEIGHTED_ROUTES = list(weighted_routes())


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("encoding", Encoder.pb_encodings())
@pytest.mark.parametrize("label, call, holds", WEIGHTED_ROUTES, ids=[route[0] for route in WEIGHTED_ROUTES])
def test_weighted_encodings_of_large_input_variables(label, call, holds, encoding, place, check_encoding,
                                                     auxiliaries_above):
    literals = PLACES[place]
    max_var = max(abs(lit) for lit in literals) + 3
    top, clauses = call(literals, max_var, encoding)
    check_encoding(clauses, literals, INPUT_WEIGHTS, holds)
    auxiliaries_above(clauses, literals, max_var, top)
    small_top, small_clauses = call(SMALL_INPUTS, max_var, encoding)
    mapping = {abs(big): abs(small) for big, small in zip(literals, SMALL_INPUTS)}
    assert (top, renamed(clauses, mapping)) == (small_top, renamed(small_clauses, {}))


@pytest.mark.parametrize("call, literals, weights, holds", [
    # The call of the report: its clauses were over 1, 2, 3 instead of the inputs.
    (lambda: Encoder.at_most_k([D + 1, D + 2, D + 3], 2, weights=[1, 1, 2], max_var=D + 3, encoding="sortnetwork"),
     [D + 1, D + 2, D + 3], [1, 1, 2], lambda t: t <= 2),
    # A variable twice, and beside its negation, among the renumbered inputs.
    (lambda: Encoder.at_least_k([D + 5, 3, D + 5, -(D + 9)], 4, weights=[1, 2, 2, 3], max_var=D + 9,
                                encoding="sortnetwork"),
     [D + 5, 3, D + 5, -(D + 9)], [1, 2, 2, 3], lambda t: t >= 4),
    (lambda: Encoder.range_k1_k2([D, -D, 2, LIMIT - 50], 4, 2, weights=[2, 1, 1, 3], max_var=LIMIT - 40,
                                 encoding="sortnetwork"),
     [D, -D, 2, LIMIT - 50], [2, 1, 1, 3], lambda t: 2 <= t <= 4),
])
def test_sorting_networks_keep_the_caller_s_variables(call, literals, weights, holds, check_encoding,
                                                      auxiliaries_above):
    top, clauses = call()
    check_encoding(clauses, literals, weights, holds)
    max_var = max(abs(lit) for lit in literals)
    auxiliaries_above(clauses, literals, max_var, top)
    assert {abs(lit) for clause in clauses for lit in clause} >= {abs(lit) for lit in literals}


def incremental_large_cases():
    for name in Encoder.get_incremental_amo_encodings():
        yield name, None, 1
    for name in Encoder.get_incremental_amk_encodings():
        yield name, None, 3
    for name in Encoder.get_incremental_pb_encodings():
        yield name, INPUT_WEIGHTS, sum(INPUT_WEIGHTS)


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("name, weights, bound", list(incremental_large_cases()))
def test_incremental_encodings_of_large_input_variables(name, weights, bound, place, check_encoding,
                                                        auxiliaries_above):
    literals = PLACES[place]
    max_var = max(abs(lit) for lit in literals) + 3
    encoder = IncrementalEncoder(literals, bound, weights=weights, max_var=max_var, encoding=name)
    top, clauses = encoder.get_init_clauses()
    auxiliaries_above(clauses, literals, max_var, top)
    check_encoding(clauses, literals, weights, lambda t: t <= bound)
    for new_bound in range(bound - 1, -1, -1):
        new_top, new_clauses = encoder.extend(new_bound)
        assert new_top >= top
        top = new_top
        auxiliaries_above(new_clauses, literals, max_var, top)
        clauses = clauses + new_clauses
        check_encoding(clauses, literals, weights, lambda t, b=new_bound: t <= b)


@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("weights", [None, INPUT_WEIGHTS])
def test_full_encoder_of_large_input_variables(weights, place, check_encoding, auxiliaries_above):
    literals = PLACES[place]
    max_var = max(abs(lit) for lit in literals) + 3
    bound = sum(weights or [1] * len(literals))
    encoder = FullIncrEncoder(literals, bound, weights=weights, max_var=max_var)
    top, clauses = encoder.get_init_clauses()
    auxiliaries_above(clauses, literals, max_var, top)
    for k in range(bound + 1):
        check_encoding(clauses + encoder.leq(k), literals, weights, lambda t, k=k: t <= k)
        check_encoding(clauses + encoder.geq(k), literals, weights, lambda t, k=k: t >= k)


# From max_var 2^31 on nothing can be numbered: a constraint that needs no new variable is
# encoded, and the initial encoding and every extension answer the max_var given.
@pytest.mark.parametrize("max_var", [LIMIT + 1, LIMIT + 4, 2**40])
@pytest.mark.parametrize("start", [
    lambda mv: IncrementalEncoder([1, 2], 0, weights=[2, 1], max_var=mv),
    lambda mv: IncrementalEncoder([1, 2], 2, weights=[2, 1], max_var=mv, encoding="adder"),
    lambda mv: IncrementalEncoder([5], 1, max_var=mv, encoding="nested"),
    lambda mv: IncrementalEncoder([5, -6], 0, max_var=mv, encoding="card"),
    lambda mv: IncrementalEncoder([5], 1, max_var=mv, encoding="totalizer"),
])
def test_extensions_past_the_limit_answer_the_max_var_given(start, max_var):
    encoder = start(max_var)
    tops = [encoder.get_init_clauses()[0]]
    for new_bound in range(encoder.bound - 1, -2, -1):
        if encoder.encoding == "totalizer" and new_bound < 0:
            break
        tops.append(encoder.extend(new_bound)[0])
    assert len(tops) > 1
    assert tops == [max_var] * len(tops)


def test_totalizer_extension_through_encoder_past_the_limit():
    top, clauses, context = Encoder.init_inc_at_most_k([3], 1, None, LIMIT + 4, "totalizer")
    assert (top, clauses) == (LIMIT + 4, [])
    assert Encoder.extend_inc_at_most_k(context, 0) == (LIMIT + 4, [[-3]])
