"""The oracle contract, one table of cases run on every solver class of the binder."""
import pytest

from kelvane.solvers.sat import Cadical, Glucose41
from kelvane.solvers.sat.pyisat import PyiSAT

from .conftest import pigeonhole, satisfies

THREE = [[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]]  # exactly one of 1, 2, 3

# Results that depend on the solver, per class name.
EXPECTED = {
    "Glucose41": {"core_123": [2, 1], "num_clauses": 4, "model_45": [-1, 2, -3, -4, -5]},
    "Cadical": {"core_123": None, "num_clauses": 4, "model_45": None},
}

# Methods Cadical cannot offer (see src/solverbinder/cadical_oracle.hpp).
CADICAL_NOT_OFFERED = [
    ("propagate", ([1],)),
    ("get_trail", (0,)),
    ("learnt_clauses", ()),
    ("set_static_heuristic", ([1, -2],)),
    ("enable_static_heuristic", ()),
    ("set_incremental", ()),
    ("get_polarity", (1,)),  # unforced variable: CaDiCaL's saved phase is not readable
    ("set_prop_budget", (1000,)),
]


def three(cls):
    solver = cls()
    solver.add_clauses(THREE)
    return solver


def test_new_solver(solver_class):
    solver = solver_class()
    assert solver.new_var() == 1
    assert solver.new_var() == 2
    assert solver.max_var() == 2
    assert solver.value(1) is None
    assert solver.model() is None and solver.core() is None
    assert solver.num_conflicts() == 0
    assert solver.unsat_state() is False


def test_solve_under_assumptions(solver_class):
    solver = three(solver_class)
    assert solver.max_var() == 3
    assert solver.solve([-1]) is True
    assert solver.solve([1, 3]) is False
    assert solver.solve([1, 2, 3]) is False
    core = solver.core()
    assert set(core) <= {1, 2, 3} and len(core) >= 2
    expected = EXPECTED[solver_class.__name__]["core_123"]
    if expected is not None:
        assert core == expected
    assert solver.unsat_state() is False
    assert solver.solve() is True
    model = solver.model()
    assert len(model) == 3 and satisfies(THREE, model)
    assert [solver.value(v) for v in (1, 2, 3)] == [lit > 0 for lit in model]
    assert solver.is_full_model() is True


def test_assumptions_accept_tuples_and_generators(solver_class):
    solver = three(solver_class)
    assert solver.solve((1, 2)) is False
    assert solver.solve(lit for lit in [-1, -2]) is True
    assert solver.solve(None) is True


def test_num_clauses(solver_class):
    assert three(solver_class).num_clauses() == EXPECTED[solver_class.__name__]["num_clauses"]


def check_model(solver, clauses, unassigned):
    """model() holds one literal per variable, in order, and agrees with value() and is_full_model()."""
    model = solver.model()
    top = solver.max_var()
    assert [abs(lit) for lit in model] == list(range(1, top + 1))
    values = [solver.value(v) for v in range(1, top + 1)]
    assert [lit for lit, value in zip(model, values) if value is True] == [lit for lit in model if lit > 0]
    assert {v for v, value in enumerate(values, 1) if value is None} == set(unassigned)
    assert all(model[v - 1] == -v for v in unassigned)  # left unassigned: the negative literal
    assert solver.is_full_model() is (not unassigned)
    assert solver.value(top + 1) is None
    if not unassigned:
        assert satisfies(clauses, model)
    else:  # no clause is false under the values given
        assert all(any(values[abs(lit) - 1] is None or values[abs(lit) - 1] == (lit > 0) for lit in clause)
                   for clause in clauses)


def non_decision(*variables):
    return lambda solver: [solver.set_decision_var(v, False) for v in variables]


def made_vars(count, then=lambda solver: None):
    def steps(solver):
        for _ in range(count):
            solver.new_var()
        then(solver)
    return steps


# Non-decision variables, by where they stand. Each case: clauses, steps before the solve, its
# assumptions, and per class the result and the variables left unassigned. CaDiCaL decides
# every variable, so a Cadical model is always full.
DECISION_CASES = [
    ("no variables at all", [], lambda solver: None, [],
     {"Glucose41": (True, set()), "Cadical": (True, set())}),
    ("outside the clauses", [[2, 3]], non_decision(1), [],
     {"Glucose41": (None, {1}), "Cadical": (True, set())}),
    ("in the clauses, left open", THREE + [[4, 5]], non_decision(4, 5), [],
     {"Glucose41": (None, {4, 5}), "Cadical": (True, set())}),
    ("in the clauses, propagated", [[1, 2], [-1, 2], [-2, 3]], non_decision(2, 3), [],
     {"Glucose41": (True, set()), "Cadical": (True, set())}),
    ("assumed", THREE + [[-2, 4, 5]], non_decision(2, 5), [2],
     {"Glucose41": (True, set()), "Cadical": (True, set())}),
    ("beyond the largest variable", [[1, 2, 3]], non_decision(4, 5, 6, 7), [],
     {"Glucose41": (None, {4, 5, 6, 7}), "Cadical": (True, set())}),
    ("beyond the largest variable, decided", [[1]], lambda solver: solver.set_decision_var(5, True), [],
     {"Glucose41": (True, set()), "Cadical": (True, set())}),
    ("after new_var", [[3]], made_vars(2, non_decision(2)), [],
     {"Glucose41": (None, {2}), "Cadical": (True, set())}),
    ("dec left out", [[1, 2, 3]], lambda solver: (solver.set_polarity(1, True), solver.set_decision_var(3)), [],
     {"Glucose41": (None, {3}), "Cadical": (True, set())}),
]


@pytest.mark.parametrize("clauses, before, assumptions, expected",
                         [case[1:] for case in DECISION_CASES], ids=[case[0] for case in DECISION_CASES])
def test_non_decision_variables(solver_class, clauses, before, assumptions, expected):
    solver = solver_class()
    solver.add_clauses(clauses)
    before(solver)
    result, unassigned = expected[solver_class.__name__]
    assert solver.solve(assumptions) is result
    check_model(solver, clauses, unassigned)
    assert all(solver.model()[lit - 1] == lit for lit in assumptions)


def test_documented_non_decision_example(solver_class):
    solver = three(solver_class)
    solver.add_clause([4, 5])
    solver.set_decision_var(4, False)
    solver.set_decision_var(5, False)
    solver.solve()
    expected = EXPECTED[solver_class.__name__]["model_45"]
    if expected is not None:
        assert solver.model() == expected
    solver.set_decision_var(4, True)
    solver.set_decision_var(5, True)
    assert solver.solve() is True
    check_model(solver, THREE + [[4, 5]], set())


# Steps after which value() must agree with model(); each step is (method name, arguments).
VALUE_STATES = [
    ("a unit after a solve over no variables", [("solve", ()), ("add_clause", ([1],))]),
    ("new_var after a solve over no variables", [("solve", ()), ("new_var", ())]),
    ("a clause over a new variable after a solve", [("add_clauses", ([[1, 2]],)), ("solve", ()),
                                                    ("add_clause", ([3],))]),
    ("a unit on a solved variable", [("add_clauses", ([[1, 2]],)), ("solve", ([-1],)), ("add_clause", ([1],))]),
    ("non-decision variables left open", [("add_clauses", ([[1, 2], [3]],)), ("set_decision_var", (1, False)),
                                          ("set_decision_var", (2, False)), ("solve", ())]),
    ("propagate after a solve", [("add_clauses", ([[-1, 2]],)), ("solve", ([-1],)), ("propagate", ([1],))]),
]


@pytest.mark.parametrize("steps", [case[1] for case in VALUE_STATES], ids=[case[0] for case in VALUE_STATES])
def test_value_agrees_with_model(solver_class, steps):
    solver = solver_class()
    for name, args in steps:
        if name == "propagate" and solver_class is Cadical:
            continue
        getattr(solver, name)(*args)
        model = solver.model()
        if model is None:
            continue
        for variable in range(1, solver.max_var() + 2):
            value = solver.value(variable)
            literal = model[variable - 1] if variable <= len(model) else -variable
            assert (value is True) == (literal == variable), (name, variable, model, value)
            assert value is not False or literal == -variable


def test_value_of_a_unit_after_a_solve_over_no_variables(solver_class):
    solver = solver_class()
    assert solver.solve() is True
    solver.add_clause([1])
    assert solver.model() == [-1] and solver.value(1) is None
    assert solver.solve() is True
    assert solver.model() == [1] and solver.value(1) is True


def test_model_after_the_solve(solver_class):
    """Variables made after a solve are unassigned in its model; a failed solve leaves no model."""
    solver = three(solver_class)
    solver.set_decision_var(1, False)
    assert solver.solve([2]) is True
    check_model(solver, THREE, set())
    assert solver.new_var() == 4
    check_model(solver, THREE, {4})
    solver.set_decision_var(6, False)
    check_model(solver, THREE, {4, 5, 6})
    assert solver.solve([1, 2]) is False
    assert solver.model() is None and solver.is_full_model() is False
    assert solver.solve([-2, -3]) is (True if solver_class is Cadical else None)
    unassigned = set() if solver_class is Cadical else {6}  # 4 and 5 are decided
    check_model(solver, THREE, unassigned)
    assert solver.model()[0] == 1  # 1 is not decided, but the clauses force it


def test_set_decision_var_of_unseen_variables_reserves_them(solver_class):
    solver = solver_class()
    solver.add_clause([1, 2, 3])
    for v in range(4, 8):
        solver.set_decision_var(v, False)
    assert solver.max_var() == 7
    assert solver.new_var() == 8
    assert solver.solve([]) in (True, None)
    assert [abs(lit) for lit in solver.model()] == list(range(1, 9))


def test_conflict_budget_persists_across_limited_calls(solver_class):
    solver = solver_class()
    solver.add_clauses(pigeonhole(10))
    solver.set_conf_budget(100)
    assert solver.solve_hard_limited() is None
    used = solver.num_conflicts()
    assert 90 <= used <= 110
    # the second call has only what the first left of the 100 conflicts
    assert solver.solve_hard_limited() is None
    assert solver.num_conflicts() - used <= 10
    solver.set_conf_budget(100)  # a fresh budget counts from now
    assert solver.solve_limited() is None
    assert solver.num_conflicts() - used >= 90


@pytest.mark.parametrize("method", ["solve_limited", "solve_hard_limited"])
@pytest.mark.parametrize("reset", [0, 1])
def test_budget_of_0_or_1_removes_it(solver_class, method, reset):
    solver = solver_class()
    solver.add_clauses(pigeonhole(6))
    solver.set_conf_budget(10)
    solver.set_conf_budget(reset)
    assert getattr(solver, method)() is False


def test_solve_removes_the_budget(solver_class):
    solver = solver_class()
    solver.add_clauses(pigeonhole(6))
    solver.set_conf_budget(10)
    assert solver.solve() is False
    solver2 = solver_class()
    solver2.add_clauses(pigeonhole(6))
    solver2.set_conf_budget(10)
    assert solver2.solve_limited() is None
    solver2.solve([1])  # removes the budget
    assert solver2.solve_limited() is False


def test_propagate():
    solver = three(Glucose41)
    ok, lits = solver.propagate([1])
    assert ok is True and sorted(lits) == [-3, -2]
    ok, lits = solver.propagate([1], remove_assumptions=False)
    assert ok is True and sorted(lits) == [-3, -2, 1]
    assert solver.propagate([1, 2]) == (False, [])


def test_parameters_from_keywords_and_set():
    assert Glucose41(seed=1.0).get("seed") == 1.0
    solver = Glucose41()
    solver.set("seed", 1.0)
    assert solver.get("seed") == 1.0
    assert Cadical(seed=7).get("seed") == 7
    cadical = Cadical()
    cadical.set("seed", 1234)
    assert cadical.get("seed") == 1234


@pytest.mark.parametrize("method,args", [("set", ("no-such", 1)), ("get", ("no-such",)), ("set", (3, 1))])
def test_unknown_parameter_is_a_key_error(solver_class, method, args):
    with pytest.raises(KeyError):
        getattr(solver_class(), method)(*args)


@pytest.mark.parametrize("cls,key,value,error", [
    (Glucose41, "rinc", 1, ValueError),
    (Glucose41, "gc-frac", 0.0, ValueError),
    (Glucose41, "rinc", "two", TypeError),
    (Cadical, "seed", -1, ValueError),
    (Cadical, "seed", 2.5, TypeError),
    (Cadical, "elim", 3, TypeError),
    (Cadical, "chrono", 3, ValueError),
])
def test_parameter_domain(cls, key, value, error):
    solver = cls()
    before = solver.get(key)
    with pytest.raises(error):
        solver.set(key, value)
    assert solver.get(key) == before
    with pytest.raises(error):
        cls(**{key: value})


def test_get_config_on_the_class(solver_class):
    config = solver_class.get_config()
    assert list(config) == ["params"] and config["params"]
    for name, leaf in config["params"].items():
        assert set(leaf) == {"type", "domain", "default"}, name
        if leaf["type"] in ("integer", "real"):
            low, high = leaf["domain"]
            assert low <= leaf["default"] <= high, name
        else:
            assert leaf["type"] == "bool" and leaf["domain"] == [True, False]
    solver = solver_class()
    for name, leaf in config["params"].items():
        assert solver.get(name) == leaf["default"], name


def test_cadical_table_matches_the_library():
    # get() reads CaDiCaL itself, which clamps out-of-range values: each bound must come back unchanged.
    for name, leaf in Cadical.get_config()["params"].items():
        if leaf["type"] != "integer":
            continue
        low, high = leaf["domain"]
        for bound in (low, high):
            solver = Cadical()
            solver.set(name, bound)
            assert solver.get(name) == bound, name
        with pytest.raises(ValueError):
            Cadical().set(name, high + 1)


def test_glucose_documented_parameters():
    params = Glucose41.get_config()["params"]
    assert params["gc-frac"] == {"type": "real", "domain": [0.001, 3.4e+38], "default": 0.2}
    assert params["rinc"] == {"type": "integer", "domain": [2, 2147483647], "default": 2}
    assert params["rnd-init"] == {"type": "bool", "domain": [True, False], "default": False}


def test_trace_proof_only_before_solving(solver_class, tmp_path):
    solver = three(solver_class) if solver_class is Glucose41 else solver_class()
    solver.trace_proof(str(tmp_path / "proof"))
    solver.add_clauses(THREE)
    assert solver.solve([1, 2]) is False
    late = solver_class()
    late.add_clauses(THREE)
    late.solve()
    with pytest.raises(RuntimeError):
        late.trace_proof(str(tmp_path / "late"))


def test_trace_proof_to_an_unwritable_path(solver_class, tmp_path):
    with pytest.raises(OSError):
        solver_class().trace_proof(str(tmp_path / "missing" / "proof"))


def _binary_off(solver):
    solver.set("binary", False)


@pytest.mark.parametrize("options, before, after, binary", [
    ({}, None, None, True),
    ({"binary": False}, None, None, False),
    ({}, _binary_off, None, False),
    ({}, None, _binary_off, True),  # the option is read when the proof starts
])
def test_cadical_proof_format_is_the_binary_option_at_trace_proof(tmp_path, options, before, after, binary):
    path = tmp_path / "proof"
    solver = Cadical(**options)
    if before:
        before(solver)
    solver.trace_proof(str(path))
    if after:
        after(solver)
    solver.add_clauses([[1], [-1]])
    assert solver.solve() is False
    del solver  # closes the proof
    data = path.read_bytes()
    assert (data[:1] in (b"a", b"d")) is binary, data
    assert [] in [lits for deleted, lits in proof_steps(data) if not deleted]
    with pytest.raises(TypeError):
        Cadical().trace_proof(str(tmp_path / "other"), binary=False)  # the option is the solver's


def proof_steps(data):
    """The steps of a DRAT proof, text or binary: (deleted, literals) pairs."""
    steps = []
    if data[:1] in (b"a", b"d") or b"\x00" in data:  # binary: a/d, then 2|lit| + sign as varints, 0
        i = 0
        while i < len(data):
            deleted = data[i:i + 1] == b"d"
            assert data[i:i + 1] in (b"a", b"d"), i
            i += 1
            lits = []
            while True:
                value, shift = 0, 0
                while True:
                    byte = data[i]
                    i += 1
                    value |= (byte & 0x7F) << shift
                    shift += 7
                    if byte < 0x80:
                        break
                if value == 0:
                    break
                lits.append(-(value >> 1) if value & 1 else value >> 1)
            steps.append((deleted, lits))
        return steps
    for line in data.decode().splitlines():
        fields = line.split()
        if not fields or fields[0] == "c":
            continue
        deleted = fields[0] == "d"
        numbers = [int(x) for x in fields[deleted:]]
        assert numbers[-1] == 0, line
        steps.append((deleted, numbers[:-1]))
    return steps


def propagates_to_conflict(clauses, assumptions):
    """Whether unit propagation of the clauses under the assumptions finds a conflict."""
    true = set()
    for lit in assumptions:
        if -lit in true:
            return True
        true.add(lit)
    changed = True
    while changed:
        changed = False
        for clause in clauses:
            if any(lit in true for lit in clause):
                continue
            free = [lit for lit in clause if -lit not in true]
            if not free:
                return True
            if len(free) == 1:
                true.add(free[0])
                changed = True
    return False


def test_proof_steps_check(solver_class, tmp_path):
    # Every lemma must follow from the clauses before it by unit propagation (RUP), and the
    # lemmas must end in a refutation. Deletions are not applied: keeping clauses is sound.
    path = tmp_path / "proof"
    solver = solver_class()
    solver.trace_proof(path)
    clauses = pigeonhole(4)
    solver.add_clauses(clauses)
    assert solver.solve() is False
    del solver  # closes the proof
    steps = proof_steps(path.read_bytes())
    lemmas = [lits for deleted, lits in steps if not deleted]
    assert lemmas, "the proof has no lemma"
    known = [list(c) for c in clauses]
    for lemma in lemmas:
        assert propagates_to_conflict(known, [-lit for lit in lemma]), lemma
        known.append(lemma)
    assert [] in lemmas or propagates_to_conflict(known, [])


def test_clone_copies_state_and_is_independent(solver_class):
    solver = three(solver_class)
    solver.add_clause([4, 5])
    solver.set_decision_var(5, False)
    open_result = True if solver_class is Cadical else None  # 5 stays open in Glucose41
    assert solver.solve([4]) is open_result
    twin = solver.clone()
    assert type(twin) is solver_class
    assert twin.max_var() == 5 and twin.model() == solver.model()
    twin.add_clause([-1])
    twin.add_clause([-2])
    assert twin.solve([3]) is open_result and solver.solve([1]) is open_result
    assert solver.solve([-1, -2, -3]) is False and twin.solve([-1, -2, -3]) is False


def test_interrupt_stays_until_cleared(solver_class):
    solver = three(solver_class)
    solver.interrupt()
    assert solver.solve() is None
    assert solver.solve() is None
    solver.clear_interrupt()
    assert solver.solve() is True


def test_unsat_state(solver_class):
    solver = three(solver_class)
    solver.add_clause([1])
    solver.add_clause([2])
    assert solver.solve() is False
    assert solver.core() == []
    assert solver.unsat_state() is True


def test_polarity(solver_class):
    # CaDiCaL's lucky-phase search would try other values before its first decision.
    solver = solver_class(lucky=False) if solver_class is Cadical else solver_class()
    solver.add_clause([1, 2])
    solver.set_polarity(1, False)
    solver.set_polarity(2, True)
    assert solver.get_polarity(1) is False and solver.get_polarity(2) is True
    assert solver.solve() is True
    assert solver.model() == [-1, 2]
    solver.unset_polarity(1)


@pytest.mark.parametrize("method,args", CADICAL_NOT_OFFERED)
def test_cadical_methods_it_cannot_offer(method, args):
    solver = three(Cadical)
    with pytest.raises(NotImplementedError):
        getattr(solver, method)(*args)
    assert solver.solve() is True  # the solver goes on working
    assert "NotImplementedError" in getattr(Cadical, method).__doc__


def test_help_of_each_solver_class_says_what_it_does():
    import pydoc
    cadical, glucose = (pydoc.render_doc(cls, renderer=pydoc.plaintext) for cls in (Cadical, Glucose41))
    for text in ("decides every variable", "0 and 1 (no budget) are accepted",
                 "before the first clause and the first solve", "saved phases cannot be read"):
        assert text in " ".join(cadical.split()), text
    assert "with False it never is" not in cadical and "with False it never is" in glucose
    assert "NotImplementedError" not in glucose
    # What the text says of set_decision_var holds: the variable is decided all the same.
    solver = three(Cadical)
    for v in (1, 2, 3):
        solver.set_decision_var(v, False)
    assert solver.solve() is True and solver.is_full_model()
    solver = three(Cadical)
    with pytest.raises(RuntimeError):
        solver.trace_proof("/dev/null")  # refused after the first clause, as its text says


def test_cadical_takes_parameters_only_before_clauses():
    solver = Cadical()
    solver.new_var()
    solver.set("seed", 3)  # reserving a variable does not reach CaDiCaL
    solver.add_clause([1, 2])
    with pytest.raises(RuntimeError):
        solver.set("seed", 4)
    assert solver.get("seed") == 3 and solver.solve() is True
    solver = Cadical()
    solver.solve()
    with pytest.raises(RuntimeError):
        solver.set("seed", 4)


def test_pyisat_is_a_contract_that_does_nothing():
    import inspect
    methods = [name for name, value in vars(PyiSAT).items() if callable(value) or isinstance(value, staticmethod)]
    assert len(methods) == 36
    assert PyiSAT.get_config() is None
    instance = PyiSAT(seed=1)
    for name in methods:
        if name in ("__init__", "get_config"):
            continue
        fn = getattr(instance, name)
        required = [p for p in inspect.signature(fn).parameters.values() if p.default is inspect.Parameter.empty]
        assert fn(*[1] * len(required)) is None, name
    assert instance.get_config() is None
    assert str(inspect.signature(PyiSAT.__init__)) == "(self, **config)"
    assert str(inspect.signature(PyiSAT.get_config)) == "()"
    assert str(inspect.signature(PyiSAT.load_wcnf)) == "(self, path, return_complete=False)"
    assert PyiSAT.__doc__


def test_pyisat_module_namespace():
    import pathlib

    import kelvane.formulas.cnf
    import kelvane.formulas.wcnf
    import kelvane.solvers.sat.pyisat as pyisat
    assert pyisat.CNF is kelvane.formulas.cnf.CNF and pyisat.WCNF is kelvane.formulas.wcnf.WCNF
    assert pyisat.Path is pathlib.Path
    assert sorted(n for n in vars(pyisat) if not n.startswith("__")) == ["CNF", "Path", "PyiSAT", "WCNF"]
