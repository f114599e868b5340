"""Runs through the unbuffer program under the C locale in a folder named with non-ASCII letters,
and jobs whose solver never started."""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(shutil.which("unbuffer") is None, reason="no unbuffer (Debian package expect)")

# Writes its arguments, each ended by a NUL, to the file named by its first argument.
RECORD_ARGS = """\
#!/bin/sh
out=$1; shift
for word; do printf '%s\\0' "$word"; done > "$out"
echo recorded
"""

# Words that must reach the program byte for byte (as file-system text: bytes that are no UTF-8
# come in as surrogate escapes).
WORDS = [b"inst/\xc3\xa9t\xc3\xa9.cnf", b"\xff\xfe", b"it's 100% \\n", b"line\n", b"-p", b"", b"$(touch x) `y`",
         b"{[brace"]

RUN_WORDS = """\
import os, sys
from kelvane.blackbox import SystemBlackBox
program, out = sys.argv[1], sys.argv[2]
words = [os.fsdecode(bytes.fromhex(word)) for word in sys.argv[3:]]
bb = SystemBlackBox([program, out, SystemBlackBox.Instance, *words], unbuffer=True)
bb.run(words[0])
print(bb.returncode, repr(bb.stdout))
print(*[os.fsencode(str(item)).hex() for item in bb.completed.args], sep="\\n")
"""


def c_locale(locale="C", **more):
    env = dict(os.environ, LC_ALL=locale, **more)
    env.pop("LANG", None)
    return env


@pytest.mark.parametrize("locale", ["C", "POSIX", "C.UTF-8"])
def test_unbuffer_hands_the_program_its_words_as_they_are(tmp_path, exe, locale):
    folder = tmp_path / "r\u00e9pertoire"
    folder.mkdir()
    program = exe(folder / "record.sh", RECORD_ARGS)
    (tmp_path / "run_words.py").write_text(RUN_WORDS)
    out = folder / "words"
    done = subprocess.run([sys.executable, "run_words.py", str(program), str(out), *(w.hex() for w in WORDS)],
                          cwd=tmp_path, env=c_locale(locale), capture_output=True, text=True, timeout=60, check=True)
    status, *started = done.stdout.splitlines()
    assert status == "0 'recorded\\n'", done.stdout + done.stderr
    assert out.read_bytes().split(b"\0")[:-1] == [WORDS[0], *WORDS]
    assert not (tmp_path / "x").exists()
    # expect gets the command in ASCII only, one word each: /bin/sh rebuilds the words.
    started = [bytes.fromhex(item) for item in started][4:]  # after the shell that starts unbuffer
    assert started[:3] == [os.fsencode(shutil.which("unbuffer")), b"/bin/sh", b"-c"] and started[4] == b"sh"
    # Then the supervisor that keeps the terminal while a signalled program's tree answers.
    assert started[5] == b"-" or started[5].endswith(b"/kelvane-supervisor")
    assert len(started) == 6 + 3 + len(WORDS) and max(b"".join(started)) < 0x80


def test_an_ascii_command_reaches_unbuffer_unchanged(tmp_path, exe, py):
    program = exe(tmp_path / "record.sh", RECORD_ARGS)
    done = py(f"""
        from kelvane.blackbox import SystemBlackBox
        bb = SystemBlackBox([{str(program)!r}, "out", SystemBlackBox.Instance, "it's 100%"], unbuffer=True)
        bb.run("a.cnf")
        print(bb.completed.args[10:])
        """, tmp_path)
    # After the shell that starts unbuffer, unbuffer, the shell that reports the program's end and
    # the supervisor's path.
    assert done.stdout == f"[{str(program)!r}, 'out', 'a.cnf', \"it's 100%\"]\n"


# The README's experiment: a function solver, runsolver's limits, unbuffer and time stamps as
# the defaults have them.
README_EXPERIMENT = """\
from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.running import RunningScenario


def glucose(instance, seed):
    from kelvane.solvers.sat import Glucose41
    solver = Glucose41()
    solver.load_cnf(instance)
    print("s SATISFIABLE" if solver.solve() else "s UNSATISFIABLE")


if __name__ == "__main__":
    limits = ExecutionConstraints(RunSolver(), s_wall_time=60)
    experiment = RunningScenario(["small.cnf"], "submit.sh", limits, {"glucose": glucose}, seeds=[1, 2])
    experiment.generate_scenario("scenario")
"""

LOCAL_SUBMIT = '#!/bin/sh\n"$1" "$6" "$7" "$8" "$9" "${10}" >"$4" 2>"$5"\n'

PARSE = """\
from kelvane.running import ParsingInfo, parse_scenario
table = parse_scenario("scenario", {"glucose": ParsingInfo.from_template("sat")}, trim_path="name")
print(sorted(table[("glucose", "sat")].items()))
"""


@pytest.fixture
def readme_experiment(tmp_path, exe):
    """The README's files in tmp_path / "répertoire", and run(args, **env) to run a command there
    under LC_ALL=C, with this interpreter's folder first on PATH."""
    folder = tmp_path / "r\u00e9pertoire"
    folder.mkdir()
    (folder / "small.cnf").write_text("p cnf 2 2\n1 2 0\n-1 0\n")
    exe(folder / "submit.sh", LOCAL_SUBMIT)
    (folder / "experiment.py").write_text(README_EXPERIMENT)
    (folder / "parse.py").write_text(PARSE)
    (tmp_path / "tmp").mkdir()

    def run(args, path=(), **env):
        env = c_locale(PATH=os.pathsep.join([*map(str, path), os.path.dirname(sys.executable), os.environ["PATH"]]),
                       TMPDIR=str(tmp_path / "tmp"), **env)
        return subprocess.run(args, cwd=folder, env=env, capture_output=True, text=True, timeout=120)

    run.folder = folder
    return run


def test_the_readme_experiment_under_the_c_locale_in_a_non_ascii_folder(readme_experiment):
    run = readme_experiment
    assert run(["python3", "experiment.py"]).returncode == 0
    done = run(["kelvane-run", "scenario", "submit"])
    assert (done.returncode, done.stderr) == (0, "")
    for seed in (1, 2):
        logs = run.folder / "scenario" / "logs"
        text = (logs / "output" / "glucose" / f"small.cnf_{seed}_0.o").read_text()
        assert re.search(r"^\d+\.\d+/\d+\.\d+\ts SATISFIABLE$", text, re.M) and text.endswith("\nc KELVANE END \n")
        assert (logs / "error" / "glucose" / f"small.cnf_{seed}_0.e").read_text() == ""
    table = run(["python3", "parse.py"])
    assert table.stdout == "[(('small.cnf', '1'), 'SATISFIABLE'), (('small.cnf', '2'), 'SATISFIABLE')]\n", table.stderr


# Stand-ins for unbuffer: one that cannot start its program, one that runs it.
BROKEN_UNBUFFER = '#!/bin/sh\necho "cannot spawn $1"\nexit 1\n'
WORKING_UNBUFFER = '#!/bin/sh\nexec "$@"\n'

SHOW_MARK = """\
import os
print("c mark:", os.environ.get("KELVANE_JOB_START_MARK", "unset"))
"""


@pytest.mark.parametrize("unbuffer", ["broken", "working"])
def test_a_job_whose_solver_never_started_says_so(readme_experiment, tmp_path, exe, unbuffer):
    run = readme_experiment
    (tmp_path / "bin").mkdir()
    exe(tmp_path / "bin" / "unbuffer", BROKEN_UNBUFFER if unbuffer == "broken" else WORKING_UNBUFFER)
    script = run.folder / "experiment.py"
    script.write_text(script.read_text().replace('    print("s SATISFIABLE"', '    exec(' + repr(SHOW_MARK) + ')\n'
                                                 '    print("s SATISFIABLE"'))
    assert run(["python3", "experiment.py"]).returncode == 0
    done = run(["kelvane-run", "scenario", "submit"], path=[tmp_path / "bin"])
    logs = run.folder / "scenario" / "logs"
    outputs = [(logs / "output" / "glucose" / f"small.cnf_{seed}_0.o").read_text() for seed in (1, 2)]
    errors = [(logs / "error" / "glucose" / f"small.cnf_{seed}_0.e").read_text() for seed in (1, 2)]
    if unbuffer == "broken":
        assert done.returncode == 1
        assert done.stderr.splitlines()[-1] == "kelvane-run: error: 2 of 2 job submissions failed"
        for output, error in zip(outputs, errors):
            assert "cannot spawn" in output and "KELVANE END" not in output
            assert error == ("python_entrypoint.py: error: the solver glucose of this job never started: its process "
                             "ended with exit status 1 before it ran the solver (see the job's logs)\n")
    else:
        assert (done.returncode, done.stderr) == (0, "")
        for output, error in zip(outputs, errors):
            # The solver never sees the mark, which execute-raw has removed.
            assert "\tc mark: unset\n" in output and output.endswith("\nc KELVANE END \n") and error == ""
    assert os.listdir(tmp_path / "tmp") == []
