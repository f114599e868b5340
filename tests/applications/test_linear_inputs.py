"""LinearMaxSat with inputs of other kinds than lists of ints and plainer oracles than the two
solvers: assumptions and not_decide_vars from any iterable, the README's minimal oracle, time
limits with an oracle that cannot be interrupted, and one clear error for each bad value."""
import math
import time

import numpy as np
import pytest

from kelvane.applications.linear import LinearMaxSat
from kelvane.formulas import CNF, WCNF
from kelvane.solvers.sat import Cadical, Glucose41
from kelvane.solvers.sat.pyisat import PyiSAT

import kelvane.applications.linear as linear

from .conftest import ScriptedSolver, feasible
from .test_linear import FlatEncoder, lines, one_of_two, small_wcnf

pytestmark = pytest.mark.usefixtures("no_timer_left")

SOLVER_CLASSES = [Glucose41, Cadical]


class RecordingAssumptions:
    """Passes every call to a real solver and keeps what each `solve` was given."""

    def __init__(self, solver):
        self._solver = solver
        self.assumed = []

    def solve(self, assumptions):
        self.assumed.append(assumptions)
        return self._solver.solve(assumptions)

    def __getattr__(self, name):
        return getattr(self._solver, name)


def three_of_four():
    """Hard (1 | 2 | 3); soft (-1 | -2) 3, (-3 | 1) 2, (-1 | -3) 4, (2 | 3) 1: optimum 0 whatever
    a variable above 3 is assumed to be."""
    formula = WCNF()
    formula.add_clause([1, 2, 3])
    for weight, clause in [(3, [-1, -2]), (2, [-3, 1]), (4, [-1, -3]), (1, [2, 3])]:
        formula.add_clause(clause, weight=weight)
    return formula


# Each gives the literal 6, above the formula's variables, where the first blocking variable
# would lie if the search did not see it.
ASSUMPTION_KINDS = {
    "list": lambda: [6],
    "numpy ints": lambda: [np.int64(6)],
    "tuple of numpy ints": lambda: (np.int32(6),),
    "set": lambda: {6},
    "numpy array": lambda: np.array([6]),
    "generator": lambda: (literal for literal in [6]),
}


@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
@pytest.mark.parametrize("kind", list(ASSUMPTION_KINDS))
def test_assumptions_of_any_kind_stay_clear_of_the_searchs_variables(capsys, solver_class, kind):
    solver = RecordingAssumptions(solver_class())
    msat = LinearMaxSat(three_of_four(), solver, verbose=False)
    assert msat.solve(assumptions=ASSUMPTION_KINDS[kind]()) == 0
    assert lines(capsys) == ["s OPTIMUM FOUND", "o 0"]
    assert all(blocking > 6 for blocking in msat.block_vars)
    # Read once (a generator too): every call gets the same list of plain ints.
    assert solver.assumed and all(assumed is solver.assumed[0] for assumed in solver.assumed)
    assert solver.assumed[0] == [6] and type(solver.assumed[0][0]) is int
    model = msat.get_model()
    assert feasible(three_of_four(), model) and three_of_four().cost(model) == 0


@pytest.mark.parametrize("kind", ["numpy array", "generator", "set"])
def test_not_decide_vars_of_any_kind(capsys, kind):
    given = {"numpy array": lambda: np.array([-6, 2]), "generator": lambda: (v for v in [-6, 2]),
             "set": lambda: {-6, 2}}[kind]()
    formula = small_wcnf()
    msat = LinearMaxSat(formula, Glucose41(), not_decide_vars=given, decide_card_vars=False)
    assert msat.solve() == 2
    out = lines(capsys)
    assert msat.block_vars == [1, 2, 7]  # numbered above the variable 6 it names
    assert out[1] == "c Not deciding over {} vars".format(sorted([-6, 2]) if kind == "set" else [-6, 2])
    assert out[-1] == "s OPTIMUM FOUND"


# ---------------------------------------------------------------- the README's minimal oracle

class MinimalOracle(PyiSAT):
    """What the README says an oracle needs: add_clause, add_clauses, solve and model over a real
    solver; every other method is PyiSAT's own."""

    def __init__(self, solver):
        self.inner = solver

    def add_clause(self, clause):
        self.inner.add_clause(clause)

    def add_clauses(self, clauses):
        self.inner.add_clauses(clauses)

    def solve(self, assumptions=None):
        return self.inner.solve(assumptions)

    def model(self):
        return self.inner.model()


class MaxVarNone(MinimalOracle):
    def max_var(self):
        return None

    def new_var(self):
        raise AssertionError("a max_var() of None offers nothing to count from")


def soft_units():
    formula = WCNF()
    formula.add_clause([1], weight=2)
    formula.add_clause([-1], weight=3)
    return formula


def declared_top():
    """Hard [1, 2]; soft -1, -2; variables 3 and 4 declared but named by no clause."""
    formula = one_of_two()
    formula.extend_vars(1)
    return formula


def top_named_by_units():
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.add_clause([3], weight=1)
    formula.add_clause([-3], weight=2)
    return formula


def declared_top_with_blocking():
    formula = declared_top()
    formula.add_clause([-1, -2], weight=1)
    return formula


MINIMAL_CASES = {
    "soft units": (soft_units, 2),
    "declared top variables named by nothing": (declared_top, 1),
    "top variable named by soft units only": (top_named_by_units, 1),
    "declared top variables beside a blocking variable": (declared_top_with_blocking, 1),
}


@pytest.mark.parametrize("oracle_class", [MinimalOracle, MaxVarNone], ids=["minimal", "max_var() None"])
@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
@pytest.mark.parametrize("make, optimum", list(MINIMAL_CASES.values()), ids=list(MINIMAL_CASES))
def test_the_minimal_oracle_runs_the_search(capsys, oracle_class, solver_class, make, optimum):
    formula = make()
    msat = LinearMaxSat(formula, oracle_class(solver_class()), verbose=False)
    assert msat.solve(timeout=30) == optimum
    assert lines(capsys) == ["s OPTIMUM FOUND", "o {}".format(optimum)]
    model = msat.get_model()
    assert [abs(literal) for literal in model] == list(range(1, msat.num_vars + 1))
    assert feasible(formula, model) and formula.cost(model) == optimum


def test_a_short_model_is_completed_only_past_what_the_solver_was_given(capsys):
    # The solver holds the hard clause [3]: a model without variable 3 is refused, not completed.
    class DropsTheLast(MinimalOracle):
        def model(self):
            return self.inner.model()[:2]

    formula = WCNF()
    formula.add_clauses([[3], [-1, 2]])
    formula.add_clause([-1], weight=1)
    formula.add_clause([-2], weight=1)
    msat = LinearMaxSat(formula, DropsTheLast(Cadical()), verbose=False)
    with pytest.raises(RuntimeError, match="it holds 2 literals"):
        msat.solve()
    assert msat.best_model_ == [] and lines(capsys) == []


# ---------------------------------------------------------------- oracles that cannot be interrupted

class Uninterruptible(PyiSAT):
    """Answers `solve` from a script of (seconds, result, model); its interrupt() is PyiSAT's,
    which does nothing, so every call runs its full time."""

    def __init__(self, script):
        self.script = list(script)
        self.solves = 0
        self.last_model = None

    def add_clause(self, clause):
        pass

    def add_clauses(self, clauses):
        pass

    def solve(self, assumptions=None):
        self.solves += 1
        seconds, result, self.last_model = self.script.pop(0)
        time.sleep(seconds)
        return result

    def model(self):
        return self.last_model


class WithoutInterrupt(Uninterruptible):
    interrupt = None  # no method at all


class InterruptNotImplemented(Uninterruptible):
    def interrupt(self):
        raise NotImplementedError


class InterruptIgnored(Uninterruptible):
    """Offers an interrupt() that records the call and stops nothing: a False answer after it may
    be an interruption as well as a proof."""

    def interrupt(self):
        self.interrupted = True


ORACLES = [Uninterruptible, WithoutInterrupt, InterruptNotImplemented]


@pytest.fixture
def flat_encoder(monkeypatch):
    monkeypatch.setattr(linear, "IncrementalEncoder", FlatEncoder)


def descent():
    """20 soft units [-v] of weight 1, and models of costs 20, 19, ..., 1."""
    formula = WCNF()
    for variable in range(1, 21):
        formula.add_clause([-variable], weight=1)
    return formula, [[v if v <= 20 - k else -v for v in range(1, 21)] for k in range(20)]


@pytest.mark.usefixtures("flat_encoder")
@pytest.mark.parametrize("oracle_class", ORACLES, ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("limit", ["timeout", "intermediate_timeout"])
def test_a_limit_holds_without_interrupt(capsys, oracle_class, limit):
    # The limit passes during the second call; the search takes that call's model and stops.
    formula, models = descent()
    oracle = oracle_class([(0, True, models[0]), (0.4, True, models[1])] + [(0, True, m) for m in models[2:]])
    msat = LinearMaxSat(formula, oracle, verbose=False)
    started = time.perf_counter()
    assert msat.solve(**{limit: 0.1}) == 19
    assert time.perf_counter() - started < 2
    assert lines(capsys) == ["s UNKNOWN", "o 19"]
    assert oracle.solves == 2 and msat.best_model_ == models[1] and msat.best_cost == 19


class SilentThreading:
    """A threading module whose timers never fire, as when their threads do not get to run."""

    class Timer:
        def __init__(self, interval, function):
            pass

        def start(self):
            pass

        def cancel(self):
            pass

        def is_alive(self):
            return False

        def join(self):
            pass


@pytest.mark.usefixtures("flat_encoder")
@pytest.mark.parametrize("limit", ["timeout", "intermediate_timeout"])
def test_the_search_reads_its_own_clock_between_calls(monkeypatch, capsys, limit):
    monkeypatch.setattr(linear, "threading", SilentThreading)
    formula, models = descent()
    oracle = Uninterruptible([(0, True, models[0]), (0.3, True, models[1])] + [(0, True, m) for m in models[2:]])
    msat = LinearMaxSat(formula, oracle, verbose=False)
    assert msat.solve(**{limit: 0.1}) == 19
    assert lines(capsys) == ["s UNKNOWN", "o 19"] and oracle.solves == 2


# The limit passes during the last call, which completes the proof; models of three_of_four,
# of costs 7 and 0.
PROOFS = {
    "unsatisfiable": ([(0.4, False, None)], "s UNSATISFIABLE", None),
    "optimum": ([(0, True, [1, 2, 3]), (0.4, False, None)], "s OPTIMUM FOUND", 7),
    "cost 0": ([(0, True, [1, 2, 3]), (0.4, True, [-1, 2, -3])], "s OPTIMUM FOUND", 0),
}


@pytest.mark.usefixtures("flat_encoder")
@pytest.mark.parametrize("oracle_class", ORACLES, ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("script, status, cost", list(PROOFS.values()), ids=list(PROOFS))
def test_a_call_that_completes_the_proof_counts_as_one(capsys, oracle_class, script, status, cost):
    msat = LinearMaxSat(three_of_four(), oracle_class(script), verbose=False)
    assert msat.solve(timeout=0.1) == cost
    assert lines(capsys) == [status, "o {}".format(cost)]


@pytest.mark.usefixtures("flat_encoder")
@pytest.mark.parametrize("script, status, cost", list(PROOFS.values()), ids=list(PROOFS))
def test_a_false_after_an_offered_interrupt_is_no_proof(capsys, script, status, cost):
    # An oracle that offers interrupt() may answer False because of it: only a model of cost 0
    # still proves the optimum.
    oracle = InterruptIgnored(script)
    msat = LinearMaxSat(three_of_four(), oracle, verbose=False)
    assert msat.solve(timeout=0.1) == cost
    assert oracle.interrupted
    assert lines(capsys) == ["s OPTIMUM FOUND" if cost == 0 else "s UNKNOWN", "o {}".format(cost)]


def test_the_minimal_oracle_under_a_limit_keeps_its_best_model(capsys):
    # A descent whose calls each take 0.1 s, under a limit of 0.25 s: at most one call past it.
    class Slow(MinimalOracle):
        def solve(self, assumptions=None):
            time.sleep(0.1)
            return super().solve(assumptions)

    formula = WCNF()
    for variable in range(1, 13):
        formula.add_clause([-variable], weight=variable)
    formula.add_clauses([[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]])
    oracle = Slow(Cadical())
    msat = LinearMaxSat(formula, oracle, verbose=False)
    started = time.perf_counter()
    cost = msat.solve(timeout=0.25)
    assert time.perf_counter() - started < 2
    out = lines(capsys)
    assert out in (["s UNKNOWN", "o {}".format(cost)], ["s OPTIMUM FOUND", "o 22"])
    assert feasible(formula, msat.get_model()) and formula.cost(msat.get_model()) == msat.best_cost


# ---------------------------------------------------------------- bad values

@pytest.mark.parametrize("kwargs, error, message", [
    ({"timeout": "5"}, TypeError, "timeout must be a number of seconds (int or float) or None, not str ('5')"),
    ({"intermediate_timeout": "5"}, TypeError, "intermediate_timeout must be a number of seconds"),
    ({"timeout": [5]}, TypeError, "not list"),
    ({"timeout": math.nan}, ValueError, "timeout must be a number of seconds, not nan"),
    ({"assumptions": [1.0]}, TypeError, "an assumption must be an int, not float (1.0)"),
    ({"assumptions": [True]}, TypeError, "an assumption must be an int, not bool"),
    ({"assumptions": [2, 0]}, ValueError, "an assumption 0 is not a literal"),
    ({"assumptions": 5}, TypeError, "assumptions must be an iterable of int literals, not int"),
    ({"assumptions": "12"}, TypeError, "assumptions must be an iterable of int literals, not str"),
    ({"timeout": -1}, ValueError, "timeout must be 0 or more seconds (None or 0 for no limit), not -1"),
    ({"timeout": -0.5}, ValueError, "timeout must be 0 or more seconds (None or 0 for no limit), not -0.5"),
    ({"timeout": -math.inf}, ValueError, "timeout must be 0 or more seconds (None or 0 for no limit), not -inf"),
    ({"timeout": -10**400}, ValueError, "timeout must be 0 or more seconds (None or 0 for no limit), not -1000"),
    ({"timeout": np.int64(-3)}, ValueError, "timeout must be 0 or more seconds (None or 0 for no limit), not -3"),
    ({"intermediate_timeout": -1}, ValueError, "intermediate_timeout must be 0 or more seconds"),
    ({"intermediate_timeout": -0.001}, ValueError, "intermediate_timeout must be 0 or more seconds"),
    ({"timeout": True}, TypeError, "timeout must be a number of seconds (int or float) or None, not bool (True)"),
    ({"timeout": False}, TypeError, "timeout must be a number of seconds (int or float) or None, not bool (False)"),
    ({"timeout": np.True_}, TypeError, "timeout must be a number of seconds (int or float) or None, not "
                                       "numpy.bool_ (True)"),
    ({"intermediate_timeout": True}, TypeError, "intermediate_timeout must be a number of seconds (int or float) "
                                                "or None, not bool (True)"),
    ({"intermediate_timeout": np.False_}, TypeError, "not numpy.bool_ (False)"),
    ({"timeout": 5, "intermediate_timeout": -1}, ValueError, "intermediate_timeout must be 0 or more seconds"),
], ids=["timeout str", "intermediate_timeout str", "timeout list", "timeout nan", "float assumption",
        "bool assumption", "assumption 0", "assumptions int", "assumptions str", "timeout -1", "timeout -0.5",
        "timeout -inf", "timeout -10**400", "timeout numpy -3", "intermediate_timeout -1",
        "intermediate_timeout -0.001", "timeout True", "timeout False", "timeout numpy True",
        "intermediate_timeout True", "intermediate_timeout numpy False", "a good timeout beside a bad one"])
def test_bad_solve_arguments_are_refused_before_any_solver_call(kwargs, error, message):
    solver = ScriptedSolver([(False, None)])
    msat = LinearMaxSat(small_wcnf(), solver, verbose=False)
    with pytest.raises(error) as caught:
        msat.solve(**kwargs)
    assert str(caught.value).startswith("LinearMaxSat.solve: ") and message in str(caught.value)
    assert solver.calls == []


def test_not_decide_vars_with_0_is_refused_before_any_solver_call():
    solver = ScriptedSolver([(False, None)])
    msat = LinearMaxSat(small_wcnf(), solver, not_decide_vars=np.array([3, 0]), verbose=False)
    with pytest.raises(ValueError, match="an entry of not_decide_vars 0 is not a literal"):
        msat.solve()
    assert solver.calls == []


def test_a_numpy_limit_is_a_limit(capsys):
    from .conftest import BlockingSolver

    msat = LinearMaxSat(small_wcnf(), BlockingSolver(), verbose=False)
    assert msat.solve(timeout=np.float64(0.05)) is None
    assert lines(capsys) == ["s UNKNOWN", "o None"]


def with_soft(entry):
    formula = small_wcnf()
    formula.soft_clauses.insert(1, entry)
    return formula


@pytest.mark.parametrize("make, message", [
    (lambda: with_soft((2.5, [-2, 3])), "soft clause 1 ([-2, 3]) has the weight 2.5, a float; the search needs "
                                        "integer weights"),
    (lambda: with_soft(("3", [4])), "soft clause 1 ([4]) has the weight '3', a str"),
    (lambda: with_soft((None, [4])), "has the weight None, a NoneType"),
    (lambda: CNF(), "the formula must be a WCNF, not CNF (it has no hard_clauses, soft_clauses, cost)"),
    (lambda: [[1, 2]], "the formula must be a WCNF, not list"),
], ids=["float weight", "str weight", "None weight", "CNF", "list"])
def test_bad_formulas_are_refused_at_construction(make, message):
    solver = ScriptedSolver([])
    with pytest.raises(TypeError) as caught:
        LinearMaxSat(make(), solver)
    assert message in str(caught.value) and solver.calls == []


def test_numpy_weights_are_ints():
    formula = small_wcnf()
    formula.soft_clauses[:] = [(np.int64(weight), clause) for weight, clause in formula.soft_clauses]
    msat = LinearMaxSat(formula, Cadical(), verbose=False)
    assert msat.weights == [3, 2, 1] and all(type(weight) is int for weight in msat.weights)
    assert msat.solve() == 2


# Soft clauses appended to the list with numpy literals: each must count as the same clause of ints.
NUMPY_LITERALS = {
    "int64": np.int64,
    "int32": np.int32,
    "array element": lambda literal: np.array([0, literal])[1],
}
# (hard clauses, soft clauses as (weight, literals), extra variables); each optimum differs
# from the cost of the first model a solver tends to find, so a soft clause counted wrong shows.
NUMPY_SOFT_FORMULAS = {
    "unit": ([[1, 2]], [(3, [-1])], 0),
    "two literals": ([[1, 2], [-2, 3]], [(3, [-1, -3]), (2, [1])], 0),
    "beside plain ones": ([[1, 2]], [(3, [-1]), (2, [-2]), (1, [-3, 2])], 1),
    "above max_var()": ([[1]], [(4, [-2, -1]), (2, [2])], 0),
}


def formula_of(hard, soft, extra, literal=int):
    formula = WCNF()
    for clause in hard:
        formula.add_clause(clause)
    formula.extend_vars(extra)
    # Past add_clause, which takes ints alone.
    formula.soft_clauses.extend((weight, [literal(x) for x in clause]) for weight, clause in soft)
    return formula


@pytest.mark.parametrize("solver_class", SOLVER_CLASSES)
@pytest.mark.parametrize("kind", list(NUMPY_LITERALS))
@pytest.mark.parametrize("shape", list(NUMPY_SOFT_FORMULAS))
def test_numpy_literals_of_appended_soft_clauses_count_as_their_ints(solver_class, kind, shape):
    hard, soft, extra = NUMPY_SOFT_FORMULAS[shape]
    plain = LinearMaxSat(formula_of(hard, soft, extra), solver_class(), verbose=False)
    formula = formula_of(hard, soft, extra, NUMPY_LITERALS[kind])
    msat = LinearMaxSat(formula, solver_class(), verbose=False)
    optimum = msat.solve()
    assert optimum == plain.solve() and msat.best_cost == optimum
    model = msat.get_model()
    assert feasible(formula, model)
    # The cost of the model, counted by hand from the clauses of ints.
    true = set(model)
    assert optimum == sum(weight for weight, clause in soft if not true.intersection(clause))


def test_numpy_array_as_a_soft_clause():
    formula = formula_of([[1, 2], [-2, 3]], [], 0)
    formula.soft_clauses.extend([(3, np.array([-1, -3])), (2, np.array([1], dtype=np.int32))])
    for solver_class in SOLVER_CLASSES:
        assert LinearMaxSat(formula, solver_class(), verbose=False).solve() == 0


class OnlySolves:
    def solve(self, assumptions):
        return False


@pytest.mark.parametrize("solver, message", [
    ("cadical", "str ('cadical') has no add_clauses(), add_clause(), solve(), model()"),
    (OnlySolves(), "OnlySolves (<"),
    (OnlySolves(), "has no add_clauses(), add_clause(), model()"),
], ids=["a str", "a partial object", "its missing methods"])
def test_solvers_without_the_oracle_methods_are_refused(solver, message):
    with pytest.raises(TypeError) as caught:
        LinearMaxSat(small_wcnf(), solver)
    assert "LinearMaxSat: the solver must be a SAT solver object; " in str(caught.value)
    assert message in str(caught.value)


def test_set_decision_var_missing_is_refused_before_any_solver_call():
    class NoDecisions(ScriptedSolver):
        set_decision_var = None

    solver = NoDecisions([(False, None)])
    msat = LinearMaxSat(small_wcnf(), solver, not_decide_vars=[1])
    with pytest.raises(TypeError, match=r"has no set_decision_var\(\)"):
        msat.solve()
    assert solver.calls == []


def test_get_model_before_solve():
    with pytest.raises(AttributeError, match=r"LinearMaxSat.get_model\(\): there is no model before solve\(\) has run"):
        LinearMaxSat(small_wcnf(), Cadical()).get_model()
