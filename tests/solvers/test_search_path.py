"""The solver search path and the binder import, each case in a fresh interpreter with its own
environment and HOME."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

REPORT = textwrap.dedent("""
    import json, os, sys
    import kelvane.solvers.sat as sat
    print(json.dumps({"path": sorted(sat.solvers_path), "env": sorted(os.environ["KELVANE_SOLVERS"].split(":")),
                      "binder": sat.solverbinder is not None,
                      "public": sorted(n for n in vars(sat) if not n.startswith("__"))}))
""")

# KELVANE_SOLVERS (None: unset) -> the entries written besides the two default directories
PATH_CASES = [
    (None, []),
    ("", []),
    ("a::b", ["a", "b"]),  # an empty piece is dropped, never "."
    (":a", ["a"]),
    ("a:", ["a"]),
    (":", []),
    ("rel/dir", ["rel/dir"]),
    ("/x/y/:/x//y:/x/./y", ["/x/y"]),
    ("//x:///z", ["//x", "/z"]),
    ("/x/../y", ["/x/../y"]),
    ("a:a/", ["a"]),
]


def run(code, home, value=None, cwd=None, prelude=""):
    env = {k: v for k, v in os.environ.items() if k != "KELVANE_SOLVERS"}
    env["HOME"] = str(home)
    if value is not None:
        env["KELVANE_SOLVERS"] = value
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True, env=env,
                          cwd=cwd or home, timeout=120)


def report(home, value=None, cwd=None, prelude=""):
    out = run(REPORT, home, value, cwd, prelude)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def defaults(home):
    import kelvane
    package = os.path.realpath(os.path.join(kelvane.__path__[0], "solvers", "sat", "solvers"))
    return [package, os.path.realpath(os.path.join(str(home), ".kelvane_solvers"))]


@pytest.mark.parametrize("value,entries", PATH_CASES)
def test_search_path(tmp_path, value, entries):
    result = report(tmp_path, value)
    expected = sorted(defaults(tmp_path) + entries)
    assert result["path"] == expected
    assert result["env"] == expected


def test_default_directory_listed_once(tmp_path):
    home_dir = defaults(tmp_path)[1]
    assert report(tmp_path, home_dir + ":" + home_dir + "/")["path"] == sorted(defaults(tmp_path))


def test_linked_home_directory_is_resolved(tmp_path):
    target = tmp_path / "real"
    target.mkdir()
    home = tmp_path / "home"
    home.mkdir()
    (home / ".kelvane_solvers").symlink_to(target)
    assert str(target) in report(home)["path"]
    assert str(home / ".kelvane_solvers") not in report(home)["path"]


def test_package_solver_directory_is_shipped(tmp_path):
    assert os.path.isdir(defaults(tmp_path)[0])


def test_public_binder_classes_are_republished(tmp_path):
    result = report(tmp_path)
    assert result["binder"] is True
    assert {"Cadical", "Glucose41", "solverbinder", "solvers_path"} <= set(result["public"])
    assert "_Oracle" not in result["public"] and "load_cnf" not in result["public"]


def test_only_public_classes_of_the_binder_are_copied(tmp_path):
    prelude = textwrap.dedent("""
        import sys, types
        fake = types.ModuleType("kelvane.solvers.sat.solverbinder")
        exec("class Foo: pass\\nclass _Bar: pass\\ndef baz(): pass\\nCONSTANT = 3", fake.__dict__)
        sys.modules[fake.__name__] = fake
    """)
    public = report(tmp_path, prelude=prelude)["public"]
    assert "Foo" in public
    assert not {"_Bar", "baz", "CONSTANT", "Glucose41"} & set(public)


def test_missing_binder(tmp_path):
    prelude = "import sys; sys.modules['kelvane.solvers.sat.solverbinder'] = None\n"
    result = report(tmp_path, "extra", prelude=prelude)
    assert result["binder"] is False
    assert result["env"] == sorted(defaults(tmp_path) + ["extra"])
    assert not {"Glucose41", "Cadical"} & set(result["public"])
    out = run("try:\n    from kelvane.solvers.sat import Glucose41\nexcept ImportError:\n    print('ImportError')\n",
              tmp_path, prelude=prelude)
    assert out.stdout.strip() == "ImportError", out.stderr


FAILING_FINDER = textwrap.dedent("""
    import sys
    class Failing:
        def find_spec(self, name, path=None, target=None):
            if name == "kelvane.solvers.sat.solverbinder":
                raise {exception}
    sys.meta_path.insert(0, Failing())
""")


@pytest.mark.parametrize("exception", ["ImportError('x')", "RuntimeError('x')", "OSError(5, 'x')"])
def test_binder_import_errors_are_swallowed(tmp_path, exception):
    assert report(tmp_path, prelude=FAILING_FINDER.format(exception=exception))["binder"] is False


@pytest.mark.parametrize("exception", ["KeyboardInterrupt", "SystemExit(3)"])
def test_binder_import_lets_interrupts_through(tmp_path, exception):
    code = textwrap.dedent("""
        try:
            import kelvane.solvers.sat
        except BaseException as e:
            print(type(e).__name__, 'kelvane.solvers.sat' in sys.modules)
    """)
    out = run(code, tmp_path, prelude=FAILING_FINDER.format(exception=exception))
    assert out.stdout.split() == [exception.split("(")[0], "False"], out.stderr


def test_nothing_native_is_loaded_from_a_relative_entry(tmp_path):
    (tmp_path / "solverbinder.cpython-311-x86_64-linux-gnu.so").write_bytes(b"not a library")
    code = "import kelvane.solvers.sat as sat, kelvane; print(sat.solverbinder.__file__.startswith(kelvane.__path__[0]))"
    out = run(code, tmp_path, value=".:rel")
    assert out.stdout.strip() == "True", out.stderr


def test_submodules_set_up_the_path_first(tmp_path):
    out = run("import os, kelvane.solvers.sat.pyisat; print('KELVANE_SOLVERS' in os.environ)", tmp_path)
    assert out.stdout.strip() == "True", out.stderr
    out = run("import os, kelvane.solvers as s; print('KELVANE_SOLVERS' in os.environ, "
              "[n for n in vars(s) if not n.startswith('__')])", tmp_path)
    assert out.stdout.strip() == "False []", out.stderr


def test_package_loads_neither_pyisat_nor_the_formulas(tmp_path):
    out = run("import sys, kelvane.solvers.sat; print(sorted(m for m in sys.modules if m.startswith('kelvane.')))",
              tmp_path)
    assert out.stdout.split() == ["['kelvane.solvers',", "'kelvane.solvers.sat',",
                                  "'kelvane.solvers.sat.solverbinder']"], out.stdout + out.stderr
