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
#include <string>

namespace kelvane::encoders {

namespace py = pybind11;

struct EncodingSize {
    __int128 variables = 0, clauses = 0;
    __int128 working = 0;  // bytes the library holds beside the clauses while it builds them
    __int128 depth = 0;    // levels of the library's recursion, kStackFrameBytes of stack each
    // Parts built one after the other: their clauses add up, their working memory does not.
    EncodingSize &operator+=(const EncodingSize &other) {
        variables += other.variables;
        clauses += other.clauses;
        working = std::max(working, other.working);
        depth = std::max(depth, other.depth);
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
            // A sorter per block of `block` inputs and a merge per block after the first, counted
            // over the full blocks (a padded last one writes fewer): exact for n a multiple of it.
            CardNetworkParts parts = card_network_parts(block);
            __int128 full = N / block, blocks = (N + block - 1) / block;
            size.variables = full * parts.sorter_variables + (full - 1) * parts.merge_variables;
            size.clauses = full * parts.sorter_clauses + (full - 1) * parts.merge_clauses;
            // The padded last block sorts at least as many real inputs as the power of two below them.
            if (__int128 rest = N - full * block; rest > 1) {
                CardNetworkParts padded = card_network_parts(static_cast<__int128>(1) << floor_log2(rest));
                size.variables += padded.sorter_variables;
                size.clauses += padded.sorter_clauses - 1;
            }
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
            size.variables = N * floor_log2(N) / 2;
            size.clauses = N * isqrt(N) * 7 / 5;
            break;
        case CardKind::kmtotalizer:
            size.variables = N * floor_log2(K + 1) / 2;
            size.clauses = N * isqrt(K) * 7 / 5;
            break;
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

// CardEnc.atmost, atleast (at most n - k of the negated literals) or equals (both).
inline EncodingSize card_size(CardKind kind, char comparator, long long n, long long k) {
    auto at_most = [&](long long bound) {
        return bound == 1 ? at_most_one_size(kind, n) : at_most_size(kind, n, bound);
    };
    if (comparator == '<') return at_most(k);
    if (comparator == '>') return at_most(n - k);
    EncodingSize size = at_most(n - k);
    size += at_most(k);
    return size;
}

// ITotalizer(n literals, ubound k): each node keeps at most k + 1 outputs; the root alone joins
// every pair of its children's outputs that sums to at most k + 1.
inline EncodingSize incremental_totalizer_size(long long n, long long k) {
    EncodingSize size;
    if (n < 2 || k < 0) return size;
    __int128 N = n, K = static_cast<__int128>(k) + 1;
    size.variables = N * floor_log2(std::min(N, K));
    __int128 a = N / 2, b = N - a, A = std::min(a, K), B = std::min(b, K);
    // pairs (i, j), 0 <= i <= A, 0 <= j <= B, 1 <= i + j <= K
    __int128 full = std::min(A, std::max<__int128>(K - B, -1)) + 1;  // i with K - i >= B
    __int128 pairs = full * (B + 1);
    __int128 first = full, last = std::min(A, K);
    if (last >= first) {
        // sum over i of (K - i + 1)
        __int128 count = last - first + 1;
        pairs += count * (K + 1) - (first + last) * count / 2;
    }
    size.clauses = std::max<__int128>(pairs - 1, 0);
    return size;
}

// Bytes a clause takes at its peak, as a Python list of ints beside the library's own copy (208 to
// 272 measured for PySAT's encodings): taken at the top, since PySAT's module does not check the
// lists it makes and crashes when one cannot be allocated.
inline constexpr long long kClauseBytes = 280;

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

// Below 64 MB what can be allocated is not read (from files): small encodings stay fast.
inline constexpr long long kUncheckedBytes = 1 << 26;

// True when `clauses` clauses, and `working` bytes beside them, can be held.
inline bool fits_memory(__int128 clauses, __int128 working = 0) {
    __int128 needed = clauses * kClauseBytes + working;
    return needed <= kUncheckedBytes || needed <= allocatable_bytes();
}

// MemoryError for an encoding of at least `clauses` clauses (an int or its text), built with
// `working` bytes beside them.
[[noreturn]] inline void refuse_memory(py::handle clauses, __int128 working = 0) {
    __int128 count = 0;
    for (char digit : std::string(py::str(clauses))) count = count * 10 + (digit - '0');
    constexpr __int128 mb = 1 << 20;
    __int128 room = std::max<__int128>(allocatable_bytes(), 0);
    core::raise(PyExc_MemoryError, "The encoding needs at least " + decimal(count) + " clauses, about " +
                                       decimal((count * kClauseBytes + working) / mb) + " MB, more than the " +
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
    if (!fits_memory(size.clauses, size.working)) refuse_memory(py::str(decimal(size.clauses)), size.working);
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
