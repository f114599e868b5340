"""Literals at the edges of the libraries' 32-bit range, on every encoder route: an int from
-(2^31 - 1) to 2^31 - 1 is encoded, anything past it (-2^31 included) and every bool are refused
before a library sees them, and numpy integers count as the ints they stand for."""
import re

import numpy as np
import pytest

from kelvane.encoders.pb import Encoder, IncrementalEncoder
from kelvane.encoders.pb.incremental_encoder import FullIncrEncoder

WEIGHTS = [2, 1, 3]


def incremental(bound, weights, encoding, new_bound):
    def run(literals, max_var):
        encoder = IncrementalEncoder(literals, bound, weights=weights, max_var=max_var, encoding=encoding)
        try:
            _, clauses = encoder.get_init_clauses()
        finally:
            run.context = encoder._context
        return clauses + encoder.extend(new_bound)[1]
    return run


def full(weights, side, new_bound):
    def run(literals, max_var):
        encoder = FullIncrEncoder(literals, 6, weights=weights, max_var=max_var)
        _, clauses = encoder.get_init_clauses()
        return clauses + getattr(encoder, side)(new_bound)
    return run


def one_shot(call):
    return lambda literals, max_var: call(literals, max_var)[1]


# (route, encoding as a function of (literals, max_var) -> clauses, weights, holds(sum))
ROUTES = [
    ("cardinality at_most_k", one_shot(lambda l, m: Encoder.at_most_k(l, 1, max_var=m)), None, lambda s: s <= 1),
    ("cardinality at_least_k", one_shot(lambda l, m: Encoder.at_least_k(l, 2, max_var=m, encoding="totalizer")),
     None, lambda s: s >= 2),
    ("cardinality exactly_one", one_shot(lambda l, m: Encoder.exactly_one(l, max_var=m, encoding="pairwise")),
     None, lambda s: s == 1),
    ("cardinality range", one_shot(lambda l, m: Encoder.range_k1_k2(l, 2, 1, max_var=m)), None,
     lambda s: 1 <= s <= 2),
]
ROUTES += [(f"weighted at_most_k {name}",
            one_shot(lambda l, m, name=name: Encoder.at_most_k(l, 3, weights=WEIGHTS, max_var=m, encoding=name)),
            WEIGHTS, lambda s: s <= 3) for name in Encoder.pb_encodings()]
ROUTES += [(f"weighted range {name}",
            one_shot(lambda l, m, name=name: Encoder.range_k1_k2(l, 4, 2, weights=WEIGHTS, max_var=m, encoding=name)),
            WEIGHTS, lambda s: 2 <= s <= 4) for name in Encoder.pb_encodings()]
ROUTES += [
    ("weighted exactly_k", one_shot(lambda l, m: Encoder.exactly_k(l, 3, weights=WEIGHTS, max_var=m)), WEIGHTS,
     lambda s: s == 3),
    ("_encode_pb", one_shot(lambda l, m: Encoder._encode_pb(">", l, WEIGHTS, 4, m or 9, "bdd")), WEIGHTS,
     lambda s: s >= 4),
    ("init_inc_at_most_k", one_shot(lambda l, m: Encoder.init_inc_at_most_k(l, 2, weights=WEIGHTS, max_var=m)[:2]),
     WEIGHTS, lambda s: s <= 2),
    ("_init_inc_totalizer", one_shot(lambda l, m: Encoder._init_inc_totalizer(l, 1, m or 9)[:2]), None,
     lambda s: s <= 1),
    ("incremental pb", incremental(6, WEIGHTS, "best", 3), WEIGHTS, lambda s: s <= 3),
    ("incremental pb adder", incremental(6, WEIGHTS, "adder", 2), WEIGHTS, lambda s: s <= 2),
    ("incremental amo", incremental(1, None, "best", 0), None, lambda s: s == 0),
    ("incremental amk", incremental(3, None, "card", 1), None, lambda s: s <= 1),
    ("incremental totalizer", incremental(3, None, "totalizer", 1), None, lambda s: s <= 1),
    ("FullIncrEncoder leq", full(WEIGHTS, "leq", 4), WEIGHTS, lambda s: s <= 4),
    ("FullIncrEncoder geq", full(None, "geq", 2), None, lambda s: s >= 2),
]
ROUTE_IDS = [route[0] for route in ROUTES]

OUT_OF_RANGE = [([-2**31, 2, 3], 0, -2**31), ([1, 2**31, 3], 1, 2**31), ([1, -2, 2**32 + 1], 2, 2**32 + 1),
                ([1, -2**40, 3], 1, -2**40), ([2**64 + 1, 2, 3], 0, 2**64 + 1),
                ([np.int64(-2**31), 2, 3], 0, -2**31), ([1, np.uint64(2**63), 3], 1, 2**63)]
BOOLS = [([True, 2, 3], 0, "True"), ([1, np.True_, 3], 1, "True"), ([1, 2, False], 2, "False"),
         ([np.False_, 2, 3], 0, "False")]


@pytest.mark.parametrize("route, encode, weights, holds", ROUTES, ids=ROUTE_IDS)
def test_literals_past_the_range_are_refused(route, encode, weights, holds):
    for literals, position, literal in OUT_OF_RANGE:
        message = (f"Literal {literal} at position {position} is out of range: literals are ints from "
                   "-2147483647 to 2147483647.")
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            encode(literals, None)
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            encode(literals, 2**31 + 5)
        assert getattr(encode, "context", None) is None  # an incremental encoder holds no context


@pytest.mark.parametrize("route, encode, weights, holds", ROUTES, ids=ROUTE_IDS)
def test_bool_literals_are_refused(route, encode, weights, holds):
    for literals, position, text in BOOLS:
        message = f"Literals must be ints, not bools: {text} at position {position}."
        with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
            encode(literals, 9)


@pytest.mark.parametrize("route, encode, weights, holds", ROUTES, ids=ROUTE_IDS)
def test_numpy_integers_are_their_ints(route, encode, weights, holds, check_encoding):
    plain = [1, -2, 3]
    expected = encode(plain, 5)
    check_encoding(expected, plain, weights, holds)
    for literals in ([np.int64(1), np.int32(-2), np.uint8(3)], [1, np.int16(-2), np.uint64(3)],
                     np.array(plain), (1, -2, 3)):
        assert encode(literals, 5) == expected, literals
    for max_var in (np.uint64(5), np.int8(5), np.int64(5)):
        assert encode(plain, max_var) == expected, max_var


def test_the_ends_of_the_range_are_literals():
    assert Encoder.at_least_one([2147483647, -2147483647]) == (2147483647, [[2147483647, -2147483647]])
    assert Encoder.at_least_k([-2147483647, 2147483646], 3, weights=[2, 1], encoding="bdd") == \
        (2147483647, [[-2147483647], [2147483646]])
    assert Encoder.range_k1_k2([2147483647, 2], 2, 2, weights=[2, 1]) == (2147483647, [[2147483647], [-2]])


def test_a_numpy_max_var_numbers_the_auxiliaries_above_it(auxiliaries_above):
    literals = [1, -2, 3, 4]
    top, clauses = Encoder.at_most_k(literals, 2, weights=[2, 1, 3, 1], max_var=np.uint64(10), encoding="bdd")
    assert type(top) is int and top > 10
    auxiliaries_above(clauses, literals, 10, top)
    assert FullIncrEncoder(literals, 2, max_var=np.uint64(10)).max_var == 10


def test_extending_a_full_encoder_before_its_initial_encoding_is_refused():
    encoder = FullIncrEncoder([1, 2, 3], 2)
    for extend, name in ((encoder._extend_inc_leq, "_extend_inc_leq"), (encoder._extend_inc_geq, "_extend_inc_geq")):
        with pytest.raises(RuntimeError, match=f"FullIncrEncoder.{name} needs the initial encoding"):
            extend(1)
    top, clauses = encoder.get_init_clauses()
    assert encoder.leq(1) == encoder.leq_clauses_dict[1] and top >= 3
