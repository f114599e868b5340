"""Configurator scenarios: validation, parameter naming, configuration, conditions and files."""
import inspect
import locale
import os
import pickle

import pytest

from kelvane.blackbox import DockerEnforcer, ExecutionConstraints, PythonBlackBox, RunSolver, SystemBlackBox
from kelvane.tuning import Bool, Categorical, Choice, Int, NamedChoice, Real, ac
from kelvane.tuning.configurators import SMACScenario, ZVTScenario
from kelvane.tuning.configurators.abstract_configurator import AbstractConfigurator


def constraints(**values):
    values.setdefault("s_wall_time", 60)
    return ExecutionConstraints(RunSolver(), **values)


@ac
def tuned(data, seed, alpha: Int(0, 10) = 3, beta: Real(0.0, 1.0) = 0.5):
    return alpha


@ac
def helper(p: Int(-5, 5) = 0):
    return p


@ac
def chooser(data=None, c: Choice(Int(0, 9, default=1), Categorical("fast", "safe", default="fast")) = Int(0, 9, default=1)):
    return c


def plain(data, seed):
    return 0


class Solver(SystemBlackBox):
    config = {"level": Int(0, 5, default=1), "fast": Bool(default=True)}


class Runner(SystemBlackBox):
    config = {"level": Int(0, 5, default=1)}

    def run(self, *args, **kwargs):
        pass


class FromRunner(Runner):
    pass


class NotABox:
    pass


@ac
def positional(data, /, seed, *more, level: Int(0, 3) = 1):
    return level


@ac
def open_keywords(level: Int(0, 3) = 1, **options):
    return level


@ac
def keyword_only(*, data, seed, level: Int(0, 3) = 1):
    return level


def smac(entrypoint=tuned, **kwargs):
    kwargs.setdefault("data_kwarg", "data")
    kwargs.setdefault("input_data", ["i1", "i2"])
    kwargs.setdefault("run_obj", "runtime")
    return SMACScenario(entrypoint, kwargs.pop("constraints", constraints()), **kwargs)


SOLVER_OBJ = Solver(["solver", SystemBlackBox.Instance])
SEP = ":SEP:"

# (keyword arguments of smac(), exception, message)
CONSTRUCTION_ERRORS = [
    (dict(entrypoint=Solver, input_data=None, data_kwarg=None), ValueError,
     "A SystemBlackBox entrypoint always requires input data to be passed"),
    (dict(data_kwarg=5), ValueError, "Expected data_kwarg to be None or a string"),
    (dict(seed_kwarg=5), ValueError, "Expected seed_kwarg to be None or a string"),
    (dict(entrypoint=SOLVER_OBJ, data_kwarg="inst"), ValueError,
     "If entrypoint is a BlackBox (object or class) we expect to pass the data_kwarg instance as instance, "
     "not as inst\nPlease, set data_kwarg to None"),
    (dict(input_data=None), ValueError, "Either specify both input_data and data_kwarg or set them both to None"),
    (dict(input_data=("a",)), ValueError, "Expected Input Data to be None, or a list or a string"),
    (dict(input_data="/nonexistent/**/*.cnf"), ValueError,
     "Input data glob does not match any files. Check if input data parameter is correct"),
    (dict(run_obj="Runtime"), ValueError,
     "Unsupported value for 'run_obj': 'Runtime'. Supported values are 'runtime' or 'quality'"),
    (dict(run_obj="quality"), ValueError, "Expected quality regex match if optimizing for quality"),
    (dict(cost_for_crash="5"), ValueError, "Expected the (maximum cost / cost for crash) to be a number"),
    (dict(input_data=[]), ValueError, "No input data was provided"),
    (dict(input_data=[1, 2.0]), ValueError, "Mismatch types between input data elements"),
    (dict(input_data=[1, True]), ValueError, "Mismatch types between input data elements"),
    (dict(input_data=[True]), TypeError, "Input data is expected to be an string, an int, or a float "),
    (dict(entrypoint=NotABox), TypeError,
     "Entrypoint of type <class 'type'> is neither of [a function OR a blackbox class OR a blackbox object]"),
    (dict(entrypoint=5), TypeError,
     "Entrypoint of type <class 'int'> is neither of [a function OR a blackbox class OR a blackbox object]"),
    (dict(entrypoint=Runner, data_kwarg=None), TypeError,
     "Overriding run method on the entrypoint system black box is not supported!"),
    (dict(global_cfg=[plain]), TypeError, "Function plain missing configurable decorator"),
    (dict(global_cfg=[NotABox]), TypeError, "Class NotABox is not a blackbox class"),
    (dict(global_cfg=[SOLVER_OBJ]), TypeError,
     f"Received object blackbox {Solver!r} as configurable. This is not valid.\n"
     "You can only pass as configurables blackbox classes or configurable functions.\n"
     "You CAN pass blackbox objects as a configurable ENTRYPOINT. But not as an object in general"),
    (dict(global_cfg=[len]), TypeError,
     "Object len is neither of [a configurable function OR a blackbox class OR a blackbox object]"),
    # a candidate without __name__ keeps its TypeError, shown by its repr
    (dict(global_cfg=[5]), TypeError,
     "Object 5 is neither of [a configurable function OR a blackbox class OR a blackbox object]"),
    (dict(global_cfg=[helper, chooser, helper]), TypeError,
     "Object helper is is repeated as global configuration.\nThat should not happen.\nIf you want to configure "
     "something depending on the context use a local configurable (CfgCall/CfgCls/CfgObj)."),
    (dict(global_cfg=[helper, tuned]), TypeError,
     "Object tuned is is repeated as global configuration becausethe entrypoint is made automatically "
     "configurable.\nPlease remove the entrypoint from the list of configurables"),
    (dict(global_cfg=[tuned, tuned]), TypeError, "Object tuned is is repeated as global configuration.\n"
     "That should not happen.\nIf you want to configure something depending on the context use a local "
     "configurable (CfgCall/CfgCls/CfgObj)."),
    (dict(entrypoint=plain), ValueError,
     "Nothing to configure. Did you add configurable parameters to your configurables?"),
    (dict(constraints=ExecutionConstraints(DockerEnforcer())), ValueError,
     "Enforcer must be Runsolver in a tuning scenario."),
    (dict(constraints=ExecutionConstraints(RunSolver())), ValueError,
     "Expected to find either constraints.s_wall_time or cutoff attribute set"),
    # keywords that the entry point's function does not take: every evaluation would crash
    (dict(data_kwarg="inst"), ValueError, "data_kwarg 'inst' is no keyword parameter of the entrypoint tuned "
     "(data, seed, alpha, beta): every evaluation would fail with an unexpected keyword argument"),
    (dict(seed_kwarg="rng"), ValueError, "seed_kwarg 'rng' is no keyword parameter of the entrypoint tuned "
     "(data, seed, alpha, beta): every evaluation would fail with an unexpected keyword argument"),
    (dict(entrypoint=PythonBlackBox(tuned), data_kwarg="inst"), ValueError,
     "data_kwarg 'inst' is no keyword parameter of the entrypoint tuned (data, seed, alpha, beta): every "
     "evaluation would fail with an unexpected keyword argument"),
    (dict(entrypoint=positional, seed_kwarg="seed"), ValueError,
     "data_kwarg 'data' is no keyword parameter of the entrypoint positional (data, seed, more, level): every "
     "evaluation would fail with an unexpected keyword argument"),
    (dict(entrypoint=positional, data_kwarg="more", input_data=["i1"]), ValueError,
     "data_kwarg 'more' is no keyword parameter of the entrypoint positional (data, seed, more, level): every "
     "evaluation would fail with an unexpected keyword argument"),
]


@pytest.mark.parametrize("kwargs, kind, message", CONSTRUCTION_ERRORS)
def test_construction_errors(kwargs, kind, message):
    with pytest.raises(kind) as err:
        smac(**kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("kwargs", [
    dict(entrypoint=open_keywords, data_kwarg="inst", seed_kwarg="rng"),
    dict(entrypoint=keyword_only, seed_kwarg="seed"),
    dict(entrypoint=positional, data_kwarg="seed", seed_kwarg="level"),
    dict(entrypoint=PythonBlackBox(open_keywords), data_kwarg="anything"),
    dict(entrypoint=Solver, data_kwarg=None),
    dict(entrypoint=SOLVER_OBJ, data_kwarg="instance", seed_kwarg="seed"),
])
def test_keywords_the_entry_point_takes(kwargs, tmp_path):
    kwargs = dict(dict(data_kwarg="data", input_data=["i1"]), **kwargs)
    for build in (smac, zvt):
        build(**kwargs).generate_scenario(tmp_path / build.__name__, log=False)


def test_keywords_the_entry_point_lacks_are_refused_by_zvt_too():
    with pytest.raises(ValueError, match="^data_kwarg 'inst' is no keyword parameter of the entrypoint chooser "
                                         r"\(data, c\)"):
        zvt(data_kwarg="inst", input_data=["/a"])


def test_abstract_cannot_be_built():
    with pytest.raises(TypeError):
        AbstractConfigurator("smac", tuned, [], constraints(), "runtime", None, None, None, cost_max=1)


def test_fields_and_names():
    s = smac(global_cfg=[helper, Solver], seed_kwarg="seed")
    assert s.global_cfg == [tuned, helper, Solver] and isinstance(s.entrypoint, PythonBlackBox)
    assert list(s.generated_dict_params) == ["0:SEP:alpha", "0:SEP:beta", "1:SEP:p", "2:SEP:level", "2:SEP:fast"]
    assert s.reverse_index_lookup == {"_0_0__alpha": "0:SEP:alpha", "_1_0__beta": "0:SEP:beta", "_2_1__p": "1:SEP:p",
                                      "_3_2__level": "2:SEP:level", "_4_2__fast": "2:SEP:fast"}
    assert s._get_mangle_name() == {v: k for k, v in s.reverse_index_lookup.items()}
    assert (s.input_type, s.input_type_name, s.cost_max, s.template_name) == (str, "str", 2147483647.0, "smac")
    assert s.runnables == {0: s.entrypoint} and s.AS_RUNNABLE_ID == 0 and len(s.SAFE_CHAR_SET) == 62
    # the caller's list is copied, and so is every answer of _get_instances
    data = ["a"]
    s2 = smac(input_data=data)
    data.append("b")
    assert s2.input_data == ["a"] and s2._get_instances() is not s2.input_data
    assert smac(entrypoint=plain, global_cfg=[helper]).reverse_index_lookup == {"_0_1__p": "1:SEP:p"}
    assert smac(input_data=None, data_kwarg=None).input_data == ["filler"]
    for entry in (Solver, SOLVER_OBJ, FromRunner):
        s3 = smac(entrypoint=entry, data_kwarg=None)
        assert (s3.data_kwarg, s3.seed_kwarg) == ("instance", "seed")


@pytest.mark.parametrize("name, safe", [
    ("3:SEP:opts:SEP:max-len", "3__opts__max_len"), ("plain_name9", "plain_name9"), ("a.b c", "a_b_c"),
    ("é:x", "__x"), ("a:SEP::SEP:b", "a____b"),
])
def test_safe_python_id(name, safe):
    assert AbstractConfigurator._safe_python_id(name) == safe


def test_glob_input(tmp_path, monkeypatch):
    (tmp_path / "d" / "e").mkdir(parents=True)
    (tmp_path / "d" / "a.cnf").write_text("")
    (tmp_path / "d" / "e" / "b.cnf").write_text("")
    (tmp_path / "d" / "dir.cnf").mkdir()
    os.symlink(tmp_path / "d" / "a.cnf", tmp_path / "link.cnf")
    monkeypatch.chdir(tmp_path)
    found = smac(input_data="**/*.cnf").input_data
    assert sorted(found) == sorted([str((tmp_path / "d" / "a.cnf").resolve())] * 2 +
                                   [str((tmp_path / "d" / "e" / "b.cnf").resolve())])


@pytest.mark.parametrize("leaf_type, value, expected", [
    ("integer", "3", 3), ("integer", 3.7, 3), ("integer", -3.7, -3), ("real", "1e-3", 0.001), ("real", 2, 2.0),
    ("categorical", 2, "2"), ("ordinal", 0.5, "0.5"), ("bool", "True", True), ("bool", "False", False),
])
def test_cast_table(leaf_type, value, expected):
    params = {"x": {"type": leaf_type, "domain": [], "default": None}}
    result = AbstractConfigurator.cast_params({"x": value}, params)
    assert result == {"x": expected} and type(result["x"]) is type(expected)


@pytest.mark.parametrize("leaf_type, value, kind", [
    ("integer", "3.0", ValueError), ("bool", True, ValueError), ("bool", "true", ValueError),
    ("real", "x", ValueError), ("weird", "1", KeyError),
])
def test_cast_errors(leaf_type, value, kind):
    with pytest.raises(kind):
        AbstractConfigurator.cast_params({"x": value}, {"x": {"type": leaf_type}})


def test_configure():
    s = smac(global_cfg=[Solver])
    s.configure({"0:SEP:alpha": "7", "0:SEP:beta": "0.25", "_1_" + SEP + "level": "4"})
    assert tuned("i", 1) == 7
    assert Solver.get_config is not None
    with pytest.raises(KeyError):
        s.configure({"0:SEP:alpha": "3"})
    with pytest.raises(ValueError):
        s.configure({"_0_0__alpha": "3"})
    with pytest.raises(IndexError):
        s.configure({"5:SEP:x": "3"})
    s.configure({})


def test_conditions_tree():
    s = smac(entrypoint=chooser, global_cfg=[])
    params = s._generate_params_to_config()
    assert list(params) == ["_0_0__c__choice", "_1_0__c__option0", "_2_0__c__option1"]
    by_param, by_child = s._generate_constraints_tree()
    assert list(by_param) == ["_0_0__c__choice"]
    assert [tuple(c) for c in by_child.values()] == [("_1_0__c__option0", "_0_0__c__choice", "0"),
                                                      ("_2_0__c__option1", "_0_0__c__choice", "1")]
    nested = ac(lambda c: c)
    assert smac()._generate_constraints_tree() == ({}, {})


def lines(path):
    return path.read_text().split("\n")


def test_smac_files(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    s = smac(entrypoint=chooser, global_cfg=[Solver], constraints=constraints(s_real_memory=2048), x=1)
    s.generate_scenario("runs/scen/")
    assert capsys.readouterr().out == "[INFO] Successfully created scenario on runs/scen with 2 instances\n"
    d = tmp_path / "runs" / "scen"
    assert lines(d / "instances.txt") == ["i1", "i2", ""]
    assert lines(d / "params.pcs") == [
        "_0_0__c__choice categorical {'0','1'} ['0']",
        "_1_0__c__option0 integer [0,9] [1]",
        "_2_0__c__option1 categorical {'fast','safe'} ['fast']",
        "_3_1__level integer [0,5] [1]",
        "_4_1__fast categorical {'True','False'} ['True']",
        "_1_0__c__option0 | _0_0__c__choice == '0'",
        "_2_0__c__option1 | _0_0__c__choice == '1'", ""]
    assert lines(d / "scenario.txt") == [
        "algo = runs/scen/wrapper.sh", "paramfile = runs/scen/params.pcs", "train_inst_fn = runs/scen/instances.txt",
        "x = 1", "memory_limit = 2048", "run_obj = runtime", "cost_for_crash = 2147483647.0", "cutoff = 60", ""]
    wrapper = d / "wrapper.sh"
    assert oct(wrapper.stat().st_mode & 0o777) == "0o755"
    assert "wrapper-args" in wrapper.read_text() and "__@PYTHON#@PATH#__" not in wrapper.read_text()
    assert pickle.load(open(d / "abstract_scenario.pkl", "rb")).reverse_index_lookup == s.reverse_index_lookup


def test_smac_options():
    s = smac(cutoff=10, memory_limit=4096, cost_for_crash=1000)
    assert list(s.scenario_kwargs.items()) == [("cutoff", 10), ("run_obj", "runtime"), ("cost_for_crash", 1000)]
    s = smac(memory_limit=4096, constraints=constraints(s_real_memory=2048))
    assert list(s.scenario_kwargs) == ["memory_limit", "run_obj", "cost_for_crash", "cutoff"]
    assert s.scenario_kwargs["memory_limit"] == 2048


@ac
def bad_option(mode: Categorical("a,b", "c", default="c") = "c"):
    return mode


@ac
def quoted_option(mode: Categorical("'q'", "c", default="c") = "c"):
    return mode


@ac
def accented_option(mode: Categorical("caf\u00e9", "c", default="c") = "c"):
    return mode


@pytest.mark.parametrize("kwargs, message", [
    (dict(entrypoint=bad_option, data_kwarg=None, input_data=None), "SMAC cannot read the option 'a,b'"),
    (dict(entrypoint=quoted_option, data_kwarg=None, input_data=None), "SMAC cannot read the option \"'q'\""),
    (dict(entrypoint=accented_option, data_kwarg=None, input_data=None), "SMAC cannot read the option 'caf"),
    (dict(input_data=["a\tb"]), "SMAC cannot read the instance 'a\\\\tb'"),
    (dict(input_data=["has blank"]), "SMAC cannot read the instance 'has blank'"),
    (dict(input_data=[""]), "SMAC cannot read the instance ''"),
    (dict(output_dir="a#b"), "SMAC cannot read the scenario option output_dir"),
    (dict(output_dir="a\nb"), "SMAC cannot read the scenario option output_dir"),
    (dict(output_dir="a=b"), "SMAC cannot read the scenario option output_dir"),
    (dict(output_dir="a\tb"), "SMAC cannot read the scenario option output_dir"),
    (dict(output_dir="a  b"), "SMAC cannot read the scenario option output_dir"),
])
def test_smac_refuses_unreadable_values(tmp_path, kwargs, message):
    s = smac(**kwargs)
    with pytest.raises(ValueError, match="^" + message):
        s.generate_scenario(tmp_path / "scen")
    assert not (tmp_path / "scen").exists()
    with pytest.raises(ValueError, match="SMAC cannot read the scenario path"):
        smac().generate_scenario(tmp_path / "two  blanks")


def zvt(entrypoint=chooser, **kwargs):
    kwargs.setdefault("constraints", constraints())
    return ZVTScenario(entrypoint, kwargs.pop("constraints"), "runtime", 7, 0, 100, **kwargs)


def test_zvt_files(tmp_path):
    s = zvt(global_cfg=[helper], default_as_elite=True, data_kwarg="data", input_data=["/a", "/b"], population=50,
            extra="v", wrapper_exe="sh")
    assert list(s.scenario_kwargs.items())[-2:] == [("cost_min", 0), ("cost_max", 100)]
    out = tmp_path / "scen"
    s.generate_scenario(out, log=False)
    assert lines(out / "instances.txt") == ["7 /a", "7 /b", ""]
    settings = lines(out / "settings.txt")
    depth = len(os.path.abspath(out).strip("/").split("/"))
    assert settings == [
        "population = 50", "generations = 30", "min_generations = 0", "max_age = 3", "eval_group_size = 8",
        "eval_time_limit = 60", "tuner_rt_limit = 9223372036", "tuner_evals_limit = 2147483648",
        "winners_percentage = 0.1", "mutation_probability = 0.1", "sigma_percentage = 1.0",
        "crossover_operator = zvt", "crossover_probability = 0.1", "objective = sum", "cost_tolerance = 0.05",
        "use_elite_group = True", "instances_selector = ilinear", "instances_dir = " + "/".join([".."] * depth),
        "instances_min = 1", "instances_max = 0", "instances_gen_max = -2", "seed = 7", "extra = v",
        "wrapper_exe = bash", "cost_min = 0", "cost_max = 100", "wrapper_name = wrapper.sh", ""]
    assert (out / "conf.xml").read_bytes() == (
        b'<?xml version="1.0" ?>\n<algconf>\n'
        b'\t<node type="and" name="root" domain="[0, 0]" ignore="true">\n'
        b'\t\t<node type="or" name="_0_0__c__choice" prefix="-_0_0__c__choice " domain="{0,1}">\n'
        b'\t\t\t<node type="and" name="_1_0__c__option0" prefix="-_1_0__c__option0 " domain="[0, 9]" or-domain="{0}"/>\n'
        b'\t\t\t<node type="and" name="_2_0__c__option1" prefix="-_2_0__c__option1 " domain="{fast,safe}" or-domain="{1}"/>\n'
        b'\t\t</node>\n'
        b'\t\t<node type="and" name="_3_1__p" prefix="-_3_1__p " domain="[-5, 5]"/>\n'
        b'\t</node>\n'
        b'\t<seedgenome elite="true">\n'
        b'\t\t<param name="root" value="0"/>\n'
        b'\t\t<param name="_0_0__c__choice" value="0"/>\n'
        b'\t\t<param name="_1_0__c__option0" value="1"/>\n'
        b'\t\t<param name="_2_0__c__option1" value="fast"/>\n'
        b'\t\t<param name="_3_1__p" value="0"/>\n'
        b'\t</seedgenome>\n</algconf>')


@ac
def real_bounds(r: Real(0.1, 1) = 0.1):
    return r


def test_zvt_real_bounds_and_errors(tmp_path):
    s = ZVTScenario(real_bounds, constraints(), "runtime", 1, 0, 10)
    s.generate_scenario(tmp_path / "r", log=False)
    assert b'domain="[0.1000000000000000055511151231257827021181583404541, 1.0]"' in (tmp_path / "r" / "conf.xml").read_bytes()
    with pytest.raises(ValueError) as err:
        zvt(constraints=ExecutionConstraints(RunSolver()))
    assert str(err.value) == "Expected to find either constraints.s_wall_time or eval_time_limit set"
    assert zvt(constraints=ExecutionConstraints(RunSolver()), eval_time_limit=30).eval_time_limit == 30
    with pytest.raises(ValueError, match="^ZVT cannot read the setting"):
        zvt(note="a\nb").generate_scenario(tmp_path / "z", log=False)
    assert not (tmp_path / "z").exists()


# Every character at which str.split() splits, beyond the ASCII blanks, and names that have
# no text form in the file (surrogate escapes of a file name that is not UTF-8).
OTHER_WHITE_SPACE = [c for c in map(chr, range(0x110000)) if c.isspace() and c not in " \t\n\r"]
UNREADABLE_INSTANCES = (["x\ny", "", "has blank", "a\tb", "a\rb", " lead", "trail\n"] +
                        [f"a{space}b.cnf" for space in OTHER_WHITE_SPACE] +
                        ["caf\udce9.cnf", os.fsdecode(b"/inst/caf\xe9.cnf"), "\ud800"])


@pytest.mark.parametrize("build, configurator", [(smac, "SMAC"), (zvt, "ZVT")])
@pytest.mark.parametrize("instance", UNREADABLE_INSTANCES, ids=ascii)
def test_instances_that_the_instances_file_cannot_hold(tmp_path, build, configurator, instance):
    with pytest.raises(ValueError) as err:
        build(data_kwarg="data", input_data=["/ok", instance]).generate_scenario(tmp_path / "scen", log=False)
    assert str(err.value) == (f"{configurator} cannot read the instance {instance!r}: instances must be non-empty "
                              "and hold no white space")
    assert not (tmp_path / "scen").exists()


# Names beyond ASCII that hold no white space: zero-width and soft-hyphen characters are no
# white space to str.split().
READABLE_INSTANCES = ["/inst/caf\xe9.cnf", "a\u200bb", "\u65e5\u672c.cnf", "a\xadb", "x\u2060y", "\U0001f600"]


@pytest.mark.parametrize("build, seed", [(smac, []), (zvt, ["7"])])
def test_instances_beyond_ascii_are_written_as_given(tmp_path, build, seed):
    build(data_kwarg="data", input_data=READABLE_INSTANCES).generate_scenario(tmp_path / "scen", log=False)
    text = (tmp_path / "scen" / "instances.txt").read_text(encoding=locale.getpreferredencoding(False))
    assert [line.split() for line in text.split("\n")] == [seed + [name] for name in READABLE_INSTANCES] + [[]]


@pytest.mark.parametrize("option", ["a b", "a,b", "{a", "a}", "a\tb"])
def test_zvt_refuses_unreadable_options(tmp_path, option):
    @ac
    def entry(mode: Categorical(option, "c", default="c") = "c"):
        return mode

    with pytest.raises(ValueError) as err:
        ZVTScenario(entry, constraints(), "runtime", 1, 0, 10).generate_scenario(tmp_path / "z", log=False)
    assert str(err.value).startswith(f"ZVT cannot read the option {option!r} of ")
    assert not (tmp_path / "z").exists()


@pytest.mark.parametrize("cls, tail", [
    (SMACScenario, [("global_cfg", []), ("data_kwarg", None), ("seed_kwarg", None), ("input_data", None),
                    ("quality_regex", None), ("cost_for_crash", 2147483647.0)]),
    (ZVTScenario, [("global_cfg", []), ("eval_time_limit", None), ("data_kwarg", None), ("seed_kwarg", None),
                   ("input_data", None), ("quality_regex", None), ("default_as_elite", False)]),
])
def test_scenario_signatures(cls, tail):
    parameters = list(inspect.signature(cls.__init__).parameters.values())
    required = ["self", "entrypoint", "constraints", "run_obj"] + (["seed", "cost_min", "cost_max"]
                                                                   if cls is ZVTScenario else [])
    assert [p.name for p in parameters[:len(required)]] == required
    assert all(p.default is inspect.Parameter.empty for p in parameters[:len(required)])
    assert [(p.name, p.default) for p in parameters[len(required):-1]] == tail
    assert (parameters[-1].name, parameters[-1].kind) == ("scenario_kwargs", inspect.Parameter.VAR_KEYWORD)


def test_scenarios_leave_their_arguments_alone():
    configurables = [helper]
    options = {"x": 1, "memory_limit": 4096}
    built = [SMACScenario(tuned, constraints(s_real_memory=2048), "runtime", configurables, **options),
             ZVTScenario(tuned, constraints(), "runtime", 7, 0, 100, configurables, **options),
             SMACScenario(tuned, constraints(), "runtime"), ZVTScenario(tuned, constraints(), "runtime", 7, 0, 100)]
    assert configurables == [helper] and options == {"x": 1, "memory_limit": 4096}
    assert all(s.scenario_kwargs is not options for s in built)
    for cls in (SMACScenario, ZVTScenario):
        assert inspect.signature(cls.__init__).parameters["global_cfg"].default == []


def test_an_existing_directory_is_refused_before_the_checks(tmp_path):
    target = tmp_path / "scen"
    target.mkdir()
    (target / "kept.txt").write_text("mine")
    # unreadable for SMAC as well, but the directory decides first
    with pytest.raises(ValueError, match="^Directory or File .* already exists$"):
        smac(input_data=["has blank"]).generate_scenario(target)
    assert [p.name for p in target.iterdir()] == ["kept.txt"]
