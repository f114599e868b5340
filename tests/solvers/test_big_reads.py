"""Files of many pieces: the readers build the lists of the clauses read so far while they read
the rest. The formula is the one the text holds, each literal value one int object whose
reference count is exact; errors, Ctrl-C and pipes end the read cleanly."""
import collections
import os
import random
import signal
import sys
import threading
import time

import pytest

from kelvane.solvers.sat.solverbinder import load_cnf, load_wcnf

# Half a million numbers: a few pieces of the readers.
NUM_CLAUSES = 100_000

# Literal values by range: few values (many uses each), values around 2^20, values spread up to
# the largest C int, and values past it.
RANGES = {
    "few values": lambda rng: rng.randint(1, 5000),
    "around 2^20": lambda rng: rng.randint(2 ** 20 - 50, 2 ** 20 + 5000),
    "spread": lambda rng: rng.choice((rng.randint(1, 300), rng.randint(2 ** 20, 2 ** 31 - 1))),
    "past a C int": lambda rng: rng.choice((rng.randint(1, 300), rng.randint(2 ** 31, 2 ** 40))),
}


def random_clauses(pick, seed, count=NUM_CLAUSES):
    rng = random.Random(seed)
    return [[pick(rng) * rng.choice((-1, 1)) for _ in range(rng.randint(1, 7))] for _ in range(count)]


def dimacs_lines(clauses, weights=None):
    if weights is None:
        return [" ".join(map(str, c)) + " 0\n" for c in clauses]
    return [f"{w} " + " ".join(map(str, c)) + " 0\n" for w, c in zip(weights, clauses)]


def os_threads():
    return len(os.listdir("/proc/self/task"))


def check_literal_objects(clause_lists, shared):
    """Each literal object's count is its uses; values for which `shared` holds are one object
    each. Returns how many objects past CPython's small ints were checked."""
    uses = collections.Counter()
    objects = {}  # id -> object
    first = {}  # value -> its first object
    for clause in clause_lists:
        for lit in clause:
            assert type(lit) is int
            uses[id(lit)] += 1
            objects[id(lit)] = lit
            if shared(abs(lit)):
                assert first.setdefault(lit, lit) is lit
    first.clear()
    checked = 0
    for lit in objects.values():
        if abs(lit) > 256:
            assert sys.getrefcount(lit) - 3 == uses[id(lit)]  # the argument, `lit` and the dict's value
            checked += 1
    return checked


# Which values the reader shares, one object for each: the values of a range that come back often,
# and the small ones of every range; a value of a range that barely repeats may be made anew.
SHARED = {
    "few values": lambda var: True,
    "around 2^20": lambda var: True,
    "spread": lambda var: var <= 300,
    "past a C int": lambda var: var <= 300,
}


@pytest.mark.parametrize("values", list(RANGES))
def test_cnf_of_many_pieces(tmp_path, values):
    clauses = random_clauses(RANGES[values], seed=len(values))
    largest = max(abs(lit) for clause in clauses for lit in clause)
    path = tmp_path / "big.cnf"
    path.write_text(f"c first\np cnf {largest} {len(clauses)}\n" + "".join(dimacs_lines(clauses)) + "c last\n")
    cnf = load_cnf(path)
    assert cnf.clauses == clauses
    assert cnf.max_var() == largest and type(cnf.max_var()) is int
    assert cnf.header() == ["first", "last"]
    assert check_literal_objects(cnf.clauses, SHARED[values]) > 0


# A value of the first piece (shared while sharing pays, also where it then stops) and one of the
# last piece, past 2^20.
@pytest.mark.parametrize("values", ["around 2^20", "spread"])
@pytest.mark.parametrize("clause_index", [0, -1])
def test_literal_objects_outlive_the_formula_exactly(tmp_path, values, clause_index):
    clauses = random_clauses(RANGES[values], seed=3)
    clauses[clause_index].append(2 ** 20 + 7)
    largest = max(abs(lit) for clause in clauses for lit in clause)
    path = tmp_path / "big.cnf"
    path.write_text(f"p cnf {largest} {len(clauses)}\n" + "".join(dimacs_lines(clauses)))
    cnf = load_cnf(path)
    kept = cnf.clauses[clause_index][-1]
    del cnf
    assert sys.getrefcount(kept) == 2  # `kept` and the argument: no count was lost or left over
    assert kept == 2 ** 20 + 7


@pytest.mark.parametrize("form,values", [("classic", "spread"), ("simplified", "around 2^20")])
def test_wcnf_of_many_pieces(tmp_path, form, values):
    rng = random.Random(11)
    clauses = random_clauses(RANGES[values], seed=5)
    top = 2 ** 70
    weights = [rng.choice((top, rng.randint(1, 100), 2.5, 2 ** 65 + rng.randint(0, 9))) for _ in clauses]
    largest = max(abs(lit) for clause in clauses for lit in clause)
    if form == "classic":
        text = f"p wcnf {largest} {len(clauses)} {top}\n" + "".join(dimacs_lines(clauses, weights))
    else:
        marked = ["h" if w == top else w for w in weights]
        text = "".join(dimacs_lines(clauses, marked))
    path = tmp_path / "big.wcnf"
    path.write_text(text)
    wcnf = load_wcnf(path)
    assert wcnf.hard_clauses == [c for w, c in zip(weights, clauses) if w == top]
    soft = [(w, c) for w, c in zip(weights, clauses) if w != top]
    assert wcnf.soft_clauses == soft
    assert [type(w) for w, _ in wcnf.soft_clauses] == [type(w) for w, _ in soft]
    assert wcnf.sum_soft_weights() == sum(w for w, _ in soft)
    assert wcnf.max_var() == largest
    assert check_literal_objects(wcnf.hard_clauses, SHARED[values]) > 0
    assert check_literal_objects([c for _, c in wcnf.soft_clauses], SHARED[values]) > 0


@pytest.mark.parametrize("reader,bad,problem", [
    (load_cnf, "1 x 0\n", "'x' is not an integer"),
    (load_cnf, "1 999999 0\n", "literal 999999 is beyond the declared 5000 variables"),
    (load_cnf, "1 2\n", "clause without its final 0"),
    (load_wcnf, "3 1 x 0\n", "'x' is not an integer"),
    (load_wcnf, "-3 1 0\n", "negative weight -3"),
])
def test_an_error_after_many_pieces(tmp_path, reader, bad, problem):
    count = 200_000
    kind, line = ("wcnf", "1 1 -2 3 0\n") if reader is load_wcnf else ("cnf", "1 -2 3 0\n")
    path = tmp_path / "bad"
    path.write_text(f"p {kind} 5000 {count + 1}\n" + line * count + bad)
    before = os_threads()
    with pytest.raises(ValueError) as error:
        reader(path)
    assert str(error.value) == f"{path}, line {count + 2}: {problem}"
    assert os_threads() == before


class Interrupted(Exception):
    pass


def test_ctrl_c_while_a_pipe_holds_the_text_back(tmp_path):
    """The signal's handler runs while the reader waits for more text, and its exception ends
    the call with the pipe still open; the reader ends when the pipe does."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    started, released = threading.Event(), threading.Event()

    def writer():
        with open(fifo, "w") as out:
            out.write("p cnf 3 100000\n" + "1 -2 3 0\n" * 50_000)
            out.flush()
            started.set()
            released.wait(60)  # the rest of the text does not come

    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGUSR1, handler)
    before = os_threads()
    thread = threading.Thread(target=writer)
    thread.start()
    timer = threading.Timer(0.2, lambda: started.wait(60) and os.kill(os.getpid(), signal.SIGUSR1))
    timer.start()
    try:
        with pytest.raises(Interrupted):
            load_cnf(fifo)
        assert thread.is_alive()  # the pipe is still open: the read did not wait for its end
    finally:
        released.set()
        thread.join()
        timer.join()
        signal.signal(signal.SIGUSR1, previous)
    deadline = time.monotonic() + 10
    while os_threads() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert os_threads() == before
    small = tmp_path / "small.cnf"
    small.write_text("p cnf 2 1\n1 -2 0\n")
    assert load_cnf(small).clauses == [[1, -2]]
