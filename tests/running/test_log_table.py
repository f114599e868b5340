"""parse_scenario on log directories written here, with a stand-in for the loaded
experiment; the road through a real experiment is in test_results_road.py."""
import copy
import inspect
import math
import os
import random
import sys
import typing
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import kelvane.running
from kelvane.running import processor
from kelvane.running.parsing import ParsingInfo

sys.path.insert(0, str(Path(__file__).resolve().parent))
import literal_log_table  # noqa: E402

NAN = float("nan")
TIME_TYPES = {False: [], "kelvane": ["wall"], "runsolver": ["cpu", "wall"]}


class Experiment:
    """What parse_scenario reads of a loaded RunningScenario."""

    def __init__(self, tasks, logs, timestamp=False, solvers=("S1", "S2")):
        self.tasks = list(tasks)
        self.logs = str(logs)
        self.timestamp = timestamp
        self.solvers = {name: None for name in solvers}

    def _get_time_types(self):
        return list(TIME_TYPES[self.timestamp])


@pytest.fixture
def loaded(monkeypatch):
    """Makes parse_scenario load `loaded.experiment`; records the paths it was asked for."""

    class Stand_in:
        experiment = None
        paths = []

        @staticmethod
        def load_from_path(path):
            Stand_in.paths.append(path)
            if Stand_in.experiment is None:
                raise AssertionError("the scenario was loaded")
            return Stand_in.experiment

    monkeypatch.setattr(processor, "RunningScenario", Stand_in)
    return Stand_in


def stamped(lines, mode):
    out = []
    for k, line in enumerate(lines):
        if mode == "kelvane":
            out.append(f"OUT/{250 * (k + 1)} {line}")
        elif mode == "runsolver":
            out.append(f"{0.125 * (k + 1):.3f}/{0.5 * (k + 1):.3f}\t{line}")
        else:
            out.append(line)
    return out


def write_log(logs, solver, task, seed, index, lines, mode=False, finished=True):
    name = f"{Path(task).name[:30]}_{seed}_{index}.o"
    path = Path(logs) / "output" / solver / name
    path.parent.mkdir(parents=True, exist_ok=True)
    header = [f"c ____KELVANE_TASK____: {task}", f"c ____KELVANE_SOLVER____: {solver}",
              f"c ____KELVANE_SLOTS____: 1", f"c ____KELVANE_SEED____: {seed}", "c STARTING TIME 0 "]
    body = header + stamped(lines, mode) + (["", "c KELVANE END "] if finished else [])
    path.write_text("\n".join(body) + "\n")
    return path


def solver_lines(task_index, seed, solver):
    cost = 10 * task_index + seed + (0 if solver == "S1" else 1)
    return ["c solving", f"o {cost + 5}", f"o {cost}", "s OPTIMUM FOUND", f"v {task_index + 1} -{seed + 1} 0"]


# What the comment filter reads from the unstamped header lines of a log.
HEADER_COMMENTS = ["____KELVANE_TASK____", "____KELVANE_SOLVER____", "____KELVANE_SLOTS____",
                   "____KELVANE_SEED____", "STARTING"]


def info():
    parsing = ParsingInfo.from_template("maxsat", "standard")
    parsing.add_filter("comments", r"^c\s+(\w+)", False, True)
    return parsing


@pytest.fixture
def experiment(tmp_path, request):
    mode = getattr(request, "param", False)
    inst = tmp_path / "inst"
    tasks = [str(inst / "a1.cnf"), str(inst / "a2.cnf")]
    logs = tmp_path / "scenario" / "logs"
    for index, task in enumerate(tasks):
        for seed in (1, 2):
            for solver in ("S1", "S2"):
                write_log(logs, solver, task, seed, index, solver_lines(index, seed, solver), mode)
    return Experiment(tasks, logs, mode)


@pytest.mark.parametrize("experiment", [False, "kelvane", "runsolver"], indirect=True)
def test_table_cell_by_cell(loaded, experiment, tmp_path):
    loaded.experiment = experiment
    table = processor.parse_scenario(str(tmp_path / "scenario"), info())
    assert loaded.paths == [tmp_path / "scenario"]
    mode = experiment.timestamp
    fields = ["sat", *[f"{t}_time_sat" for t in TIME_TYPES[mode]], "cost",
              *[f"{t}_time_cost" for t in TIME_TYPES[mode]], "model",
              *[f"{t}_time_model" for t in TIME_TYPES[mode]], "comments"]
    assert table.columns.tolist() == [(s, f) for s in ("S1", "S2") for f in fields]
    assert table.index.names == ["instance", "seed"]
    assert sorted(table.index.tolist()) == [("../a1.cnf", "1"), ("../a1.cnf", "2"), ("../a2.cnf", "1"),
                                            ("../a2.cnf", "2")]
    for instance, seed in table.index:
        row = {column: table[column][(instance, seed)] for column in table.columns}
        index, seed_number = int(instance[-5]) - 1, int(seed)
        for solver in ("S1", "S2"):
            cost = 10 * index + seed_number + (0 if solver == "S1" else 1)
            assert row[(solver, "sat")] == "OPTIMUM"
            assert row[(solver, "cost")] == cost
            assert row[(solver, "model")] == [index + 1, -(seed_number + 1)]
            assert row[(solver, "comments")] == (["solving"] if mode else HEADER_COMMENTS + ["solving", "KELVANE"])
            if mode == "kelvane":
                assert row[(solver, "wall_time_cost")] == 0.75 and row[(solver, "wall_time_sat")] == 1.0
            if mode == "runsolver":
                assert row[(solver, "cpu_time_cost")] == 0.375 and row[(solver, "wall_time_cost")] == 1.5
                assert row[(solver, "cpu_time_model")] == 0.625
    assert table[("S1", "cost")].dtype == "int64"
    expected = literal_log_table.log_table(experiment, info())
    pd.testing.assert_frame_equal(table, expected)


OPTIONS = [
    dict(trim_path="name"),
    dict(trim_path=False),
    dict(trim_path="full"),
    dict(trim_path=True),
    dict(trim_path=1),
    dict(trim_path=0),
    dict(add_logs=True),
    dict(add_logs="trimmed"),
    dict(add_logs="full"),
    dict(simplify_index=True),
    dict(time_scale="ms"),
    dict(time_scale="msec"),
    dict(time_scale=None),
    dict(time_scale=""),
    dict(time_scale="second"),
]


@pytest.mark.parametrize("options", OPTIONS, ids=[str(o) for o in OPTIONS])
@pytest.mark.parametrize("experiment", [False, "runsolver"], indirect=True)
def test_options_as_the_plain_table(loaded, experiment, tmp_path, options):
    loaded.experiment = experiment
    table = processor.parse_scenario(tmp_path / "scenario", info(), **options)
    if options.get("trim_path") in (0, False, "full"):
        options = dict(options, trim_path=False)
    pd.testing.assert_frame_equal(table, literal_log_table.log_table(experiment, info(), **options))


def instance_labels(loaded, tmp_path, names, trim_path):
    tasks = [str(tmp_path / name) for name in names]
    for index, task in enumerate(tasks):
        write_log(tmp_path / "logs", "S1", task, 1, index, ["s SATISFIABLE"])
    loaded.experiment = Experiment(tasks, tmp_path / "logs", solvers=["S1"])
    table = processor.parse_scenario("x", ParsingInfo.from_template("sat"), trim_path=trim_path)
    return [label for label, _ in table.index]


LABELS = [
    (["inst/a1.cnf", "inst/a2.cnf"], "common", ["../a1.cnf", "../a2.cnf"]),
    (["inst/x/a.cnf", "inst/y/b.cnf"], "common", ["x/a.cnf", "y/b.cnf"]),
    (["inst/x/a.cnf", "inst/y/b.cnf"], True, ["x/a.cnf", "y/b.cnf"]),
    (["inst/only.cnf"], "common", ["."]),
    (["inst/x/a.cnf", "inst/y/b.cnf"], "name", ["a.cnf", "b.cnf"]),
]


@pytest.mark.parametrize("names, trim_path, labels", LABELS)
def test_instance_labels(loaded, tmp_path, names, trim_path, labels):
    assert instance_labels(loaded, tmp_path, names, trim_path) == labels


@pytest.mark.parametrize("trim_path", [False, "full", 0])
def test_full_instance_labels(loaded, tmp_path, trim_path):
    assert instance_labels(loaded, tmp_path, ["inst/a.cnf"], trim_path) == [str(tmp_path / "inst/a.cnf")]


def test_a_label_shared_by_two_tasks_is_refused(loaded, tmp_path):
    with pytest.raises(ValueError) as caught:
        instance_labels(loaded, tmp_path, ["x/a.cnf", "y/a.cnf"], "name")
    assert str(caught.value) == (f"Instance label a.cnf is shared by tasks {tmp_path / 'x/a.cnf'} and "
                                 f"{tmp_path / 'y/a.cnf'}")


def test_log_paths(loaded, experiment, tmp_path):
    loaded.experiment = experiment
    output = tmp_path / "scenario" / "logs" / "output"
    trimmed = processor.parse_scenario("x", info(), add_logs="trimmed")
    full = processor.parse_scenario("x", info(), add_logs="full")
    assert trimmed[("S1", "logs_path")][("../a1.cnf", "2")] == "../S1/a1.cnf_2_0.o"
    assert full[("S2", "logs_path")][("../a2.cnf", "1")] == str(output / "S2" / "a2.cnf_1_1.o")
    assert trimmed.columns[0] == ("S1", "logs_path")


def test_a_single_log_and_a_single_seed(loaded, tmp_path):
    task = str(tmp_path / "inst" / "my_inst.cnf")
    write_log(tmp_path / "logs", "S1", task, 3, 0, ["s SATISFIABLE"])
    loaded.experiment = Experiment([task], tmp_path / "logs", solvers=["S1"])
    table = processor.parse_scenario("x", ParsingInfo.from_template("sat"), add_logs=True, simplify_index=True)
    assert table.index.tolist() == ["."] and table.index.name is None
    assert table.columns.tolist() == [("S1", "seed"), ("S1", "solver"), ("S1", "logs_path"), ("S1", "sat")]
    assert table.iloc[0].tolist() == ["3", "S1", ".", "SATISFIABLE"]


def test_seeds_are_text_and_two_seeds_keep_the_index(loaded, experiment):
    loaded.experiment = experiment
    table = processor.parse_scenario("x", info(), simplify_index=True)
    assert table.index.names == ["instance", "seed"]
    assert {seed for _, seed in table.index} == {"1", "2"}
    assert not any(field in ("seed", "solver") for _, field in table.columns)


def test_running_job_underscores_and_indices_1_and_11(loaded, tmp_path):
    tasks = [str(tmp_path / "inst" / f"t_{k}.cnf") for k in range(12)]
    logs = tmp_path / "logs"
    write_log(logs, "S1", tasks[1], 4, 1, ["o 7", "s SATISFIABLE"])
    write_log(logs, "S1", tasks[11], 4, 11, ["o 9"], finished=False)
    write_log(logs, "S1", tasks[11], 5, 11, ["o 3", "s UNKNOWN"])
    # Names that no task index of this experiment takes.
    for stray in ("t_1.cnf_4_011.o", "t_1.cnf_4_12.o", "nounderscore_1.o", "t_1.cnf_4_1.e", "t_1.cnf_4_-1.o"):
        (logs / "output" / "S1" / stray).write_text("o 1\n")
    (logs / "output" / "loose.o").write_text("o 1\n")
    loaded.experiment = Experiment(tasks, logs, solvers=["S1"])
    table = processor.parse_scenario("x", ParsingInfo.from_template("maxsat"), trim_path="name")
    assert table.index[0] == ("t_1.cnf", "4")
    assert sorted(table.index[1:]) == [("t_11.cnf", "4"), ("t_11.cnf", "5")]
    assert table[("S1", "cost")].to_dict() == {("t_1.cnf", "4"): 7, ("t_11.cnf", "4"): 9, ("t_11.cnf", "5"): 3}
    assert table[("S1", "sat")].to_dict() == {("t_1.cnf", "4"): "SATISFIABLE", ("t_11.cnf", "4"): None,
                                              ("t_11.cnf", "5"): "UNKNOWN"}


def test_many_logs_in_glob_order(loaded, tmp_path):
    rng = random.Random(7)
    tasks = [str(tmp_path / "inst" / f"case_{k}.cnf") for k in range(25)]
    logs = tmp_path / "logs"
    jobs = [(solver, k, seed) for solver in ("S2", "S1", "zz", "S3") for k in range(25) for seed in (1, 2, 3)]
    rng.shuffle(jobs)
    for solver, k, seed in jobs[:200]:
        write_log(logs, solver, tasks[k], seed, k, solver_lines(k, seed, solver))
    loaded.experiment = experiment = Experiment(tasks, logs, solvers=["S3", "S1", "S2"])
    table = processor.parse_scenario("x", info())
    assert list(dict.fromkeys(solver for solver, _ in table.columns)) == ["S3", "S1", "S2", "zz"]
    pd.testing.assert_frame_equal(table, literal_log_table.log_table(experiment, info()))


# Cost lines of three logs of one solver ("" for a log without one): pandas makes the column of
# ints beside a missing cost float, which would round the ints past 2^53.
LOG_COSTS = [
    ("past 2^64 after a missing cost", ["", "18446744073709551617", "7"],
     [None, 18446744073709551617, 7], object),
    ("2^63 + 5 beside a missing cost", ["9223372036854775813", "", "7"],
     [9223372036854775813, None, 7], object),
    ("2^53 + 1 on every log", ["9007199254740993", "3", "9007199254740993"],
     [9007199254740993, 3, 9007199254740993], np.int64),
    ("ordinary costs beside a missing one", ["5", "", "7"], [5.0, NAN, 7.0], np.float64),
]


@pytest.mark.parametrize("lines, cells, dtype", [case[1:] for case in LOG_COSTS],
                         ids=[case[0] for case in LOG_COSTS])
def test_int_costs_stay_exact(loaded, tmp_path, lines, cells, dtype):
    tasks = [str(tmp_path / "inst" / f"t{k}.cnf") for k in range(3)]
    logs = tmp_path / "logs"
    for k, cost in enumerate(lines):
        write_log(logs, "S1", tasks[k], 1, k, ([f"o {cost}"] if cost else []) + ["s UNKNOWN"])
    loaded.experiment = Experiment(tasks, logs, solvers=["S1"])
    column = processor.parse_scenario("x", ParsingInfo.from_template("maxsat"))[("S1", "cost")]
    assert column.dtype == dtype
    values = column.tolist()
    assert [type(v) for v in values] == [type(c) for c in cells]
    assert [v for v in values if v == v] == [c for c in cells if c == c]


def test_an_exact_cost_column_keeps_its_missing_rows(loaded, tmp_path):
    tasks = [str(tmp_path / "inst" / f"t{k}.cnf") for k in range(3)]
    logs = tmp_path / "logs"
    write_log(logs, "S1", tasks[0], 1, 0, ["s UNKNOWN"])
    write_log(logs, "S1", tasks[1], 1, 1, ["o 18446744073709551617"])
    write_log(logs, "S2", tasks[2], 1, 2, ["o 7"])
    loaded.experiment = Experiment(tasks, logs, solvers=["S1", "S2"])
    table = processor.parse_scenario("x", ParsingInfo.from_template("maxsat"))
    values = table[("S1", "cost")].tolist()
    assert values[:2] == [None, 18446744073709551617] and math.isnan(values[2])
    assert table[("S1", "cost")].dtype == object and table[("S2", "cost")].tolist()[2] == 7


def test_dictionary_parsing_info(loaded, experiment):
    loaded.experiment = experiment
    sat = ParsingInfo.from_template("sat")
    table = processor.parse_scenario("x", {"S9": sat, "S2": info(), "S1": sat})
    assert [c for c in table.columns if c[0] == "S9"] == [("S9", "sat")]
    assert list(dict.fromkeys(solver for solver, _ in table.columns)) == ["S9", "S2", "S1"]
    assert table[("S9", "sat")].isna().all()
    assert table[("S1", "sat")].tolist() == ["OPTIMUM"] * 4


def test_a_dict_without_a_solver_names_the_first_missing_in_experiment_order(loaded, experiment):
    loaded.experiment = experiment
    experiment.solvers = {"S2": None, "S1": None}
    with pytest.raises(ValueError) as caught:
        processor.parse_scenario("x", {"S0": info()})
    assert str(caught.value) == "No parsing info found for the solver S2"


def test_tags_named_like_entries(loaded, experiment):
    loaded.experiment = experiment
    parsing = ParsingInfo()
    parsing.add_filter("seed", r"^o\s+(\d+)", cast_to=int)
    table = processor.parse_scenario("x", parsing, simplify_index=True)
    assert table.columns.tolist() == [("S1", "seed"), ("S2", "seed")]
    assert table[("S1", "seed")][("../a1.cnf", "1")] == 1


def test_only_log_paths(loaded, experiment):
    loaded.experiment = experiment
    table = processor.parse_scenario("x", ParsingInfo(), add_logs=True)
    assert table.columns.tolist() == [("S1", "logs_path"), ("S2", "logs_path")]


def table_with_one_log_changed(experiment, lines):
    """Writes `lines` as the log of S2 on the second task with seed 2, then reads the table:
    the log's path, the table and the messages of the warnings given."""
    log = write_log(experiment.logs, "S2", experiment.tasks[1], 2, 1, lines, experiment.timestamp)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        table = processor.parse_scenario("x", info())
    return log, table, [str(w.message) for w in caught]


# Model lines that cannot be read (cut short by a time limit, or holding a stray character),
# with the piece that the integer conversion refuses.
UNREADABLE_MODEL_LINES = [("v 2 -3 -", "-"), ("v 2 x -3 0", "x"), ("v 2 2.5 0", "2.5"), ("v 2 \x00 -3 0", "\x00")]


@pytest.mark.parametrize("line, piece", UNREADABLE_MODEL_LINES)
@pytest.mark.parametrize("experiment", [False, "kelvane", "runsolver"], indirect=True)
def test_a_log_with_an_unreadable_model_line(loaded, experiment, line, piece):
    loaded.experiment = experiment
    expected = processor.parse_scenario("x", info())
    lines = solver_lines(1, 2, "S2")[:-1] + [line]
    log, table, messages = table_with_one_log_changed(experiment, lines)
    assert messages == [
        f"{log}, line {5 + len(lines)}: unreadable model line (invalid literal for int() with base 10: {piece!r}); "
        "the log is read without a model"]
    # that run has no model; every other cell, of its row too, reads as before
    row = ("../a2.cnf", "2")
    assert table[("S2", "model")][row] is None
    expected[("S2", "model")] = expected[("S2", "model")].astype(object)
    expected.at[row, ("S2", "model")] = None
    for kind in TIME_TYPES[experiment.timestamp]:
        expected.at[row, ("S2", f"{kind}_time_model")] = math.nan
    pd.testing.assert_frame_equal(table, expected)
    verified = processor.verify(pd.DataFrame({"instance": ["unread.cnf"], "model": [table[("S2", "model")][row]]}))
    assert verified["verified"].tolist() == [False]


@pytest.mark.parametrize("experiment", [False, "kelvane", "runsolver"], indirect=True)
def test_a_log_with_a_cost_past_the_digit_limit(loaded, experiment):
    loaded.experiment = experiment
    expected = processor.parse_scenario("x", info())
    lines = solver_lines(1, 2, "S2")
    lines[1] = "o " + "7" * 5000  # a readable cost line follows
    log, table, messages = table_with_one_log_changed(experiment, lines)
    assert messages == [
        f"{log}, line 7: unreadable cost line (Exceeds the limit (4300 digits) for integer string conversion: "
        "value has 5000 digits; use sys.set_int_max_str_digits() to increase the limit); the log is read without "
        "a value for cost"]
    # that run has no cost; every other cell, of its row too, reads as before
    row = ("../a2.cnf", "2")
    assert math.isnan(table[("S2", "cost")][row])
    expected.at[row, ("S2", "cost")] = math.nan
    for kind in TIME_TYPES[experiment.timestamp]:
        expected.at[row, ("S2", f"{kind}_time_cost")] = math.nan
    pd.testing.assert_frame_equal(table, expected)


FAILURES = [
    (dict(trim_path="short"), ValueError, "invalid trim_path value"),
    (dict(trim_path=None), ValueError, "invalid trim_path value"),
    (dict(add_logs="trim"), ValueError, "invalid add_logs value"),
    (dict(add_logs=None), ValueError, "invalid add_logs value"),
]


@pytest.mark.parametrize("options, error, message", FAILURES)
def test_argument_failures_before_anything_is_read(loaded, options, error, message):
    with pytest.raises(error) as caught:
        processor.parse_scenario("x", info(), **options)
    assert str(caught.value) == message and loaded.paths == []


def test_no_logs(loaded, tmp_path):
    loaded.experiment = Experiment([str(tmp_path / "a.cnf")], tmp_path / "logs")
    for options in (dict(), dict(time_scale="hours")):
        with pytest.raises(ValueError) as caught:
            processor.parse_scenario("x", info(), **options)
        assert str(caught.value) == "No logs found"
    (tmp_path / "logs" / "output" / "S1").mkdir(parents=True)
    with pytest.raises(ValueError, match="No logs found"):
        processor.parse_scenario("x", info())


CONTENT_FAILURES = [
    (5, {}, TypeError, "unexpected instance of <class 'int'> in parsing_info"),
    ({"S1": 5, "S2": ParsingInfo()}, {}, TypeError, "unexpected instance of <class 'int'> in parsing_info"),
    ({"S1": ParsingInfo()}, {}, ValueError, "No parsing info found for the solver S2"),
    (ParsingInfo(), {}, ValueError, "Nothing to parse. Please expand ParsingInfo"),
    (ParsingInfo.from_template("sat"), dict(time_scale="hours"), ValueError,
     "Unexpected time_scale hours, expected one of ['s', 'sec', 'second', 'ms', 'msec', 'millisecond']"),
]


@pytest.mark.parametrize("parsing, options, error, message", CONTENT_FAILURES)
def test_content_failures(loaded, experiment, parsing, options, error, message):
    loaded.experiment = experiment
    with pytest.raises(error) as caught:
        processor.parse_scenario("x", parsing, **options)
    assert str(caught.value) == message


def test_inputs_unchanged_and_no_warnings(loaded, experiment):
    loaded.experiment = experiment
    parsing = {"S1": info(), "S2": info()}
    before = copy.deepcopy(parsing["S1"].serialize())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        processor.parse_scenario("x", parsing, add_logs=True)
    assert parsing["S1"].serialize() == before and list(parsing) == ["S1", "S2"]


def test_interface():
    signature = inspect.signature(processor.parse_scenario)
    assert list(signature.parameters) == ["path", "parsing_info", "trim_path", "add_logs", "simplify_index",
                                          "time_scale"]
    defaults = [p.default for p in signature.parameters.values()]
    assert defaults[2:] == ["common", False, False, "s"]
    annotations = processor.parse_scenario.__annotations__
    assert annotations == {"path": str, "parsing_info": typing.Union[ParsingInfo, typing.Dict[str, ParsingInfo]],
                           "add_logs": bool, "simplify_index": bool, "time_scale": str, "return": pd.DataFrame}
    assert signature.return_annotation is pd.DataFrame
    lines = processor.parse_scenario.__doc__.split("\n")
    assert len(lines) == 7 and lines[0] == ":param path: Path to execution scenario"
    assert lines[1].startswith(":param parsing_info: Parsing Information object to be used to parse the logs.")
    assert [line.split(":")[1] for line in lines[:6]] == [f"param {p}" for p in signature.parameters]
    assert lines[6] == ":returns: DataFrame with the parsed information"
    assert kelvane.running.parse_scenario is processor.parse_scenario
    for name in ("verify", "LazyVerify", "num_solved"):
        assert not hasattr(kelvane.running, name)
