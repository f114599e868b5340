"""Modelling Bool and Not literals of the modelling package in the formula model.

These need the modelling package; they fail where it is not built yet.
"""
import importlib

import pytest

from kelvane.formulas import CNF, CNFException, QCNF, VarManager, WCNF


@pytest.fixture
def m():
    return importlib.import_module("kelvane.modelling")


def test_bools_and_negations_get_variables(m):
    x, y = m.Bool("x"), m.Bool("y")
    cnf = CNF()
    cnf.add_clause([x, m.Not(y)])
    cnf.add_clause([~x])
    assert cnf.clauses == [[1, -2], [-1]] and cnf.max_var() == 2
    vm = cnf.var_manager
    assert vm.get_lit(m.Not(m.Not(x))) == 1 and vm.get_lit(m.Bool("y")) == 2
    with pytest.raises(KeyError) as info:
        vm.get_lit(~m.Bool("z"), insert=False)
    assert info.value.args == ("Literal z not found",)


def test_unexpected_literals(m):
    vm = VarManager()
    for lit in (2.0, "s", m.And(m.Bool("a"), m.Bool("b"))):
        with pytest.raises(ValueError) as info:
            vm.get_lit(lit)
        assert str(info.value) == "Unexpected literal " + format(lit, "")
    with pytest.raises(TypeError, match="^Argument lit should be an Expression$"):
        vm.add_var(5)
    assert vm.max_var() == 0


def test_add_var_and_decode(m):
    x, y, z = m.Bool("x"), m.Bool("y"), m.Bool("z")
    vm = VarManager()
    assert [vm.add_var(v) for v in (x, y, z)] == [1, 2, 3]
    vm.new_var()
    decoded = vm.decode_dimacs([1, -2, 4, -5])
    assert len(decoded) == 2 and isinstance(decoded[0], m.Bool) and decoded[0].name == "x"
    assert isinstance(decoded[1], m.Not) and decoded[1].operand.name == "y"


def test_refused_clause_registers_nothing(m):
    cnf = CNF()
    with pytest.raises(CNFException):
        cnf.add_clause([m.Bool("x"), 0])
    with pytest.raises(ValueError):
        cnf.add_clauses([[m.Bool("y")], [m.Bool("z"), 1.5]])
    assert cnf.var_manager.mapping == {} and cnf.max_var() == 0


def test_qcnf_bools_never_take_quantified_or_given_ids(m):
    qcnf = QCNF()
    qcnf.new_var()
    qcnf.append_quant_set("a", [2])
    qcnf.add_clause([m.Bool("x"), ~m.Bool("y")])
    assert qcnf.clauses == [[3, -4]] and qcnf.max_var() == 4 and {3, 4} <= qcnf.free_vars
    vm = VarManager()
    vm.extend_vars(5)
    given = QCNF(var_manager=vm)
    given.add_clause([m.Bool("x")])
    assert given.clauses == [[6]] and vm.max_var() == 6


def test_names_keep_their_numbers_after_a_shuffle_and_wcnf_takes_bools(m):
    x, y = m.Bool("x"), m.Bool("y")
    cnf = CNF()
    cnf.add_clause([x, ~y])
    cnf.shuffle(vars=[2, 1], polarity=False, literals=False, clauses=False)
    assert cnf.clauses == [[2, -1]] and cnf.var_manager.get_lit(x) == 1
    assert [d.name for d in cnf.decode_dimacs([2])] == ["y"]
    cnf.shuffle(seed=1)
    assert cnf.var_manager.mapping == {"x": 1, "y": 2} and cnf.max_var() == 2
    wcnf = WCNF()
    wcnf.add_clause([~x], 2)
    assert wcnf.soft_clauses == [(2, [-1])]
