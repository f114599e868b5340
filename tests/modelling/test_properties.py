"""Properties over small random expressions: the rewritings keep the value under every
assignment, and structurally equal trees hash alike."""
import itertools

from hypothesis import given, settings, strategies as st

from kelvane.modelling.expressions import (
    DistributiveCNF, And, Bool, Equality, ExpressionProperties, GreaterOrEqual, GreaterThan, If, Iff, Int, IntConstant, LessOrEqual,
    LessThan, Minus, Multiply, Not, Or, Add, Substract, Xor,
)

NAMES = "abc"

# A recipe is a nested tuple; building it twice gives two structurally equal trees made
# of different objects.
bool_recipe = st.recursive(
    st.sampled_from([("var", n) for n in NAMES] + [("true",), ("false",)]),
    lambda inner: st.one_of(
        st.tuples(st.just("not"), inner),
        st.tuples(st.sampled_from(["and", "or"]), st.lists(inner, min_size=0, max_size=3)),
        st.tuples(st.sampled_from(["xor", "iff"]), st.lists(inner, min_size=2, max_size=3)),
        st.tuples(st.just("if"), inner, inner),
    ),
    max_leaves=8,
)


def equivalence_nodes(recipe):
    if recipe[0] in ("var", "true", "false"):
        return 0
    children = recipe[1] if recipe[0] in ("and", "or", "xor", "iff") else recipe[1:]
    own = len(recipe[1]) - 1 if recipe[0] in ("xor", "iff") else 0
    return own + sum(equivalence_nodes(r) for r in children)


# Distribution without simplification squares the clause count at every nested
# exclusive or / equivalence: keep them few so every example stays small.
bool_recipe = bool_recipe.filter(lambda recipe: equivalence_nodes(recipe) <= 3)


def build_bool(recipe):
    tag = recipe[0]
    if tag == "var":
        return Bool(recipe[1])
    if tag == "true":
        return Bool.TRUE
    if tag == "false":
        return Bool.FALSE
    if tag == "not":
        return Not(build_bool(recipe[1]))
    if tag == "if":
        return If(build_bool(recipe[1]), build_bool(recipe[2]))
    cls = {"and": And, "or": Or, "xor": Xor, "iff": Iff}[tag]
    return cls(*[build_bool(r) for r in recipe[1]])


def assignments(names):
    for values in itertools.product([False, True], repeat=len(names)):
        yield dict(zip(names, values))


def is_literal(node):
    return isinstance(node, Bool) or (isinstance(node, Not) and isinstance(node.operand, Bool))


def is_clausal(node):
    if is_literal(node):
        return True
    if isinstance(node, Or):
        return all(is_literal(op) for op in node.operands)
    if isinstance(node, And):
        return all(is_literal(op) or (isinstance(op, Or) and is_clausal(op)) for op in node.operands)
    return False


@settings(max_examples=150, deadline=None)
@given(bool_recipe)
def test_distributive_cnf_keeps_the_value(recipe):
    tree = build_bool(recipe)
    result = tree.distributive_cnf()
    assert is_clausal(result), str(result)
    for assignment in assignments(NAMES):
        assert result.evaluate(assignment) == bool(tree.evaluate(assignment)), (str(tree), str(result))


def reference_cnf(tree):
    """The conversion spelled out with map_tree passes of plain callables."""
    first = tree.map_tree(lambda c: DistributiveCNF.first_step(c))
    second = first.map_tree_convergence(lambda c: DistributiveCNF.second_step(c))
    return second.map_tree_convergence(lambda c: DistributiveCNF.third_step(c))


@settings(max_examples=150, deadline=None)
@given(bool_recipe)
def test_distributive_cnf_matches_the_plain_passes(recipe):
    tree = build_bool(recipe)
    assert tree.distributive_cnf().exactly_equals(reference_cnf(tree))


@settings(max_examples=150, deadline=None)
@given(bool_recipe)
def test_equal_trees_hash_alike(recipe):
    first, second = build_bool(recipe), build_bool(recipe)
    assert first.exactly_equals(second) and second.exactly_equals(first)
    assert hash(first) == hash(second)
    copied = first.with_properties(ExpressionProperties(True))
    assert copied.exactly_equals(first) and hash(copied) == hash(first)
    assert first.map_tree(lambda e: e).exactly_equals(first)


int_recipe = st.recursive(
    st.one_of(st.sampled_from([("int", n) for n in "xy"]), st.tuples(st.just("const"), st.integers(-3, 3))),
    lambda inner: st.one_of(
        st.tuples(st.sampled_from(["add", "mul"]), st.lists(inner, min_size=1, max_size=3)),
        st.tuples(st.just("sub"), inner, inner),
        st.tuples(st.just("neg"), inner),
    ),
    max_leaves=6,
)


def build_int(recipe):
    tag = recipe[0]
    if tag == "int":
        return Int(recipe[1])
    if tag == "const":
        return IntConstant(recipe[1])
    if tag == "neg":
        return Minus(build_int(recipe[1]))
    if tag == "sub":
        return Substract(build_int(recipe[1]), build_int(recipe[2]))
    cls = Add if tag == "add" else Multiply
    return cls(*[build_int(r) for r in recipe[1]])


COMPARISONS = [Equality, LessThan, LessOrEqual, GreaterThan, GreaterOrEqual]


@settings(max_examples=150, deadline=None)
@given(st.sampled_from(COMPARISONS), int_recipe, int_recipe)
def test_negate_and_to_less_than_keep_the_value(cls, left, right):
    node = cls(build_int(left), build_int(right))
    negated = node.negate()
    strict = None if cls is Equality else node.to_less_than()
    for x, y in itertools.product(range(-2, 3), repeat=2):
        assignment = {"x": x, "y": y}
        value = node.evaluate(assignment)
        assert negated.evaluate(assignment) == (not value)
        if strict is not None:
            assert type(strict) is LessThan and strict.evaluate(assignment) == value
    assert hash(node) == hash(cls(build_int(left), build_int(right)))
