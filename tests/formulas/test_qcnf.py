import pytest

from kelvane.formulas import CNF, CNFException, QCNF, QCNFException, VarManager


def test_new_qcnf():
    qcnf = QCNF()
    assert (qcnf.num_quant_levels(), qcnf.num_clauses()) == (0, 0)
    assert qcnf.is_fully_quantified() is True
    assert qcnf.get_quant_levels() == [] and qcnf.split_quant() == ([], [])
    assert (QCNF.E, QCNF.A, QCNF.QUANTIFIERS) == ("e", "a", ("e", "a"))
    assert type(qcnf._matrix) is CNF and qcnf.free_vars == set() and qcnf.quants == []


def test_free_variables_follow_the_formula():
    qcnf = QCNF()
    assert qcnf.new_var() == 1 and not qcnf.is_fully_quantified()
    qcnf.append_quant_set("e", [1])
    assert qcnf.is_fully_quantified()
    qcnf.append_quant_set("a", [4])
    assert qcnf.max_var() == 4 and qcnf._matrix.max_var() == 4 and qcnf.free_vars == {2, 3}
    assert qcnf.quant_level(1) == ("a", [4])
    # Free variables past the index range: the answer needs no count of them.
    for largest in [2**63 - 1, 2**63, 2**100]:
        big = QCNF()
        big.add_clause([-largest])
        assert big.is_fully_quantified() is False
        big.append_quant_set("e", list(range(1, 4)))
        assert big.is_fully_quantified() is False and 3 not in big.free_vars and largest in big.free_vars


def test_level_refusals_change_nothing():
    qcnf = QCNF()
    qcnf.append_quant_set("e", [1, 2])
    state = (list(qcnf.quants), set(qcnf.free_vars), qcnf.max_var())
    cases = [
        (("E", [5]), "Unexpected quantifier: E"),
        (("e", [5]), "Found two succeeding levels with the same quantifier: e"),
        (("a", [3, 0]), "Expected positive positively quantified variables"),
        (("a", [3, 1]), "Found variable 1 already quantified"),
    ]
    for args, message in cases:
        with pytest.raises(QCNFException) as info:
            qcnf.append_quant_set(*args)
        assert str(info.value) == message
        assert (qcnf.quants, qcnf.free_vars, qcnf.max_var()) == state
    with pytest.raises(ValueError, match="empty"):
        qcnf.append_quant_set("a", [])
    assert qcnf.quants == state[0]


def test_levels_alternate_and_may_repeat_values():
    qcnf = QCNF()
    qcnf.new_var()
    qcnf.new_var()
    qcnf.append_quant_sets([("e", [1]), ("a", [2, 2]), ("e", [3])])
    assert qcnf.quants == [("e", [1]), ("a", [2, 2]), ("e", [3])]
    with pytest.raises(ValueError, match="not enough values to unpack"):
        qcnf.append_quant_sets([("a",)])


def test_quant_level_index_checks():
    qcnf = QCNF()
    qcnf.append_quant_sets([("e", [1]), ("a", [2])])
    for index in (-1, 2):
        with pytest.raises(QCNFException) as info:
            qcnf.quant_level(index)
        assert str(info.value) == f"Index {index} out of quant levels range [0-2]."
    level = qcnf.quant_level(0)
    level[1].append(9)
    assert qcnf.quants[0][1] == [1, 9]


def test_copies_returned_by_queries_are_independent():
    qcnf = QCNF()
    qcnf.append_quant_sets([("e", [1, 2]), ("a", [3]), ("e", [4])])
    exist, univ = qcnf.split_quant()
    assert (exist, univ) == ([[1, 2], [4]], [[3]])
    exist[0].append(7)
    qcnf.get_quant_levels()[0][1].append(8)
    qcnf.filter_quantifier("a")[0].append(9)
    assert qcnf.quants == [("e", [1, 2]), ("a", [3]), ("e", [4])]


def test_clauses_raise_the_count_and_free_variables():
    qcnf = QCNF()
    qcnf.add_clause([1, -4])
    assert qcnf.max_var() == 4 and qcnf.free_vars == {1, 2, 3, 4}
    qcnf.clauses.append([9])
    assert qcnf.num_clauses() == 2 and qcnf.max_var() == 4
    other = QCNF()
    for _ in range(3):
        other.new_var()
    other.add_clause([1])
    # The matrix numbers with the formula's own manager.
    assert other.max_var() == 3 and other._matrix.var_manager is other.var_manager


def test_refused_clause_changes_nothing():
    qcnf = QCNF()
    qcnf.add_clause([2])
    with pytest.raises(CNFException, match="^Clause cannot contain variable 0.$"):
        qcnf.add_clause([5, 0])
    with pytest.raises(CNFException, match="^Clause without literals.$"):
        qcnf.add_clauses([[7], []])
    assert (qcnf.max_var(), qcnf.free_vars, qcnf.clauses) == (2, {1, 2}, [[2]])


def test_extend_and_minimum():
    qcnf = QCNF()
    qcnf.extend_vars(5)
    qcnf.set_minimum_vars(2)
    qcnf.extend_vars(0)
    assert qcnf.max_var() == 5 and qcnf.free_vars == {1, 2, 3, 4, 5}
    with pytest.raises(ValueError):
        qcnf.extend_vars(-1)
    assert qcnf.free_vars == {1, 2, 3, 4, 5}


def test_given_manager_variables_are_not_free():
    vm = VarManager()
    vm.extend_vars(5)
    qcnf = QCNF(var_manager=vm)
    assert qcnf.free_vars == set() and qcnf.is_fully_quantified()
    with pytest.raises(QCNFException, match="^Found variable 2 already quantified$"):
        qcnf.append_quant_set("e", [2])
    qcnf.append_quant_set("e", [6])
    qcnf.add_clause([7])
    assert vm.max_var() == 7 and qcnf.free_vars == {7}


def test_copy_is_independent():
    class Mine(QCNF):
        pass

    src = Mine()
    src.add_comment("hi")
    src.append_quant_set("e", [1])
    src.add_clause([1, 3])
    dup = src.copy()
    assert type(dup) is QCNF
    assert (dup.quants, dup.free_vars, dup.header(), dup.clauses) == (src.quants, src.free_vars, ["hi"], [[1, 3]])
    assert dup._matrix.var_manager is dup.var_manager and dup.var_manager is not src.var_manager
    dup.quants[0][1].append(5)
    dup.free_vars.add(10)
    dup.add_clause([8])
    assert src.quants == [("e", [1])] and src.free_vars == {2, 3} and src.clauses == [[1, 3]]
    assert src.max_var() == 3
