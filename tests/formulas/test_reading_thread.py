"""Where the binder's readers read: a small regular file on the calling thread (no thread is
started for it), a big one on a thread of its own, a pipe on one too, so that Ctrl-C still ends a
read that a stalled pipe holds back. And help() of the loaders' package lists its functions."""
import os
import platform
import pydoc
import signal
import subprocess
import sys
import textwrap

import pytest

import kelvane.formulas.loaders

# The process dies of SIGSYS at its next clone or clone3 (a new thread or process): installed
# after the imports, with seccomp, so that no tracer is needed.
NO_THREADS = textwrap.dedent(r"""
    import ctypes, platform, struct, sys
    from kelvane.formulas.loaders import load_cnf, load_wcnf
    import kelvane.solvers.sat.solverbinder

    ARCHES = {"x86_64": (0xC000003E, 56, 435), "aarch64": (0xC00000B7, 220, 435)}
    arch, clone, clone3 = ARCHES[platform.machine()]
    LOAD, JUMP_EQUAL, RETURN = 0x20, 0x15, 0x06
    ALLOW, KILL_PROCESS = 0x7FFF0000, 0x80000000
    program = [(LOAD, 0, 0, 4), (JUMP_EQUAL, 0, 3, arch), (LOAD, 0, 0, 0), (JUMP_EQUAL, 2, 0, clone3),
               (JUMP_EQUAL, 1, 0, clone), (RETURN, 0, 0, ALLOW), (RETURN, 0, 0, KILL_PROCESS)]
    code = b"".join(struct.pack("HBBI", *row) for row in program)
    filters = ctypes.create_string_buffer(code)

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    libc = ctypes.CDLL(None, use_errno=True)
    fprog = Program(len(program), ctypes.addressof(filters))
    assert libc.prctl(38, 1, 0, 0, 0) == 0  # no new privileges
    assert libc.prctl(22, 2, ctypes.byref(fprog), 0, 0) == 0, ctypes.get_errno()
    for path in sys.argv[1:]:
        for _ in range(3):
            (load_wcnf if path.endswith(".wcnf") else load_cnf)(path)
    print("read", flush=True)
""")

needs_seccomp = pytest.mark.skipif(platform.machine() not in ("x86_64", "aarch64") or sys.platform != "linux",
                                   reason="the seccomp filter knows the clone calls of x86_64 and aarch64")


def run_without_threads(*paths):
    return subprocess.run([sys.executable, "-c", NO_THREADS, *map(str, paths)], capture_output=True, text=True,
                          timeout=120)


@needs_seccomp
def test_small_files_are_read_on_the_calling_thread(tmp_path):
    files = {
        "one.cnf": "p cnf 3 1\n1 -2 3 0\n",
        "empty.cnf": "",
        "many.cnf": "c a comment\np cnf 300 10000\n" + "1 -2 300 0\n" * 10_000,
        "one.wcnf": "p wcnf 3 2 10\n10 1 -2 0\n3 -3 0\n",
        "simplified.wcnf": "h 1 2 0\n" + "5 -1 0\n" * 5000,
    }
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    done = run_without_threads(*(tmp_path / name for name in files))
    assert (done.returncode, done.stdout, done.stderr) == (0, "read\n", "")


@needs_seccomp
def test_the_filter_catches_the_thread_of_a_big_file(tmp_path):
    """The filter above sees a reading thread: a file of several MB gets one."""
    big = tmp_path / "big.cnf"
    big.write_text("p cnf 3 800000\n" + "1 -2 3 0\n" * 800_000)
    done = run_without_threads(big)
    assert done.returncode == -signal.SIGSYS and done.stdout == ""


STALLED_PIPE = textwrap.dedent(r"""
    import os, signal, sys, threading
    from kelvane.formulas.loaders import load_cnf
    fifo, text = sys.argv[1], sys.argv[2]
    released = threading.Event()

    def writer():
        with open(fifo, "w") as out:
            out.write(text)
            out.flush()
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            released.wait(60)  # the rest of the text does not come

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    try:
        load_cnf(fifo)
        print("read")
    except KeyboardInterrupt:
        print("interrupted, pipe open" if thread.is_alive() else "interrupted, pipe closed")
    released.set()
""")


@pytest.mark.parametrize("text", ["", "p cnf 3 2\n1 -2 3 0\n", "p cnf 3 2\n1 -2"],
                         ids=["nothing yet", "a clause", "inside a clause"])
def test_ctrl_c_ends_the_read_of_a_stalled_pipe_that_holds_little(tmp_path, text):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    done = subprocess.run([sys.executable, "-c", STALLED_PIPE, str(fifo), text], capture_output=True, text=True,
                          timeout=120)
    assert (done.stdout, done.returncode) == ("interrupted, pipe open\n", 0), done.stderr


@pytest.mark.parametrize("name", ["load_cnf", "load_wcnf", "load_qcnf"])
def test_help_of_the_package_lists_each_loader(name):
    shown = pydoc.render_doc(kelvane.formulas.loaders, renderer=pydoc.plaintext)
    functions = shown.split("\nFUNCTIONS\n", 1)[1].split("\nDATA\n", 1)[0]
    function = getattr(kelvane.formulas.loaders, name)
    entry = pydoc.plaintext.document(function, name)
    assert entry.splitlines()[0].startswith(f"{name}(file_path")
    assert " ".join(entry.split()) in " ".join(functions.split())
    assert function.__doc__.splitlines()[0] in entry


# stat() of one path (named by the environment) says a small regular file: as if a FIFO took the
# place of a small file between the look at the path and its open.
STAT_AS_REGULAR = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
int stat(const char *path, struct stat *info) {
    int (*real)(const char *, struct stat *) = (int (*)(const char *, struct stat *))dlsym(RTLD_NEXT, "stat");
    int done = real(path, info);
    const char *swapped = getenv("SWAPPED_PATH");
    if (done == 0 && swapped != NULL && strcmp(path, swapped) == 0) {
        info->st_mode = S_IFREG | 0644;
        info->st_size = 10;
    }
    return done;
}
"""


@pytest.mark.skipif(platform.system() != "Linux", reason="a preloaded stat() of glibc")
def test_a_pipe_put_in_place_of_a_small_file_is_read_so_that_ctrl_c_ends_it(tmp_path):
    source = tmp_path / "stat.c"
    source.write_text(STAT_AS_REGULAR)
    shim = tmp_path / "stat.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    env = dict(os.environ, LD_PRELOAD=str(shim), SWAPPED_PATH=str(fifo))
    read = "import sys\nfrom kelvane.formulas.loaders import load_cnf\nprint(load_cnf(sys.argv[1]).clauses)"
    writer = subprocess.Popen(["sh", "-c", 'sleep 0.3; printf "p cnf 3 2\\n1 -2 0\\n3 0\\n" > "$0"', str(fifo)])
    done = subprocess.run([sys.executable, "-c", read, str(fifo)], env=env, capture_output=True, text=True,
                          timeout=120)
    writer.wait(60)
    assert (done.stdout, done.returncode) == ("[[1, -2], [3]]\n", 0), done.stderr
    # Ctrl-C taken by another thread than the reading one: only a caller that checks for it ends.
    stalled = STALLED_PIPE.replace("os.kill, (os.getpid(), signal.SIGINT)",
                                   "signal.pthread_kill, (threading.get_ident(), signal.SIGINT)")
    done = subprocess.run([sys.executable, "-c", stalled, str(fifo), "p cnf 3 2\n1 -2"], env=env,
                          capture_output=True, text=True, timeout=20)
    assert (done.stdout, done.returncode) == ("interrupted, pipe open\n", 0), done.stderr
