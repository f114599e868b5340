// An incremental at-most bound over weighted literals whose size grows with the number of
// literals and the bits of the weights only: full and half adders add up the weights' bits,
// column by column, into the bits of the sum, once; every bound then adds the clauses of
// "sum <= bound" over those bits. Exact for any weights (each adder's outputs are defined by
// both directions of their equivalences), so it serves where PBLib's 64-bit sums or its
// counters' sizes do not reach. Plain C++, in 'binary_sum_bound.cpp'.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane::applications::linear {

class BinarySumBound {
public:
    using Clause = std::vector<long long>;

    // `literals` with their `weights` (0 or more; a weight 0 counts nothing); the adders'
    // variables are numbered from `max_var` + 1 on. Nothing is built yet.
    BinarySumBound(std::vector<long long> literals, std::vector<std::uint64_t> weights, long long max_var);

    // The variables that init_clauses() numbers: two per adder.
    long long auxiliary_variables() const { return 2 * adders_; }

    // The clauses of the adders (built once), which hold for every assignment of the literals.
    std::vector<Clause> init_clauses();
    // Clauses that, added to those of init_clauses(), limit the weighted sum to at most `bound`.
    std::vector<Clause> bound_clauses(std::uint64_t bound) const;
    long long max_var() const { return max_var_; }

private:
    std::vector<long long> literals_;
    std::vector<std::uint64_t> weights_;
    long long max_var_;
    long long adders_ = 0;
    // The literal of each bit of the sum, lowest first; 0 for a bit that is always 0.
    std::vector<long long> sum_bits_;
};

}  // namespace kelvane::applications::linear
