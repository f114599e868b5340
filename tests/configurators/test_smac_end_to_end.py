"""Two short campaigns of a real SMAC 1.4 on generated scenarios.

SMAC lives in its own virtual environment (scripts/test.sh makes it and names it in
KELVANE_SMAC_VENV), since it needs numpy<2 and pyrfr built from source.
"""
import json
import os
import subprocess
import sys

import pytest
from configurator_helpers import processes_mentioning

VENV = os.environ.get("KELVANE_SMAC_VENV", "")
SMAC = os.path.join(VENV, "bin", "smac")
if not (VENV and os.access(SMAC, os.X_OK)):
    pytest.skip("SMAC 1.4 is not installed: " + os.environ.get("KELVANE_SMAC_SKIP",
                                                               "KELVANE_SMAC_VENV names no venv with smac"),
                allow_module_level=True)

CREATOR = """\
import ctypes, os, signal, sys
from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
from kelvane.tuning import Bool, Categorical, Choice, Int, Real, ac
from kelvane.tuning.configurators import SMACScenario


@ac
def target(instance, seed, x: Real(0.0, 4.0) = 3.0, n: Int(0, 5) = 4, mode: Categorical("fast", "slow", default="slow") = "slow",
           flag: Bool(default=False) = False,
           c: Choice(Int(0, 3, default=2), Real(0.0, 1.0, default=0.5)) = Int(0, 3, default=2)):
    q = (x - 1.0) ** 2 + n + (0 if mode == "fast" else 2) + (0 if flag else 1) + float(c)
    print("cost", q, flush=True)
    return q


@ac
def hard_exits(instance, seed, x: Int(0, 50) = 26):
    # ends without Python's own exit for two thirds of the values, and by a signal for some
    if x % 3 == 0:
        os._exit(1)
    if x % 3 == 1:
        ctypes.CDLL(None).exit(1)
    if x % 5 == 0:
        os.kill(os.getpid(), signal.SIGKILL)
    print("cost", x, flush=True)


@ac
def flags(instance, seed, mode: Categorical("-high", "-h", "--help", "low", default="-high") = "-high",
          n: Int(0, 20) = 10):
    # values that look like options of a command line; each run notes the one it was given
    with open("received", "a") as received:
        received.write(mode + "\\n")
    print("cost", n + {"-high": 0, "-h": 1, "--help": 2, "low": 3}[mode], flush=True)


class Solver(SystemBlackBox):
    # "level" keeps the space larger than two configurations: once SMAC has tried every
    # configuration of a space it keeps looking for a new challenger and never finishes.
    config = {"opt": Categorical("good", "crash", default="good"), "level": Int(0, 50, default=25)}


if __name__ == "__main__":
    kind, out, smac_out = sys.argv[1:4]
    limits = ExecutionConstraints(RunSolver(), s_wall_time=10)
    if kind == "hard-exits":
        scenario = SMACScenario(hard_exits, limits, "quality", data_kwarg="instance", seed_kwarg="seed",
                                input_data=["i1", "i2"], quality_regex=r"cost (\\S+)", runcount_limit=12,
                                output_dir=smac_out)
    elif kind == "flags":
        scenario = SMACScenario(flags, limits, "quality", data_kwarg="instance", seed_kwarg="seed",
                                input_data=["i1", "i2"], quality_regex=r"cost (\\S+)", runcount_limit=12,
                                output_dir=smac_out)
    elif kind == "quality":
        scenario = SMACScenario(target, limits, "quality", data_kwarg="instance", seed_kwarg="seed",
                                input_data=["i1", "i2"], quality_regex=r"cost (\\S+)", runcount_limit=12,
                                output_dir=smac_out)
    else:
        program = os.path.abspath("program.sh")
        scenario = SMACScenario(Solver(["bash", program, SystemBlackBox.Instance]), limits, "runtime",
                                input_data=["i1", "i2"], runcount_limit=12, output_dir=smac_out)
    scenario.generate_scenario(out)
"""


def run(args, cwd, timeout):
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


def campaign(tmp_path, kind):
    (tmp_path / "make.py").write_text(CREATOR)
    (tmp_path / "program.sh").write_text('for a; do [ "$a" = "--opt=crash" ] && kill -9 $$; done\nsleep 0.05\n')
    done = run([sys.executable, "make.py", kind, "scen", "smac-out"], tmp_path, 60)
    assert done.returncode == 0, done.stderr
    (tmp_path / "smac-out").mkdir()
    log = tmp_path / "smac-out" / "smac.log"
    with open(log, "w") as out:
        done = subprocess.run([SMAC, "--scenario", "scen/scenario.txt"], cwd=tmp_path, stdout=out,
                              stderr=subprocess.STDOUT, timeout=600)
    assert done.returncode == 0, log.read_text()[-3000:]
    histories = list((tmp_path / "smac-out").rglob("runhistory.json"))
    assert histories, log.read_text()[-3000:]
    return log, json.loads(histories[0].read_text())


def statuses(history):
    # runhistory "data" rows end with the run value, whose third field is the status
    return [row[1][2] for row in history["data"]]


def test_quality_campaign(tmp_path):
    log, history = campaign(tmp_path, "quality")
    assert statuses(history) and all(status["__enum__"] == "StatusType.SUCCESS" for status in statuses(history)), \
        statuses(history)
    from kelvane.tuning.configurators.utils import SMACParser
    configs = SMACParser(str(tmp_path / "smac-out")).get_configs()
    assert len(configs) == 1, log.read_text()[-3000:]
    config = next(iter(configs.values()))
    assert "_0_0__x" in config
    SMACParser(str(tmp_path / "smac-out")).save_configs(str(tmp_path / "best"), str(tmp_path / "scen"), "best")
    done = run([str(tmp_path / "best" / "best.sh"), "i1", "1"], "/", 60)
    assert done.returncode == 0, done.stderr
    cost = float([line for line in done.stdout.splitlines() if line.startswith("cost ")][-1].split()[1])
    best = min(row[1][0] for row in history["data"])
    assert cost == pytest.approx(best)


def test_runtime_campaign_with_crashing_option(tmp_path):
    log, history = campaign(tmp_path, "runtime")
    names = {str(k): v for k, v in history["configs"].items()}
    seen = {(names[str(row[0][0])]["_0_0__opt"], row[1][2]["__enum__"]) for row in history["data"]}
    assert ("crash", "StatusType.CRASHED") in seen and ("good", "StatusType.SUCCESS") in seen, seen
    assert all(status in ("StatusType.SUCCESS", "StatusType.CRASHED") for _, status in seen), seen
    assert ("crash", "StatusType.SUCCESS") not in seen and ("good", "StatusType.CRASHED") not in seen
    assert "ABORT" not in log.read_text()


def test_hard_exits_during_runs_are_crashes(tmp_path):
    # os._exit(1), a C exit(1) and SIGKILL inside the run: SMAC goes on to its run limit
    log, history = campaign(tmp_path, "hard-exits")
    names = {str(k): v for k, v in history["configs"].items()}
    seen = [(names[str(row[0][0])]["_0_0__x"], row[1][2]["__enum__"]) for row in history["data"]]
    assert len(seen) == 12 and "ABORT" not in log.read_text(), seen
    for x, status in seen:
        assert status == ("StatusType.SUCCESS" if x % 3 == 2 and x % 5 else "StatusType.CRASHED"), seen
    assert any(x % 3 != 2 for x, _ in seen), seen
    assert processes_mentioning(str(tmp_path)) == []


def test_option_like_values_are_evaluated(tmp_path):
    # the default "-high" is the first run: were it not evaluated, SMAC would stop at once
    log, history = campaign(tmp_path, "flags")
    names = {str(k): v for k, v in history["configs"].items()}
    seen = [(names[str(row[0][0])]["_0_0__mode"], row[1][2]["__enum__"]) for row in history["data"]]
    assert len(seen) == 12 and all(status == "StatusType.SUCCESS" for _, status in seen), seen
    assert seen[0][0] == "-high"
    received = (tmp_path / "received").read_text().split("\n")[:-1]
    assert sorted(received) == sorted(mode for mode, _ in seen)
    assert processes_mentioning(str(tmp_path)) == []


READ_INSTANCES = """\
import json, sys
from smac.scenario.scenario import Scenario
from smac.utils.io.input_reader import InputReader
print(json.dumps([Scenario(sys.argv[1]).train_insts, InputReader().read_instance_file(sys.argv[2])]))
"""


def test_smac_reads_back_the_instances_it_is_given_and_would_change_the_refused(tmp_path):
    from kelvane.blackbox import ExecutionConstraints, RunSolver
    from kelvane.tuning.configurators import SMACScenario
    from test_configurator import OTHER_WHITE_SPACE, READABLE_INSTANCES, tuned
    SMACScenario(tuned, ExecutionConstraints(RunSolver(), s_wall_time=5), "quality", data_kwarg="data",
                 input_data=READABLE_INSTANCES, quality_regex=r"cost (\S+)").generate_scenario(tmp_path / "scen")
    # the names kelvane refuses, written by hand as the instances file would hold them
    refused = [f"a{space}b" for space in OTHER_WHITE_SPACE]
    (tmp_path / "refused.txt").write_text("".join(name + "\n" for name in refused))
    (tmp_path / "read.py").write_text(READ_INSTANCES)
    done = run([os.path.join(VENV, "bin", "python"), "read.py", "scen/scenario.txt", "refused.txt"], tmp_path, 120)
    assert done.returncode == 0, done.stderr
    written, changed = json.loads(done.stdout.splitlines()[-1])
    assert written == READABLE_INSTANCES
    assert changed == [["a", "b"]] * len(refused)
