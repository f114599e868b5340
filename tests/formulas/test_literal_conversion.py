"""Modelling literals in the formula model, with stand-in classes (see conftest).

The same behaviours with the real modelling classes are in test_expression_literals.py.
"""
import pytest

from kelvane.formulas import CNF, CNFException, QCNF, VarManager, WCNF


@pytest.fixture
def xyz(modelling):
    return modelling.Bool("x"), modelling.Bool("y"), modelling.Bool("z")


def test_get_lit_numbers_and_negates(modelling, xyz):
    x, y, _ = xyz
    Not = modelling.Not
    vm = VarManager()
    vm.extend_vars(2)
    assert vm.get_lit(x) == 3 and vm.get_lit(Not(x)) == -3 and vm.get_lit(Not(Not(x))) == 3
    assert vm.get_lit(modelling.Bool("x")) == 3 and vm.max_var() == 3
    assert vm.mapping == {"x": 3} and vm.inverse_mapping == {3: "x"}
    for lit in (y, Not(y), Not(Not(y))):
        with pytest.raises(KeyError) as info:
            vm.get_lit(lit, insert=False)
        assert info.value.args == ("Literal y not found",)
    with pytest.raises(KeyError):
        vm.get_lit(y, None)
    assert vm.max_var() == 3 and "y" not in vm.mapping


@pytest.mark.parametrize("lit, text", [(2.0, "2.0"), ("s", "s"), (None, "None")])
def test_get_lit_refuses_other_kinds(modelling, lit, text):
    vm = VarManager()
    with pytest.raises(ValueError) as info:
        vm.get_lit(lit)
    assert str(info.value) == "Unexpected literal " + text
    with pytest.raises(ValueError) as info:
        vm.get_lit(modelling.Not(modelling.And(modelling.Bool("a"), modelling.Bool("b"))))
    assert str(info.value) == "Unexpected literal a & b"
    assert vm.max_var() == 0


def test_add_var_always_makes_a_new_variable(modelling, xyz):
    x, y, z = xyz
    vm = VarManager()
    assert [vm.add_var(v) for v in (x, y, z)] == [1, 2, 3]
    assert vm.inverse_mapping == {1: "x", 2: "y", 3: "z"} and vm.mapping == {"x": 1, "y": 2, "z": 3}
    assert vm.add_var(x) == 4 and vm.get_lit(x) == 4
    assert [b.name for b in vm.decode_dimacs([1, 4])] == ["x", "x"]
    with pytest.raises(TypeError, match="^Argument lit should be an Expression$"):
        vm.add_var(5)
    with pytest.raises(AttributeError):
        vm.add_var(modelling.Not(x))
    assert vm.max_var() == 4


def test_decode_dimacs(modelling, xyz):
    x, y, _ = xyz
    vm = VarManager()
    vm.add_var(x)
    vm.add_var(y)
    vm.new_var()
    decoded = vm.decode_dimacs([1, -2, 3, -4, 0])
    assert [type(d) for d in decoded] == [modelling.Bool, modelling.Not]
    assert decoded[0].name == "x" and decoded[1].operand.name == "y" and decoded[0] is not x
    assert vm.decode_dimacs([]) == []


def test_clauses_of_modelling_literals(modelling, xyz):
    x, y, _ = xyz
    Not = modelling.Not
    cnf = CNF()
    cnf.add_clause([x, Not(y)])
    cnf.add_clause([Not(x)])
    cnf.add_clause([y, Not(y), 4])
    assert cnf.clauses == [[1, -2], [-1], [2, -2, 4]] and cnf.max_var() == 4
    assert cnf.to_dimacs([modelling.Bool("w"), Not(x)]) == [5, -1] and cnf.max_var() == 5


def test_bulk_adding_numbers_like_one_by_one(modelling, xyz):
    x, y, z = xyz
    bulk, single = CNF(), CNF()
    clauses = [[x, 3], [5], [y, modelling.Not(x)], [z, 9, y]]
    bulk.add_clauses(clauses)
    for clause in clauses:
        single.add_clause(clause)
    assert bulk.clauses == single.clauses == [[1, 3], [5], [6, -1], [7, 9, 6]]
    assert bulk.var_manager.mapping == single.var_manager.mapping and bulk.max_var() == single.max_var() == 9


@pytest.mark.parametrize("clause, error", [
    (lambda m, x: [x, 0], CNFException),
    (lambda m, x: [x, "s"], ValueError),
    (lambda m, x: [m.Not(x), m.Bool("w"), 2.5], ValueError),
])
def test_refused_clause_registers_no_name(modelling, xyz, clause, error):
    cnf = CNF()
    cnf.add_clause([2])
    with pytest.raises(error):
        cnf.add_clause(clause(modelling, xyz[0]))
    with pytest.raises(error):
        cnf.add_clauses([[xyz[1]], clause(modelling, xyz[0])])
    assert cnf.var_manager.mapping == {} and cnf.max_var() == 2 and cnf.clauses == [[2]]


def test_wcnf_weighted_modelling_clauses(modelling, xyz):
    x, y, _ = xyz
    wcnf = WCNF()
    wcnf.add_clause([x, y])
    wcnf.add_clause([modelling.Not(x)], 3)
    assert wcnf.hard_clauses == [[1, 2]] and wcnf.soft_clauses == [(3, [-1])]
    with pytest.raises(Exception):
        wcnf.add_clause([modelling.Bool("w")], -2)
    assert "w" not in wcnf.var_manager.mapping and wcnf.max_var() == 2


def test_qcnf_numbers_bools_with_its_own_manager(modelling, xyz):
    x, y, _ = xyz
    qcnf = QCNF()
    assert qcnf.new_var() == 1
    qcnf.append_quant_set("a", [2])
    qcnf.add_clause([x, modelling.Not(y)])
    assert qcnf.clauses == [[3, -4]] and qcnf.max_var() == 4 and qcnf.free_vars == {1, 3, 4}
    assert qcnf.var_manager.mapping == {"x": 3, "y": 4}
    with pytest.raises(CNFException):
        qcnf.add_clause([modelling.Bool("w"), 0])
    assert qcnf.max_var() == 4 and "w" not in qcnf.var_manager.mapping
    vm = VarManager()
    vm.extend_vars(5)
    given = QCNF(var_manager=vm)
    given.add_clause([x])
    assert given.clauses == [[6]] and given.free_vars == {6} and vm.mapping == {"x": 6}
    assert [b.name for b in given.decode_dimacs([6])] == ["x"]


def test_names_keep_the_old_numbering_after_a_variable_shuffle(modelling, xyz):
    x, y, z = xyz
    cnf = CNF()
    cnf.add_clauses([[x, y], [modelling.Not(z)]])
    cnf.shuffle(vars=[2, 3, 1], polarity=False, literals=False, clauses=False)
    assert cnf.clauses == [[2, 3], [-1]]
    assert (cnf.var_manager.get_lit(x), cnf.var_manager.get_lit(z)) == (1, 3)
    assert [d.name for d in cnf.decode_dimacs([2, 3, 1])] == ["y", "z", "x"]
    cnf.shuffle(seed=8)
    assert [cnf.var_manager.get_lit(v, insert=False) for v in xyz] == [1, 2, 3] and cnf.max_var() == 3
    assert all(1 <= abs(lit) <= 3 for clause in cnf.clauses for lit in clause)


def test_manager_subclass_takes_the_step_by_step_path(modelling, xyz):
    x, y, _ = xyz
    seen = []

    class Traced(VarManager):
        def get_lit(self, lit, insert=True):
            seen.append(lit)
            return super().get_lit(lit, insert)

    cnf = CNF(var_manager=Traced())
    cnf.add_clause([x, modelling.Not(y), 7])
    assert cnf.clauses == [[1, -2, 7]] and cnf.max_var() == 7 and len(seen) == 4  # Not recurses to y
    assert cnf.var_manager.mapping == {"x": 1, "y": 2}
