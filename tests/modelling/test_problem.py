"""Problem: constraints, variable registration, evaluation, text, and to_cnf_dimacs."""
import pickle
import subprocess
import sys

import pytest

from kelvane.formulas import CNF
from kelvane.modelling import And, Bool, If, Int, Not, Or, Problem

a, b, c, d = (Bool(n) for n in "abcd")


def test_empty_problem():
    p = Problem()
    assert p.mapping == {} and p.constraints == [] and p.name is None
    assert p.evaluate({}) is True and p.evaluate({"anything": False}) is True
    cnf = p.to_cnf_dimacs()
    assert isinstance(cnf, CNF) and cnf.max_var() == 0 and cnf.clauses == []


def test_variables_register_breadth_first():
    p = Problem(And(Or(a, Not(b)), If(c, d)))
    assert list(p.mapping) == ["a", "c", "d", "b"]
    assert p.mapping["a"] is a
    cnf = p.to_cnf_dimacs()
    assert [cnf.var_manager.get_lit(v, insert=False) for v in (a, c, d, b)] == [1, 2, 3, 4]
    assert cnf.clauses == [[1, -4], [-2, 3]]


def test_registration_order_and_replacement():
    p = Problem()
    x = Bool("x")
    first = And(x, Bool("y"))
    assert p.add_constr(first) is first
    p.add_constr(And(Bool("y"), Bool("z")))
    p.add_constr(first)
    assert list(p.mapping) == ["x", "y", "z"] and p.constraints == [first, p.constraints[1], first]
    other_x = Bool("x")
    p.add_constr(Or(other_x, c))
    assert list(p.mapping)[:3] == ["x", "y", "z"] and p.mapping["x"] is other_x
    single = Problem(a)
    assert single.constraints == [a] and single.mapping == {"a": a}
    constants = Problem(And(a, Bool.TRUE, Not(Bool.FALSE)))
    assert list(constants.mapping) == ["a", "__CONSTANT_TRUE__", "__CONSTANT_FALSE__"]


@pytest.mark.parametrize("call, error, message", [
    (lambda p: p.add_constr(3), TypeError,
     "Expected constraint to be an Expression object, but found <class 'int'>"),
    (lambda p: p.add_constr(a + b), ValueError, "Expected constraint to be fully boolean, but found a + b"),
    (lambda p: p.add_constr(Int("i")), ValueError, "Expected constraint to be fully boolean, but found i"),
    (lambda p: p.add_var(Int("i")), TypeError,
     "Expected variable to be a Bool object, but found <class 'kelvane.modelling.expressions.Int'>"),
    (lambda p: p.has_variable(a & b), TypeError,
     "Expected variable to be a Variable object, but found <class 'kelvane.modelling.expressions.And'>"),
    (lambda p: Problem._as_constr("x"), TypeError,
     "Expected constraint to be an Expression object, but found <class 'str'>"),
])
def test_refusals(call, error, message):
    p = Problem(c)
    with pytest.raises(error) as info:
        call(p)
    assert str(info.value) == message
    assert p.constraints == [c] and list(p.mapping) == ["c"]


def test_a_refused_constraint_is_not_kept():
    # The comparison counts as Boolean, but its Int cannot be a variable of the problem.
    p = Problem(c)
    with pytest.raises(TypeError, match="Expected variable to be a Bool object, but found <class "
                                        "'kelvane.modelling.expressions.Int'>"):
        p.add_constr(And(a, Int("i") + b <= 1, d))
    assert p.constraints == [c] and list(p.mapping) == ["c"]
    with pytest.raises(TypeError):
        Problem(Int("i") <= 2)


def test_has_variable_is_by_name():
    p = Problem(a)
    assert p.has_variable(Bool("a")) and p.has_variable(Int("a")) and not p.has_variable(b)


def test_evaluate_in_order():
    p = Problem(a)
    p.add_constr(b)
    assert p.evaluate({"a": True, "b": True}) is True
    assert p.evaluate({"a": False}) is False  # b is not looked at
    with pytest.raises(KeyError):
        p.evaluate({"a": True})


def test_texts():
    p = Problem(a & b)
    assert p.represent() == "a & b"
    p.add_constr(c | d)
    assert p.represent() == "a & b & (c | d)"
    assert repr(p) == ("<Problem\nMapping: {'a': a, 'b': b, 'c': c, 'd': d}\nConstraints: [a & b, c | d]>")
    named = Problem(a, name="mine")
    named.add_constr(b)
    assert named.represent() == "mine"
    name = ["not", "text"]
    assert Problem(name=name).represent() is name


@pytest.mark.parametrize("constraint, clauses", [
    (Bool.TRUE, [[1], [1]]),
    (Bool.FALSE, [[1], [-1]]),
    (a <= 5, [[2], [2]]),  # decided true in pass 2: the constant takes the next number
    (Or(), [[1], [-1]]),   # an empty disjunction as a whole constraint is false
])
def test_constants_are_fixed_at_the_end(constraint, clauses):
    assert Problem(constraint).to_cnf_dimacs().clauses == clauses


def test_unused_variable_keeps_its_number_and_calls_are_independent():
    p = Problem(a | b)
    p.add_var(c)
    first, second = p.to_cnf_dimacs(), p.to_cnf_dimacs()
    assert first is not second and first.clauses == second.clauses == [[1, 2]]
    assert first.max_var() == 3 and first.var_manager.get_lit(c, insert=False) == 3
    first.add_clause([3])
    assert second.clauses == [[1, 2]] and p.constraints == [p.constraints[0]]


def test_failures_of_the_passes_pass_through():
    p = Problem(a ^ b)
    with pytest.raises(NotImplementedError, match="Xor'> not supported"):
        p.to_cnf_dimacs()


def test_problem_pickles_in_a_fresh_interpreter():
    p = Problem(And(a, Or(b, Not(c))) | (a + b <= 1), name="demo")
    code = ("import pickle, sys\n"
            "p = pickle.loads(sys.stdin.buffer.read())\n"
            "print(type(p).__module__, p.name, *p.mapping, p.to_cnf_dimacs().clauses == %r)"
            % p.to_cnf_dimacs().clauses)
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(p), capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode().split() == ["kelvane.modelling.problem", "demo", "a", "b", "c", "True"]
