"""Printing: default texts, modes, LaTeX, the parenthesis decision, and agreement with
the parser (a printed tree reads back as the same tree)."""
import itertools
import random

import pytest

from kelvane.modelling.expressions import (
    Add, And, Bool, Equality, ExpressionProperties, If, Iff, IntConstant, LessOrEqual, LessThan, Minus, Multiply,
    Not, Or, Power, Representor, Substract, Xor,
)

TEXTS = [
    (lambda v: Add(v.x, Multiply(v.y, v.z)), "x + y * z"),
    (lambda v: Multiply(Add(v.x, v.y), v.z), "(x + y) * z"),
    (lambda v: Not(And(v.a, v.b)), "~(a & b)"),
    (lambda v: Not(Not(v.a)), "~~a"),
    (lambda v: Minus(v.x), "-x"),
    (lambda v: Minus(Minus(v.x)), "--x"),
    (lambda v: Minus(Add(v.x, v.y)), "-(x + y)"),
    (lambda v: Not(LessThan(v.x, v.y)), "~(x < y)"),
    (lambda v: If(v.a, v.b), "a -> b"),
    (lambda v: Iff(v.a, v.b, v.c), "a <-> b <-> c"),
    (lambda v: Or(And(v.a, v.b), v.c), "a & b | c"),
    (lambda v: And(Or(v.a, v.b), v.c), "(a | b) & c"),
    (lambda v: Xor(Or(v.a, v.b), v.c), "(a | b) ^ c"),
    (lambda v: Or(Xor(v.a, v.b), v.c), "a ^ b | c"),
    (lambda v: If(Or(v.a, v.b), v.c), "a | b -> c"),
    (lambda v: Or(If(v.a, v.b), v.c), "(a -> b) | c"),
    (lambda v: And(And(v.a, v.b), v.c), "a & b & c"),
    (lambda v: And(v.a, And(v.b, v.c)), "a & b & c"),
    (lambda v: Substract(Substract(v.x, v.y), v.z), "x - y - z"),
    (lambda v: Substract(v.x, Substract(v.y, v.z)), "x - (y - z)"),
    (lambda v: Power(v.x, Power(v.y, v.z)), "x ** (y ** z)"),
    (lambda v: If(If(v.a, v.b), v.c), "a -> b -> c"),
    (lambda v: If(v.a, If(v.b, v.c)), "a -> (b -> c)"),
    (lambda v: Substract(Add(v.x, v.y), v.z), "x + y - z"),
    (lambda v: Substract(v.x, Add(v.y, v.z)), "x - (y + z)"),
    (lambda v: Add(v.x, Substract(v.y, v.z)), "x + y - z"),
    (lambda v: Add(Substract(v.x, v.y), v.z), "(x - y) + z"),
    (lambda v: If(v.a, Iff(v.b, v.c)), "a -> (b <-> c)"),
    (lambda v: Iff(If(v.a, v.b), v.c), "a -> b <-> c"),
    (lambda v: Iff(v.a, If(v.b, v.c)), "a <-> (b -> c)"),
    (lambda v: LessOrEqual(Add(v.x, v.y), IntConstant(3)), "x + y <= 3"),
    (lambda v: And(LessThan(v.x, v.y), v.a), "(x < y) & a"),
    (lambda v: Equality(LessThan(v.x, v.y), v.a), "(x < y) == a"),
    (lambda v: IntConstant(-3), "-3"),
    (lambda v: Add(v.x, IntConstant(-3)), "x + -3"),
    (lambda v: Add(v.x, 5), "x + 5"),
    (lambda v: Add(v.x, True), "x + True"),
    (lambda v: Bool.TRUE, "__CONSTANT_TRUE__"),
    # Texts that the parser must read back as the same tree.
    (lambda v: Power(Power(v.x, v.y), v.z), "(x ** y) ** z"),
    (lambda v: Power(Minus(v.x), v.y), "(-x) ** y"),
    (lambda v: Power(Not(v.a), v.y), "(~a) ** y"),
    (lambda v: Power(v.x, Minus(v.y)), "x ** -(y)"),
    (lambda v: Power(IntConstant(-3), v.y), "(-3) ** y"),
    (lambda v: LessThan(LessThan(v.x, v.y), v.z), "(x < y) < z"),
    (lambda v: If(Iff(v.a, v.b), v.c), "(a <-> b) -> c"),
    # A node of one operand prints as its operand: a unary node above it looks through it.
    (lambda v: Not(And(And(v.a, v.b))), "~(a & b)"),
    (lambda v: Not(Or(Or(v.a, v.b))), "~(a | b)"),
    (lambda v: Not(Or(And(v.a, v.b))), "~(a & b)"),
    (lambda v: Not(And(Or(v.a, v.b))), "~(a | b)"),
    (lambda v: Not(And(Or(And(v.a, v.b)))), "~(a & b)"),
    (lambda v: Not(And(Not(v.a))), "~~a"),
    (lambda v: Not(And(v.a)), "~a"),
    (lambda v: Minus(Add(Add(v.x, v.y))), "-(x + y)"),
    (lambda v: Minus(Multiply(Add(v.x, v.y))), "-(x + y)"),
]


@pytest.mark.parametrize("build,text", TEXTS)
def test_default_text(v, build, text):
    node = build(v)
    assert str(node) == text and repr(node) == text


MODES = [
    (None, "a & ~b | c"), ("force", "((a & ~b) | c)"), (True, "((a & ~b) | c)"), ("simplify", "a & ~b | c"),
    (False, "a & ~b | c"),
]


@pytest.mark.parametrize("mode,text", MODES)
def test_modes(v, mode, text):
    assert Or(And(v.a, Not(v.b)), v.c).represent(parenthesis=mode) == text


def test_forced_root_and_lists(v):
    node = (v.a & v.b).with_properties(ExpressionProperties(True))
    assert node.represent() == "(a & b)" and node.represent("simplify") == "a & b"
    inner = v.a & v.b
    tree = inner | v.c
    assert tree.represent(parenthesis=[inner]) == "(a & b) | c"
    assert tree.represent(parenthesis=[v.a & v.b]) == "a & b | c"
    with pytest.raises(ValueError) as info:
        And(v.a, v.b).represent(parenthesis="full")
    assert str(info.value) == "Unexpected parenthesis param full"
    assert v.a.represent(parenthesis="full") == "a"
    with pytest.raises(ValueError):
        And(v.a, v.b).represent(parenthesis="Force")


def test_represent_by_step(v):
    assert sorted(Or(And(v.a, v.b), v.c).represent_by_step()) == ["(a & b) | c", "a & b | c"]
    assert sorted(And(Not(Or(v.a, v.b)), v.c).represent_by_step()) == ["~((a | b)) & c", "~(a | b) & c"]
    assert v.a.represent_by_step() == ["a"]


LATEX = [
    (lambda v: And(v.a, Not(v.b)), "$a \\wedge \\neg{}b$"),
    (lambda v: Iff(v.a, v.b), "$a \\leftrightarrow b$"),
    (lambda v: LessOrEqual(v.x, v.y), "$x <= y$"),
    (lambda v: v.a, "a"),
]


@pytest.mark.parametrize("build,text", LATEX)
def test_latex(v, build, text):
    assert build(v).represent(latex=True) == text


def test_to_latex_table():
    assert Representor.to_latex("a <- b | c") == "$a \\leftarrow b \\vee c$"


def test_priorities_and_rules():
    assert [len(g) for g in Representor.priorities] == [1, 1, 2, 1, 1, 1, 2, 1, 2, 1]
    assert Representor.get_priority(Bool("a")) == 1
    assert [tuple(c.__name__ if isinstance(c, type) else c for c in r) for r in Representor.associative_rules] == [
        ("Add", "Substract", False), ("Substract", "Add", True), ("Iff", "If", True)]


class Odd(Add.__mro__[2]):  # an Operation outside the priority table
    symbol = "?"

    def list_operands(self):
        return []


def test_unknown_class_priority(v):
    with pytest.raises(ValueError) as info:
        Representor.get_priority(Odd())
    assert str(info.value).startswith("Unexpected type <class ")


def should(father, son, primary, mode):
    return Representor.should_have_parens(father, son, primary, mode)


def test_should_have_parens(v):
    ab = And(v.a, v.b)
    assert should(None, ab, True, None) is False
    assert should(None, ab, True, True) is True
    assert should(None, ab, True, [ab]) is True
    assert should(None, ab, True, [And(v.a, v.b)]) is False
    assert should(None, ab, True, []) is False
    assert should(ab, Not(v.a), False, True) is False
    assert should(Not(v.a), ab, True, None) is True
    assert should(Not(v.a), Not(v.a), True, None) is False
    flagged = ab.with_properties(ExpressionProperties(True))
    assert should(None, flagged, True, None) is True and should(None, flagged, True, False) is False
    assert should(ab, ab, False, None) is False
    assert should(Iff(v.a, v.b), Iff(v.a, v.b), False, None) is False
    sub = Substract(v.x, v.y)
    assert should(sub, sub, True, None) is False and should(sub, sub, False, None) is True
    add = Add(v.x, v.y)
    assert should(add, sub, False, None) is False and should(add, sub, True, None) is True
    assert should(sub, add, True, None) is False and should(sub, add, False, None) is True
    assert should(Iff(v.a, v.b), If(v.a, v.b), True, None) is False
    assert should(Iff(v.a, v.b), If(v.a, v.b), False, None) is True
    assert should(If(v.a, v.b), Iff(v.a, v.b), False, None) is True
    assert should(ab, Or(v.a, v.b), True, None) is True and should(Or(v.a, v.b), ab, True, None) is False
    assert should(Multiply(v.x, v.y), add, True, None) is True and should(add, Multiply(v.x, v.y), True, None) is False
    assert should(Equality(v.x, v.y), add, True, None) is False
    assert should(Power(v.x, v.y), Minus(v.x), True, None) is True
    pw = Power(v.x, v.y)
    assert should(pw, pw, False, None) is True and should(pw, pw, True, None) is True


def test_generate_str(v):
    assert Representor.generate_str(Not(v.a), ["a"], True) == "~(a)"
    assert Representor.generate_str(And(v.a, v.b, v.c), ["a", "b", "c"], False) == "a & b & c"
    assert Representor.generate_str(And(v.a, v.b), ["a", "b"], True) == "(a & b)"


ROUND_TRIPS = [
    "(x ** y) ** z", "x ** y ** z", "(-x) ** y", "-x ** y", "(a < b) < c", "(a <-> b) -> c", "a <-> b -> c",
    "a -> b -> c", "a - b - c", "a - (b - c)", "~(a & b) | c", "(a & b) & c", "x ** -(y)", "(-3) ** y",
    "(a == b) <= c", "a & b | c ^ d", "-(a + b) * c",
]


@pytest.mark.parametrize("text", ROUND_TRIPS)
def test_printed_text_reads_back_as_the_same_tree(text):
    tree = Bool.parse(text)
    again = Bool.parse(str(tree))
    assert again.exactly_equals(tree), (text, str(tree), str(again))
    assert str(again) == str(tree)


def random_tree(rng, depth, v):
    """A Boolean tree as the constructors build it: n-ary nodes of one operand included."""
    if depth == 0 or rng.random() < 0.25:
        return rng.choice([v.a, v.b, v.c])
    kind = rng.choice(["and", "or", "xor", "not", "not", "if", "iff", "cmp"])
    sub = lambda: random_tree(rng, depth - 1, v)
    if kind == "and":
        return And(*[sub() for _ in range(rng.randint(1, 3))])
    if kind == "or":
        return Or(*[sub() for _ in range(rng.randint(1, 3))])
    if kind == "xor":
        return Xor(*[sub() for _ in range(rng.randint(2, 3))])
    if kind == "not":
        return Not(sub())
    if kind == "if":
        return If(sub(), sub())
    if kind == "iff":
        return Iff(*[sub() for _ in range(rng.randint(2, 3))])
    return rng.choice([Equality, LessThan, LessOrEqual])(random_sum(rng, 2, v), random_sum(rng, 2, v))


def random_sum(rng, depth, v):
    if depth == 0 or rng.random() < 0.3:
        return rng.choice([v.x, v.y])
    kind = rng.choice(["add", "mul", "minus", "sub"])
    if kind == "add":
        return Add(*[random_sum(rng, depth - 1, v) for _ in range(rng.randint(1, 3))])
    if kind == "mul":
        return Multiply(*[random_sum(rng, depth - 1, v) for _ in range(rng.randint(1, 2))])
    if kind == "minus":
        return Minus(random_sum(rng, depth - 1, v))
    return Substract(random_sum(rng, depth - 1, v), random_sum(rng, depth - 1, v))


@pytest.mark.parametrize("seed", range(4))
def test_printed_text_means_the_same_by_brute_force(v, seed):
    rng = random.Random(seed)
    envs = [dict(zip("abcxy", values))
            for values in itertools.product([False, True], [False, True], [False, True], [-1, 2], [0, 3])]
    for _ in range(400):
        tree = random_tree(rng, rng.randint(1, 5), v)
        text = str(tree)
        parsed = Bool.parse(text)
        for env in envs:
            assert parsed.evaluate(env) == tree.evaluate(env), (text, env)
