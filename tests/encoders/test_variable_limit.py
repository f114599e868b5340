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
            with pytest.raises(ValueError, match=refusal(max_var)):
                call(max_var)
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
])
def test_calls_that_need_no_new_variable_answer_at_and_past_the_limit(call, clauses, max_var):
    assert call(max_var) == (max_var, clauses)
