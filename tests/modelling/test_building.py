"""Operators, merging of n-ary nodes, parenthesised groups and flattening."""
import pytest

from kelvane.modelling.expressions import (
    Add, And, Bool, Equality, Expression, ExpressionProperties, GreaterThan, Iff, IntConstant, LessThan, Minus,
    Multiply, Not, Or, Power, Substract, Xor,
)


def shape(e):
    """Class names and operands as nested tuples; leaves as their text."""
    if not isinstance(e, Expression):
        return ("plain", e)
    if isinstance(e, IntConstant):
        return ("const", e.constant)
    ops = e.list_operands()
    if not ops and not hasattr(e, "operands"):
        return e.name if hasattr(e, "name") else type(e).__name__
    return (type(e).__name__,) + tuple(shape(o) for o in ops)


BUILD_CASES = [
    (lambda v: v.x + v.y + v.z, ("Add", "x", "y", "z")),
    (lambda v: v.a & v.b & v.c, ("And", "a", "b", "c")),
    (lambda v: v.a | v.b | v.c, ("Or", "a", "b", "c")),
    (lambda v: v.a ^ v.b ^ v.c, ("Xor", "a", "b", "c")),
    (lambda v: v.x * v.y * v.z, ("Multiply", "x", "y", "z")),
    (lambda v: v.a._iff(v.b)._iff(v.c), ("Iff", "a", "b", "c")),
    (lambda v: (v.a + v.b) + (v.c + v.d), ("Add", "a", "b", "c", "d")),
    (lambda v: v.x + (v.y + v.z), ("Add", "y", "z", "x")),
    (lambda v: 3 * (2 * v.x), ("Multiply", ("const", 2), "x", ("const", 3))),
    (lambda v: v.x - v.y - v.z, ("Substract", ("Substract", "x", "y"), "z")),
    (lambda v: (v.a & v.b) | v.c, ("Or", ("And", "a", "b"), "c")),
    (lambda v: 1 + v.x, ("Add", ("const", 1), "x")),
    (lambda v: v.x + 1, ("Add", "x", ("const", 1))),
    (lambda v: sum([v.x, v.y, v.z]), ("Add", ("const", 0), "x", "y", "z")),
    (lambda v: 3 < v.x, ("GreaterThan", "x", ("const", 3))),
    (lambda v: 3 == v.x, ("Equality", "x", ("const", 3))),
    (lambda v: v.x ** v.y ** v.z, ("Power", "x", ("Power", "y", "z"))),
    (lambda v: 2 ** v.x, ("Power", ("const", 2), "x")),
    (lambda v: -v.x, ("Minus", "x")),
    (lambda v: ~~v.a, ("Not", ("Not", "a"))),
    (lambda v: v.x - 1, ("Substract", "x", ("const", 1))),
    (lambda v: 1 - v.x, ("Substract", ("const", 1), "x")),
    (lambda v: v.x * 0, ("Multiply", "x", ("const", 0))),
]


@pytest.mark.parametrize("build,expected", BUILD_CASES)
def test_operators_build(v, build, expected):
    assert shape(build(v)) == expected


def test_constants_are_kept(v):
    assert (True & v.a).operands[0] is Bool.TRUE
    assert (v.a | False).operands[1] is Bool.FALSE
    assert (True + v.x).operands[0] is Bool.TRUE
    assert (v.a == True).right is Bool.TRUE and type(v.a == True) is Equality


@pytest.mark.parametrize("build,exc,message", [
    (lambda v: v.a & 2.5, TypeError, "Cannot convert 2.5 to an expression"),
    (lambda v: 2.5 + v.x, TypeError, "Cannot convert 2.5 to an expression"),
    (lambda v: v.x == "a", TypeError, "Cannot convert a to an expression"),
    (lambda v: v.x + None, TypeError, "Cannot convert None to an expression"),
    (lambda v: v.a & v.x, TypeError, "Unexpected non boolean operand in a boolean expression"),
    (lambda v: ~v.x, TypeError, "Unexpected non boolean operand in a boolean expression"),
    (lambda v: v.a & 1, NotImplementedError, "On type <class 'kelvane.modelling.expressions.IntConstant'>"),
])
def test_operator_errors(v, build, exc, message):
    with pytest.raises(exc) as info:
        build(v)
    assert str(info.value) == message


def test_no_division(v):
    with pytest.raises(TypeError):
        v.x / v.y


def flagged(node):
    return node.with_properties(ExpressionProperties(force_parenthesis=True))


def test_parenthesised_groups_do_not_merge(v):
    g = flagged(v.a & v.b)
    assert shape(g & v.c) == ("And", ("And", "a", "b"), "c")
    assert shape(v.c & g) == ("And", "c", ("And", "a", "b"))
    assert shape(g & (v.c & v.d)) == ("And", ("And", "a", "b"), ("And", "c", "d"))
    assert (g & v.c)._properties.force_parenthesis is False


def test_which_record_a_result_carries(v):
    assert (v.a & v.b)._properties is v.a._properties
    one_plus = 1 + v.x
    assert one_plus._properties is one_plus.operands[0]._properties
    chain = v.x - v.y - v.z
    assert chain._properties is v.x._properties
    for node in (v.a & v.b & v.c, v.x <= 3, -v.x):
        assert node._properties is not v.a._properties and node._properties is not v.x._properties
        assert node._properties.force_parenthesis is False


def test_unify_or_instantiate_with_plain_values(v):
    node = Expression._unify_or_instantiate(1, 2, Add)
    assert node.operands == (1, 2)
    node = Expression._unify_or_instantiate(v.x, 2, Add)
    assert node._properties is v.x._properties and node.operands == (v.x, 2)


def test_flatten(v):
    nested = Add(v.a, Add(v.b, Add(v.c, v.d)), v.e)
    assert shape(nested.flatten()) == ("Add", "a", "e", "b", "c", "d")
    plain = And(v.a, v.b)
    flat = plain.flatten()
    assert flat is not plain and flat.exactly_equals(plain)
    mixed = And(v.a, Or(v.b, And(v.c, v.d)))
    assert mixed.flatten().exactly_equals(mixed)
    assert v.x.try_flatten() is v.x
    assert shape(And(flagged(v.a & v.b), v.c).try_flatten()) == ("And", "c", "a", "b")


def test_dispatch_equality(v):
    assert type(Expression._dispatch_equality(v.a, v.b)) is Iff
    assert type(Expression._dispatch_equality(v.a, v.x)) is Equality


def test_merge_hook(v):
    s = v.x + v.y
    assert shape(s.unify(v.z, Add, True)) == ("Add", "x", "y", "z")
    assert shape(s.unify(v.z, Add, False)) == ("Add", "z", "x", "y")
    assert s.unify(v.z, Multiply, True) is None
    assert v.x.unify(s, Add, True) is None
    with pytest.raises(TypeError):
        (v.a & v.b).unify(v.x, And, True)
