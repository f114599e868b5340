"""Repeated encodings and MaxSAT searches in one process keep nothing: after a few warm-up
calls, the resident memory stays within a few MB and no Python object is left behind."""
import contextlib
import gc
import io
import os
import pathlib

import pytest

from kelvane.encoders.pb import Encoder, IncrementalEncoder
from kelvane.encoders.pb.incremental_encoder import FullIncrEncoder

CORPUS = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus"
PAGE = os.sysconf("SC_PAGE_SIZE")
MB = 2**20

LITERALS = [v if v % 3 else -v for v in range(1, 41)]
WEIGHTS = [(5 * v) % 17 + 1 for v in range(1, 41)]
MANY = list(range(1, 121))


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def kept(call, count, warm_up=5):
    """(bytes of resident memory, number of Python objects) that `count` calls leave behind: the
    smaller of two rounds, since the allocator may grow its heap once, in either round, while a
    leak grows it in both."""
    for _ in range(warm_up):
        call()
    rounds = []
    for _ in range(2):
        gc.collect()
        memory, objects = resident(), len(gc.get_objects())
        for _ in range(count):
            call()
        gc.collect()
        rounds.append((resident() - memory, len(gc.get_objects()) - objects))
    return min(memory for memory, _ in rounds), min(objects for _, objects in rounds)


def incremental(literals, bound, weights, encoding, extensions):
    def run():
        encoder = IncrementalEncoder(literals, bound, weights=weights, encoding=encoding)
        encoder.get_init_clauses()
        for new_bound in extensions:
            encoder.extend(new_bound)
    return run


def full(literals, bound, weights):
    def run():
        FullIncrEncoder(literals, bound, weights=weights).get_init_clauses()
    return run


# Each call writes a few thousand clauses: through the pinned binding alone each kept 50 kB
# to 1.5 MB of them.
CALLS = [(f"at_most_k {name}", lambda name=name: Encoder.at_most_k(LITERALS, 60, weights=WEIGHTS, encoding=name))
         for name in Encoder.pb_encodings()]
CALLS += [(f"exactly_k {name}", lambda name=name: Encoder.exactly_k(LITERALS, 60, weights=WEIGHTS, encoding=name))
          for name in ("best", "sortnetwork")]
CALLS += [(f"range_k1_k2 {name}",
           lambda name=name: Encoder.range_k1_k2(LITERALS, 90, 30, weights=WEIGHTS, encoding=name))
          for name in Encoder.pb_encodings()]
CALLS += [(f"incremental pb {name}", incremental(LITERALS[:20], sum(WEIGHTS[:20]), WEIGHTS[:20], name, [80, 50, 20]))
          for name in Encoder.inc_pbenc]
CALLS += [(f"incremental amo {name}", incremental(MANY, 1, None, name, [0])) for name in Encoder.amoenc]
CALLS += [(f"incremental amk {name}", incremental(MANY[:60], 40, None, name, [30, 20, 10]))
          for name in Encoder.amkenc]
CALLS += [("incremental totalizer", incremental(MANY[:60], 40, None, "totalizer", [30, 20, 10])),
          ("FullIncrEncoder weighted", full(LITERALS[:12], 30, WEIGHTS[:12])),
          ("FullIncrEncoder cardinality", full(MANY[:30], 30, None))]


@pytest.mark.parametrize("label, call", CALLS, ids=[label for label, _ in CALLS])
def test_repeated_encodings_keep_nothing(label, call):
    memory, objects = kept(call, 60)
    assert memory < 4 * MB and objects < 30, (memory, objects)


@pytest.mark.skipif(not (CORPUS / "wcnf-misc" / "inc-sis-fails.wcnf").exists(), reason="no corpus")
def test_repeated_searches_keep_nothing():
    from kelvane.applications.linear import LinearMaxSat
    from kelvane.solvers.sat.solverbinder import load_wcnf

    formula = load_wcnf(str(CORPUS / "wcnf-misc" / "inc-sis-fails.wcnf"))
    costs = []

    def search():
        with contextlib.redirect_stdout(io.StringIO()):
            search = LinearMaxSat(formula.copy(), verbose=False)
            search.solve()
        costs.append(search.best_cost)

    # Its bound is about 60,000 clauses: each search kept 12 MB of them through the binding.
    memory, objects = kept(search, 12, warm_up=3)
    assert memory < 6 * MB and objects < 30, (memory, objects)
    assert len(set(costs)) == 1


def kept_in_child(call, count):
    """The resident memory `count` calls keep, measured in a forked child, so that neither this
    process's heap nor its earlier tests blur it."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        try:
            os.write(writer, str(kept(call, count, warm_up=20)[0]).encode())
        finally:
            os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as answer:
        text = answer.read()
    os.waitpid(pid, 0)
    return int(text)


THOUSAND = list(range(1, 1001))


# Each encoder's binding constraint, never freed by pypblib, kept 23 bytes per literal: 7 MB here.
@pytest.mark.parametrize("make", [
    lambda: IncrementalEncoder(THOUSAND, 2, encoding="card").get_init_clauses(),
    lambda: IncrementalEncoder.init(THOUSAND, 40, weights=[v % 5 + 1 for v in THOUSAND], encoding="adder")[0].extend(20),
    lambda: FullIncrEncoder(THOUSAND[:200], 2).get_init_clauses(),
], ids=["amk card", "pb adder", "FullIncrEncoder"])
def test_incremental_encoders_of_a_thousand_literals_keep_nothing(make):
    def call():
        encoder = make()
        del encoder
    assert kept_in_child(call, 300) < 2 * MB
