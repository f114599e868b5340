"""A big file read and dropped again and again leaves the interpreter's memory as it found it: the
object allocator's arenas (1 MiB each) do not grow from round to round. A name string made fresh
after the lists, and kept by the type attribute cache, used to hold one arena a round."""
import random
import re
import subprocess
import sys
import textwrap

import pytest

ROUNDS = textwrap.dedent(r"""
    import gc, sys
    from kelvane.formulas.loaders import load_cnf, load_wcnf
    path = sys.argv[1]
    read = load_wcnf if path.endswith(".wcnf") else load_cnf
    for round_ in range(1, 13):
        formula = read(path)
        del formula
        gc.collect()
        if round_ in (3, 12):
            sys._debugmallocstats()
""")


@pytest.mark.parametrize("kind", ["cnf", "wcnf"])
def test_rounds_of_reads_leave_the_arenas_as_they_were(tmp_path, kind):
    rng = random.Random(5)
    path = tmp_path / f"big.{kind}"
    lines = []
    for i in range(150_000):
        clause = " ".join(str(rng.randint(1, 10 ** 6) * rng.choice((-1, 1))) for _ in range(rng.randint(1, 6)))
        lines.append(f"{rng.randint(1, 9) if kind == 'wcnf' else ''} {clause} 0\n")
    path.write_text(("c one comment\n" if kind == "cnf" else "") + "".join(lines))
    if kind == "cnf":
        path.write_text("p cnf 1000000 150000\n" + path.read_text())
    done = subprocess.run([sys.executable, "-c", ROUNDS, str(path)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    arenas = [int(n.replace(",", "")) for n in re.findall(r"# arenas allocated current\s*=\s*([\d,]+)", done.stderr)]
    assert len(arenas) == 2 and arenas[1] <= arenas[0] + 1, arenas
