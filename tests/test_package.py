"""The package shape: the root body, lazy submodules, module attributes, python -m."""
import os
import subprocess
import sys

import pytest

import kelvane


def run_python(code, *args):
    return subprocess.run([sys.executable, *args, "-c", code] if code else [sys.executable, *args],
                          capture_output=True, text=True, timeout=120)


def test_version_record():
    assert kelvane.version_info == (0, 6, 0, "beta")
    assert kelvane.version_info.release_level == "beta"
    assert kelvane.version_info[1] == 6
    assert kelvane.version_info._fields == ("major", "minor", "micro", "release_level")
    assert type(kelvane.version_info).__name__ == "VersionInfo"
    assert kelvane.VersionInfo is type(kelvane.version_info)
    assert kelvane.__version__ == "0.6.0"
    assert kelvane.__doc__ is None


def test_root_namespace_holds_only_the_version_record():
    out = run_python("import kelvane, collections; print(sorted(n for n in vars(kelvane) if not n.startswith('__')), "
                     "kelvane.collections is collections)")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['VersionInfo', 'collections', 'version_info'] True"


def test_import_root_loads_no_submodule():
    out = run_python("import kelvane, sys; print(kelvane.__version__, [m for m in sys.modules if m.startswith('kelvane.')])")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0.6.0 []"


@pytest.mark.parametrize("name", ["kelvane.solvers", "kelvane.encoders", "kelvane.encoders.gadgets"])
def test_empty_packages(name):
    out = run_python(f"import {name} as p; print(sorted(n for n in vars(p) if not n.startswith('__')))")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


def test_submodule_attributes():
    out = run_python(
        "import sys, kelvane.internalutils.utils as u, kelvane.internalutils as p\n"
        "print(u.__name__, u.__spec__.name, p.__path__ == [p.__spec__.submodule_search_locations[0]])\n"
        "print(u.__file__.endswith('kelvane/internalutils/utils.py'), p.__file__.endswith('kelvane/internalutils/__init__.py'))\n"
        "print(hasattr(u, '__path__'), sys.modules['kelvane.internalutils.utils'] is u)\n"
        "print(u.__spec__.loader.is_package('kelvane.internalutils'), u.__spec__.loader.is_package('kelvane.internalutils.utils'))\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["kelvane.internalutils.utils", "kelvane.internalutils.utils", "True",
                                  "True", "True", "False", "True", "True", "False"]


def test_package_dirs_are_in_the_installed_data_tree():
    import kelvane.internalutils as p
    root = kelvane.__path__[0]
    assert os.path.isdir(root)
    assert p.__path__[0] == os.path.join(root, "internalutils")


def test_module_is_in_sys_modules_while_its_body_runs():
    # internalutils' body imports its own submodule: that works only if the package
    # was registered before its body ran.
    out = run_python("import kelvane.internalutils.utils as u, sys; print(sys.modules['kelvane.internalutils'].get_program is u.get_program)")
    assert out.stdout.strip() == "True", out.stderr


def test_unknown_submodule_is_a_module_not_found_error():
    with pytest.raises(ModuleNotFoundError):
        __import__("kelvane.no_such_module")


LISTING = """\
import json, pkgutil, pydoc, sys
import kelvane
shown = pydoc.render_doc(kelvane, renderer=pydoc.plaintext)
contents = shown.split("PACKAGE CONTENTS\\n", 1)[1].split("\\n\\n", 1)[0].split("\\n")
import kelvane.formulas, kelvane.solvers.sat
listed = {p: sorted((m.name, m.ispkg) for m in pkgutil.iter_modules(sys.modules[p].__path__))
          for p in ("kelvane.formulas", "kelvane.solvers.sat")}
walked = [m.name for m in pkgutil.walk_packages(kelvane.__path__, "kelvane.")]
print(json.dumps([[line.strip() for line in contents], listed, walked]))
"""


def test_help_and_pkgutil_list_the_submodules():
    out = run_python(LISTING)
    assert out.returncode == 0, out.stderr
    contents, listed, walked = __import__("json").loads(out.stdout)
    packages = ["abstractscenario", "applications", "blackbox", "encoders", "formulas", "internalutils",
                "modelling", "running", "solvers", "tuning"]
    assert contents == sorted([name + " (package)" for name in packages] + ["_testing", "pycard"])
    assert listed["kelvane.formulas"] == [["absformula", False], ["cnf", False], ["loaders", True],
                                          ["preprocessors", True], ["qcnf", False], ["visualization", True],
                                          ["wcnf", False]]
    # the solver binder beside its package is found by the directory's own finder
    assert listed["kelvane.solvers.sat"] == [["pyisat", False], ["solverbinder", False], ["utils", True]]
    assert len(walked) == len(set(walked))
    assert {"kelvane.formulas.loaders.loaders", "kelvane.tuning.configurators.utils.zvt",
            "kelvane.encoders.gadgets", "kelvane.solvers.sat.solverbinder", "kelvane.applications.linear"} <= set(walked)
    # data directories stay data
    assert not [name for name in walked if name.endswith((".templates", ".solvers.sat.solvers"))]


def test_python_dash_m_runs_the_module_body():
    out = run_python(None, "-m", "kelvane._testing")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "kelvane._testing ran as a program"
