"""Every clause list and soft pair the formulas hand out is seen by the cyclic collector, as
Python's own lists are: a cycle through one is freed."""
import copy
import gc
import weakref

import pytest

from kelvane.formulas import CNF, QCNF, WCNF
from kelvane.formulas.loaders import load_cnf, load_qcnf, load_wcnf
from kelvane.solvers.sat import Cadical

CNF_TEXT = "p cnf 3000000000 3\n1 -2 0\n2000000 -3 5000000 0\n3000000000 -1 0\n"
WCNF_TEXT = "p wcnf 3000000 4 10\n10 1 -2 0\n3 2000000 -3 0\n10 3000000 0\n2 -1 0\n"


class Holder:
    pass


def read_cnf(tmp_path):
    path = tmp_path / "f.cnf"
    path.write_text(CNF_TEXT)
    return load_cnf(str(path))


def read_wcnf(tmp_path, solver=None):
    path = tmp_path / "f.wcnf"
    path.write_text(WCNF_TEXT)
    return load_wcnf(str(path)) if solver is None else load_wcnf(str(path), solver)


def read_qcnf(tmp_path):
    path = tmp_path / "f.qdimacs"
    path.write_text("p cnf 3000000 2\ne 1 2 0\na 3000000 0\n1 -3000000 0\n2 3000000 0\n")
    return load_qcnf(str(path))


def shuffled(formula):
    formula.shuffle(seed=5)
    return formula


def added_cnf(_):
    f = CNF()
    f.add_clause([1, -2])
    f.add_clauses([[3000000, 4], [2**40, -5]])
    return f


def shuffled_cnf(_):
    f = CNF()
    f.add_clauses([[1, -2], [3000, 4], [-5]])
    return shuffled(f)


def shuffled_wcnf(_):
    f = WCNF()
    f.add_clauses([[1, -2], [3000, 4]])
    f.add_clause([-5, 2], weight=3)
    return shuffled(f)


def added_wcnf(_):
    f = WCNF()
    f.add_clause([1, 2])
    f.add_clause([-1, 2000000], weight=3)
    f.add_clause([-2], weight=2.5)
    f.add_clauses([[4, 5], [-4]], weight=7)
    return f


# Each maker gives a formula; each picker the clause lists of one field, with the soft pairs.
MAKERS = {
    "load_cnf": read_cnf,
    "load_wcnf": read_wcnf,
    "load_wcnf with a solver": lambda tmp_path: read_wcnf(tmp_path, Cadical()),
    "add_clause to a CNF": added_cnf,
    "add_clause to a WCNF": added_wcnf,
    "copy of a read CNF": lambda tmp_path: read_cnf(tmp_path).copy(),
    "copy of a built WCNF": lambda tmp_path: added_wcnf(tmp_path).copy(),
    "deepcopy of a read WCNF": lambda tmp_path: copy.deepcopy(read_wcnf(tmp_path)),
    "shuffled CNF": shuffled_cnf,
    "shuffled WCNF": shuffled_wcnf,
    "load_qcnf": read_qcnf,
}


def clause_lists(formula):
    if isinstance(formula, WCNF):
        return formula.hard_clauses + [clause for _, clause in formula.soft_clauses]
    if isinstance(formula, QCNF):
        return list(formula.clauses) + [level for _, level in formula.quants]
    return list(formula.clauses)


def soft_pairs(formula):
    return list(formula.soft_clauses) if isinstance(formula, WCNF) else []


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_every_list_and_pair_is_tracked(tmp_path, make):
    formula = make(tmp_path)
    lists = clause_lists(formula)
    assert lists
    for container in [formula.clauses if not isinstance(formula, WCNF) else formula.hard_clauses] + lists:
        assert gc.is_tracked(container), container
    for pair in soft_pairs(formula):
        assert gc.is_tracked(pair), pair


def _kept_alive(make_cycle):
    """Whether an object in a cycle that make_cycle builds survives a collection."""
    ref = make_cycle()
    gc.collect()
    return ref() is not None


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_a_cycle_through_a_clause_list_is_freed(tmp_path, make):
    def cycle():
        formula = make(tmp_path)
        clause = clause_lists(formula)[-1]
        holder = Holder()
        clause.append(holder)
        holder.back = clause
        return weakref.ref(holder)

    assert not _kept_alive(cycle)


@pytest.mark.parametrize("make", MAKERS.values(), ids=MAKERS.keys())
def test_a_clause_list_put_into_itself_is_freed(tmp_path, make):
    def cycle():
        formula = make(tmp_path)
        clause = clause_lists(formula)[0]
        clause.append(clause)
        holder = Holder()
        clause.append(holder)
        return weakref.ref(holder)

    assert not _kept_alive(cycle)


@pytest.mark.parametrize("make", [m for n, m in MAKERS.items() if "WCNF" in n or "wcnf" in n],
                         ids=[n for n in MAKERS if "WCNF" in n or "wcnf" in n])
def test_a_cycle_through_a_soft_pair_is_freed(tmp_path, make):
    def cycle():
        formula = make(tmp_path)
        pair = formula.soft_clauses[0]
        holder = Holder()
        holder.pair = pair
        pair[1].append(holder)  # pair -> clause -> holder -> pair
        return weakref.ref(holder)

    assert not _kept_alive(cycle)


def test_a_cycle_through_the_outer_list_is_freed(tmp_path):
    def cycle():
        formula = read_cnf(tmp_path)
        holder = Holder()
        holder.clauses = formula.clauses
        formula.clauses.append([holder])
        formula.clauses[0].append(formula.clauses)
        del formula
        return weakref.ref(holder)

    assert not _kept_alive(cycle)
