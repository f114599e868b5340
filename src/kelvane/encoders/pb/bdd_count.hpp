// The clauses of PBLib's BDD encoding of a pseudo-Boolean constraint, counted without building the
// diagram: level by level over bitsets of the remaining bounds and of the sums the later weights
// can make, so that a refusal for memory and "best"'s choice cost a few passes over bitsets instead
// of PBLib's own count, which builds the whole diagram node by node. Plain C++ (bdd_count.cpp).
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane::encoders::bdd_count {

struct Count {
    __int128 clauses = 0;  // at or below the clauses PBLib writes, and equal to them when exact
    bool exact = false;
};

// The clauses (its two unit clauses included) of PBLib's BDD of sum weights_j x_j <= leq, or, for
// `geq` >= 0, of geq <= sum <= leq, as PBLib's preencoding leaves a constraint: positive weights,
// each at most leq. Stops once the count passes `enough` (not exact then). Past the budgets of
// memory and work it counts only the levels whose later weights make every sum up to theirs, and
// the count is a lower bound.
Count clauses(std::vector<int64_t> weights, int64_t leq, int64_t geq, __int128 enough);

}  // namespace kelvane::encoders::bdd_count
