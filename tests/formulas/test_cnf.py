import enum
import types

import pytest

from kelvane.formulas import CNF, CNFException, VarManager
from kelvane.formulas.absformula import AbsFormula


class Color(enum.IntEnum):
    RED = 3


def test_new_cnf_is_empty():
    cnf = CNF()
    assert cnf.clauses == [] and cnf.num_clauses() == 0 and cnf.max_var() == 0
    assert cnf.satisfied([]) is True
    assert CNF.ftype == "cnf"
    assert not hasattr(cnf, "cost")


def test_clauses_are_stored_as_new_lists_in_caller_order():
    cnf = CNF()
    first = [4, 2, 5]
    cnf.add_clause(first)
    assert cnf.clauses == [[4, 2, 5]] and cnf.max_var() == 5
    cnf.add_clause([-3, -3, 3])
    assert cnf.clauses[1] == [-3, -3, 3] and cnf.max_var() == 5
    first.append(3)
    assert cnf.clauses[0] == [4, 2, 5]


@pytest.mark.parametrize("clause, stored", [
    ((1, -2), [1, -2]),
    ((x for x in [3, 1]), [3, 1]),
    ([Color.RED, -1], [3, -1]),
    ([2**70, -1], [2**70, -1]),
])
def test_any_iterable_of_int_literals_is_stored_as_exact_ints(clause, stored):
    cnf = CNF()
    cnf.add_clause(clause)
    assert cnf.clauses == [stored]
    assert all(type(lit) is int for lit in cnf.clauses[0])
    assert cnf.max_var() == max(abs(lit) for lit in stored)


@pytest.mark.parametrize("clause, message", [
    ([], "Clause without literals."),
    ((), "Clause without literals."),
    (None, "Clause without literals."),
    ((x for x in []), "Clause without literals."),
    ([1, 0, 7], "Clause cannot contain variable 0."),
])
def test_malformed_clause_is_refused_and_changes_nothing(clause, message):
    cnf = CNF()
    cnf.add_clause([2])
    with pytest.raises(CNFException, match=f"^{message}$"):
        cnf.add_clause(clause)
    assert cnf.clauses == [[2]] and cnf.max_var() == 2


def test_add_clauses_is_all_or_nothing(modelling):
    cnf = CNF()
    with pytest.raises(CNFException, match="^Clause without literals.$"):
        cnf.add_clauses([[1], [], [2]])
    assert cnf.clauses == [] and cnf.max_var() == 0
    with pytest.raises(ValueError, match="^Unexpected literal x$"):
        cnf.add_clauses([[1], [2, "x"]])
    assert cnf.clauses == [] and cnf.max_var() == 0


def test_add_clauses_takes_generators_and_its_own_clause_list():
    cnf = CNF()
    cnf.add_clauses([i, -(i + 1)] for i in range(1, 4))
    assert cnf.clauses == [[1, -2], [2, -3], [3, -4]] and cnf.max_var() == 4
    cnf.add_clauses(cnf.clauses)
    assert cnf.num_clauses() == 6 and cnf.clauses[3] == [1, -2]
    assert cnf.clauses[3] is not cnf.clauses[0]


SATISFIED = [
    ([-1, 2, 3], False),
    ([-1, -2, 3], True),
    ([1], None),
    ([1, 2], False),
    ({-1, -2, 3}, True),
    ([1, -1, 2, -3], False),   # a literal and its negation: not a model
    ([-1, -2, 3, 2, -2], False),
]


@pytest.mark.parametrize("model, expected", SATISFIED)
def test_satisfied_is_three_valued(model, expected):
    cnf = CNF()
    cnf.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    assert cnf.satisfied(model) is expected


VERIFY = [
    ([], [5], True),
    ([[1, 2]], [-1, -2], False),
    ([[1, 2]], [-1], None),
    ([[1, 2], [3]], [-1, -2], False),
    ([[1], [2]], [1], None),
    ([[]], [1], False),
    ([], [1, -1], False),
    ([[1]], [1, -1], False),
    ([[1, 2]], ["a", 1], True),      # non-int model entries go the general way
    ([[1, 2]], ["a", 1, -1], False),
    ([[0, 1]], [0, -1], True),       # 0 is never a contradiction
    ([[0, 1]], [-1], None),
    ([[0]], [0], True),
    ([[10**30]], [10**30], True),
]


@pytest.mark.parametrize("clauses, model, expected", VERIFY)
def test_verify(clauses, model, expected):
    assert AbsFormula._verify(clauses, model) is expected


@pytest.mark.parametrize("clause, model, expected", [([1, 2], [2], True), ([1, 2], [-1, -2], False),
                                                     ([1, 2], [-1], None), ([1], [1, -1], True)])
def test_verify_clause_is_a_plain_function(clause, model, expected):
    assert AbsFormula._verify_clause(clause, model) is expected


def test_copy_shares_nothing_and_is_always_cnf():
    class Mine(CNF):
        pass

    src = Mine()
    src.add_clauses([[1, -2], [3]])
    src.add_comment("hello")
    src.var_manager.mapping["x"] = 1
    manager = src.var_manager
    dup = src.copy()
    assert type(dup) is CNF
    assert dup.clauses == src.clauses and all(a is not b for a, b in zip(dup.clauses, src.clauses))
    assert dup.header() == ["hello"] and dup.max_var() == 3
    assert dup.var_manager is not manager and src.var_manager is manager
    assert dup.var_manager.mapping == {"x": 1} and dup.var_manager.mapping is not manager.mapping
    dup.add_clause([7])
    dup.clauses[0].append(9)
    assert src.clauses == [[1, -2], [3]] and src.max_var() == 3


def test_shared_manager_numbers_jointly():
    vm = VarManager()
    a, b = CNF(var_manager=vm), CNF(vm)
    a.new_var()
    b.add_clause([5])
    assert a.max_var() == b.max_var() == 5 and a.var_manager is vm
    assert CNF().max_var() == 0


def test_constructor_takes_only_var_manager():
    with pytest.raises(TypeError):
        CNF(manager=VarManager())
    with pytest.raises(TypeError):
        CNF(VarManager(), 3)


def test_abstract_formula_cannot_be_made():
    with pytest.raises(TypeError):
        AbsFormula()

    class Half(AbsFormula):
        pass

    with pytest.raises(TypeError):
        Half()


def test_to_dimacs_converts_without_extending():
    cnf = CNF()
    with pytest.raises(CNFException, match="^Clause without literals.$"):
        cnf.to_dimacs([])
    assert cnf.to_dimacs([1, -2]) == [1, -2]
    assert cnf.max_var() == 0 and cnf.clauses == []


def test_extend_vars_literals_checks_before_extending():
    cnf = CNF()
    cnf.extend_vars(2)
    cnf._extend_vars_literals([3, -7])
    assert cnf.max_var() == 7
    with pytest.raises(CNFException, match="^Clause cannot contain variable 0.$"):
        cnf._extend_vars_literals([9, 0])
    assert cnf.max_var() == 7


@pytest.mark.parametrize("comment, message", [
    ([], "String of list of strings is expected. No method to add '[]' comment of type <class 'list'>."),
    (("a",), "String of list of strings is expected. No method to add '('a',)' comment of type <class 'tuple'>."),
    (5, "String of list of strings is expected. No method to add '5' comment of type <class 'int'>."),
    (["a", 1], "All comments must be of type string."),
])
def test_add_comment_refuses_other_types_whole(comment, message):
    cnf = CNF()
    cnf.add_comment("kept")
    with pytest.raises(CNFException) as info:
        cnf.add_comment(comment)
    assert str(info.value) == message
    assert cnf.header() == ["kept"]


def test_add_comment_and_header_copy():
    cnf = CNF()
    cnf.add_comment("one")
    cnf.add_comment(["two", "three"])
    header = cnf.header()
    assert header == ["one", "two", "three"]
    header.append("four")
    assert cnf.header() == ["one", "two", "three"]


def test_check_literals_and_clauses():
    cnf = CNF()
    cnf.extend_vars(3)
    with pytest.raises(CNFException, match="^Clauses must be a list of clauses.$"):
        cnf._check_clauses([])
    with pytest.raises(CNFException, match=r"^Clause contains variable 4, not defined by new_var\(\)$"):
        cnf._check_literals([4])
    with pytest.raises(CNFException, match="^Clause cannot contain variable 0.$"):
        cnf._check_clauses([[1], [0]])
    assert cnf._check_clauses([[1, -3]]) is None and cnf.max_var() == 3


def test_subclass_hooks_are_called():
    calls = []

    class Logged(CNF):
        def _add_clause(self, clause):
            calls.append(list(clause))
            super()._add_clause(clause)

        def set_minimum_vars(self, minimum):
            calls.append(minimum)
            super().set_minimum_vars(minimum)

    cnf = Logged()
    cnf.add_clauses([[2, -5]])
    assert calls == [2, 5, [2, -5]] and cnf.clauses == [[2, -5]] and cnf.max_var() == 5


def test_method_arguments_bind_like_python():
    cnf = CNF()
    cnf.add_clause(clause=[1])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'clause'"):
        cnf.add_clause()
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        cnf.add_clause([1], x=2)
    assert isinstance(CNF.add_clause.__get__(cnf), types.MethodType)
