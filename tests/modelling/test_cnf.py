"""Distributive conversion to clausal form and the balanced-tree builder."""
import pytest

from kelvane.modelling.expressions import (
    And, Bool, DistributiveCNF, ExpressionProperties, If, Iff, Int, IntConstant, Not, Or, Xor,
)
from kelvane.modelling.utils import _as_complete_tree

a, b, c, d, e = (Bool(n) for n in "abcde")

CONVERSIONS = [
    (If(a, b), Or(Not(a), b)),
    (Not(And(a, b)), Or(Not(a), Not(b))),
    (Not(Or(a, And(b, Not(c)))), And(Not(a), Or(Not(b), c))),
    (Or(And(a, b), c), And(Or(c, a), Or(c, b))),
    (Or(a, Or(b, c)), Or(b, c, a)),
    (Or(And(a, b), And(c, d)), And(Or(b, c), Or(b, d), Or(a, c), Or(a, d))),
    (Iff(a, b), And(Or(Not(a), b), Or(Not(b), a))),
    (Xor(a, b), And(Or(Not(b), b), Or(Not(b), Not(a)), Or(a, b), Or(a, Not(a)))),
]


@pytest.mark.parametrize("tree,expected", CONVERSIONS)
def test_worked_results(tree, expected):
    result = tree.distributive_cnf()
    assert result.exactly_equals(expected), str(result)


THIRD_STEP = [
    (And(a, And(b, c), d), And(b, c, a, d)),
    (And(And(a, b), c, And(d, e)), And(d, e, a, b, c)),
    (Or(a, Or(b, c), And(d, e)), Or(b, c, a, And(d, e))),
    (Or(a, And(b, c)), And(Or(a, b), Or(a, c))),
    (Or(And(a, b), c, Not(d)), And(Or(c, Not(d), a), Or(c, Not(d), b))),
    (Or(And(a, b), And(c, d)), And(Or(And(c, d), a), Or(And(c, d), b))),
]


@pytest.mark.parametrize("tree,expected", THIRD_STEP)
def test_third_step(tree, expected):
    assert DistributiveCNF.third_step(tree).exactly_equals(expected)


@pytest.mark.parametrize("tree", [Or(a, b), And(a, Or(b, c)), Not(a), a, 5])
def test_third_step_keeps(tree):
    assert DistributiveCNF.third_step(tree) is tree


def test_third_step_leaves_input_unchanged():
    tree = And(a, And(b, c), d)
    DistributiveCNF.third_step(tree)
    assert tree.operands[1].operands == (b, c) and len(tree.operands) == 3


def test_edge_cases():
    assert a.distributive_cnf() is a
    neg = Not(a)
    result = neg.distributive_cnf()
    assert result is not neg and result.exactly_equals(neg)
    assert Bool.TRUE.distributive_cnf() is Bool.TRUE
    i = Int("i")
    assert DistributiveCNF.to_cnf(i) is i
    nested = If(If(a, b), If(c, d))
    top = DistributiveCNF.first_step(nested)
    assert type(top) is Or and type(top.operands[0].operand) is If


@pytest.mark.parametrize("tree,exc,prefix", [
    (Int("i"), Exception, "Cannot express i as a distributive cnf"),
    (Int("i") + Int("j"), Exception, "Cannot express i + j as a distributive cnf"),
    (Int("i") - Int("j"), NotImplementedError, "On type "),
    (IntConstant(3), NotImplementedError, "On type "),
    (Bool("p") == Bool("q"), TypeError, "Cannot express p == q as a distributive cnf"),
    (And(a, Int("i") < 2), TypeError, "Cannot express 2 as a distributive cnf"),
])
def test_failures(tree, exc, prefix):
    with pytest.raises(exc) as info:
        tree.distributive_cnf()
    assert str(info.value).startswith(prefix)
    if exc is Exception:
        assert type(info.value) is Exception


def test_n_ary_equivalence_and_xor_are_clausal():
    for tree in (Iff(a, b, c), Xor(a, b, c)):
        result = tree.distributive_cnf()
        assert type(result) is And and all(op.is_clause() for op in result.operands)


def test_debug_lines(capsys):
    Or(And(a, b), c).distributive_cnf(debug=True)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split("\t")[0] for line in lines] == ["First step", "Second step", "Mid Third step", "Third step"]
    assert lines[0] == "First step\t a & b | c"
    Not(Not(Not(a))).distributive_cnf(debug=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[1] == "Mid Second step\t ~a"
    assert [line.split("\t")[0] for line in lines] == ["First step", "Mid Second step", "Second step", "Third step"]


def test_forced_parenthesis_does_not_reach_the_result():
    tree = (a & b).with_properties(ExpressionProperties(True)) | c
    result = tree.distributive_cnf()
    assert all(not op._properties.force_parenthesis for op in result.operands)


TREES = [
    ([a, b], "cls(a, b)"),
    ([a, b, c], "cls(cls(a, b), c)"),
    ([a, b, c, d], "cls(cls(a, b), cls(c, d))"),
    ([a, b, c, d, e], "cls(cls(cls(a, b), cls(c, d)), e)"),
    ([a, None, b], "cls(a, b)"),
    ([a], "cls(a, None)"),
]


def spell(node):
    if isinstance(node, tuple):
        return "cls(" + ", ".join(spell(x) for x in node) + ")"
    return str(node)


@pytest.mark.parametrize("operands,expected", TREES)
def test_complete_tree(operands, expected):
    kept = list(operands)
    assert spell(_as_complete_tree(operands, lambda x, y: (x, y))) == expected
    assert operands == kept


def test_complete_tree_empty_and_classes():
    with pytest.raises(IndexError):
        _as_complete_tree([], Xor)
    tree = _as_complete_tree([a, b, c], Xor)
    assert type(tree) is Xor and type(tree.operands[0]) is Xor


def test_conversion_leaves_the_cyclic_collector_on():
    # Code that runs during a conversion (here the debug printing) sees the collector as the
    # process left it, and the results are collected as usual once dropped.
    import gc
    import sys

    seen = []

    class Watch:
        def write(self, text):
            seen.append(gc.isenabled())

        def flush(self):
            pass

    a, b, c = Bool("gc_a"), Bool("gc_b"), Bool("gc_c")
    old, sys.stdout = sys.stdout, Watch()
    try:
        result = Or(And(a, b), And(Not(a), c)).distributive_cnf(debug=True)
    finally:
        sys.stdout = old
    assert seen and all(seen)
    assert gc.isenabled()
    assert str(result)
