"""Help texts: every public class and function of these modules, and every public method of
their classes, has one; Cadical's methods have their own where CaDiCaL behaves otherwise than
Glucose41, and what those say holds. Every public module has a description, and no help text
holds a placeholder of a documentation template."""
import importlib
import inspect
import itertools
import pydoc
import re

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


# Every module a user can import; kelvane.blackbox.satex is the satex library itself.
PUBLIC_MODULES = [
    "kelvane", "kelvane.internalutils", "kelvane.internalutils.utils", "kelvane.internalutils.parsing",
    "kelvane.running", "kelvane.running.parsing", "kelvane.running.processor", "kelvane.running.runner",
    "kelvane.abstractscenario", "kelvane.abstractscenario.abstractscenario",
    "kelvane.modelling", "kelvane.modelling.modelling", "kelvane.modelling.expressions", "kelvane.modelling.utils",
    "kelvane.modelling.calc", "kelvane.modelling.problem", "kelvane.modelling.translators",
    "kelvane.formulas", "kelvane.formulas.absformula", "kelvane.formulas.cnf", "kelvane.formulas.wcnf",
    "kelvane.formulas.qcnf", "kelvane.formulas.loaders", "kelvane.formulas.loaders.wrapper",
    "kelvane.formulas.loaders.loaders", "kelvane.formulas.preprocessors",
    "kelvane.formulas.preprocessors.preprocessors", "kelvane.formulas.visualization",
    "kelvane.formulas.visualization.visualization",
    "kelvane.encoders", "kelvane.encoders.gadgets", "kelvane.encoders.pb", "kelvane.encoders.pb.encoder",
    "kelvane.encoders.pb.incremental_encoder", "kelvane.pycard",
    "kelvane.solvers", "kelvane.solvers.sat", "kelvane.solvers.sat.pyisat", "kelvane.solvers.sat.solverbinder",
    "kelvane.solvers.sat.utils", "kelvane.solvers.sat.utils.loaders",
    "kelvane.tuning", "kelvane.tuning.basis", "kelvane.tuning.configurators",
    "kelvane.tuning.configurators.abstract_configurator", "kelvane.tuning.configurators.entrypoint",
    "kelvane.tuning.configurators.configurator_wrapper", "kelvane.tuning.configurators.smac",
    "kelvane.tuning.configurators.zvt", "kelvane.tuning.configurators.utils",
    "kelvane.tuning.configurators.utils.generic", "kelvane.tuning.configurators.utils.smac",
    "kelvane.tuning.configurators.utils.zvt",
    "kelvane.blackbox", "kelvane.blackbox.bb", "kelvane.blackbox.enforcer",
    "kelvane.applications", "kelvane.applications.lsu", "kelvane.applications.linear",
]

# A reStructuredText substitution reference (|form-copy-description|) or a docstring
# generator's blank (_description_); "submit|clean|list" is a choice of words, not one.
PLACEHOLDER = re.compile(r"(?<![\w|])\|[A-Za-z][\w-]*\|(?![\w|])|\b_description_\b")


@pytest.mark.parametrize("text, found", [
    ("|form-copy-description|\n\n:return: A copy.", ["|form-copy-description|"]),
    (":return: _description_", ["_description_"]),
    ("kelvane-run DIR submit|clean|list|execute", []),
    ("a | b and |x| < 2", ["|x|"]),
])
def test_placeholder_pattern(text, found):
    assert PLACEHOLDER.findall(text) == found


# Modules whose namespace is part of their contract down to __doc__: they keep none.
WITHOUT_DESCRIPTION = {
    "kelvane", "kelvane.internalutils", "kelvane.internalutils.parsing", "kelvane.tuning.basis",
    "kelvane.blackbox", "kelvane.blackbox.bb",
    "kelvane.applications", "kelvane.applications.lsu", "kelvane.applications.linear",
}


@pytest.mark.parametrize("module_name", PUBLIC_MODULES)
def test_every_public_module_has_a_description(module_name):
    doc = importlib.import_module(module_name).__doc__
    if module_name in WITHOUT_DESCRIPTION:
        assert doc is None
    else:
        assert (doc or "").strip()


@pytest.mark.parametrize("module_name", PUBLIC_MODULES)
def test_help_holds_no_placeholder(module_name):
    # help() of a module shows its description and every class and function defined in it, with
    # the methods, inherited ones included, of each class
    shown = pydoc.render_doc(importlib.import_module(module_name), renderer=pydoc.plaintext)
    assert PLACEHOLDER.findall(shown) == []


# What the help of the loaders, SystemBlackBox.run and ExecutionConstraints says they raise, they raise.
LOADER_ERRORS = [
    ("load_cnf", "p cnf 2 1\n1 x 0\n", ValueError),
    ("load_cnf", "1 2 0\n", ValueError),
    ("load_wcnf", "p wcnf 2 1 5\n-3 1 0\n", ValueError),
    ("load_qcnf", "1 0\n", "QCNFException"),
    ("load_qcnf", "p cnf 2 1\n1 0 2 0\n", "CNFException"),
    ("load_qcnf", "p cnf 2 1\n1 x 0\n", ValueError),
    ("load_qcnf", b"p cnf 2 1\n1 \xff 0\n", ValueError),
    ("load_qcnf", "p cnf 1 1\n" + "7" * 5000 + " 0\n", ValueError),
    ("load_cnf", "p cnf " + "7" * 5000 + " 1\n", ValueError),
] + [(loader, content, error) for loader in ("load_cnf", "load_wcnf", "load_qcnf")
     for content, error in (("no file", FileNotFoundError), ("a folder", IsADirectoryError), (5, TypeError))]


def formula_path(content, folder):
    if content == "no file":
        return folder / "missing"
    if content == "a folder":
        return folder
    if isinstance(content, (str, bytes)):
        path = folder / "formula"
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        return path
    return content


@pytest.mark.parametrize("loader, content, error", LOADER_ERRORS)
def test_loaders_raise_what_their_help_names(loader, content, error, tmp_path):
    from kelvane import formulas
    from kelvane.formulas import loaders
    load = getattr(loaders, loader)
    path = formula_path(content, tmp_path)
    error = getattr(formulas, error) if isinstance(error, str) else error
    with pytest.raises(error):
        load(path)
    named = [cls.__name__ for cls in error.__mro__ if cls not in (Exception, BaseException, object)]
    assert any(re.search(rf"\b{name}\b", load.__doc__) for name in named), (loader, error)


def test_system_blackbox_run_returns_none_and_raises_what_its_help_names(tmp_path):
    from kelvane.blackbox import DockerEnforcer, ExecutionConstraints, SystemBlackBox
    doc = SystemBlackBox.run.__doc__
    box = SystemBlackBox(["echo", SystemBlackBox.Instance])
    assert box.run("x") is None and box.stdout == "x\n" and "Returns None" in doc
    plain_file = tmp_path / "program"
    plain_file.write_text("#!/bin/sh\n")
    refusals = [(SystemBlackBox([str(plain_file)]), "x", {}, PermissionError),
                (box, None, {}, TypeError),
                (box, "x", {"constraints": 5}, TypeError),
                (box, "x", {"constraints": ExecutionConstraints(DockerEnforcer(), h_wall_time=5)},
                 NotImplementedError)]
    for refused, instance, keywords, error in refusals:
        with pytest.raises(error):
            refused.run(instance, **keywords)
        assert error.__name__ in doc
    assert box.stdout == "x\n"  # a run that raises leaves the previous outcome


@pytest.mark.parametrize("enforcer, applied", [
    ("RunSolver", {"s_wall_time", "s_cpu_time", "s_virtual_memory", "s_real_memory"}),
    ("DockerEnforcer", {"h_wall_time", "h_real_memory"}),
])
def test_execution_constraints_refuse_the_limits_its_help_says_the_enforcer_lacks(enforcer, applied):
    from kelvane import blackbox
    doc = blackbox.ExecutionConstraints.__doc__
    assert all(name in doc for name in applied)
    for limit in ("h_wall_time", "h_cpu_time", "h_virtual_memory", "h_real_memory",
                  "s_wall_time", "s_cpu_time", "s_virtual_memory", "s_real_memory"):
        if limit in applied:
            blackbox.ExecutionConstraints(getattr(blackbox, enforcer)(), **{limit: 10})
            continue
        with pytest.raises(TypeError, match=f"does not support constraint {limit}$"):
            blackbox.ExecutionConstraints(getattr(blackbox, enforcer)(), **{limit: 10})


def test_python_blackbox_calls_its_function_in_the_caller_as_its_help_says():
    import os
    from kelvane.blackbox import ExecutionConstraints, PythonBlackBox, RunSolver
    box = PythonBlackBox(lambda first, second: (os.getpid(), first + second))
    assert box.run(1, 2) == (os.getpid(), 3)
    assert "calling process" in PythonBlackBox.__doc__ and "calling process" in PythonBlackBox.run.__doc__
    with pytest.raises(TypeError):
        PythonBlackBox(print, constraints=ExecutionConstraints(RunSolver(), s_wall_time=1))
    for method in ("get_config", "get_constraints"):
        with pytest.raises(ValueError, match="^CfgCall expects a function with the @ac decorator$"):
            getattr(box, method)()
        assert "CfgCall expects a function with the @ac decorator" in getattr(PythonBlackBox, method).__doc__


@pytest.mark.parametrize("formula_class", ["CNF", "WCNF", "QCNF"])
def test_formula_constructors_take_what_their_help_says(formula_class):
    from kelvane import formulas
    cls = getattr(formulas, formula_class)
    assert inspect.getdoc(cls.__init__).startswith(f"{formula_class}(var_manager=None): ")
    manager = formulas.VarManager()
    manager.extend_vars(5)
    formula = cls(var_manager=manager)
    assert formula.var_manager is manager and formula.max_var() == 5
    assert cls().var_manager is not cls().var_manager
    if formula_class == "QCNF":
        assert formula.free_vars == set()  # the manager's variables are not free
    with pytest.raises(TypeError):
        cls(manager, 1)


def test_if_is_false_only_when_its_left_is_true_and_its_right_false():
    from kelvane.modelling import Bool, If
    implication = If(Bool("a"), Bool("b"))
    table = {(a, b): implication.evaluate({"a": a, "b": b}) for a in (True, False) for b in (True, False)}
    assert [key for key, value in table.items() if not value] == [(True, False)]
    assert "false only when left is true and right is false" in If.__doc__
    for operand, error in ((Bool("a") + 1, TypeError), (1, NotImplementedError)):
        with pytest.raises(error):
            If(Bool("a"), operand)
        assert error.__name__ in If.__doc__


def not_translated():
    from kelvane.modelling import Bool, Not, Power, Xor
    a, b, c = Bool("a"), Bool("b"), Bool("c")
    return [
        (Xor(a, b), NotImplementedError, "Expression <class 'kelvane.modelling.expressions.Xor'> not supported",
         "Expression <class '...Xor'> not supported"),
        (Not(Xor(a, b)), ValueError, "Unknown expression to apply negation: ~(a ^ b)",
         "Unknown expression to apply negation: ~(a ^ b)"),
        (Power(a, 2) >= 1, NotImplementedError, "Power'> not supported", "Power (NotImplementedError)"),
        (a - (b + c) >= 0, ValueError, "Unknown expression to apply Minus: -(b + c)",
         "a - (b + c) >= 0 (ValueError \"Unknown expression to apply Minus: -(b + c)\")"),
    ]


@pytest.mark.parametrize("case", range(4))
def test_to_cnf_dimacs_refuses_what_its_help_says(case):
    from kelvane.modelling.problem import Problem
    constraint, error, message, helped = not_translated()[case]
    shown = " ".join(inspect.getdoc(Problem.to_cnf_dimacs).split())
    assert helped in shown
    problem = Problem()
    problem.add_constr(constraint)
    before = repr(problem)
    with pytest.raises(error) as caught:
        problem.to_cnf_dimacs()
    assert message in str(caught.value) and repr(problem) == before
