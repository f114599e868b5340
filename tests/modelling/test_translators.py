"""The three passes of kelvane.modelling.translators, PBNorm and the term functions."""
import pytest

from kelvane.encoders.pb import Encoder
from kelvane.formulas import CNF
from kelvane.modelling.expressions import (Add, And, Bool, Equality, ExpressionProperties, GreaterThan, If, Iff, Int,
                                           IntConstant, LessThan, Multiply, Not, Or, Power, Xor)
from kelvane.modelling.translators import (Clause, CNFPlusToCNFTranslator, CNFPlusTranslator, ImplicationTranslator,
                                           InnerCNF, PBNorm, _get_weights, _list_pb_operands)

a, b, c, d, e = (Bool(n) for n in "abcde")
x, y, z = a, b, c
i = Int("i")


def W(w, lit):
    return Multiply(IntConstant(w), lit)


def lt(terms, k):
    return LessThan(Add(*terms), IntConstant(k))


def plus(expr):
    return CNFPlusTranslator([expr]).encode()[0]


# ---- Pass 1: implication removal

@pytest.mark.parametrize("expr, expected", [
    (If(a, b), "~a | b"),
    (Iff(a, b), "(~a | b) & (~b | a)"),
    (Iff(a, b, c), "(~a | (~b | c) & (~c | b)) & (~((~b | c) & (~c | b)) | a)"),
    (Not(If(a, b)), "~(~a | b)"),
    (If(If(a, b), c), "~(~a | b) | c"),
    (And(a, Or(b, If(c, d))), "a & (b | ~c | d)"),  # nested disjunctions print flat
    (Xor(a, If(b, c)), "a ^ (~b | c)"),
])
def test_implication_removal(expr, expected):
    out = ImplicationTranslator([expr]).encode()
    assert len(out) == 1 and str(out[0]) == expected
    assert not any(isinstance(n, (If, Iff)) for n in [out[0]] + out[0].rec_list_operands())


def test_implication_removal_shares_leaves_and_drops_properties():
    tree = And(a, Or(b, c)).with_properties(ExpressionProperties(True))
    (out,) = ImplicationTranslator([tree]).encode()
    assert out is not tree and out.exactly_equals(tree) and out._properties.force_parenthesis is False
    assert out.operands[0] is tree.operands[0] and out.operands[1] is not tree.operands[1]
    assert ImplicationTranslator([]).encode() == [] and ImplicationTranslator([a]).encode()[0] is a


def test_iff_chain_growth():
    # 3 * 2 ** (n - 1) - 2 variable occurrences for n operands.
    for n, occurrences in [(2, 4), (3, 10), (4, 22)]:
        (out,) = ImplicationTranslator([Iff(*[Bool(f"v{k}") for k in range(n)])]).encode()
        assert sum(isinstance(node, Bool) for node in out.rec_list_operands()) == occurrences


def test_subclasses_dispatch_like_their_base():
    class MyIf(If):
        pass

    class MyAnd(And):
        pass

    assert str(ImplicationTranslator([MyIf(a, b)]).encode()[0]) == "~a | b"
    out = ImplicationTranslator([MyAnd(a, b)]).encode()[0]
    assert type(out) is MyAnd and out.exactly_equals(MyAnd(a, b))
    assert str(plus(MyAnd(a, And(b, c)))) == "a & b & c"


def test_translator_subclass_recurses_through_its_own_dispatcher():
    seen = []

    class Counting(CNFPlusTranslator):
        def _encode_expression(self, expr):
            seen.append(str(expr))
            return super()._encode_expression(expr)

    assert str(Counting([And(a, Or(b, c))]).encode()[0]) == "a & (b | c)"
    assert seen == ["a & (b | c)", "a", "b | c", "b", "c"]


def test_dispatchers_are_singledispatch_methods():
    registry = CNFPlusTranslator.__dict__["_encode_expression"].dispatcher.registry
    assert registry[And] is CNFPlusTranslator.__dict__["_encode_and"]
    assert {LessThan, Bool}.issubset(CNFPlusToCNFTranslator.__dict__["_encode_expression"].dispatcher.registry)
    assert ImplicationTranslator([]).__class__._encode_expression is not None


# ---- Pass 2: CNF+

@pytest.mark.parametrize("expr, expected", [
    (And(a, Bool.TRUE, b), "a & b"),
    (And(a, Bool.TRUE), "a"),
    (And(a, And(b, And(c, d)), e), "a & b & c & d & e"),
    (Or(a, Or(b, Or(c, d)), e), "a | b | c | d | e"),
    (Or(a, Bool.FALSE), "a | __CONSTANT_FALSE__"),
    (Or(a, And(b, c)), "a | b & c"),
    (Or(a, Not(And(b, c))), "a | ~b | ~c"),
    (And(a, Not(Or(b, c))), "a & ~b & ~c"),
    (Not(Not(a)), "a"),
    (Not(Not(Not(a))), "~a"),
    (Not(And(a, Or(b, c))), "~a | ~b & ~c"),
    (And(a, Not(Bool.TRUE)), "a & ~__CONSTANT_TRUE__"),
    (Not(LessThan(x, y)), "b + ~a < 2"),
    (Equality(a, b), "(a + ~b < 2) & (b + ~a < 2)"),
    (Not(Equality(x, y)), "(a + ~b < 1) | (b + ~a < 1)"),
])
def test_cnf_plus(expr, expected):
    assert str(plus(expr)) == expected


def test_cnf_plus_shapes():
    empty = plus(And(Bool.TRUE, Bool.TRUE))
    assert type(empty) is And and empty.operands == () or list(empty.operands) == []
    assert plus(And(a, Bool.FALSE, Xor(b, c))) is Bool.FALSE
    assert plus(a) is a and plus(i) is i
    negation = Not(a)
    assert plus(negation) is negation
    t = CNFPlusTranslator([And(a, b)])
    assert t.get_reify_registry() == {} and t.get_pb_registry() == {}
    t.encode()
    assert type(t.get_pb_registry()) is dict and t.get_reify_registry() is not t.get_reify_registry()


@pytest.mark.parametrize("expr, error, message", [
    (Xor(a, b), NotImplementedError, "Expression <class 'kelvane.modelling.expressions.Xor'> not supported"),
    (And(Xor(b, c), Bool.FALSE), NotImplementedError, "Expression <class 'kelvane.modelling.expressions.Xor'> not supported"),
    (Not(Xor(a, b)), ValueError, "Unknown expression to apply negation: ~(a ^ b)"),
    (If(a, b), NotImplementedError, "Expression <class 'kelvane.modelling.expressions.If'> not supported"),
    (x * y <= 1, ValueError, "Only one boolean literal is valid in the expression a * b"),
    ((x + 1) * (y + 1) <= 1, ValueError, "Only one boolean literal is valid in the expression (a + 1) * (b + 1)"),
    (2 * i <= 1, ValueError, "Unknown Multiply expression: 2 * i"),
    (x - (y + z) <= 1, ValueError, "Unknown expression to apply Minus: -(b + c)"),
    (Power(x, 2) <= 1, NotImplementedError, "Expression <class 'kelvane.modelling.expressions.Power'> not supported"),
    (i + x <= 1, ValueError, "Unknown operand of type <class 'kelvane.modelling.expressions.Int'>"),
])
def test_cnf_plus_errors(expr, error, message):
    with pytest.raises(error) as info:
        plus(expr)
    assert str(info.value).startswith(message)


# Normalised comparisons (x, y, z = a, b, c).
@pytest.mark.parametrize("expr, expected", [
    (x + y <= 1, "a + b < 2"),
    (x + y >= 1, "~a + ~b < 2"),
    (x <= y, "a + ~b < 2"),
    (x > y, "b + ~a < 1"),
    (x - y < 0, "a + ~b < 1"),
    (x + y < 1, "a + b < 1"),
    (x + y + z < 3, "a + b + c < 3"),
    (x + y + z < 4, "__CONSTANT_TRUE__"),
    (x < 5, "__CONSTANT_TRUE__"),
    (x + y < 0, "__CONSTANT_FALSE__"),
    (x >= 2, "__CONSTANT_FALSE__"),
    (x + ~x <= 1, "__CONSTANT_TRUE__"),
    (2 * x + 3 * y < 4, "3 * b + 2 * a < 4"),
    (3 * x + y <= 1, "2 * a + b < 2"),
    (2 * x + 4 * y <= 5, "2 * b + 1 * a < 3"),
    (Add(x, x) <= 1, "1 * a < 1"),
    (LessThan(IntConstant(3), IntConstant(5)), "__CONSTANT_TRUE__"),
    (LessThan(IntConstant(5), IntConstant(3)), "__CONSTANT_FALSE__"),
    (3 * (x & y) + z <= 3, "3 * (a & b) + c < 4"),
    (-(-x) + (-x) <= 0, "__CONSTANT_TRUE__"),
    (2 ** 70 * x + y < 2 ** 71, "__CONSTANT_TRUE__"),
    (2 ** 70 * x + 2 ** 70 * y < 2 ** 71, "1 * a + 1 * b < 2"),
    (3 ** 50 * x + y <= 3 ** 50, f"{3 ** 50} * a + b < {3 ** 50 + 1}"),
])
def test_normalisation(expr, expected):
    before = str(expr)
    assert str(plus(expr)) == expected
    assert str(expr) == before


@pytest.mark.parametrize("expr, expected", [
    (2 * x * 3 + y <= 6, "6 * a + b < 7"),
    (Multiply(IntConstant(2), IntConstant(3)), "6"),
    (Multiply(IntConstant(-1), x, IntConstant(-1)), "a"),
    (Multiply(IntConstant(0), x), "0 * a"),
    (Multiply(IntConstant(2), x + 3), "2 * a + 6"),
    (Multiply(x), "a"),
    (Multiply(), "1"),
    (Add(x + 1, y + 2), "a + 1 + b + 2"),
    (x - y, "a + -1 * b"),
    (x - 3, "a + -3"),
    (-x, "-1 * a"),
    (-(-x), "a"),
    (-Not(x), "-1 * ~a"),
    (-(2 * x), "-2 * a"),
    (-Multiply(x, IntConstant(2)), "-2 * a"),
    (-(2 * (x + 1)), "-2 * a + -2"),
    (Add(), ""),
])
def test_integer_terms(expr, expected):
    assert str(plus(expr)) == expected


# ---- PBNorm and the term functions

def test_order_sides_and_negative_coefficients():
    assert str(PBNorm.order_sides(LessThan(Add(IntConstant(3), x), Add(y, IntConstant(5))))) == "a + -1 * b < 2"
    assert str(PBNorm.order_sides(LessThan(x, y))) == "a + -1 * b < 0"
    assert str(PBNorm.order_sides(LessThan(IntConstant(2), IntConstant(5)))) == " < 3"
    only = PBNorm.order_sides(LessThan(x, IntConstant(4)))
    assert type(only.left) is Add and list(only.left.operands) == [x]
    assert str(PBNorm.remove_neg_coeffs(lt([W(-3, x), W(2, y), Not(z)], 4))) == "3 * ~a + 2 * b + ~c < 7"
    flipped = PBNorm.remove_neg_coeffs(lt([W(-1, Not(x))], 0))
    assert str(flipped) == "1 * ~~a < 1"
    zero = lt([W(0, x)], 2)
    assert str(PBNorm.remove_neg_coeffs(zero)) == "0 * a < 2"


@pytest.mark.parametrize("terms, k, expected", [
    ([x, W(2, x), y], 5, "3 * a + b < 5"),
    ([W(2, x), W(3, Not(x)), y], 5, "~a + b < 3"),
    ([Not(x), x], 1, " < 0"),
    ([x, Not(x), Not(x)], 2, "~a < 1"),
    ([W(0, x), y], 2, "b < 2"),
    ([W(2, x), y, W(3, Not(x)), x], 6, "b < 3"),
    ([And(a, b), And(a, b), And(b, a)], 9, "2 * (a & b) + (b & a) < 9"),
    ([Not(And(a, b)), And(a, b)], 3, " < 2"),
    ([Bool("a"), Bool("a")], 3, "2 * a < 3"),
])
def test_group_coeffs(terms, k, expected):
    assert str(PBNorm.group_coeffs(lt(terms, k))) == expected


def test_group_coeffs_errors():
    with pytest.raises(ValueError, match=r"^Unknown operand of type <class 'kelvane.modelling.expressions.IntConstant'> "
                                         r"'3' when normalizing the expression 'a \+ 3 < 4'.$"):
        PBNorm.group_coeffs(lt([x, IntConstant(3)], 4))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        PBNorm.group_coeffs(lt([Multiply(IntConstant(2), x, y)], 4))


def test_sort_trim_simplify_and_trivial_bounds():
    right = IntConstant(5)
    sorted_ = PBNorm.sort_coeffs(LessThan(Add(y, W(2, x), Not(z), W(3, d)), right))
    assert str(sorted_) == "3 * d + 2 * a + b + ~c < 5" and sorted_.right is right
    assert str(PBNorm.sort_coeffs(lt([W(2, a), y, W(2, b), x], 9))) == "2 * a + 2 * b + b + a < 9"
    trimmed = PBNorm.trim_coeffs(lt([W(5, x), W(3, y), W(2, z), d], 3))
    assert str(trimmed) == "3 * a + 3 * b + 2 * c + d < 3" and trimmed.left.operands[0].operands[0] is trimmed.right
    assert str(PBNorm.trim_coeffs(lt([W(3, x), y], 1))) == "1 * a + b < 1"
    same = lt([W(4, x), y], 8)
    assert PBNorm.simplify_coeffs(same) is same
    assert str(PBNorm.simplify_coeffs(lt([W(3, x), W(6, y)], 9))) == "1 * a + 2 * b < 3"
    assert str(PBNorm.simplify_coeffs(lt([W(4, x), W(6, y)], 10))) == "2 * a + 3 * b < 5"
    odd = lt([W(2, x), W(4, y)], 5)
    assert PBNorm.simplify_coeffs(odd) is odd
    assert str(PBNorm.simplify_coeffs(lt([], 6))) == " < 1"
    for k in (1, 0, -4):
        empty = lt([], k)
        assert PBNorm.simplify_coeffs(empty) is empty
    assert [PBNorm.is_trivially_false(lt([x], k)) for k in (0, -3, 1)] == [True, True, False]
    assert PBNorm.is_trivially_true(lt([W(2, x), y], 4)) is True
    assert PBNorm.is_trivially_true(lt([W(2, x), y], 3)) is False
    assert PBNorm.is_trivially_true(lt([], 1)) is True and PBNorm.is_trivially_true(lt([], 0)) is False


def test_term_functions():
    total = Add(x, W(2, y), Add(z))
    assert list(_list_pb_operands(total)) == list(total.operands)
    for single in (x, Not(x), IntConstant(3), W(2, x)):
        assert list(_list_pb_operands(single)) == [single]
    assert list(_list_pb_operands(Add())) == [] and _get_weights(lt([], 1)) == []
    assert _get_weights(lt([W(3, y), x, Not(z)], 4)) == [3, 1, 1]
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        _get_weights(lt([Multiply(IntConstant(3))], 4))


# ---- Pass 3: clauses

def fresh_cnf(*variables):
    cnf = CNF()
    for var in variables:
        cnf.var_manager.add_var(var)
    return cnf


@pytest.mark.parametrize("expr, clauses", [
    (x, [[1]]),
    (Not(x), [[-1]]),
    (And(x, Not(y)), [[1], [-2]]),
    (Or(x, Not(y)), [[1, -2]]),
    (And(), []),
    (And(x), [[1]]),
    (And(And(x, y), Or(x, Not(y))), [[1], [2], [1, -2]]),
])
def test_clause_building(expr, clauses):
    cnf = fresh_cnf(x, y)
    assert CNFPlusToCNFTranslator(cnf, [expr]).encode() is cnf
    assert cnf.clauses == clauses


def test_disjunction_distributes_the_first_conjunction_and_half_reifies_the_rest():
    u, w, v = Bool("u"), Bool("w"), Bool("v")
    cnf = fresh_cnf(x, y, z, u, w, v)
    t = CNFPlusToCNFTranslator(cnf, [])
    result = t._encode_or(Or(x, And(y, z), And(u, w), v))
    assert type(result) is InnerCNF and result.clauses == [[1, 6, 7, 2], [1, 6, 7, 3]]
    assert cnf.clauses == [[4, -7], [5, -7]]
    clause = t._encode_or(Or(x, Not(y)))
    assert type(clause) is Clause and clause.lits == [1, -2]
    with pytest.raises(ValueError, match=r"^Unknown expression for OR: '<kelvane.modelling.translators.Clause object"):
        t._encode_or(Or(x, Or(y, z)))


def test_reification():
    cnf = fresh_cnf(*(Bool(f"v{k}") for k in range(6)))
    t = CNFPlusToCNFTranslator(cnf, [])
    assert t._reify_clause([1, -2]) == 7
    assert cnf.clauses == [[1, -2, -7], [7, -1], [7, 2]]
    cnf.clauses.clear()
    assert t._full_reify(InnerCNF([[1], [2, 3]])) == 10
    assert cnf.clauses == [[1, -8], [8, -1], [2, 3, -9], [9, -2], [9, -3], [-10, 8], [-10, 9], [10, -8, -9]]
    cnf.clauses.clear()
    assert t._full_reify(5) == 5 and cnf.clauses == []
    assert t._half_reify(InnerCNF([[1, 2], [3]])) == 11 and cnf.clauses == [[1, 2, -11], [3, -11]]
    with pytest.raises(ValueError, match=r"^Unknown expression of type <class 'str'> to be reified: oops$"):
        t._full_reify("oops")


def test_pseudo_boolean_constraint_goes_to_the_encoder():
    cnf = fresh_cnf(x, y, z)
    t = CNFPlusToCNFTranslator(cnf, [])
    constraint = lt([W(2, x), y, Not(z)], 3)
    top, expected = Encoder.at_most_k(literals=[1, 2, -3], bound=2, weights=[2, 1, 1], max_var=3)
    result = t._encode_pb(constraint)
    assert type(result) is InnerCNF and result.clauses == expected and cnf.clauses == []
    assert cnf.max_var() == max(top, 3)
    cnf = fresh_cnf(x, y, z)
    top, expected = Encoder.at_most_k(literals=[1, 2, 3], bound=1, weights=[1, 1, 1], max_var=3)
    assert CNFPlusToCNFTranslator(cnf, [])._encode_pb(lt([x, y, z], 2)).clauses == expected


def test_empty_disjunction_is_an_unsatisfiable_constraint():
    cnf = fresh_cnf(x)
    CNFPlusToCNFTranslator(cnf, [Or()]).encode()
    assert cnf.clauses == [[2]] and cnf.var_manager.get_lit(Bool.FALSE, insert=False) == 2
    cnf = fresh_cnf(x)
    CNFPlusToCNFTranslator(cnf, [And(x, Or())]).encode()
    assert cnf.clauses == [[1], [2]]


@pytest.mark.parametrize("expr, error, message", [
    (Not(And(x, y)), ValueError, "Unknown expression for Not: ~(a & b)"),
    (Not(Not(x)), ValueError, "Unknown expression for Not: ~~a"),
    (i, NotImplementedError, "Expression <class 'kelvane.modelling.expressions.Int'> not supported"),
    (Xor(x, y), NotImplementedError, "Expression <class 'kelvane.modelling.expressions.Xor'> not supported"),
    (GreaterThan(x, y), NotImplementedError, "Expression <class 'kelvane.modelling.expressions.GreaterThan'> not"),
    (lt([IntConstant(3)], 4), ValueError, "Unknown expression '3' when translating '3 < 4' to CNF."),
])
def test_clause_building_errors(expr, error, message):
    with pytest.raises(error) as info:
        CNFPlusToCNFTranslator(fresh_cnf(x, y), [expr]).encode()
    assert str(info.value).startswith(message)


def test_encode_twice_adds_everything_again():
    cnf = fresh_cnf(x, y)
    t = CNFPlusToCNFTranslator(cnf, [Or(x, And(x, y), And(y, Not(x)))])
    t.encode()
    first = [list(cl) for cl in cnf.clauses]
    t.encode()
    assert len(cnf.clauses) == 2 * len(first) and cnf.max_var() == 4


# ---- The cyclic collector around the passes

def _watching_encoder(monkeypatch, hook):
    inner = Encoder.at_most_k

    def at_most_k(**kwargs):
        hook()
        return inner(**kwargs)

    monkeypatch.setattr(Encoder, "at_most_k", staticmethod(at_most_k))


def _implication_pass(hook):
    class Watching(ImplicationTranslator):
        def _encode_expression(self, expr):
            hook()
            return super()._encode_expression(expr)

    Watching([If(a, b)]).encode()


def _plus_pass(hook):
    class Watching(CNFPlusTranslator):
        def _encode_expression(self, expr):
            hook()
            return super()._encode_expression(expr)

    Watching([And(a, Or(b, c))]).encode()


def _clause_pass(hook, monkeypatch):
    _watching_encoder(monkeypatch, hook)
    CNFPlusToCNFTranslator(fresh_cnf(x, y, z), [lt([x, y, z], 2)]).encode()


def _whole_problem(hook, monkeypatch):
    from kelvane.modelling import Problem

    _watching_encoder(monkeypatch, hook)
    Problem(If(a, b) & (a + b + c <= 1)).to_cnf_dimacs()


PASSES = {
    "implication": lambda hook, monkeypatch: _implication_pass(hook),
    "cnf_plus": lambda hook, monkeypatch: _plus_pass(hook),
    "clauses": _clause_pass,
    "problem": _whole_problem,
}


@pytest.fixture
def collector():
    import gc

    was = gc.isenabled()
    yield gc
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("route", sorted(PASSES))
def test_passes_leave_the_collector_to_the_process(route, collector, monkeypatch):
    import threading

    # Python code run during a pass, and other threads, see the collector as the process set it.
    seen = []

    def look():
        seen.append(collector.isenabled())
        other = threading.Thread(target=lambda: seen.append(collector.isenabled()))
        other.start()
        other.join()

    collector.enable()
    PASSES[route](look, monkeypatch)
    assert seen and all(seen) and collector.isenabled()

    # A gc.disable() made meanwhile is kept, and so is one made before.
    PASSES[route](collector.disable, monkeypatch)
    assert not collector.isenabled()
    seen.clear()
    PASSES[route](look, monkeypatch)
    assert seen and not any(seen) and not collector.isenabled()


@pytest.mark.parametrize("enabled", [True, False])
def test_a_failing_translation_leaves_the_collector_as_it_was(enabled, collector, monkeypatch):
    from kelvane.modelling import Problem

    def interrupt():
        raise KeyboardInterrupt

    (collector.enable if enabled else collector.disable)()
    for run, error in [(lambda: Problem(a ^ b).to_cnf_dimacs(), NotImplementedError),
                       (lambda: plus(And(Not(a), Xor(b, c))), NotImplementedError),
                       (lambda: CNFPlusToCNFTranslator(fresh_cnf(x, y), [Xor(x, y)]).encode(), NotImplementedError)] + \
                      [(lambda run=run: run(interrupt, monkeypatch), KeyboardInterrupt) for run in PASSES.values()]:
        with pytest.raises(error):
            run()
        assert collector.isenabled() is enabled
