"""The floor of the reading benchmarks: bench/read_floor.c compiled for this interpreter into
build/bench-floor/ (on first use, again when the source changes), for children to import.

    from floor import floor_dir
    subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, d); import read_floor", ...])
"""
import hashlib
import pathlib
import shlex
import subprocess
import sys
import sysconfig

SOURCE = pathlib.Path(__file__).resolve().with_name("read_floor.c")
BUILD = pathlib.Path(__file__).resolve().parents[1] / "build" / "bench-floor"


def floor_dir():
    """The directory holding the compiled read_floor module for this interpreter."""
    key = hashlib.sha256(SOURCE.read_bytes() + sys.version.encode()).hexdigest()[:16]
    target = BUILD / key
    module = target / ("read_floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not module.exists():
        target.mkdir(parents=True, exist_ok=True)
        compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
        partial = module.with_suffix(".part")
        subprocess.run(compiler + ["-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"], str(SOURCE),
                                   "-o", str(partial)], check=True)
        partial.rename(module)  # whole or absent
    return str(target)
