"""A short tour of kelvane: model a small problem as expressions, turn it into clauses,
add a pseudo-Boolean constraint, write it as DIMACS and solve it when a solver is there."""
import os
import tempfile

import kelvane
from kelvane.encoders.pb import Encoder
from kelvane.formulas import CNF
from kelvane.internalutils import none_parse_mem_units, none_parse_time_units
from kelvane.modelling import Bool, If, Or

print(f"kelvane {kelvane.__version__} ({kelvane.version_info.release_level})")

# Three lamps; at least one of a, b is on, a and c are never on together, b implies c.
a, b, c = Bool("a"), Bool("b"), Bool("c")
model = (a | b) & ~(a & c) & If(b, c)
clausal = model.distributive_cnf()
print(f"model:   {model}")
print(f"clauses: {clausal}")

formula = CNF()
for clause in clausal.operands:
    formula.add_clause(list(clause.operands) if isinstance(clause, Or) else [clause])

# At most one lamp of the three may be on.
top, extra = Encoder.at_most_k([1, 2, 3], 1, max_var=formula.max_var())
formula.extend_vars(top - formula.max_var())
formula.add_clauses(extra)
print(f"formula with at-most-one: {formula.num_clauses()} clauses, {formula.max_var()} variables")

with tempfile.TemporaryDirectory() as scratch:
    path = os.path.join(scratch, "lamps.cnf")
    formula.write_dimacs_file(path)
    with open(path) as written:
        print(written.read().rstrip())

try:
    from kelvane.solvers.sat import Glucose41
except ImportError:
    Glucose41 = None
if Glucose41 is not None:
    solver = Glucose41()
    for clause in formula.clauses:
        solver.add_clause(clause)
    if solver.solve():
        chosen = formula.decode_dimacs(solver.model())
        print(f"solution: {chosen}")
    else:
        print("no solution")

limits = {"time": "2 h", "memory": "3 GB"}
print(f"limits: {none_parse_time_units(limits['time'])} s, {none_parse_mem_units(limits['memory'])} MB")
