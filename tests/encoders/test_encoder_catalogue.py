import inspect
import subprocess
import sys
import textwrap
import typing

import pytest
from pypblib import pblib
from pysat.card import CardEnc, EncType

from kelvane.encoders.pb import Encoder

CARD_NAMES = ["best", "pairwise", "seqcounter", "sortnetwrk", "cardnetwrk", "bitwise", "ladder", "totalizer",
              "mtotalizer", "kmtotalizer"]
PB_NAMES = ["best", "bdd", "seqcounter", "sortnetwork", "adder", "binarymerge"]

TABLES = [
    ("cardenc", {"best": EncType.seqcounter, **{n: getattr(EncType, n) for n in CARD_NAMES[1:]}}),
    ("pbenc", {"best": pblib.PB_BEST, "bdd": pblib.PB_BDD, "seqcounter": pblib.PB_SWC,
               "sortnetwork": pblib.PB_SORTINGNETWORKS, "adder": pblib.PB_ADDER,
               "binarymerge": pblib.PB_BINARY_MERGE}),
    ("inc_pbenc", {"best": pblib.PB_BEST, "seqcounter": pblib.PB_SWC, "adder": pblib.PB_ADDER}),
    ("amoenc", {"best": pblib.AMO_BEST, "nested": pblib.AMO_NESTED, "bdd": pblib.AMO_BDD,
                "bimander": pblib.AMO_BIMANDER, "commander": pblib.AMO_COMMANDER, "kproduct": pblib.AMO_KPRODUCT,
                "binary": pblib.AMO_BINARY, "pairwise": pblib.AMO_PAIRWISE}),
    ("amkenc", {"best": pblib.AMK_BEST, "bdd": pblib.AMK_BDD, "card": pblib.AMK_CARD}),
    ("pbcomp", {"<": pblib.LEQ, ">": pblib.GEQ, "=": pblib.BOTH}),
    ("card_at_k_method", {"<": CardEnc.atmost, ">": CardEnc.atleast, "=": CardEnc.equals}),
    ("error_not_supported", {"<": "AMK", "=": "EQUAL if bound greater than 1",
                             "<>": "RANGE if leq bound greater than 1"}),
]


@pytest.mark.parametrize("name, expected", TABLES)
def test_tables(name, expected):
    table = getattr(Encoder, name)
    assert list(table) == list(expected) and table == expected


LISTINGS = [
    (Encoder.card_encodings, CARD_NAMES),
    (Encoder.pb_encodings, PB_NAMES),
    (Encoder.get_incremental_pb_encodings, ["best", "seqcounter", "adder"]),
    (Encoder.get_incremental_amo_encodings,
     ["best", "nested", "bdd", "bimander", "commander", "kproduct", "binary", "pairwise", "totalizer"]),
    (Encoder.get_incremental_amk_encodings, ["best", "bdd", "card", "totalizer"]),
]


@pytest.mark.parametrize("listing, expected", LISTINGS)
def test_listings_are_new_lists(listing, expected):
    names = listing()
    assert names == expected
    names.append("extra")
    assert listing() == expected


def test_tables_are_read_at_call_time():
    Encoder.cardenc["mine"] = EncType.totalizer
    try:
        assert Encoder.card_encodings()[-1] == "mine"
        assert Encoder.at_most_k([1, 2, 3], 1, encoding="mine") == Encoder.at_most_k([1, 2, 3], 1,
                                                                                      encoding="totalizer")
    finally:
        del Encoder.cardenc["mine"]
    with pytest.raises(ValueError):
        Encoder.at_most_k([1, 2, 3], 1, encoding="mine")


@pytest.mark.parametrize("literals, expected", [([3, -7, 5], 7), ([-1], 1), ([2, 2], 2)])
def test_get_max_var(literals, expected):
    assert Encoder.get_max_var(literals) == expected


@pytest.mark.parametrize("literals, exception", [([], ValueError), (["a"], TypeError), ([1, "a"], TypeError)])
def test_get_max_var_errors_are_the_platforms(literals, exception):
    with pytest.raises(exception) as ours:
        Encoder.get_max_var(literals)
    with pytest.raises(exception) as theirs:
        max(abs(lit) for lit in literals)
    assert str(ours.value) == str(theirs.value)


VALIDATOR_CASES = [
    # (validator, arguments, exception or None, message)
    ("_check_literals", ([1, 1, -1],), None, None),
    ("_check_literals", ([1, True],), ValueError, "Literals must be an integers list."),
    ("_check_literals", ([1, 2.0],), ValueError, "Literals must be an integers list."),
    ("_check_literals", (None,), ValueError, "No literals are provided"),
    ("_check_literals", ([],), ValueError, "No literals are provided"),
    ("_check_literals", ([0, 1, 1, -1],), ValueError, "Literals cannot contain variable 0."),
    ("_check_weights", ([2, 0.5, -1], [1, 2, 3]), None, None),
    ("_check_weights", ([1, "2"], [1, 2]), TypeError, "Weights must be an integers list."),
    ("_check_weights", ([1, True], [1, 2]), TypeError, "Weights must be an integers list."),
    ("_check_weights", (["a"], [1, 2]), TypeError, "Weights must be an integers list."),
    ("_check_weights", ([1], [1, 2]), ValueError, "Same nunber of weights and literals must be provided."),
    ("_check_weights", (None, [1, 2]), ValueError, "No weights are provided"),
    ("_check_weights", ([], [1, 2]), ValueError, "No weights are provided"),
    ("_check_card_encoding", ("totalizer",), None, None),
    ("_check_card_encoding", ("nested",), ValueError, 'Not such "nested" encoding available for at most one.'),
    ("_check_card_encoding", ({},), TypeError, None),
    ("_check_card_encoding_type", ("pairwise", "<", 1, "<"), None, None),
    ("_check_card_encoding_type", ("pairwise", "<", 1.0, "<"), None, None),
    ("_check_card_encoding_type", ("pairwise", "<", 2, "<"), ValueError, "pairwise encoding not supported for AMK."),
    ("_check_card_encoding_type", ("pairwise", "<", 0, "<"), ValueError, "pairwise encoding not supported for AMK."),
    ("_check_card_encoding_type", ("ladder", "=", 3, "="), ValueError,
     "ladder encoding not supported for EQUAL if bound greater than 1."),
    ("_check_card_encoding_type", ("bitwise", "<", 2, "<>"), ValueError,
     "bitwise encoding not supported for RANGE if leq bound greater than 1."),
    ("_check_card_encoding_type", ("pairwise", ">", 5, ">"), None, None),
    ("_check_card_encoding_type", ("totalizer", "<", 9, "<"), None, None),
    ("_check_card_encoding_type", ("pairwise", "<", 2, "?"), KeyError, None),
    ("_check_card_encoding_type", ("nested", ">", 1, ">"), ValueError,
     'Not such "nested" encoding available for at most one.'),
    ("_check_pb_encoding", ("sortnetwork",), None, None),
    ("_check_pb_encoding", ("totalizer",), ValueError,
     'Not such "totalizer" pseudo-boolean encoding available for at most one.'),
    ("_check_pb_encoding", ("sortnetwrk",), ValueError,
     'Not such "sortnetwrk" pseudo-boolean encoding available for at most one.'),
    ("_check_pb_encoding", (3,), ValueError, 'Not such "3" pseudo-boolean encoding available for at most one.'),
    ("_check_inc_amo_encoding", ("kproduct",), None, None),
    ("_check_inc_amo_encoding", ("totalizer",), ValueError, 'Not such "totalizer" AMO incremental encoding available.'),
    ("_check_inc_amk_encoding", ("card",), None, None),
    ("_check_inc_amk_encoding", ("nested",), ValueError, 'Not such "nested" AMK incremental encoding available.'),
    ("_check_inc_pb_encoding", ("adder",), None, None),
    ("_check_inc_pb_encoding", ("bdd",), ValueError,
     'Not such "bdd" pseudo-boolean incremental encoding available.'),
    ("_check_inc_pb_encoding", ([],), TypeError, None),
]


@pytest.mark.parametrize("validator, arguments, exception, message", VALIDATOR_CASES)
def test_validators(validator, arguments, exception, message):
    check = getattr(Encoder, validator)
    if exception is None:
        assert check(*arguments) is None
        return
    with pytest.raises(exception) as raised:
        check(*arguments)
    if message is not None:
        assert str(raised.value) == message


def used_encoding(config, kind, capfd):
    """The encoder that PBLib reports for an incremental constraint of `kind` under `config`."""
    weights, bound = {"AMO": ([1] * 4, 1), "AMK": ([1] * 4, 2), "PB": ([2, 1, 3, 1], 3)}[kind]
    config.print_used_encoding(True)
    capfd.readouterr()
    constraint = pblib.IncPBConstraint([pblib.WeightedLit(l, w) for l, w in zip([1, 2, 3, 4], weights)],
                                       pblib.LEQ, bound)
    pblib.Pb2cnf(config).encode_inc_initial(constraint, pblib.VectorClauseDatabase(config), pblib.AuxVarManager(5))
    return capfd.readouterr().out.strip()


SETUP_CASES = [
    ("best", "AMO", "AMO", "c encode with nested amo encoder"),
    ("pairwise", "AMO", "AMO", "c encode with naive amo encoder"),
    ("best", "PB", "PB", "c encode incremental with SWC"),
    ("adder", "PB", "PB", "c encode incremental with adder"),
    ({"PB": "adder", "AMO": "card", "AMK": "bdd"}, None, "PB", "c encode incremental with adder"),
    ({"PB": "adder", "AMO": "pairwise", "AMK": "bdd"}, None, "AMO", "c encode with naive amo encoder"),
    ({"PB": "adder", "AMO": "card", "AMK": "bdd"}, None, "AMO", "c encode with nested amo encoder"),
]


@pytest.mark.parametrize("encoding, cl_type, kind, report", SETUP_CASES)
def test_setup_inc_config(encoding, cl_type, kind, report, capfd):
    config = Encoder._setup_inc_config(encoding, cl_type)
    assert isinstance(config, pblib.PBConfig)
    assert used_encoding(config, kind, capfd) == report


@pytest.mark.parametrize("encoding, cl_type", [("bdd", "PB"), ("card", "AMO"), ("nested", "AMK")])
def test_setup_inc_config_unknown_name(encoding, cl_type):
    with pytest.raises(KeyError):
        Encoder._setup_inc_config(encoding, cl_type)


def test_setup_inc_config_other_kind_sets_no_encoder():
    assert isinstance(Encoder._setup_inc_config("seqcounter", None), pblib.PBConfig)


def test_setup_all_types_missing_key():
    with pytest.raises(KeyError):
        Encoder._setup_all_types(pblib.PBConfig(), {"PB": "adder", "AMO": "best"})


def test_encoder_is_a_class_of_static_functions():
    assert Encoder.__bases__ == (object,)
    assert "at most one" in Encoder.__doc__ and "range k1 to k2" in Encoder.__doc__
    names = [n for n, v in vars(Encoder).items() if isinstance(v, staticmethod)]
    assert names == [
        "pb_encodings", "card_encodings", "get_incremental_pb_encodings", "get_incremental_amo_encodings",
        "get_incremental_amk_encodings", "get_max_var", "at_most_one", "at_least_one", "exactly_one", "at_most_k",
        "at_least_k", "exactly_k", "range_k1_k2", "_at_K", "_encode_pb", "init_inc_at_most_k",
        "extend_inc_at_most_k", "_setup_inc_config", "_setup_all_types", "_init_inc_totalizer",
        "_extend_inc_totalizer_at_most_k", "_check_literals", "_check_weights", "_check_card_encoding",
        "_check_card_encoding_type", "_check_pb_encoding", "_check_inc_amo_encoding", "_check_inc_amk_encoding",
        "_check_inc_pb_encoding",
    ]
    documented = {name for name in names if not name.startswith("_")}
    for name in names:
        assert (getattr(Encoder, name).__doc__ is not None) == (name in documented), name


@pytest.mark.parametrize("name", ["at_most_one", "at_least_one", "exactly_one", "at_most_k", "at_least_k",
                                  "exactly_k", "range_k1_k2", "init_inc_at_most_k"])
def test_documented_examples_run(name):
    import doctest

    test = doctest.DocTestParser().get_doctest(getattr(Encoder, name).__doc__, {"Encoder": Encoder}, name, None, 0)
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert test.examples and runner.failures == 0


SIGNATURES = [
    ("at_most_one", "(literals, weights=None, max_var=None, encoding='best')"),
    ("at_most_k", "(literals, bound, weights=None, max_var=None, encoding='best')"),
    ("range_k1_k2", "(literals, leqbound, geqbound, weights=None, max_var=None, encoding='best')"),
    ("_at_K", "(comparator, literals, weights, bound, max_var, encoding)"),
    ("init_inc_at_most_k", "(literals, bound=1, weights=None, max_var=None, encoding='best')"),
    ("extend_inc_at_most_k", "(context, newbound)"),
]


@pytest.mark.parametrize("name, signature", SIGNATURES)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(Encoder, name))).startswith(signature)


def test_annotations():
    List, Optional, Tuple = typing.List, typing.Optional, typing.Tuple
    assert Encoder.at_most_k.__annotations__ == {
        "literals": List[int], "bound": int, "weights": Optional[List[int]], "max_var": Optional[int],
        "encoding": str, "return": Tuple[int, List[List[int]]]}
    assert Encoder.card_encodings.__annotations__ == {"return": List[str]}
    assert Encoder.get_max_var.__annotations__ == {"literals": List[int], "return": int}


def run(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            cwd="/")
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_import_structure():
    out = run("""
        import sys, kelvane
        assert not [m for m in sys.modules if m.startswith("kelvane.")]
        import kelvane.encoders, kelvane.encoders.gadgets
        names = lambda m: sorted(n for n in vars(m) if not n.startswith("__"))
        print(names(kelvane.encoders), names(kelvane.encoders.gadgets))
        assert "kelvane.encoders.pb" not in sys.modules
        import kelvane.encoders.pb as pb
        print(names(pb))
        from kelvane.encoders.pb import encoder, incremental_encoder
        print(names(encoder))
        print(names(incremental_encoder))
    """)
    assert out.splitlines() == [
        "['gadgets'] []",
        "['Encoder', 'IncrementalEncoder', 'encoder', 'incremental_encoder']",
        "['CardEnc', 'EncType', 'Encoder', 'ITotalizer', 'PBIncrementalContext', 'pblib']",
        "['Encoder', 'FullIncrEncoder', 'IncrementalEncoder', 'List', 'Optional', 'Tuple', 'Union', 'pblib']",
    ]


def test_functions_pickle_by_name():
    out = run("""
        import pickle
        from kelvane.encoders.pb import Encoder
        from kelvane.encoders.pb.incremental_encoder import FullIncrEncoder
        print(pickle.loads(pickle.dumps(Encoder.at_most_k))([1, 2, 3], 2))
        print(pickle.loads(pickle.dumps(FullIncrEncoder)) is FullIncrEncoder)
    """)
    assert out.splitlines() == ["(3, [[-1, -2, -3]])", "True"]
