import copy

import pandas as pd
import pytest

import kelvane.formulas.loaders
from kelvane.running import processor

NAN = float("nan")
# (x1 or x2) and (not x1 or x3); hard clauses of the WCNF, with soft (not x2) of weight 4.
CNF_TEXT = "p cnf 3 2\n1 2 0\n-1 3 0\n"
WCNF_TEXT = "p wcnf 3 3 10\n10 1 2 0\n10 -1 3 0\n4 -2 0\n"
GOOD, BAD, UNDECIDED = [1, -2, 3], [1, 2, -3], [-1, 3]


@pytest.fixture
def files(tmp_path):
    cnf, wcnf = tmp_path / "f.cnf", tmp_path / "f.wcnf"
    cnf.write_text(CNF_TEXT)
    wcnf.write_text(WCNF_TEXT)
    other = tmp_path / "g.cnf"
    other.write_text("p cnf 1 1\n-1 0\n")
    return str(cnf), str(wcnf), str(other)


@pytest.fixture
def loads(monkeypatch):
    """Counts the loader calls, by loader and path."""
    calls = []
    for name in ("load_cnf", "load_wcnf"):
        real = getattr(kelvane.formulas.loaders, name)

        def counting(path, *args, _real=real, _name=name, **kwargs):
            calls.append((_name, path))
            return _real(path, *args, **kwargs)

        monkeypatch.setattr(kelvane.formulas.loaders, name, counting)
    return calls


def test_models_against_a_cnf(files, loads):
    cnf, _, other = files
    df = pd.DataFrame({"instance": [cnf, other, cnf, cnf, other],
                       "model": [GOOD, [-1], BAD, UNDECIDED, None],
                       "solver": ["S1", "S1", "S2", "S2", "S3"]})
    before = copy.deepcopy(df)
    result = processor.verify(df)
    assert result["verified"].tolist() == [True, True, False, False, False]
    assert result.columns.tolist() == ["instance", "model", "solver", "verified"]
    assert loads == [("load_cnf", cnf), ("load_cnf", other)]
    pd.testing.assert_frame_equal(df, before)


COSTS = [
    # cost column values, expected verdicts for the models GOOD, GOOD, BAD
    ([0, 4, 0], [True, False, False]),
    ([None, None, None], [True, True, False]),
    ([NAN, 0.0, NAN], [False, True, False]),
]


@pytest.mark.parametrize("costs, verdicts", COSTS)
def test_models_and_costs_against_a_wcnf(files, loads, costs, verdicts):
    _, wcnf, _ = files
    df = pd.DataFrame({"instance": [wcnf] * 3, "model": [GOOD, GOOD, BAD],
                       "cost": pd.Series(costs, dtype=object if costs[0] is None else None)})
    assert processor.verify(df)["verified"].tolist() == verdicts
    assert loads == [("load_wcnf", wcnf)]


def test_no_models_reads_no_file(tmp_path, loads):
    df = pd.DataFrame({"instance": [str(tmp_path / "missing.cnf")] * 2, "model": [None, "1 2 0"]})
    assert processor.verify(df)["verified"].tolist() == [False, False]
    assert loads == []


def test_verdicts_by_row_position(files, loads):
    cnf, _, _ = files
    part = pd.DataFrame({"instance": [cnf, cnf], "model": [GOOD, BAD]})
    df = pd.concat([part, part.iloc[::-1]])
    assert df.index.tolist() == [0, 1, 1, 0]
    assert processor.verify(df)["verified"].tolist() == [True, False, False, True]
    assert loads == [("load_cnf", cnf)]


def test_a_row_without_instance_is_not_verified(files):
    cnf, _, _ = files
    df = pd.DataFrame({"instance": [cnf, None], "model": [GOOD, GOOD]})
    assert processor.verify(df)["verified"].tolist() == [True, False]


def test_empty_table_and_replaced_column(files):
    empty = processor.verify(pd.DataFrame({"instance": [], "model": []}))
    assert empty.columns.tolist() == ["instance", "model", "verified"] and len(empty) == 0
    cnf, _, _ = files
    df = pd.DataFrame({"verified": ["old"], "instance": [cnf], "model": [GOOD]})
    assert processor.verify(df).columns.tolist() == ["verified", "instance", "model"]
    assert processor.verify(df)["verified"].tolist() == [True]


def test_overflow_is_a_failed_check_and_other_errors_propagate(monkeypatch, files):
    cnf, _, _ = files

    class Checking(processor.LazyVerify):
        def verify(self, model, cost):
            if model == [99]:
                raise OverflowError("literal too large")
            if model == [98]:
                raise ValueError("broken")
            return super().verify(model, cost)

    monkeypatch.setattr(processor, "LazyVerify", Checking)
    df = pd.DataFrame({"instance": [cnf] * 2, "model": [[99], GOOD]})
    assert processor.verify(df)["verified"].tolist() == [False, True]
    with pytest.raises(ValueError, match="broken"):
        processor.verify(pd.DataFrame({"instance": [cnf], "model": [[98]]}))


def test_failures(files):
    cnf, _, _ = files
    with pytest.raises(KeyError) as caught:
        processor.verify(pd.DataFrame({"instance": [cnf]}))
    assert str(caught.value) == "'df does not have a \"model\" column'"
    with pytest.raises(KeyError):
        processor.verify(pd.DataFrame({"model": [GOOD]}))
    with pytest.raises(Exception):
        processor.verify(pd.DataFrame({"instance": [cnf + ".missing"], "model": [GOOD]}))


def test_lazy_verify_loads_once_and_retries_a_failed_load(files, loads, tmp_path):
    cnf, _, _ = files
    verifier = processor.LazyVerify(cnf, "sat")
    assert (verifier.input, verifier.formula_type, verifier.formula) == (cnf, "sat", None)
    assert verifier.verify(GOOD, None) is True and verifier.verify(BAD, None) is False
    assert loads == [("load_cnf", cnf)] and verifier.formula is not None
    missing = processor.LazyVerify(str(tmp_path / "later.wcnf"), "maxsat")
    with pytest.raises(Exception):
        missing.verify(GOOD, None)
    assert missing.formula is None
    (tmp_path / "later.wcnf").write_text(WCNF_TEXT)
    assert missing.verify(GOOD, 0) is True
