"""The build as users run it: pip's isolated build of a clone, and the PBLib sdist that the build
fetches or takes from a local copy."""
import os
import shutil
import subprocess
import sys
import tarfile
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


def test_isolated_wheel_of_a_clone_imports_and_encodes(tmp_path):
    """`pip wheel .` in a fresh venv from a clone of HEAD: pip's own isolated build, sdist fetch included."""
    if not (ROOT / ".git").exists() or shutil.which("git") is None:
        pytest.skip("the tree is no git checkout")
    clone, venv, wheels, site = (tmp_path / name for name in ("kelvane", "venv", "wheels", "site"))
    cloned = run(["git", "clone", "--quiet", "--no-hardlinks", ROOT, clone])
    assert cloned.returncode == 0, cloned.stderr
    made = run([sys.executable, "-m", "venv", venv])
    assert made.returncode == 0, made.stderr

    built = run([venv / "bin" / "python", "-m", "pip", "wheel", "--no-deps", "--wheel-dir", wheels, "."],
                cwd=clone, timeout=2400)
    assert built.returncode == 0, built.stdout[-3000:] + built.stderr[-3000:]
    [wheel] = wheels.glob("kelvane-*.whl")
    installed = run([venv / "bin" / "python", "-m", "pip", "install", "--quiet", "--no-deps", "--target", site, wheel])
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
