"""Small formulas that the writing tests share."""
from kelvane.formulas import QCNF, WCNF


def small_wcnf():
    wcnf = WCNF()
    wcnf.add_clause([1, -2])
    wcnf.add_clause([2], weight=3)
    return wcnf


def small_qcnf():
    qcnf = QCNF()
    qcnf.append_quant_set("e", [1])
    qcnf.add_clauses([[1, 2], [-2]])
    return qcnf
