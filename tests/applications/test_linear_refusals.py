"""LinearMaxSat refuses what it cannot search before any solver call, and leaves the caller's
formula as it was: numpy bools, negative weights, variables past what the solver and the encoder
can number, solvers that are no solver objects. A second search on the same formula answers as
the first."""
import copy
import pydoc

import numpy as np
import pytest

from kelvane.applications.linear import LinearMaxSat, sink
from kelvane.formulas import WCNF
from kelvane.solvers.sat import Cadical, Glucose41

from .conftest import feasible

pytestmark = pytest.mark.usefixtures("no_timer_left")

SOLVER_CLASSES = [Glucose41, Cadical]
LIMIT = 2**31 - 1


def three_of_four():
    """Hard (1 | 2 | 3); soft (-1 | -2) 3, (-3 | 1) 2, (-1 | -3) 4, (2 | 3) 1: optimum 0."""
    formula = WCNF()
    formula.add_clause([1, 2, 3])
    for weight, clause in [(3, [-1, -2]), (2, [-3, 1]), (4, [-1, -3]), (1, [2, 3])]:
        formula.add_clause(clause, weight=weight)
    return formula


def soft_units():
    """Hard (1 | 2); soft units -1 (2) and -2 (3): optimum 2, no blocking variable."""
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.add_clause([-1], weight=2)
    formula.add_clause([-2], weight=3)
    return formula


def huge_units():
    """Hard (1 | 2); soft units 1 and 2 of 2**60 each, a bound the default encoding refuses: optimum 0."""
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.add_clause([1], weight=2**60)
    formula.add_clause([2], weight=2**60)
    return formula


def recording(solver_class):
    """A solver of the class that records each call that hands it something."""

    class Recording(solver_class):
        def __init__(self):
            super().__init__()
            self.calls = []

        def add_clauses(self, clauses):
            self.calls.append("add_clauses")
            return super().add_clauses(clauses)

        def add_clause(self, clause):
            self.calls.append("add_clause")
            return super().add_clause(clause)

        def set_decision_var(self, variable, dec=False):
            self.calls.append("set_decision_var")
            return super().set_decision_var(variable, dec)

        def solve(self, assumptions=None):
            self.calls.append("solve")
            return super().solve(assumptions)

    return Recording()


def state(formula):
    return copy.deepcopy(formula.hard_clauses), copy.deepcopy(formula.soft_clauses), formula.max_var()


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---------------------------------------------------------------- numpy bools

NUMPY_BOOLS = {
    "assumption np.True_": ({}, {"assumptions": [np.True_]}, "an assumption must be an int, not numpy.bool_ (True)"),
    "assumptions array of bools": ({}, {"assumptions": np.array([True])}, "an assumption must be an int, not numpy.bool_"),
    "assumption np.False_ beside ints": ({}, {"assumptions": [2, np.False_]}, "not numpy.bool_ (False)"),
    "not_decide_vars np.True_": ({"not_decide_vars": [np.True_]}, {},
                                 "an entry of not_decide_vars must be an int, not numpy.bool_ (True)"),
    "not_decide_vars array of bools": ({"not_decide_vars": np.array([False, True])}, {}, "not numpy.bool_ (False)"),
}


@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
@pytest.mark.parametrize("built, given, message", list(NUMPY_BOOLS.values()), ids=list(NUMPY_BOOLS))
def test_numpy_bools_are_refused_as_bools_are(capsys, solver_class, built, given, message):
    solver = recording(solver_class)
    msat = LinearMaxSat(three_of_four(), solver, verbose=False, **built)
    with pytest.raises(TypeError) as caught:
        msat.solve(**given)
    assert str(caught.value).startswith("LinearMaxSat.solve: ") and message in str(caught.value)
    assert solver.calls == [] and lines(capsys) == []
    # Nothing was spoilt: the same object searches once the argument is right.
    msat.not_decide_vars = []
    assert msat.solve() == 0


# ---------------------------------------------------------------- weights

def with_negative_weight():
    """Hard -2, (-1 | 2); all false satisfies them; one soft unit -1 of weight -1 put straight in."""
    formula = WCNF()
    formula.add_clauses([[-2], [-1, 2]])
    formula.soft_clauses.append((-1, [-1]))
    return formula


def with_soft(entry, position=1):
    formula = three_of_four()
    formula.soft_clauses.insert(position, entry)
    return formula


@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
@pytest.mark.parametrize("make, message", [
    (with_negative_weight, "soft clause 0 ([-1]) has the weight -1; a weight must be 0 or more"),
    (lambda: with_soft((-3, [1, 2])), "soft clause 1 ([1, 2]) has the weight -3"),
    (lambda: with_soft((np.int64(-1), [-2])), "soft clause 1 ([-2]) has the weight -1"),
], ids=["the issue's formula", "a wider clause", "a numpy weight"])
def test_a_negative_weight_is_refused_at_construction(solver_class, make, message):
    solver = recording(solver_class)
    with pytest.raises(ValueError) as caught:
        LinearMaxSat(make(), solver)
    assert str(caught.value).startswith("LinearMaxSat: ") and message in str(caught.value)
    assert solver.calls == []


@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
def test_weight_0_counts_for_nothing(capsys, solver_class):
    # The unit [1] of weight 0 is falsified by the only model; the rest costs 2.
    formula = WCNF()
    formula.add_clauses([[-1], [2]])
    formula.soft_clauses.extend([(0, [1]), (2, [-2]), (0, [1, -2])])
    msat = LinearMaxSat(formula, solver_class(), verbose=False)
    assert msat.solve() == 2 and lines(capsys) == ["s OPTIMUM FOUND", "o 2"]


def change_a_weight(formula):
    formula.soft_clauses[2] = (-4, formula.soft_clauses[2][1])


def change_a_weight_up(formula):
    formula.soft_clauses[0] = (5, formula.soft_clauses[0][1])


def add_a_soft_clause(formula):
    formula.soft_clauses.append((1, [-2]))


def drop_a_soft_clause(formula):
    formula.soft_clauses.pop()


@pytest.mark.parametrize("change, message", [
    (change_a_weight, "soft clause 2 ([-1, -3]) has the weight -4; a weight must be 0 or more"),
    (change_a_weight_up, "soft clause 0 ([-1, -2]) has the weight 5, the search read 3"),
    (add_a_soft_clause, "soft clause 4 ([-2]) has the weight 1, which the search did not read"),
    (drop_a_soft_clause, "it has 3 soft clauses, the search read 4 weights"),
], ids=["negative", "another weight", "a clause more", "a clause less"])
def test_soft_clauses_changed_after_construction_are_refused_by_solve(change, message):
    formula = three_of_four()
    solver = recording(Cadical)
    msat = LinearMaxSat(formula, solver, verbose=False)
    change(formula)
    with pytest.raises(ValueError) as caught:
        msat.solve()
    assert str(caught.value).startswith("LinearMaxSat.solve: ") and message in str(caught.value)
    assert solver.calls == [] and not hasattr(msat, "block_vars")


@pytest.mark.parametrize("literal, error, message", [
    (True, TypeError, "soft clause 1 has the literal True, a bool; a literal is a non-zero int"),
    (np.True_, TypeError, "has the literal True, a numpy.bool_"),
    (0, ValueError, "soft clause 1 has the literal 0"),
])
def test_a_soft_unit_that_is_no_literal_is_refused(literal, error, message):
    solver = recording(Cadical)
    msat = LinearMaxSat(with_soft((1, [literal])), solver)
    with pytest.raises(error, match=message):
        msat.solve()
    assert solver.calls == []


# ---------------------------------------------------------------- the caller's formula stays as it was

@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
@pytest.mark.parametrize("decide_card_vars", [True, False])
@pytest.mark.parametrize("assumptions", [[], [10**6], [-(10**6), 5]], ids=["none", "10**6", "two"])
def test_a_second_search_on_the_same_formula_answers_as_the_first(capsys, solver_class, decide_card_vars,
                                                                  assumptions):
    formula = three_of_four()
    before = state(formula)
    answers = []
    for _ in range(2):
        msat = LinearMaxSat(formula, solver_class(), decide_card_vars=decide_card_vars, verbose=False)
        answers.append((msat.num_vars, msat.solve(assumptions=assumptions), lines(capsys)))
        assert state(formula) == before
        model = msat.get_model()
        assert [abs(literal) for literal in model] == [1, 2, 3]
        assert feasible(formula, model) and formula.cost(model) == 0
        assert all(variable > max([3] + [abs(a) for a in assumptions]) for variable in msat.block_vars)
    assert answers[0] == answers[1] == (3, 0, ["s OPTIMUM FOUND", "o 0"])


# The caller's literal that leaves too little room, the formula, and where the literal goes.
PAST_THE_LIMIT = {
    "assumption 2**40": ("the assumption 1099511627776 lies past 2147483647", three_of_four,
                         {"assumptions": [2**40]}, {}),
    "assumption 2**31 - 1": ("the assumption 2147483647 leaves too few variables above it: the search's own 4 "
                             "would pass 2147483647", three_of_four, {"assumptions": [LIMIT]}, {}),
    "assumption -(2**31 - 1)": ("the assumption -2147483647 leaves too few", three_of_four,
                                {"assumptions": [-LIMIT]}, {}),
    "assumption 2**31 - 4": ("the assumption 2147483644 leaves too few variables above it: the search's own",
                             three_of_four, {"assumptions": [LIMIT - 3]}, {}),
    "not_decide_vars 2**31 - 1": ("the not_decide_vars entry 2147483647 leaves too few", three_of_four, {},
                                  {"not_decide_vars": [LIMIT]}),
    "not_decide_vars of numpy ints": ("the not_decide_vars entry -2147483640 leaves too few", three_of_four, {},
                                      {"not_decide_vars": np.array([2, -(LIMIT - 7)])}),
    "the encoding's variables": ("the assumption 2147483646 leaves too few variables above it: the search's own",
                                 soft_units, {"assumptions": [LIMIT - 1]}, {}),
    "the binary sum's variables": ("the assumption 2147483646 leaves too few variables above it: the search's "
                                   "own 2 would pass 2147483647", huge_units, {"assumptions": [LIMIT - 1]}, {}),
}


@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
@pytest.mark.parametrize("message, make, given, built", list(PAST_THE_LIMIT.values()), ids=list(PAST_THE_LIMIT))
def test_variables_past_the_limit_are_refused_before_any_solver_call(capsys, solver_class, message, make, given,
                                                                     built):
    formula = make()
    before = state(formula)
    solver = recording(solver_class)
    msat = LinearMaxSat(formula, solver, **built)
    with pytest.raises(ValueError) as caught:
        msat.solve(**given)
    text = str(caught.value)
    assert text.startswith("LinearMaxSat.solve: " + message)
    assert text.endswith(" 2147483647, the largest variable that the solver and the encoder can number")
    assert solver.calls == [] and lines(capsys) == [] and state(formula) == before
    # The formula still searches as before.
    assert LinearMaxSat(formula, solver_class(), verbose=False).solve() == (2 if make is soft_units else 0)


@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
def test_hard_clauses_past_the_formulas_count_keep_their_variables(capsys, solver_class):
    formula = three_of_four()
    formula.hard_clauses.append([-7, 1])  # 7 is no variable of the formula's count
    before = state(formula)
    msat = LinearMaxSat(formula, solver_class(), verbose=False)
    assert msat.solve() == 0 and min(msat.block_vars) == 8
    assert state(formula) == before and formula.cost(msat.get_model()) == 0


class CountingOracle(Cadical):
    """Refuses nothing of its own: counts the variables of the clauses it is given."""

    def __init__(self):
        super().__init__()
        self.top = 0
        self.calls = []

    def add_clauses(self, clauses):
        self.calls.append("add_clauses")
        self.top = max([self.top] + [abs(literal) for clause in clauses for literal in clause])

    def add_clause(self, clause):
        self.calls.append("add_clause")

    def max_var(self):
        return self.top


def test_hard_clauses_past_the_formulas_count_near_the_limit_are_refused_before_the_search():
    formula = three_of_four()
    formula.hard_clauses.append([1, LIMIT - 1])
    oracle = CountingOracle()
    with pytest.raises(ValueError, match="^LinearMaxSat.solve: the hard clauses' largest variable 2147483646 leaves "
                                         "too few variables above it: the search's own 4 would pass 2147483647"):
        LinearMaxSat(formula, oracle).solve()
    assert oracle.calls == ["add_clauses"]  # the hard clauses, nothing else


def test_the_encoders_refusal_is_the_cause():
    with pytest.raises(ValueError) as caught:
        LinearMaxSat(soft_units(), Cadical(), verbose=False).solve(assumptions=[LIMIT - 1])
    assert isinstance(caught.value.__cause__, ValueError)
    assert "2147483647" in str(caught.value.__cause__)


@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
def test_without_soft_clauses_only_the_solvers_limit_holds(solver_class):
    formula = WCNF()
    formula.add_clause([1, 2])
    with pytest.raises(ValueError, match="^LinearMaxSat.solve: the assumption -2147483648 lies past 2147483647, the "
                                         "largest variable that the solver can number$"):
        LinearMaxSat(formula, solver_class()).solve(assumptions=[-(2**31)])


def test_without_soft_clauses_an_oracle_of_its_own_takes_any_literal(capsys):
    from .conftest import ScriptedSolver

    formula = WCNF()
    formula.add_clause([1, 2])
    solver = ScriptedSolver([(True, [1, -2])])
    assert LinearMaxSat(formula, solver, verbose=False).solve(assumptions=[2**40]) == 0
    assert solver.named("solve") == [("solve", [2**40])] and formula.max_var() == 2


def test_an_oracle_of_its_own_has_only_the_encoders_limit():
    class Oracle:
        def __init__(self):
            self.inner = Cadical()

        def __getattr__(self, name):
            return getattr(self.inner, name)

    formula = WCNF()
    formula.add_clause([1, 2])
    formula.add_clause([1, -2], weight=1)
    with pytest.raises(ValueError, match="the assumption 2147483647 leaves too few variables above it: the "
                                         "search's own 1 would pass 2147483647, the largest variable that the "
                                         "encoder can number$"):
        LinearMaxSat(formula, Oracle()).solve(assumptions=[LIMIT])


# ---------------------------------------------------------------- solvers that are no solver objects

class Min:
    """A solver without set_decision_var."""

    def __init__(self):
        self.inner = Cadical()
        self.calls = []

    def add_clauses(self, clauses):
        self.calls.append("add_clauses")
        self.inner.add_clauses(clauses)

    def add_clause(self, clause):
        self.calls.append("add_clause")
        self.inner.add_clause(clause)

    def solve(self, assumptions):
        self.calls.append("solve")
        return self.inner.solve(assumptions)

    def model(self):
        return self.inner.model()


@pytest.mark.parametrize("make, solver, kwargs, message", [
    (soft_units, Cadical, {}, "the solver must be a SAT solver object, not the class Cadical itself; pass an "
                              "instance, such as Cadical()"),
    (soft_units, Glucose41, {}, "not the class Glucose41 itself"),
    (soft_units, Min(), {"decide_card_vars": False}, "Min (<"),
    (three_of_four, Min(), {"decide_card_vars": False}, "has no set_decision_var()"),
    (soft_units, 42, {}, "int (42) has no add_clauses(), add_clause(), solve(), model()"),
], ids=["Cadical", "Glucose41", "Min on soft units", "Min on wider clauses", "an int"])
def test_what_is_no_solver_for_the_search_is_refused_at_construction(make, solver, kwargs, message):
    with pytest.raises(TypeError) as caught:
        LinearMaxSat(make(), solver, **kwargs)
    assert str(caught.value).startswith("LinearMaxSat: the solver must be a SAT solver object")
    assert message in str(caught.value)


def test_a_solver_without_set_decision_var_searches_where_none_is_needed(capsys):
    solver = Min()
    assert LinearMaxSat(soft_units(), solver, verbose=False).solve() == 2
    formula = WCNF()
    formula.add_clause([1, 2])
    assert LinearMaxSat(formula, Min(), decide_card_vars=False, verbose=False).solve() == 0


def test_a_solver_replaced_by_its_class_is_refused_by_solve():
    solver = recording(Cadical)
    msat = LinearMaxSat(three_of_four(), solver)
    msat.solver = Cadical
    with pytest.raises(TypeError, match="not the class Cadical itself"):
        msat.solve()


# ---------------------------------------------------------------- help texts

def test_help_shows_what_each_public_name_does():
    text = pydoc.render_doc(LinearMaxSat, renderer=pydoc.plaintext)
    assert "Linear SAT-UNSAT search for weighted MaxSAT" in text
    assert "solve(self, assumptions=[], timeout=None, intermediate_timeout=None)" in text
    for method, words in [(LinearMaxSat.__init__, ["decide_card_vars", "not_decide_vars", "ValueError"]),
                          (LinearMaxSat.solve, ["assumptions", "intermediate_timeout", "None or 0 is no limit",
                                                "2147483647"]),
                          (LinearMaxSat.get_model, ["AttributeError"]), (sink, ["does nothing"])]:
        assert all(word in method.__doc__ for word in words), method


def limited_child(args, timeout=120):
    """Runs python with `args` under a 3 GiB address-space limit."""
    import resource
    import subprocess
    import sys

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))

    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=timeout,
                          preexec_fn=limit)


def holds_nothing(name):
    return (f"{name} cannot hold variable 2147483647: " +
            {"Cadical": "CaDiCaL's tables for 2147483647 variables need 618475290336 bytes (576.0 GiB)",
             "Glucose41": "its tables for 2147483647 variables need 358629769065 bytes (334.0 GiB)"}[name] +
            ", which this process cannot allocate")


# Each names variable 2^31 - 1, which no solver can hold in 3 GiB. The search once reserved the
# problem's variables one by one for minutes before any limit was in force.
HUGE_PROBLEMS = {
    "soft unit": "f.add_clause([2**31 - 1], weight=1)",
    "hard clause": "f.add_clause([1, 2**31 - 1]); f.add_clause([-1], weight=2)",
    "appended soft unit": "f.add_clause([1]); f.soft_clauses.append((3, [-(2**31 - 1)]))",
}


@pytest.mark.parametrize("name", ["Glucose41", "Cadical"])
@pytest.mark.parametrize("problem", list(HUGE_PROBLEMS))
def test_a_search_on_a_variable_the_solver_cannot_hold_is_refused_at_once(name, problem):
    done = limited_child(["-c", f"""
from kelvane.applications.linear import LinearMaxSat
from kelvane.formulas import WCNF
from kelvane.solvers.sat import {name} as Solver
f = WCNF()
{HUGE_PROBLEMS[problem]}
try:
    LinearMaxSat(f, Solver()).solve(timeout=5)
except MemoryError as error:
    print(error)
"""], timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == holds_nothing(name) + "\n"


@pytest.mark.parametrize("text, reason", [
    ("p wcnf 2147483647 1 2\n1 2147483647 0\n", holds_nothing("Cadical")),
    # The loader hands hard clauses to the solver itself: its refusal is the same one line.
    ("p wcnf 2147483647 3 10\n10 1 2 0\n10 2147483647 0\n3 -1 0\n", holds_nothing("Cadical")),
    ("p wcnf 100000000 2 10\n10 1 100000000 0\n3 -1 0\n",
     "Cadical cannot hold variable 100000000: CaDiCaL's tables for 100000000 variables need 28800000000 bytes "
     "(26.8 GiB), which this process cannot allocate"),
], ids=["soft unit", "hard clause", "hard clause on 10**8"])
def test_the_command_line_refuses_a_variable_the_solver_cannot_hold_at_once(tmp_path, text, reason):
    path = tmp_path / "huge.wcnf"
    path.write_text(text)
    done = limited_child(["-m", "kelvane.applications.linear", str(path), "--timeout", "5"], timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "linear.py: error: out of memory: " + reason + "\n"


@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
def test_a_problem_on_many_variables_is_reserved_in_one_call(solver_class):
    # The solver is made to know every problem variable, also one that only a unit soft clause
    # names, so that the model covers them all.
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.add_clause([-2], weight=1)
    formula.add_clause([-(10**6)], weight=3)
    solver = solver_class()
    msat = LinearMaxSat(formula, solver, verbose=False)
    assert msat.solve() == 0 and solver.max_var() >= 10**6
    model = msat.get_model()
    assert len(model) == 10**6 and model[:2] == [1, -2] and model[-1] == -(10**6)
