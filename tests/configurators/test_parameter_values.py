"""Values as the configurators pass them to wrapper.sh: every value and every instance that
generate_scenario accepts reaches the entry point unchanged, also those that look like options
of the command line ("-h", "--help", "--"); a seed that is no integer fails before the run, as
ABORT."""
import os
import subprocess
import sys

import pytest
from configurator_helpers import processes_mentioning

CREATOR = """\
import sys
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.tuning import Categorical, Int, NamedChoice, ac
from kelvane.tuning.configurators import SMACScenario, ZVTScenario

VALUES = {values!r}
INSTANCES = {instances!r}


@ac
def echo(data, seed, mode: Categorical(*VALUES, default="plain") = "plain",
         pick: NamedChoice({{"-h": Int(0, 3, default=1), "--help": Int(0, 3, default=2)}}, "-h") = "-h"):
    # the instance names the file that receives what the run was given
    with open(data, "w") as out:
        out.write(repr((mode, pick, seed)))
    print("cost 1", flush=True)


if __name__ == "__main__":
    kind, out = sys.argv[1:3]
    limits = ExecutionConstraints(RunSolver(), s_wall_time=20)
    common = dict(data_kwarg="data", seed_kwarg="seed", input_data=["i1"] + INSTANCES, quality_regex=r"cost (\\S+)")
    if kind == "smac":
        scenario = SMACScenario(echo, limits, "quality", **common)
    else:
        scenario = ZVTScenario(echo, limits, "quality", 7, 0, 100, **common)
    scenario.generate_scenario(out, log=False)
"""

# Option look-alikes for the command-line parser: its help option and prefixes of it, the end
# of options, a lone dash, negative numbers and a parameter's own name.
VALUES = ["-high", "-h", "--help", "--he", "-hx", "--", "-", "-5", "-1e-05", "-_0_0__mode", "plain"]
# Instances named like options; a relative instance is a file in the directory of the run.
INSTANCES = ["--", "-", "-h", "--help", "-x", "-5", "---"]
CALLS = {"smac": lambda instance, seed: [instance, "0", "10", "2147483647", seed],
         "zvt": lambda instance, seed: [instance, "10", seed]}
RESULT = {"smac": "Result of this algorithm run: ", "zvt": "ZVT "}


def run(args, cwd, timeout=60):
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def scenarios(tmp_path_factory):
    base = tmp_path_factory.mktemp("values")
    (base / "make_values.py").write_text(CREATOR.format(values=VALUES, instances=INSTANCES))
    made = {}
    for kind in CALLS:
        done = run([sys.executable, "make_values.py", kind, kind], base)
        assert done.returncode == 0, done.stderr
        made[kind] = base / kind
    yield made
    assert processes_mentioning(str(base)) == []


def names(scenario):
    """The configurator's names of the categorical, the named choice and its "--help" branch."""
    from kelvane.abstractscenario import AbstractScenario
    lookup = AbstractScenario.load_from_path(str(scenario)).reverse_index_lookup
    by_flat = {flat.split(":SEP:", 1)[1]: mangled for mangled, flat in lookup.items()}
    return by_flat["mode"], by_flat["pick:SEP:named_choice"], by_flat["pick:SEP:--help"]


def result_line(stdout, prefix):
    found = [line for line in stdout.splitlines() if line.startswith(prefix)]
    assert len(found) == 1, stdout
    return found[0]


@pytest.mark.parametrize("kind", list(CALLS))
@pytest.mark.parametrize("value", VALUES)
def test_values_that_look_like_options_reach_the_entry_point(scenarios, tmp_path, kind, value):
    mode, choice, branch_help = names(scenarios[kind])
    received = tmp_path / "received"
    # the named choice's names look like options too, and so does the value of its branch
    pairs = ["-" + mode, value, "-" + choice, "--help", "-" + branch_help, "3"]
    done = run([str(scenarios[kind] / "wrapper.sh")] + CALLS[kind](str(received), "7") + pairs, "/")
    assert result_line(done.stdout, RESULT[kind]).startswith(RESULT[kind] + "SUCCESS"), done.stdout + done.stderr
    assert done.returncode == 0, done.stdout + done.stderr
    assert received.read_text() == repr((value, {"--help": 3}, 7))


@pytest.mark.parametrize("kind", list(CALLS))
@pytest.mark.parametrize("instance", INSTANCES)
def test_instances_that_look_like_options_are_evaluated(scenarios, kind, instance):
    # the entry point runs where the scenario was generated, and writes the file named `instance`
    received = scenarios[kind].parent / instance
    received.unlink(missing_ok=True)
    mode, choice, branch_help = names(scenarios[kind])
    pairs = ["-" + mode, "-h", "-" + choice, "--help", "-" + branch_help, "3"]
    done = run([str(scenarios[kind] / "wrapper.sh")] + CALLS[kind](instance, "7") + pairs, "/")
    line = result_line(done.stdout, RESULT[kind])
    assert line.startswith(RESULT[kind] + "SUCCESS"), done.stdout + done.stderr
    if kind == "smac":
        assert line.endswith(", 7, 0"), line
    assert f"INSTANCE: {instance}, SEED: 7" in done.stdout and done.returncode == 0, done.stdout + done.stderr
    assert received.read_text() == repr(("-h", {"--help": 3}, 7))
    received.unlink()


@pytest.mark.parametrize("kind", list(CALLS))
@pytest.mark.parametrize("seed", ["seven", "", "1.5", "-h", "--help", "0x10"])
def test_a_seed_that_is_no_integer_is_abort(scenarios, tmp_path, kind, seed):
    received = tmp_path / "received"
    done = run([str(scenarios[kind] / "wrapper.sh")] + CALLS[kind](str(received), seed), "/")
    line = result_line(done.stdout, RESULT[kind])
    if kind == "smac":
        # the seed is echoed as SMAC passed it
        assert line.startswith(RESULT[kind] + "ABORT, ") and line.endswith(f", 0, {seed}, 0"), done.stdout
    else:
        assert line == "ZVT ABORT", done.stdout
    assert "invalid int value" in done.stdout and done.returncode == 1, done.stdout + done.stderr
    assert not received.exists()


def test_help_is_still_there_for_people(scenarios):
    # an incomplete call keeps the parser's help; a complete one reads every item as a value
    for args, shown in [(["-h"], "wrapper-args"), (["wrapper-args", "-h"], "instance_specifics"),
                        (["args", "--help"], "instance")]:
        done = run([sys.executable, str(scenarios["smac"] / "python_entrypoint.py")] + args, "/")
        assert done.returncode == 0 and "usage:" in done.stdout and shown in done.stdout, done.stdout + done.stderr
