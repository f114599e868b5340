"""Result parsers of SMAC and ZVT, and the saved configurations they write."""
import json
import os
import shlex
import stat
import subprocess
import sys

import pytest

from kelvane.tuning.configurators.utils import SMACParser, ZVTParser
from kelvane.tuning.configurators.utils.generic import save_configs_generic

COST = "INFO:smac:Estimated cost of incumbent: 3.0\n"
OLD_BLOCK = "INFO:smac:Final Incumbent: Configuration:\n  _0_0__x, Value: 3\n  _1_0__mode, Value: 'fast'\n\n"
DICT_BLOCK = ("INFO:smac:Final Incumbent: Configuration(values={\n"
              "  '_0_0__x': 3.5,\n  '_1_0__mode': 'fast',\n  '_2_0__s': \"it's\",\n})\n")


def write(path, text, newline=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", newline=newline) as f:
        f.write(text)
    return path


@pytest.mark.parametrize("text, expected", [
    (OLD_BLOCK, {"_0_0__x": "3", "_1_0__mode": "'fast'"}),
    (DICT_BLOCK, {"_0_0__x": "3.5", "_1_0__mode": "fast", "_2_0__s": "it's"}),
    ("x Final Incumbent: Configuration(values={})\n", {}),
    ("Final Incumbent: Configuration\n   a, Value: 1  \n a, Value: 2\nb, Value: 3", {"a": "2", "b": "3"}),
    ("Final Incumbent: Configuration", {}),
    ("Final Incumbent: Configuration\n\na, Value: 1\n", {}),
    ("nothing here\n", None),
])
def test_smac_incumbent_block(text, expected):
    assert SMACParser("x")._get_config(text) == expected


@pytest.mark.parametrize("line, message", [
    ("a, Value: 1, Value: 2", "too many values to unpack (expected 2)"),
    ("a = 1", "not enough values to unpack (expected 2, got 1)"),
])
def test_smac_bad_block_line(line, message):
    with pytest.raises(ValueError) as err:
        SMACParser("x")._get_config("Final Incumbent: Configuration\n" + line + "\n")
    assert str(err.value) == message


def test_smac_walks_directory(tmp_path):
    out = tmp_path / "out"
    a = write(out / "run_1" / "log.txt", COST + OLD_BLOCK)
    b = write(out / "run_2" / ".hidden" / "log.txt", COST + DICT_BLOCK, newline="\r\n")
    write(out / "no_cost.txt", OLD_BLOCK)
    write(out / "empty_block.txt", COST + "Final Incumbent: Configuration")
    (out / "sub").mkdir()
    top = write(out / "top.txt", "no incumbent here\n")
    # a file names its whole directory
    configs = SMACParser(str(top)).get_configs()
    assert sorted(configs) == sorted([str(a), str(b)])
    assert list(SMACParser(str(a)).get_configs()) == [str(a)]
    assert configs[str(b)]["_1_0__mode"] == "fast"
    # the path text is the normalised directory joined with the file's own path
    assert set(SMACParser(str(out) + "//./").get_configs()) == {str(a), str(b)}


def test_smac_incomplete_log(tmp_path):
    write(tmp_path / "log.txt", COST)
    with pytest.raises(ValueError) as err:
        SMACParser(str(tmp_path) + "/").get_configs()
    assert str(err.value) == "Expected to find config on " + str(tmp_path)
    assert SMACParser(str(tmp_path)).get_configs(raise_if_incomplete=False) == {}
    with pytest.raises(ValueError, match="Expected to find config on"):
        SMACParser(str(tmp_path)).save_configs(str(tmp_path / "o"), str(tmp_path), "best")
    assert not (tmp_path / "o").exists()


def test_smac_missing_path(tmp_path):
    with pytest.raises(ValueError) as err:
        SMACParser(str(tmp_path / "missing")).get_configs()
    assert str(err.value) == "Expected input path to be a directory"


@pytest.mark.parametrize("text, expected", [
    ('Last winner genome: {"a": 1, "b": "x"}\n', {"a": 1, "b": "x"}),
    ('Last winner genome:{"a": 1}\nLast winner genome: {"a": 2}\n', {"a": 1}),
    ('Last winner genome: {"a": 1.5}\r\n', {"a": 1.5}),
    (' Last winner genome: {"a": 1}\n', None),
    ('last winner genome: {"a": 1}\n', None),
    ("Last winner genome: {}\n", {}),
])
def test_zvt_winner_line(tmp_path, text, expected):
    log = write(tmp_path / "out.log", text, newline="")
    parser = ZVTParser(str(log))
    assert parser.get_config(raise_if_incomplete=False) == expected
    assert parser.get_configs(raise_if_incomplete=False) == ({str(log): expected} if expected else {})


def test_zvt_missing_config(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for missing in ["./out.log", "."]:
        with pytest.raises(ValueError) as err:
            ZVTParser(missing).get_config()
        assert str(err.value) == "Expected to find config on " + os.path.normpath(missing)
        assert ZVTParser(missing).get_configs(raise_if_incomplete=False) == {}
    write(tmp_path / "bad.log", "Last winner genome: {nope\n")
    with pytest.raises(json.JSONDecodeError):
        ZVTParser("bad.log").get_config()


@pytest.fixture
def scenario_dir(tmp_path):
    """A stand-in scenario directory whose entry point prints its arguments."""
    directory = tmp_path / "scen $HOME dir"
    directory.mkdir()
    entry = directory / "python_entrypoint.py"
    entry.write_text("import sys, json\nprint(sys.argv[1:], json.load(open(sys.argv[4])))\n")
    entry.chmod(0o755)
    return directory


def test_save_single_and_numbered(tmp_path, scenario_dir, monkeypatch):
    monkeypatch.chdir(tmp_path)
    save_configs_generic({"log": {"_0_0__x": "3", "_1_0__b": 2}}, "one", str(scenario_dir.name), "best")
    assert sorted(os.listdir("one")) == ["best.json", "best.sh"]
    assert (tmp_path / "one" / "best.json").read_text() == '{\n    "_0_0__x": "3",\n    "_1_0__b": 2\n}'
    script = tmp_path / "one" / "best.sh"
    lines = script.read_text().split("\n")
    assert lines[0] == "#!/bin/bash" and lines[2] == "" and len(lines) == 3
    mode = stat.S_IMODE(script.stat().st_mode)
    assert mode & 0o100 and not mode & 0o011
    # the paths survive a `$` in them; the script works from any directory
    run = subprocess.run([str(script), "i1", "7", "extra"], cwd="/", capture_output=True, text=True, check=True)
    expected_json = str((tmp_path / "one" / "best.json").resolve())
    assert run.stdout == str(["json", "i1", "7", expected_json]) + " {'_0_0__x': '3', '_1_0__b': 2}\n"
    assert shlex.split(lines[1])[0] == sys.executable

    save_configs_generic({"a": {"x": 1}, "b": {"x": 2}}, tmp_path / "two", scenario_dir, "best")
    assert sorted(os.listdir(tmp_path / "two")) == ["best-0.json", "best-0.sh", "best-1.json", "best-1.sh"]
    assert json.loads((tmp_path / "two" / "best-1.json").read_text()) == {"x": 2}
    save_configs_generic({}, tmp_path / "none", scenario_dir, "best")
    assert os.listdir(tmp_path / "none") == []


def test_save_checks(tmp_path, scenario_dir):
    cases = [
        (tmp_path / "missing", tmp_path / "o1", FileNotFoundError, "Scenario path does not exist"),
        (scenario_dir / "python_entrypoint.py", tmp_path / "o1", FileNotFoundError, "Scenario path does not exist"),
        (tmp_path, scenario_dir, ValueError, "Scenario path is not a valid configuration scenario"),
        (scenario_dir, scenario_dir, FileExistsError, "Output directory already exists"),
    ]
    for scenario, out, kind, message in cases:
        with pytest.raises(kind) as err:
            save_configs_generic({"a": {"x": 1}}, out, scenario, "best")
        assert str(err.value) == message
    assert not (tmp_path / "o1").exists()
    (scenario_dir / "python_entrypoint.py").chmod(0o644)
    with pytest.raises(ValueError, match="not a valid configuration scenario"):
        save_configs_generic({"a": {"x": 1}}, tmp_path / "o2", scenario_dir, "best")


def test_parsers_save(tmp_path, scenario_dir):
    write(tmp_path / "smac" / "a.txt", COST + OLD_BLOCK)
    SMACParser(str(tmp_path / "smac")).save_configs(str(tmp_path / "s"), str(scenario_dir), "best")
    assert json.loads((tmp_path / "s" / "best.json").read_text()) == {"_0_0__x": "3", "_1_0__mode": "'fast'"}
    log = write(tmp_path / "zvt.log", 'Last winner genome: {"a": 1}\n')
    ZVTParser(str(log)).save_configs(str(tmp_path / "z"), str(scenario_dir), "w")
    assert json.loads((tmp_path / "z" / "w.json").read_text()) == {"a": 1}
