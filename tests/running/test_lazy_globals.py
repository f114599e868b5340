"""numpy and pandas load on first use: black-box runs and wrapper evaluations never pay for them."""
import subprocess
import sys
import textwrap

HEAVY = "print(sorted(m for m in ('numpy', 'pandas') if m in sys.modules))\n"


def fresh(code, cwd=None):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, cwd=cwd)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_imports_and_a_runsolver_run_leave_numpy_and_pandas_out(tmp_path):
    out = fresh("""\
        import sys
        import kelvane.running
        from kelvane.running import *
        import kelvane.abstractscenario, kelvane.tuning.configurators
        print(sorted(n for n in dir(kelvane.running) if not n.startswith('_')))
        from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
        box = SystemBlackBox(["true"], constraints=ExecutionConstraints(RunSolver(), s_wall_time=10))
        box.run("i")
        print(box.returncode)
        """ + HEAVY, cwd=tmp_path)
    assert out == ["['ParsingInfo', 'RunningScenario', 'RunningSolverType', 'parse_scenario', 'parsing', "
                   "'processor', 'runner']", "0", "[]"]


def test_the_globals_load_on_first_lookup():
    out = fresh("""\
        import sys
        import kelvane.running.processor as p
        print('pd' in dir(p), 'np' in dir(p), 'pd' in vars(p))
        """ + HEAVY + """\
        import numpy, pandas
        print(p.pd is pandas, p.np is numpy, vars(p)['pd'] is pandas)
        df = p.pd.DataFrame([("a", "S1", 10, 5.0), ("a", "S1", 12, 400.0)],
                            columns=["instance", "solver", "cost", "time"])
        print(p.par_score(df, "time", 10, 300)["par_time"].tolist())
        try:
            p.no_such_name
        except AttributeError as error:
            print(error, error.name)
        """)
    assert out == ["True True False", "[]", "True True True", "[5.0, 3000.0]",
                   "module 'kelvane.running.processor' has no attribute 'no_such_name' no_such_name"]


def test_a_star_import_binds_them():
    out = fresh("""\
        import sys
        from kelvane.running.processor import *
        import numpy, pandas
        print(pd is pandas, np is numpy, parse_scenario.__module__, '__getattr__' in globals())
        """)
    assert out == ["True True kelvane.running.processor False"]


def test_the_signature_names_the_frame_type_once_read():
    out = fresh("""\
        import functools, inspect, sys
        from kelvane.running import ParsingInfo, parse_scenario
        """ + HEAVY + """\
        import pandas
        signature = inspect.signature(parse_scenario)
        print(signature.return_annotation is pandas.DataFrame, list(signature.parameters))
        print(parse_scenario.__annotations__["return"] is pandas.DataFrame,
              parse_scenario.__annotations__["add_logs"] is bool)

        @functools.wraps(parse_scenario)
        def wrapper(*args, **kwargs):
            return parse_scenario(*args, **kwargs)
        print(inspect.signature(wrapper) == signature, wrapper.__annotations__ == parse_scenario.__annotations__)
        """)
    assert out == ["[]", "True ['path', 'parsing_info', 'trim_path', 'add_logs', 'simplify_index', 'time_scale']",
                   "True True", "True True"]


def test_the_function_dict_holds_the_signature_at_first_read():
    out = fresh("""\
        import sys
        from kelvane.running import parse_scenario
        print('__signature__' in vars(parse_scenario), 'pandas' in sys.modules)
        """)
    assert out == ["True True"]


def test_a_failed_pandas_import_is_raised_and_tried_again():
    out = fresh("""\
        import sys
        import kelvane.running.processor as p
        sys.modules["pandas"] = None
        for attempt in ("pd", "signature"):
            try:
                p.pd if attempt == "pd" else p.parse_scenario.__signature__
            except ImportError as error:
                print(type(error).__name__)
        del sys.modules["pandas"]
        import pandas
        print(p.parse_scenario.__signature__.return_annotation is pandas.DataFrame, p.pd is pandas)
        """)
    assert out == ["ModuleNotFoundError", "ModuleNotFoundError", "True True"]
