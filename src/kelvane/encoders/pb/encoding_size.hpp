// Sizes of the encodings, bounded from below before they are built, so that one past what can be
// numbered or held is refused at once instead of after the library has spent its time and memory
// on it (PySAT's cardinality module also crashes when an allocation fails). The bounds are
// measured against the pinned PySAT over a grid of n and k (tests/encoders/test_sizes_and_bounds.py):
// each is at or below the library's count, so nothing that fits is refused.
#pragma once

#include "kelvane/core/errors.hpp"
#include "kelvane/core/memory_room.hpp"
#include "kelvane/encoders/pb/checks.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace kelvane::encoders {

namespace py = pybind11;

// Bytes a clause takes at its peak, unless an encoding says otherwise: counted at the top, since
// PySAT's module does not check the lists it makes and crashes when one cannot be allocated.
inline constexpr long long kClauseBytes = 280;

struct EncodingSize {
    __int128 variables = 0, clauses = 0;
    long long clause_bytes = kClauseBytes;  // mapped at the peak per clause, Python lists included
    __int128 working = 0;  // bytes the library holds beside the clauses while it builds them
    __int128 depth = 0;    // levels of the library's recursion, kStackFrameBytes of stack each
    // Parts built one after the other: their clauses add up, their working memory does not.
    EncodingSize &operator+=(const EncodingSize &other) {
        variables += other.variables;
        clauses += other.clauses;
        working = std::max(working, other.working);
        depth = std::max(depth, other.depth);
        clause_bytes = std::max(clause_bytes, other.clause_bytes);
        return *this;
    }
};

// PySAT's encoding types, by their names in its EncType.
enum class CardKind { pairwise, seqcounter, sortnetwrk, cardnetwrk, bitwise, ladder, totalizer, mtotalizer, kmtotalizer, other };

inline int floor_log2(__int128 value) {
    int bits = -1;
    while (value > 0) {
        value >>= 1;
        ++bits;
    }
    return bits;
}

inline __int128 isqrt(__int128 value) {
    __int128 root = 0, bit = static_cast<__int128>(1) << 62;
    while (bit > value) bit >>= 2;
    while (bit != 0) {
        if (value >= root + bit) {
            value -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    return root;
}

// Auxiliary variables of an odd-even sorting network over n inputs: two per comparator of the
// network over the next power of two.
inline __int128 sorting_network_variables(__int128 n) {
    __int128 m = 1;
    while (m < n) m <<= 1;
    __int128 p = floor_log2(m);
    return 2 * ((m / 4) * p * (p - 1) + m - 1);
}

// The parts of PySAT's cardinality network over blocks of b = 2^p inputs, measured for b up to 32
// and continued by the recurrences its recursive halves follow (S: a block's sorter, with the
// unit on the output; M: the merge of two blocks' outputs).
struct CardNetworkParts {
    __int128 sorter_clauses, merge_clauses, sorter_variables, merge_variables;
};

inline CardNetworkParts card_network_parts(__int128 block) {
    // b = 2: S 4 clauses, 2 variables; M 8 clauses, 6 variables; the sorter's half merge of two
    // b-halves 8 clauses, 6 variables.
    __int128 b = 2, sorter_clauses = 4, merge_clauses = 8, sorter_variables = 2, merge_variables = 6;
    __int128 half_merge_clauses = 8, half_merge_variables = 6;
    while (b < block) {
        sorter_clauses = 2 * sorter_clauses + half_merge_clauses;
        sorter_variables = 2 * sorter_variables + half_merge_variables;
        half_merge_clauses = 2 * half_merge_clauses + 6 * b - 2;
        half_merge_variables = 2 * half_merge_variables + 4 * b - 2;
        merge_clauses = 2 * merge_clauses + 3 * b + 1;
        merge_variables = 2 * merge_variables + 2 * b;
        b <<= 1;
    }
    return {sorter_clauses, merge_clauses, sorter_variables, merge_variables};
}

// Pairs (i, j), 0 <= i <= a, 0 <= j <= b, with 1 <= i + j <= top.
inline __int128 pairs_up_to(__int128 a, __int128 b, __int128 top) {
    a = std::min(a, top);
    b = std::min(b, top);
    __int128 full = std::min(a, std::max<__int128>(top - b, -1)) + 1;  // i with top - i >= b
    __int128 pairs = full * (b + 1);
    __int128 first = full, last = a;
    if (last >= first) {
        // sum over i of (top - i + 1)
        __int128 count = last - first + 1;
        pairs += count * (top + 1) - (first + last) * count / 2;
    }
    return std::max<__int128>(pairs - 1, 0);
}

// PySAT's modulo totalizers (mtotalizer: modulus p = isqrt(n), kmtotalizer: p = max(isqrt(k), 2)
// with at most k / p upper outputs a node): a tree over the inputs, the first half taking the odd
// one; a node over m inputs has min(m, p - 1) lower outputs (the sum mod p), min(m / p, cap) upper
// ones (the sum div p) and, from m >= p on, a carry. It writes one clause per pair of its children's
// lower outputs and one per pair of their upper outputs, with the carry and without. Measured
// against the pinned PySAT: the variables exactly, the clauses but for those of the comparator at the
// root (at most 2 * sqrt(n) more).
struct ModuloTotalizerCount {
    __int128 modulus, cap, clauses = 0, variables = 0;
    std::map<__int128, std::pair<__int128, __int128>> outputs;  // inputs -> (lower, upper), counted once
    std::map<__int128, std::pair<__int128, __int128>> subtree;  // inputs -> (clauses, variables)

    std::pair<__int128, __int128> node(__int128 m) {
        if (m == 1) return {1, 0};
        if (auto found = subtree.find(m); found != subtree.end()) {
            clauses += found->second.first;
            variables += found->second.second;
            return outputs[m];
        }
        __int128 before_clauses = clauses, before_variables = variables;
        __int128 a = (m + 1) / 2, b = m - a;
        auto [lower_a, upper_a] = node(a);
        auto [lower_b, upper_b] = node(b);
        bool carry = m >= modulus;
        __int128 lower = std::min(m, modulus - 1), upper = std::min(m / modulus, cap);
        clauses += (lower_a + 1) * (lower_b + 1) - 1 + (upper_a + 1) * (upper_b + 1) * (carry ? 2 : 1) - 1;
        variables += lower + upper + (carry ? 1 : 0);
        subtree[m] = {clauses - before_clauses, variables - before_variables};
        return outputs[m] = {lower, upper};
    }
};

inline EncodingSize modulo_totalizer_size(__int128 n, __int128 modulus, __int128 cap) {
    ModuloTotalizerCount count{std::max<__int128>(modulus, 2), cap};
    count.node(n);
    EncodingSize size;
    size.variables = count.variables;
    size.clauses = count.clauses;
    return size;
}

// PySAT's CardEnc.atmost over n literals and bound k. Nothing for the bounds it writes at most one
// clause for (k < 1, k >= n - 1), nor for an encoding these bounds do not cover.
inline EncodingSize at_most_size(CardKind kind, long long n, long long k) {
    EncodingSize size;
    if (k < 1 || k > n - 2) return size;
    __int128 N = n, K = k;
    switch (kind) {
        case CardKind::seqcounter:
            size.variables = (N - 1) * K;
            size.clauses = 2 * (N - 1) * K;
            break;
        case CardKind::sortnetwrk:
            size.variables = sorting_network_variables(N);
            size.clauses = size.variables * 3 / 2;
            break;
        case CardKind::cardnetwrk: {
            __int128 block = 1;
            while (block < K + 1) block <<= 1;
            if (block > N) {
                size.variables = sorting_network_variables(N);
                size.clauses = size.variables * 3 / 2;
                break;
            }
            // A sorter per block of `block` inputs and a merge per block after the first; a last block
            // short of inputs is filled up with one new variable, set false by a unit clause. Exact.
            CardNetworkParts parts = card_network_parts(block);
            __int128 blocks = (N + block - 1) / block, padded = N % block != 0 ? 1 : 0;
            size.variables = blocks * parts.sorter_variables + (blocks - 1) * parts.merge_variables + padded;
            size.clauses = blocks * parts.sorter_clauses + (blocks - 1) * parts.merge_clauses + padded;
            // It splits one block off at a time, one level of recursion each, and every level keeps
            // a copy of the inputs still to come: 4 bytes each, block * (1 + ... + blocks - 1).
            size.working = 2 * block * blocks * (blocks - 1);
            size.depth = blocks;
            break;
        }
        case CardKind::totalizer:
            size.variables = N * floor_log2(N);
            size.clauses = N * N / 2;
            break;
        case CardKind::mtotalizer:
            size = modulo_totalizer_size(N, isqrt(N), N);
            break;
        case CardKind::kmtotalizer: {
            __int128 modulus = std::max<__int128>(isqrt(K), 2);
            size = modulo_totalizer_size(N, modulus, K / modulus);
            break;
        }
        default:
            break;
    }
    return size;
}

// The at-most-one encodings (bound 1 only; the others are refused before).
inline EncodingSize at_most_one_size(CardKind kind, long long n) {
    EncodingSize size;
    __int128 N = n;
    if (n < 2) return size;
    switch (kind) {
        case CardKind::pairwise:
            size.clauses = N * (N - 1) / 2;
            break;
        case CardKind::bitwise:
            size.variables = floor_log2(N - 1) + 1;
            size.clauses = N * size.variables;
            break;
        case CardKind::ladder:
            size.variables = N - 1;
            size.clauses = 4 * (N - 1);
            break;
        default:
            return at_most_size(kind, n, 1);
    }
    return size;
}

// The peak of PySAT's encodings per clause, in mapped memory (what the address-space and data
// limits count), its Python lists included, measured over 0.9 to 5.7 million clauses: 231 (pairwise),
// 227 to 250 (the networks), 251 to 281 (the counter and the totalizers), 272 to 298 (the modulo
// totalizers). A little above each, since the clause vector's spare capacity varies with the count.
inline long long clause_bytes_of(CardKind kind) {
    switch (kind) {
        case CardKind::sortnetwrk:
        case CardKind::cardnetwrk:
            return 270;
        case CardKind::seqcounter:
        case CardKind::totalizer:
            return 300;
        case CardKind::mtotalizer:
        case CardKind::kmtotalizer:
            return 320;
        default:
            return kClauseBytes;
    }
}

// CardEnc.atmost, atleast (at most n - k of the negated literals) or equals (both).
inline EncodingSize card_size(CardKind kind, char comparator, long long n, long long k) {
    auto at_most = [&](long long bound) {
        EncodingSize size = bound == 1 ? at_most_one_size(kind, n) : at_most_size(kind, n, bound);
        size.clause_bytes = clause_bytes_of(kind);
        return size;
    };
    // At least k <= 1 is one clause or none, whatever the encoding.
    auto at_least = [&](long long bound) { return bound <= 1 ? EncodingSize{} : at_most(n - bound); };
    if (comparator == '<') return at_most(k);
    if (comparator == '>') return at_least(k);
    EncodingSize size = at_least(k);
    size += at_most(k);
    return size;
}

// ITotalizer(n literals, ubound k): PySAT keeps the nodes in a queue, joins the first two and puts
// the join at the end; a join over m inputs has min(m, k + 1) outputs and writes one clause per pair
// of its children's outputs summing to at most k + 1. Exact; run over runs of equal nodes.
inline EncodingSize incremental_totalizer_size(long long n, long long k) {
    EncodingSize size;
    size.clause_bytes = clause_bytes_of(CardKind::totalizer);
    if (n < 2 || k < 0) return size;
    __int128 top = static_cast<__int128>(k) + 1;
    std::deque<std::pair<__int128, __int128>> queue{{1, n}};  // (inputs of a node, nodes in a row)
    __int128 nodes = n;
    auto join = [&](__int128 a, __int128 b, __int128 times) {
        size.clauses += times * pairs_up_to(a, b, top);
        size.variables += times * std::min(a + b, top);
        if (!queue.empty() && queue.back().first == a + b)
            queue.back().second += times;
        else
            queue.emplace_back(a + b, times);
        nodes -= times;
    };
    while (nodes > 1) {
        auto [inputs, count] = queue.front();
        queue.pop_front();
        if (count >= 2) {
            if (count % 2 != 0) queue.emplace_front(inputs, 1);
            join(inputs, inputs, count / 2);
        } else {
            auto &next = queue.front();
            __int128 other = next.first;
            if (--next.second == 0) queue.pop_front();
            join(inputs, other, 1);
        }
    }
    return size;
}

// Stack one level of a library's recursion takes (PySAT's cardinality network: 200 to 280 bytes
// measured), taken high so that what is let through fits.
inline constexpr long long kStackFrameBytes = 400;

// What this process can still allocate, in bytes (core::memory_room; unbounded when unknown).
inline __int128 allocatable_bytes() {
    long long room = core::memory_room();
    return room < 0 ? static_cast<__int128>(1) << 100 : room;
}

inline std::string decimal(__int128 value) {
    if (value == 0) return "0";
    bool negative = value < 0;
    std::string digits;
    for (__int128 rest = negative ? -value : value; rest != 0; rest /= 10)
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    return negative ? "-" + digits : digits;
}

// Below 64 MB what can be allocated is not read (from files): small encodings stay fast. Unless
// an address-space or data limit can make an allocation fail: then from 1 MB on, so that none is
// let through to fail inside PySAT, which would crash.
inline long long unchecked_bytes() { return core::allocation_limited() ? 1LL << 20 : 1LL << 26; }

// True when `clauses` clauses of `clause_bytes` each, and `working` bytes beside them, can be held.
inline bool fits_memory(__int128 clauses, __int128 working = 0, long long clause_bytes = kClauseBytes) {
    __int128 needed = clauses * clause_bytes + working;
    return needed <= unchecked_bytes() || needed <= allocatable_bytes();
}

// MemoryError for an encoding of at least `clauses` clauses (an int or its text), built with
// `working` bytes beside them.
[[noreturn]] inline void refuse_memory(py::handle clauses, __int128 working = 0,
                                      long long clause_bytes = kClauseBytes) {
    __int128 count = 0;
    for (char digit : std::string(py::str(clauses))) count = count * 10 + (digit - '0');
    constexpr __int128 mb = 1 << 20;
    __int128 room = std::max<__int128>(allocatable_bytes(), 0);
    core::raise(PyExc_MemoryError, "The encoding needs at least " + decimal(count) + " clauses, about " +
                                       decimal((count * clause_bytes + working) / mb) + " MB, more than the " +
                                       decimal(room / mb) + " MB this process can still allocate.");
}

// Refuses an encoding of at least `size` numbered from `max_var` on: ValueError (the variable
// limit's refusal, naming `shown`) when its auxiliary variables pass 2^31 - 1, MemoryError when its
// clauses cannot be held.
inline void refuse_oversized(const EncodingSize &size, py::handle max_var, py::handle shown) {
    if (size.variables > 0) {
        long long start = 0;
        int overflow = 0;
        if (PyLong_Check(max_var.ptr())) {
            start = PyLong_AsLongLongAndOverflow(max_var.ptr(), &overflow);
            if (start == -1 && PyErr_Occurred()) throw py::error_already_set();
        }
        if (overflow != 0 || static_cast<__int128>(start) + size.variables > kLargestVariable)
            refuse_beyond_limit(shown);
    }
    if (!fits_memory(size.clauses, size.working, size.clause_bytes))
        refuse_memory(py::str(decimal(size.clauses)), size.working, size.clause_bytes);
    if (size.depth > 0) {
        long long room = core::stack_room();
        constexpr __int128 mb = 1 << 20;
        if (room >= 0 && size.depth * kStackFrameBytes > room)
            core::raise(PyExc_MemoryError, "The encoding recurses " + decimal(size.depth) + " levels deep, about " +
                                               decimal(size.depth * kStackFrameBytes / mb) + " MB of stack, more "
                                               "than the " + decimal(room / mb) + " MB this thread has left.");
    }
}

}  // namespace kelvane::encoders
