"""Long random sequences of calls with random arguments, on both solver classes.

Each sequence runs in a child process under a memory limit. Whatever the calls, the child
must end normally: every refusal is a Python exception, never a crash or an abort. The
child also checks what it can of the answers: a model satisfies the clauses and the
assumptions, and clauses that are unsatisfiable stay so.
"""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

SEQUENCES = 160  # per class
CALLS = 2000

CHILD = r'''
import os, random, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
from kelvane.solvers.sat import Cadical, Glucose41

cls = {"Glucose41": Glucose41, "Cadical": Cadical}[sys.argv[1]]
rng = random.Random(int(sys.argv[2]))
scratch = sys.argv[3]
PARAMS = cls.get_config()["params"]
ACCEPTED = (TypeError, ValueError, KeyError, RuntimeError, NotImplementedError, OSError, OverflowError,
            MemoryError)


class Index:
    """An int-like literal."""
    def __init__(self, value):
        self.value = value
    def __index__(self):
        return self.value


def var():
    roll = rng.random()
    if roll < 0.9:
        return rng.randint(1, 12)
    if roll < 0.96:
        return rng.randint(13, 300)
    if roll < 0.997:
        return rng.choice([0, -1, 2**31, 2**63, -2**31, 10**30])
    return 2**31 - 1  # legal, but its tables do not fit under the child's memory limit


def lit():
    roll = rng.random()
    if roll < 0.97:
        v = var()
        return -v if rng.random() < 0.5 else v
    return rng.choice([None, "1", 1.0, True, Index(3), Index(0), [1], object()])


def literals(low=0, high=4):
    items = [lit() for _ in range(rng.randint(low, high))]
    roll = rng.random()
    if roll < 0.8:
        return items
    if roll < 0.9:
        return tuple(items)
    if roll < 0.95:
        return iter(items)
    return rng.choice([None, 5, "12", {1: 2}])


def param():
    if rng.random() < 0.1:
        return rng.choice(["no-such", "", "\udc80", 3, None])
    return rng.choice(list(PARAMS))


def param_value(name):
    leaf = PARAMS.get(name)
    roll = rng.random()
    if leaf is None or roll < 0.15:
        return rng.choice([None, "x", 1.5, -1, 2**70, True, float("nan")])
    domain = leaf["domain"]
    if leaf["type"] == "bool":
        return rng.choice(domain)
    low, high = domain
    if roll < 0.5:
        return rng.choice([low, high])
    if leaf["type"] == "integer":
        return rng.randint(int(low), int(min(high, low + 1000)))
    return rng.uniform(low, min(high, low + 10.0))


def path():
    roll = rng.random()
    if roll < 0.5:
        return os.path.join(scratch, "proof-%d" % rng.randint(0, 3))
    return rng.choice(["/dev/full", os.path.join(scratch, "missing", "proof"), os.fsencode(scratch) + b"/p\xff",
                       3, None])


def budget():
    return rng.choice([0, 1, 2, 5, 50, 1000, -5, 2**62, 2**63 - 1, 2**64, "3", None])


def plain_clause(items):
    """The literals of a clause that was accepted, as ints."""
    return [int(x.__index__()) if isinstance(x, Index) else int(x) for x in items]


solver = cls()
clauses = []          # every clause accepted
checkable = True      # models are complete while no variable is left out of the decisions
unsat = False         # the clauses alone are unsatisfiable


def check_answer(answer, assumed):
    global unsat
    if answer is True and checkable:
        model = set(solver.model())
        for clause in clauses:
            assert any(x in model for x in clause), ("clause not satisfied", clause)
        for x in assumed:
            assert x in model, ("assumption not satisfied", x)
    if unsat:
        assert answer is not True, "satisfiable after the clauses were unsatisfiable"
    if answer is False and not assumed and not solver.core():
        unsat = True


def call_add_clause():
    items = literals(0, 4)
    snapshot = list(items) if isinstance(items, (list, tuple)) else None
    solver.add_clause(snapshot if snapshot is not None else items)
    if snapshot is not None:
        clauses.append(plain_clause(snapshot))


def call_add_clauses():
    batch = [[lit() for _ in range(rng.randint(1, 3))] for _ in range(rng.randint(0, 5))]
    solver.add_clauses(batch)
    clauses.extend(plain_clause(c) for c in batch)


def call_solve(method):
    items = literals(0, 3)
    snapshot = list(items) if isinstance(items, (list, tuple)) else None
    answer = getattr(solver, method)(snapshot if snapshot is not None else items)
    if method == "solve" or answer is not None:
        check_answer(answer, plain_clause(snapshot) if snapshot is not None and method == "solve" else [])


def call_set_decision_var():
    global checkable
    flag = rng.random() < 0.5
    solver.set_decision_var(var(), flag)
    if not flag:
        checkable = False


def call_clone():
    global solver
    copy = solver.clone()
    assert type(copy) is cls
    solver = copy


CALLS = [
    (8, call_add_clause),
    (3, call_add_clauses),
    (5, lambda: call_solve("solve")),
    (2, lambda: call_solve("solve_limited")),
    (2, lambda: call_solve("solve_hard_limited")),
    (1, lambda: solver.new_var()),
    (1, lambda: solver.set_conf_budget(budget())),
    (1, lambda: solver.set_prop_budget(budget())),
    (1, lambda: solver.propagate(literals(0, 3), rng.random() < 0.5)),
    (2, lambda: solver.model()),
    (1, lambda: solver.core()),
    (1, lambda: solver.value(var())),
    (1, lambda: solver.is_full_model()),
    (1, lambda: solver.get_polarity(var())),
    (1, lambda: solver.set_polarity(var(), rng.random() < 0.5)),
    (1, lambda: solver.unset_polarity(var())),
    (1, call_set_decision_var),
    (1, lambda: (solver.interrupt(), call_solve("solve"), solver.clear_interrupt())),
    (1, lambda: solver.trace_proof(path())),
    (1, call_clone),
    (2, lambda: solver.set(param(), param_value(param()))),
    (1, lambda: solver.get(param())),
    (1, lambda: solver.num_conflicts()),
    (1, lambda: solver.num_clauses()),
    (1, lambda: solver.max_var()),
    (1, lambda: solver.unsat_state()),
    (1, lambda: solver.learnt_clauses()),
    (1, lambda: solver.get_trail(rng.choice([0, 1, 2, -1, 2**40]))),
    (1, lambda: solver.set_static_heuristic(literals(0, 4))),
    (1, lambda: solver.enable_static_heuristic(rng.random() < 0.5)),
    (1, lambda: solver.set_incremental()),
]
weights = [w for w, _ in CALLS]

for step in range(int(sys.argv[4])):
    if rng.random() < 0.01:
        solver, clauses, checkable, unsat = cls(), [], True, False
    _, call = rng.choices(CALLS, weights)[0]
    try:
        call()
    except ACCEPTED:
        pass
print("done")
'''


def run_sequence(name, seed, scratch):
    os.makedirs(scratch, exist_ok=True)
    return subprocess.run([sys.executable, "-c", CHILD, name, str(seed), scratch, str(CALLS)],
                          capture_output=True, text=True, errors="replace", timeout=120)


@pytest.mark.parametrize("name", ["Glucose41", "Cadical"])
def test_random_call_sequences_end_normally(name, tmp_path):
    seeds = range(1, SEQUENCES + 1)
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda seed: run_sequence(name, seed, str(tmp_path / str(seed))), seeds))
    failures = [(seed, out.returncode, out.stderr[-2000:]) for seed, out in zip(seeds, results)
                if out.returncode != 0 or out.stdout.splitlines()[-1:] != ["done"]]
    assert not failures, "\n\n".join(f"seed {seed}: exit status {code}\n{err}" for seed, code, err in failures)
