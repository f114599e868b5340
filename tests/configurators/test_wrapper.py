"""wrapper.sh called as SMAC and ZVT call it, under runsolver, and the saved scripts."""
import json
import os
import subprocess
import sys

import pytest
from configurator_helpers import processes_mentioning

CREATOR = """\
import ctypes, os, signal, sys, time
from kelvane.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
from kelvane.tuning import Categorical, Int, ac
from kelvane.tuning.configurators import SMACScenario, ZVTScenario


@ac
def job(data, seed, mode: Categorical("ok", "sleep", "alloc", "exit1", "exit2", "exit10", "exittext", "exit0",
                                       "raise", "kill", "costs", "nocost", "textcost", "costfail",
                                       "osexit", "cexit", "segv", "nancost", "infcost", "markcost",
                                       default="ok") = "ok"):
    if mode == "sleep":
        time.sleep(30)
    elif mode == "alloc":
        block = bytearray(1500 * 1024 * 1024)
        for i in range(0, len(block), 4096):
            block[i] = 1
        time.sleep(5)
    elif mode == "exittext":
        sys.exit("gave up")
    elif mode.startswith("exit"):
        sys.exit(int(mode[4:]))
    elif mode == "raise":
        raise RuntimeError("entry point failed")
    elif mode == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    elif mode == "osexit":
        os._exit(1)
    elif mode == "cexit":
        ctypes.CDLL(None).exit(1)
    elif mode == "segv":
        os.kill(os.getpid(), signal.SIGSEGV)
    elif mode == "nancost":
        print("cost nan")
    elif mode == "infcost":
        print("cost inf")
    elif mode == "markcost":
        # the wrapper's own variable never reaches the entry point
        print("cost", sum(name.startswith("KELVANE_WRAPPER") for name in os.environ))
    elif mode == "costs":
        print("cost 12")
        print(" cost 1")
        print("cost 9")
    elif mode == "textcost":
        print("cost abc")
    elif mode == "costfail":
        print("cost 5", flush=True)
        sys.exit(3)
    print("data", data, "seed", seed, flush=True)
    return mode


@ac
def tuned_too(level: Int(0, 5) = 0):
    return level


class Failing(SystemBlackBox):
    config = {"code": Categorical("0", "1", "2", "3", default="0")}


if __name__ == "__main__":
    kind, out = sys.argv[1], sys.argv[2]
    limits = ExecutionConstraints(RunSolver(), s_wall_time=2, s_real_memory=300)
    common = dict(data_kwarg="data", seed_kwarg="seed", input_data=["i1", "i2"], global_cfg=[tuned_too])
    if kind == "smac-runtime":
        scenario = SMACScenario(job, limits, "runtime", **common)
    elif kind == "smac-quality":
        scenario = SMACScenario(job, limits, "quality", quality_regex=r"cost (\\S+)", **common)
    elif kind == "zvt-runtime":
        scenario = ZVTScenario(job, limits, "runtime", 7, 0, 100, **common)
    elif kind == "zvt-quality":
        scenario = ZVTScenario(job, limits, "quality", 7, 0, 100, quality_regex=r"cost (\\S+)", **common)
    elif kind == "smac-watcher":
        limits = ExecutionConstraints(RunSolver(watcher_path=sys.argv[3]), s_wall_time=2, s_real_memory=300)
        scenario = SMACScenario(job, limits, "runtime", **common)
    elif kind == "smac-system":
        program = os.path.join(os.path.dirname(os.path.abspath(__file__)), "program.sh")
        scenario = SMACScenario(Failing(["bash", program, SystemBlackBox.Instance]), limits, "runtime",
                                input_data=["i1"])
    elif kind == "smac-command":
        scenario = SMACScenario(Failing(["solver", "--seed", SystemBlackBox.Seed, SystemBlackBox.Instance]), limits,
                                "runtime", input_data=["i1"])
    scenario.generate_scenario(out)
"""

SMAC_CALL = ["i1", "0", "10", "2147483647", "7"]
ZVT_CALL = ["i1", "10", "7"]


def run(args, cwd, timeout=60):
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def scenarios(tmp_path_factory):
    base = tmp_path_factory.mktemp("wrapper")
    (base / "make.py").write_text(CREATOR)
    made = {}
    for kind in ["smac-runtime", "smac-quality", "zvt-runtime", "zvt-quality"]:
        done = run([sys.executable, "make.py", kind, kind], base)
        assert done.returncode == 0, done.stderr
        made[kind] = base / kind
    yield made
    # every wrapper, inner run and runsolver of these calls has ended
    assert processes_mentioning(str(base)) == []



def result_line(stdout, prefix):
    found = [line for line in stdout.splitlines() if line.startswith(prefix)]
    assert len(found) == 1, stdout
    return found[0]


# (scenario, mode, status, quality field, exit status of wrapper.sh)
SMAC_ROWS = [
    ("smac-runtime", "ok", "SUCCESS", "float", 0),
    # sys.exit with a failing status inside the run is a failed run, never ABORT
    ("smac-runtime", "exit1", "CRASHED", "2147483647.0", 2),
    ("smac-runtime", "exit2", "CRASHED", "2147483647.0", 2),
    ("smac-runtime", "exit10", "CRASHED", "2147483647.0", 2),
    ("smac-runtime", "exittext", "CRASHED", "2147483647.0", 2),
    ("smac-runtime", "exit0", "SUCCESS", "float", 0),
    ("smac-runtime", "raise", "CRASHED", "2147483647.0", 2),
    # exits that bypass Python during the run: the status the process gave, but no ABORT
    ("smac-runtime", "osexit", "CRASHED", "2147483647.0", 1),
    ("smac-runtime", "cexit", "CRASHED", "2147483647.0", 1),
    ("smac-runtime", "kill", "CRASHED", "2147483647.0", 128 + 9),
    ("smac-runtime", "segv", "CRASHED", "2147483647.0", 128 + 11),
    ("smac-runtime", "sleep", "TIMEOUT", "2147483647.0", None),
    ("smac-runtime", "alloc", "MEMOUT", None, None),
    ("smac-quality", "costs", "SUCCESS", "9", 0),
    ("smac-quality", "nocost", "CRASHED", "2147483647.0", 0),
    ("smac-quality", "textcost", "CRASHED", "2147483647.0", 0),
    ("smac-quality", "nancost", "CRASHED", "2147483647.0", 0),
    ("smac-quality", "infcost", "CRASHED", "2147483647.0", 0),
    ("smac-quality", "markcost", "SUCCESS", "0", 0),
    ("smac-quality", "osexit", "CRASHED", "2147483647.0", 1),
    ("smac-quality", "exit2", "CRASHED", "2147483647.0", 2),
    ("smac-quality", "costfail", "SUCCESS", "5", 2),
    ("smac-quality", "sleep", "TIMEOUT", "2147483647.0", None),
]


@pytest.mark.parametrize("kind, mode, status, quality, code", SMAC_ROWS)
def test_smac_calls(scenarios, kind, mode, status, quality, code):
    done = run([str(scenarios[kind] / "wrapper.sh")] + SMAC_CALL + ["-_0_0__mode", mode], "/")
    assert done.stdout.startswith("INSTANCE: i1, SEED: 7\nPARAMETERS: "), done.stdout + done.stderr
    fields = result_line(done.stdout, "Result of this algorithm run: ")[len("Result of this algorithm run: "):]
    fields = fields.split(", ")
    assert fields[0] == status and fields[2] == "2147483647" and fields[4:] == ["7", "0"], done.stdout
    assert "None" not in fields
    float(fields[1])
    if quality == "float":
        float(fields[3])
    elif quality is not None:
        assert fields[3] == quality
    if code is not None:
        assert done.returncode == code
    if status in ("ABORT", "CRASHED"):
        assert "----- STDOUT -----" in done.stdout


def test_evaluations_side_by_side_keep_their_own_watcher(tmp_path):
    # One watcher path in the constraints: the fast evaluation must not take the slow one's report.
    (tmp_path / "make.py").write_text(CREATOR)
    shared = tmp_path / "watch.txt"
    assert run([sys.executable, "make.py", "smac-watcher", "scen", str(shared)], tmp_path).returncode == 0
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    wrapper = str(tmp_path / "scen" / "wrapper.sh")
    slow = subprocess.Popen([wrapper] + SMAC_CALL + ["-_0_0__mode", "sleep"], cwd="/", env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        fast = run([wrapper] + SMAC_CALL + ["-_0_0__mode", "ok"], "/")
        out, err = slow.communicate(timeout=60)
    finally:
        slow.kill()
        slow.wait()
    assert result_line(fast.stdout, "Result of this algorithm run: ").startswith(
        "Result of this algorithm run: SUCCESS, "), fast.stdout + fast.stderr
    assert result_line(out, "Result of this algorithm run: ").startswith(
        "Result of this algorithm run: TIMEOUT, "), out + err
    assert not shared.exists()


def test_wrapper_under_faulthandler(scenarios):
    # faulthandler holds signal handlers that Python did not set; the run gives them back and
    # the result line still comes.
    env = dict(os.environ, PYTHONFAULTHANDLER="1",
               PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    done = subprocess.run([str(scenarios["smac-runtime"] / "wrapper.sh")] + SMAC_CALL + ["-_0_0__mode", "ok"],
                          cwd="/", env=env, capture_output=True, text=True, timeout=60)
    assert result_line(done.stdout, "Result of this algorithm run: ").startswith(
        "Result of this algorithm run: SUCCESS, "), done.stdout + done.stderr
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("kind, call, prefix, line", [
    ("smac-runtime", SMAC_CALL, "Result of this algorithm run: ", "Result of this algorithm run: ABORT, "),
    ("smac-quality", SMAC_CALL, "Result of this algorithm run: ", "Result of this algorithm run: ABORT, "),
    ("zvt-runtime", ZVT_CALL, "ZVT ", "ZVT ABORT"),
    ("zvt-quality", ZVT_CALL, "ZVT ", "ZVT ABORT"),
])
@pytest.mark.parametrize("pair, error", [(["-_9_unknown", "x"], "KeyError"), (["-_1_1__level", "x"], "ValueError")])
def test_a_failure_before_the_run_is_abort(scenarios, kind, call, prefix, line, pair, error):
    done = run(["bash", str(scenarios[kind] / "wrapper.sh")] + call + pair, "/")
    found = result_line(done.stdout, prefix)
    assert found.startswith(line) and done.returncode == 1, done.stdout
    assert error in done.stdout


@pytest.mark.parametrize("kind, mode, line", [
    ("zvt-runtime", "ok", "ZVT SUCCESS "), ("zvt-runtime", "sleep", "ZVT TIMEOUT 100"),
    ("zvt-runtime", "exit1", "ZVT CRASHED 100"), ("zvt-runtime", "raise", "ZVT CRASHED 100"),
    ("zvt-runtime", "osexit", "ZVT CRASHED 100"), ("zvt-runtime", "cexit", "ZVT CRASHED 100"),
    ("zvt-runtime", "kill", "ZVT CRASHED 100"), ("zvt-quality", "osexit", "ZVT CRASHED 100"),
    ("zvt-quality", "nancost", "ZVT CRASHED 100"), ("zvt-quality", "infcost", "ZVT CRASHED 100"),
    ("zvt-quality", "costs", "ZVT SUCCESS 9"), ("zvt-quality", "costfail", "ZVT SUCCESS 5"),
    ("zvt-quality", "textcost", "ZVT CRASHED 100"), ("zvt-quality", "nocost", "ZVT CRASHED 100"),
])
def test_zvt_calls(scenarios, kind, mode, line):
    done = run(["bash", str(scenarios[kind] / "wrapper.sh")] + ZVT_CALL + ["-_0_0__mode", mode], "/")
    found = result_line(done.stdout, "ZVT ")
    assert found.startswith(line) if line.endswith(" ") else found == line, done.stdout
    if mode == "ok":
        float(found.split()[-1])


def test_args_runs_in_creation_directory(scenarios):
    done = run([sys.executable, str(scenarios["smac-runtime"] / "python_entrypoint.py"), "json", "i1", "3", ""], "/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("data i1 seed 3\nc Return value: ok\n")
    done = run([sys.executable, str(scenarios["smac-runtime"] / "python_entrypoint.py"), "args", "i1", "3",
                "-_9_unknown", "x"], "/")
    assert done.returncode == 1 and "KeyError" in done.stderr


def test_system_entrypoint_crash_fails_args(tmp_path):
    (tmp_path / "make.py").write_text(CREATOR)
    (tmp_path / "program.sh").write_text('[ "$2" = "--code=3" ] && kill -9 $$\n[ "$2" = "--code=2" ] && exit 20\n'
                                         'echo solved\n')
    done = run([sys.executable, "make.py", "smac-system", "scen"], tmp_path)
    assert done.returncode == 0, done.stderr
    for code, status in [("0", "SUCCESS"), ("2", "SUCCESS"), ("3", "CRASHED")]:
        done = run([str(tmp_path / "scen" / "wrapper.sh")] + SMAC_CALL + ["-_0_0__code", code], "/")
        assert result_line(done.stdout, "Result of this algorithm run: ").split(": ")[1].startswith(status), \
            done.stdout
    # under args itself: 20 is a solver answer, a kill is a failure
    entry = str(tmp_path / "scen" / "python_entrypoint.py")
    assert run([sys.executable, entry, "args", "i1", "1", "-_0_0__code", "2"], "/").returncode == 0
    assert run([sys.executable, entry, "args", "i1", "1", "-_0_0__code", "3"], "/").returncode == 2


def test_saved_script_reproduces(scenarios, tmp_path):
    from kelvane.tuning.configurators.utils import SMACParser
    log = tmp_path / "smac" / "log.txt"
    log.parent.mkdir()
    log.write_text("Estimated cost of incumbent: 9\nFinal Incumbent: Configuration(values={\n"
                   "  '_0_0__mode': 'costs',\n})\n")
    SMACParser(str(log)).save_configs(str(tmp_path / "best"), str(scenarios["smac-quality"]), "best")
    done = run([str(tmp_path / "best" / "best.sh"), "i2", "5"], "/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-2:] == ["data i2 seed 5", "c Return value: costs"]
    assert json.loads((tmp_path / "best" / "best.json").read_text()) == {"_0_0__mode": "costs"}


COMMANDS = """\
import json, sys
from kelvane.tuning.configurators import SMACScenario
system, function = sys.argv[1:3]
found = [SMACScenario.get_command(system, {"_0_0__code": "3"}, "a.cnf"),
         SMACScenario.get_command(system, {}, "b.cnf", 5)]
for path, config in [(system, {"_7_0__nope": "1"}), (function, {})]:
    try:
        SMACScenario.get_command(path, config, "a.cnf")
    except Exception as error:
        found.append([type(error).__name__, str(error)])
print(json.dumps(found))
"""


def test_get_command_in_fresh_process(scenarios, tmp_path):
    (tmp_path / "make.py").write_text(CREATOR)
    assert run([sys.executable, "make.py", "smac-command", "scen"], tmp_path).returncode == 0
    (tmp_path / "commands.py").write_text(COMMANDS)
    done = run([sys.executable, str(tmp_path / "commands.py"), str(tmp_path / "scen"), str(scenarios["smac-runtime"])], "/")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [
        ["solver", "--seed", "1", "a.cnf", "--code=3"],
        ["solver", "--seed", "5", "b.cnf", "--code=0"],
        ["KeyError", "'_7_0__nope'"],
        ["TypeError", "Can only extract commands from SystemBlackBox.\nFailed to extract command from PythonBlackBox"],
    ]
