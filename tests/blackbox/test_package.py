import subprocess
import sys

import pytest


def fresh(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_public_names_are_the_module_classes():
    import kelvane.blackbox as package
    from kelvane.blackbox import bb, enforcer
    for name in ("SatexBlackBox", "SystemBlackBox", "BlackBox", "BlackBoxRedirection", "PythonBlackBox"):
        assert getattr(package, name) is getattr(bb, name)
    for name in ("ExecutionConstraints", "RunSolver", "DockerEnforcer"):
        assert getattr(package, name) is getattr(enforcer, name)
    assert bb.ExecutionConstraints is enforcer.ExecutionConstraints
    for hidden in ("BlackBoxArgument", "ParsingBlackBox", "ClassOrInstanceMethod", "DisableConstraints",
                   "SatexArgsInfo", "Enforcer", "ULimit"):
        with pytest.raises(ImportError):
            exec(f"from kelvane.blackbox import {hidden}", {})


def test_satex_is_the_submodule_satex():
    import satex
    import kelvane.blackbox
    assert kelvane.blackbox.satex is satex and kelvane.blackbox.bb.satex is satex
    assert kelvane.blackbox.bb.Repository is satex.Repository


def test_module_order_and_laziness_in_a_fresh_interpreter():
    out = fresh(
        "import sys, kelvane.blackbox.bb as bb\n"
        "names = [n for n in vars(bb) if not n.startswith('__')]\n"
        "print(names)\n"
        "print('kelvane.running' in sys.modules, 'kelvane.blackbox.enforcer' in sys.modules)\n")
    names, loaded = out.splitlines()
    expected = [
        "ABC", "abstractmethod", "abstractproperty", "Dict", "List", "Optional", "Union", "CNF", "get_program",
        "Path", "subprocess", "Enum", "shutil", "exists", "ExecutionConstraints", "DockerEnforcer", "Parameter",
        "Repository", "os", "satex", "signal", "namedtuple", "tempfile", "resource", "is_exe",
        "BlackBoxRedirection", "BlackBoxArgument", "ClassOrInstanceMethod", "BlackBox", "PythonBlackBox",
        "ParsingBlackBox", "DisableConstraints", "SystemBlackBox", "SatexArgsInfo", "SatexArgsInfoNoPattern",
        "SatexArgsRun", "SatexArgsRunTimeout", "SatexBlackBox"]
    assert eval(names) == expected
    assert loaded == "False True"


def test_enumerations():
    from kelvane.blackbox import BlackBoxRedirection
    from kelvane.blackbox.bb import BlackBoxArgument
    assert BlackBoxRedirection.Default != 1 and BlackBoxRedirection(1) is BlackBoxRedirection.Default
    assert BlackBoxRedirection.Null.value == 3 and BlackBoxRedirection.__doc__ == "Blackbox redirection options"
    assert BlackBoxArgument.Seed.value == "__BLACKBOX_SUBS_SEED__" and BlackBoxArgument.Seed != "__BLACKBOX_SUBS_SEED__"
    assert [m.name for m in BlackBoxArgument] == ["Instance", "Seed", "Memory", "WallTime", "CPUTime"]
    assert [m.name for m in BlackBoxRedirection] == ["Default", "Stdout", "Null", "Process"]
    with pytest.raises(ValueError):
        BlackBoxRedirection(9)
    with pytest.raises(AttributeError):
        BlackBoxArgument.Other


def test_records_and_classes_pickle_by_name():
    import pickle
    from kelvane.blackbox import bb
    record = bb.SatexArgsRunTimeout(False, False, 5, False)
    assert pickle.loads(pickle.dumps(record)) == record and record.timeout == 5
    out = fresh("import pickle, sys\n"
                "from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox\n"
                "box = SystemBlackBox(['echo'], constraints=ExecutionConstraints(RunSolver(), s_wall_time='1 m'))\n"
                "print(pickle.dumps(box).hex())\n")
    loaded = fresh(f"import pickle\nbox = pickle.loads(bytes.fromhex({out.strip()!r}))\n"
                   "print(type(box).__module__, box.constraints.s_wall_time, type(box.constraints.enforcer).__name__)")
    assert loaded == "kelvane.blackbox.bb 60 RunSolver\n"


def test_public_classes_have_help_texts():
    import inspect
    from kelvane.blackbox import bb, enforcer
    public = [value for module in (bb, enforcer) for name, value in vars(module).items()
              if inspect.isclass(value) and not name.startswith("_") and value.__module__ == module.__name__
              and name != "DisableConstraints" and not name.startswith("SatexArgs")]
    assert {"BlackBox", "PythonBlackBox", "SystemBlackBox", "SatexBlackBox", "ExecutionConstraints", "RunSolver",
            "DockerEnforcer", "Enforcer"} <= {cls.__name__ for cls in public}
    assert [cls.__name__ for cls in public if not (cls.__doc__ or "").strip()] == []
    assert "pip" in enforcer.RunSolver.__doc__ and "must be installed" not in enforcer.RunSolver.__doc__
    # help() names what the constructor raises when runsolver is missing or not executable.
    assert "Raises ValueError when path is given and is not an executable file" in enforcer.RunSolver.__doc__
