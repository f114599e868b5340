"""Plain calls that must never crash, abort or leave a wrong state behind.

Where a fault would kill the interpreter, the calls run in a child process, and the test
reads its exit status and its output.
"""
import errno
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from kelvane.solvers.sat import Cadical, Glucose41

from .conftest import pigeonhole, satisfies

HERE = os.path.dirname(__file__)


def run_child(code, timeout=60):
    """Runs `code` in a fresh interpreter that can import this folder's conftest."""
    prelude = f"import sys\nsys.path.insert(0, {HERE!r})\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def child_lines(code, timeout=60):
    out = run_child(code, timeout)
    assert out.returncode == 0, f"exit status {out.returncode}\n{out.stderr}"
    return out.stdout.splitlines()


# A literal whose __index__ empties a list and allocates, so that memory the list held is
# reused at once: a reader that walks the list through borrowed pointers reads freed memory.
EMPTYING_LITERAL = """
    class Emptying:
        def __init__(self, target, value):
            self.target, self.value = target, value
        def __index__(self):
            self.target.clear()
            junk = [[object() for _ in range(4)] for _ in range(2000)]
            return self.value
"""


@pytest.mark.parametrize("name", ["Glucose41", "Cadical"])
def test_readers_hold_the_items_a_literal_can_free(name):
    lines = child_lines(EMPTYING_LITERAL + f"""
    from kelvane.solvers.sat import {name} as Solver
    for round in range(20):
        solver = Solver()
        outer = []
        outer.append([Emptying(outer, 1), 2, 3, 4, 5, 6, 7, 8])
        outer.extend([[9, 10, 11, 12, 13, 14, 15, 16] for _ in range(30)])
        solver.add_clauses(outer)
        assert solver.num_clauses() == 1 and solver.max_var() == 8
        # add_clause: the clause itself emptied by its first literal
        clause = []
        clause.extend([Emptying(clause, 2), 3, 4])
        solver.add_clause(clause)  # the unit clause [2]: the rest went with the list
        # assumptions emptied by their first literal
        assumptions = []
        assumptions.extend([Emptying(assumptions, -1), -2, -3])
        assert solver.solve(assumptions) is True
        # a tuple of clauses whose first clause is emptied
        inner = []
        inner.extend([Emptying(inner, 4), 5])
        solver.add_clauses(tuple([inner] + [[6, 7]] * 10))
    print("survived")
    """)
    assert lines == ["survived"]


@pytest.mark.parametrize("name", ["Glucose41", "Cadical"])
def test_a_second_proof_is_refused_not_aborted(name, tmp_path):
    lines = child_lines(f"""
    from kelvane.solvers.sat import {name} as Solver
    solver = Solver()
    solver.trace_proof({str(tmp_path / 'one')!r})
    try:
        solver.trace_proof({str(tmp_path / 'two')!r})
        print("accepted")
    except RuntimeError as error:
        print("RuntimeError")
    solver.add_clauses([[1, 2], [-1, 2], [1, -2], [-1, -2]])
    print(solver.solve())
    """)
    assert lines[-1] == "False"
    # Glucose41 starts a new proof file; Cadical traces one proof only
    assert lines[0] == ("accepted" if name == "Glucose41" else "RuntimeError")


@pytest.mark.parametrize("name", ["Glucose41", "Cadical"])
def test_a_variable_the_solver_cannot_hold_is_refused_and_the_solver_goes_on(name, tmp_path):
    # Under a memory limit the tables for 2^31 - 1 variables cannot be had: each route that would
    # make the solver know the variable is refused before the solver is touched, naming the
    # variable and the size, and the solver keeps its clauses, its variables and its last model.
    path = tmp_path / "big.cnf"
    path.write_text("p cnf 2147483647 2\n3 0\n-3 2147483647 0\n")
    lines = child_lines(f"""
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    from kelvane.solvers.sat import {name} as Solver
    solver = Solver()
    solver.add_clause([1, 2])
    solver.add_clause([-1])
    print(solver.solve(), solver.model())
    print(solver.max_var(), solver.num_clauses(), solver.model())
    big = 2**31 - 1
    for call in (lambda: solver.add_clause([3, big]), lambda: solver.add_clauses([[3], [big]]),
                 lambda: solver.solve([big]), lambda: solver.set_polarity(big, True),
                 lambda: solver.set_decision_var(big), lambda: solver.load_cnf({str(path)!r})):
        try:
            call()
            print("grown")
        except MemoryError as error:
            print(error)
            print(solver.max_var(), solver.num_clauses(), solver.model())
    solver.add_clause([3, -2])
    print(solver.solve(), solver.model(), solver.max_var())
    solver.add_clause([2**20])
    print(solver.solve([-3]), solver.max_var())
    """)
    size = {"Glucose41": "358629769065 bytes (334.0 GiB)", "Cadical": "618475290336 bytes (576.0 GiB)"}[name]
    tables = "its tables" if name == "Glucose41" else "CaDiCaL's tables"
    refusal = f"{name} cannot hold variable 2147483647: {tables} for 2147483647 variables need {size}, which " \
              f"this process cannot allocate"
    kept = lines[1]
    assert kept.startswith("2 ") and kept.endswith(" [-1, 2]")
    assert lines == ["True [-1, 2]", kept] + [refusal, kept] * 6 + ["True [-1, 2, 3] 3", "False %d" % 2**20]


def test_cadical_out_of_memory_inside_the_library_refuses_every_later_call():
    # Should CaDiCaL itself run out of memory after all (the room was found, then taken by
    # something else), its state is unknown: every later call is refused, none aborts.
    lines = child_lines("""
    import resource
    from kelvane.solvers.sat import Cadical
    solver = Cadical()
    solver.add_clause([1, 2])
    solver.set_decision_var(8_000_000)  # room for the tables found now, with no limit
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20), hard))
    try:
        solver.add_clause([8_000_000])
    except MemoryError:
        print("MemoryError", solver.max_var())
    for call in (solver.solve, lambda: solver.add_clause([1]), solver.num_clauses, solver.clone):
        try:
            call()
        except RuntimeError as error:
            print("RuntimeError")
    """)
    assert lines == ["MemoryError 8000000"] + ["RuntimeError"] * 4


SMALL_SAT = [[1, 2, 3], [-1, -2], [-1, -3], [-2, -3], [4, -1], [-4, 5, 2]]


def test_every_bound_of_every_parameter_is_safe():
    # Each bound of each published domain, set alone, on a satisfiable and an unsatisfiable formula.
    lines = child_lines("""
    from conftest import pigeonhole, satisfies
    from kelvane.solvers.sat import Cadical, Glucose41
    SMALL_SAT = %r
    for cls in (Glucose41, Cadical):
        for name, leaf in cls.get_config()["params"].items():
            for value in leaf["domain"]:
                sat = cls(**{name: value})
                sat.add_clauses(SMALL_SAT)
                assert sat.solve() is True and satisfies(SMALL_SAT, sat.model()), (name, value)
                unsat = cls(**{name: value})
                unsat.add_clauses(pigeonhole(4))
                assert unsat.solve() is False, (name, value)
        print(cls.__name__, "safe")
    """ % SMALL_SAT, timeout=120)
    assert lines == ["Glucose41 safe", "Cadical safe"]


def test_queue_sizes_are_bounded_by_memory():
    params = Glucose41.get_config()["params"]
    assert params["szTrailQueue"]["domain"] == [10, 1000000]
    assert params["szLBDQueue"]["domain"] == [10, 1000000]
    with pytest.raises(ValueError):
        Glucose41(szTrailQueue=2**31 - 1)


def test_random_decisions_go_on_with_a_huge_seed():
    # Pairs (2i-1, 2i) of which at least one holds: with phases false, the variable decided
    # first in each pair decides the model, so random decisions show in the models.
    pairs = [[2 * i + 1, 2 * i + 2] for i in range(20)]

    def model(**config):
        solver = Glucose41(**config)
        solver.add_clauses(pairs)
        assert solver.solve() is True and satisfies(pairs, solver.model())
        return solver.model()

    fixed = model()
    seeds = [1e13, 2.5e13, 1e20, 1e30, 3.4e38]
    randomised = [model(seed=seed, **{"rnd-freq": 1.0}) for seed in seeds]
    assert sum(m != fixed for m in randomised) >= 3


def test_huge_budgets_mean_no_limit(solver_class):
    solver = solver_class()
    solver.add_clauses(pigeonhole(6))
    solver.set_conf_budget(50)
    assert solver.solve_limited() is None and solver.num_conflicts() > 0
    solver.set_conf_budget(2**63 - 1)
    assert solver.solve_limited() is False
    solver.set_conf_budget(2**80)  # saturates at 2^63 - 1
    assert solver.solve_hard_limited() is False


@pytest.mark.parametrize("kind", ["bytes", "undecodable", "pathlike"])
def test_proof_paths_go_through_fsencode(solver_class, tmp_path, kind):
    name = os.fsencode(tmp_path) + b"/proof-\xff"
    path = {"bytes": os.fsencode(tmp_path / "proof"), "undecodable": name, "pathlike": tmp_path / "proof"}[kind]
    solver = solver_class()
    solver.trace_proof(path)
    solver.add_clauses(pigeonhole(3))
    assert solver.solve() is False
    del solver
    assert os.path.getsize(path) > 0


def test_an_undecodable_proof_path_in_the_error(solver_class, tmp_path):
    path = os.fsencode(tmp_path) + b"/missing/proof-\xff"
    with pytest.raises(FileNotFoundError) as caught:
        solver_class().trace_proof(path)
    assert caught.value.errno == errno.ENOENT and caught.value.filename == os.fsdecode(path)


@pytest.mark.parametrize("key", ["\udc80", "seed\udcff"])
@pytest.mark.parametrize("call", ["set", "get", "init"])
def test_a_parameter_name_that_is_not_text_is_a_key_error(solver_class, key, call):
    with pytest.raises(KeyError) as caught:
        if call == "set":
            solver_class().set(key, 1)
        elif call == "get":
            solver_class().get(key)
        else:
            solver_class(**{key: 1})
    assert caught.value.args == (key,)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_proof_that_cannot_be_written_leaves_no_result(solver_class):
    solver = solver_class()
    solver.trace_proof("/dev/full")
    solver.add_clause([100, 101])
    assert solver.solve() is True and solver.model() is not None
    solver.add_clauses(pigeonhole(5))
    with pytest.raises(OSError) as caught:
        solver.solve([100])
    assert caught.value.errno == errno.ENOSPC and caught.value.filename == "/dev/full"
    assert solver.model() is None and solver.core() is None


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_the_signal_exception_is_released_when_the_call_fails():
    # Cadical stops at the signal; its proof to /dev/full then fails the call with OSError.
    # The exception raised by the signal handler must not be kept alive by the binder.
    lines = child_lines("""
    import gc, signal, sys
    from conftest import pigeonhole
    from kelvane.solvers.sat import Cadical
    stop = ValueError("stop")
    def handler(signum, frame):
        raise stop
    signal.signal(signal.SIGALRM, handler)
    before = sys.getrefcount(stop)
    for _ in range(5):
        solver = Cadical()
        solver.trace_proof("/dev/full")
        solver.add_clauses(pigeonhole(10))
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            solver.solve()
        except OSError:
            pass
        except ValueError:
            pass
        del solver
    gc.collect()
    print(sys.getrefcount(stop) - before)
    """)
    assert lines == ["0"]


def test_interrupted_unsatisfiable_search_answers_none(solver_class):
    solver = solver_class()
    solver.add_clauses(pigeonhole(9))
    solver.interrupt()
    assert solver.solve() is None
    assert solver.model() is None and solver.core() is None


@pytest.mark.parametrize("name, call", [
    ("Glucose41", "solver.model()"),
    ("Cadical", "solver.model()"),
    ("Glucose41", "solver.propagate(assumed, False)"),
], ids=["Glucose41 model", "Cadical model", "Glucose41 propagate"])
def test_a_result_list_that_cannot_be_made_is_a_memory_error(name, call):
    # Each result kept alive under an address-space limit a little above what the process holds:
    # the lists of 3 * 10^5 literals soon cannot be had, and that is a MemoryError, never a
    # RuntimeError; once they are dropped the same call answers again.
    lines = child_lines(f"""
    import resource
    from kelvane.solvers.sat import {name} as Solver
    solver = Solver()
    solver.add_clause([3 * 10**5, 1])
    assumed = list(range(1, 3 * 10**5 + 1))
    print(solver.solve())
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (128 << 20), hard))
    kept, failures = [], []
    while len(failures) < 3 and len(kept) < 100:
        try:
            kept.append({call})
        except MemoryError as error:
            failures.append(type(error).__name__)
    del kept
    print(failures[:1], sorted(set(failures)))
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(len(str({call})) > 3 * 10**5)
    """)
    assert lines == ["True", "['MemoryError'] ['MemoryError']", "True"]


@pytest.mark.parametrize("name", ["Glucose41", "Cadical"])
def test_a_variable_at_the_edge_of_memory_is_made_whole_or_not_at_all(name):
    # Under an address-space limit 256 MiB above what the process holds, a bisection seeks the
    # largest variable a fresh solver takes, so that some tries land where the tables just fit
    # and the search's own buffers may not. Each variable is either taken with all that a search
    # needs (both solves answer) or refused as a MemoryError with the solver as it was (its
    # variables and its last model), after which a small clause and a solve still work.
    lines = child_lines(f"""
    import resource
    from kelvane.solvers.sat import {name} as Solver
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), hard))

    def taken(var):
        solver = Solver()
        solver.add_clause([1, -2])
        assert solver.solve([2]) is True and solver.model() == [1, 2]
        try:
            solver.add_clause([var, -1])
        except MemoryError:
            assert solver.max_var() == 2, (var, solver.max_var())
            assert solver.model() == [1, 2], var
            solver.add_clause([3, -2])
            assert solver.solve([2]) is True and solver.model() == [1, 2, 3], var
            return False
        assert solver.max_var() == var
        assert solver.solve([2, var]) is True and solver.solve([2, -var]) is False, var
        return True

    low, high = 2, 1 << 24
    assert taken(10**4) and not taken(high)
    while high - low > 1000:
        middle = (low + high) // 2
        low, high = (middle, high) if taken(middle) else (low, middle)
    print(low > 10**5)
    """, timeout=120)
    assert lines == ["True"]
