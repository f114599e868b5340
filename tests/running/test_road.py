"""The road of an experiment, each step a fresh process: generate, submit, job logs, list, clean."""
import errno
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from process_scan import live_processes  # noqa: E402

SOLVERS = ["prog", "fn", "sbb"]
JOBS = [(task, index, seed) for index, task in enumerate(["a.cnf", "b.cnf"]) for seed in (1, 2)]

CONSTRAINT_LINES = [
    f"c ____KELVANE_CONSTRAINT_{name}____: {value}"
    for name, value in [("h_wall_time", None), ("h_cpu_time", None), ("h_virtual_memory", None),
                        ("h_real_memory", None), ("s_wall_time", 20), ("s_cpu_time", None),
                        ("s_virtual_memory", None), ("s_real_memory", None)]
]

SOLVER_OUTPUT = {
    "prog": lambda task, seed: [f"c solving {task} seed {seed}", "s SATISFIABLE", "v 1 0"],
    "sbb": lambda task, seed: [f"c solving {task} seed {seed}", "s SATISFIABLE", "v 1 0"],
    "fn": lambda task, seed: [f"c python {task} {seed}", "s UNSATISFIABLE"],
}

# How each mode writes one line of solver output.
STAMPS = {
    "False": r"",
    "kelvane": r"OUT/\d+ ",
    "runsolver": r"\d+\.\d+/\d+\.\d+\s*",
}


def generate(runner, workdir, timestamp="kelvane", submit="submit.sh", name="scen"):
    done = runner(["python3", "exp.py", name, timestamp, submit], workdir)
    return done, workdir / name


def check_log(path, workdir, solver, task, seed, mode):
    lines = path.read_text().split("\n")
    task_path = str(workdir / "inst" / task)
    assert lines[:5] == [
        f"c ____KELVANE_TASK____: {task_path}",
        f"c ____KELVANE_SOLVER____: {solver}",
        "c ____KELVANE_SLOTS____: 1",
        f"c ____KELVANE_SEED____: {seed}",
        f"c ____KELVANE_CWD____: {workdir}",
    ]
    assert lines[5:13] == CONSTRAINT_LINES
    assert re.fullmatch(r"c STARTING TIME \d{13} ", lines[13])
    rest = lines[14:]
    solver_line = [i for i, line in enumerate(rest) if line.startswith("c KELVANE SOLVER OBJ ")]
    assert len(solver_line) == 1 and rest[solver_line[0]].endswith(" ")
    if mode == "kelvane":
        assert solver_line == [0]  # only the job writes to the log once the child has started
    del rest[solver_line[0]]
    assert rest[-2:] == ["c KELVANE END ", ""]
    output = rest[:-2]
    expected = SOLVER_OUTPUT[solver](task_path, seed)
    if output and output[-1] == "":  # the end marker's own line break after a complete last line
        output = output[:-1]
    assert len(output) == len(expected), output
    for got, want in zip(output, expected):
        assert re.fullmatch(STAMPS[mode] + re.escape(want), got), (got, want)


@pytest.mark.parametrize("mode", ["kelvane", "runsolver", "False"])
def test_generate_submit_and_job_logs(runner, workdir, mode):
    done, scen = generate(runner, workdir, mode)
    assert done.stdout == f"[INFO] Successfully created scenario on {scen} with 3 solvers 2 seeds and 2 tasks\n"
    assert sorted(os.listdir(scen)) == ["abstract_scenario.json", "abstract_scenario.pkl", "python_entrypoint.py",
                                        "readme.md"]
    runner([str(scen / "python_entrypoint.py"), str(scen), "submit"], workdir)
    for solver in SOLVERS:
        for task, index, seed in JOBS:
            name = f"{task}_{seed}_{index}"
            check_log(scen / "logs" / "output" / solver / f"{name}.o", workdir, solver, task, seed, mode)
            assert (scen / "logs" / "error" / solver / f"{name}.e").read_text() == ""


def test_backgrounded_submit_script(runner, workdir, exe):
    exe(workdir / "bg.sh", '#!/bin/sh\n"$1" "$6" "$7" "$8" "$9" "${10}" >"$4" 2>"$5" &\n')
    _, scen = generate(runner, workdir, "kelvane", "bg.sh")
    runner(["kelvane-run", str(scen), "submit", "--solvers", "prog"], workdir)
    logs = [scen / "logs" / "output" / "prog" / f"{t}_{s}_{i}.o" for t, i, s in JOBS]
    for log in logs:
        done = subprocess.run(["sh", "-c", f'for i in $(seq 200); do grep -q "KELVANE END" "{log}" && exit 0; '
                                           'sleep 0.05; done; exit 1'])
        assert done.returncode == 0, log
    for (task, index, seed), log in zip(JOBS, logs):
        check_log(log, workdir, "prog", task, seed, "kelvane")


def test_list_clean_and_execute_raw(runner, workdir):
    _, scen = generate(runner, workdir)
    done = runner(["python3", "-m", "kelvane.running.runner", str(scen), "list", "tasks"], workdir)
    assert done.stdout == f"Task 0: {workdir}/inst/a.cnf\nTask 1: {workdir}/inst/b.cnf\n"
    assert done.stderr == ""
    assert runner(["kelvane-run", str(scen), "list", "solvers"], workdir).stdout == (
        "Solver: prog\nSolver: fn\nSolver: sbb\n")
    assert runner([str(scen / "python_entrypoint.py"), str(scen), "list", "seeds"], workdir).stdout == (
        "Seed: 1\nSeed: 2\n")

    raw = runner(["kelvane-run", str(scen), "execute-raw", "inst/a.cnf", "2", "sbb"], workdir)
    assert raw.stdout == "c solving inst/a.cnf seed 2\ns SATISFIABLE\nv 1 0"
    raw = runner(["kelvane-run", str(scen), "execute-raw", "inst/a.cnf", "2", "fn"], workdir)
    assert raw.stdout == "c python inst/a.cnf 2\ns UNSATISFIABLE\n"

    # An empty item names every task: ambiguous, and nothing is submitted.
    empty = runner(["kelvane-run", str(scen), "submit", "--tasks", "b.cnf,"], workdir, check=False)
    assert empty.returncode == 1 and not (scen / "logs").exists()
    assert empty.stderr == (f"kelvane-run: error: Ambiguous task . Ambiguous between: ['{workdir}/inst/a.cnf', "
                            f"'{workdir}/inst/b.cnf']\n")
    runner(["kelvane-run", str(scen), "submit", "--tasks", "b.cnf", "--seeds", "2"], workdir)
    logs = sorted(p.relative_to(scen / "logs").as_posix() for p in (scen / "logs").rglob("*.[oe]"))
    assert logs == sorted(f"{kind}/{s}/b.cnf_2_1.{kind[0]}" for kind in ("output", "error") for s in SOLVERS)

    again = runner(["kelvane-run", str(scen), "submit", "--tasks", "b.cnf", "--seeds", "2"], workdir, check=False)
    assert again.returncode == 1
    assert again.stderr.startswith("kelvane-run: error: Output already exists. Specify overwrite option or remove ")
    runner(["kelvane-run", str(scen), "submit", "--overwrite", "--tasks", "b.cnf", "--seeds", "2"], workdir)

    runner(["kelvane-run", str(scen), "clean", "--solvers", "fn"], workdir)
    assert not (scen / "logs/output/fn/b.cnf_2_1.o").exists()
    assert (scen / "logs/output/fn").is_dir() and (scen / "logs/output/prog/b.cnf_2_1.o").exists()

    (scen / "logs" / "mine.txt").write_text("kept")
    runner(["kelvane-run", str(scen), "clean"], workdir)
    assert sorted(os.listdir(scen / "logs")) == ["mine.txt"]
    (scen / "logs" / "mine.txt").unlink()
    runner(["kelvane-run", str(scen), "submit", "--seeds", "1", "--solvers", "prog"], workdir)
    runner(["kelvane-run", str(scen), "clean"], workdir)
    assert not (scen / "logs").exists()
    missing = runner(["kelvane-run", str(scen), "clean"], workdir, check=False)
    assert (missing.returncode, missing.stderr) == (1, f"kelvane-run: error: no logs to clean: {scen}/logs does not exist\n")


def test_numpy_seeds_through_a_local_run(runner, workdir):
    script = workdir / "exp.py"
    text = script.read_text()
    assert "seeds=[1, 2]" in text
    script.write_text("import numpy\n" + text.replace("seeds=[1, 2]", "seeds=list(numpy.arange(1, 3))"))
    done, scen = generate(runner, workdir)
    assert done.stdout.endswith(" with 3 solvers 2 seeds and 2 tasks\n")
    assert runner(["kelvane-run", str(scen), "list", "seeds"], workdir).stdout == "Seed: 1\nSeed: 2\n"
    runner(["kelvane-run", str(scen), "submit", "--seeds", "2"], workdir)
    for solver in SOLVERS:
        for task, index, seed in JOBS:
            log = scen / "logs" / "output" / solver / f"{task}_{seed}_{index}.o"
            assert log.exists() == (seed == 2), log
            if seed == 2:
                check_log(log, workdir, solver, task, seed, "kelvane")
    assert live_processes(lambda arguments: any(str(scen).encode() in a for a in arguments)) == []



SLOW_SOLVER = """\
#!/bin/sh
for i in 1 2 3 4 5 6; do echo "c line $i of $$"; sleep 0.03; done
echo "s SATISFIABLE"
"""

# A submit script that takes its time before the job starts, as a batch system does.
SLOW_SUBMIT = """\
#!/bin/sh
sleep 0.3
"$1" "$6" "$7" "$8" "$9" "${10}" >"$4" 2>"$5"
"""


def test_two_submissions_at_once_never_run_a_job_twice(runner, workdir, exe):
    exe(workdir / "solver.sh", SLOW_SOLVER)
    exe(workdir / "slow.sh", SLOW_SUBMIT)
    _, scen = generate(runner, workdir, "kelvane", "slow.sh")
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    submit = ["kelvane-run", str(scen), "submit", "--tasks", "a.cnf", "--seeds", "1,2", "--solvers", "prog"]
    logs = [scen / "logs" / "output" / "prog" / f"a.cnf_{seed}_0.o" for seed in (1, 2)]
    for _ in range(8):
        shutil.rmtree(scen / "logs", ignore_errors=True)
        both = [subprocess.Popen(submit, cwd=workdir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True) for _ in range(2)]
        errors = [p.communicate(timeout=60)[1] for p in both]
        done = [(p.returncode, error) for p, error in zip(both, errors)]
        assert sorted(status for status, _ in done) == [0, 1], done
        error = [text for status, text in done if status == 1][0]
        assert error == f"kelvane-run: error: Output already exists. Specify overwrite option or remove {logs[0]}\n"
        for seed, log in zip((1, 2), logs):
            lines = log.read_text().split("\n")
            assert sum(line.startswith("c ____KELVANE_TASK____") for line in lines) == 1
            solver_lines = [line.split(" ", 1)[1] for line in lines if line.startswith("OUT/")]
            pids = {line.rsplit(" ", 1)[1] for line in solver_lines if line.startswith("c line")}
            assert len(pids) == 1 and len(solver_lines) == 7, lines


def test_failing_submissions_are_counted(runner, workdir, exe):
    exe(workdir / "fail.sh", '#!/bin/sh\necho "$3" >> "$(dirname "$0")/calls"\nexit 3\n')
    _, scen = generate(runner, workdir, "kelvane", "fail.sh")
    done = runner(["kelvane-run", str(scen), "submit"], workdir, check=False)
    assert done.returncode == 1
    assert (workdir / "calls").read_text().count("\n") == 12  # every job was still submitted
    failures = [line for line in done.stderr.splitlines() if line.startswith("Submit script failed (exit status 3)")]
    assert len(failures) == 12
    assert done.stderr.splitlines()[12:] == ["kelvane-run: error: 12 of 12 job submissions failed"]


# Generates the experiment once under a limit on the size of every file it writes (SIGXFSZ
# ignored, so that a write past it fails with EFBIG), just low enough for the file named on the
# command line, then once more without the limit.
GENERATE_PAST_A_LIMIT = """\
import os, resource, signal, sys
from exp import scenario

if __name__ == "__main__":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    experiment = scenario("kelvane", "submit.sh")
    experiment.generate_scenario("old/deeper/scen", log=False)  # as long a path as the one below
    order = ["abstract_scenario.json", "python_entrypoint.py", "abstract_scenario.pkl", "readme.md"]
    sizes = [os.path.getsize(os.path.join("old/deeper/scen", name)) for name in order]
    step = order.index(sys.argv[1])
    limit = max(sizes[:step], default=0)
    assert sizes[step] > limit, sizes
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    try:
        experiment.generate_scenario("new/deeper/scen", log=False)
    except OSError as error:
        print(type(error).__name__, error.errno)
    print(os.path.lexists("new"))
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    experiment.generate_scenario("new/deeper/scen", log=False)
    print(sorted(os.listdir("new/deeper/scen")))
"""


@pytest.mark.parametrize("failing", ["abstract_scenario.json", "python_entrypoint.py", "abstract_scenario.pkl",
                                     "readme.md"])
def test_a_scenario_that_cannot_be_written_whole_leaves_nothing(runner, workdir, failing):
    # More tasks, so that each file is larger than those written before it.
    for number in range(6):
        (workdir / "inst" / f"extra-task-{number}.cnf").write_text("p cnf 1 1\n1 0\n")
    (workdir / "past_a_limit.py").write_text(GENERATE_PAST_A_LIMIT)
    done = runner(["python3", "past_a_limit.py", failing], workdir)
    assert done.stdout.splitlines() == [
        f"OSError {errno.EFBIG}", "False",
        str(["abstract_scenario.json", "abstract_scenario.pkl", "python_entrypoint.py", "readme.md"])]
    assert runner(["kelvane-run", "new/deeper/scen", "list", "seeds"], workdir).stdout == "Seed: 1\nSeed: 2\n"


# Paths that fail part way down: a folder name past NAME_MAX under two new parents, and a path
# past PATH_MAX of 250-character names (16 of them can be made). Each leaves nothing, and the
# next call into a good path succeeds.
GENERATE_TOO_LONG = """\
import os, sys
from exp import scenario

if __name__ == "__main__":
    experiment = scenario("kelvane", "submit.sh")
    for target in ["p1/p2/" + "x" * 300 + "/scen", "/".join(["q" * 250] * 20) + "/scen"]:
        try:
            experiment.generate_scenario(target, log=False)
        except OSError as error:
            print(type(error).__name__, error.errno)
        print(sorted(name for name in os.listdir(".") if name[0] in "pq"))
    experiment.generate_scenario("p1/p2/scen", log=False)
    print(sorted(os.listdir("p1/p2/scen")))
"""


def test_a_path_too_long_leaves_no_parent_folder(runner, workdir):
    (workdir / "too_long.py").write_text(GENERATE_TOO_LONG)
    done = runner(["python3", "too_long.py"], workdir)
    assert done.stdout.splitlines() == [
        f"OSError {errno.ENAMETOOLONG}", "[]", f"OSError {errno.ENAMETOOLONG}", "[]",
        str(["abstract_scenario.json", "abstract_scenario.pkl", "python_entrypoint.py", "readme.md"])]


# Ctrl-C at a spread of moments into the call (a SIGINT that the process sends itself from a
# timer): what is left is nothing, or the whole directory, when the interrupt came once the call
# had returned; never a part of it or a parent folder alone. Counts outcomes, no timing asserted.
GENERATE_INTERRUPTED = """\
import os, shutil, signal, threading
from exp import scenario

if __name__ == "__main__":
    experiment = scenario("kelvane", "submit.sh")
    whole = sorted(["abstract_scenario.json", "abstract_scenario.pkl", "python_entrypoint.py", "readme.md"])
    counts = {"nothing": 0, "whole": 0, "a part": 0}
    for run in range(120):
        timer = threading.Timer(run * 0.025 / 1000, os.kill, (os.getpid(), signal.SIGINT))
        try:
            timer.start()
            experiment.generate_scenario("p1/p2/scen", log=False)
            timer.join()
        except KeyboardInterrupt:
            timer.join()
        if not os.path.lexists("p1"):
            counts["nothing"] += 1
        elif os.path.isdir("p1/p2/scen") and sorted(os.listdir("p1/p2/scen")) == whole:
            counts["whole"] += 1
        else:
            counts["a part"] += 1
        shutil.rmtree("p1", ignore_errors=True)
    print(counts["a part"], counts["nothing"] > 0, sum(counts.values()))
"""


def test_an_interrupt_during_generate_scenario_leaves_nothing(runner, workdir):
    """Each folder is noted the moment it is made and the removal runs without Python code, so an
    interrupt at any moment leaves nothing, or the whole directory once the call has returned:
    120 Ctrl-Cs spread over the first 3 ms of the call left neither a part of it nor a parent folder."""
    (workdir / "interrupted.py").write_text(GENERATE_INTERRUPTED)
    assert runner(["python3", "interrupted.py"], workdir).stdout == "0 True 120\n"


@pytest.mark.parametrize("environment", [{"LC_ALL": "C"}, {"PYTHONIOENCODING": "utf-8:strict"}])
def test_a_folder_whose_name_is_not_utf8(workdir, environment):
    # A Latin-1 folder (caf\xe9) holding the script, the tasks, the solver, the submit script and
    # the scenario; standard streams that take surrogate escapes, and ones that refuse them.
    folder = workdir / os.fsdecode(b"caf\xe9")
    folder.mkdir()
    for name in ("inst", "solver.sh", "submit.sh", "exp.py"):
        os.rename(workdir / name, folder / name)
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"], **environment)
    env.pop("LANG", None)

    def run(*args):
        done = subprocess.run(args, cwd=folder, env=env, capture_output=True, timeout=120)
        assert done.returncode == 0 and done.stderr == b"", done.stderr.decode(errors="replace")
        return done.stdout

    scen = os.fsencode(folder / "scen")
    assert run("python3", "exp.py", "scen", "kelvane", "submit.sh") == (
        b"[INFO] Successfully created scenario on " + scen + b" with 3 solvers 2 seeds and 2 tasks\n")
    assert run("kelvane-run", "scen", "list", "tasks") == b"".join(
        b"Task %d: %s/inst/%s.cnf\n" % (index, os.fsencode(folder), name) for index, name in enumerate([b"a", b"b"]))
    run("kelvane-run", "scen", "submit")
    for solver in SOLVERS:
        for task, index, seed in JOBS:
            log = folder / "scen" / "logs" / "output" / solver / f"{task}_{seed}_{index}.o"
            data = log.read_bytes()
            assert data.startswith(b"c ____KELVANE_TASK____: " + os.fsencode(folder / "inst" / task) + b"\n")
            if solver != "fn":
                assert b"s SATISFIABLE\n" in data
            elif "LC_ALL" in environment:  # the function prints the task itself, which a strict stream refuses
                assert b"s UNSATISFIABLE\n" in data
            assert data.endswith(b"\nc KELVANE END \n")
    assert run("kelvane-run", "scen", "execute-raw", os.fsencode(folder / "inst" / "b.cnf"), "2", "prog") == (
        b"c solving " + os.fsencode(folder / "inst" / "b.cnf") + b" seed 2\ns SATISFIABLE\nv 1 0")
    run("kelvane-run", "scen", "clean")
    assert not (folder / "scen" / "logs").exists()


# A job that the experiment lacks: task, seed, solver, and the line after "error: ".
UNKNOWN_JOBS = [
    ("inst/a.cnf", "1", "nope", "the experiment has no solver 'nope'"),
    ("/nonexistent.cnf", "7", "prog", "Task /nonexistent.cnf not in set of tasks"),
    ("inst/a.cnf", "7", "fn", "Seed 7 not found in the list of seeds [1, 2]"),
    ("inst", "1", "sbb", "Task inst not in set of tasks"),
    ("a.cnf", "1", "prog", "Task a.cnf not in set of tasks"),  # a task is named by its path, not by an end of it
]


@pytest.mark.parametrize("command", ["execute", "execute-raw"])
@pytest.mark.parametrize("task, seed, solver, line", UNKNOWN_JOBS)
def test_the_job_of_a_missing_task_seed_or_solver_writes_nothing(runner, workdir, command, task, seed, solver, line):
    _, scen = generate(runner, workdir)
    done = runner([str(scen / "python_entrypoint.py"), str(scen), command, task, seed, solver], workdir,
                  check=False)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"python_entrypoint.py: error: {line}\n")


# The Slurm road of the README: every job is handed to Slurm at once under the experiment's job
# name, and a last job of that name, which Slurm starts only after all the others, is waited for.
SLURM_SUBMIT = r"""#!/usr/bin/env bash
# sbatch runs --wrap with /bin/sh: each word goes in single quotes, each ' in it as '\''
quote() { local q="'\\''" word; for word; do printf "'%s' " "${word//\'/$q}"; done; }
# Slurm reads % and \ in --output and --error as a file name pattern: a name holding a \ is
# taken as it is once each \ in it is doubled, any other once each % in it is doubled
literal() { local b='\' p=%; case $1 in *"$b"*) printf '%s' "${1//"$b"/"$b$b"}";; *) printf '%s' "${1//"$p"/"$p$p"}";; esac; }
exec sbatch --quiet --job-name="kelvane-$(basename "$6")" --cpus-per-task="$3" \
    --output="$(literal "$4")" --error="$(literal "$5")" --wrap="$(quote "$1" "$6" "$7" "$8" "$9" "${10}")"
"""
SLURM_WAIT = ('sbatch --wait --quiet --job-name="kelvane-$(basename "$(realpath -- "$DIR")")" '
              '--dependency=singleton --output=/dev/null --wrap=true')



def test_the_scenario_readme_gives_the_readme_slurm_road(runner, workdir):
    _, scen = generate(runner, workdir, "kelvane")
    text = (scen / "readme.md").read_text()
    assert SLURM_SUBMIT in text and SLURM_WAIT in text and "--wait --quiet --cpus" not in text


# Stands in for sbatch: writes its arguments, each ended by a NUL, to $FAKE_SBATCH_OUT.
FAKE_SBATCH = """\
#!/bin/sh
for word; do printf '%s\\0' "$word"; done > "$FAKE_SBATCH_OUT"
"""

# Writes its arguments, each ended by a NUL, to the file named by its first argument.
RECORD_ARGS = """\
#!/bin/sh
out=$1; shift
for word; do printf '%s\\0' "$word"; done > "$out"
"""


@pytest.fixture
def fake_sbatch(tmp_path, exe):
    """run(command, cwd, env) runs `command` with the stand-in sbatch first on PATH and returns
    the options it got, by name (the text after "="), as bytes."""
    (tmp_path / "fake-bin").mkdir()
    exe(tmp_path / "fake-bin" / "sbatch", FAKE_SBATCH)
    out = tmp_path / "sbatch-args"

    def run(command, cwd, **env):
        env = dict(os.environ, PATH=f"{tmp_path / 'fake-bin'}{os.pathsep}{os.environ['PATH']}",
                   FAKE_SBATCH_OUT=str(out), **env)
        subprocess.run(command, cwd=cwd, env=env, check=True, timeout=30)
        words = out.read_bytes().split(b"\0")[:-1]
        return dict(word[2:].split(b"=", 1) for word in words if word.startswith(b"--") and b"=" in word)

    return run


# Words of a job command that /bin/sh must hand on as they are, in any locale.
AWKWARD_WORDS = {
    "non-ascii": "inst/\u00e9.cnf".encode(),
    "tab": b"inst/t\tab.cnf",
    "quote": b"inst/it's.cnf",
    "newline and spaces": b"inst/two\n lines .cnf",
    "not utf-8": b"inst/\xff\xfe.cnf",
    "shell syntax": b"inst/$(touch x)`y`\\$HOME;&|*?[a].cnf",
    "double quote and trailing quote": b"inst/\"x\"'",
    "leading dash": b"-x",
    "empty": b"",
}


@pytest.mark.parametrize("locale", ["C", "C.UTF-8"])
def test_the_slurm_submit_script_quotes_the_job_command_for_sh(workdir, exe, fake_sbatch, locale):
    submit = exe(workdir / "slurm.sh", SLURM_SUBMIT)
    record = exe(workdir / "record \u00e9'.sh", RECORD_ARGS)
    words = list(AWKWARD_WORDS.values())
    got = workdir / "got"
    env = dict(os.environ, LC_ALL=locale)
    for first in range(0, len(words), 4):  # the job command holds four words after the directory
        chunk = (words[first:first + 4] + [b""] * 4)[:4]
        # The script's arguments: entry point, solver, slots, output log, error log, then the job command.
        options = fake_sbatch([submit, record, "s", "2", "o.log", "e.log", got, *chunk], workdir, LC_ALL=locale)
        assert (options[b"job-name"], options[b"cpus-per-task"]) == (b"kelvane-got", b"2")
        assert (options[b"output"], options[b"error"]) == (b"o.log", b"e.log")
        # sbatch runs the wrapped command with /bin/sh, in the job's locale.
        subprocess.run(["/bin/sh", "-c", options[b"wrap"]], cwd=workdir, env=env, check=True, timeout=30)
        assert got.read_bytes().split(b"\0")[:-1] == chunk
    assert not (workdir / "x").exists()


@pytest.mark.parametrize("cwd, directory", [
    ("link1", "."),                   # inside the experiment, reached through a symbolic link
    ("sub", "../link1"),              # a relative path through a symbolic link
    (".", "{workdir}/link1"),         # an absolute symbolic link
    (".", "{workdir}/deep/../link1/"),
    ("real", "exp1"),
])
def test_the_wait_job_is_named_as_the_jobs(runner, workdir, exe, fake_sbatch, cwd, directory):
    (workdir / "real").mkdir()
    (workdir / "sub").mkdir()
    (workdir / "deep").mkdir()
    done = runner(["python3", "exp.py", "real/exp1", "kelvane", "submit.sh"], workdir)
    assert "real/exp1" in done.stdout
    (workdir / "link1").symlink_to(workdir / "real" / "exp1")
    submit = exe(workdir / "slurm.sh", SLURM_SUBMIT)
    # As `submit` calls the script: the sixth argument is the experiment's resolved directory.
    job = fake_sbatch([submit, "entry", "s", "1", "o", "e", str(workdir / "real" / "exp1"), "execute", "t", "1", "s"],
                      workdir)
    wait = fake_sbatch(["sh", "-c", f"DIR={shlex.quote(directory.format(workdir=workdir))}\n{SLURM_WAIT}"],
                       workdir / cwd)
    assert wait[b"job-name"] == job[b"job-name"] == b"kelvane-exp1"
    assert wait[b"dependency"] == b"singleton"


# Announces itself at once, then works for a while.
SLOW_SAT = """\
#!/bin/sh
echo "c begin $1 $2"
sleep 1.5
echo "s SATISFIABLE"
"""


def slurm_cluster():
    """The cluster that scripts/test.sh starts; in CI its absence is a failure, not a skip."""
    if os.environ.get("SLURM_CONF") and shutil.which("sbatch"):
        return
    reason = os.environ.get("KELVANE_SLURM_SKIP", "no Slurm cluster: scripts/test.sh starts one")
    if os.environ.get("CI") == "true":
        pytest.fail(reason)
    pytest.skip(reason)


def test_the_readme_slurm_road_runs_jobs_side_by_side(runner, workdir, exe):
    slurm_cluster()
    readme = (Path(__file__).resolve().parents[2] / "docs" / "running.md").read_text()
    assert SLURM_SUBMIT in readme and SLURM_WAIT in readme
    exe(workdir / "solver.sh", SLOW_SAT)
    exe(workdir / "slurm.sh", SLURM_SUBMIT)
    _, scen = generate(runner, workdir, "kelvane", "slurm.sh")
    runner(["kelvane-run", str(scen), "submit", "--solvers", "prog,sbb"], workdir)
    runner(["bash", "-c", f"DIR={shlex.quote(str(scen))}\n{SLURM_WAIT}"], workdir)

    spans = []
    for solver in ("prog", "sbb"):
        for task, index, seed in JOBS:
            text = (scen / "logs" / "output" / solver / f"{task}_{seed}_{index}.o").read_text()
            start = int(re.search(r"^c STARTING TIME (\d+) $", text, re.M).group(1))
            stamps = [int(ms) for ms in re.findall(r"^OUT/(\d+) ", text, re.M)]
            assert len(stamps) == 2 and text.endswith("\nc KELVANE END \n"), text
            spans.append((start, start + stamps[-1]))
    spans.sort()
    assert any(later[0] < earlier[1] for earlier, later in zip(spans, spans[1:])), spans

    table = parse_in_a_fresh_process(runner, workdir, scen)
    assert table == {(solver, task, str(seed)): "SATISFIABLE" for solver in ("prog", "sbb")
                     for task, _, seed in JOBS}


PARSE_SAT = """\
import sys
from kelvane.running import ParsingInfo, parse_scenario
table = parse_scenario(sys.argv[1], ParsingInfo.from_template("sat"), trim_path="name")
for (solver, field), column in table.items():
    if field == "sat":
        for (instance, seed), value in column.items():
            print(solver, instance, seed, value)
"""


def parse_in_a_fresh_process(runner, workdir, scen):
    (workdir / "parse_sat.py").write_text(PARSE_SAT)
    done = runner(["python3", "parse_sat.py", str(scen)], workdir)
    return {tuple(line.split()[:3]): line.split()[3] for line in done.stdout.splitlines()}


# Tasks whose paths /bin/sh must read back from the job command, and which name the logs.
AWKWARD_TASKS = ["\u00e9.cnf", "t\tab.cnf", "it's.cnf"]


def test_the_readme_slurm_road_holds_for_awkward_paths_in_the_c_locale(runner, workdir, exe):
    # The experiment is reached through a symbolic link, and DIR is "." inside it.
    slurm_cluster()
    exe(workdir / "solver.sh", SLOW_SAT)
    exe(workdir / "slurm.sh", SLURM_SUBMIT)
    for name in AWKWARD_TASKS:
        (workdir / "inst" / name).write_text("p cnf 1 1\n1 0\n")
    _, scen = generate(runner, workdir, "kelvane", "slurm.sh", name="exp1")
    (workdir / "link1").symlink_to(scen)
    road = f"DIR=.\nkelvane-run \"$DIR\" submit --solvers prog --seeds 1\n{SLURM_WAIT}"
    env = dict(os.environ, LC_ALL="C", PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    done = subprocess.run(["sh", "-c", road], cwd=workdir / "link1", env=env, capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    # The wait returned only once every job had ended: each log is complete, and no error log has text.
    for task in ["a.cnf", "b.cnf", *AWKWARD_TASKS]:
        [log] = (scen / "logs" / "output" / "prog").glob(f"{glob.escape(task)}_1_*.o")
        text = log.read_text()
        assert f" c begin {workdir / 'inst' / task} 1\n" in text, text
        assert re.search(r"^OUT/\d+ s SATISFIABLE\n", text, re.M) and text.endswith("\nc KELVANE END \n"), text
        assert (scen / "logs" / "error" / "prog" / (log.stem + ".e")).read_text() == ""


# Folders whose names Slurm would read as file name patterns ("%x" is the job name, a "\" turns
# the patterns off and is dropped), with a letter outside ASCII, which the jobs' unbuffer gets
# under the C locale.
@pytest.mark.parametrize("folder", ["run 100%x \u00e9", "100%j\\n"], ids=["percent", "percent-and-backslash"])
def test_the_readme_slurm_road_takes_percent_and_backslash_literally(runner, workdir, exe, folder):
    slurm_cluster()
    exe(workdir / "slurm.sh", SLURM_SUBMIT)
    script = workdir / "exp.py"
    assert "unbuffer=False" in script.read_text()
    script.write_text(script.read_text().replace("unbuffer=False", "unbuffer=True"))
    _, scen = generate(runner, workdir, "kelvane", "slurm.sh", name=f"{folder}/exp")
    road = f"DIR={shlex.quote(str(scen))}\nkelvane-run \"$DIR\" submit --solvers prog\n{SLURM_WAIT}"
    env = dict(os.environ, LC_ALL="C", PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"])
    done = subprocess.run(["sh", "-c", road], cwd=workdir, env=env, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    for task, index, seed in JOBS:
        check_log(scen / "logs" / "output" / "prog" / f"{task}_{seed}_{index}.o", workdir, "prog", task, seed,
                  "kelvane")
        assert (scen / "logs" / "error" / "prog" / f"{task}_{seed}_{index}.e").read_text() == ""
    # Nothing was written beside the experiment's own logs.
    assert sorted(os.listdir(workdir / folder)) == ["exp"]
    table = parse_in_a_fresh_process(runner, workdir, scen)
    assert table == {("prog", task, str(seed)): "SATISFIABLE" for task, _, seed in JOBS}
