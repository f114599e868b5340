"""Help texts: every public class and function of these modules, and every public method of
their classes, has one; Cadical's methods have their own where CaDiCaL behaves otherwise than
Glucose41, and what those say holds."""
import importlib
import inspect
import itertools

import pytest

from kelvane.solvers.sat import Cadical, Glucose41

MODULES = [
    "kelvane", "kelvane.internalutils", "kelvane.internalutils.utils", "kelvane.internalutils.parsing",
    "kelvane.abstractscenario.abstractscenario",
    "kelvane.modelling.expressions", "kelvane.modelling.translators", "kelvane.modelling.problem",
    "kelvane.modelling.modelling", "kelvane.modelling.utils",
    "kelvane.running.parsing", "kelvane.running.processor",
    "kelvane.solvers.sat", "kelvane.solvers.sat.solverbinder", "kelvane.solvers.sat.pyisat",
    "kelvane.solvers.sat.utils", "kelvane.solvers.sat.utils.loaders",
    "kelvane.tuning.basis", "kelvane.tuning.configurators.abstract_configurator",
    "kelvane.tuning.configurators.configurator_wrapper", "kelvane.tuning.configurators.entrypoint",
    "kelvane.tuning.configurators.smac", "kelvane.tuning.configurators.zvt",
    "kelvane.tuning.configurators.utils.smac", "kelvane.tuning.configurators.utils.zvt",
    "kelvane.tuning.configurators.utils.generic", "kelvane.pycard", "kelvane.running", "kelvane.tuning",
]

# sly reads the rules of a grammar class from its methods, which no caller calls.
GRAMMAR_CLASSES = {"CalcLexer", "CalcParser"}


def members(cls):
    for name, member in vars(cls).items():
        if name.startswith("_"):
            continue
        if isinstance(member, (staticmethod, classmethod)):
            member = member.__func__
        if isinstance(member, property) or callable(member) and not isinstance(member, type):
            yield name, member


def undocumented(module_name):
    module = importlib.import_module(module_name)
    for name, value in vars(module).items():
        if name.startswith("_") or getattr(value, "__module__", None) != module_name:
            continue
        if isinstance(value, type):
            if not (value.__dict__.get("__doc__") or "").strip():
                yield name
            if name in GRAMMAR_CLASSES or value.__dict__.get("TYPES") is not None:
                continue
            yield from (f"{name}.{method}" for method, member in members(value) if not (member.__doc__ or "").strip())
        elif callable(value) and not (value.__doc__ or "").strip():
            yield name


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_name_has_a_help_text(module_name):
    assert list(undocumented(module_name)) == []


def test_help_shows_the_text():
    from kelvane.running.processor import par_score
    from kelvane.tuning import ac
    shown = inspect.getdoc(par_score) + inspect.getdoc(ac)
    assert "par * max_value" in shown and "@ac(constraints=[...])" in shown


CADICAL_OWN = ["new_var", "num_clauses", "set_conf_budget", "solve_limited", "solve_hard_limited", "set",
               "set_prop_budget", "propagate", "get_polarity", "set_polarity", "num_conflicts", "set_decision_var",
               "trace_proof", "learnt_clauses", "set_static_heuristic", "enable_static_heuristic",
               "set_incremental", "get_trail"]


@pytest.mark.parametrize("method", CADICAL_OWN)
def test_cadical_has_its_own_text_where_it_differs(method):
    own, glucose = getattr(Cadical, method).__doc__, getattr(Glucose41, method).__doc__
    assert own.split("\n\n", 1)[1] != glucose.split("\n\n", 1)[1]


def pigeons(holes):
    var = lambda pigeon, hole: pigeon * holes + hole + 1  # noqa: E731
    clauses = [[var(p, h) for h in range(holes)] for p in range(holes + 1)]
    for h in range(holes):
        clauses += [[-var(a, h), -var(b, h)] for a, b in itertools.combinations(range(holes + 1), 2)]
    return clauses


@pytest.mark.parametrize("method", ["solve_limited", "solve_hard_limited"])
def test_cadical_limited_calls_stop_at_the_conflict_budget(method):
    assert "every conflict" in getattr(Cadical, method).__doc__
    solver = Cadical()
    solver.add_clauses(pigeons(9))
    solver.set_conf_budget(40)
    assert getattr(solver, method)() is None
    first = solver.num_conflicts()
    assert 40 <= first <= 45
    # the budget persists: spent, a second call stops at once
    assert getattr(solver, method)() is None and solver.num_conflicts() == first
    # a new budget counts from the call that sets it
    solver.set_conf_budget(40)
    assert getattr(solver, method)() is None
    assert 40 <= solver.num_conflicts() - first <= 45


def test_cadical_new_var_leaves_options_open_and_a_clause_closes_them():
    solver = Cadical()
    assert solver.new_var() == 1
    solver.set("seed", 3)
    solver.add_clause([1, 2])
    with pytest.raises(RuntimeError):
        solver.set("seed", 4)
    assert "RuntimeError" in Cadical.set.__doc__ and "new_var leaves" in Cadical.new_var.__doc__


def test_cadical_num_clauses_counts_irredundant_clauses_only():
    solver = Cadical()
    solver.add_clauses([[1], [1, 2], [-1, 3], [3, 4, 5], [4, 5, 6]])
    assert solver.num_clauses() == 1  # units, and clauses satisfied by them, are not counted
    assert "irredundant" in Cadical.num_clauses.__doc__
