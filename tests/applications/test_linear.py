"""LinearMaxSat: set-up, the search loop and its output lines, timers, None results, endings."""
import math
import threading
import time
import weakref

import numpy as np
import pytest

import pysat.solvers  # noqa: F401  (this PySAT needs its solvers loaded before pysat.formula)
from pysat.examples.rc2 import RC2
from pysat.formula import WCNF as PySATWCNF

from kelvane.applications.linear import LinearMaxSat, sink
from kelvane.encoders.pb import IncrementalEncoder
from kelvane.formulas import WCNF
from kelvane.formulas.loaders import load_wcnf
from kelvane.solvers.sat import Cadical, Glucose41
from kelvane.solvers.sat.pyisat import PyiSAT

import kelvane.applications.linear as linear

from .conftest import BlockingSolver, ProxySolver, ScriptedSolver, feasible, pigeonhole, random_wcnf, timer_threads

pytestmark = pytest.mark.usefixtures("no_timer_left")


def small_wcnf():
    """Hard [1, 2]; soft -1 (3), -2 (2), [-3, 2] (1): optimum 2 with [-1, 2, ...]."""
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.add_clause([-1], weight=3)
    formula.add_clause([-2], weight=2)
    formula.add_clause([-3, 2], weight=1)
    return formula


def rc2_cost(formula):
    peer = PySATWCNF()
    for clause in formula.hard_clauses:
        peer.append(list(clause))
    for weight, clause in formula.soft_clauses:
        peer.append(list(clause), weight=weight)
    with RC2(peer) as rc2:
        return rc2.cost if rc2.compute() is not None else None


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---------------------------------------------------------------- construction and set-up

def test_construction_fields_and_defaults():
    formula = small_wcnf()
    given = ScriptedSolver([])
    msat = LinearMaxSat(formula, given, seed=7)
    assert list(vars(msat)) == ["formula", "num_vars", "solver", "verbose", "weights", "opt_callback_func",
                                "not_decide_vars", "decide_card_vars", "prev_model_"]
    assert msat.num_vars == 3 and msat.weights == [3, 2, 1] and msat.prev_model_ == []
    assert msat.solver is given and given.calls == []  # a given solver is not seeded
    assert msat.opt_callback_func is sink and sink(1, 2, x=3) is None
    assert LinearMaxSat(formula).not_decide_vars is LinearMaxSat(formula).not_decide_vars
    assert isinstance(LinearMaxSat(formula).solver, Cadical)
    with pytest.raises(AttributeError):
        LinearMaxSat(formula).get_model()


def test_own_solver_is_seeded(monkeypatch):
    made = []

    class Recorder(ScriptedSolver):
        def __init__(self):
            super().__init__([])
            made.append(self)

    monkeypatch.setattr(linear, "Cadical", Recorder)
    LinearMaxSat(small_wcnf(), seed=99)
    assert made[0].calls == [("set", "seed", 99)]


@pytest.mark.parametrize("entry", [(1,), (1, [1], 2)])
def test_soft_entry_that_is_not_a_pair(entry):
    formula = small_wcnf()
    formula.soft_clauses.append(entry)
    with pytest.raises(ValueError, match="unpack"):
        LinearMaxSat(formula)


def test_blocking_literals_units_empty_and_wider_clauses(capsys):
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.add_clause([-1], weight=2)
    formula.soft_clauses.append((1, []))
    formula.add_clause([-2, 3], weight=4)
    solver = ScriptedSolver([(False, None)])
    msat = LinearMaxSat(formula, solver)
    assert msat.solve() is None
    # The unit is blocked by its negation, the others by fresh variables 4 and 5, which the
    # formula does not count.
    assert msat.block_vars == [1, 4, 5] and formula.max_var() == 3
    assert solver.named("add_clause") == [("add_clause", [4]), ("add_clause", [5, -2, 3])]
    assert formula.soft_clauses[1] == (1, [])
    adds = solver.named("add_clauses")
    assert adds[0] == ("add_clauses", [[1, 2]])
    assert len(adds) == 2 and adds[1][1]  # the encoder's initial clauses
    assert lines(capsys) == ["c Not deciding over [] vars", "s UNSATISFIABLE"]


# Clauses put into hard_clauses and soft_clauses directly, over variables above the formula's
# max_var() (1, from add_clause([1])): the optimum, and the literals the best model must hold.
DIRECT_CLAUSES = [
    ("a wide soft clause on a new variable", [], [(4, [-2, -1])], 0, {2: -2}),
    ("a unit soft clause on a new variable", [], [(3, [5])], 0, {5: 5}),
    ("a hard clause fixes the new variable", [[-3]], [(2, [3]), (1, [3, 2])], 2, {2: 2, 3: -3}),
    ("a tautology on new variables", [], [(6, [4, -4]), (1, [-1])], 1, {}),
]


@pytest.mark.parametrize("solver_class", [Cadical, Glucose41], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("hard, soft, optimum, holds", [case[1:] for case in DIRECT_CLAUSES],
                         ids=[case[0] for case in DIRECT_CLAUSES])
def test_clauses_put_into_the_lists_directly(solver_class, hard, soft, optimum, holds, capsys):
    formula = WCNF()
    formula.add_clause([1])
    formula.hard_clauses.extend(hard)
    formula.soft_clauses.extend(soft)
    top = max(abs(literal) for clause in [[1]] + hard + [c for _, c in soft] for literal in clause)
    msat = LinearMaxSat(formula, solver_class(), verbose=False)
    assert msat.solve() == optimum
    model = msat.get_model()
    assert [abs(literal) for literal in model] == list(range(1, top + 1)) and model[0] == 1
    assert all(model[variable - 1] == literal for variable, literal in holds.items())
    assert msat.num_vars == top and formula.max_var() == 1
    assert all(abs(b) > top for b, (_, clause) in zip(msat.block_vars, soft) if len(clause) != 1)
    assert lines(capsys) == ["s OPTIMUM FOUND", f"o {optimum}"]


def test_all_units_add_no_variable():
    formula = small_wcnf()
    formula.soft_clauses[2] = (1, [3])
    solver = ScriptedSolver([(False, None)])
    LinearMaxSat(formula, solver).solve()
    assert formula.max_var() == 3 and solver.named("add_clause") == []


def test_non_decision_variables(capsys):
    formula = small_wcnf()
    solver = ScriptedSolver([(False, None)])
    msat = LinearMaxSat(formula, solver, not_decide_vars=[-2, 3], decide_card_vars=False)
    msat.solve()
    out = lines(capsys)
    decisions = [call[1] for call in solver.named("set_decision_var")]
    assert all(call[2] is False for call in solver.named("set_decision_var"))
    card_vars = decisions[:-2]
    assert card_vars == list(range(4, card_vars[-1] + 1)) and card_vars[-1] > 4  # blocking 4, then the encoder's
    assert decisions[-2:] == [2, 3]
    assert out[0] == "c Not deciding over {} vars (Num vars formula: 3)".format(card_vars)
    assert out[1:] == ["c Not deciding over [-2, 3] vars", "s UNSATISFIABLE"]


# ---------------------------------------------------------------- the loop and its lines

SCRIPT = [(True, [1, 2, 3]), (True, [1, -2, -3]), (True, [-1, 2, 3]), (False, None)]  # costs 5, 3, 2


@pytest.mark.parametrize("verbose, expected", [
    (True, ["c Not deciding over [] vars", "c Cost: 5; Best Cost: inf", "o 5", "c Cost: 3; Best Cost: 5", "o 3",
            "c Cost: 2; Best Cost: 3", "o 2", "s OPTIMUM FOUND"]),
    (False, ["s OPTIMUM FOUND", "o 2"]),
])
def test_lines_callback_and_records(capsys, verbose, expected):
    calls = []
    solver = ScriptedSolver(SCRIPT)
    msat = LinearMaxSat(small_wcnf(), solver, opt_callback_func=lambda *a: calls.append(a), verbose=verbose)
    before = time.time()
    assert msat.solve(assumptions=[7]) == 2
    assert lines(capsys) == expected
    assert [c[0] for c in calls] == [5, 3, 2]
    start = calls[0][2]
    assert before <= start <= calls[0][1] <= calls[1][1] <= calls[2][1] and {c[2] for c in calls} == {start}
    assert msat.best_model_ == [-1, 2, 3] and msat.get_model() == [-1, 2, 3] and msat.best_cost == 2
    assert msat.prev_model_ == [1, -2, -3]
    assert [c[1] for c in solver.named("solve")] == [[7]] * 4
    assert msat.get_model() is not msat.best_model_


@pytest.mark.parametrize("script, recorded, message", [
    # costs 4, 3, then 5 under the bound 2
    ([(True, [1, -2, 3]), (True, [1, -2, -3]), (True, [1, 2, 3])], ([1, -2, -3], [1, -2, 3], 3),
     "model of cost 5, but the bound in force allows at most 2"),
    # the same model of cost 4 again under the bound 3
    ([(True, [1, -2, 3]), (True, [1, -2, 3])], ([1, -2, 3], [], 4),
     "model of cost 4, but the bound in force allows at most 3"),
])
def test_model_above_the_bound_is_an_error(capsys, script, recorded, message):
    calls = []
    solver = ScriptedSolver(script + [(False, None)])
    msat = LinearMaxSat(small_wcnf(), solver, opt_callback_func=lambda *a: calls.append(a[0]))
    with pytest.raises(RuntimeError, match=message):
        msat.solve(timeout=60)
    assert (msat.best_model_, msat.prev_model_, msat.best_cost) == recorded
    assert len(solver.named("solve")) == len(script) and len(calls) == len(script) - 1
    assert not any(line.startswith("s ") for line in lines(capsys))


def test_cost_zero_ends_the_search(capsys):
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.add_clause([1], weight=2)
    solver = ScriptedSolver([(True, [1, 2])])
    msat = LinearMaxSat(formula, solver, verbose=False)
    assert msat.solve() == 0
    assert lines(capsys) == ["s OPTIMUM FOUND", "o 0"]
    assert len(solver.named("solve")) == 1


def test_model_is_cut_to_the_problem_variables():
    solver = ScriptedSolver([(True, [-1, 2, -3, 4, -5, 6]), (False, None)])
    msat = LinearMaxSat(small_wcnf(), solver, verbose=False)
    assert msat.solve() == 2 and msat.best_model_ == [-1, 2, -3]


# ---------------------------------------------------------------- mends

def test_second_solve_is_refused():
    formula = small_wcnf()
    msat = LinearMaxSat(formula, Cadical(), verbose=False)
    assert msat.solve() == 2
    with pytest.raises(RuntimeError, match="only once"):
        msat.solve()
    assert msat.best_cost == 2 and msat.get_model()[:2] == [-1, 2]


def test_second_solve_is_refused_after_an_exception():
    def fail(*_):
        raise LookupError("stop")

    msat = LinearMaxSat(small_wcnf(), ScriptedSolver(SCRIPT), opt_callback_func=fail, verbose=False)
    with pytest.raises(LookupError, match="stop"):
        msat.solve()
    assert msat.best_model_ == [1, 2, 3]  # kept what was recorded before the exception
    with pytest.raises(RuntimeError, match="only once"):
        msat.solve()


def test_failure_before_any_clause_allows_a_retry():
    class NoClausesYet(ScriptedSolver):
        def add_clauses(self, clauses):
            if not self.calls:
                self.calls.append(("refused",))
                raise TypeError("not yet")
            super().add_clauses(clauses)

    msat = LinearMaxSat(small_wcnf(), NoClausesYet(SCRIPT), verbose=False)
    with pytest.raises(TypeError, match="not yet"):
        msat.solve()
    assert msat.solve() == 2


@pytest.mark.parametrize("solver_class", [Glucose41, Cadical])
def test_none_with_a_complete_model_counts_as_a_solution(capsys, solver_class):
    formula = random_wcnf(3, max_weight=5)
    proxy = ProxySolver(solver_class(), none_for_true=True)
    msat = LinearMaxSat(formula, proxy)
    cost = msat.solve()
    assert cost == rc2_cost(formula)
    out = lines(capsys)
    assert out[-1] == "s OPTIMUM FOUND" and out[-2] == "o {}".format(cost)


@pytest.mark.parametrize("model, why", [
    ([1, -3], "variable 2 has no value"),
    ([-1, -2, 3], "the hard clause [1, 2] is false"),
    (None, "no model at all"),
])
def test_none_without_a_real_solution_is_unknown(capsys, model, why):
    script = [(True, [1, -2, 3]), (None, model)]  # the first model costs 4
    msat = LinearMaxSat(small_wcnf(), ScriptedSolver(script), verbose=False)
    assert msat.solve() == 4, why
    assert lines(capsys) == ["s UNKNOWN", "o 4"]
    assert msat.best_model_ == [1, -2, 3]


def test_none_above_the_bound_is_unknown(capsys):
    # The same model again cannot satisfy the bound the first one set: no endless loop.
    script = [(True, [1, -2, 3]), (None, [1, -2, 3])]
    msat = LinearMaxSat(small_wcnf(), ScriptedSolver(script), verbose=False)
    assert msat.solve() == 4
    assert lines(capsys) == ["s UNKNOWN", "o 4"]


class RecordingAssumptions(ProxySolver):
    def __init__(self, solver):
        super().__init__(solver)
        self.assumed = []

    def solve(self, assumptions):
        self.assumed.append(list(assumptions))
        return super().solve(assumptions)


class RecordingDecisions(RecordingAssumptions):
    def __init__(self, solver):
        super().__init__(solver)
        self.decisions = []

    def set_decision_var(self, variable, dec=False):
        self.decisions.append((variable, dec))
        self._solver.set_decision_var(variable, dec)


def one_of_two():
    """Hard [1, 2]; soft -1 and -2 (1 each); variable 3 free: optimum 1."""
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.add_clause([-1], weight=1)
    formula.add_clause([-2], weight=1)
    formula.extend_vars(1)
    return formula


def test_open_variables_are_settled_in_one_call(capsys):
    # Glucose41 decides neither 1 nor 2, so its first answer leaves both open and its model,
    # [-1, -2, 3], breaks the hard clause: the solver then decides them for one more call, under
    # the caller's assumptions alone, and they are non-decision variables again afterwards.
    solver = RecordingDecisions(Glucose41())
    msat = LinearMaxSat(one_of_two(), solver, not_decide_vars=[1, -2], verbose=False)
    assert msat.solve(assumptions=[3]) == 1
    assert lines(capsys) == ["s OPTIMUM FOUND", "o 1"]
    assert solver.assumed == [[3], [3], [3]]
    assert solver.decisions == [(1, False), (2, False), (1, True), (2, True), (1, False), (2, False)]
    assert msat.get_model() in ([-1, 2, 3], [1, -2, 3])


def test_variables_the_callers_solver_leaves_open_are_settled_by_assumptions(capsys):
    # The caller's own solver does not decide 1 and 2; the search knows nothing of it, so it
    # settles them through assumptions: the lowest open variable first, false first.
    solver = RecordingAssumptions(Glucose41())
    for variable in (1, 2):
        solver.set_decision_var(variable, False)
    msat = LinearMaxSat(one_of_two(), solver, verbose=False)
    assert msat.solve(assumptions=[3]) == 1
    assert lines(capsys) == ["s OPTIMUM FOUND", "o 1"]
    assert solver.assumed == [[3], [3, -1], [3]]
    assert msat.get_model() == [-1, 2, 3]


def wcnf_file(tmp_path, text):
    path = tmp_path / "problem.wcnf"
    path.write_text(text)
    return str(path)


# Files whose hard clauses go into the solver only, as the command line loads them: a model of
# an answer of None that breaks them must not count, though the formula holds no hard clause.
HARD_IN_THE_SOLVER = [
    ("open variables break the hard clause", "p wcnf 2 3 3\n3 1 2 0\n1 -1 0\n1 -2 0\n", [1, 2], 1,
     ["s OPTIMUM FOUND", "o 1"]),
    ("unsatisfiable hard clauses", "p wcnf 2 5 3\n3 1 2 0\n3 -1 2 0\n3 1 -2 0\n3 -1 -2 0\n1 -1 0\n", [1, 2],
     None, ["s UNSATISFIABLE", "o None"]),
    ("only the encoding left open", "p wcnf 3 5 9\n9 1 2 3 0\n9 -1 -2 0\n2 -1 0\n2 -2 3 0\n1 -3 0\n", [], 1,
     ["s OPTIMUM FOUND", "o 1"]),
]


@pytest.mark.parametrize("solver_class", [Glucose41, Cadical])
@pytest.mark.parametrize("decide_card_vars", [True, False])
@pytest.mark.parametrize("text, not_decide_vars, optimum, expected_lines",
                         [case[1:] for case in HARD_IN_THE_SOLVER], ids=[case[0] for case in HARD_IN_THE_SOLVER])
def test_hard_clauses_held_by_the_solver_only(capsys, tmp_path, solver_class, decide_card_vars, text,
                                              not_decide_vars, optimum, expected_lines):
    solver = solver_class()
    formula = load_wcnf(wcnf_file(tmp_path, text), solver)
    assert formula.hard_clauses == []
    msat = LinearMaxSat(formula, solver, not_decide_vars=not_decide_vars, decide_card_vars=decide_card_vars,
                        verbose=False)
    assert msat.solve() == optimum
    assert lines(capsys) == expected_lines
    complete = load_wcnf(wcnf_file(tmp_path, text))
    if optimum is None:
        assert msat.get_model() == []
    else:
        assert feasible(complete, msat.get_model()) and complete.cost(msat.get_model()) == optimum


class GivesUp:
    """An oracle that answers None to every call and never tells a value: it settles nothing."""

    def __init__(self, model):
        self.given_model = model
        self.calls = []

    def add_clauses(self, clauses):
        pass

    def add_clause(self, clause):
        pass

    def set_decision_var(self, variable, dec=False):
        self.calls.append(("set_decision_var", variable, dec))

    def solve(self, assumptions):
        self.calls.append(("solve", list(assumptions)))
        assert len(self.calls) < 1000, "the search does not stop asking"
        return None

    def model(self):
        return self.given_model

    def value(self, variable):
        return None

    def max_var(self):
        return 3

    def interrupt(self):
        pass


@pytest.mark.parametrize("model", [None, [-1, -2, -3], [1, 2, 3]], ids=["no model", "breaks [1, 2]", "unconfirmed"])
@pytest.mark.parametrize("not_decide_vars, decide_card_vars", [([], True), ([1, 2], True), ([3], False)])
def test_an_oracle_that_always_answers_none_ends_unknown(capsys, model, not_decide_vars, decide_card_vars):
    solver = GivesUp(model)
    msat = LinearMaxSat(small_wcnf(), solver, not_decide_vars=not_decide_vars, decide_card_vars=decide_card_vars,
                        verbose=False)
    assert msat.solve(timeout=30) is None
    assert lines(capsys) == ["s UNKNOWN", "o None"]
    assert msat.get_model() == []
    # Every variable the search let the oracle decide is a non-decision variable again.
    decisions = {}
    for call in solver.calls:
        if call[0] == "set_decision_var":
            decisions[call[1]] = call[2]
    assert not any(decisions.values())
    assert len([call for call in solver.calls if call[0] == "solve"]) <= 3


def test_interrupt_while_settling_open_variables(capsys):
    class OpenTwo(BlockingSolver):
        def value(self, variable):
            return None if variable == 2 else True

        def max_var(self):
            return 3

    # The first model costs 4; the second answer's model breaks the hard clause [1, 2].
    solver = OpenTwo([(True, [1, -2, 3]), (None, [-1, -2, -3])])
    msat = LinearMaxSat(small_wcnf(), solver, verbose=False)
    assert msat.solve(assumptions=[], timeout=0.5) == 4
    assert lines(capsys) == ["s UNKNOWN", "o 4"]
    assert [call[1] for call in solver.named("solve")] == [[], [], [-2]]
    assert msat.best_model_ == [1, -2, 3] and solver.named("interrupt")


@pytest.mark.parametrize("solver_class", [Glucose41, Cadical])
@pytest.mark.parametrize("hard, soft, optimum", [
    ([], [[1], [-1]], 1),  # variable 1 is named by unit soft clauses only
    ([[1, 2]], [[3], [-3]], 1),
    ([[1, 2]], [[3], [-3], [-1, 4], [4], [-4]], 2),
    ([[-1]], [[1], [1, 2], [-2]], 2),
])
def test_variables_named_only_by_soft_units(capsys, solver_class, hard, soft, optimum):
    formula = WCNF()
    formula.add_clauses(hard)
    for clause in soft:
        formula.add_clause(clause, weight=1)
    msat = LinearMaxSat(formula, solver_class(), verbose=False)
    assert msat.solve(timeout=10) == optimum
    assert lines(capsys) == ["s OPTIMUM FOUND", "o {}".format(optimum)]
    model = msat.get_model()
    assert [abs(literal) for literal in model] == list(range(1, msat.num_vars + 1))
    assert feasible(formula, model) and formula.cost(model) == optimum


def test_formula_variables_are_reserved_before_the_first_solve():
    class Counting(ScriptedSolver):
        def max_var(self):
            self.calls.append(("max_var",))
            return 1

        def new_var(self):
            self.calls.append(("new_var",))

    formula = WCNF()
    formula.add_clause([1], weight=1)
    formula.add_clause([-4], weight=1)
    solver = Counting([(True, [-1, 2, 3, -4]), (False, None)])
    assert LinearMaxSat(formula, solver, verbose=False).solve() == 1
    names = [call[0] for call in solver.calls]
    assert names[names.index("max_var"):names.index("solve")].count("new_var") == 3


@pytest.mark.parametrize("solver_class", [Glucose41, Cadical])
def test_not_decide_vars_reach_the_optimum(capsys, solver_class):
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.add_clause([-1], weight=1)
    formula.add_clause([-2], weight=1)
    msat = LinearMaxSat(formula, solver_class(), not_decide_vars=[1])
    assert msat.solve() == 1
    assert lines(capsys)[-1] == "s OPTIMUM FOUND"
    assert len(msat.get_model()) == 2 and formula.cost(msat.get_model()) == 1


def test_cadical_with_non_decision_problem_vars_agrees_with_rc2():
    # CaDiCaL decides every variable, so each of its answers is a complete model.
    for seed in range(6):
        formula = random_wcnf(seed, max_weight=4)
        expected = rc2_cost(formula)
        msat = LinearMaxSat(formula, Cadical(), not_decide_vars=[-1, 3, 5], decide_card_vars=False, verbose=False)
        assert msat.solve() == expected
        if expected is not None:
            assert feasible(formula, msat.get_model()) and formula.cost(msat.get_model()) == expected


@pytest.mark.parametrize("solver_class", [Glucose41, Cadical])
def test_cadical_and_glucose_with_non_decision_card_vars(solver_class):
    for seed in range(4):
        formula = random_wcnf(seed, max_weight=4)
        expected = rc2_cost(formula)
        msat = LinearMaxSat(formula, solver_class(), decide_card_vars=False, verbose=False)
        assert msat.solve() == expected
        if expected is not None:
            assert feasible(formula, msat.get_model()) and formula.cost(msat.get_model()) == expected


@pytest.mark.parametrize("solver_class", [Glucose41, Cadical])
@pytest.mark.parametrize("hard, expected_cost, expected_lines", [
    ([[1, 2], [-1]], 0, ["c Cost: 0; Best Cost: inf", "o 0", "s OPTIMUM FOUND"]),
    ([], 0, ["c Cost: 0; Best Cost: inf", "o 0", "s OPTIMUM FOUND"]),
    ([[1], [-1]], None, ["s UNSATISFIABLE"]),
])
def test_no_soft_clauses(capsys, solver_class, hard, expected_cost, expected_lines):
    formula = WCNF()
    formula.add_clauses(hard)
    msat = LinearMaxSat(formula, solver_class())
    assert msat.solve() == expected_cost
    assert lines(capsys) == ["c Not deciding over [] vars"] + expected_lines
    assert len(msat.get_model()) == (0 if expected_cost is None else formula.max_var())


def test_timeout_interrupts_and_clears(capsys):
    solver = BlockingSolver()
    msat = LinearMaxSat(small_wcnf(), solver, verbose=False)
    started = time.perf_counter()
    assert msat.solve(timeout=0.05) is None
    assert time.perf_counter() - started < 5
    assert lines(capsys) == ["s UNKNOWN", "o None"]
    assert solver.calls[-2:] == [("interrupt",), ("clear_interrupt",)]
    assert not solver.interrupted.is_set()


def test_intermediate_timeout_keeps_the_best_model(capsys):
    solver = BlockingSolver([(True, [1, -2, 3]), (True, [-1, 2, 3])])  # costs 4, 2, then blocks
    msat = LinearMaxSat(small_wcnf(), solver)
    assert msat.solve(intermediate_timeout=0.05) == 2
    assert lines(capsys)[-2:] == ["o 2", "s UNKNOWN"]
    assert msat.best_model_ == [-1, 2, 3]
    assert solver.named("interrupt") and solver.calls[-1] == ("clear_interrupt",)


class FlatEncoder:
    """Adds no clause, so that the solver's script alone decides how long the search runs."""

    def __init__(self, *args, **kwargs):
        pass

    def get_init_clauses(self):
        return 1, []

    def extend(self, bound):
        return 1, []


def test_intermediate_timer_is_per_solver_call(monkeypatch):
    # Each call takes 0.03 s, well below the 0.5 s limit, but together they run past it.
    class Slow(ScriptedSolver):
        def solve(self, assumptions):
            time.sleep(0.03)
            return super().solve(assumptions)

    monkeypatch.setattr(linear, "IncrementalEncoder", FlatEncoder)
    formula = WCNF()
    for variable in range(1, 21):
        formula.add_clause([-variable], weight=1)
    # Costs 20, 19, ..., 1: every model is one better than the last.
    models = [[v if v <= 20 - k else -v for v in range(1, 21)] for k in range(20)]
    solver = Slow([(True, model) for model in models] + [(False, None)])
    msat = LinearMaxSat(formula, solver, verbose=False)
    assert msat.solve(intermediate_timeout=0.5) == 1
    assert solver.named("interrupt") == []


NO_LIMITS = {"0": 0, "numpy 0.0": np.float64(0.0), "numpy 0": np.int64(0), "0.0": 0.0, "-0.0": -0.0,
             "infinity": math.inf, "1e300": 10.0**300, "10**400": 10**400}


@pytest.mark.parametrize("kwargs", [{"timeout": 0}, {"intermediate_timeout": 0}, {"timeout": None}]
                         + [{"timeout": s, "intermediate_timeout": s} for s in NO_LIMITS.values()],
                         ids=["timeout 0", "intermediate 0", "None"] + ["both " + name for name in NO_LIMITS])
def test_zero_or_none_creates_no_timer(monkeypatch, kwargs):
    made = []

    class Threading:
        @staticmethod
        def Timer(*args):
            made.append(args)
            raise AssertionError("no timer expected")

    monkeypatch.setattr(linear, "threading", Threading)
    assert LinearMaxSat(small_wcnf(), ScriptedSolver([(False, None)]), verbose=False).solve(**kwargs) is None
    assert made == []


@pytest.mark.parametrize("where", ["callback", "solve", "model"])
def test_timers_are_cancelled_when_an_exception_ends_the_search(where, no_timer_left):
    class Failing(ScriptedSolver):
        def solve(self, assumptions):
            if where == "solve":
                raise KeyboardInterrupt
            return super().solve(assumptions)

        def model(self):
            if where == "model":
                raise MemoryError
            return super().model()

    def callback(*_):
        raise ValueError("from the callback")

    msat = LinearMaxSat(small_wcnf(), Failing(SCRIPT), opt_callback_func=callback if where == "callback" else None,
                        verbose=False)
    expected = {"callback": ValueError, "solve": KeyboardInterrupt, "model": MemoryError}[where]
    with pytest.raises(expected):
        msat.solve(timeout=60, intermediate_timeout=60)
    assert timer_threads() == []


def test_real_solver_interrupted_by_the_overall_timer(capsys):
    formula = WCNF()
    formula.add_clauses(pigeonhole(11))
    formula.add_clause([-1], weight=1)
    solver = Cadical()
    msat = LinearMaxSat(formula, solver, verbose=False)
    started = time.perf_counter()
    assert msat.solve(timeout=0.3) is None
    assert time.perf_counter() - started < 5
    assert lines(capsys) == ["s UNKNOWN", "o None"]
    before = solver.num_conflicts()
    solver.set_conf_budget(before + 20)
    solver.solve_limited()  # the interruption was cleared: it runs to its budget, not at once
    assert solver.num_conflicts() > before


def test_interrupt_failing_in_the_timer_thread_does_not_reach_solve(capsys):
    errors = []
    saved = threading.excepthook
    threading.excepthook = lambda hook_args: errors.append(hook_args.exc_type)
    try:
        class NoInterrupt(ScriptedSolver):
            def interrupt(self):
                raise RuntimeError("no interrupt here")

            def solve(self, assumptions):
                time.sleep(0.2)
                return super().solve(assumptions)

        solver = NoInterrupt(SCRIPT)
        msat = LinearMaxSat(small_wcnf(), solver, verbose=False)
        assert msat.solve(timeout=0.01) == 5
    finally:
        threading.excepthook = saved
    assert errors == [RuntimeError]
    # The search was marked before the interrupt failed: it ends once the running call returns.
    assert lines(capsys) == ["s UNKNOWN", "o 5"]
    assert len(solver.named("solve")) == 1 and msat.best_model_ == [1, 2, 3]
    assert solver.calls[-1] == ("clear_interrupt",)


# ---------------------------------------------------------------- encoder failures

def test_assertion_from_the_encoder_runs_without_a_bound(monkeypatch):
    class Failing(IncrementalEncoder):
        def get_init_clauses(self):
            raise AssertionError("encoder refuses")

    monkeypatch.setattr(linear, "IncrementalEncoder", Failing)
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.add_clause([1], weight=1)
    solver = ScriptedSolver([(True, [1, 2])])
    assert LinearMaxSat(formula, solver, verbose=False, decide_card_vars=False).solve() == 0
    assert solver.named("add_clauses") == [("add_clauses", [[1, 2]])]
    assert solver.named("set_decision_var") == []  # no blocking variable, no encoder variable
    msat = LinearMaxSat(small_wcnf(), ScriptedSolver(SCRIPT), verbose=False)
    with pytest.raises(TypeError, match="None is not an incremental context."):
        msat.solve()


# Weights of a fuzzed corpus file (sum about 1.3 * 10**17) that PBLib's default encoding cannot take.
HUGE_WEIGHTS = [9526082261037575, 6954166164585603, 1, 8982817843231663, 20442936337447219, 7446602255120583,
                8870138825371950, 8627154298807157, 9302777225507890, 12274903895039713, 1240749880151073,
                6126430897047293, 10599452664476487, 1319546638792850, 3193261296179636, 6162364656898327,
                9743598362000572, 2513099550623153]
EXACTLY_ONE_OF_THREE = [[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]]

# Soft weights whose bound the default incremental encoding refuses (its weight counter would
# number more than 2147483647 variables, or its 64-bit sums would wrap): hard clauses, soft
# clauses as (weight, clause), the optimum.
HUGE_WEIGHT_CASES = {
    "two units of 2**60, both falsified": ([[-1], [-2]], [(2**60, [1]), (2**60, [2])], 2**61),
    "one unit of 2**62 - 1": ([[1, 2]], [(2**62 - 1, [-1]), (1, [-2])], 1),
    "one unit of 2**62 - 1, falsified": ([[-1]], [(2**62 - 1, [1])], 2**62 - 1),
    "a choice between two huge clauses, summing to 2**63 - 1": ([[-1, -2], [-3], [-4]],
                                                               [(2**62, [1, 3]), (2**62 - 1, [2, 4])], 2**62 - 1),
    "three huge weights, one to falsify": (EXACTLY_ONE_OF_THREE, [(2**61 + 5, [-1]), (2**61 + 7, [-2]),
                                                                  (2**61 + 3, [-3])], 2**61 + 3),
    "small weights beside a huge one": ([[2, 3], [1, -2]], [(2**62 + 1, [-1]), (1, [-2]), (2, [-3]), (5, [2, 3])],
                                        2),
    "the corpus file's weights": ([[1, 2]], [(weight, [-variable]) for variable, weight in
                                             enumerate(HUGE_WEIGHTS, start=1)], HUGE_WEIGHTS[1]),
    # Past 2**63 - 1, but the encoder divides out the weights' common divisor.
    "two units of 2**62, summing to 2**63": ([[1, 2]], [(2**62, [-1]), (2**62, [-2])], 2**62),
    "one unit of 2**63": ([[1]], [(2**63, [-1])], 2**63),
    # Past 2**63 - 1, but complementary units cancel down to the difference of their weights.
    "units of 2**63 + 1 and 2**63 on one variable, beside 5": ([], [(2**63 + 1, [1]), (2**63, [-1]), (5, [2])], 2**63),
    "units of 2**63 and 2**63 + 2**58 on one variable, beside 3": ([[-2]], [(2**63, [-1]), (2**63 + 2**58, [1]),
                                                                           (3, [2])], 2**63 + 3),
}


@pytest.mark.parametrize("solver_class", [Cadical, Glucose41], ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("decide_card_vars", [True, False], ids=["card vars decided", "decide_card_vars=False"])
@pytest.mark.parametrize("hard, soft, optimum", list(HUGE_WEIGHT_CASES.values()), ids=list(HUGE_WEIGHT_CASES))
def test_huge_weights_are_searched_to_the_optimum(capsys, solver_class, decide_card_vars, hard, soft, optimum):
    formula = WCNF()
    formula.add_clauses(hard)
    for weight, clause in soft:
        formula.add_clause(clause, weight=weight)
    msat = LinearMaxSat(formula, solver_class(), verbose=False, decide_card_vars=decide_card_vars)
    assert msat.solve() == optimum
    assert lines(capsys) == ["s OPTIMUM FOUND", "o {}".format(optimum)]
    model = msat.get_model()
    assert feasible(formula, model) and formula.cost(model) == optimum
    assert rc2_cost(formula) == optimum


class AddedClauses(Cadical):
    """A Cadical that keeps every list of clauses it is given."""

    def __init__(self):
        super().__init__()
        self.added = []

    def add_clauses(self, clauses):
        self.added.append([list(clause) for clause in clauses])
        return super().add_clauses(clauses)


@pytest.mark.parametrize("weights", [[2**56, 1], [2**55, 2**55], [3, 2**40, 7], HUGE_WEIGHTS[:3]],
                         ids=["2**56 and 1", "twice 2**55", "2**40 among small ones", "small corpus weights"])
def test_bounds_the_encoder_takes_are_its_own_clauses(weights):
    # The solver receives the hard clauses, then IncrementalEncoder's clauses for each bound.
    formula = WCNF()
    formula.add_clause([1, 2])
    for variable, weight in enumerate(weights, start=1):
        formula.add_clause([-variable], weight=weight)
    costs = []
    solver = AddedClauses()
    msat = LinearMaxSat(formula, solver, opt_callback_func=lambda cost, *_: costs.append(cost), verbose=False)
    msat.solve()
    encoder = IncrementalEncoder(msat.block_vars, bound=sum(weights), weights=weights, max_var=formula.max_var())
    expected = [[[1, 2]], encoder.get_init_clauses()[1]] + [encoder.extend(cost - 1)[1] for cost in costs]
    assert solver.added == expected and costs[-1] == min(weights[:2])


def test_the_initial_clauses_are_freed_before_the_first_solver_call(monkeypatch):
    # Freed in the set-up, they are not freed once the answer is out, when a stopped command line
    # has to end at once.
    made = []

    class Clauses(list):
        pass

    class Encoder(IncrementalEncoder):
        def get_init_clauses(self):
            top, clauses = super().get_init_clauses()
            clauses = Clauses(clauses)
            made.append(weakref.ref(clauses))
            return top, clauses

    class Watching(Cadical):
        def solve(self, assumptions=None):
            alive.append(made[0]() is not None)
            return super().solve(assumptions)

    alive = []
    monkeypatch.setattr(linear, "IncrementalEncoder", Encoder)
    assert LinearMaxSat(random_wcnf(3, max_weight=9), Watching(), verbose=False).solve() == rc2_cost(
        random_wcnf(3, max_weight=9))
    assert made and alive and not any(alive)


# Soft weights summing past 2**63 - 1 that the encoder refuses even once complementary units have
# cancelled and the common divisor is out: hard clauses, soft clauses, the encoder's error.
REFUSED_PAST_2_63 = {
    "2**62 + 1 and 2**62 - 1": ([[1, 2]], [(2**62 + 1, [-1]), (2**62 - 1, [-2])], OverflowError),
    "2**63 - 1 and 2": ([[1, 2]], [(2**63 - 1, [-1]), (2, [-2])], OverflowError),
    "2**64 + 3 and 1": ([[1, 2]], [(2**64 + 3, [-1]), (1, [-2])], OverflowError),
    # Neither a tautology nor a unit that a hard clause fixes takes anything off the sum.
    "a tautology of 2**63 beside 3": ([], [(2**63, [1, -1]), (3, [2])], OverflowError),
    "a unit of 2**63 + 1 that a hard clause falsifies, beside 5": ([[1]], [(2**63 + 1, [-1]), (5, [2])],
                                                                   OverflowError),
    "two units of 2**63 + 1 on one literal, beside 5": ([], [(2**63 + 1, [1]), (2**63 + 1, [1]), (5, [2])],
                                                        OverflowError),
    "complementary units leaving 2**62 - 1, beside 5": ([], [(2**63 + 1, [1]), (2**62 + 2, [-1]), (5, [2])],
                                                        OverflowError),
    "complementary units leaving 2**62 - 3, beside 3": ([[-2]], [(2**63, [-1]), (2**62 + 3, [1]), (3, [2])],
                                                        OverflowError),
    # Within 64-bit sums once cancelled or divided by 6, but PBLib's encoding would number too many
    # variables.
    "complementary units leaving 2**62 - 4, beside 3": ([[-2]], [(2**63, [-1]), (2**62 + 4, [1]), (3, [2])],
                                                        ValueError),
    "two units near 2**62, divisible by 6": ([], [(4424137044818371266, [1]), (4971766011323508858, [3])],
                                             ValueError),
}


@pytest.mark.parametrize("hard, soft, cause", list(REFUSED_PAST_2_63.values()), ids=list(REFUSED_PAST_2_63))
def test_soft_weights_summing_past_2_63_are_refused_before_solving(capsys, hard, soft, cause):
    formula = WCNF()
    formula.add_clauses(hard)
    for weight, clause in soft:
        formula.add_clause(clause, weight=weight)
    total = sum(weight for weight, _ in soft)
    solver = ScriptedSolver([])
    with pytest.raises(ValueError) as refused:
        LinearMaxSat(formula, solver, verbose=False).solve(timeout=60)
    assert str(refused.value) == ("LinearMaxSat.solve: the soft weights sum to {}, past 9223372036854775807 "
                                  "(2^63 - 1), the largest sum of soft weights that the search can bound"
                                  .format(total))
    assert type(refused.value.__cause__) is cause  # the encoder's own refusal
    assert solver.named("solve") == [] and lines(capsys) == []


# ---------------------------------------------------------------- variables the caller names

# Hard [1, 2]; soft [-1, -2] and [-3, -4], 3 each: optimum 0.
TWO_PAIRS = "p wcnf 4 3 10\n10 1 2 0\n3 -1 -2 0\n3 -3 -4 0\n"
# Soft units [3], [6], [3]: optimum 0; the encoder's variables would begin at 7.
THREE_UNITS = "1 3 0\n1 6 0\n1 3 0\n"
# Hard [1, 2]; soft [-1, -2]: optimum 0; its blocking variable would be 3.
ONE_PAIR = "p wcnf 2 2 10\n1 1 2 0\n1 -1 -2 0\n"

# (file, the solver's own clauses, assumptions, optimum)
CALLERS_VARIABLES = {
    "solver's own units": (TWO_PAIRS, [[5], [6]], [], 0),
    "solver's own clauses bind the problem": (TWO_PAIRS, [[5], [-5, 1], [-5, 2], [6, 3]], [], 3),
    "assumption on a free variable above the encoder's": (THREE_UNITS, [], [9], 0),
    "assumption on the first encoder variable": (THREE_UNITS, [], [7], 0),
    "assumptions on free variables, both signs": (THREE_UNITS, [], [-7, 8, -12], 0),
    "assumption on the blocking variable": (ONE_PAIR, [], [3], 0),
    "assumptions on own and free variables": (TWO_PAIRS, [[-5, 3], [-5, 4]], [5, 7, -8], 3),
}


@pytest.mark.parametrize("solver_class", [Glucose41, Cadical])
@pytest.mark.parametrize("text, own_clauses, assumptions, optimum", list(CALLERS_VARIABLES.values()),
                         ids=list(CALLERS_VARIABLES))
def test_variables_the_problem_names_are_not_the_searchs(capsys, tmp_path, solver_class, text, own_clauses,
                                                        assumptions, optimum):
    solver = solver_class()
    formula = load_wcnf(wcnf_file(tmp_path, text), solver)
    num_vars = formula.max_var()
    solver.add_clauses(own_clauses)
    proxy = ProxySolver(solver)
    msat = LinearMaxSat(formula, proxy, verbose=False)
    assert msat.solve(assumptions=assumptions, timeout=30) == optimum
    assert lines(capsys) == ["s OPTIMUM FOUND", "o {}".format(optimum)]
    model = msat.get_model()
    assert [abs(literal) for literal in model] == list(range(1, num_vars + 1))
    complete = load_wcnf(wcnf_file(tmp_path, text))
    assert feasible(complete, model) and complete.cost(model) == optimum
    named = {abs(literal) for clause in own_clauses for literal in clause} | {abs(a) for a in assumptions}
    assert all(blocking > max(named | {num_vars}) for blocking in msat.block_vars if blocking > num_vars)
    # The caller's clauses and assumptions hold in every model the search took.
    for taken in proxy.models:
        assert feasible(complete, taken) and set(assumptions) <= set(taken)
        assert all(any(literal in taken for literal in clause) for clause in own_clauses)


@pytest.mark.parametrize("decide_card_vars", [True, False])
def test_search_variables_start_above_not_decide_vars(capsys, decide_card_vars):
    formula = small_wcnf()
    solver = RecordingDecisions(Glucose41())
    msat = LinearMaxSat(formula, solver, not_decide_vars=[-6], decide_card_vars=decide_card_vars)
    assert msat.solve() == 2
    out = lines(capsys)
    assert msat.block_vars == [1, 2, 7] and formula.max_var() == 3
    decided = [variable for variable, dec in solver.decisions]
    own = decided[:decided.index(6)]  # the search's own non-decision variables come first
    if decide_card_vars:
        assert own == []
    else:
        assert own == list(range(7, own[-1] + 1)) and len(own) > 1  # blocking 7, then the encoder's
        assert out[0] == "c Not deciding over {} vars (Num vars formula: 3)".format(own)
    assert out[-1] == "s OPTIMUM FOUND"


# ---------------------------------------------------------------- oracles over PyiSAT

class OverPyiSAT(PyiSAT):
    """An oracle that implements the operations the search relies on, over a real solver, and
    inherits every other method of the interface unchanged (each returns None)."""

    def __init__(self, solver, gives_up_after=None):
        self.inner = solver
        self.gives_up_after = gives_up_after
        self.solves = 0

    def add_clause(self, clause):
        self.inner.add_clause(clause)

    def add_clauses(self, clauses):
        self.inner.add_clauses(clauses)

    def set_decision_var(self, variable, dec=False):
        self.inner.set_decision_var(variable, dec)

    def solve(self, assumptions=None):
        self.solves += 1
        if self.gives_up_after is not None and self.solves > self.gives_up_after:
            return None
        return self.inner.solve(assumptions)

    def model(self):
        return self.inner.model()

    def interrupt(self):
        self.inner.interrupt()


@pytest.mark.parametrize("solver_class", [Glucose41, Cadical])
@pytest.mark.parametrize("decide_card_vars", [True, False])
def test_an_oracle_over_pyisat_runs_the_search(capsys, solver_class, decide_card_vars):
    formula = random_wcnf(4, max_weight=4)
    formula.add_clauses([[v, -v] for v in range(1, formula.max_var() + 1)])  # the oracle knows every variable
    expected = rc2_cost(formula)
    msat = LinearMaxSat(formula, OverPyiSAT(solver_class()), decide_card_vars=decide_card_vars, verbose=False)
    assert msat.solve(assumptions=[], timeout=30) == expected
    assert lines(capsys) == ["s OPTIMUM FOUND", "o {}".format(expected)]
    assert feasible(formula, msat.get_model()) and formula.cost(msat.get_model()) == expected


@pytest.mark.parametrize("gives_up_after", [0, 1])
def test_an_oracle_over_pyisat_that_gives_up_ends_unknown(capsys, gives_up_after):
    formula = small_wcnf()
    oracle = OverPyiSAT(Glucose41(), gives_up_after)
    msat = LinearMaxSat(formula, oracle, verbose=False)
    cost = msat.solve(timeout=30)
    assert lines(capsys) == ["s UNKNOWN", "o {}".format(cost)]
    assert oracle.solves == gives_up_after + 1
    if gives_up_after == 0:
        assert cost is None and msat.get_model() == []
    else:
        assert feasible(formula, msat.get_model()) and formula.cost(msat.get_model()) == cost


@pytest.mark.parametrize("missing, decide_card_vars", [
    ("add_clauses", True), ("add_clause", True), ("solve", True), ("model", True), ("set_decision_var", False),
])
def test_an_operation_left_to_pyisat_is_not_offered(missing, decide_card_vars):
    oracle_class = type("Partial", (OverPyiSAT,), {missing: getattr(PyiSAT, missing)})
    msat = LinearMaxSat(small_wcnf(), oracle_class(Glucose41()), decide_card_vars=decide_card_vars, verbose=False)
    with pytest.raises(NotImplementedError, match=r"Partial\.{}\(\) is PyiSAT's own".format(missing)):
        msat.solve()


# ---------------------------------------------------------------- the shape of a model

class Mangled(ProxySolver):
    """A real solver whose models pass through `mangle`, and whose True answers may turn into None."""

    def __init__(self, solver, mangle, none_for_true=False):
        super().__init__(solver, none_for_true=none_for_true)
        self._mangle = mangle

    def model(self):
        return self._mangle(super().model())


def model_shape_problem():
    """Hard [3], [-1, 2]; soft [-1], [-2]: optimum 0 with [-1, -2, 3]."""
    formula = WCNF()
    formula.add_clauses([[3], [-1, 2]])
    formula.add_clause([-1], weight=1)
    formula.add_clause([-2], weight=1)
    return formula


LEFT_OUT = lambda model: [literal for literal in model if abs(literal) != 3]  # noqa: E731
SHORT = lambda model: model[:2]  # noqa: E731
OUT_OF_ORDER = [
    (lambda model: list(reversed(model)), "entry "),
    (lambda model: [float(literal) for literal in model], "entry 0 is -1.0"),
    (lambda model: set(model), "it returned {"),
]


@pytest.mark.parametrize("none_for_true, mangle, detail", [
    (False, LEFT_OUT, "begin with one literal per variable of the problem, entry i for variable i + 1, for its 3 "
                      "variables; entry 2 is -4"),
    (False, SHORT, "it holds 2 literals"),
] + [(False, mangle, detail) for mangle, detail in OUT_OF_ORDER]
  + [(True, mangle, detail) for mangle, detail in OUT_OF_ORDER],
    ids=["variable 3 left out", "too short", "reversed", "floats", "a set", "None: reversed", "None: floats",
         "None: a set"])
def test_a_model_of_the_wrong_shape_is_refused(capsys, none_for_true, mangle, detail):
    calls = []
    msat = LinearMaxSat(model_shape_problem(), Mangled(Glucose41(), mangle, none_for_true),
                        opt_callback_func=calls.append, verbose=False)
    with pytest.raises(RuntimeError, match=r"^LinearMaxSat: the solver's model\(\) must ") as caught:
        msat.solve(timeout=30)
    assert detail in str(caught.value)
    # Refused before any cost: nothing recorded, reported or called back.
    assert calls == [] and msat.best_model_ == [] and lines(capsys) == []


@pytest.mark.parametrize("mangle", [LEFT_OUT, SHORT], ids=["variable 3 left out", "too short"])
def test_a_none_answer_may_leave_out_undecided_variables(capsys, mangle):
    # A model of a None answer may hold the decision variables only, in variable order: it is not
    # taken, and the search goes on as for any unconfirmed model.
    msat = LinearMaxSat(model_shape_problem(), Mangled(Glucose41(), mangle, none_for_true=True), verbose=False)
    assert msat.solve(timeout=30) is None
    assert lines(capsys) == ["s UNKNOWN", "o None"]


# ---------------------------------------------------------------- end to end

@pytest.mark.parametrize("solver_class", [Glucose41, Cadical])
@pytest.mark.parametrize("seed, shape", [
    (seed, shape) for seed in range(6) for shape in (
        dict(max_weight=1), dict(max_weight=9), dict(max_weight=3, soft_width=1),
        dict(num_vars=20, num_hard=60, num_soft=40, max_weight=1),
        dict(num_vars=8, num_hard=45, num_soft=10, max_weight=4),  # often unsatisfiable
    )
])
def test_agrees_with_rc2_and_every_model_is_feasible(capsys, solver_class, seed, shape):
    formula = random_wcnf(seed, **shape)
    expected = rc2_cost(formula)
    num_vars = formula.max_var()
    proxy = ProxySolver(solver_class())
    msat = LinearMaxSat(formula, proxy)
    assert msat.solve() == expected
    out = lines(capsys)
    printed = [int(line[2:]) for line in out if line.startswith("o ")]
    assert printed == [formula.cost(model[:num_vars]) for model in proxy.models]
    assert all(feasible(formula, model[:num_vars]) for model in proxy.models)
    if expected is None:
        assert out[-1] == "s UNSATISFIABLE" and msat.get_model() == []
    else:
        assert out[-1] == "s OPTIMUM FOUND" and printed[-1] == expected
        assert formula.cost(msat.get_model()) == expected and len(msat.get_model()) == num_vars
    assert printed == sorted(printed, reverse=True)


def test_big_weights():
    formula = random_wcnf(11, max_weight=3)
    expected = rc2_cost(formula)
    formula.soft_clauses[:] = [(w * 10**12, c) for w, c in formula.soft_clauses]
    assert LinearMaxSat(formula, Cadical(), verbose=False).solve() == expected * 10**12
