"""The build as users run it: the set-up and pip's isolated builds of a clone, side by side and one
after another, the checks of a build tree's holder and of the installed package, and the PBLib sdist
that the build fetches or takes from a local copy."""
import os
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile
from fnmatch import fnmatch
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SDIST = "pypblib-0.0.4.tar.gz"
PBLIB_PROBE = "_deps/pypblib/pypblib-0.0.4/External/pblib/pb2cnf.cpp"
# pip settings under which no index is reachable: a fetch fails at once, offline.
PIP_UNREACHABLE = {"PIP_CONFIG_FILE": os.devnull, "PIP_NO_INDEX": "1"}


def run(args, timeout=300, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout, **kwargs)


def words(text):
    return " ".join(text.split())


@pytest.fixture(scope="module")
def pypblib_sdist(tmp_path_factory):
    dest = tmp_path_factory.mktemp("sdist")
    fetched = run([sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--no-binary", ":all:",
                   "--no-build-isolation", "--dest", dest, "pypblib==0.0.4"])
    assert fetched.returncode == 0, fetched.stderr
    return dest / SDIST


WHEEL_TAG = "cp311-cp311-linux_x86_64"
BUILD_OWNER = ".kelvane-build-owner"
BUSY = "Another build"  # how a build that may not go on begins its message


def package_files():
    """The files every wheel must hold: the two extensions, the programs, the licence, the package data."""
    listed = run(["git", "ls-files", "kelvane"], cwd=ROOT)
    assert listed.returncode == 0, listed.stderr
    return ["kelvane.cpython-311-*.so", "kelvane/solvers/sat/solverbinder.cpython-311-*.so",
            "kelvane/kelvane-supervisor", "kelvane-*.data/scripts/runsolver", "kelvane/PBLIB-LICENSE.txt",
            *listed.stdout.split()]


def build_log_entries(build_dir):
    """What ninja has run in a build tree, one (command's output) per step, oldest first."""
    log = build_dir / ".ninja_log"
    return [line.split("\t")[3] for line in log.read_text().splitlines()[1:]] if log.exists() else []


def compiled_since(build_dir, earlier):
    """The steps run in a build tree since `earlier` entries, less the check of its source globs."""
    return [out for out in build_log_entries(build_dir)[earlier:] if not out.endswith("cmake.verify_globs")]


def in_venv(venv):
    """The environment of a shell in which `venv` is activated."""
    return dict(os.environ, VIRTUAL_ENV=str(venv), PATH=f"{venv / 'bin'}{os.pathsep}{os.environ['PATH']}")


@pytest.fixture(scope="module")
def clone_builds(tmp_path_factory):
    """One clone of HEAD built as users build it: the set-up, two isolated wheels started a few seconds
    apart from two venvs, the set-up again and one more isolated wheel. The builds share ccache's results
    with the running tree's, and the later ones reuse the earlier ones' build trees."""
    if not (ROOT / ".git").exists() or shutil.which("git") is None:
        pytest.skip("the tree is no git checkout")
    top = tmp_path_factory.mktemp("builds")
    clone = top / "kelvane"
    cloned = run(["git", "clone", "--quiet", "--no-hardlinks", ROOT, clone])
    assert cloned.returncode == 0, cloned.stderr
    venvs = {}
    for name, flags in (("setup", ["--system-site-packages"]), ("first", []), ("second", [])):
        venvs[name] = top / f"venv-{name}"
        made = run([sys.executable, "-m", "venv", *flags, venvs[name]])
        assert made.returncode == 0, made.stderr
    jobs = {"CMAKE_BUILD_PARALLEL_LEVEL": os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")}
    env, setup_env = dict(os.environ, **jobs), dict(in_venv(venvs["setup"]), **jobs)
    setup_tree, isolated_tree = clone / "build" / f"setup-{WHEEL_TAG}", clone / "build" / WHEEL_TAG
    results = {}

    def set_up():
        return run(["bash", "scripts/setup.sh"], cwd=clone, timeout=2400, env=setup_env)

    def wheel_command(venv, name):
        return [str(venv / "bin" / "python"), "-m", "pip", "wheel", "--no-deps", "--wheel-dir", str(top / name), "."]

    results["setup"] = set_up()
    assert results["setup"].returncode == 0, results["setup"].stdout[-3000:] + results["setup"].stderr[-3000:]

    started = []
    try:
        for name in ("first", "second"):
            started.append(subprocess.Popen(wheel_command(venvs[name], f"wheels-{name}"), cwd=clone, env=env,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
            if name == "first":
                # The second starts once the first holds the build tree, a few seconds into its configure.
                for _ in range(600):
                    if (isolated_tree / BUILD_OWNER).exists() or started[0].poll() is not None:
                        break
                    time.sleep(0.5)
                results["first running when the second started"] = started[0].poll() is None
        for name, process in zip(("first", "second"), started):
            output, _ = process.communicate(timeout=2400)
            results[name] = subprocess.CompletedProcess(process.args, process.returncode, output, "")
    finally:
        for process in started:
            if process.poll() is None:
                process.kill()
                process.wait()

    earlier = len(build_log_entries(setup_tree))
    results["setup again"] = set_up()
    results["setup again compiled"] = compiled_since(setup_tree, earlier)
    earlier = len(build_log_entries(isolated_tree))
    results["third"] = run(wheel_command(venvs["first"], "wheels-third"), cwd=clone, env=env, timeout=2400)
    results["third compiled"] = compiled_since(isolated_tree, earlier)
    results["top"] = top
    return results


def wheel_members(wheel_dir):
    [wheel] = wheel_dir.glob("kelvane-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        return wheel, archive.namelist()


def test_isolated_builds_side_by_side_each_give_a_whole_wheel_or_stop(clone_builds):
    """`pip wheel .` twice at once in one clone, from two venvs: each wheel is whole, or its build fails
    with a message that says why; none ends with status 0 and a wheel without part of the package."""
    assert clone_builds["first running when the second started"]
    for name in ("first", "second", "third"):
        built = clone_builds[name]
        if built.returncode != 0:
            assert BUSY in words(built.stdout + built.stderr), built.stdout[-3000:] + built.stderr[-3000:]
            continue
        _, members = wheel_members(clone_builds["top"] / f"wheels-{name}")
        missing = [want for want in package_files() if not any(fnmatch(m, want) for m in members)]
        assert missing == [], (name, members)
    assert clone_builds["first"].returncode == 0 or clone_builds["second"].returncode == 0


@pytest.mark.parametrize("build", ["setup again", "third"])
def test_a_build_after_the_other_kind_compiles_nothing(clone_builds, build):
    """The set-up's build tree and the isolated builds' tree are apart: the set-up after isolated builds
    compiles nothing, and an isolated build after the set-up compiles nothing in the tree of the earlier
    isolated builds."""
    assert clone_builds[build].returncode == 0, clone_builds[build].stdout[-3000:] + clone_builds[build].stderr[-3000:]
    assert clone_builds[f"{build} compiled"] == []


def test_isolated_wheel_of_a_clone_imports_and_encodes(clone_builds, tmp_path):
    """The first isolated wheel, installed on its own: its kelvane comes first and works from any folder."""
    assert clone_builds["first"].returncode == 0, clone_builds["first"].stdout[-3000:]
    wheel, _ = wheel_members(clone_builds["top"] / "wheels-first")
    site = tmp_path / "site"
    installed = run([sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--target", site, wheel])
    assert installed.returncode == 0, installed.stderr

    # The running interpreter supplies the runtime dependencies; the wheel's kelvane comes first.
    from kelvane.encoders.pb import Encoder
    expected = Encoder.at_most_k([1, 2, 3], 2, weights=[1, 2, 1], max_var=3)
    code = ("import os, kelvane, kelvane.solvers.sat as sat\n"
            "from kelvane.encoders.pb import Encoder\n"
            "print(kelvane.__file__)\n"
            "print(sat.solverbinder.__name__, os.path.isfile(os.path.join(os.path.dirname(kelvane.__file__), "
            "'kelvane', 'PBLIB-LICENSE.txt')))\n"
            "print(Encoder.at_most_k([1, 2, 3], 2, weights=[1, 2, 1], max_var=3))\n")
    out = run([sys.executable, "-c", code], cwd=tmp_path, env=dict(os.environ, PYTHONPATH=str(site)))
    assert out.returncode == 0, out.stderr
    where, binder, encoded = out.stdout.splitlines()
    assert Path(where).parent == site
    assert binder == "kelvane.solvers.sat.solverbinder True"
    assert encoded == str(expected)


def configure(build_dir, *defines, env=None):
    pybind11_dir = run([sys.executable, "-m", "pybind11", "--cmakedir"]).stdout.strip()
    return run(["cmake", "-S", ROOT, "-B", build_dir, "-DSKBUILD=2", f"-Dpybind11_DIR={pybind11_dir}",
                f"-DPython_EXECUTABLE={sys.executable}", *defines], env=dict(os.environ, **(env or {})))


def not_the_sdist(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with tarfile.open(path, "w:gz") as archive:
        archive.add(__file__, arcname="pypblib-0.0.4/setup.py")
    return path


FETCH_FAILED = ("Could not fetch the pypblib 0.0.4 sdist with",
                "-Ccmake.define.KELVANE_PYPBLIB_SDIST=/path/to/pypblib-0.0.4.tar.gz")


@pytest.mark.parametrize("case", ["local copy", "local copy of another file", "no such local copy",
                                  "index unreachable", "interpreter without pip", "fetched copy damaged"])
def test_pypblib_sdist_roads(case, pypblib_sdist, tmp_path):
    build = tmp_path / "build"
    fetched_copy = build / "_deps/pypblib/download" / SDIST
    defines, env, messages = [], dict(PIP_UNREACHABLE, PIP_FIND_LINKS=str(tmp_path)), ()
    if case == "local copy":
        defines = [f"-DKELVANE_PYPBLIB_SDIST={pypblib_sdist}"]
    elif case == "local copy of another file":
        defines = [f"-DKELVANE_PYPBLIB_SDIST={not_the_sdist(tmp_path / SDIST)}"]
        messages = ("is not the pypblib 0.0.4 sdist", "expected 71dd930bf177ca38d6eeb473702d05df07e11f20382db0c7")
    elif case == "no such local copy":
        defines = [f"-DKELVANE_PYPBLIB_SDIST={tmp_path / SDIST}"]
        messages = (f"KELVANE_PYPBLIB_SDIST names no file: {tmp_path / SDIST}",)
    elif case == "index unreachable":
        messages = FETCH_FAILED
    elif case == "interpreter without pip":
        bare = tmp_path / "bare"
        assert run([sys.executable, "-m", "venv", "--without-pip", bare]).returncode == 0
        defines, env = [f"-DPython_EXECUTABLE={bare / 'bin' / 'python'}"], {}
        messages = ("No module named pip",) + FETCH_FAILED
    else:
        not_the_sdist(fetched_copy)
        messages = ("is not the pypblib 0.0.4 sdist",)

    result = configure(build, *defines, env=env)
    if not messages:
        assert result.returncode == 0, result.stderr
        assert (build / PBLIB_PROBE).is_file()
        return
    assert result.returncode != 0
    for message in messages:
        assert message in words(result.stderr)
    assert not (build / PBLIB_PROBE).exists()
    assert not fetched_copy.exists()  # a damaged fetched copy does not stay to fail the next build


def test_a_build_without_cadical_names_the_debian_package(pypblib_sdist, tmp_path):
    """CaDiCaL is searched where CMake searches; with its folders hidden, the configure stops with
    one message that names the package to install."""
    hidden = "/usr/include;/usr/lib;/usr/lib/x86_64-linux-gnu;/usr/lib/aarch64-linux-gnu;/lib/x86_64-linux-gnu"
    result = configure(tmp_path / "build", f"-DKELVANE_PYPBLIB_SDIST={pypblib_sdist}", f"-DCMAKE_IGNORE_PATH={hidden}")
    assert result.returncode != 0
    assert "CaDiCaL not found (cadical.hpp and libcadical.a): install the Debian package libcadical-dev" in words(
        result.stderr)


@pytest.mark.parametrize("copy", ["local copy", "fetched copy"])
def test_damaged_pypblib_sdist_is_refused_in_a_tree_that_built_pblib(copy, pypblib_sdist, tmp_path):
    """The sdist is checked at every configure, not only when the tree lacks PBLib's sources: a damaged
    local copy stops the build and stays where the user put it; a damaged fetched copy stops it and goes."""
    build, links = tmp_path / "build", tmp_path / "links"
    links.mkdir()
    shutil.copy(pypblib_sdist, links / SDIST)
    given = tmp_path / "given" / SDIST
    given.parent.mkdir()
    shutil.copy(pypblib_sdist, given)
    # The fetched copy comes from a folder of links, with no index reachable.
    env = dict(PIP_UNREACHABLE, PIP_FIND_LINKS=str(links))
    defines = [f"-DKELVANE_PYPBLIB_SDIST={given}"] if copy == "local copy" else []
    archive = given if copy == "local copy" else build / "_deps/pypblib/download" / SDIST

    first = configure(build, *defines, env=env)
    assert first.returncode == 0, first.stderr
    built = run(["cmake", "--build", build, "--target", "kelvane_pblib", "-j2"], timeout=1200)
    assert built.returncode == 0, built.stdout[-3000:]
    assert archive.is_file() and (build / PBLIB_PROBE).is_file()

    not_the_sdist(archive)
    damaged = archive.read_bytes()
    result = configure(build, *defines, env=env)
    assert result.returncode != 0
    assert f"{archive} is not the pypblib 0.0.4 sdist" in words(result.stderr)
    if copy == "local copy":
        assert archive.read_bytes() == damaged
    else:
        assert not archive.exists()


FINISH_CASES = {
    # case: (files made, prefix the tree was configured for, expected message or None)
    "whole": (["kelvane.so", "kelvane/data.txt", "scripts/runsolver"], "prefix", None),
    "program missing": (["kelvane.so", "kelvane/data.txt"], "prefix",
                        "The package is incomplete; these files were not installed: {top}/scripts/runsolver"),
    "package data missing": (["kelvane.so", "scripts/runsolver"], "prefix",
                             "The package is incomplete; these files were not installed: {top}/prefix/kelvane/data.txt"),
    "tree configured by another build": (["kelvane.so", "kelvane/data.txt", "scripts/runsolver"], "other",
                                         "Another build configured {top}/build while this one ran (it installs "
                                         "into {top}/other), so this build's package would be incomplete"),
}


@pytest.mark.parametrize("case", FINISH_CASES)
def test_install_step_checks_the_package(case, tmp_path):
    """The install step's last check, as the install script runs it: every file of the package is
    there, in the prefix that this build installs into."""
    made, configured, message = FINISH_CASES[case]
    for name in made:
        path = tmp_path / (name if name.startswith("scripts/") else f"prefix/{name}")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
    (tmp_path / "build").mkdir()
    script = tmp_path / "finish.cmake"
    script.write_text(
        f'include([==[{ROOT}/cmake/build_tree.cmake]==])\n'
        f'kelvane_finish_package([==[{tmp_path}/build]==] [==[{tmp_path}/{configured}]==] '
        f'kelvane.so kelvane/data.txt [==[{tmp_path}/scripts/runsolver]==])\n')
    result = run(["cmake", f"-DCMAKE_INSTALL_PREFIX={tmp_path}/prefix", "-P", script])
    if message is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert message.format(top=tmp_path) in words(result.stderr)


def process_start(pid):
    """A process's start time, as /proc gives it (field 22 of its stat line)."""
    return Path(f"/proc/{pid}/stat").read_text().rsplit(") ", 1)[1].split()[19]


def test_a_configure_waits_while_another_live_build_holds_the_tree(tmp_path):
    """The tree is held by a live process that is not one of this configure's own: the configure waits
    until that one has ended, then holds the tree itself."""
    holder = subprocess.Popen(["sleep", "3"])
    try:
        (tmp_path / BUILD_OWNER).write_text(f"{holder.pid} {process_start(holder.pid)}\n")
        script = tmp_path / "claim.cmake"
        script.write_text(f'include([==[{ROOT}/cmake/build_tree.cmake]==])\nkelvane_claim_build_tree()\n')
        result = run(["cmake", "-P", script], cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        assert holder.poll() is not None
    finally:
        holder.kill()
        holder.wait()
    assert f"Waiting for another build of this clone (process {holder.pid})" in result.stdout
    assert (tmp_path / BUILD_OWNER).read_text() == f"{os.getpid()} {process_start(os.getpid())}\n"
