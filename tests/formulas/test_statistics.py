import pytest

from kelvane.formulas import CNF, CNFException


def make(clauses, extra=0):
    cnf = CNF()
    cnf.add_clauses(clauses)
    cnf.extend_vars(extra)
    return cnf


@pytest.mark.parametrize("clauses, extra, expected", [
    ([], 0, {"n_vars": 0, "max_var": 0, "n_clauses": 0, "clauses_by_size": [], "frequency": [], "n_lits": 0}),
    ([], 4, {"n_vars": 0, "max_var": 4, "n_clauses": 0, "clauses_by_size": [], "frequency": [], "n_lits": 0}),
    ([[2, 3, 8], [10, 3, 1]], 0,
     {"n_vars": 5, "max_var": 10, "n_clauses": 2, "clauses_by_size": [(3, 2)],
      "frequency": [(1, 1, 0), (2, 1, 0), (3, 2, 0), (8, 1, 0), (10, 1, 0)], "n_lits": 6}),
    ([[1, -2], [-1, -2, 3], [2]], 0,
     {"n_vars": 3, "max_var": 3, "n_clauses": 3, "clauses_by_size": [(1, 1), (2, 1), (3, 1)],
      "frequency": [(1, 1, 1), (2, 1, 2), (3, 1, 0)], "n_lits": 6}),
    ([[1, 1, -1]], 0,
     {"n_vars": 1, "max_var": 1, "n_clauses": 1, "clauses_by_size": [(3, 1)], "frequency": [(1, 2, 1)], "n_lits": 3}),
    ([[5, -(10**9)]], 0,
     {"n_vars": 2, "max_var": 10**9, "n_clauses": 1, "clauses_by_size": [(2, 1)],
      "frequency": [(5, 1, 0), (10**9, 0, 1)], "n_lits": 2}),
])
def test_statistics(clauses, extra, expected):
    stats = make(clauses, extra).statistics()
    assert stats == expected
    assert list(stats) == ["n_vars", "max_var", "n_clauses", "clauses_by_size", "frequency", "n_lits"]


def test_statistics_are_new_objects():
    cnf = make([[1, 2]])
    stats = cnf.statistics()
    stats["frequency"].append((9, 9, 9))
    assert cnf.statistics()["frequency"] == [(1, 1, 0), (2, 1, 0)] and cnf.clauses == [[1, 2]]


def test_literal_beyond_max_var_written_directly():
    cnf = make([[1]])
    cnf.clauses.append([2])
    with pytest.raises(AssertionError):
        cnf.statistics()
    cnf.clauses[1] = [0]
    with pytest.raises(CNFException, match="^Clause cannot contain variable 0.$"):
        cnf.statistics()


def test_num_literals_helper():
    assert CNF()._get_num_literals([(1, 2, 3), (4, 0, 1)]) == 6
    with pytest.raises(ValueError):
        CNF()._get_num_literals([(1, 2)])
