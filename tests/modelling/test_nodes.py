"""Node classes, constructors, conversion of operands and the module's catalogue."""
import copy
import inspect
import re

import pytest

import kelvane.modelling.expressions as ex
from kelvane.modelling.expressions import (
    Add, And, Bool, Equality, Expression, ExpressionProperties, If, Iff, Int, IntConstant, LessThan, Minus,
    Multiply, Not, Or, Substract, Xor,
)

CLASS_TREE = [
    ("ExpressionProperties", "object"), ("Expression", "object"), ("Operation", "Expression"),
    ("AbelianSemiGroup", "Operation"), ("Add", "AbelianSemiGroup"), ("And", "AbelianSemiGroup"),
    ("Xor", "AbelianSemiGroup"), ("Or", "AbelianSemiGroup"), ("Iff", "AbelianSemiGroup"),
    ("Multiply", "AbelianSemiGroup"), ("UnitaryExpression", "Operation"), ("Not", "UnitaryExpression"),
    ("Minus", "UnitaryExpression"), ("BiExpression", "Operation"), ("Substract", "BiExpression"),
    ("If", "BiExpression"), ("Power", "BiExpression"), ("PseudoBooleanExpression", "BiExpression"),
    ("Equality", "PseudoBooleanExpression"), ("LessThan", "PseudoBooleanExpression"),
    ("LessOrEqual", "PseudoBooleanExpression"), ("GreaterThan", "PseudoBooleanExpression"),
    ("GreaterOrEqual", "PseudoBooleanExpression"), ("Atom", "Expression"), ("AtomVariable", "Atom"),
    ("Bool", "AtomVariable"), ("Int", "AtomVariable"), ("IntConstant", "Atom"),
    ("ExactDictionaryComparator", "object"), ("Representor", "object"), ("DistributiveCNF", "object"),
]

SYMBOLS = {
    "Add": "+", "And": "&", "Xor": "^", "Or": "|", "Iff": "<->", "Multiply": "*", "Not": "~", "Minus": "-",
    "Substract": "-", "If": "->", "Power": "**", "Equality": "==", "LessThan": "<", "LessOrEqual": "<=",
    "GreaterThan": ">", "GreaterOrEqual": ">=",
}


@pytest.mark.parametrize("name,base", CLASS_TREE)
def test_class_tree_and_module(name, base):
    cls = getattr(ex, name)
    assert cls.__bases__[0].__name__ == base and len(cls.__bases__) == 1
    assert cls.__module__ == "kelvane.modelling.expressions"
    assert type(cls) is type


def test_module_namespace_for_star_importers():
    namespace = {}
    exec("from kelvane.modelling.expressions import *", namespace)
    for name in ["gcd", "reduce", "parse_boolean_environment", "collections", "copy", "itertools", "re", "uuid"]:
        assert name in namespace
    for name, _ in CLASS_TREE:
        assert namespace[name] is getattr(ex, name)


@pytest.mark.parametrize("name", [n for n, _ in CLASS_TREE])
def test_symbols(name):
    cls = getattr(ex, name)
    if name in SYMBOLS:
        assert cls.symbol == SYMBOLS[name]
    else:
        assert not hasattr(cls, "symbol")


STATIC_METHODS = [
    ("Expression", ["_exactly_equal_constant", "_dispatch_element", "_dispatch_elements", "_evaluate_constant",
                    "_dispatch_equality", "_unify_or_instantiate"]),
    ("Bool", ["parse", "get_constant"]),
    ("Representor", ["get_priority", "should_have_parens", "_clean_parenthesis_param", "represent", "to_latex",
                     "represent_by_step", "generate_str"]),
    ("DistributiveCNF", ["first_step", "second_step", "third_step", "to_cnf"]),
] + [(n, ["operate"]) for n in ["Add", "And", "Xor", "Or", "Iff", "Multiply", "Not", "Minus", "Substract", "If", "Power"]]


@pytest.mark.parametrize("cls_name,methods", STATIC_METHODS)
def test_static_methods(cls_name, methods):
    cls = getattr(ex, cls_name)
    for m in methods:
        assert isinstance(cls.__dict__[m], staticmethod), m
    assert isinstance(Expression.__dict__["operate"], classmethod)


SIGNATURES = [
    (Expression.represent, "(self, parenthesis=None, latex=False)"),
    (Expression.distributive_cnf, "(self, debug=False)"),
    (Expression.unify, "(self, o, cls, is_primary)"),
    (ex.Representor.represent, "(root, father=None, is_primary_operand=True, parenthesis=None, latex=False)"),
    (ex.DistributiveCNF.to_cnf, "(c, debug=False)"),
    (ExpressionProperties.__init__, "(self, force_parenthesis=False)"),
    (ex.BiExpression.__init__, "(self, left, right, *args, **kwargs)"),
    (Add.operate, "(*ops)"),
    (Iff.operate, "(a, b)"),
    (Expression._dispatch_elements, "(*values)"),
    (ex.AtomVariable.__init__, "(self, name, *args, **kwargs)"),
    (ex.Representor.should_have_parens, "(father, son, is_primary_operand, parenthesis)"),
]


@pytest.mark.parametrize("fn,text", SIGNATURES)
def test_signatures(fn, text):
    assert str(inspect.signature(fn)) == text


def test_constants():
    assert Bool.TRUE.name == "__CONSTANT_TRUE__" and Bool.FALSE.name == "__CONSTANT_FALSE__"
    assert isinstance(Bool.TRUE, Bool) and Bool.TRUE is Bool.TRUE
    assert Bool.TRUE.is_literal() and Bool.TRUE.is_fully_boolean()
    assert not hasattr(Int, "TRUE")
    assert Bool("__CONSTANT_TRUE__") is not Bool.TRUE


@pytest.mark.parametrize("name", ["a", "_", "x_1", "__CONSTANT_TRUE__", "Abc9"])
def test_valid_names(name, ):
    assert Bool(name).name == name
    assert ex.AtomVariable.name_pattern.fullmatch(name)


@pytest.mark.parametrize("name", ["1x", "a-b", "a b", "", "é"])
def test_invalid_names(name):
    with pytest.raises(ValueError) as info:
        Bool(name)
    assert str(info.value) == "Invalid name " + name


def test_generated_names():
    a, b = Bool(None), Int(None)
    for var in (a, b):
        assert re.fullmatch(r"[0-9a-f]{32}", var.name) and var.name[12] == "4"
    assert a.name != Bool(None).name
    assert not Bool(None).exactly_equals(Bool(None))


def test_name_of_wrong_type():
    with pytest.raises(TypeError):
        Bool(3)


CONSTRUCTOR_ERRORS = [
    (lambda v: Xor(), ValueError, "Expected at least two operands, found 0"),
    (lambda v: Xor(v.a), ValueError, "Expected at least two operands, found 1"),
    (lambda v: Xor(v.x), ValueError, "Expected at least two operands, found 1"),
    (lambda v: Iff(v.a), Exception, "Iff requires at least 2 operands, but found 1"),
    (lambda v: Xor(v.a, v.x), TypeError, "Unexpected non boolean operand in a boolean expression"),
    (lambda v: And(v.a, v.x), TypeError, "Unexpected non boolean operand in a boolean expression"),
    (lambda v: Not(v.x), TypeError, "Unexpected non boolean operand in a boolean expression"),
    (lambda v: If(v.a, v.x), TypeError, "Unexpected non boolean operand in a boolean expression"),
    (lambda v: And([v.a, 1]), NotImplementedError, "On type <class 'kelvane.modelling.expressions.IntConstant'>"),
    (lambda v: Not(1), NotImplementedError, "On type <class 'kelvane.modelling.expressions.IntConstant'>"),
    (lambda v: Not("s"), TypeError, "Cannot convert s to an expression"),
    (lambda v: LessThan(v.x, 2.5), TypeError, "Cannot convert 2.5 to an expression"),
    (lambda v: IntConstant(2.0), TypeError, "Expected an int, but found <class 'float'>"),
    (lambda v: Add([v.x, [v.y]]), TypeError, "Cannot convert [" + "y] to an expression"),
    (lambda v: Bool.get_constant(1), TypeError, "Expected a bool, but found <class 'int'>"),
    (lambda v: Add(v.x, v.y).is_fully_boolean() or Substract(v.x, v.y).is_fully_boolean(), NotImplementedError,
     "On type <class 'kelvane.modelling.expressions.Substract'>"),
]


@pytest.mark.parametrize("build,exc,message", CONSTRUCTOR_ERRORS)
def test_constructor_errors(v, build, exc, message):
    with pytest.raises(exc) as info:
        build(v)
    assert str(info.value) == message
    if exc is Exception:
        assert type(info.value) is Exception


def test_plain_values_in_boolean_check(v):
    with pytest.raises(AttributeError):
        And(v.x > 1, True)


def test_fields(v):
    assert And(v.a, v.b).operands == (v.a, v.b) and type(And(v.a, v.b).operands) is tuple
    assert Add().operands == () and And().operands == ()
    assert Xor([v.a, v.b]).operands == (v.a, v.b) and len(Xor((v.a, v.b)).operands) == 2
    assert And([v.a, True]).operands[1] is Bool.TRUE
    assert Not(True).operand is Bool.TRUE
    assert Minus(3).operand == 3 and Minus(True).operand is True and Minus("s").operand == "s"
    lt = LessThan(v.a, 3)
    assert type(lt.right) is IntConstant and lt.right.constant == 3
    assert Equality(v.a, True).right is Bool.TRUE
    s = Substract(1, 2)
    assert type(s.left) is IntConstant and type(s.right) is IntConstant
    assert IntConstant(True).constant is True
    assert Add(v.x, 1).operands[1] == 1 and type(Add(v.x, 1).operands[1]) is int
    assert type(Add([v.x, 1]).operands[1]) is IntConstant and type(Add(v.x, [1]).operands[1]) is IntConstant
    assert Add((v.x, v.y), v.z).operands == (v.x, v.y, v.z)
    assert And(And(v.a, v.b), v.c).operands[0].operands == (v.a, v.b)
    for node in (ex.AbelianSemiGroup(), ex.UnitaryExpression(), ex.BiExpression(v.a, v.b), Expression()):
        assert isinstance(node._properties, ExpressionProperties)
    assert not hasattr(ex.AbelianSemiGroup(), "operands") and not hasattr(ex.UnitaryExpression(), "operand")


def test_extra_constructor_arguments_fail(v):
    for build in (lambda: ex.BiExpression(v.a, v.b, v.c), lambda: ex.AbelianSemiGroup(v.a),
                  lambda: IntConstant(1, 2), lambda: ex.AtomVariable("n", k=1), lambda: If(v.a)):
        with pytest.raises(TypeError):
            build()


def test_if_with_keywords_checks_operands(v):
    assert If(left=v.a, right=v.b).right is v.b
    with pytest.raises(TypeError):
        If(left=v.a, right=v.x)


def test_shape_answers(v):
    assert Not(v.a).is_unitary() and Minus(v.x).is_unitary()
    assert not And(v.a, v.b).is_unitary() and not v.a.is_unitary()
    assert Add(v.x, v.y).is_fully_boolean() is False and Equality(v.x, v.y).is_fully_boolean() is True
    with pytest.raises(NotImplementedError):
        IntConstant(3).is_fully_boolean()
    assert Expression.unify(v.x, v.y, And, True) is None
    with pytest.raises(TypeError):
        Expression.unify(v.x, v.y, And)


def test_properties_record():
    p, q = ExpressionProperties(), ExpressionProperties(True)
    assert p.force_parenthesis is False
    assert p.unify(ExpressionProperties()) is p
    with pytest.raises(ValueError) as info:
        q.unify(p)
    assert str(info.value) == "Cannot unify " + str(p)
    assert p.can_unify_not_expression() and not q.can_unify_not_expression()
    assert q.unify_not_expression() is q


def test_dispatch_element(v):
    assert Expression._dispatch_element(v.a) is v.a
    assert Expression._dispatch_element(True) is Bool.TRUE
    three = Expression._dispatch_element(3)
    assert type(three) is IntConstant and three.constant == 3
    for bad in (2.5, "s", None, [1]):
        with pytest.raises(TypeError) as info:
            Expression._dispatch_element(bad)
        assert str(info.value) == "Cannot convert " + str(bad) + " to an expression"
    gen = Expression._dispatch_elements(1, "bad")
    assert next(gen).constant == 1
    with pytest.raises(TypeError):
        next(gen)


def test_list_operands_views(v):
    node = And(v.a, v.b)
    assert node.list_operands() is node.operands
    assert Not(v.a).list_operands() == (v.a,) and If(v.a, v.b).list_operands() == (v.a, v.b)
    assert v.a.list_operands() == [] and IntConstant(1).list_operands() == []
    with pytest.raises(NotImplementedError):
        Expression().list_operands()


def test_boolean_check_order(v):
    with pytest.raises(TypeError):
        Add(v.a, v.x).assert_boolean_operands()
    with pytest.raises(NotImplementedError):
        Add(IntConstant(3), v.x).assert_boolean_operands()
    with pytest.raises(TypeError):
        Add(v.x, IntConstant(3)).assert_boolean_operands()


def test_truth_value_refused(v):
    message = "Expression should not be evaluted to a Python boolean expression"
    for act in (lambda: bool(v.a), lambda: v.a != v.b, lambda: 0 <= v.x <= 1, lambda: v.b in [v.a],
                lambda: [v.a].index(v.b)):
        with pytest.raises(ValueError) as info:
            act()
        assert str(info.value) == message
    assert v.a in [v.a]


def test_user_subclass_is_walked_through_its_methods(v):
    class Loud(Bool):
        def evaluate(self, interpretation):
            return not interpretation[self.name]

    class MyAnd(And):
        pass

    node = MyAnd(Loud("a"), v.b)
    assert node.evaluate({"a": False, "b": True}) is True
    assert str(node) == "a & b"
    assert node.exactly_equals(MyAnd(Loud("a"), v.b)) and not node.exactly_equals(And(v.a, v.b))
    assert hash(node) == hash(MyAnd(Loud("a"), Bool("b")))
    mapped = node.map_tree(lambda e: e)
    assert type(mapped) is MyAnd and mapped.operands[0] is node.operands[0]


def test_deep_tree_raises_recursion_error(v):
    node = v.a
    for _ in range(100000):
        node = Not(node)
    for act in (lambda: node.evaluate({"a": True}), lambda: str(node), lambda: hash(node),
                lambda: node.exactly_equals(Not(node)), lambda: node.map_tree(lambda e: e)):
        with pytest.raises(RecursionError):
            act()


def test_big_ints_stay_exact(v):
    big = 2 ** 100
    node = v.x * big + big
    assert node.evaluate({"x": big}) == big * big + big
    assert (Add(v.x, v.y)).evaluate({"x": 2 ** 63 - 1, "y": 1}) == 2 ** 63
    assert str(IntConstant(-big)) == str(-big)
    assert Add(v.x, 1.5).evaluate({"x": 1}) == 2.5
