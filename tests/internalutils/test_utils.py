"""Unit parsers, executable lookup, path and bool checks, ErrorHandlerParser."""
import argparse
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import kelvane.internalutils as iu
from kelvane.internalutils import utils

MEM_VALUE_ERROR = ("Invalid human size. Accepted Units: {MB or M, GB or G, TB or T} without decimals. "
                   "Example: '3 GB'")
TIME_VALUE_ERROR = ("Invalid human size. Accepted Units: {s, m, h, d, w} without decimals. "
                    "Example: '3 s', '10 m', '5 h' etc.")

MEM_CASES = [
    (None, None), (512, 512), ("3 GB", 3072), ("3 gb", 3072), ("3G", 3072), (" 3  g ", 3072),
    ("512M", 512), ("512 mb", 512), ("2 TB", 2097152), ("0 T", 0), (True, True), (-5, -5),
]
MEM_ERRORS = [
    ("1.5 G", ValueError, MEM_VALUE_ERROR), ("512", ValueError, MEM_VALUE_ERROR),
    ("3 KB", ValueError, MEM_VALUE_ERROR), ("3 GiB", ValueError, MEM_VALUE_ERROR),
    ("-1 G", ValueError, MEM_VALUE_ERROR), ("3 GBB", ValueError, MEM_VALUE_ERROR),
    (2.5, TypeError, "Expected memory size to be a string an integer or None"),
    ([], TypeError, "Expected memory size to be a string an integer or None"),
]
TIME_CASES = [
    (None, None), (30, 30), ("3 s", 3), ("10 m", 600), ("10 M", 600), ("5 h", 18000), ("2d", 172800),
    ("1 W", 604800),
]
TIME_ERRORS = [
    ("1.5 h", ValueError, TIME_VALUE_ERROR), ("90", ValueError, TIME_VALUE_ERROR),
    ("1 min", ValueError, TIME_VALUE_ERROR), ("3 ms", ValueError, TIME_VALUE_ERROR),
    ("1h 30m", ValueError, TIME_VALUE_ERROR),
    (2.0, TypeError, "Expected time unit to be a string an integer or None"),
]


@pytest.mark.parametrize("size, expected", MEM_CASES)
def test_memory_units(size, expected):
    result = iu.none_parse_mem_units(size)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("size, error, message", MEM_ERRORS)
def test_memory_unit_errors(size, error, message):
    with pytest.raises(error) as info:
        iu.none_parse_mem_units(size)
    assert str(info.value) == message


@pytest.mark.parametrize("t, expected", TIME_CASES)
def test_time_units(t, expected):
    assert iu.none_parse_time_units(t) == expected


@pytest.mark.parametrize("t, error, message", TIME_ERRORS)
def test_time_unit_errors(t, error, message):
    with pytest.raises(error) as info:
        iu.none_parse_time_units(t)
    assert str(info.value) == message


@pytest.fixture
def programs(tmp_path):
    exe = tmp_path / "tool"
    exe.write_text("#!/bin/sh\nexit 0\n")
    exe.chmod(0o755)
    plain = tmp_path / "plain"
    plain.write_text("data")
    plain.chmod(0o644)
    link = tmp_path / "link"
    link.symlink_to(exe)
    directory = tmp_path / "dir"
    directory.mkdir(mode=0o755)
    return {"exe": exe, "plain": plain, "link": link, "dir": directory, "missing": tmp_path / "missing"}


@pytest.mark.parametrize("which, expected", [("exe", True), ("link", True), ("plain", False), ("dir", False),
                                             ("missing", False)])
def test_is_exe(programs, which, expected):
    assert iu.is_exe(programs[which]) is expected
    assert iu.is_exe(str(programs[which])) is expected


def test_exists_follows_path(programs, monkeypatch):
    monkeypatch.setenv("PATH", str(programs["exe"].parent))
    assert iu.exists("tool") is True
    assert iu.exists("plain") is False
    assert iu.exists(str(programs["exe"])) is True


def test_get_program(programs, monkeypatch):
    monkeypatch.setenv("PATH", str(programs["exe"].parent))
    assert iu.get_program("tool", None) == str(programs["exe"])
    explicit = programs["exe"]
    assert iu.get_program("whatever", explicit) is explicit
    as_text = str(explicit)
    assert iu.get_program("whatever", as_text) is as_text


@pytest.mark.parametrize("flag, message", [
    ("PLAIN", "Expected {flag} to be an executable"),
    ("", "Expected  to be an executable"),
    (False, "Expected to find nosuchtool in PATH.\nPlease add nosuchtool to the path or provide a path to it. "
            "You may also disable it entirely"),
])
def test_get_program_errors(programs, monkeypatch, flag, message):
    monkeypatch.setenv("PATH", str(programs["exe"].parent))
    if flag == "PLAIN":
        flag = str(programs["plain"])
        message = message.format(flag=flag)
    with pytest.raises(ValueError) as info:
        iu.get_program("nosuchtool", flag)
    assert str(info.value) == message


def test_get_program_explicit_path_wins_over_path(programs, monkeypatch):
    monkeypatch.setenv("PATH", str(programs["exe"].parent))
    with pytest.raises(ValueError, match="to be an executable"):
        iu.get_program("tool", programs["plain"])


def test_path_or_err(programs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert iu.path_or_err("dir") == "dir"
    for bad in ("plain", "missing"):
        with pytest.raises(NotADirectoryError) as info:
            iu.path_or_err(bad)
        assert str(info.value) == bad and info.value.args == (bad,)


@pytest.mark.parametrize("val, expected", [("True", True), ("False", False)])
def test_parse_bool(val, expected):
    assert iu.parse_bool(val) is expected


@pytest.mark.parametrize("val", ["true", "FALSE", " True", True, 1])
def test_parse_bool_errors(val):
    with pytest.raises(ValueError) as info:
        iu.parse_bool(val)
    assert str(info.value) == f"Unexpected boolean value: {val}"


def test_signatures_have_no_defaults():
    for name, params in [("none_parse_mem_units", "(size)"), ("none_parse_time_units", "(t)"),
                         ("is_exe", "(fpath)"), ("exists", "(name)"), ("get_program", "(name, flag)"),
                         ("path_or_err", "(string)"), ("parse_bool", "(val)")]:
        assert str(inspect.signature(getattr(iu, name))) == params
    assert str(inspect.signature(iu.ErrorHandlerParser.error)) == "(self, message)"
    assert iu.ErrorHandlerParser.__init__.__annotations__ == {"return": None}


def test_reexports_are_the_module_objects():
    for name in ["none_parse_mem_units", "is_exe", "exists", "get_program", "ErrorHandlerParser", "path_or_err",
                 "parse_bool", "none_parse_time_units"]:
        assert getattr(iu, name) is getattr(utils, name)


def test_error_handler_parser_is_an_argument_parser():
    assert issubclass(iu.ErrorHandlerParser, argparse.ArgumentParser)
    parser = iu.ErrorHandlerParser(prog="tool", description="does things")
    parser.add_argument("--alpha")
    assert parser.parse_args(["--alpha", "1"]).alpha == "1"
    with pytest.raises(TypeError) as info:
        iu.ErrorHandlerParser(allow_abbrev=True)
    assert "got multiple values for keyword argument 'allow_abbrev'" in str(info.value)


def test_error_handler_parser_usage_error(capsys):
    parser = iu.ErrorHandlerParser(prog="tool", description="does things")
    parser.add_argument("--alpha")
    with pytest.raises(SystemExit) as info:
        parser.parse_args(["--alp", "1"])
    assert info.value.code == 2
    captured = capsys.readouterr()
    assert captured.err == "error: unrecognized arguments: --alp 1\n"
    assert captured.out == parser.format_help()


def test_path_or_err_as_argument_type_passes_through(tmp_path, capsys):
    parser = iu.ErrorHandlerParser(prog="tool")
    parser.add_argument("scenario_path", type=iu.path_or_err)
    with pytest.raises(NotADirectoryError):
        parser.parse_args([str(tmp_path / "missing")])
    assert capsys.readouterr().err == ""


def test_error_handler_parser_exit_status_in_a_process():
    code = ("from kelvane.internalutils import ErrorHandlerParser as P\n"
            "p = P(prog='tool'); p.add_argument('count', type=int); p.parse_args(['x'])")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 2
    assert out.stderr == "error: argument count: invalid int value: 'x'\n"
    assert out.stdout.startswith("usage: tool")
