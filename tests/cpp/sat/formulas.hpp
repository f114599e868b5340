// Generators of small CNF formulas and checks shared by the engine's tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace kelvane::sat::testing {

using Clauses = std::vector<std::vector<int>>;

Clauses random_ksat(std::mt19937 &rng, int vars, int clauses, int k);
// Clauses of mixed length 1..max_len, some units and binaries among them.
Clauses random_mixed(std::mt19937 &rng, int vars, int clauses, int max_len);
Clauses pigeonhole(int holes); // holes + 1 pigeons: unsatisfiable
// x1 xor ... xor xn = parity, in chunks of three with auxiliary variables.
Clauses parity_chain(int n, bool parity, int &max_var);

bool satisfies(const Clauses &clauses, const std::vector<int> &model);
// Whether unit propagation of the clauses and the units alone finds a conflict.
bool propagation_conflict(const Clauses &clauses, const std::vector<int> &units);

} // namespace kelvane::sat::testing
