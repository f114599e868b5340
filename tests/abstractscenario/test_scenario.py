"""The scenario base: construction, runnables, its directory, loading it back, its command line."""
import json
import os
import pickle
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import kelvane.abstractscenario as package
from kelvane.abstractscenario.abstractscenario import (AbstractScenario, AbstractScenarioContext,
                                                       GlobalAbstractScenarioAnnotation, abstract_scenario_annotation)
from kelvane.blackbox import BlackBox, ExecutionConstraints, PythonBlackBox, RunSolver, SystemBlackBox

TEMPLATE = Path(package.__file__).parent / "templates" / "python_entrypoint_template.template"


def constraints():
    return ExecutionConstraints(RunSolver())


def function(instance, seed):
    print("ran", instance, seed)


class Echo(SystemBlackBox):
    def __init__(self):
        super().__init__(["echo"])


class NeedsArguments(SystemBlackBox):
    def __init__(self, required):
        super().__init__([required])


CONSTRUCTION_FAILURES = [
    # runnables, constraints, exception, message
    (("a",), constraints(), AttributeError, "copy"),
    ([function], constraints(), ValueError, "Expected runnables as dictionary"),
    ({"x": 42}, constraints(), TypeError, "Runnable 42 is neither of [a function OR a blackbox (class OR object)]"),
    ({"x": print}, constraints(), TypeError,
     "Runnable print is neither of [a function OR a blackbox (class OR object)]"),
    ({"x": int}, constraints(), TypeError, "Runnable int is neither of [a function OR a blackbox (class OR object)]"),
    ({"x": function}, None, TypeError, "Expected constraints to be ExecutionConstraints, found <class 'NoneType'>"),
    ({"x": 42}, None, TypeError, "Runnable 42 is neither"),
]


@pytest.mark.parametrize("runnables, given, error, message", CONSTRUCTION_FAILURES)
def test_construction_failures(runnables, given, error, message):
    with pytest.raises(error, match=None) as raised:
        AbstractScenario(runnables, given, print)
    assert message in str(raised.value)


def test_construction_fields(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    box = SystemBlackBox(["echo"])
    runnables = {"f": function, "cls": SystemBlackBox, "obj": box}
    limits = constraints()
    scenario = AbstractScenario(runnables, limits, print)
    assert list(vars(scenario)) == ["_scenario_dir", "runnables", "scenario_entrypoint", "at_creation_cwd",
                                    "constraints"]
    assert scenario.runnables == runnables and scenario.runnables is not runnables
    assert scenario.at_creation_cwd == str(tmp_path) and scenario.constraints is limits
    with pytest.raises(ValueError, match="^Scenario directory not yet defined for this scenario$"):
        scenario.scenario_dir
    assert AbstractScenario({}, limits, print).runnables == {}


@pytest.mark.parametrize("value, expected", [(BlackBox, True), (SystemBlackBox, True), (NeedsArguments, True),
                                             (SystemBlackBox(["x"]), False), (function, False), (int, False)])
def test_is_bb_cls(value, expected):
    assert AbstractScenario._is_bb_cls(value) is expected


def test_instance_black_boxes_and_commands():
    box = SystemBlackBox(["prog", SystemBlackBox.Instance, "-s", SystemBlackBox.Seed])
    scenario = AbstractScenario({"obj": box, "cls": Echo, "bad": NeedsArguments, "f": function},
                                constraints(), print)
    assert scenario._get_insance_bb("obj") is box
    assert scenario._get_insance_bb("cls") is not scenario._get_insance_bb("cls")
    assert scenario.get_command("obj", "i.cnf") == ["prog", "i.cnf", "-s", "1"]
    assert scenario.get_command("obj", "i.cnf", 5) == ["prog", "i.cnf", "-s", "5"]
    with pytest.raises(TypeError, match="Failed to extract command from function$"):
        scenario.get_command("f", "i.cnf")
    for call in (lambda: scenario._get_insance_bb("bad"), lambda: scenario.run_raw("bad"),
                 lambda: scenario.get_command("bad", "i")):
        with pytest.raises(TypeError, match="^Exeception while trying to instantiate the BlackBox class: "
                                            "<NeedsArguments> in running\n") as raised:
            call()
        assert isinstance(raised.value.__cause__, TypeError)
    for call in (scenario._get_insance_bb, scenario.run_raw, lambda key: scenario.get_command(key, "i")):
        with pytest.raises(KeyError):
            call("missing")


def test_run_raw(capfd):
    limited = SystemBlackBox(["sh", "-c", "echo out $0 $1; echo err >&2", SystemBlackBox.Instance,
                              SystemBlackBox.Seed], constraints=ExecutionConstraints(RunSolver(), s_wall_time=1))
    seen = []
    scenario = AbstractScenario({"sys": limited, "py": PythonBlackBox(lambda *a, **k: seen.append((a, k)))},
                                constraints(), print)
    assert scenario.run_raw("sys", "inst", 3, stdout=None, stderr=None, constraints=None) is None
    out, err = capfd.readouterr()
    assert out == "out inst 3\n" and err == "err\n"
    assert scenario.run_raw("py", "inst", 3, stdout=1) is None
    assert seen == [(("inst", 3), {"stdout": 1})]


def test_generated_directory(tmp_path):
    scenario = AbstractScenario({"f": function}, constraints(), print)
    target = tmp_path / "a b" / "scen"
    scenario.generate_abstract_scenario(str(target))
    assert scenario.scenario_dir == target.resolve()
    assert sorted(os.listdir(target)) == ["abstract_scenario.json", "abstract_scenario.pkl", "python_entrypoint.py"]
    main_file = Path(sys.modules["__main__"].__file__).resolve().as_posix()
    assert (target / "abstract_scenario.json").read_text() == '{\n    "module_path": ' + json.dumps(main_file) + "\n}"
    entry = target / "python_entrypoint.py"
    assert entry.read_bytes() == TEMPLATE.read_bytes()
    assert entry.read_bytes().startswith(b"#!/usr/bin/env python3\n")
    template_mode = stat.S_IMODE(os.stat(target / "abstract_scenario.json").st_mode)
    assert stat.S_IMODE(entry.stat().st_mode) == template_mode | stat.S_IEXEC
    data = (target / "abstract_scenario.pkl").read_bytes()
    assert data[:2] == b"\x80\x04"  # protocol 4
    assert pickle.loads(data).scenario_dir == target.resolve()


@pytest.mark.parametrize("kind", ["empty dir", "full dir", "file"])
def test_generation_refuses_existing_paths(tmp_path, kind):
    target = tmp_path / "t"
    if kind == "file":
        target.write_text("x")
    else:
        target.mkdir()
        if kind == "full dir":
            (target / "keep").write_text("x")
    before = sorted(os.listdir(tmp_path))
    scenario = AbstractScenario({}, constraints(), print)
    with pytest.raises(ValueError, match=f"^Directory or File {target} already exists$"):
        scenario.generate_abstract_scenario(target)
    assert sorted(os.listdir(tmp_path)) == before and scenario.scenario_dir == target


def test_unpicklable_scenario_leaves_no_directory(tmp_path):
    scenario = AbstractScenario({"f": lambda i, s: None}, constraints(), print)
    with pytest.raises(ValueError, match="^Scenario generation with Kelvane requires pickling of objects.\n") as raised:
        scenario.generate_abstract_scenario(tmp_path / "scen")
    assert raised.value.__cause__ is not None
    assert not (tmp_path / "scen").exists()
    with pytest.raises(ValueError, match="requires pickling"):
        scenario.save_pickle(tmp_path)
    assert not (tmp_path / "abstract_scenario.pkl").exists()


def test_a_write_that_fails_leaves_no_directory(tmp_path, monkeypatch):
    # Here the template cannot be copied; a full disk fails the same way at any file.
    scenario = AbstractScenario({"f": function}, constraints(), print)
    monkeypatch.setattr(AbstractScenario, "_get_abstract_template_folder", lambda self: tmp_path / "no templates")
    with pytest.raises(FileNotFoundError):
        scenario.generate_abstract_scenario(tmp_path / "a" / "b" / "scen")
    assert os.listdir(tmp_path) == []
    monkeypatch.undo()
    scenario.generate_abstract_scenario(tmp_path / "a" / "b" / "scen")
    assert len(os.listdir(tmp_path / "a" / "b" / "scen")) == 3


def test_context_and_flag():
    assert vars(AbstractScenarioContext("/w", "/s")) == {"original_wd": "/w", "scenario_path": "/s", "kwargs": {}}
    assert AbstractScenarioContext("/w", "/s", x=1).kwargs == {"x": 1}
    flag = GlobalAbstractScenarioAnnotation()
    assert flag.execution is False
    flag.set_execution_flag()
    assert flag.execution is True
    assert abstract_scenario_annotation.execution is False


def test_package_names():
    assert sorted(n for n in vars(package) if not n.startswith("__") and n != "abstractscenario") == [
        "AbstractScenario", "AbstractScenarioContext", "SCENARIO_ENTRYPOINT_NAME", "abstract_scenario_entrypoint"]
    assert package.SCENARIO_ENTRYPOINT_NAME == "python_entrypoint.py"


# Scripts that create a scenario, run in fresh interpreters.
CREATOR = """\
import sys
from kelvane.abstractscenario.abstractscenario import AbstractScenario
from kelvane.blackbox import ExecutionConstraints, RunSolver

TAG = {tag!r}
print("imported", __name__, TAG)


def entry(scenario, context):
    import sys, os
    print("entry", TAG, sys.argv[1:], os.getcwd() == str(scenario.scenario_dir), context.original_wd)


def job(instance, seed):
    return TAG


{guard}    AbstractScenario({{"job": job}}, ExecutionConstraints(RunSolver()), entry).generate_abstract_scenario(
        sys.argv[1])
"""


def run(args, cwd, check=True):
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    done = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def creator(directory, name, tag, guard=True):
    directory.mkdir(parents=True, exist_ok=True)
    script = directory / name
    script.write_text(CREATOR.format(tag=tag, guard='if __name__ == "__main__":\n' if guard else "if True:\n"))
    return script


def test_entry_point_script_and_cli(tmp_path):
    script = creator(tmp_path, "make.py", "one")
    run([sys.executable, str(script), "scen", "extra"], tmp_path)
    direct = run([str(tmp_path / "scen" / "python_entrypoint.py"), "scen", "submit", "--overwrite"], tmp_path)
    assert direct.stdout == f"imported make one\nentry one ['scen', 'submit', '--overwrite'] True {tmp_path}\n"
    cli = run([sys.executable, "-c", "from kelvane.abstractscenario.abstractscenario import abstract_scenario_cli;"
               "abstract_scenario_cli()", "scen", "submit", "--he"], tmp_path)
    assert cli.stdout == f"imported make one\nentry one ['scen', 'submit', '--he'] True {tmp_path}\n"
    helped = run([sys.executable, "-c", "from kelvane.abstractscenario.abstractscenario import abstract_scenario_cli;"
                  "abstract_scenario_cli()", "-h"], tmp_path)
    assert "Kelvane Scenario CLI" in helped.stdout
    missing = run([sys.executable, "-c", "from kelvane.abstractscenario.abstractscenario import abstract_scenario_cli;"
                   "abstract_scenario_cli()"], tmp_path, check=False)
    assert missing.returncode == 2 and missing.stderr.startswith("error: the following arguments are required")
    not_dir = run([sys.executable, "-c", "from kelvane.abstractscenario.abstractscenario import abstract_scenario_cli;"
                   "abstract_scenario_cli()", "nowhere"], tmp_path, check=False)
    assert not_dir.returncode == 1 and "NotADirectoryError: nowhere" in not_dir.stderr


LOAD = """\
import sys
from kelvane.abstractscenario.abstractscenario import AbstractScenario
{prelude}
for path in sys.argv[1:]:
    scenario = AbstractScenario.load_from_path(path)
    print(scenario.runnables["job"](None, None), scenario.runnables["job"].__module__)
"""


def test_load_imports_the_recorded_script_once_per_path(tmp_path):
    # Two scripts with one stem, and a stem that names a standard package.
    run([sys.executable, str(creator(tmp_path / "x", "run_exp.py", "first")), str(tmp_path / "s1")], tmp_path)
    run([sys.executable, str(creator(tmp_path / "y", "run_exp.py", "second")), str(tmp_path / "s2")], tmp_path)
    run([sys.executable, str(creator(tmp_path / "z", "test.py", "third")), str(tmp_path / "s3")], tmp_path)
    done = run([sys.executable, "-c", LOAD.format(prelude="import test"), str(tmp_path / "s1"), str(tmp_path / "s2"),
                str(tmp_path / "s1"), str(tmp_path / "s3")], tmp_path)
    assert done.stdout.splitlines() == [
        "imported run_exp first", "first run_exp",
        "imported run_exp second", "second run_exp",
        "first run_exp",
        "imported test third", "third test",
    ]


def test_load_failures(tmp_path):
    script = creator(tmp_path, "gone.py", "x")
    run([sys.executable, str(script), "scen"], tmp_path)
    script.unlink()
    done = run([sys.executable, "-c", LOAD.format(prelude=""), "scen"], tmp_path, check=False)
    assert done.returncode == 1 and "ImportError: Cannot import the script" in done.stderr
    # A script that generates at its top level fails when a load imports it again.
    unguarded = creator(tmp_path / "u", "top.py", "y", guard=False)
    run([sys.executable, str(unguarded), str(tmp_path / "top")], tmp_path)
    again = run([str(tmp_path / "top" / "python_entrypoint.py"), str(tmp_path / "top")], tmp_path, check=False)
    assert again.returncode == 1
    assert "ValueError: You have tried to create a new scenario in " in again.stderr
    assert 'without using if __name__ == "__main__"' in again.stderr
    plain = run([sys.executable, str(unguarded), str(tmp_path / "top")], tmp_path, check=False)
    assert f"ValueError: Directory or File {tmp_path / 'top'} already exists" in plain.stderr


@pytest.mark.parametrize("name, cut, error", [
    ("abstract_scenario.pkl", 0, "EOFError: Ran out of input"),
    ("abstract_scenario.pkl", 0.5, "_pickle.UnpicklingError: pickle data was truncated"),
    ("abstract_scenario.json", 0, "json.decoder.JSONDecodeError: Expecting value"),
])
def test_damaged_scenario_files_keep_their_errors(tmp_path, name, cut, error):
    # As a write cut short leaves them; the experiment command line shows them as one line.
    run([sys.executable, str(creator(tmp_path, "make.py", "x")), "scen"], tmp_path)
    damaged = tmp_path / "scen" / name
    damaged.write_bytes(damaged.read_bytes()[: int(len(damaged.read_bytes()) * cut)])
    done = run([sys.executable, "-c", LOAD.format(prelude=""), "scen"], tmp_path, check=False)
    assert done.returncode == 1 and done.stderr.splitlines()[-1].startswith(error), done.stderr


# A script that runs its scenario at its top level, bounded so that a chain stops by itself.
RUNS_AT_IMPORT = """\
import os, subprocess
from kelvane.abstractscenario.abstractscenario import AbstractScenario
from kelvane.blackbox import ExecutionConstraints, RunSolver

HERE = os.path.dirname(os.path.abspath(__file__))


def entry(scenario, context):
    print("entry ran")


def job(instance, seed):
    pass


with open(os.path.join(HERE, "ran"), "a") as ran:
    ran.write("run\\n")
scen = os.path.join(HERE, "scen")
if not os.path.exists(scen):
    AbstractScenario({"job": job}, ExecutionConstraints(RunSolver()), entry).generate_abstract_scenario(scen)
with open(os.path.join(HERE, "ran")) as ran:
    if ran.read().count("\\n") < 6:
        subprocess.run([os.path.join(scen, "python_entrypoint.py")])
"""


def test_a_script_that_runs_its_scenario_at_import_fails_in_the_nested_load(tmp_path):
    script = tmp_path / "exp.py"
    script.write_text(RUNS_AT_IMPORT)
    done = run([sys.executable, str(script)], tmp_path)
    # The script, then the load of the scenario it started; the load that this load started fails.
    assert (tmp_path / "ran").read_text() == "run\n" * 2
    assert done.stdout == "entry ran\n"
    assert done.stderr.count("RuntimeError: ") == 1
    assert f"RuntimeError: The script {script.resolve()} runs its experiment when it is imported: " in done.stderr
    assert 'under if __name__ == "__main__":' in done.stderr
