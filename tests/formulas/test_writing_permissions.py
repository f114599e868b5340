"""write_dimacs_file keeps what open(path, "w") keeps: a writer without privileges sees the
same protections, links, owners, groups and mounts, and the same errors. A file is replaced
atomically only where nobody can tell that apart from rewriting it."""
import errno
import io
import os
import pathlib
import pickle
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from kelvane.formulas import CNF

from formula_samples import small_qcnf, small_wcnf

NOBODY = 65534
OLD = "old content\n"
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="an unprivileged writer and files of other owners "
                                                          "can only be made by root")


class Shouting(CNF):
    """Its own write_dimacs: the text goes through a Python file over the descriptor."""

    def write_dimacs(self, stream=sys.stdout, *args, **kwargs):
        stream.write("c shouting\n")
        super().write_dimacs(stream, *args, **kwargs)


def small_cnf(kind=CNF):
    cnf = kind()
    cnf.add_comment("new text")
    cnf.add_clauses([[1, -2], [2, 3]])
    return cnf


def big_cnf(kind=CNF):
    cnf = kind()
    cnf.add_clauses([[i, -(i + 1), i + 2] for i in range(1, 20000)])
    return cnf


# name, formula, extra arguments, the text written
KINDS = [
    ("cnf", small_cnf, (), "c new text\np cnf 3 2\n1 -2 0\n2 3 0\n"),
    ("wcnf", small_wcnf, ("simplified",), "h 1 -2 0\n3 2 0\n"),
    ("qcnf", small_qcnf, (), "p cnf 2 2\ne 1 0\n1 2 0\n-2 0\n"),
    ("python writer", lambda: small_cnf(Shouting), (), "c shouting\nc new text\np cnf 3 2\n1 -2 0\n2 3 0\n"),
]
KIND_IDS = [k[0] for k in KINDS]


@pytest.fixture(scope="module", autouse=True)
def warm_up():
    # Every module the writers use is imported before a child gives up the right to read them.
    folder = tempfile.mkdtemp()
    try:
        for _, make, args, _ in KINDS:
            make().write_dimacs_file(os.path.join(folder, "warm"), *args)
    finally:
        shutil.rmtree(folder)


def run_in_child(work, uid=None, prepare=None, timeout=60):
    """work() in a forked child, as `uid` when given: ("ok",) or ("raised", type, errno, filename)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            if prepare is not None:
                prepare()
            if uid is not None:
                os.setgroups([])
                os.setresgid(uid, uid, uid)
                os.setresuid(uid, uid, uid)
            work()
            outcome = ("ok",)
        except BaseException as error:
            outcome = ("raised", type(error).__name__, getattr(error, "errno", None), getattr(error, "filename", None))
        try:
            os.write(write_end, pickle.dumps(outcome))
        finally:
            os._exit(0)
    os.close(write_end)
    data = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 1)
            if ready:
                chunk = os.read(read_end, 65536)
                if not chunk:
                    break
                data += chunk
        else:
            os.kill(pid, signal.SIGKILL)
    finally:
        os.close(read_end)
        os.waitpid(pid, 0)
    assert not os.path.exists(f"/proc/{pid}")
    assert data, "the child did not finish in time"
    return pickle.loads(data)


@pytest.fixture
def base():
    path = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-writer-", dir="/tmp"))
    os.chmod(path, 0o755)
    try:
        yield path
    finally:
        shutil.rmtree(path)


def folder_for(base, name):
    folder = base / name
    folder.mkdir()
    os.chown(folder, NOBODY, NOBODY)
    return folder


def put(folder, name="f.cnf", mode=0o644, owner=NOBODY, group=NOBODY):
    path = folder / name
    path.write_text(OLD)
    os.chown(path, owner, group)
    os.chmod(path, mode)
    return path


def with_attribute(folder):
    path = put(folder)
    try:
        os.setxattr(path, "user.origin", b"kept")
    except OSError as error:
        pytest.skip(f"no extended attributes here: {error}")


LONG_234 = "n" * 230 + ".cnf"
LONG_255 = "n" * 251 + ".cnf"
WIDE_255 = "\u00e9" * 125 + "n.cnf"  # 255 bytes, the cut falls inside a two-byte letter

# case, setup of the folder (as root), name written, names observed, error, replaced atomically
CASES = [
    ("own file", put, "f.cnf", ["f.cnf"], None, True),
    ("read-only file", lambda d: put(d, mode=0o444), "f.cnf", ["f.cnf"], errno.EACCES, False),
    ("second hard link", lambda d: os.link(put(d), d / "g.cnf"), "f.cnf", ["f.cnf", "g.cnf"], None, False),
    ("unwritable directory", lambda d: (put(d), os.chmod(d, 0o555)), "f.cnf", ["f.cnf"], None, False),
    ("other owner, sticky directory", lambda d: (put(d, mode=0o666, owner=0, group=0), os.chown(d, 0, 0),
                                                 os.chmod(d, 0o1777)), "f.cnf", ["f.cnf"], None, False),
    ("other owner", lambda d: put(d, mode=0o666, owner=0, group=0), "f.cnf", ["f.cnf"], None, False),
    ("other group", lambda d: put(d, mode=0o664, group=0), "f.cnf", ["f.cnf"], None, False),
    ("set-user-id file", lambda d: put(d, mode=0o4755), "f.cnf", ["f.cnf"], None, False),
    ("extended attribute", with_attribute, "f.cnf", ["f.cnf"], None, False),
    ("symlink to own file", lambda d: (put(d), os.symlink("f.cnf", d / "link")), "link", ["f.cnf", "link"], None,
     True),
    ("name of 234 bytes", lambda d: put(d, LONG_234), LONG_234, [LONG_234], None, True),
    ("name of 255 bytes", lambda d: put(d, LONG_255), LONG_255, [LONG_255], None, True),
    ("wide name of 255 bytes", lambda d: put(d, WIDE_255), WIDE_255, [WIDE_255], None, True),
    ("new file", lambda d: None, "f.cnf", ["f.cnf"], None, None),
    ("new file, unwritable directory", lambda d: os.chmod(d, 0o555), "f.cnf", [], errno.EACCES, None),
]


def observe(folder, names):
    seen = {"listing": sorted(os.listdir(folder))}
    for name in names:
        path = folder / name
        info = os.stat(path)
        seen[name] = (path.read_bytes(), oct(info.st_mode), info.st_uid, info.st_gid, info.st_nlink,
                      {key: os.getxattr(path, key) for key in os.listxattr(path)}, os.path.islink(path))
    return seen


def relative(outcome, folder):
    if len(outcome) > 1 and outcome[3] is not None:
        outcome = outcome[:3] + (os.path.relpath(outcome[3], folder),)
    return outcome


def check_against_open(base, setup, name, names, error, atomic, make, args, text, writer):
    opened, written = folder_for(base, "open"), folder_for(base, "kelvane")
    for folder in (opened, written):
        setup(folder)
    before = os.stat(written / name).st_ino if atomic is not None else None

    def write_with_open():
        with open(opened / name, "w") as file:
            file.write(text)

    formula = make()
    by_open = relative(run_in_child(write_with_open, writer), opened)
    by_us = relative(run_in_child(lambda: formula.write_dimacs_file(str(written / name), *args), writer), written)
    assert by_us == by_open
    if error is None:
        assert by_us == ("ok",)
        assert (written / name).read_text() == text
    else:
        assert by_us[2:] == (error, name)  # the file is named
        assert [(folder / n).read_text() for folder in (opened, written) for n in names] == [OLD] * (2 * len(names))
    assert observe(written, names) == observe(opened, names)
    if atomic is not None:
        assert (os.stat(written / name).st_ino != before) == atomic


@needs_root
@pytest.mark.parametrize("kind,make,args,text", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("case,setup,name,names,error,atomic", CASES, ids=[c[0] for c in CASES])
def test_an_unprivileged_writer_gets_what_open_gives(base, case, setup, name, names, error, atomic, kind, make,
                                                     args, text):
    check_against_open(base, setup, name, names, error, atomic, make, args, text, NOBODY)


# Root passes every permission check, yet a file it does not own keeps its owner; its own
# file is replaced with its group and mode.
ROOT_CASES = [
    ("file of another owner", put, "f.cnf", ["f.cnf"], None, False),
    ("own file of another group", lambda d: put(d, owner=0), "f.cnf", ["f.cnf"], None, True),
    ("own read-only file", lambda d: put(d, mode=0o444, owner=0, group=0), "f.cnf", ["f.cnf"], None, True),
    ("own file, second hard link", lambda d: os.link(put(d, owner=0, group=0), d / "g.cnf"), "f.cnf",
     ["f.cnf", "g.cnf"], None, False),
]


@needs_root
@pytest.mark.parametrize("kind,make,args,text", [KINDS[0], KINDS[3]], ids=[KIND_IDS[0], KIND_IDS[3]])
@pytest.mark.parametrize("case,setup,name,names,error,atomic", ROOT_CASES, ids=[c[0] for c in ROOT_CASES])
def test_root_gets_what_open_gives(base, case, setup, name, names, error, atomic, kind, make, args, text):
    check_against_open(base, setup, name, names, error, atomic, make, args, text, None)


@needs_root
def test_a_failed_write_by_an_unprivileged_writer_keeps_its_own_file(base):
    folder = folder_for(base, "own")
    path = put(folder, mode=0o600)
    formula = big_cnf()
    formula.clauses.append(object())  # not a clause: the write fails after much of the text went out
    outcome = run_in_child(lambda: formula.write_dimacs_file(str(path)), NOBODY)
    assert outcome[:2] == ("raised", "TypeError")
    assert path.read_text() == OLD and os.listdir(folder) == ["f.cnf"]
    assert oct(os.stat(path).st_mode) == oct(0o100600)


def is_mounted(path):
    with open("/proc/self/mountinfo") as table:
        return any(line.split()[4] == str(path) for line in table)


@pytest.fixture
def other_filesystem(base):
    if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(base).st_dev:
        pytest.skip("no second file system at /dev/shm")
    path = pathlib.Path(tempfile.mkdtemp(dir="/dev/shm"))
    os.chmod(path, 0o755)
    try:
        yield path
    finally:
        shutil.rmtree(path)


@needs_root
@pytest.mark.parametrize("writer", [None, NOBODY], ids=["root", "unprivileged"])
@pytest.mark.parametrize("source_place", ["same file system", "other file system"])
@pytest.mark.parametrize("kind,make,args,text", [KINDS[0], KINDS[3]], ids=[KIND_IDS[0], KIND_IDS[3]])
def test_a_file_mounted_by_itself_is_written_through_the_mount(request, base, source_place, writer, kind, make, args,
                                                              text):
    sources = base if source_place == "same file system" else request.getfixturevalue("other_filesystem")
    owner = NOBODY if writer else 0  # the writer's own file: only the mount keeps it from being replaced
    source = put(folder_for(sources, "source"), owner=owner, group=owner)
    folder = folder_for(base, "target")
    target = put(folder, owner=owner, group=owner)
    try:
        done = subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True, text=True,
                              timeout=60)
    except FileNotFoundError:
        pytest.skip("no mount command")
    if done.returncode != 0:
        pytest.skip(f"mount --bind is not allowed here: {done.stderr.strip()}")
    try:
        formula = make()
        outcome = run_in_child(lambda: formula.write_dimacs_file(str(target), *args), writer)
        assert outcome == ("ok",)
        assert source.read_text() == text and target.read_text() == text
        assert is_mounted(target) and os.listdir(folder) == ["f.cnf"]
    finally:
        subprocess.run(["umount", str(target)], capture_output=True, timeout=60)
    assert not is_mounted(target)


def limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (8192, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


# case, setup in the folder, whether the old text stays
FILE_SIZE_CASES = [
    ("replaced file", lambda d: (d / "f.cnf").write_text(OLD), True),
    ("hard-linked file", lambda d: ((d / "f.cnf").write_text(OLD), os.link(d / "f.cnf", d / "g.cnf")), False),
    ("new file", lambda d: None, None),
]


@pytest.mark.parametrize("formula_kind", [CNF, Shouting], ids=["native", "python writer"])
@pytest.mark.parametrize("case,setup,kept", FILE_SIZE_CASES, ids=[c[0] for c in FILE_SIZE_CASES])
def test_a_file_size_limit_names_the_file(tmp_path, case, setup, kept, formula_kind):
    setup(tmp_path)
    before = sorted(os.listdir(tmp_path))
    path = tmp_path / "f.cnf"
    formula = big_cnf(formula_kind)
    outcome = run_in_child(lambda: formula.write_dimacs_file(str(path)), prepare=limit_file_size)
    assert outcome == ("raised", "OSError", errno.EFBIG, str(path))
    assert sorted(os.listdir(tmp_path)) == before  # no temporary file left
    if kept:
        assert path.read_text() == OLD
    elif kept is False:  # rewritten in place, as open() would: the text up to the limit, under both names
        content, whole = path.read_text(), io.StringIO()
        formula.write_dimacs(whole)
        assert len(content) == 8192 and whole.getvalue().startswith(content)
        assert (tmp_path / "g.cnf").read_text() == content


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("kind,make,args,text", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("through_link", [False, True], ids=["device", "link to it"])
def test_a_full_device_names_the_file(tmp_path, through_link, kind, make, args, text):
    path = "/dev/full"
    if through_link:
        path = str(tmp_path / "full")
        os.symlink("/dev/full", path)
    with pytest.raises(OSError) as info:
        make().write_dimacs_file(path, *args)
    assert (info.value.errno, info.value.filename) == (errno.ENOSPC, path)
