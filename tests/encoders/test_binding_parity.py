"""The encoders call PBLib's C++ code directly: every result must be the one the pinned pypblib
binding gives for the same calls, clause for clause and in the same order, and a call the
binding refuses must be refused with the binding's own error."""
import itertools

import pytest
from pypblib import pblib

from kelvane.encoders.pb import Encoder, IncrementalEncoder
from kelvane.encoders.pb.incremental_encoder import FullIncrEncoder

LIMIT = 2**31 - 1

# (literals, weights): repeated variables, a literal beside its negation, weights 0, negative,
# past 32 bits and past 2^62.
CONSTRAINTS = [
    ([1, -2, 3, 4], [2, 1, 3, 1]),
    ([-1, 2, -3, 4, 5, -6, 7], [5, 3, 8, 1, 4, 4, 2]),
    ([1, 2, 2, -3, 3, 4], [1, 2, 3, 4, 5, 6]),
    ([1, 2, 3, 4, 5], [0, -2, 3, 1, 7]),
    ([4, -9, 2, 7], [2**33, 3, 2**33 + 5, 1]),
    ([1, 2, 3], [2**62, 2**61, 5]),
    (list(range(1, 21)), [(7 * i) % 11 + 1 for i in range(20)]),
]


def bounds_of(weights):
    total = sum(w for w in weights if w > 0)
    return sorted({-1, 0, 1, 2, total // 3, total // 2, total - 1, total, total + 1})


def binding_pool(max_var):
    """The pool the encoders start from max_var, made of the binding's AuxVarManager."""
    if max_var < LIMIT:
        return pblib.AuxVarManager(max_var + 1)
    pool = pblib.AuxVarManager(LIMIT)
    pool.get_variable()
    return pool


def binding_config(encoding, table=Encoder.pbenc):
    config = pblib.PBConfig()
    if encoding != "best":
        config.set_max_clause_per_constraint(LIMIT)
    config.set_PB_Encoder(table[encoding])
    return config


def binding_once(comparator, literals, weights, bound, max_var, encoding):
    constraint = pblib.PBConstraint([pblib.WeightedLit(l, w) for l, w in zip(literals, weights)],
                                    Encoder.pbcomp[comparator], bound)
    pool = binding_pool(max_var)
    config = binding_config(encoding)
    formula = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode(constraint, formula, pool)
    return max(pool.get_biggest_returned_auxvar(), max_var), formula.get_clauses()


def binding_range(literals, weights, leq, geq, max_var, encoding):
    formula = []
    largest = pblib.Pb2cnf(binding_config(encoding)).encode_both(weights, literals, leq, geq, formula, max_var + 1)
    return max(largest, max_var), formula


# PBLib's sequential weight counter sizes tables by the weights: past 2^32 its allocation fails.
# The C++ exception reaches a kelvane caller as MemoryError or ValueError; through the binding
# alone it ends the interpreter, so such a call is not made on the binding.
TOO_LARGE = ("std::bad_alloc", "cannot create std::vector larger than max_size()")


def ours_or_too_large(call, encoding, weights):
    """The result of `call`, or None when PBLib could not allocate for it (checked to be the
    weight counter over a weight past 2^32)."""
    try:
        return call()
    except (MemoryError, ValueError) as error:
        if str(error) not in TOO_LARGE and "needs auxiliary variables beyond" not in str(error):
            raise
        assert encoding in ("seqcounter", "best") and max(weights) > 2**32, (encoding, weights)
        return None


def in_exact_range(encoding, weights, *bounds):
    """True when the constraint lies where PBLib is exact for the encoding (a sufficient test): the
    encoders then hand it to PBLib unchanged. Elsewhere they first make it smaller, or refuse it."""
    total = sum(abs(w) for w in weights) + sum(abs(b) for b in bounds)
    networks = encoding in ("best", "sortnetwork", "binarymerge")
    if encoding == "seqcounter" and total * len(weights) >= 2**31 - 100:
        return False  # its n * k auxiliary variables would pass the limit
    return total <= (2**30 - 1 if networks else 2**62)


def outcome(call):
    try:
        return call()
    except (TypeError, ValueError, OverflowError) as error:
        return type(error), str(error)


@pytest.mark.parametrize("encoding", Encoder.pb_encodings())
def test_one_shot_encodings_match_the_binding(encoding):
    calls = {"<": Encoder.at_most_k, ">": Encoder.at_least_k, "=": Encoder.exactly_k}
    for (literals, weights), (comparator, call) in itertools.product(CONSTRAINTS, calls.items()):
        max_var = max(abs(lit) for lit in literals)
        for bound, given in itertools.product(bounds_of(weights), [None, max_var + 7]):
            if not in_exact_range(encoding, weights, bound):
                continue
            got = ours_or_too_large(lambda: call(literals, bound, weights=weights, max_var=given, encoding=encoding),
                                    encoding, weights)
            if got is not None:
                expected = binding_once(comparator, literals, weights, bound, given or max_var, encoding)
                assert got == expected, (literals, weights, comparator, bound, given)


@pytest.mark.parametrize("encoding", Encoder.pb_encodings())
def test_weighted_ranges_match_the_binding(encoding):
    for literals, weights in CONSTRAINTS:
        max_var = max(abs(lit) for lit in literals)
        bounds = bounds_of(weights)
        for leq, geq in itertools.product(bounds[::2], bounds[1::2]):
            if not in_exact_range(encoding, weights, leq, geq):
                continue
            got = ours_or_too_large(lambda: Encoder.range_k1_k2(literals, leq, geq, weights=weights, encoding=encoding),
                                    encoding, weights)
            if got is not None:
                assert got == binding_range(literals, weights, leq, geq, max_var, encoding), (literals, weights, leq, geq)


def incremental_cases():
    for literals, weights in CONSTRAINTS:
        total = sum(w for w in weights if w > 0)
        for name in Encoder.inc_pbenc:
            yield "PB", name, literals, weights, total, [total - 1, total // 2, total // 2, 3, 0, -1]
    for literals in ([1, -2, 3, 4, -5], list(range(1, 13))):
        ones = [1] * len(literals)
        for name in Encoder.amoenc:
            yield "AMO", name, literals, ones, 1, [0, 0, -1]
        for name in Encoder.amkenc:
            n = len(literals)
            yield "AMK", name, literals, ones, n - 1, [n - 2, n // 2, 2, 1, 0]


@pytest.mark.parametrize("kind, encoding, literals, weights, bound, extensions", list(incremental_cases()))
def test_incremental_encodings_and_extensions_match_the_binding(kind, encoding, literals, weights, bound,
                                                                extensions):
    if not in_exact_range(encoding if kind == "PB" else "bdd", weights, bound):
        return
    max_var = max(abs(lit) for lit in literals) + 3
    plain = None if kind != "PB" else weights
    encoder = IncrementalEncoder(literals, bound, weights=plain, max_var=max_var, encoding=encoding)
    if ours_or_too_large(encoder.get_init_clauses, encoding, weights) is None:
        return
    config = Encoder._setup_inc_config(encoding, kind)
    constraint = pblib.IncPBConstraint([pblib.WeightedLit(l, w) for l, w in zip(literals, weights)], pblib.LEQ,
                                       bound)
    pool = binding_pool(max_var)
    formula = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode_inc_initial(constraint, formula, pool)
    assert encoder.get_init_clauses() == (max(pool.get_biggest_returned_auxvar(), max_var), formula.get_clauses())
    context = encoder._context
    assert context.aux_var.get_biggest_returned_auxvar() == pool.get_biggest_returned_auxvar()
    for new_bound in extensions:
        formula = pblib.VectorClauseDatabase(config)
        constraint.encode_new_leq(new_bound, formula, pool)
        expected = (max(pool.get_biggest_returned_auxvar(), max_var), formula.get_clauses())
        assert encoder.extend(new_bound) == expected, new_bound


def test_extensions_draw_on_the_variables_the_context_pool_hands_out():
    literals, weights = [1, 2, 3, 4], [3, 1, 2, 2]
    _, _, context = Encoder.init_inc_at_most_k(literals, 8, weights=weights, max_var=10)
    _, _, twin = Encoder.init_inc_at_most_k(literals, 8, weights=weights, max_var=10)
    taken = context.aux_var.get_variable()  # the caller takes one variable from the pool
    twin.aux_var.reset_aux_var_to(taken + 1)
    shifted = Encoder.extend_inc_at_most_k(context, 5)
    assert shifted == Encoder.extend_inc_at_most_k(twin, 5)
    assert all(abs(lit) != taken for clause in shifted[1] for lit in clause)


def test_a_context_holding_other_binding_objects_is_extended_by_them():
    literals, weights = [1, -2, 3, 4], [3, 1, 2, 2]
    _, clauses, context = Encoder.init_inc_at_most_k(literals, 8, weights=weights, max_var=10)
    config = Encoder._setup_inc_config("best", "PB")
    constraint = pblib.IncPBConstraint([pblib.WeightedLit(l, w) for l, w in zip(literals, weights)], pblib.LEQ, 8)
    pool = pblib.AuxVarManager(11)
    formula = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode_inc_initial(constraint, formula, pool)
    assert formula.get_clauses() == clauses
    context.incr_constraint, context.aux_var = constraint, pool
    expected = binding_extension(literals, weights, 8, 10, [6])
    assert Encoder.extend_inc_at_most_k(context, 6) == expected[0]


def binding_extension(literals, weights, bound, max_var, new_bounds):
    config = Encoder._setup_inc_config("best", "PB")
    constraint = pblib.IncPBConstraint([pblib.WeightedLit(l, w) for l, w in zip(literals, weights)], pblib.LEQ, bound)
    pool = pblib.AuxVarManager(max_var + 1)
    pblib.Pb2cnf(config).encode_inc_initial(constraint, pblib.VectorClauseDatabase(config), pool)
    results = []
    for new_bound in new_bounds:
        formula = pblib.VectorClauseDatabase(config)
        constraint.encode_new_leq(new_bound, formula, pool)
        results.append((pool.get_biggest_returned_auxvar(), formula.get_clauses()))
    return results


FULL_CASES = [
    ([1, -2, 3, 4], None, 4),
    ([1, -2, 3, 4, 5], [2, 1, 3, 1, 2], 9),
    ([2, 5, -7], [4, 4, 1], 6),
    ([1, 2, 3], [], 0),
]


@pytest.mark.parametrize("literals, weights, bound", FULL_CASES)
def test_full_incremental_encoder_matches_the_binding(literals, weights, bound):
    ours = FullIncrEncoder(literals, bound, weights=weights, max_var=9)
    theirs = FullIncrEncoder(literals, bound, weights=weights, max_var=9)
    theirs._pblib_state = None  # encodes through its binding objects
    assert ours.get_init_clauses() == theirs.get_init_clauses()
    assert ours.leq_out_vars() == theirs.leq_out_vars() and ours.geq_out_vars() == theirs.geq_out_vars()
    assert ours.aux_var.get_biggest_returned_auxvar() == theirs.aux_var.get_biggest_returned_auxvar()


def test_configuration_changes_before_the_initial_encoding_are_seen(capfd):
    ours = FullIncrEncoder([1, 2, 3, 4], 3, weights=[2, 1, 2, 1])
    theirs = FullIncrEncoder([1, 2, 3, 4], 3, weights=[2, 1, 2, 1])
    theirs._pblib_state = None
    for encoder in (ours, theirs):
        encoder.config.print_used_encoding(True)
        encoder.config.check_for_dup_literals(True)
    capfd.readouterr()
    ours_result = ours.get_init_clauses()
    ours_printed = capfd.readouterr().out
    theirs_result = theirs.get_init_clauses()
    theirs_printed = capfd.readouterr().out
    assert ours_result == theirs_result and ours_printed == theirs_printed and "c encode" in ours_printed


# Calls the binding refuses: through kelvane they fail with the binding's own error.
REFUSALS = [
    (lambda: Encoder.at_most_k([1, 2], 1, weights=[2.5, 1]), lambda: pblib.WeightedLit(1, 2.5)),
    (lambda: Encoder.at_most_k([1, 2], 1.5, weights=[2, 1]),
     lambda: pblib.PBConstraint([pblib.WeightedLit(1, 2)], pblib.LEQ, 1.5)),
    (lambda: Encoder.range_k1_k2([1, 2], 3, 0, weights=[2.5, 1]),
     lambda: pblib.Pb2cnf(pblib.PBConfig()).encode_both([2.5, 1], [1, 2], 3, 0, [], 3)),
]


@pytest.mark.parametrize("ours, binding", REFUSALS)
def test_refusals_are_the_binding_errors(ours, binding):
    expected = outcome(binding)
    assert isinstance(expected, tuple) and outcome(ours) == expected


# Ints past 64 bits, which the binding cannot take: the constraint is made smaller first.
PAST_64_BITS = [
    (lambda: Encoder.at_most_k([1, 2], 1, weights=[2**64, 1]), [[-1]]),
    (lambda: Encoder.at_most_k([1, 2], 2**64, weights=[2, 1]), []),
    (lambda: Encoder.range_k1_k2([1, 2], 2**64, 0, weights=[2, 1]), []),
    (lambda: Encoder.range_k1_k2([1, 2], 3, 0, weights=[2**64, 1]), [[-1]]),
    (lambda: (2, IncrementalEncoder.init([1, 2], 3, weights=[2, 1])[0].extend(2**64)[1]), []),
]


@pytest.mark.parametrize("call, clauses", PAST_64_BITS)
def test_ints_past_64_bits_are_encoded_exactly(call, clauses):
    assert call()[1] == clauses


@pytest.mark.parametrize("bound, weights", [(2**64, None), (3, [1, -2**63 - 1])])
def test_full_incremental_encoder_takes_ints_past_64_bits(bound, weights, wrong_assignments):
    # made smaller first: the bound cut to the reachable sum, the weight past it cut
    encoder = FullIncrEncoder([1, 2], bound, weights=weights)
    _, clauses = encoder.get_init_clauses()
    assert not wrong_assignments(clauses, [1, 2], weights, lambda total: 0 <= total <= bound)


def test_an_incremental_bound_past_64_bits_is_tightened_exactly(wrong_assignments):
    _, clauses, context = Encoder.init_inc_at_most_k([1, -2, 3], 2**64, weights=[2, 1, 2**65])
    assert not wrong_assignments(clauses, [1, -2, 3], [2, 1, 2**65], lambda total: total <= 2**64)
    tighter = clauses + Encoder.extend_inc_at_most_k(context, 2)[1]
    assert not wrong_assignments(tighter, [1, -2, 3], [2, 1, 2**65], lambda total: total <= 2)


def test_a_replaced_configuration_set_up_is_followed(monkeypatch, capfd):
    original = Encoder._setup_inc_config

    def reporting(encoding, cl_type):
        config = original(encoding, cl_type)
        config.print_used_encoding(True)
        return config

    literals, weights = [1, -2, 3, 4], [2, 1, 3, 1]
    expected = direct_incremental_with(reporting, literals, weights, 5, 4)
    capfd.readouterr()
    monkeypatch.setattr(Encoder, "_setup_inc_config", staticmethod(reporting))
    assert Encoder.init_inc_at_most_k(literals, 5, weights=weights, max_var=4)[:2] == expected
    assert "c encode incremental with SWC" in capfd.readouterr().out


def direct_incremental_with(setup, literals, weights, bound, max_var):
    config = setup("best", "PB")
    constraint = pblib.IncPBConstraint([pblib.WeightedLit(l, w) for l, w in zip(literals, weights)], pblib.LEQ, bound)
    pool = pblib.AuxVarManager(max_var + 1)
    formula = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode_inc_initial(constraint, formula, pool)
    return pool.get_biggest_returned_auxvar(), formula.get_clauses()
