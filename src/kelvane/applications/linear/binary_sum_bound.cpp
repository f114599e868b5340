// The binary sum of weighted literals and its bounds (see 'binary_sum_bound.hpp').
#include "kelvane/applications/linear/binary_sum_bound.hpp"

#include <deque>
#include <utility>

namespace kelvane::applications::linear {

namespace {

// How many literals each column of the sum takes in: those whose weight has that bit set.
std::vector<long long> column_counts(const std::vector<std::uint64_t> &weights) {
    std::vector<long long> counts(64, 0);
    for (std::uint64_t weight : weights)
        for (int bit = 0; bit < 64; ++bit)
            if ((weight >> bit) & 1) ++counts[bit];
    return counts;
}

}  // namespace

BinarySumBound::BinarySumBound(std::vector<long long> literals, std::vector<std::uint64_t> weights, long long max_var)
    : literals_(std::move(literals)), weights_(std::move(weights)), max_var_(max_var) {
    // The adders that init_clauses() makes, counted as it makes them: in a column of c inputs,
    // a full adder takes 3 and gives 1 back while c >= 3, a half adder takes the last 2; each
    // carries 1 into the next column.
    std::vector<long long> counts = column_counts(weights_);
    for (std::size_t bit = 0; bit < counts.size(); ++bit) {
        long long carries = 0, c = counts[bit];
        if (c >= 3) {
            long long full = (c - 1) / 2;
            carries += full;
            c -= 2 * full;
        }
        if (c == 2) ++carries;
        adders_ += carries;
        if (carries == 0) continue;
        if (bit + 1 == counts.size()) counts.push_back(0);
        counts[bit + 1] += carries;
    }
}

std::vector<BinarySumBound::Clause> BinarySumBound::init_clauses() {
    std::vector<Clause> clauses;
    if (!sum_bits_.empty()) return clauses;
    std::vector<std::deque<long long>> columns(64);
    for (std::size_t i = 0; i < literals_.size(); ++i)
        for (int bit = 0; bit < 64; ++bit)
            if ((weights_[i] >> bit) & 1) columns[bit].push_back(literals_[i]);
    auto take = [](std::deque<long long> &column) {
        long long literal = column.front();
        column.pop_front();
        return literal;
    };
    for (std::size_t bit = 0; bit < columns.size(); ++bit) {
        std::deque<long long> &column = columns[bit];
        while (column.size() >= 2) {
            long long a = take(column), b = take(column);
            long long sum = ++max_var_, carry = ++max_var_;
            if (!column.empty()) {
                long long c = take(column);
                // sum = a xor b xor c
                clauses.push_back({-a, -b, -c, sum});
                clauses.push_back({-a, b, c, sum});
                clauses.push_back({a, -b, c, sum});
                clauses.push_back({a, b, -c, sum});
                clauses.push_back({a, b, c, -sum});
                clauses.push_back({a, -b, -c, -sum});
                clauses.push_back({-a, b, -c, -sum});
                clauses.push_back({-a, -b, c, -sum});
                // carry = at least two of a, b, c
                clauses.push_back({-a, -b, carry});
                clauses.push_back({-a, -c, carry});
                clauses.push_back({-b, -c, carry});
                clauses.push_back({a, b, -carry});
                clauses.push_back({a, c, -carry});
                clauses.push_back({b, c, -carry});
            } else {
                // sum = a xor b, carry = a and b
                clauses.push_back({-a, b, sum});
                clauses.push_back({a, -b, sum});
                clauses.push_back({a, b, -sum});
                clauses.push_back({-a, -b, -sum});
                clauses.push_back({-a, -b, carry});
                clauses.push_back({a, -carry});
                clauses.push_back({b, -carry});
            }
            column.push_back(sum);
            if (bit + 1 == columns.size()) columns.emplace_back();
            columns[bit + 1].push_back(carry);
        }
        sum_bits_.push_back(column.empty() ? 0 : column.front());
    }
    return clauses;
}

std::vector<BinarySumBound::Clause> BinarySumBound::bound_clauses(std::uint64_t bound) const {
    // The sum passes the bound when, at the highest bit where the two differ, the sum has a 1:
    // for each bit k where the bound has a 0, the sum's bit k may not be 1 together with every
    // higher bit where the bound has a 1. A bit of the bound's 1s that the sum never sets (past
    // its top, or always 0) makes its clause hold already.
    std::vector<Clause> clauses;
    std::size_t width = sum_bits_.size() < 64 ? 64 : sum_bits_.size();
    auto bound_bit = [bound](std::size_t bit) { return bit < 64 && ((bound >> bit) & 1) != 0; };
    auto sum_bit = [this](std::size_t bit) { return bit < sum_bits_.size() ? sum_bits_[bit] : 0LL; };
    for (std::size_t bit = 0; bit < width; ++bit) {
        if (bound_bit(bit) || sum_bit(bit) == 0) continue;
        Clause clause{-sum_bit(bit)};
        bool holds = false;
        for (std::size_t higher = bit + 1; higher < width && !holds; ++higher) {
            if (!bound_bit(higher)) continue;
            if (sum_bit(higher) == 0) holds = true;
            else clause.push_back(-sum_bit(higher));
        }
        if (!holds) clauses.push_back(std::move(clause));
    }
    return clauses;
}

}  // namespace kelvane::applications::linear
