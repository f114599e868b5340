"""Problem.to_cnf_dimacs keeps the models: on small random problems, an assignment of the
model's variables extends to a model of the CNF exactly when Problem.evaluate holds."""
import itertools
import random

import pytest

from kelvane.modelling import And, Bool, Iff, If, Not, Or, Problem
from kelvane.modelling.expressions import IntConstant, Multiply
from kelvane.solvers.sat import Glucose41

COMPARISONS = ["<", "<=", ">", ">=", "=="]


def compare(op, left, right):
    return {"<": left.__lt__, "<=": left.__le__, ">": left.__gt__, ">=": left.__ge__, "==": left.__eq__}[op](right)


class Generator:
    def __init__(self, seed, num_vars):
        self.rng = random.Random(seed)
        self.vars = [Bool(f"v{i}") for i in range(num_vars)]

    def literal(self):
        r = self.rng.random()
        if r < 0.03:
            return self.rng.choice([Bool.TRUE, Bool.FALSE])
        var = self.rng.choice(self.vars)
        return Not(var) if r < 0.4 else var

    def boolean(self, depth):
        if depth <= 0 or self.rng.random() < 0.1:
            return self.literal()
        kind = self.rng.choice(["and", "or", "not", "if", "iff", "pb", "pb", "and", "or"])
        sub = lambda: self.boolean(depth - 1)  # noqa: E731
        count = 0 if self.rng.random() < 0.04 else self.rng.randint(1, 3)
        if kind == "and":
            return And(*[sub() for _ in range(count)])
        if kind == "or":
            return Or(*[sub() for _ in range(count)])
        if kind == "not":
            return Not(sub())
        if kind == "if":
            return If(sub(), sub())
        if kind == "iff":
            return Iff(*[sub() for _ in range(self.rng.randint(2, 3))])
        return self.comparison(depth - 1)

    def side(self, depth):
        terms = []
        for _ in range(self.rng.randint(1, 4)):
            term = self.boolean(depth) if self.rng.random() < 0.5 else self.literal()
            c = self.rng.randint(-3, 4)
            terms.append(term if c == 1 else Multiply(IntConstant(c), term) if self.rng.random() < 0.5 else c * term)
        if self.rng.random() < 0.3:
            terms.append(IntConstant(self.rng.randint(-2, 2)))
        total = terms[0]
        for t in terms[1:]:
            total = total + t if self.rng.random() < 0.7 else total - t
        return total

    def comparison(self, depth):
        left = self.side(depth)
        right = self.rng.randint(-2, 5) if self.rng.random() < 0.7 else self.side(depth)
        return compare(self.rng.choice(COMPARISONS), left, right)

    def problem(self, depth, count):
        problem = Problem()
        for _ in range(count):
            problem.add_constr(self.boolean(depth))
        return problem


def assert_same_models(problem):
    cnf = problem.to_cnf_dimacs()
    names = [n for n in problem.mapping if n not in ("__CONSTANT_TRUE__", "__CONSTANT_FALSE__")]
    ids = {name: i + 1 for i, name in enumerate(problem.mapping)}
    solver = Glucose41()
    solver.add_clauses(cnf.clauses)
    for values in itertools.product([False, True], repeat=len(names)):
        assignment = dict(zip(names, values))
        expected = problem.evaluate(assignment)
        assumptions = [ids[n] if v else -ids[n] for n, v in assignment.items()]
        # Variables that no clause mentions are unknown to the solver: they are free anyway.
        assumptions = [lit for lit in assumptions if abs(lit) <= max(cnf.max_var(), 0)]
        assert solver.solve(assumptions) == expected, (problem.represent(), assignment, cnf.clauses)


@pytest.mark.parametrize("seed", range(150))
def test_random_problems_keep_their_models(seed):
    gen = Generator(seed, num_vars=5 + seed % 3)
    assert_same_models(gen.problem(depth=3 + seed % 2, count=1 + seed % 2))


@pytest.mark.parametrize("seed", range(4))
def test_random_problems_with_twelve_variables(seed):
    gen = Generator(1000 + seed, num_vars=12)
    problem = gen.problem(depth=3, count=3)
    for var in gen.vars:  # all twelve take part, even those no constraint drew
        problem.add_var(var)
    assert_same_models(problem)


def test_nested_terms_of_a_sum_cannot_be_switched_off():
    # A disjunction of two conjunctions as a term: with a = b = 0 and c = d = e = 1 the
    # sum is 2, so the constraint is false and no model of the CNF may extend it.
    a, b, c, d, e = (Bool(n) for n in "abcde")
    problem = Problem((a & b | c & d) + e <= 1)
    assert problem.evaluate({"a": False, "b": False, "c": True, "d": True, "e": True}) is False
    assert_same_models(problem)


@pytest.mark.parametrize("build", [
    lambda a, b, c, d: ((a + b >= 1) + (c + d >= 2)) <= 1,           # nested comparisons as terms
    lambda a, b, c, d: 2 * ((a | b) & (c | d)) + 3 * (~a | c & d) <= 3,
    lambda a, b, c, d: ((a & b) | (c & d) | (a & d)) + ~(b | c) >= 2,  # lower bound: negated terms
    lambda a, b, c, d: (((a + b + c) <= 1) | (c & d)) == (a & ~d),
])
def test_nested_terms_keep_models(build):
    a, b, c, d = (Bool(n) for n in "abcd")
    assert_same_models(Problem(build(a, b, c, d)))
