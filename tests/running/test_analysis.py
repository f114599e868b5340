import copy
import random
import sys
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from kelvane.running import processor

# The plain-loop version beside this file, whatever pytest's import mode.
sys.path.insert(0, str(Path(__file__).resolve().parent))
import literal_analysis as literal  # noqa: E402

NAN = float("nan")

# The worked example: two solvers on two instances with two seeds each.
EXAMPLE = [
    ("a", "S1", "SAT", 10, 5.0, 12.5),
    ("a", "S1", "SAT", 12, 2.0, 40.0),
    ("a", "S2", "SAT", 10, 3.0, 20.0),
    ("a", "S2", None, None, NAN, NAN),
    ("b", "S1", "SAT", 0, 1.0, 301.0),
    ("b", "S1", "SAT", 0, 1.5, 250.0),
    ("b", "S2", "SAT", 4, 0.5, 100.0),
    ("b", "S2", None, None, NAN, NAN),
]
COLUMNS = ["instance", "solver", "sat", "cost", "time_cost", "time"]


def example(missing):
    """The worked example, its missing costs and statuses as None (object columns) or NaN."""
    rows = [tuple(missing if v is None else v for v in row) for row in EXAMPLE]
    df = pd.DataFrame(rows, columns=COLUMNS)
    if missing is None:
        df["cost"] = pd.Series([row[3] for row in EXAMPLE], dtype=object)
    return df


@pytest.fixture(autouse=True)
def no_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


@pytest.fixture(params=[None, NAN], ids=["None", "NaN"])
def table(request):
    return example(request.param)


def test_worked_example(table):
    before = copy.deepcopy(table)

    solved = processor.num_solved(table)
    assert solved.index.tolist() == ["S1", "S2"] and solved.columns.tolist() == ["sat"]
    assert solved["sat"].tolist() == [2.0, 1.0] and solved["sat"].dtype == np.float64

    par = processor.par_score(table, "time", 10, 300)
    assert par.columns.tolist() == COLUMNS + ["par_time"]
    assert par["par_time"].tolist() == [12.5, 40.0, 20.0, 3000, 3000, 250.0, 100.0, 3000]

    best = processor.virtual_best_solver(table)
    assert best.index.tolist() == ["a", "b"]
    assert best.columns.tolist() == ["cost", "time_cost", "solver"]
    assert best["cost"].tolist() == [10, 0] and best["cost"].dtype == np.int64
    assert best["time_cost"].tolist() == [3.0, 1.0] and best["solver"].tolist() == ["S2", "S1"]

    scores = processor.get_scores(table)
    assert scores.index.tolist() == [0, 1, 2, 3]
    assert scores.columns.tolist() == ["score", "solver", "instance"]
    assert scores["score"].tolist() == [0.9166666666666667, 0.5, 1.0, 0.0]
    assert scores["solver"].tolist() == ["S1", "S2", "S1", "S2"]
    assert scores["instance"].tolist() == ["a", "a", "b", "b"]

    per_solver = processor.get_scores_solvers(table)
    assert per_solver.index.tolist() == ["S1", "S2"] and per_solver.columns.tolist() == ["score"]
    assert per_solver["score"].tolist() == [0.9583333333333334, 0.25]

    pd.testing.assert_frame_equal(table, before)


def random_table(seed, rows=60):
    rng = random.Random(seed)
    instances = [f"i{k}" for k in range(6)] + [3, 4.0]
    solvers = ["S1", "S2", "S3", 7]
    missing = rng.choice([None, NAN])
    data = []
    for _ in range(rows):
        cost = rng.choice([missing, 0, 1, 2, 3, 5, 7.9, 3.2])
        data.append({
            "instance": rng.choice(instances),
            "solver": rng.choice(solvers),
            "sat": rng.choice(["SAT", "UNSAT", missing]),
            "cost": cost,
            "time_cost": rng.choice([0.5, 1.0, 2.0, NAN]),
            "time": rng.choice([1.0, 299.0, 300, 301.5, NAN, 12]),
        })
    df = pd.DataFrame(data)
    if missing is None:
        df["cost"] = pd.Series([row["cost"] for row in data], dtype=object)
    return df


ANALYSIS = [
    ("num_solved", ()),
    ("average_over_seeds", ("time",)),
    ("par_score", ("time", 2, 300)),
    ("virtual_best_solver", ()),
    ("get_scores", ()),
    ("get_scores_solvers", ()),
]


@pytest.mark.parametrize("name, args", ANALYSIS)
@pytest.mark.parametrize("seed", range(6))
def test_same_results_as_plain_loops(name, args, seed):
    df = random_table(seed)
    before = copy.deepcopy(df)
    ours = getattr(processor, name)(df, *args)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = getattr(literal, name)(df, *args)
    if name != "par_score":
        expected = literal.as_inferred(expected)
    pd.testing.assert_frame_equal(ours, expected)
    pd.testing.assert_frame_equal(df, before)


def test_par_score_takes_the_rows_common_type():
    # An all-number table: the row walk sees the int column as floats.
    df = pd.DataFrame({"time": [1, 500, 7], "cost": [0.5, 1.5, 2.5]})
    result = processor.par_score(df, "time", 2, 300)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pd.testing.assert_frame_equal(result, literal.par_score(df, "time", 2, 300))
    assert result["par_time"].dtype == np.float64
    # With text in the table the ints stay ints.
    df["solver"] = "S"
    assert processor.par_score(df, "time", 2, 300)["par_time"].tolist() == [1, 600, 7]
    assert processor.par_score(df, "time", 2, 300)["par_time"].dtype == np.int64


def test_par_score_edges():
    df = pd.DataFrame({"time": [300, 300.5, None, NAN], "solver": ["S"] * 4}, dtype=object)
    first = processor.par_score(df, "time", 10, 300)
    assert first["par_time"].tolist() == [300, 3000, 3000, 3000]
    again = processor.par_score(first, "time", 1, 300)
    assert again.columns.tolist() == ["time", "solver", "par_time"]
    assert again["par_time"].tolist() == [300, 300, 300, 300]
    assert first["par_time"].tolist() == [300, 3000, 3000, 3000]


def test_par_score_of_a_table_with_dates_walks_its_rows():
    df = pd.DataFrame({"time": [1.0, 400.0], "when": pd.to_datetime(["2024-01-01", "2024-01-02"])})
    assert processor.par_score(df, "time", 2, 300)["par_time"].tolist() == [1.0, 600]


def test_virtual_best_solver_edges():
    truncated = pd.DataFrame({"instance": ["a", "a"], "solver": ["S1", "S2"], "cost": [3.7, 3.2],
                              "time_cost": [2.0, 1.0]})
    best = processor.virtual_best_solver(truncated)
    assert [best[label].tolist() for label in best.columns] == [[3], [1.0], ["S2"]]
    tie = pd.DataFrame({"instance": ["a", "a"], "solver": ["S1", "S2"], "cost": [1, 1], "time_cost": [1.0, 1.0]})
    assert processor.virtual_best_solver(tie).loc["a", "solver"] == "S1"
    first_nan = pd.DataFrame({"instance": ["a", "a"], "solver": ["S1", "S2"], "cost": [1, 1],
                              "time_cost": [NAN, 0.5]})
    assert processor.virtual_best_solver(first_nan).loc["a", "solver"] == "S1"
    unordered = pd.DataFrame({"instance": ["a", "a"], "solver": ["S1", "S2"], "cost": [1, 1],
                              "time_cost": [None, 0.5]}, dtype=object)
    with pytest.raises(TypeError):
        processor.virtual_best_solver(unordered)
    infinite = pd.DataFrame({"instance": ["a"], "solver": ["S1"], "cost": [float("inf")], "time_cost": [1.0]})
    with pytest.raises(ValueError):
        processor.virtual_best_solver(infinite)


BIG = 2**64 + 1

# Costs of two runs on one instance: each column type, and what the virtual best keeps of them
# (exact ints, int64 where they fit, else Python ints in an object column).
HUGE_COSTS = [
    ("floats past 2^64", [float(BIG), 7.0], None, 7, "S2", np.int64),
    ("Python ints past 2^64", [BIG, 7], object, 7, "S2", np.int64),
    ("uint64 of 2^63", [2**63, 7], None, 7, "S2", np.int64),
    ("float of 2^63", [float(2**63), 7.0], None, 7, "S2", np.int64),
    ("the huge int is the best", [BIG, BIG + 4], object, BIG, "S1", object),
    ("the huge float is the best", [float(2**64), float(2**70)], None, 2**64, "S1", object),
    ("below -2^63", [-BIG, 7], object, -BIG, "S1", object),
    ("truncated fractions below 2^63", [7.9, 7.2], None, 7, "S2", np.int64),
]


@pytest.mark.parametrize("costs, dtype, best_cost, best_solver, best_dtype",
                         [case[1:] for case in HUGE_COSTS], ids=[case[0] for case in HUGE_COSTS])
def test_costs_past_int64_are_exact(costs, dtype, best_cost, best_solver, best_dtype):
    df = pd.DataFrame({"instance": ["a", "a"], "seed": [1, 1], "solver": ["S1", "S2"],
                       "cost": pd.Series(costs, dtype=dtype), "time_cost": [2.0, 1.0]})
    before = copy.deepcopy(df)
    best = processor.virtual_best_solver(df)
    assert best["cost"].tolist() == [best_cost] and best["cost"].dtype == best_dtype
    assert type(best["cost"].tolist()[0]) is int
    assert best["solver"].tolist() == [best_solver]
    # The best cost over each run's own cost, in true division of the exact numbers.
    expected = [1.0 if c == 0 else best_cost / c for c in costs]
    assert processor.get_scores(df)["score"].tolist() == expected
    assert processor.get_scores_solvers(df)["score"].tolist() == expected
    pd.testing.assert_frame_equal(df, before)


def test_a_huge_cost_leaves_other_instances_as_they_were():
    df = pd.DataFrame({"instance": ["a", "a", "b", "b"], "solver": ["S1", "S2"] * 2,
                       "cost": pd.Series([BIG, 7, 3, 6], dtype=object), "time_cost": [1.0] * 4})
    best = processor.virtual_best_solver(df)
    assert best["cost"].tolist() == [7, 3] and best["cost"].dtype == np.int64
    assert processor.get_scores_solvers(df)["score"].tolist() == [(7 / BIG + 1) / 2, (1 + 0.5) / 2]


@pytest.mark.parametrize("shares, expected", [
    ([(2, 3), (3, 3), (1, 3)], 2.0),
    ([(1, 2), (1, 3), (1, 6)], 1.0),
    ([(1, 10)] * 10, 1.0),
    ([(1, 3), (1, 2)], 5 / 6),
])
def test_solved_shares_are_summed_exactly(shares, expected):
    rows = [{"instance": f"i{position}", "solver": "S", "sat": "SAT" if seed < solved else None}
            for position, (solved, seeds) in enumerate(shares) for seed in range(seeds)]
    assert processor.num_solved(pd.DataFrame(rows))["sat"].tolist() == [expected]


def test_average_over_seeds_takes_one_label():
    df = example(None)
    assert processor.average_over_seeds(df, "cost")["cost"].tolist() == [2.0, 1.0]
    # A label that names two columns: a run counts when it has a value in both.
    twice = df[["instance", "solver", "sat", "time"]].set_axis(["instance", "solver", "v", "v"], axis=1)
    twice.iloc[0, 3] = NAN
    assert processor.average_over_seeds(twice, "v")["v"].tolist() == [1.5, 1.0]
    for rows in (df, df.iloc[:0]):
        with pytest.raises(TypeError, match="unhashable type: 'list'"):
            processor.average_over_seeds(rows, ["sat", "cost"])


def test_scores_of_zero_and_missing_costs():
    zero_best = pd.DataFrame({"instance": ["a", "a"], "solver": ["S1", "S2"], "cost": [0, 5],
                              "time_cost": [1.0, 1.0]})
    assert processor.get_scores(zero_best)["score"].tolist() == [1.0, 0.0]
    for missing in (None, NAN):
        failed = pd.DataFrame({"instance": ["a", "a"], "solver": ["S1", "S2"], "cost": [missing, missing],
                               "time_cost": [1.0, 1.0]}, dtype=object)
        assert processor.get_scores(failed)["score"].tolist() == [0.0, 0.0]
    # and the help says so
    shown = " ".join(processor.get_scores.__doc__.split())
    assert "A run of cost 0 scores 1. A run without a cost (None, NaN) scores 0, so on an instance where no run " \
           "has a cost (and virtual_best_solver has no row) every run scores 0." in shown


def test_a_failed_run_never_raises_a_solvers_mean():
    # S2 fails on b with a NaN cost: it scores 0 there, and its mean counts that instance.
    df = pd.DataFrame({"instance": ["a", "a", "b", "b"], "solver": ["S1", "S2", "S1", "S2"],
                       "cost": [10, 10, 5, NAN], "time_cost": [1.0, 2.0, 1.0, NAN]})
    scores = processor.get_scores(df)
    assert scores["score"].tolist() == [1.0, 1.0, 1.0, 0.0]
    assert processor.get_scores_solvers(df)["score"].tolist() == [1.0, 0.5]


def test_solver_without_values_and_uneven_seeds():
    df = pd.DataFrame({"instance": ["a", "a", "b", "a"], "solver": ["S1", "S1", "S1", "S2"],
                       "sat": ["SAT", None, "SAT", None]})
    solved = processor.num_solved(df)
    assert solved["sat"].tolist() == [1.5, 0.0]


def test_rows_without_labels_belong_to_no_group():
    df = pd.DataFrame({"instance": ["a", None, "a"], "solver": ["S1", "S1", None], "sat": ["SAT"] * 3,
                       "cost": [1, 1, 1], "time_cost": [1.0, 1.0, 1.0]})
    assert processor.num_solved(df)["sat"].tolist() == [1.0]
    assert processor.virtual_best_solver(df).index.tolist() == ["a"]
    assert processor.get_scores(df)[["solver", "instance"]].values.tolist() == [["S1", "a"]]


EMPTY = [
    ("num_solved", (), ["sat"]),
    ("average_over_seeds", ("time",), ["time"]),
    ("virtual_best_solver", (), ["cost", "time_cost", "solver"]),
    ("get_scores", (), ["score", "solver", "instance"]),
    ("get_scores_solvers", (), ["score"]),
]


@pytest.mark.parametrize("name, args, columns", EMPTY)
def test_empty_tables(name, args, columns):
    result = getattr(processor, name)(example(None).iloc[:0], *args)
    assert result.columns.tolist() == columns and len(result) == 0
    assert all(dtype == object for dtype in result.dtypes)


def test_empty_par_score():
    result = processor.par_score(example(None).iloc[:0], "time", 10, 300)
    assert result.columns.tolist() == COLUMNS + ["par_time"] and len(result) == 0


FAILURES = [
    ("virtual_best_solver", (), ["cost"], KeyError, "'df does not have a \"cost\" column'"),
    ("get_scores", (), ["cost"], KeyError, "'df does not have a \"cost\" column'"),
    ("get_scores_solvers", (), ["cost"], KeyError, "'df does not have a \"cost\" column'"),
    ("num_solved", (), ["sat"], KeyError, "'sat'"),
    ("num_solved", (), ["instance"], KeyError, "'instance'"),
    ("virtual_best_solver", (), ["time_cost"], KeyError, "'time_cost'"),
    ("par_score", ("speed", 10, 300), [], KeyError, "'speed'"),
    ("par_score", ("solver", 10, 300), [], TypeError, None),
]


@pytest.mark.parametrize("name, args, dropped, error, message", FAILURES)
def test_failures(name, args, dropped, error, message):
    df = example(None).drop(columns=dropped)
    before = copy.deepcopy(df)
    with pytest.raises(error) as caught:
        getattr(processor, name)(df, *args)
    if message is not None:
        assert str(caught.value) == message
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("column", ["instance", "solver", "cost", "time_cost"])
@pytest.mark.parametrize("name", ["virtual_best_solver", "get_scores", "get_scores_solvers"])
def test_every_column_the_help_names_is_needed(name, column):
    fn = getattr(processor, name)
    helped = fn if name != "get_scores_solvers" else processor.get_scores
    assert f'"{column}"' in helped.__doc__.split("df needs", 1)[1]
    with pytest.raises(KeyError, match=column):
        fn(example(NAN).drop(columns=[column]))


def test_interface():
    import inspect

    for name, params in [("average_over_seeds", ["df", "column"]), ("num_solved", ["df"]),
                         ("par_score", ["df", "objective", "par", "max_value"]), ("virtual_best_solver", ["df"]),
                         ("get_scores", ["df"]), ("get_scores_solvers", ["df"])]:
        fn = getattr(processor, name)
        assert list(inspect.signature(fn).parameters) == params
        assert fn.__module__ == "kelvane.running.processor" and fn.__doc__.strip()
    assert not hasattr(__import__("kelvane.running").running, "num_solved")
