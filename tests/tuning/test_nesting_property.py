"""config_str_to_dict against a plain transcription of its one-by-one merging, on random
flat configurations: same nested values, same key order, same sharing of the caller's
dicts, same errors, and the input left unchanged."""
import copy

from hypothesis import given, settings, strategies as st

from kelvane.tuning import config_str_to_dict

SEP = ":SEP:"


def reference_merge(a, b):
    if not isinstance(a, dict) or not isinstance(b, dict):
        raise TypeError("merge_dict_rec expects dictionaries, but found " + str((type(a), type(b))))
    merged = a.copy()
    for key, value in b.items():
        merged[key] = reference_merge(merged[key], value) if key in merged else value
    return merged


def reference_nest(config):
    d = {}
    for reference, value in config.items():
        if SEP in reference:
            outer, inner = reference.split(SEP, 1)
            piece = reference_nest({inner: value})
            if outer not in d:
                d[outer] = {}
            d[outer] = reference_merge(piece, d[outer])
        else:
            if reference in d:
                raise ValueError("Unexpected nested configuration")
            d[reference] = value
    return d


def outcome(fn, config):
    try:
        return "ok", fn(config)
    except (TypeError, ValueError) as error:
        return type(error).__name__, str(error)


def shape(value, caller_dicts, path=()):
    """Nested keys in order, leaves, and the paths where a caller's dict is reused."""
    if isinstance(value, dict):
        shared = id(value) in caller_dicts
        return ("dict", shared, [(k, shape(v, caller_dicts, path + (k,))) for k, v in value.items()])
    return ("leaf", value)


def caller_dict_ids(value, found):
    if isinstance(value, dict):
        found.add(id(value))
        for item in value.values():
            caller_dict_ids(item, found)
    return found


names = st.sampled_from(["a", "b", "c", "x", ""])
paths = st.lists(names, min_size=1, max_size=4).map(SEP.join)
leaves = st.integers(0, 3)
values = st.recursive(leaves, lambda inner: st.dictionaries(names, inner, max_size=3), max_leaves=6)
configs = st.dictionaries(paths, values, max_size=8)


@settings(max_examples=400, deadline=None)
@given(configs)
def test_matches_one_by_one_nesting(config):
    before = copy.deepcopy(config)
    expected, got = outcome(reference_nest, config), outcome(config_str_to_dict, config)
    assert config == before
    assert expected[0] == got[0]
    if expected[0] != "ok":
        assert expected[1] == got[1]
        return
    mine = caller_dict_ids(config, set())
    assert shape(got[1], mine) == shape(expected[1], mine)


def test_wide_level_keeps_the_newest_name_first():
    config = {f"d{SEP}m{i}": i for i in range(5000)}
    nested = config_str_to_dict(config)
    assert list(nested["d"]) == [f"m{i}" for i in reversed(range(5000))]
