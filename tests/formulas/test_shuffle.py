import random

import pytest

from kelvane.formulas import CNF, WCNF, VarManager
from kelvane.modelling import And, Bool, Not, Or, Problem

x, y, z = Bool("x"), Bool("y"), Bool("z")


# A plain transcription of the shuffling steps, on Python's random objects.
def ref_renumbering(n, mapping_list, polarity, rnd):
    if isinstance(mapping_list, (list, tuple)):
        renumbering = list(mapping_list)
    else:
        renumbering = list(range(1, n + 1))
        rnd.shuffle(renumbering)
    if polarity:
        for i in range(n):
            renumbering[i] *= rnd.choice([-1, 1]) if polarity is True else polarity[i]
    return renumbering


def ref_rewrite(clause, renumbering, literals, rnd):
    for i, lit in enumerate(clause):
        clause[i] = renumbering[abs(lit) - 1] * (-1 if lit < 0 else 1)
    if literals:
        rnd.shuffle(clause)


def ref_reorder(clauses, order, rnd):
    if isinstance(order, (list, tuple)):
        return [clauses[k] for k in order]
    rnd.shuffle(clauses)
    return clauses


def ref_cnf_shuffle(clauses, n, vars=True, order=True, literals=True, polarity=True, seed=None):
    rnd = random if seed is None else random.Random(seed)
    clauses = [list(c) for c in clauses]
    if vars:
        renumbering = ref_renumbering(n, vars, polarity, rnd)
        for clause in clauses:
            ref_rewrite(clause, renumbering, literals, rnd)
    if order:
        clauses = ref_reorder(clauses, order, rnd)
    return clauses


def ref_wcnf_shuffle(soft, hard, n, vars=True, soft_order=True, hard_order=True, literals=True, polarity=True,
                     seed=None):
    rnd = random if seed is None else random.Random(seed)
    soft = [(w, list(c)) for w, c in soft]
    hard = [list(c) for c in hard]
    if vars:
        renumbering = ref_renumbering(n, vars, polarity, rnd)
        for _, clause in soft:
            ref_rewrite(clause, renumbering, literals, rnd)
        for clause in hard:
            ref_rewrite(clause, renumbering, literals, rnd)
    if soft_order:
        soft = ref_reorder(soft, soft_order, rnd)
    if hard_order:
        hard = ref_reorder(hard, hard_order, rnd)
    return soft, hard


def random_clauses(seed, count=60, n=12):
    rng = random.Random(seed)
    return [[rng.choice((-1, 1)) * rng.randint(1, n) for _ in range(rng.randint(1, 4))] for _ in range(count)]


def make_cnf(clauses, n=None):
    cnf = CNF()
    cnf.add_clauses(clauses)
    if n:
        cnf.set_minimum_vars(n)
    return cnf


SEEDED = [
    {},
    {"polarity": False},
    {"literals": False},
    {"vars": False},
    {"clauses": False},
    {"vars": [12 - i for i in range(12)], "polarity": True},
    {"vars": list(range(1, 13)), "polarity": [(-1) ** i for i in range(12)]},
    {"clauses": list(range(59, -1, -1))},
    {"vars": tuple(range(12, 0, -1)), "polarity": False},
]


@pytest.mark.parametrize("seed", [0, 7, 123456789])
@pytest.mark.parametrize("kwargs", SEEDED)
def test_seeded_cnf_shuffle_follows_the_algorithm(seed, kwargs):
    kwargs = {k: list(v) if isinstance(v, list) else v for k, v in kwargs.items()}
    clauses = random_clauses(seed)
    cnf = make_cnf(clauses, 12)
    state = random.getstate()
    cnf.shuffle(seed=seed, **{k: list(v) if isinstance(v, list) else v for k, v in kwargs.items()})
    assert random.getstate() == state
    args = {"vars": kwargs.get("vars", True), "order": kwargs.get("clauses", True),
            "literals": kwargs.get("literals", True), "polarity": kwargs.get("polarity", True)}
    assert cnf.clauses == ref_cnf_shuffle(clauses, 12, seed=seed, **args)
    assert cnf.max_var() == 12


def test_unseeded_shuffle_draws_from_the_shared_generator():
    clauses = random_clauses(3)
    cnf = make_cnf(clauses, 12)
    random.seed(99)
    cnf.shuffle()
    after = random.random()
    random.seed(99)
    expected = ref_cnf_shuffle(clauses, 12)
    assert cnf.clauses == expected and random.random() == after


@pytest.mark.parametrize("kwargs", [
    {}, {"soft_clauses": False}, {"hard_clauses": [2, 0, 1]}, {"vars": False, "soft_clauses": [1, 0]},
    {"polarity": False, "literals": False},
])
def test_seeded_wcnf_shuffle_follows_the_algorithm(kwargs):
    wcnf = WCNF()
    hard = [[1, 2, -3], [-4, 5], [3]]
    soft = [(2, [-1, 4]), (0.5, [5, -2, 1])]
    wcnf.add_clauses(hard)
    for weight, clause in soft:
        wcnf.add_clause(clause, weight)
    wcnf.shuffle(seed=5, **kwargs)
    args = {"vars": kwargs.get("vars", True), "soft_order": kwargs.get("soft_clauses", True),
            "hard_order": kwargs.get("hard_clauses", True), "literals": kwargs.get("literals", True),
            "polarity": kwargs.get("polarity", True)}
    assert (wcnf.soft_clauses, wcnf.hard_clauses) == ref_wcnf_shuffle(soft, hard, 5, seed=5, **args)
    assert wcnf.sum_soft_weights() == 2.5 and wcnf.top_weight() == 3.5
    assert sorted(w for w, _ in wcnf.soft_clauses) == [0.5, 2]


def test_given_renumbering_and_polarities():
    cnf = make_cnf([[4, 2, 5], [4, 2], [4]])
    cnf.shuffle(vars=[5, 4, 3, 2, 1], polarity=False, literals=False, clauses=False)
    assert cnf.clauses == [[2, 4, 1], [2, 4], [2]]
    cnf = make_cnf([[4, -2, 5]])
    renumbering = [5, 4, 3, 2, 1]
    cnf.shuffle(vars=renumbering, polarity=[1, -1, 1, 1, -1], literals=False, clauses=False)
    assert cnf.clauses == [[2, 4, -1]] and renumbering == [5, -4, 3, 2, -1]


def test_given_clause_order_and_literal_order_kept_without_vars():
    cnf = make_cnf([[1], [2], [3, 1]])
    old = cnf.clauses
    cnf.shuffle(vars=False, clauses=[2, 0, 1], literals=True, polarity=[0])
    assert cnf.clauses == [[3, 1], [1], [2]] and old == [[1], [2], [3, 1]]


REFUSED = [
    ({"vars": [1, -2, 3]}, "Expected polarities to be described by the polarity parameter.\n"
                           "Variables in the vars list should all be positive"),
    ({"vars": [1, 2]}, "Expected list mapping variables and polarities to have length 3"),
    ({"polarity": []}, "Expected list mapping variables and polarities to have length 3"),
    ({"polarity": [1, 0, 1]}, "Expected polarities to be -1 or 1, found 0"),
    ({"vars": [1, 1, 3]}, "Expected the vars list to be a permutation of 1..3, found 1 twice"),
    ({"vars": [1, 2, 4]}, "Expected the vars list to be a permutation of 1..3, found 4"),
    ({"vars": [1, 2.0, 3]}, "Expected the vars list to be a permutation of 1..3, found 2.0"),
    ({"vars": [3, 2, 1], "polarity": [1, 1, 2]}, "Expected polarities to be -1 or 1, found 2"),
    ({"clauses": [3, 0, 1]}, "Unexpected shuffle index clause: 3"),
    ({"clauses": [-1, 0, 1]}, "Unexpected shuffle index clause: -1"),
    ({"clauses": [0, 1]}, "Expected list mapping clauses to index of size 3"),
    ({"clauses": [0, 0, 1]}, "Expected list mapping clauses to be a permutation of 0..2, found 0 twice"),
    ({"vars": [3, 2, 1], "clauses": [0, 0, 1]}, "Expected list mapping clauses to be a permutation of 0..2, "
                                                "found 0 twice"),
]


@pytest.mark.parametrize("kwargs, message", REFUSED)
def test_refused_shuffle_changes_nothing(kwargs, message):
    cnf = make_cnf([[1], [2, -3], [3, 1]])
    before = [list(c) for c in cnf.clauses]
    given = kwargs.get("vars")
    given_copy = list(given) if isinstance(given, list) else None
    with pytest.raises(ValueError) as info:
        cnf.shuffle(seed=1, **kwargs)
    assert str(info.value) == message
    assert cnf.clauses == before
    if given_copy is not None:
        assert given == given_copy


def test_wcnf_refusal_of_hard_order_keeps_soft_order():
    wcnf = WCNF()
    wcnf.add_clauses([[1], [2]])
    wcnf.add_clauses([[-1], [-2]], 1)
    with pytest.raises(ValueError):
        wcnf.shuffle(vars=False, soft_clauses=[1, 0], hard_clauses=[0, 0])
    assert wcnf.soft_clauses == [(1, [-1]), (1, [-2])] and wcnf.hard_clauses == [[1], [2]]
    wcnf.shuffle(vars=False, soft_clauses=[1, 0], hard_clauses=True, seed=2)
    assert wcnf.soft_clauses == [(1, [-2]), (1, [-1])] and sorted(wcnf.hard_clauses) == [[1], [2]]


def test_literals_written_directly_out_of_range_are_refused():
    cnf = make_cnf([[1, 2]])
    cnf.clauses.append([3])
    with pytest.raises(ValueError, match="Clause literal 3 is not a literal of the variables 1..2"):
        cnf.shuffle(seed=0)
    assert cnf.clauses == [[1, 2], [3]]
    cnf.clauses[1] = [0]
    with pytest.raises(ValueError):
        cnf.shuffle(seed=0)


def named_cnf(var_manager=None):
    cnf = CNF(var_manager)
    cnf.add_clause([x, Not(y)])
    cnf.add_clause([y, cnf.new_var()])
    return cnf


def manager_entries(vm):
    return dict(vm.mapping), dict(vm.inverse_mapping), vm.max_var()


@pytest.mark.parametrize("kwargs", [
    {},
    {"seed": 4},
    {"vars": [3, 1, 2], "polarity": False, "literals": False, "clauses": False},
    {"polarity": [-1, -1, 1], "seed": 1},
    {"vars": [2, 1, 3], "polarity": [1, -1, -1], "literals": False, "clauses": False},
])
def test_named_variables_keep_their_numbers(kwargs):
    cnf = named_cnf()
    before = manager_entries(cnf.var_manager)
    assert before == ({"x": 1, "y": 2}, {1: "x", 2: "y"}, 3)
    cnf.shuffle(**kwargs)
    assert manager_entries(cnf.var_manager) == before
    assert [cnf.var_manager.get_lit(v, insert=False) for v in (x, y)] == [1, 2]
    assert [str(lit) for lit in cnf.decode_dimacs([1, -2, 3])] == ["x", str(Not(y))]
    assert sorted(map(len, cnf.clauses)) == [2, 2]


def test_given_renumbering_and_flips_of_named_variables():
    cnf = named_cnf()
    vars = [2, 1, 3]
    cnf.shuffle(vars=vars, polarity=[1, -1, -1], literals=False, clauses=False)
    assert cnf.clauses == [[2, 1], [-1, -3]] and vars == [2, -1, -3]
    assert cnf.var_manager.mapping == {"x": 1, "y": 2}


def test_flipping_an_anonymous_variable_is_allowed():
    cnf = named_cnf()
    cnf.shuffle(vars=[1, 2, 3], polarity=[1, 1, -1], literals=False, clauses=False)
    assert cnf.clauses == [[1, -2], [2, -3]] and cnf.var_manager.mapping == {"x": 1, "y": 2}


def test_default_shuffle_of_a_translated_problem():
    cnf = Problem(And(Or(x, Not(y)), Or(y, z))).to_cnf_dimacs()
    before = manager_entries(cnf.var_manager)
    original = [list(clause) for clause in cnf.clauses]
    cnf.shuffle()
    cnf.shuffle(seed=0)
    assert manager_entries(cnf.var_manager) == before
    assert sorted(map(len, cnf.clauses)) == sorted(map(len, original))
    assert all(1 <= abs(lit) <= cnf.max_var() for clause in cnf.clauses for lit in clause)


def test_a_shared_manager_is_left_to_the_other_formulas():
    vm = VarManager()
    first, second = named_cnf(vm), CNF(vm)
    second.add_clause([x, Not(y)])
    assert [str(lit) for lit in second.decode_dimacs([1, -2])] == ["x", str(Not(y))]
    first.shuffle(vars=[2, 1, 3], polarity=True, seed=3)
    # the formula never shuffled still decodes and extends with the old numbers
    assert second.clauses == [[1, -2]]
    assert [str(lit) for lit in second.decode_dimacs([1, -2])] == ["x", str(Not(y))]
    third = CNF(vm)
    third.add_clause([Not(x), y, z])
    assert third.clauses == [[-1, 2, 4]] and vm.mapping == {"x": 1, "y": 2, "z": 4}
    WCNF(vm).shuffle(seed=2)
    assert manager_entries(vm) == ({"x": 1, "y": 2, "z": 4}, {1: "x", 2: "y", 4: "z"}, 4)


def test_defaults_keep_shape():
    clauses = random_clauses(11)
    cnf = make_cnf(clauses, 12)
    cnf.shuffle()
    assert sorted(map(len, cnf.clauses)) == sorted(map(len, clauses))
    assert all(1 <= abs(lit) <= 12 for c in cnf.clauses for lit in c)
    empty = CNF()
    empty.shuffle()
    empty.shuffle(vars=[], clauses=[])
    assert empty.clauses == [] and empty.max_var() == 0


def test_private_steps():
    cnf = make_cnf([[1, 2, 3]])
    rnd = cnf._gen_rnd(3)
    assert isinstance(rnd, random.Random) and cnf._gen_rnd(None) is random
    assert cnf._gen_shuffle_vars([3, 1, 2], False, rnd) == [3, 1, 2]
    clause = [1, -2]
    cnf._shuffle_vars(clause, [3, 1, 2], False, rnd)
    assert clause == [3, -1]
    assert cnf._shuffle_clauses([[1], [2]], [1, 0], rnd) == [[2], [1]]
    with pytest.raises(ValueError, match="permutation"):
        cnf._shuffle_clauses([[1], [2]], [1, 1], rnd)


def test_random_reorder_of_a_field_that_is_no_list_is_refused_first():
    cnf = make_cnf([[1, 2], [-1]])
    cnf.clauses = ([1, 2], [-1])
    with pytest.raises(TypeError, match="Expected the clauses to be a list"):
        cnf.shuffle(vars=[2, 1], polarity=False, seed=0)
    assert cnf.clauses == ([1, 2], [-1])


SHUFFLE_UNDER_A_LIMIT = r"""
import resource, sys
from kelvane.formulas import CNF, WCNF
resource.setrlimit(resource.RLIMIT_AS, (1 << 31, 1 << 31))  # 2 GiB: far below 64 bytes per variable
for make, add in [(CNF, lambda f: f.add_clause([-5 * 10**7])), (WCNF, lambda f: f.add_clause([5 * 10**7], 2))]:
    formula = make()
    add(formula)
    before = str(formula)
    for call in [lambda: formula.shuffle(seed=1), lambda: formula.shuffle(polarity=False, literals=False)]:
        try:
            call()
        except MemoryError as error:
            print(error)
        assert str(formula) == before
"""


def test_a_renumbering_that_cannot_be_held_is_refused_at_once():
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", SHUFFLE_UNDER_A_LIMIT], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 4
    for line in lines:
        assert line.startswith("Cannot shuffle the variables 1..50000000 of the formula: renumbering up to its "
                               "largest variable 50000000 takes about 3.0 GiB, more than the ")
        assert line.endswith(" of memory this process can still get")
