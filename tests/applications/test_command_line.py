"""The package layout and `python -m kelvane.applications.linear FILE`, each in a fresh interpreter."""
import argparse
import ast
import gzip
import lzma
import os
import subprocess
import sys
import textwrap

import pytest

from kelvane.formulas import WCNF
from kelvane.formulas.loaders import load_wcnf

from .conftest import feasible, random_wcnf

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from process_scan import live_processes  # noqa: E402


def run_module(*args, timeout=60):
    env = dict(os.environ, COLUMNS="80")  # argparse wraps its help to the terminal's width
    return subprocess.run([sys.executable, "-m", "kelvane.applications.linear", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=env)


def run_code(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


def written(tmp_path, formula, name="f.wcnf"):
    path = tmp_path / name
    formula.write_dimacs_file(str(path))
    return path


def solved_lines(result):
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


@pytest.mark.parametrize("seed, max_weight", [(0, 1), (1, 1), (2, 7), (3, 20)])
def test_solves_a_file_end_to_end(tmp_path, seed, max_weight):
    from .test_linear import rc2_cost

    formula = random_wcnf(seed, num_vars=15, num_hard=30, num_soft=30, max_weight=max_weight)
    out = solved_lines(run_module(written(tmp_path, formula)))
    assert out[0] == "c Not deciding over [] vars"
    costs = [int(line[2:]) for line in out if line.startswith("o ")]
    cost_lines = [line for line in out if line.startswith("c Cost: ")]
    assert len(cost_lines) == len(costs) and costs == sorted(costs, reverse=True)
    assert out[-2] == "s OPTIMUM FOUND"
    model = ast.literal_eval(out[-1])
    assert len(model) == formula.max_var() and feasible(formula, model)
    assert formula.cost(model) == costs[-1] == rc2_cost(formula)


def test_solves_a_file_written_from_clauses_put_into_the_lists(tmp_path):
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.hard_clauses.append([-1, 3])
    formula.soft_clauses.extend([(1, [-1]), (1, [-2]), (3, [-3])])
    assert formula.max_var() == 2
    path = written(tmp_path, formula)
    out = solved_lines(run_module(path))
    assert out[-2] == "s OPTIMUM FOUND" and out[-3] == "o 1"
    model = ast.literal_eval(out[-1])
    back = load_wcnf(path)  # cost() skips the variables past max_var(), which the file declares
    assert back.max_var() == 3 and feasible(back, model) and back.cost(model) == 1


@pytest.mark.parametrize("options", [[], ["--assumptions"], ["--timeout", "0", "--intermediate_timeout", "0"],
                                     ["--timeout", "60", "--intermediate_timeout", "60"]])
def test_options_that_leave_the_optimum(tmp_path, options):
    formula = random_wcnf(5, max_weight=3)
    out = solved_lines(run_module(written(tmp_path, formula), *options))
    assert out[-2] == "s OPTIMUM FOUND"


def test_assumptions_reach_the_solver(tmp_path):
    formula = WCNF()
    formula.add_clause([1, 2])
    formula.add_clause([-1], weight=1)
    formula.add_clause([-2], weight=1)
    free = solved_lines(run_module(written(tmp_path, formula)))
    forced = solved_lines(run_module(written(tmp_path, formula), "--assumptions", "1", "2"))
    assert free[-3] == "o 1" and forced[-3] == "o 2"
    assert ast.literal_eval(forced[-1]) == [1, 2]
    refused = solved_lines(run_module(written(tmp_path, formula), "--assumptions", "1", "-1"))
    assert refused[-2:] == ["s UNSATISFIABLE", "[]"]


@pytest.mark.parametrize("file, assumptions", [
    ("THREE_UNITS", ["9"]),  # a variable the file does not name, above the encoder's
    ("THREE_UNITS", ["7"]),  # where the encoder's variables would begin
    ("THREE_UNITS", ["-7", "8"]),
    ("ONE_PAIR", ["3"]),  # where the blocking variable would be
])
def test_assumptions_on_variables_the_file_does_not_name(tmp_path, file, assumptions):
    from . import test_linear

    path = tmp_path / "free.wcnf"
    path.write_text(getattr(test_linear, file))
    out = solved_lines(run_module(path, "--assumptions", *assumptions))
    assert out[-3:-1] == ["o 0", "s OPTIMUM FOUND"]
    complete = load_wcnf(str(path))
    model = ast.literal_eval(out[-1])
    assert [abs(literal) for literal in model] == list(range(1, complete.max_var() + 1))
    assert feasible(complete, model) and complete.cost(model) == 0


def test_unsatisfiable_file(tmp_path):
    formula = WCNF()
    formula.add_clauses([[1], [-1]])
    formula.add_clause([2], weight=3)
    assert solved_lines(run_module(written(tmp_path, formula))) == [
        "c Not deciding over [] vars", "s UNSATISFIABLE", "[]"]


def test_file_without_soft_clauses(tmp_path):
    path = tmp_path / "hard.wcnf"
    path.write_text("p wcnf 2 1 10\n10 1 2 0\n")
    out = solved_lines(run_module(path))
    assert out[1:4] == ["c Cost: 0; Best Cost: inf", "o 0", "s OPTIMUM FOUND"]


def test_help_is_argparse_own(monkeypatch):
    monkeypatch.setenv("COLUMNS", "80")
    expected = argparse.ArgumentParser(prog="linear.py")
    expected.add_argument("formula", type=str, help="WCNF formula")
    expected.add_argument("--timeout", type=int, default=None,
                          help="Overall timeout (default: unlimited), in seconds from the end of the set-up: "
                               "loading the file and encoding the bound come before it")
    expected.add_argument("--intermediate_timeout", type=int, default=None,
                          help="Timeout between suboptimal solutions (default: unlimited)")
    expected.add_argument("--assumptions", nargs="*", type=int, default=None, help="List of assumptions")
    result = run_module("--help")
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout == expected.format_help()


@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: formula"),
    (["f.wcnf", "--timeout", "soon"], "argument --timeout: invalid int value: 'soon'"),
    (["f.wcnf", "--assumptions", "1", "x"], "argument --assumptions: invalid int value: 'x'"),
    (["f.wcnf", "--verbose"], "unrecognized arguments: --verbose"),
])
def test_command_line_errors(args, message):
    result = run_module(*args)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.startswith("usage: linear.py") and message in result.stderr


@pytest.mark.parametrize("name, text, reason", [
    ("empty.wcnf", "1 0\n", "empty.wcnf, line 1: empty clause"),
    ("hard.wcnf", "p wcnf 2 2 10\n10 1 2 0\n10 0\n", "hard.wcnf, line 3: empty clause"),
    ("open.wcnf", "p wcnf 2 1 10\n10 1 2\n", "open.wcnf, line 2: clause without its final 0"),
    ("beyond.wcnf", "p wcnf 2 1 10\n10 1 3 0\n", "beyond.wcnf, line 2: literal 3 is beyond the declared 2"),
    ("zero.wcnf", "h 1 2 0\n3 -1 0\n0 -2 0\n", "zero.wcnf, line 3: weight 0 is not positive"),
    ("bad\nname.wcnf", "p wcnf x\n", "bad name.wcnf, line 1: bad problem line 'p wcnf x'"),
    ("absent.wcnf", None, "[Errno 2] No such file or directory: "),
    ("folder", "dir", "[Errno 21] Is a directory: "),
], ids=["empty soft clause", "empty hard clause", "unclosed clause", "literal beyond header", "soft weight 0",
        "newline in name", "missing", "directory"])
def test_refused_file_is_one_line_on_stderr(tmp_path, name, text, reason):
    path = tmp_path / name
    if text == "dir":
        path.mkdir()
    elif text is not None:
        path.write_text(text)
    result = run_module(path)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("linear.py: error: ") and result.stderr.endswith("\n")
    assert result.stderr.count("\n") == 1 and reason in result.stderr
    assert not live_processes(lambda arguments: str(path).encode() in arguments)


@pytest.mark.parametrize("assumptions", [["0"], ["1", "0", "-2"], ["-0"]])
def test_assumption_0_is_one_line_on_stderr(tmp_path, assumptions):
    result = run_module(written(tmp_path, random_wcnf(1)), "--assumptions", *assumptions)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("linear.py: error: argument --assumptions: 0 is not a literal")
    assert result.stderr.count("\n") == 1 and result.stderr.endswith("\n")


def three_of_four_file(tmp_path):
    formula = WCNF()
    formula.add_clause([1, 2, 3])
    for weight, clause in [(3, [-1, -2]), (2, [-3, 1]), (4, [-1, -3]), (1, [2, 3])]:
        formula.add_clause(clause, weight=weight)
    return written(tmp_path, formula)


def half_weight_file(tmp_path):
    path = tmp_path / "half.wcnf"
    path.write_text("p wcnf 2 2 10\n10 1 2 0\n1.5 -1 0\n")
    return path


def past_the_sum_file(tmp_path):
    path = tmp_path / "past.wcnf"
    path.write_text("p wcnf 2 3 {0}\n{0} 1 2 0\n{1} -1 0\n{2} -2 0\n".format(2**64, 2**62 + 1, 2**62 - 1))
    return path


@pytest.mark.parametrize("make, options, status, reason", [
    (three_of_four_file, ["--assumptions", "99999999999"], 1,
     "LinearMaxSat.solve: the assumption 99999999999 lies past 2147483647, the largest variable that the solver "
     "and the encoder can number"),
    (three_of_four_file, ["--assumptions", "2147483647"], 1,
     "LinearMaxSat.solve: the assumption 2147483647 leaves too few variables above it: the search's own 4 would "
     "pass 2147483647, the largest variable that the solver and the encoder can number"),
    (three_of_four_file, ["--assumptions", "2147483646"], 1, "LinearMaxSat.solve: the assumption 2147483646 leaves "
     "too few variables above it: the search's own 4 would pass 2147483647, the largest variable that the solver "
     "and the encoder can number"),
    (three_of_four_file, ["--assumptions", "1", "-2147483646"], 1,
     "LinearMaxSat.solve: the assumption -2147483646 leaves too few variables above it: the search's own 4 would "
     "pass 2147483647, the largest variable that the solver and the encoder can number"),
    (half_weight_file, [], 1, "LinearMaxSat: soft clause 0 ([-1]) has the weight 1.5, a float; the search needs "
                              "integer weights"),
    (past_the_sum_file, [], 1, "LinearMaxSat.solve: the soft weights sum to 9223372036854775808, past "
                               "9223372036854775807 (2^63 - 1), the largest sum of soft weights that the search can "
                               "bound"),
    (three_of_four_file, ["--timeout", "-1"], 2, "argument --timeout: must be 0 or more seconds (0 for no limit), "
                                                 "not -1"),
    (three_of_four_file, ["--intermediate_timeout", "-7"], 2, "argument --intermediate_timeout: must be 0 or more "
                                                              "seconds (0 for no limit), not -7"),
], ids=["assumption past the limit", "assumption at the limit", "assumption below the limit",
        "negative assumption below the limit", "weight 1.5", "weights summing past 2**63 - 1",
        "negative timeout", "negative intermediate_timeout"])
def test_what_the_search_refuses_is_one_line_on_stderr(tmp_path, make, options, status, reason):
    result = run_module(make(tmp_path), *options)
    assert (result.returncode, result.stdout) == (status, "")
    *usage, last = result.stderr.splitlines()
    assert last == "linear.py: error: " + reason and result.stderr.endswith("\n")
    # The parser's own refusals come after its usage, as argparse gives them.
    assert usage == [] if status == 1 else usage[0].startswith("usage: linear.py")


@pytest.mark.parametrize("raised, reason", [
    ("MemoryError('std::bad_alloc')", "out of memory: std::bad_alloc"),
    ("MemoryError()", "out of memory"),
])
def test_a_failed_allocation_is_one_line_on_stderr(tmp_path, raised, reason):
    path = written(tmp_path, random_wcnf(1))
    result = run_code("""
        import runpy, sys
        import kelvane.solvers.sat as sat

        class Failing(sat.Cadical):
            def solve(self, assumptions=None):
                raise {}

        sat.Cadical = Failing
        sys.argv = ["linear.py", {!r}]
        runpy.run_module("kelvane.applications.linear", run_name="__main__")
    """.format(raised, str(path)))
    # The search had begun: it ends as one stopped at its first solver call, then the error.
    assert result.returncode == 1 and result.stdout == "c Not deciding over [] vars\ns UNKNOWN\n[]\n"
    assert result.stderr == "linear.py: error: " + reason + "\n"


# The second solver call runs out of memory, after the first found a model: a MemoryError raised
# as CPython raises one, and the binder's own refusal of a variable it cannot hold (an assumption
# on variable 2^31 - 1, whose tables no process here can allocate).
@pytest.mark.parametrize("second_call, reason", [
    ("raise MemoryError('std::bad_alloc')", "out of memory: std::bad_alloc"),
    ("return super().solve(list(assumptions) + [2**31 - 1])",
     "out of memory: Cadical cannot hold variable 2147483647: CaDiCaL's tables for 2147483647 variables need "
     "618475290336 bytes (576.0 GiB), which this process cannot allocate"),
], ids=["MemoryError", "a variable the solver cannot hold"])
def test_a_search_that_runs_out_of_memory_keeps_its_best_model(tmp_path, second_call, reason):
    formula = random_wcnf(3, max_weight=7)
    path = written(tmp_path, formula)
    result = run_code("""
        import runpy, sys
        import kelvane.solvers.sat as sat

        class RunsOut(sat.Cadical):
            calls = 0

            def solve(self, assumptions=None):
                RunsOut.calls += 1
                if RunsOut.calls == 1:
                    return super().solve(assumptions)
                {}

        sat.Cadical = RunsOut
        sys.argv = ["linear.py", {!r}]
        runpy.run_module("kelvane.applications.linear", run_name="__main__")
    """.format(second_call, str(path)))
    assert result.returncode == 1
    assert result.stderr == "linear.py: error: " + reason + "\n"
    first, cost_line, cost, status, model = result.stdout.splitlines()
    assert (first, status) == ("c Not deciding over [] vars", "s UNKNOWN")
    assert cost_line.startswith("c Cost: ") and cost_line.endswith("; Best Cost: inf")
    model = ast.literal_eval(model)
    assert [abs(literal) for literal in model] == list(range(1, formula.max_var() + 1))
    assert feasible(formula, model) and cost == "o {}".format(formula.cost(model))


def wcnf_text(seed):
    formula = random_wcnf(seed)
    return "p wcnf {} {} 100\n".format(formula.max_var(), len(formula.hard_clauses) + len(formula.soft_clauses)) + "".join(
        "100 {} 0\n".format(" ".join(map(str, clause))) for clause in formula.hard_clauses) + "".join(
        "{} {} 0\n".format(weight, " ".join(map(str, clause))) for weight, clause in formula.soft_clauses)


@pytest.mark.parametrize("name, content", [
    ("f.wcnf.xz", lambda: lzma.compress(wcnf_text(2).encode())),
    ("f.wcnf.gz", lambda: gzip.compress(wcnf_text(2).encode())),
    ("noise.wcnf", lambda: bytes(range(256)) * 40),
    ("esc\x1b[31mape.wcnf", lambda: b"p wcnf x\n"),
    ("long.wcnf", lambda: b"p wcnf 2 1 10\n" + b"1" * 5000 + b"x 1 0\n"),
], ids=["xz", "gzip", "binary noise", "escape in the name", "a long token"])
def test_a_file_that_is_not_text_is_one_printable_line(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content())
    result = run_module(path)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.startswith("linear.py: error: ") and result.stderr.count("\n") == 1
    line = result.stderr[:-1]
    assert line.isprintable() and len(line) <= len("linear.py: error: ") + 303


def test_a_failing_search_shows_its_own_error(tmp_path):
    # The solver fails inside a round of the search, while the program's watcher may answer a stop.
    path = written(tmp_path, random_wcnf(1))
    result = run_code("""
        import runpy, sys
        import kelvane.solvers.sat as sat

        class Failing(sat.Cadical):
            def solve(self, assumptions=None):
                raise LookupError("from solve")

        sat.Cadical = Failing
        sys.argv = ["linear.py", {!r}]
        runpy.run_module("kelvane.applications.linear", run_name="__main__")
    """.format(str(path)))
    assert result.returncode == 1 and result.stdout == "c Not deciding over [] vars\n"
    assert result.stderr.splitlines()[-1] == "LookupError: from solve"


def test_package_layout():
    result = run_code("""
        import sys
        import kelvane.applications as applications
        print(sorted(name for name in vars(applications) if not name.startswith("__")))
        print(applications.linear.__module__, applications.linear.__name__, applications.linear())
        print("kelvane.applications.linear" in sys.modules)
        from kelvane.applications.linear import LinearMaxSat
        print(applications.linear is sys.modules["kelvane.applications.linear"])
        import kelvane.applications.linear as linear
        print(sorted(name for name in vars(linear) if not name.startswith("__")))
        print(LinearMaxSat.__module__, LinearMaxSat.__bases__)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['linear', 'lsu']",
        "kelvane.applications.lsu linear None",
        "False",
        "True",
        "['Cadical', 'Glucose41', 'IncrementalEncoder', 'LinearMaxSat', 'sink', 'threading', 'time']",
        "kelvane.applications.linear (<class 'object'>,)",
    ]


def test_importing_as_a_library_runs_no_command_line():
    result = run_code("""
        import sys
        sys.argv = ["prog", "--no-such-option"]
        import kelvane.applications.linear as linear
        assert not hasattr(linear, "parser") and not hasattr(linear, "args")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""


def test_import_fails_without_solver_classes():
    result = run_code("""
        import sys
        sys.modules["kelvane.solvers.sat.solverbinder"] = None  # the binder cannot be imported
        try:
            import kelvane.applications.linear
        except ImportError as error:
            print(type(error).__name__, error.name, error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError kelvane.solvers.sat cannot import name 'Glucose41' from "
                                    "'kelvane.solvers.sat' (")


def test_runs_through_runpy_leave_nothing_alive(tmp_path):
    path = written(tmp_path, random_wcnf(5, num_soft=200, max_weight=9))
    result = run_code(f"""
        import contextlib, gc, io, runpy, sys

        def alive():
            gc.collect()
            names = ("WCNF", "LinearMaxSat", "IncrementalEncoder", "PBIncrementalContext")
            return sum(type(o).__name__ in names and type(o).__module__.startswith("kelvane")
                       for o in gc.get_objects())

        sys.argv = ["linear", {str(path)!r}]
        for _ in range(8):
            with contextlib.redirect_stdout(io.StringIO()):
                runpy.run_module("kelvane.applications.linear", run_name="__main__")
        print(alive())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0"]
