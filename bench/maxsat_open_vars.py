"""LinearMaxSat with variables the solver leaves open against the same search deciding every
variable, on the corpus WCNF files, in one run.

Each file is loaded as the command line loads it (`load_wcnf(path, solver)`: the hard clauses go
into the solver only) and solved on a fresh Glucose41 four ways: every variable decided, with
`decide_card_vars=False`, with every problem variable in `not_decide_vars`, and with both. Times
are wall seconds of `solve()` (encoding included, parsing not), each run stopped at the limit;
the ratio is a way's time over the time with every variable decided (a file that the decided
search does not finish within the limit is not run the other ways). A cost that differs from the
decided search's optimum is listed at the end as wrong.

Measured (three runs each, other builds running beside): with `decide_card_vars=False`,
`driverlog01bc` took 0.95 to 1.10 s against 0.55 to 0.74 s deciding every variable,
`normalized_g9x9` 14.1 to 16.4 s against 1.32 to 1.60 s, and `CGSS_48_red-3254119129266484915`
3.6 to 4.4 s against 0.21 to 0.28 s.

    python bench/maxsat_open_vars.py               # wcnf-fuzz and wcnf-mse, 10 s per run
    python bench/maxsat_open_vars.py --all         # every WCNF file of the corpus
    python bench/maxsat_open_vars.py --limit 60 --folders wcnf-fuzz
"""
import argparse
import contextlib
import csv
import io
import lzma
import pathlib
import sys
import tempfile
import time

from kelvane.applications.linear import LinearMaxSat
from kelvane.solvers.sat import Glucose41
from kelvane.solvers.sat.solverbinder import load_wcnf

ROOT = pathlib.Path(__file__).resolve().parents[1]

WAYS = {
    "decided": lambda num_vars: dict(),
    "card open": lambda num_vars: dict(decide_card_vars=False),
    "problem open": lambda num_vars: dict(not_decide_vars=list(range(1, num_vars + 1))),
    "both open": lambda num_vars: dict(decide_card_vars=False, not_decide_vars=list(range(1, num_vars + 1))),
}


def run(path, limit, way):
    """(seconds, cost), or (None, reason) when stopped or refused."""
    solver = Glucose41()
    try:
        formula = load_wcnf(str(path), solver)
    except ValueError:
        return None, "refused"
    options = WAYS[way](formula.max_var())
    start = time.perf_counter()
    try:
        with contextlib.redirect_stdout(io.StringIO()) as out:
            cost = LinearMaxSat(formula, solver, verbose=False, **options).solve(timeout=limit)
    except (MemoryError, ValueError, TypeError) as error:
        return None, type(error).__name__
    seconds = time.perf_counter() - start
    if "s UNKNOWN" in out.getvalue().splitlines():
        return None, "limit"
    return seconds, cost


def plain(path, scratch):
    if path.suffix != ".xz":
        return path
    unpacked = pathlib.Path(scratch) / path.stem
    unpacked.write_bytes(lzma.decompress(path.read_bytes()))
    return unpacked


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus"), help="the corpus directory")
    parser.add_argument("--limit", type=float, default=10, help="seconds per run (default 10)")
    parser.add_argument("--folders", nargs="+", default=["wcnf-fuzz", "wcnf-mse"],
                        help="corpus folders to take (default wcnf-fuzz wcnf-mse)")
    parser.add_argument("--all", action="store_true", help="every WCNF file of the corpus")
    options = parser.parse_args()
    corpus = pathlib.Path(options.corpus)
    manifest = corpus / "MANIFEST.tsv"
    if not manifest.is_file():
        sys.exit("no corpus at {} (give --corpus)".format(corpus))
    rows = [row for row in csv.DictReader(open(manifest, newline=""), delimiter="\t") if row["format"] == "wcnf"
            and (options.all or row["file"].split("/")[0] in options.folders)]

    others = [way for way in WAYS if way != "decided"]
    print("{:<58} {:>9}".format("file", "decided s") + "".join(" {:>12} {:>6}".format(way + " s", "ratio")
                                                             for way in others))
    totals = {way: [0.0, 0.0] for way in others}  # decided, this way, on the files both solved
    wrong = []
    with tempfile.TemporaryDirectory() as scratch:
        for row in rows:
            path = plain(corpus / row["file"], scratch)
            base, optimum = run(path, options.limit, "decided")
            # Without the decided time there is no ratio to give: the other ways are skipped.
            results = {way: run(path, options.limit, way) if base is not None else (None, "-") for way in others}
            line = "{:<58} {:>9}".format(row["file"][:58], "{:.3f}".format(base) if base is not None else optimum)
            for way in others:
                seconds, cost = results[way]
                if seconds is not None and base is not None and cost != optimum:
                    wrong.append("{} {}: cost {}, decided {}".format(way, row["file"], cost, optimum))
                ratio = "-"
                if seconds is not None and base is not None:
                    ratio = "{:.2f}".format(seconds / base) if base > 0 else "-"
                    totals[way][0] += base
                    totals[way][1] += seconds
                line += " {:>12} {:>6}".format("{:.3f}".format(seconds) if seconds is not None else cost, ratio)
            print(line, flush=True)

    print()
    for way, (base, seconds) in totals.items():
        print("total on the files both solved within {:g} s, {} against decided: {:.3f} s / {:.3f} s = {}".format(
            options.limit, way, seconds, base, "{:.2f}".format(seconds / base) if base else "-"))
    for line in wrong:
        print("WRONG", line)
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
