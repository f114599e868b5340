"""Parameter spaces at the edges of what SMAC 1.4 and ZVT read: each is refused by
generate_scenario, naming the parameter, or written so that it reads back unchanged."""
import json
import random
import os
import subprocess
import xml.etree.ElementTree as ET

import pytest

from kelvane.blackbox import ExecutionConstraints, RunSolver
from kelvane.tuning import Bool, Categorical, Choice, Int, NamedChoice, Real, ac
from kelvane.tuning.configurators import SMACScenario, ZVTScenario

INF = float("inf")


def entry_with(parameter, default):
    @ac
    def entry(p: parameter = default):
        return p

    return entry


def scenario(cls, entrypoint, global_cfg=()):
    limits = ExecutionConstraints(RunSolver(), s_wall_time=10)
    if cls is SMACScenario:
        return SMACScenario(entrypoint, limits, "runtime", list(global_cfg))
    return ZVTScenario(entrypoint, limits, "runtime", 1, 0, 10, list(global_cfg))


# (id, parameter, default); both configurators take these as they are
READABLE = [
    ("tiny lower bound", Real(1e-12, 1e-3), 1e-4),
    ("exponent default", Real(0.0, 1.0), 1e-05),
    ("decimal default", Real(0.0, 1.0), 0.1),
    ("ten decimals", Real(0.0, 1.0), 0.1234567891),
    ("huge bounds", Real(-1e300, 1e300), 0.0),
    ("huge default", Real(0.0, 1e20), 1e20),
    ("negative zero", Real(-1.0, 0.0), -0.0),
    ("integer bounds of a real", Real(0, 10), 3),
    ("integers up to 2**53", Int(-2 ** 53, 2 ** 53), -2 ** 53),
    ("whole float bounds of an integer", Int(0.0, 10.0), 5),
    ("bool default of an integer", Int(0, 1), True),
    ("repeated options", Categorical("a", "b", "a", "b"), "b"),
    ("one option", Categorical("only"), "only"),
    ("bool", Bool(), False),
    ("choice of one", Choice(Int(0, 3, default=1)), Int(0, 3, default=1)),
]

# what SMAC reads but ZVT's 50 decimals do not hold
SMAC_READABLE = READABLE + [("subnormal bound", Real(-1e-320, 1.0), 0.0)]

# (id, parameter, default, reason in SMAC's refusal)
SMAC_REFUSED = [
    ("default below ten decimals", Real(1e-12, 1e-3), 1e-11,
     "SMAC rounds the default 1e-11 to 10 decimals, which gives 0.0"),
    ("default with eleven decimals", Real(0.0, 1.0), 0.12345678901,
     "SMAC rounds the default 0.12345678901 to 10 decimals, which gives 0.123456789"),
    ("default too large to round", Real(0.0, 1e300), 1e299,
     "SMAC rounds the default 1e+299 to 10 decimals, which gives inf"),
    ("infinite upper bound", Real(0.0, INF), 1.0, "the upper bound inf is not a finite number"),
    ("infinite lower bound", Real(-INF, 0.0), -1.0, "the lower bound -inf is not a finite number"),
    ("one real", Real(1.0, 1.0), 1.0, "it has one value only"),
    ("bounds too far apart", Real(-1.7e308, 1.7e308), 0.0, "difference overflows"),
    ("int bound beyond doubles", Real(0, 10 ** 400), 1, "the upper bound 1000"),
    ("int bound between doubles", Real(0, 2 ** 53 + 1), 0, "the upper bound 9007199254740993 is no floating-point"),
    ("one integer", Int(5, 5), 5, "it has one value only, and SMAC needs a lower bound below the upper bound"),
    ("integer beyond 2**53", Int(0, 2 ** 53 + 1), 0, "the bound 9007199254740993 is beyond 2**53"),
    ("fractional integer bound", Int(0.5, 3), 1, "the lower bound 0.5 is not a whole number"),
]

# (id, parameter, default, reason in ZVT's refusal)
ZVT_REFUSED = [
    ("infinite upper bound", Real(0.0, INF), 1.0, "the upper bound inf is not a finite number"),
    ("infinite lower bound", Real(-INF, 0.0), -1.0, "the lower bound -inf is not a finite number"),
    ("bound below 50 decimals", Real(1e-60, 1.0), 0.5, "the bound 1e-60 is written with 50 decimals as 0.0"),
    ("bound cut by 50 decimals", Real(1.2345678e-45, 1.0), 0.5,
     "the bound 1.2345678e-45 is written with 50 decimals as 0." + "0" * 44 + "123457"),
    ("int bound beyond doubles", Real(0, 10 ** 400), 1, "is too large for a floating-point number"),
    ("subnormal bound", Real(-1e-320, 1.0), 0.0, "the bound -1e-320 is written with 50 decimals as -0.0"),
    ("fractional integer bound", Int(0, 3.5), 1, "the upper bound 3.5 is not a whole number"),
]

# ZVT takes one-value domains as they are
ZVT_READABLE = READABLE + [("one integer", Int(5, 5), 5), ("one real", Real(1.0, 1.0), 1.0),
                           ("integer beyond 2**53", Int(0, 2 ** 70), 2 ** 69)]


@pytest.mark.parametrize("cls, parameter, default, reason", [
    pytest.param(SMACScenario, *row[1:], id="smac-" + row[0]) for row in SMAC_REFUSED] + [
    pytest.param(ZVTScenario, *row[1:], id="zvt-" + row[0]) for row in ZVT_REFUSED])
def test_unreadable_parameters_are_refused_before_writing(tmp_path, cls, parameter, default, reason):
    # a readable configurable first: the refusal names the parameter at fault
    s = scenario(cls, entry_with(Int(0, 9), 1), [entry_with(parameter, default)])
    with pytest.raises(ValueError) as err:
        s.generate_scenario(tmp_path / "scen", log=False)
    prefix = ("SMAC" if cls is SMACScenario else "ZVT") + " cannot read the parameter 1:SEP:p: "
    assert str(err.value).startswith(prefix) and reason in str(err.value), str(err.value)
    assert not (tmp_path / "scen").exists()


def write_params(s, directory):
    # generate_scenario stores the scenario with pickle, which these local functions do not
    # allow: its checks and its parameter writer run here as it calls them
    directory.mkdir()
    s._check_scenario_files(directory)
    s._generate_params_file(directory)
    return s._generate_params_to_config()


@pytest.mark.parametrize("parameter, default", [pytest.param(*row[1:], id=row[0]) for row in ZVT_READABLE])
def test_zvt_reads_back_bounds_and_defaults(tmp_path, parameter, default):
    s = scenario(ZVTScenario, entry_with(parameter, default))
    leaves = write_params(s, tmp_path / "scen")
    tree = ET.parse(tmp_path / "scen" / "conf.xml").getroot()
    domains = {node.get("name"): node.get("domain") for node in tree.iter("node")}
    genome = {param.get("name"): param.get("value") for param in tree.find("seedgenome")}
    for name, leaf in leaves.items():
        if leaf["type"] in ("categorical", "bool"):
            options = domains[name][1:-1].split(",")
            assert sorted(options) == sorted(set(map(str, leaf["domain"]))) and genome[name] == str(leaf["default"])
            continue
        read = float if leaf["type"] == "real" else int
        assert [read(bound) for bound in domains[name][1:-1].split(", ")] == leaf["domain"], domains[name]
        assert read(genome[name]) == leaf["default"], genome[name]


VENV = os.environ.get("KELVANE_SMAC_VENV", "")
SMAC_PYTHON = os.path.join(VENV, "bin", "python")
needs_smac = pytest.mark.skipif(not (VENV and os.access(SMAC_PYTHON, os.X_OK)), reason="SMAC 1.4 is not installed: " +
                                os.environ.get("KELVANE_SMAC_SKIP", "KELVANE_SMAC_VENV names no venv with smac"))

# SMAC's own reader of params.pcs, as `smac --scenario` calls it
READER = """\
import json, logging, sys, warnings
warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)
from smac.utils.io.input_reader import InputReader
found = {}
for path in sys.argv[1:]:
    try:
        space = InputReader().read_pcs_file(path)
    except Exception as error:
        found[path] = type(error).__name__ + ": " + str(error)
        continue
    found[path] = {hp.name: {"kind": type(hp).__name__, "lower": getattr(hp, "lower", None),
                             "upper": getattr(hp, "upper", None), "default": hp.default_value,
                             "choices": list(getattr(hp, "choices", None) or getattr(hp, "sequence", None) or [])}
                   for hp in space.get_hyperparameters()}
print(json.dumps(found))
"""

KINDS = {"integer": "UniformIntegerHyperparameter", "real": "UniformFloatHyperparameter",
         "categorical": "CategoricalHyperparameter", "bool": "CategoricalHyperparameter"}


@needs_smac
def test_smac_reads_back_bounds_and_defaults(tmp_path):
    spaces = {}
    for number, (_, parameter, default) in enumerate(SMAC_READABLE):
        s = scenario(SMACScenario, entry_with(parameter, default))
        spaces[str(tmp_path / str(number) / "params.pcs")] = write_params(s, tmp_path / str(number))
    # all of them in one file, with the condition lines of the choice
    entries = [entry_with(parameter, default) for _, parameter, default in SMAC_READABLE]
    s = scenario(SMACScenario, entries[0], entries[1:])
    spaces[str(tmp_path / "all" / "params.pcs")] = write_params(s, tmp_path / "all")
    (tmp_path / "reader.py").write_text(READER)
    done = subprocess.run([SMAC_PYTHON, str(tmp_path / "reader.py")] + list(spaces), capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    for path, expected in spaces.items():
        assert isinstance(found[path], dict), (found[path], open(path).read())
        assert sorted(found[path]) == sorted(expected), path
        for name, leaf in expected.items():
            read = found[path][name]
            assert read["kind"] == KINDS[leaf["type"]], (name, read)
            if leaf["type"] in ("integer", "real"):
                assert [read["lower"], read["upper"], read["default"]] == leaf["domain"] + [leaf["default"]], \
                    (name, read, leaf)
            else:
                assert sorted(read["choices"]) == sorted(set(map(str, leaf["domain"]))), (name, read, leaf)
                assert read["default"] == str(leaf["default"]), (name, read, leaf)


def random_reals(count):
    # values about the 10-decimal rounding of defaults and the edge of its overflow
    rng = random.Random(35)
    scales = [-14, -12, -11, -10, -9, -3, 0, 3, 8, 15, 20, 297, 298, 299]

    def value():
        number = rng.uniform(-1, 1) * 10.0 ** rng.choice(scales)
        return round(number, rng.randint(0, 14)) if rng.random() < 0.5 else number

    return [sorted(value() for _ in range(3)) for _ in range(count)]


@needs_smac
def test_random_reals_are_refused_exactly_when_smac_changes_them(tmp_path):
    accepted, lines = {}, {}
    for number, (lower, default, upper) in enumerate(random_reals(300)):
        s = scenario(SMACScenario, entry_with(Real(lower, upper), default))
        try:
            accepted[number] = write_params(s, tmp_path / str(number))["_0_0__p"]
        except ValueError as err:
            assert str(err).startswith("SMAC cannot read the parameter 0:SEP:p: "), str(err)
        # the same line as written by hand, whatever kelvane makes of it
        lines[number] = tmp_path / f"{number}.pcs"
        lines[number].write_text(f"_0_0__p real [{lower!r},{upper!r}] [{default!r}]\n")
    (tmp_path / "reader.py").write_text(READER)
    paths = [str(path) for path in lines.values()] + [str(tmp_path / str(n) / "params.pcs") for n in accepted]
    done = subprocess.run([SMAC_PYTHON, str(tmp_path / "reader.py")] + paths, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert 50 < len(accepted) < 250, len(accepted)
    for number, (lower, default, upper) in enumerate(random_reals(300)):
        read = found[str(lines[number])]
        exact = isinstance(read, dict) and [read["_0_0__p"][key] for key in ("lower", "upper", "default")] == [
            lower, upper, default]
        assert exact == (number in accepted), (lower, default, upper, read)
        if number in accepted:
            read = found[str(tmp_path / str(number) / "params.pcs")]["_0_0__p"]
            assert [read["lower"], read["upper"], read["default"]] == [lower, upper, default]


def test_a_named_choice_holding_the_condition_connective_is_refused_for_smac(tmp_path):
    # SMAC splits condition lines at "&&": the condition would name an option that does not exist
    choice = NamedChoice({"fast&&safe": Int(0, 3, default=1), "slow": Int(0, 3, default=2)}, "slow")
    s = scenario(SMACScenario, entry_with(Int(0, 9), 1), [entry_with(choice, "slow")])
    with pytest.raises(ValueError) as err:
        s.generate_scenario(tmp_path / "scen", log=False)
    assert str(err.value) == ("SMAC cannot read the parameter 1:SEP:p:SEP:named_choice: its option 'fast&&safe' "
                              "holds '&&', at which SMAC splits the condition of 1:SEP:p:SEP:fast&&safe")
    assert not (tmp_path / "scen").exists()


CONDITION_READER = """\
import json, logging, sys, warnings
warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)
from smac.utils.io.input_reader import InputReader
space = InputReader().read_pcs_file(sys.argv[1])
print(json.dumps(sorted([c.child.name, c.parent.name, c.value] for c in space.get_conditions())))
"""


@needs_smac
def test_smac_reads_back_named_choices_with_punctuation(tmp_path):
    names = ["a&b", "-h", "--help", "x.y", "p+q", "50%"]
    choice = NamedChoice({name: Int(0, 3, default=1) for name in names}, "-h")
    s = scenario(SMACScenario, entry_with(choice, "-h"))
    leaves = write_params(s, tmp_path / "scen")
    (tmp_path / "reader.py").write_text(CONDITION_READER)
    done = subprocess.run([SMAC_PYTHON, str(tmp_path / "reader.py"), str(tmp_path / "scen" / "params.pcs")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    [parent] = [name for name, leaf in leaves.items() if leaf["type"] == "categorical"]
    children = [name for name in leaves if name != parent]
    assert json.loads(done.stdout) == sorted([child, parent, name] for child, name in zip(children, names))
