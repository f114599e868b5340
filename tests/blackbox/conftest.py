import grp
import io
import json
import os
import sys
import tarfile
import textwrap
import time
from pathlib import Path

import pytest

# The helper modules beside this file and the tests' shared ones, whatever pytest's import mode.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from blackbox_helpers import FAKE_DOCKER, SATEX_IMAGES, write_program  # noqa: E402


def satex_list_archive(path, images=SATEX_IMAGES):
    """Writes the solver list that satex caches: index.json, then per tag its
    solvers.json and setup.json."""
    tags = {}
    for name in images:
        solver, tag = name.split(":")
        tags.setdefault(tag, {})[solver] = {"name": solver, "status": "ok"}
    files = {"index.json": sorted(tags)}
    for tag, solvers in tags.items():
        files[f"{tag}/solvers.json"] = solvers
        files[f"{tag}/setup.json"] = {}
    with tarfile.open(path, "w:gz") as tar:
        for name, content in files.items():
            data = json.dumps(content).encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = int(time.time())
            tar.addfile(info, io.BytesIO(data))


@pytest.fixture
def fake_docker(tmp_path, monkeypatch):
    """A fake docker client first on PATH, satex's solver list cached in this
    test's own directory, and a docker group that holds the current user, as
    satex checks them. Returns the state directory the fake client writes to."""
    import satex

    bin_dir = tmp_path / "bin"
    state = tmp_path / "docker-state"
    bin_dir.mkdir()
    state.mkdir()
    write_program(bin_dir / "docker", FAKE_DOCKER)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("FAKE_DOCKER_STATE", str(state))

    cache = tmp_path / "cache" / "satex"
    cache.mkdir(parents=True)
    satex_list_archive(cache / "list.tgz")
    monkeypatch.setattr(satex, "cache_dir", str(cache))
    monkeypatch.setattr(satex, "cache_file", str(cache / "list.tgz"))

    groups = os.getgroups()
    if not groups:  # no supplementary groups at all: give the process one
        groups = [os.getgid()]
        monkeypatch.setattr(os, "getgroups", lambda: list(groups))
    real_getgrnam = grp.getgrnam

    def getgrnam(name):
        if name == "docker":
            return grp.struct_group(("docker", "x", groups[0], []))
        return real_getgrnam(name)

    monkeypatch.setattr(grp, "getgrnam", getgrnam)
    return state

