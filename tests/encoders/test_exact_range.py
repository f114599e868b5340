"""Weighted constraints at the edges of PBLib's arithmetic (weights, bounds and sums from 2^29 to
2^64, and -2^63) on every weighted route and name: the clauses hold exactly for every assignment,
or the call is refused with ValueError or OverflowError naming the limit. Each case runs in a
forked child, since PBLib given such a constraint could crash the process."""
import os
import pickle
import resource

import pytest

from kelvane.encoders.pb import Encoder, IncrementalEncoder
from kelvane.encoders.pb.incremental_encoder import FullIncrEncoder

LIMIT_TEXTS = ("(2^62)", "(2^30 - 1)", "(2^31 - 1)", "needs auxiliary variables beyond 2147483647",
               "search a number base for the weights that takes too long")
NAMES = Encoder.pb_encodings()

# (literals, weights, bound, second bound): the second is the range's lower bound and an
# incremental encoder's extension.
EDGES = [
    ([1, 2, 3], [1, 2**30, 1], 1, 0),
    ([1, 2, 3], [2**31 - 1, 1, 1], 2**31 - 1, 1),
    ([1, 2, 3], [2**31 - 1] * 3, 2**31 - 1, 2**31 - 2),
    ([1, 2, 3], [2**62] * 3, 2**62, 2**61),
    ([1, 2], [-2**63, 2], 1, -2**63),
    ([1, 2, 3], [1, 1, 5], -2**63, -2**63),
    ([1, -2, 3], [2**29, 2**29 + 1, 3], 2**29 + 2, 2**29),
    ([1, 2, -3, 4], [2**40, 2**40 + 1, 2**39, 7], 2**41, 2**40),
    ([1, 2, 3], [2**64, 3, 2**63], 2**63 + 2, 2),
    ([-1, 2, 3], [2**53 + 1, -2**53, 5], 2**53 - 4, -2**53),
]


def run_in_child(call):
    """call() in a forked child under an address-space limit: ('ok', value), ('refused', type,
    message) or ('crash', status)."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        with open("/proc/self/statm") as statm:  # 2 GiB beyond what the fork inherits
            limit = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE") + 2 * 2**30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            result = ("ok", call())
        except (ValueError, OverflowError, MemoryError) as error:
            result = ("refused", type(error).__name__, str(error))
        except BaseException as error:  # noqa: BLE001 - reported to the parent
            result = ("error", type(error).__name__, str(error))
        os.write(writer, pickle.dumps(result))
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as answer:
        data = answer.read()
    _, status = os.waitpid(pid, 0)
    return pickle.loads(data) if data else ("crash", status)


def one_shot(method, name):
    def holds(total, bound, low):
        return {"<": total <= bound, ">": total >= bound, "=": total == bound, "range": low <= total <= bound}[method]

    def encode(lits, weights, bound, low):
        if method == "range":
            return [Encoder.range_k1_k2(lits, bound, low, weights=weights, encoding=name)[1]]
        call = {"<": Encoder.at_most_k, ">": Encoder.at_least_k, "=": Encoder.exactly_k}[method]
        return [call(lits, bound, weights=weights, encoding=name)[1]]
    return encode, holds


def incremental(name):
    def encode(lits, weights, bound, low):
        encoder = IncrementalEncoder(lits, abs(bound), weights=weights, encoding=name)
        return [encoder.get_init_clauses()[1], encoder.extend(low)[1]]
    return encode, lambda total, bound, low: total <= min(abs(bound), low)


ROUTES = [(f"{method} {name}", *one_shot(method, name)) for method in ("<", ">", "=", "range") for name in NAMES]
ROUTES += [(f"incremental {name}", *incremental(name)) for name in Encoder.get_incremental_pb_encodings()]


@pytest.mark.parametrize("label, encode, holds", ROUTES, ids=[route[0] for route in ROUTES])
def test_edge_constraints_are_exact_or_refused(label, encode, holds, wrong_assignments):
    for lits, weights, bound, low in EDGES:
        outcome = run_in_child(lambda: encode(lits, weights, bound, low))
        case = (label, lits, weights, bound, low)
        if outcome[0] == "refused":
            # The weight counter's table of n * k entries may also not fit the memory there is.
            if outcome[1] == "MemoryError" and "seqcounter" in label:
                continue
            assert outcome[1] in ("ValueError", "OverflowError") and any(t in outcome[2] for t in LIMIT_TEXTS), case
            continue
        assert outcome[0] == "ok", (case, outcome)
        clauses = [clause for part in outcome[1] for clause in part]
        wrong = wrong_assignments(clauses, lits, weights, lambda total: holds(total, bound, low))
        assert not wrong, (case, wrong[:3])


@pytest.mark.parametrize("bound, weights", [(5, [2**31 - 1, 2**30, 1]), (3, [2**62, 2**62, 1])])
def test_full_incremental_encoder_past_the_exact_range_is_refused(bound, weights, wrong_assignments):
    outcome = run_in_child(lambda: FullIncrEncoder([1, 2, 3], bound, weights=weights).get_init_clauses())
    if outcome[0] == "ok":
        clauses = outcome[1][1]
        assert not wrong_assignments(clauses, [1, 2, 3], weights, lambda total: total <= bound)
    else:
        assert outcome[0] == "refused" and any(t in outcome[2] for t in LIMIT_TEXTS), outcome


def test_the_auxiliary_variable_limit_is_checked_before_building():
    # about 10^10 auxiliary variables: refused at once, without allocating for them
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError, match="needs auxiliary variables beyond 2147483647"):
        Encoder.range_k1_k2([-3, 3, -5, -2], 2735850382, -5, weights=[602442451, 1636103209, 257331921, 1363732159],
                            max_var=9, encoding="seqcounter")
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 200 * 1024


def test_a_refusal_names_the_method_and_the_limit():
    with pytest.raises(ValueError, match=r"^Encoder\.exactly_k: .*\"binarymerge\".* 1073741823 \(2\^30 - 1\)"):
        Encoder.exactly_k([1, 2, 3], 2**31 - 1, weights=[2**31 - 1, 2**31 - 2, 2**31 - 3], encoding="binarymerge")
    with pytest.raises(OverflowError, match=r"^IncrementalEncoder\.get_init_clauses: .*4611686018427387904"):
        IncrementalEncoder([1, 2, 3], 2**62, weights=[2**61 + 1, 2**62, -2**63]).get_init_clauses()


def test_a_constraint_inside_the_range_is_encoded_as_given(wrong_assignments):
    top, clauses = Encoder.at_most_k([1, 2, 3], 2**31 - 1, weights=[2**31 - 1, 1, 1], encoding="bdd")
    assert not wrong_assignments(clauses, [1, 2, 3], [2**31 - 1, 1, 1], lambda total: total <= 2**31 - 1)
