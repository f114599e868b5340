"""LinearMaxSat against brute force on small random formulas, with and without variables that
the solver does not decide, with the hard clauses in the formula or loaded into the solver only,
beside the caller's own variables and assumptions (also as numpy integers), and on an oracle with
no more than add_clause, add_clauses, solve and model: the optimum, the status line, and a model of
the problem's own variables that satisfies the hard clauses."""
import contextlib
import io
import itertools
import random
import signal

import numpy as np
import pytest

from kelvane.applications.linear import LinearMaxSat
from kelvane.formulas import WCNF
from kelvane.formulas.loaders import load_wcnf
from kelvane.solvers.sat import Cadical, Glucose41

from .conftest import feasible

FORMULAS = 300


def random_problem(seed):
    """Clauses of a small random WCNF, and a seeded choice of variables not to decide: negative
    literals among them, and some past the problem's variables (where blocking variables lie)."""
    rng = random.Random(seed)
    num_vars = rng.randint(1, 7)
    lit = lambda: rng.choice((-1, 1)) * rng.randint(1, num_vars)  # noqa: E731
    hard = [[lit() for _ in range(rng.randint(1, 3))] for _ in range(rng.randint(0, 8))]
    soft = [(rng.randint(1, 6), [lit() for _ in range(rng.randint(1, 3))]) for _ in range(rng.randint(1, 8))]
    not_decide = sorted({rng.choice((-1, 1)) * rng.randint(1, num_vars + 2) for _ in range(rng.randint(1, num_vars))})
    return num_vars, hard, soft, not_decide


def build(num_vars, hard, soft):
    formula = WCNF()
    formula.add_clauses(hard)
    for weight, clause in soft:
        formula.add_clause(clause, weight=weight)
    formula.extend_vars(num_vars - formula.max_var())
    return formula


def brute_force(num_vars, hard, soft):
    """The least cost over every assignment that satisfies the hard clauses; None if none does."""
    best = None
    for values in itertools.product((False, True), repeat=num_vars):
        true = lambda literal: values[abs(literal) - 1] == (literal > 0)  # noqa: E731
        if all(any(true(literal) for literal in clause) for clause in hard):
            cost = sum(weight for weight, clause in soft if not any(true(literal) for literal in clause))
            best = cost if best is None else min(best, cost)
    return best


class WithoutCore:
    """A solver that names no core: the search backtracks over its own choices in order."""

    def __init__(self, solver):
        self._solver = solver

    def core(self):
        raise NotImplementedError("no core here")

    def __getattr__(self, name):
        return getattr(self._solver, name)


SOLVERS = {
    "Glucose41": Glucose41,
    "Cadical": Cadical,
    "Glucose41 without core()": lambda: WithoutCore(Glucose41()),
}


@pytest.fixture(scope="module")
def problems():
    made = [random_problem(seed) for seed in range(FORMULAS)]
    return [(problem, brute_force(*problem[:3])) for problem in made]


@pytest.fixture
def time_bound():
    """A search that hangs fails the test after two minutes (the solvers poll Python's signals)."""
    def expire(signum, frame):
        raise TimeoutError("the searches did not end within 120 s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, 120)
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def quiet_solve(msat, **solve_args):
    """(cost, printed lines, model) of a search run with its output captured."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        cost = msat.solve(**solve_args)
    return cost, out.getvalue().splitlines(), msat.get_model()


def reports_optimum(lines, cost, model, num_vars, optimum, with_hard_clauses, formula):
    """Whether the search reported `optimum` with a model of every variable that satisfies the
    hard clauses of `with_hard_clauses` and costs `optimum` in `formula`."""
    return (lines == ["s OPTIMUM FOUND", "o {}".format(optimum)] and cost == optimum
            and [abs(literal) for literal in model] == list(range(1, num_vars + 1))
            and feasible(with_hard_clauses, model) and formula.cost(model) == optimum)


def reports_answer(lines, cost, model, num_vars, optimum, with_hard_clauses, formula):
    """As reports_optimum; for an optimum of None, whether the search reported UNSATISFIABLE
    with no model."""
    if optimum is None:
        return lines == ["s UNSATISFIABLE", "o None"] and cost is None and model == []
    return reports_optimum(lines, cost, model, num_vars, optimum, with_hard_clauses, formula)


def disagreements(problems, make_search):
    """(seed, optimum, cost, lines, model) of each problem whose search, made by
    make_search(formula, not_decide_vars), does not report its optimum."""
    wrong = []
    for seed, ((num_vars, hard, soft, not_decide_vars), optimum) in enumerate(problems):
        formula = build(num_vars, hard, soft)
        cost, lines, model = quiet_solve(make_search(formula, not_decide_vars))
        if not reports_answer(lines, cost, model, num_vars, optimum, formula, formula):
            wrong.append((seed, optimum, cost, lines, model))
    return wrong


@pytest.mark.usefixtures("time_bound")
@pytest.mark.parametrize("solver_name", list(SOLVERS))
@pytest.mark.parametrize("not_decide, decide_card_vars", [(False, True), (True, True), (False, False), (True, False)],
                         ids=["all decided", "not_decide_vars", "decide_card_vars=False", "both"])
def test_search_agrees_with_brute_force(problems, solver_name, not_decide, decide_card_vars):
    wrong = disagreements(problems, lambda formula, not_decide_vars: LinearMaxSat(
        formula, SOLVERS[solver_name](), not_decide_vars=not_decide_vars if not_decide else [],
        decide_card_vars=decide_card_vars, verbose=False))
    assert not wrong, "seed, optimum, cost, lines, model: {}".format(wrong[:5])


# Weights that the default incremental encoding refuses to bound, drawn for the soft clauses of
# one problem (count of them, a seeded random source); each table's sum stays at most 2**63 - 1.
HUGE_WEIGHTS = {
    "near 2**56": lambda rng, count: [rng.randint(2**55, 2**57) for _ in range(count)],
    "near 2**60": lambda rng, count: [rng.randint(2**59, 2**60 - 1) for _ in range(count)],
    "up to a sum of 2**63 - 1": lambda rng, count: [rng.randint(1, (2**63 - 1) // count) for _ in range(count)],
    "equal but for the lowest bits": lambda rng, count: [(2**63 - 1) // count - rng.randint(0, 7)
                                                         for _ in range(count)],
    "one of 2**62 among small ones": lambda rng, count: [2**62] + [rng.randint(1, 6) for _ in range(count - 1)],
}


@pytest.fixture(scope="module")
def problems_with_huge_weights(problems):
    """The first 100 problems with the weights of each table, and their optima."""
    made = {}
    for name, draw in HUGE_WEIGHTS.items():
        made[name] = []
        for seed, ((num_vars, hard, soft, not_decide_vars), _) in enumerate(problems[:100]):
            weights = draw(random.Random(seed), len(soft))
            heavy = [(weight, clause) for weight, (_, clause) in zip(weights, soft)]
            made[name].append(((num_vars, hard, heavy, not_decide_vars), brute_force(num_vars, hard, heavy)))
    return made


@pytest.mark.usefixtures("time_bound")
@pytest.mark.parametrize("solver_class", [Glucose41, Cadical], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("decide_card_vars", [True, False], ids=["card vars decided", "decide_card_vars=False"])
@pytest.mark.parametrize("weights", list(HUGE_WEIGHTS))
def test_huge_weights_agree_with_brute_force(problems_with_huge_weights, solver_class, decide_card_vars, weights):
    wrong = disagreements(problems_with_huge_weights[weights], lambda formula, not_decide_vars: LinearMaxSat(
        formula, solver_class(), decide_card_vars=decide_card_vars, verbose=False))
    assert not wrong, "seed, optimum, cost, lines, model: {}".format(wrong[:5])


def write_wcnf(path, num_vars, hard, soft):
    formula = build(num_vars, hard, soft)
    formula.write_dimacs_file(str(path))
    return path


# Which of the problem's variables the solver is kept from deciding, by what the search is told.
OPEN_PROBLEM_VARIABLES = {
    "none": lambda num_vars, not_decide_vars: [],
    "some": lambda num_vars, not_decide_vars: not_decide_vars,
    "all": lambda num_vars, not_decide_vars: list(range(1, num_vars + 1)),
}


@pytest.mark.usefixtures("time_bound")
@pytest.mark.parametrize("solver_class", [Glucose41, Cadical], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("decide_card_vars", [True, False], ids=["card vars decided", "decide_card_vars=False"])
@pytest.mark.parametrize("open_vars", list(OPEN_PROBLEM_VARIABLES), ids=lambda name: "open problem vars: " + name)
def test_hard_clauses_in_the_solver_agree_with_brute_force(tmp_path, problems, solver_class, decide_card_vars,
                                                           open_vars):
    """As the command line loads a file: the solver holds the hard clauses, the formula only the
    soft ones, so only the solver can tell whether a model of an answer of None is one."""
    wrong = []
    for seed, ((num_vars, hard, soft, not_decide_vars), optimum) in enumerate(problems):
        path = write_wcnf(tmp_path / "{}.wcnf".format(seed), num_vars, hard, soft)
        solver = solver_class()
        formula = load_wcnf(str(path), solver)
        assert formula.hard_clauses == []
        msat = LinearMaxSat(formula, solver, not_decide_vars=OPEN_PROBLEM_VARIABLES[open_vars](num_vars,
                                                                                               not_decide_vars),
                            decide_card_vars=decide_card_vars, verbose=False)
        cost, lines, model = quiet_solve(msat)
        if optimum is None:
            good = lines == ["s UNSATISFIABLE", "o None"] and cost is None
        else:
            good = reports_optimum(lines, cost, model, num_vars, optimum, build(num_vars, hard, soft), formula)
        if not good:
            wrong.append((seed, optimum, cost, lines, model))
    assert not wrong, "seed, optimum, cost, lines, model: {}".format(wrong[:5])


def callers_variables(seed, num_vars):
    """Clauses of the caller's own, over 1 to 3 variables above the problem's and linked to the
    problem's, and assumptions on distinct variables: some of the caller's, some of the problem's,
    some that nothing else names (they may lie where the search's own variables would)."""
    rng = random.Random(-1 - seed)
    top = num_vars + rng.randint(1, 3)
    lit = lambda: rng.choice((-1, 1)) * rng.randint(1, top)  # noqa: E731
    own = [[rng.choice((-1, 1)) * rng.randint(num_vars + 1, top)] + [lit() for _ in range(rng.randint(0, 2))]
           for _ in range(rng.randint(1, 4))]
    chosen = rng.sample(range(1, top + 7), rng.randint(1, 4))
    return top, own, [rng.choice((-1, 1)) * variable for variable in chosen]


@pytest.fixture(scope="module")
def problems_with_callers_variables(problems):
    made = []
    for seed, ((num_vars, hard, soft, _), _) in enumerate(problems):
        top, own, assumptions = callers_variables(seed, num_vars)
        forced = [[literal] for literal in assumptions if abs(literal) <= top]
        made.append((num_vars, hard, soft, own, assumptions, brute_force(top, hard + own + forced, soft)))
    return made


@pytest.mark.usefixtures("time_bound")
@pytest.mark.parametrize("solver_class", [Glucose41, Cadical], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("hard_in_solver", [False, True], ids=["hard clauses in the formula", "loaded into the solver"])
@pytest.mark.parametrize("decide_card_vars", [True, False], ids=["card vars decided", "decide_card_vars=False"])
def test_callers_own_variables_and_assumptions_agree_with_brute_force(tmp_path, problems_with_callers_variables,
                                                                     solver_class, hard_in_solver, decide_card_vars):
    """The caller's solver holds clauses over variables above the formula's, and the assumptions
    name variables the formula does not: the search's own variables must stay clear of them all."""
    wrong = []
    for seed, (num_vars, hard, soft, own, assumptions, optimum) in enumerate(problems_with_callers_variables):
        solver = solver_class()
        if hard_in_solver:
            formula = load_wcnf(str(write_wcnf(tmp_path / "{}.wcnf".format(seed), num_vars, hard, soft)), solver)
        else:
            formula = build(num_vars, hard, soft)
        solver.add_clauses(own)
        msat = LinearMaxSat(formula, solver, decide_card_vars=decide_card_vars, verbose=False)
        cost, lines, model = quiet_solve(msat, assumptions=assumptions)
        if not reports_answer(lines, cost, model, num_vars, optimum, build(num_vars, hard, soft), formula):
            wrong.append((seed, optimum, cost, lines, model))
    assert not wrong, "seed, optimum, cost, lines, model: {}".format(wrong[:5])


# Containers the solvers take, each holding numpy integers or giving them up once.
NUMPY_ASSUMPTIONS = {
    "numpy array": lambda literals: np.array(literals, dtype=np.int64),
    "list of numpy ints": lambda literals: [np.int32(literal) for literal in literals],
    "generator of numpy ints": lambda literals: (np.int64(literal) for literal in literals),
}


@pytest.mark.usefixtures("time_bound")
@pytest.mark.parametrize("solver_class", [Glucose41, Cadical], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("kind", list(NUMPY_ASSUMPTIONS))
def test_numpy_assumptions_and_not_decide_vars_agree_with_brute_force(problems, problems_with_callers_variables,
                                                                      solver_class, kind):
    """The caller's own variables and assumptions of the test above, given as numpy integers, with
    not_decide_vars as a numpy array: the search must see them as it sees plain ints."""
    wrong = []
    for seed, (num_vars, hard, soft, own, assumptions, optimum) in enumerate(problems_with_callers_variables):
        not_decide_vars = problems[seed][0][3]
        formula = build(num_vars, hard, soft)
        solver = solver_class()
        solver.add_clauses(own)
        msat = LinearMaxSat(formula, solver, not_decide_vars=np.array(not_decide_vars), decide_card_vars=seed % 2 == 0,
                            verbose=False)
        cost, lines, model = quiet_solve(msat, assumptions=NUMPY_ASSUMPTIONS[kind](assumptions))
        if not reports_answer(lines, cost, model, num_vars, optimum, build(num_vars, hard, soft), formula):
            wrong.append((seed, optimum, cost, lines, model))
    assert not wrong, "seed, optimum, cost, lines, model: {}".format(wrong[:5])


class BareOracle:
    """A minimal oracle over a real solver: add_clause, add_clauses, solve and model, nothing else."""

    def __init__(self, solver, max_var_none):
        self._solver = solver
        if max_var_none:
            self.max_var = lambda: None

    def add_clause(self, clause):
        self._solver.add_clause(clause)

    def add_clauses(self, clauses):
        self._solver.add_clauses(clauses)

    def solve(self, assumptions):
        return self._solver.solve(assumptions)

    def model(self):
        return self._solver.model()


@pytest.mark.usefixtures("time_bound")
@pytest.mark.parametrize("solver_class", [Glucose41, Cadical], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("max_var_none", [False, True], ids=["no max_var()", "max_var() None"])
def test_a_minimal_oracle_agrees_with_brute_force(problems, solver_class, max_var_none):
    """The search cannot reserve the problem's variables in such an oracle: every model that stops
    short of them must be completed, never misread."""
    wrong = disagreements(problems, lambda formula, _: LinearMaxSat(
        formula, BareOracle(solver_class(), max_var_none), verbose=False))
    assert not wrong, "seed, optimum, cost, lines, model: {}".format(wrong[:5])


def build_with_weight_0(num_vars, hard, soft):
    """As build, with each soft clause of weight 0 put into soft_clauses itself: add_clause
    stores a clause of weight 0 as a hard one."""
    formula = build(num_vars, hard, [(weight, clause) for weight, clause in soft if weight != 0])
    formula.soft_clauses[:] = [(weight, list(clause)) for weight, clause in soft]
    return formula


# Formulas with soft clauses of weight 0 (num_vars, hard, soft): such a clause costs nothing and
# constrains nothing, whatever it shares with the rest. The first three are
# built through add_clause below as well, where the weight 0 makes a clause hard.
ZERO_WEIGHT_CASES = {
    "a unit of 0 against a unit of 5": (1, [], [(5, [1]), (0, [-1])]),
    "complementary units of 0": (1, [], [(0, [1]), (0, [-1])]),
    "a unit of 0 that the hard clauses falsify": (2, [[-2]], [(0, [2])]),
    "a wide clause of 0 over variables nothing else names": (4, [[-1]], [(2, [1]), (0, [3, 4])]),
    "the hard clauses falsify clauses of 0 and keep one of 3": (3, [[-1], [-2, 3], [2]], [(0, [1]), (0, [-3, 1]),
                                                                                        (3, [-3]), (0, [-2, -3])]),
    "clauses of 0 repeating one of weight 1": (2, [[-1, -2]], [(1, [1]), (0, [1]), (1, [2]), (0, [1, 2])]),
    "hard clauses that no assignment meets": (2, [[1], [-1, 2], [-2]], [(0, [1]), (0, [2, 1])]),
}


def zero_weight_problems():
    """The table, then the first 100 random problems with each soft clause's weight made 0 at
    random, about one in three."""
    made = list(ZERO_WEIGHT_CASES.values())
    for seed, (num_vars, hard, soft, _) in enumerate(random_problem(seed) for seed in range(100)):
        rng = random.Random(1000 + seed)
        made.append((num_vars, hard, [(0 if rng.random() < 0.35 else weight, clause) for weight, clause in soft]))
    return made


@pytest.mark.usefixtures("time_bound")
@pytest.mark.parametrize("solver_class", [Glucose41, Cadical], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("decide_card_vars", [True, False], ids=["card vars decided", "decide_card_vars=False"])
def test_soft_clauses_of_weight_0_agree_with_brute_force(solver_class, decide_card_vars):
    """The optimum, and a model of that cost over every variable: a soft clause of weight 0 costs
    nothing, though it keeps its blocking literal like every soft clause."""
    wrong = []
    problems = zero_weight_problems()
    assert sum(any(weight == 0 for weight, _ in soft) for _, _, soft in problems) > 60
    for seed, (num_vars, hard, soft) in enumerate(problems):
        optimum = brute_force(num_vars, hard, soft)
        formula = build_with_weight_0(num_vars, hard, soft)
        msat = LinearMaxSat(formula, solver_class(), decide_card_vars=decide_card_vars, verbose=False)
        cost, lines, model = quiet_solve(msat)
        if not reports_answer(lines, cost, model, num_vars, optimum, formula, formula):
            wrong.append((seed, optimum, (cost, lines, model)))
        elif optimum is not None and len(msat.block_vars) != len(soft):
            wrong.append((seed, "block_vars", msat.block_vars))
    assert not wrong, "seed, optimum, (cost, lines, model): {}".format(wrong[:5])


@pytest.mark.parametrize("solver_class", [Glucose41, Cadical], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("case", list(ZERO_WEIGHT_CASES)[:3])
def test_add_clause_with_weight_0_adds_a_hard_clause(solver_class, case):
    """WCNF.add_clause takes the weight 0 for a hard one (WCNF.INF_WEIGHT): the first three
    formulas, built through add_clause, are searched with those clauses hard."""
    num_vars, hard, soft = ZERO_WEIGHT_CASES[case]
    formula = build(num_vars, hard, soft)
    hardened = hard + [clause for weight, clause in soft if weight == 0]
    assert formula.hard_clauses == hardened and all(weight > 0 for weight, _ in formula.soft_clauses)
    optimum = brute_force(num_vars, hardened, [(weight, clause) for weight, clause in soft if weight > 0])
    assert optimum == {0: 5, 1: None, 2: None}[list(ZERO_WEIGHT_CASES).index(case)]
    cost, lines, model = quiet_solve(LinearMaxSat(formula, solver_class(), verbose=False))
    assert reports_answer(lines, cost, model, num_vars, optimum, formula, formula)


def build_in_part_directly(seed, num_vars, hard, soft):
    """As build, but with about half of the clauses put into hard_clauses and soft_clauses
    directly, so that the formula's max_var() may not count the variables they name."""
    rng = random.Random(5000 + seed)
    formula = WCNF()
    for clause in hard:
        if rng.random() < 0.5:
            formula.hard_clauses.append(list(clause))
        else:
            formula.add_clause(clause)
    for weight, clause in soft:
        if rng.random() < 0.5:
            formula.soft_clauses.append((weight, list(clause)))
        else:
            formula.add_clause(clause, weight=weight)
    return formula


def cost_of(soft, model):
    true = set(model)
    return sum(weight for weight, clause in soft if not any(literal in true for literal in clause))


@pytest.mark.usefixtures("time_bound")
@pytest.mark.parametrize("solver_class", [Glucose41, Cadical], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("decide_card_vars", [True, False], ids=["card vars decided", "decide_card_vars=False"])
def test_clauses_put_into_the_formula_directly_agree_with_brute_force(problems, solver_class, decide_card_vars):
    """Variables that only clauses put into the lists directly name are the problem's too: the
    search numbers its own above them, and costs and models cover them; assumptions may name
    variables beside and above them."""
    wrong = []
    for seed, ((num_vars, hard, soft, _), _) in enumerate(problems):
        formula = build_in_part_directly(seed, num_vars, hard, soft)
        rng = random.Random(6000 + seed)
        assumptions = [rng.choice((-1, 1)) * v for v in rng.sample(range(1, num_vars + 3), rng.randint(0, 2))]
        named = max([formula.max_var()] + [abs(literal) for clause in hard + [c for _, c in soft] for literal in clause])
        top = max([named] + [abs(literal) for literal in assumptions])
        optimum = brute_force(top, hard + [[literal] for literal in assumptions], soft)
        counted = formula.max_var()
        msat = LinearMaxSat(formula, solver_class(), decide_card_vars=decide_card_vars, verbose=False)
        cost, lines, model = quiet_solve(msat, assumptions=assumptions)
        if optimum is None:
            good = lines == ["s UNSATISFIABLE", "o None"] and cost is None and model == []
        else:
            good = (lines == ["s OPTIMUM FOUND", "o {}".format(optimum)] and cost == optimum
                    and [abs(literal) for literal in model] == list(range(1, named + 1))
                    and all(any(literal in set(model) for literal in clause) for clause in hard)
                    and cost_of(soft, model) == optimum)
        good = good and formula.max_var() == counted and msat.num_vars == named
        good = good and all(abs(b) > top for b, (_, clause) in zip(msat.block_vars, soft) if len(clause) != 1)
        if not good:
            wrong.append((seed, optimum, cost, lines, model))
    assert not wrong, "seed, optimum, cost, lines, model: {}".format(wrong[:5])
