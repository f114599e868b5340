"""load_qcnf on the QDIMACS files of the shared corpus, against a plain reader of the format."""
import pathlib

import pytest

from kelvane.formulas.loaders import load_qcnf

CORPUS = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "corpus"
pytestmark = pytest.mark.skipif(not (CORPUS / "MANIFEST.tsv").is_file(), reason="the shared corpus is not here")


def plain_reading(path):
    """Comments, levels and clauses line by line; the header's counts are not used."""
    comments, levels, clauses = [], [], []
    with open(path) as text:
        for line in text:
            line = line.strip()
            if not line:
                continue
            if line.startswith("c"):
                comments.append(line[2:])
            elif line.startswith("p"):
                continue
            elif line.split()[0] in ("e", "a"):
                levels.append((line.split()[0], [int(t) for t in line.split()[1:-1]]))
            else:
                clauses.append([int(t) for t in line.split()[:-1]])
    used = [abs(v) for _, vs in levels for v in vs] + [abs(l) for c in clauses for l in c]
    return comments, levels, clauses, max(used, default=0)


def test_every_qdimacs_file_of_the_corpus_reads():
    files = sorted((CORPUS / "qdimacs").glob("*.qdimacs"))
    assert len(files) == 13
    for path in files:
        qcnf = load_qcnf(path)
        comments, levels, clauses, max_var = plain_reading(path)
        assert qcnf._header == comments, path.name
        assert [(q, list(vs)) for q, vs in qcnf.quants] == levels, path.name
        assert qcnf.clauses == clauses and qcnf.num_clauses() == len(clauses), path.name
        assert qcnf.max_var() == max_var, path.name


def test_header_counts_larger_than_the_content_are_accepted():
    # Three corpus files declare more clauses than they hold.
    for name, count in [("preresolution_test", 2), ("sort_literals_order_test", 1), ("universal_reduction_test2", 3)]:
        path = CORPUS / "qdimacs" / f"{name}.qdimacs"
        assert "p cnf 3 4" in path.read_text()
        assert load_qcnf(path).num_clauses() == count
