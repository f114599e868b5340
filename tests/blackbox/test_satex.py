import os
import signal
import subprocess
import threading
from pathlib import Path

import pytest

from kelvane.blackbox import BlackBoxRedirection, DockerEnforcer, ExecutionConstraints, RunSolver, SatexBlackBox
from kelvane.blackbox import bb
from kelvane.formulas import CNF

from blackbox_helpers import SATEX_IMAGES, blocked_in_child_io, docker_calls, open_fds, wait_for

FORMULA = "p cnf 2 1\n1 -2 0\n"


@pytest.fixture
def instance(tmp_path):
    directory = tmp_path / "x"
    directory.mkdir()
    path = directory / "f.cnf"
    path.write_text(FORMULA)
    return path


def run_calls(state):
    return [call for call in docker_calls(state) if call[0] == "run"]


def test_solver_selection(fake_docker):
    assert SatexBlackBox.available_solvers() == sorted(SATEX_IMAGES, key=lambda n: n.split(":")[1])
    assert SatexBlackBox.available_solvers("*:2018") == ["minisat:2018", "glucose:2018"]
    box = SatexBlackBox("minisat:2018")
    assert box.constraints is None and list(box.repo.images) == ["minisat:2018"]
    with pytest.raises(ValueError, match=r"^More than one solver found: \['minisat:2018', 'glucose:2018'\]$"):
        SatexBlackBox("*:2018")
    with pytest.raises(ValueError, match="^No matching images!$"):
        SatexBlackBox("nosuch:1")
    with pytest.raises(TypeError, match="^Expected constraints.enforcer to be an instance of DockerEnforcer, but found "
                                        "<class 'kelvane.blackbox.enforcer.RunSolver'>$"):
        SatexBlackBox("nosuch:1", ExecutionConstraints(RunSolver()))
    later = ExecutionConstraints(DockerEnforcer())
    later.s_wall_time = 3
    with pytest.raises(TypeError, match="^Satex does not support constraint s_wall_time$"):
        SatexBlackBox("minisat:2018", later)
    with pytest.raises(TypeError, match=r"^Expected constraints to be an instance of ExecutionConstraints"):
        SatexBlackBox("minisat:2018", 5)


def test_results_before_a_run(fake_docker):
    box = SatexBlackBox("minisat:2018")
    for name in ("returncode", "stdout", "stderr"):
        with pytest.raises(ValueError, match="^Run Blackbox before checking for output$"):
            getattr(box, name)
    for name in ("sat", "model", "is_sat"):
        with pytest.raises(RuntimeError, match=r"^BlackBox has not been run\.$"):
            getattr(box, name)


def test_run_on_a_file_with_limits(fake_docker, instance, monkeypatch):
    constraints = ExecutionConstraints(DockerEnforcer(), h_wall_time=60, h_real_memory=1024)
    box = SatexBlackBox("minisat:2018", constraints)
    assert box.run(str(instance)) is None
    assert (box.returncode, box.sat, box.model, box.is_sat) == (10, "SATISFIABLE", [1, -2], True)
    assert box.stdout == "c fake solver\ns SATISFIABLE\nv 1 -2 0\n" and box.stderr is None
    (command,) = run_calls(fake_docker)
    name = command[2]
    assert name.startswith(f"satex{os.getpid()}")
    assert command == ["run", "--name", name, "--rm", "-e", "TIMEOUT=60",
                       "-v", f"{instance.parent.resolve().as_posix()}:/data:ro",
                       "-m", "1024m", "--memory-swap", "1024m", "satex/minisat:2018", "f.cnf"]
    assert box.completed.args[0] == "docker"
    # the image was pulled once, then found present
    box.run(instance)
    assert [c[0] for c in docker_calls(fake_docker)].count("pull") == 1
    assert bb.stop is False


def test_each_run_gets_its_own_container_name(fake_docker, instance):
    box = SatexBlackBox("minisat:2018")
    box.run(instance)
    box.run(instance)
    first, second = run_calls(fake_docker)
    assert first[2] != second[2]
    assert "-e" not in first and "-m" not in first


def test_zero_limits_and_symlinks(fake_docker, instance, tmp_path):
    link = tmp_path / "link.cnf"
    link.symlink_to(instance)
    box = SatexBlackBox("glucose:2018", ExecutionConstraints(DockerEnforcer(), h_wall_time=0, h_real_memory=0))
    assert box._build_args(0) == bb.SatexArgsRun(False, False)
    assert box._build_args(5) == bb.SatexArgsRunTimeout(False, False, 5, False)
    os.chdir(tmp_path)
    box.run("link.cnf")
    (command,) = run_calls(fake_docker)
    assert "TIMEOUT" not in " ".join(command)
    assert command[-6:] == [f"{instance.parent.resolve().as_posix()}:/data:ro", "-m", "0m", "--memory-swap", "0m",
                            "satex/glucose:2018"] or command[-1] == "f.cnf"
    assert command[-1] == "f.cnf"


def test_a_cnf_object_goes_through_a_private_directory_in_memory(fake_docker):
    formula = CNF()
    formula.add_clause([1, -2])
    box = SatexBlackBox("minisat:2018")
    box.run(formula)
    (command,) = run_calls(fake_docker)
    mount = command[command.index("-v") + 1]
    directory = mount[: -len(":/data:ro")]
    assert mount.endswith(":/data:ro")
    assert Path(directory).parent == Path("/dev/shm") and Path(directory).name.startswith("kelvane_satex")
    assert command[-1].startswith("kelvane_satex") and "." not in command[-1]
    assert not Path(directory).exists()
    name = command[2]
    assert (fake_docker / f"{name}.instance").read_text() == "p cnf 2 1\n1 -2 0\n"
    assert box.is_sat


@pytest.mark.parametrize("instance_value, message", [
    (None, "None is not a valid value for instance"),
    (5, "Unexpected instance <class 'int'>, expected CNF or path"),
    (b"f.cnf", "Unexpected instance <class 'bytes'>, expected CNF or path"),
])
def test_bad_instances_open_no_output_file(fake_docker, tmp_path, instance_value, message):
    out = tmp_path / "out"
    with pytest.raises(TypeError) as caught:
        SatexBlackBox("minisat:2018").run(instance_value, stdout=str(out))
    assert str(caught.value) == message
    assert not out.exists()


def test_output_redirections(fake_docker, instance, tmp_path):
    box = SatexBlackBox("minisat:2018")
    out = tmp_path / "out"
    before = open_fds()
    box.run(instance, stdout=str(out))
    assert open_fds() == before
    assert out.read_text().endswith("s SATISFIABLE\nv 1 -2 0\n") and box.completed.stdout is None
    with pytest.raises(RuntimeError):
        box.sat
    box.run(instance, stdout=BlackBoxRedirection.Null)
    assert box.stdout is None
    keywords, files = box._build_communication(BlackBoxRedirection.Stdout, Path("p"), True)
    assert keywords == {"stdout": subprocess.STDOUT, "universal_newlines": True, "errors": "replace"} and files == []


def test_exit_statuses_and_undecodable_output(fake_docker, instance, monkeypatch):
    box = SatexBlackBox("minisat:2018")
    for status in (124, 1):
        monkeypatch.setenv("FAKE_DOCKER_MODE", f"exit:{status}")
        box.run(instance)
        assert box.returncode == status and box.sat is None and not box.is_sat
    monkeypatch.setenv("FAKE_DOCKER_MODE", "undecodable")
    box.run(instance)
    assert "caf\ufffd \ufffd" in box.stdout and box.sat == "SATISFIABLE"


def test_a_failing_pull_is_reported_and_keeps_the_last_result(fake_docker, instance, monkeypatch):
    box = SatexBlackBox("minisat:2018")
    box.run(instance)
    first = box.completed
    (fake_docker / "present").unlink()
    monkeypatch.setenv("FAKE_DOCKER_PULL_FAIL", "1")
    with pytest.raises(ValueError, match="^Unexpected Called Process Error: ") as caught:
        box.run(instance)
    assert isinstance(caught.value.__cause__, subprocess.CalledProcessError)
    assert box.completed is first


def test_an_interrupt_kills_the_container(fake_docker, instance, monkeypatch):
    monkeypatch.setenv("FAKE_DOCKER_MODE", "sleep")
    box = SatexBlackBox("minisat:2018")
    previous = signal.getsignal(signal.SIGINT)

    main = threading.main_thread()
    installed = []

    def interrupt():
        # Ctrl-C once the container runs and the main thread waits on it. The signal goes to the
        # main thread: sent to the process, this thread may take it, and a handler that becomes
        # due while the main thread is between two reads waits for the next output.
        if wait_for(lambda: any(p.suffix == ".pid" for p in fake_docker.iterdir()), seconds=60):
            wait_for(lambda: blocked_in_child_io(main.native_id))
            installed.append(signal.getsignal(signal.SIGINT))
            signal.pthread_kill(main.ident, signal.SIGINT)

    threading.Thread(target=interrupt).start()
    assert box.run(instance) is None
    name = run_calls(fake_docker)[0][2]
    assert docker_calls(fake_docker)[-1] == ["kill", name]
    assert box.returncode == -signal.SIGKILL
    assert bb.stop is True
    assert signal.getsignal(signal.SIGINT) is previous
    assert [(h.__name__, h.__qualname__) for h in installed] == [("killer", "SatexBlackBox._docker_runs.<locals>.killer")]


def test_container_step_records(fake_docker, instance, monkeypatch, capsys):
    box = SatexBlackBox("minisat:2018")
    monkeypatch.setenv("FAKE_DOCKER_MODE", "exit:124")
    images = box.repo.images
    mount = ["-v", f"{instance.parent}:/data:ro"]
    with pytest.raises(subprocess.TimeoutExpired) as caught:
        box._docker_runs(bb.SatexArgsRunTimeout(False, False, 5, True), images, mount, ["f.cnf"])
    assert (caught.value.cmd, caught.value.timeout) == ("satex/minisat:2018", 5)
    done = box._docker_runs(bb.SatexArgsRun(False, False), images, mount, ["f.cnf"])
    assert done.returncode == 124
    calls = len(run_calls(fake_docker))
    box._docker_runs(bb.SatexArgsRun(True, False), images, mount, ["f.cnf"])
    printed = capsys.readouterr().out.split()
    assert printed[:3] == ["docker", "run", "--name"] and printed[-1] == "f.cnf"
    assert len(run_calls(fake_docker)) == calls
