import subprocess
import sys

import kelvane.formulas as formulas
from kelvane.formulas import absformula, cnf, qcnf, wcnf


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()


def test_package_reexports():
    assert {"CNF", "CNFException", "WCNF", "WCNFException", "QCNF", "QCNFException", "VarManager"} <= set(
        vars(formulas))
    assert formulas.CNF is cnf.CNF and formulas.VarManager is absformula.VarManager
    assert cnf.CNFException is absformula.CNFException and qcnf.QCNFException is formulas.QCNFException
    assert wcnf.NewLineStreamer is absformula.NewLineStreamer and not hasattr(formulas, "NewLineStreamer")
    assert issubclass(formulas.CNFException, Exception) and formulas.CNFException.__doc__ == "Invalid CNF operation."
    assert formulas.WCNFException.__doc__ == "Invalid WCNF operation."
    assert formulas.QCNFException.__doc__ == "Invalid QCNF operation."
    assert formulas.CNF.__module__ == "kelvane.formulas.cnf" and formulas.CNF.__mro__[1] is absformula.AbsFormula


def test_import_loads_no_further_package_and_int_clauses_need_no_modelling():
    loaded = run(
        "import sys\nimport kelvane.formulas as f\n"
        "c = f.CNF(); c.add_clause([1, -2]); c.add_clauses([[3]]); c.to_dimacs([4]); c.var_manager.get_lit(5)\n"
        "w = f.WCNF(); w.add_clause([1], 2); q = f.QCNF(); q.add_clause([1]); str(c); str(w); str(q)\n"
        "c.shuffle(seed=1); c.satisfied([1]); w.cost([1])\n"
        "print(' '.join(m for m in sys.modules if m.startswith('kelvane')))")
    assert sorted(loaded) == sorted(["kelvane", "kelvane.formulas", "kelvane.formulas.absformula",
                                     "kelvane.formulas.cnf", "kelvane.formulas.wcnf", "kelvane.formulas.qcnf"])


def test_formulas_pickle_and_copy_through_their_dicts():
    out = run(
        "import pickle, copy\nimport kelvane.formulas as f\n"
        "c = f.CNF(); c.add_clause([1, -2]); c.add_comment('x')\n"
        "d = pickle.loads(pickle.dumps(c)); e = copy.deepcopy(c)\n"
        "print(d.clauses == c.clauses, str(d) == str(c), type(d).__name__, str(e) == str(c))")
    assert out == ["True", "True", "CNF", "True"]


def test_public_names_have_help_texts():
    import kelvane.formulas.loaders as loaders
    import kelvane.formulas.preprocessors.preprocessors as preprocessors
    import kelvane.formulas.visualization as visualization
    missing = []
    for module in (absformula, cnf, wcnf, qcnf, loaders, preprocessors, visualization):
        for name, obj in vars(module).items():
            if name.startswith("_") or not callable(obj) or not obj.__module__.startswith("kelvane.formulas"):
                continue
            members = [(name, obj)] + [(f"{name}.{m}", getattr(obj, m)) for m in dir(obj) if not m.startswith("_")
                                       and callable(getattr(obj, m))] if isinstance(obj, type) else [(name, obj)]
            missing += [shown for shown, member in members if not (member.__doc__ or "").strip()]
    assert missing == []
