"""Writes a small generated weighted MaxSAT problem to the WCNF file given as argument: choose
offices for six teams, each team in one office, rivals never together, and a weighted wish
list of placements."""
import random
import sys

from kelvane.formulas import WCNF

teams, offices = 6, 3
place = lambda team, office: team * offices + office + 1  # noqa: E731

formula = WCNF()
for team in range(teams):
    formula.add_clause([place(team, office) for office in range(offices)])
    for a in range(offices):
        for b in range(a + 1, offices):
            formula.add_clause([-place(team, a), -place(team, b)])
rng = random.Random(2024)
for _ in range(5):
    first, second = rng.sample(range(teams), 2)
    for office in range(offices):
        formula.add_clause([-place(first, office), -place(second, office)])
for _ in range(12):
    formula.add_clause([place(rng.randrange(teams), rng.randrange(offices))], weight=rng.randint(1, 9))
formula.write_dimacs_file(sys.argv[1])
print(f"wrote {sys.argv[1]}: {len(formula.hard_clauses)} hard and {len(formula.soft_clauses)} soft clauses")
