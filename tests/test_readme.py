"""The code blocks of README.md and docs/*.md run as written.

The blocks of one file run in order in one fresh directory, as a reader would type them: python
blocks with this interpreter, sh and bash blocks with bash, with this interpreter's directory
first on PATH (python, kelvane-run, runsolver). An HTML comment on the line before a block says
how to treat it:

    <!-- test: file NAME -->    the block is the text of the file NAME, written (executable) there
    <!-- test: output -->       the block is what the block before it prints
    <!-- test: smac -->         needs SMAC 1.4: run with KELVANE_SMAC_VENV as ./smac-venv
    <!-- test: synopsis -->     a command form with placeholders, not run
    <!-- test: skip (reason) --> not run here; the reason says what runs it

Blocks that submit to Slurm (they call sbatch) are the Slurm road, which tests/running/test_road.py
runs on its throw-away cluster: that test must read the file they are in.
"""
import os
import re
import stat
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
DOCS = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
RUNNABLE = {"python", "sh", "bash"}
FENCE = re.compile(r"^(?:<!-- test: (?P<mark>[^\n]*?) -->\n)?```(?P<lang>[\w-]*)\n(?P<body>.*?)^```$",
                   re.MULTILINE | re.DOTALL)


def blocks(doc):
    """(mark, language, text, line) of every fenced block of doc, in order."""
    text = doc.read_text()
    return [(m["mark"] or "", m["lang"], m["body"], text.count("\n", 0, m.start()) + 1)
            for m in FENCE.finditer(text)]


def smac_venv():
    venv = os.environ.get("KELVANE_SMAC_VENV", "")
    return venv if venv and os.access(os.path.join(venv, "bin", "smac"), os.X_OK) else None


def run_block(lang, body, cwd, timeout=300):
    env = dict(os.environ, PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    args = [sys.executable, "-c", body] if lang == "python" else ["bash", "-e", "-c", body]
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


def write_file(directory, name, body):
    path = directory / name
    path.write_text(body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def run_document(doc, work, only_smac):
    """Runs the blocks of doc in work; with only_smac, the files and the SMAC blocks alone."""
    listed = blocks(doc)
    for position, (mark, lang, body, line) in enumerate(listed):
        where = f"{doc.name}, line {line}"
        if mark.startswith("file "):
            write_file(work, mark[len("file "):], body)
            continue
        if mark == "output" or mark == "synopsis" or mark.startswith("skip") or lang not in RUNNABLE:
            continue
        if "sbatch" in body:
            road = (ROOT / "tests" / "running" / "test_road.py").read_text()
            assert doc.name in road, f"{where}: a Slurm block that tests/running/test_road.py does not read"
            continue
        if (mark == "smac") != only_smac:
            continue
        assert mark in ("", "smac"), f"{where}: unknown mark {mark!r}"
        done = run_block(lang, body, work)
        assert done.returncode == 0, f"{where} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
        following = listed[position + 1] if position + 1 < len(listed) else None
        if following and following[0] == "output":
            assert done.stdout == following[2], f"{where} printed:\n{done.stdout}"


@pytest.mark.parametrize("doc", DOCS, ids=lambda doc: doc.name)
def test_code_blocks_run_as_written(doc, tmp_path):
    run_document(doc, tmp_path, only_smac=False)


@pytest.mark.parametrize("doc", [doc for doc in DOCS if any(b[0] == "smac" for b in blocks(doc))],
                         ids=lambda doc: doc.name)
def test_smac_blocks_run_as_written(doc, tmp_path):
    venv = smac_venv()
    if venv is None:
        pytest.skip("SMAC 1.4 is not installed: " + os.environ.get("KELVANE_SMAC_SKIP",
                                                                   "KELVANE_SMAC_VENV names no venv with smac"))
    (tmp_path / "smac-venv").symlink_to(venv)
    run_document(doc, tmp_path, only_smac=True)


def test_every_reference_note_is_linked_from_the_readme():
    readme = (ROOT / "README.md").read_text()
    linked = set(re.findall(r"\]\((docs/[^)#]+)\)", readme))
    assert linked == {f"docs/{doc.name}" for doc in DOCS[1:]}
    for doc in DOCS:
        for target in re.findall(r"\]\(([\w./-]+\.md)(?:#[^)]*)?\)", doc.read_text()):
            assert (doc.parent / target).is_file(), f"{doc.name} links to a missing {target}"


def test_marks_are_known():
    for doc in DOCS:
        for mark, lang, _, line in blocks(doc):
            assert re.fullmatch(r"|file [\w.-]+|output|smac|synopsis|skip \(.+\)", mark), (doc.name, line, mark)
            assert not mark.startswith("file ") or lang in RUNNABLE, (doc.name, line)


def test_a_file_block_is_named_in_the_text_before_it():
    # the mark is an HTML comment, which rendered Markdown hides: the reader learns the name from the prose
    for doc in DOCS:
        text = doc.read_text()
        for match in FENCE.finditer(text):
            if (match["mark"] or "").startswith("file "):
                before = text[:match.start()].rstrip().rsplit("\n\n", 1)[-1]
                name = match["mark"][len("file "):]
                assert f"`{name}`" in before, f"{doc.name}: nothing before the block of {name} names it"


def test_docs_hold_only_the_reference_notes():
    assert sorted(path.name for path in (ROOT / "docs").iterdir()) == [doc.name for doc in DOCS[1:]]


def test_notes_stay_short_enough_to_read():
    # the README is an entry, not the reference; measured caveats go into tables, one row each
    assert len((ROOT / "README.md").read_text()) < 20_000
    for doc in DOCS:
        run, start, fenced = 0, 0, False
        for number, line in enumerate(doc.read_text().split("\n") + [""], 1):
            if line.startswith("```"):
                fenced = not fenced
            prose = not fenced and line.strip() and not line.lstrip().startswith(("|", "#", "<!--", "```"))
            if prose:
                run, start = run + 1, start if run else number
            else:
                assert run <= 20, f"{doc.name}, line {start}: a paragraph of {run} lines"
                run = 0
