import copy

import pytest

from kelvane.formulas import VarManager


def test_fresh_manager_hands_out_identifiers_from_one():
    vm = VarManager()
    assert vm.max_var() == 0
    assert (vm.new_var(), vm.new_var()) == (1, 2)
    vm.extend_vars(3)
    assert vm.new_var() == 6
    assert (vm.mapping, vm.inverse_mapping) == ({}, {})


def test_extend_vars_refuses_negative_and_keeps_pool():
    vm = VarManager()
    vm.extend_vars(0)
    assert vm.max_var() == 0
    with pytest.raises(ValueError, match="^Cannot extend a negative quantity$"):
        vm.extend_vars(-1)
    assert vm.max_var() == 0


@pytest.mark.parametrize("start, minimum, expected", [(4, 10, 10), (10, 2, 10), (3, -5, 3), (0, True, 1)])
def test_set_minimum_vars_takes_the_maximum(start, minimum, expected):
    vm = VarManager()
    vm.extend_vars(start)
    vm.set_minimum_vars(minimum)
    assert vm.max_var() == expected and type(vm.max_var()) is int


@pytest.mark.parametrize("call", [lambda vm: vm.set_minimum_vars(2.5), lambda vm: vm.extend_vars(1.5)])
def test_a_non_int_variable_count_is_refused(call):
    vm = VarManager()
    with pytest.raises(TypeError):
        call(vm)
    assert vm.max_var() == 0


@pytest.mark.parametrize("lit, expected", [(7, 7), (0, 0), (-3, -3), (True, 1), (False, 0), (2**70, 2**70)])
def test_int_literals_pass_unchanged_and_record_nothing(lit, expected):
    vm = VarManager()
    got = vm.get_lit(lit)
    assert got == expected and type(got) is int
    assert vm.max_var() == 0 and vm.mapping == {}


def test_copy_is_independent_both_ways():
    vm = VarManager()
    vm.mapping["x"] = vm.new_var()
    vm.inverse_mapping[1] = "x"
    dup = vm.copy()
    assert type(dup) is VarManager and dup.max_var() == 1
    assert dup.mapping == {"x": 1} and dup.inverse_mapping == {1: "x"}
    dup.new_var()
    dup.mapping["y"] = 2
    assert vm.max_var() == 1 and vm.mapping == {"x": 1}
    vm.new_var()
    vm.inverse_mapping[2] = "z"
    assert dup.inverse_mapping == {1: "x"}


def test_copy_of_a_subclass_is_a_plain_manager_and_deepcopy_keeps_class():
    class Mine(VarManager):
        pass

    assert type(Mine().copy()) is VarManager
    assert type(copy.deepcopy(Mine())) is Mine
