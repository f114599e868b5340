// Counting PBLib's BDD (encoder/bdd.cpp, iterative form) without building it.
//
// PBLib orders the weights largest first. At variable i, with p the sum of the weights chosen before
// it, the node to build is f = [L <= sum_{j >= i} w_j x_j <= r] with r = leq - p and L = r - d
// (d = leq - geq; for one bound d = leq, so L <= 0). As a function it is the set of the sums the
// weights from i on make (Sigma_i) that lie in [L, r]. PBLib's diagram is reduced (a node per
// (variable, sum) and per (variable, children)), so it makes one auxiliary variable per distinct
// such function that depends on x_i, except -x_i itself, and skips the trivial ones (true: L <= 0
// and r >= S_i; false: r < 0 or L > S_i, S_i the sum of the weights from i on).
//
// With the remaining bounds R_i and Sigma_i, Sigma_{i+1} as bitsets over r = 0 .. leq:
// - two bounds give the same function when no element of Sigma_i lies between them at either end:
//   the functions are the pieces between the breakpoints Sigma_i and Sigma_i + d + 1;
// - f depends on x_i when its cofactors differ: for w_i <= d, when Sigma_{i+1} meets
//   [r - w_i + 1, r] or [L - w_i, L - 1], else when either cofactor is not empty;
// - the low cofactor is true for r in [S_{i+1}, d], the high one for r in [S_i, d + w_i]; -x_i is
//   the node whose low cofactor is true and high one empty: r in [S_{i+1}, min(d, w_i - 1)].
// Each node writes (one bound) 2 clauses, 1 when its low cofactor is true; (two bounds) 3, 1 when a
// cofactor is true. The first qualifying bound of each piece is found by one carry-propagating
// addition over the words (a carry started at each breakpoint stops at the next qualifying bound).
#include "kelvane/encoders/pb/bdd_count.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <new>

namespace kelvane::encoders::bdd_count {

namespace {

using Word = uint64_t;

// Bounds counted exactly: leq below 2^26 (bitsets of 8 MB at most).
constexpr int64_t kExactBits = int64_t{1} << 26;
// Word operations spent at most, and bytes of bitsets of the later weights' sums held at most.
constexpr int64_t kWorkBudget = int64_t{1} << 27;
constexpr int64_t kMemoryBudget = int64_t{64} << 20;

using Position = __int128;

inline int popcount(Word x) {
    // the SWAR count: without -mpopcnt the builtin calls a library routine
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// The bits of positions [lo, hi] that fall in word j (positions 64 j to 64 j + 63).
inline Word range_word(int64_t lo, int64_t hi, int64_t j) {
    int64_t base = j * 64;
    if (hi < lo || hi < base || lo > base + 63) return 0;
    int from = lo <= base ? 0 : static_cast<int>(lo - base);
    int to = hi >= base + 63 ? 63 : static_cast<int>(hi - base);
    Word upper = to == 63 ? ~Word{0} : (Word{1} << (to + 1)) - 1;
    return upper & (~Word{0} << from);
}

// A set of positions relative to the counting's base (within [-64, `kFar`], farther values clamped to
// those ends): a bitset, or every position from `lo` to `hi`.
constexpr int64_t kFar = int64_t{1} << 40;

inline int64_t clamped(Position value) {
    return value < -64 ? -64 : value > kFar ? kFar : static_cast<int64_t>(value);
}

struct Positions {
    const Word *bits = nullptr;
    int64_t words = 0;
    int64_t lo = 0, hi = -1;

    Word word(int64_t j) const {
        if (bits == nullptr) return range_word(lo, hi, j);
        return j >= 0 && j < words ? bits[j] : 0;
    }
    // Word j of the set moved up by `shift` positions (clamped as positions are).
    Word shifted(int64_t j, int64_t shift) const {
        if (bits == nullptr) return range_word(lo + shift, std::min(hi + shift, kFar), j);
        if (shift >= (j + 1) * 64) return 0;  // every position of word j moves below 0
        int64_t q = shift / 64;
        int r = static_cast<int>(shift % 64);
        Word high = word(j - q);
        return r == 0 ? high : (high << r) | (word(j - q - 1) >> (64 - r));
    }
};

// The positions with an element of `set` at most `m` below them, over words [first, last], into `out`
// (its other words are left as they were).
Positions dilate(const Positions &set, int64_t m, int64_t first, int64_t last, std::vector<Word> &out,
                 int64_t &work) {
    if (set.bits == nullptr) return Positions{nullptr, 0, set.lo, std::min(set.hi + m, kFar)};
    if (static_cast<int64_t>(out.size()) < last + 1) out.resize(static_cast<std::size_t>(last + 1));
    Positions dilated{out.data(), static_cast<int64_t>(out.size())};
    // The last element below word `first`, looked for within reach of it.
    int64_t seen = -2 * kFar;
    int64_t reach = first * 64 - m;
    for (int64_t j = first - 1; j >= 0 && (j + 1) * 64 > reach; --j) {
        ++work;
        if (Word x = set.word(j)) {
            seen = j * 64 + 63 - __builtin_clzll(x);
            break;
        }
    }
    for (int64_t j = first; j <= last; ++j) {
        Word x = set.word(j), covered = 0;
        int64_t base = j * 64;
        if (seen + m >= base) covered = range_word(base, seen + m, j);
        if (x != 0) {
            if (m >= 63) {
                covered |= ~Word{0} << __builtin_ctzll(x);
            } else {
                Word smear = x;
                for (int64_t width = 1; width <= m;) {
                    int64_t step = std::min(width, m + 1 - width);
                    smear |= smear << static_cast<int>(step);
                    width += step;
                }
                covered |= smear;
            }
            seen = base + 63 - __builtin_clzll(x);
        }
        out[static_cast<std::size_t>(j)] = covered;
    }
    work += last - first + 1;
    return dilated;
}

// set |= set << w over its first `words` words (the bits past them dropped).
void add_weight(std::vector<Word> &set, int64_t words, int64_t w) {
    int64_t q = w / 64;
    int r = static_cast<int>(w % 64);
    for (int64_t j = words - 1; j >= q; --j) {
        Word moved = set[static_cast<std::size_t>(j - q)] << r;
        if (r != 0 && j - q > 0) moved |= set[static_cast<std::size_t>(j - q - 1)] >> (64 - r);
        set[static_cast<std::size_t>(j)] |= moved;
    }
}

int64_t words_for(Position positions) { return static_cast<int64_t>((positions + 63) / 64); }

class Counter {
  public:
    Counter(std::vector<int64_t> weights, int64_t leq, int64_t geq, __int128 enough)
        : w(std::move(weights)), n(static_cast<int64_t>(w.size())), leq(leq), both(geq >= 0),
          d(both ? static_cast<Position>(leq) - geq : static_cast<Position>(leq)), enough(enough) {
        std::sort(w.begin(), w.end(), std::greater<>());
        after.assign(static_cast<std::size_t>(n + 1), 0);
        full.assign(static_cast<std::size_t>(n + 1), true);
        for (int64_t i = n; i-- > 0;) {
            after[i] = after[i + 1] + w[i];
            full[i] = full[i + 1] && w[i] <= after[i + 1] + 1;
        }
        full_from = n;
        while (full_from > 0 && full[full_from - 1]) --full_from;
    }

    Count run() {
        Count count;
        count.clauses = 2;  // the unit clauses of the true literal and of the root
        if (n == 0 || leq < 0) return count.exact = true, count;
        base = leq >= kExactBits ? leq - kExactBits + 1 : 0;
        positions = static_cast<Position>(leq) - base + 1;
        words = words_for(positions);
        bool exact = base == 0 && explicit_affordable();
        try {
            remaining.assign(static_cast<std::size_t>(words), 0);
            set_bit(remaining, leq - base);
            if (exact) {
                exact = sweep_exact(count);
            } else {
                sweep_full_levels(count);
            }
        } catch (const std::bad_alloc &) {
            exact = false;  // what was counted stands
        }
        count.exact = exact && count.clauses <= enough;
        return count;
    }

  private:
    std::vector<int64_t> w;
    int64_t n, leq;
    bool both;
    Position d;
    __int128 enough;
    std::vector<Position> after;  // after[i]: the sum of the weights from i on (S_i)
    std::vector<bool> full;       // full[i]: those weights make every sum from 0 to S_i
    int64_t full_from = 0;        // the first i with full[i]
    int64_t base = 0;             // bounds below it are not represented
    Position positions = 0;
    int64_t words = 0;
    std::vector<Word> remaining;  // R_i, relative to base
    Position prefix = 0;          // the sum of the weights before the current level
    int64_t work = 0;
    std::vector<Word> dilated;

    static void set_bit(std::vector<Word> &bits, Position position) {
        bits[static_cast<std::size_t>(position / 64)] |= Word{1} << static_cast<int>(position % 64);
    }

    Positions full_sums(int64_t i) const { return Positions{nullptr, 0, clamped(-static_cast<Position>(base)), clamped(after[i] - base)}; }

    int64_t sum_words(int64_t i) const { return words_for(std::min<Position>(positions, after[i] + 1)); }

    // Checkpoints every `block` levels and one block at a time: within the budgets?
    int64_t block = 1;
    bool explicit_affordable() {
        if (full_from == 0) return true;
        block = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(full_from)))));
        int64_t held = (full_from + block - 1) / block + block + 2;
        if (static_cast<Position>(held) * words * 8 > kMemoryBudget) return false;
        Position passes = 0;
        for (int64_t j = 0; j < full_from; ++j) passes += sum_words(j);
        return 2 * passes <= kWorkBudget;
    }

    // R_{i+1} = R_i | R_i >> w_i.
    void next_remaining(int64_t i) {
        prefix += w[i];
        Position low = std::max<Position>(static_cast<Position>(leq) - prefix, base) - base;
        int64_t q = w[i] / 64;
        int r = static_cast<int>(w[i] % 64);
        for (int64_t j = static_cast<int64_t>(low / 64); j < words; ++j) {
            Word moved = 0;
            if (j + q < words) {
                moved = remaining[static_cast<std::size_t>(j + q)] >> r;
                if (r != 0 && j + q + 1 < words) moved |= remaining[static_cast<std::size_t>(j + q + 1)] << (64 - r);
            }
            remaining[static_cast<std::size_t>(j)] |= moved;
        }
        work += words - static_cast<int64_t>(low / 64);
    }

    // The clauses of the nodes at level i: `sums` (Sigma_i, or a part of it) gives the breakpoints,
    // `later` (Sigma_{i+1}, exact) the cofactors.
    __int128 level(int64_t i, const Positions &sums, const Positions &later) {
        Position weight = w[i], S = after[i], S_next = after[i + 1];
        auto rel = [this](Position absolute) { return clamped(absolute - base); };
        int64_t lo = rel(std::max<Position>(static_cast<Position>(leq) - prefix, base));
        int64_t hi = rel(std::min<Position>(leq, S + d));
        if (hi < lo) return 0;
        // dependence on x_i: D = Sigma_{i+1} dilated by w_i - 1, read at r and r - d - 1; or, past d,
        // E = Sigma_{i+1} dilated by d, read at r and r - w_i
        bool narrow = weight <= d;
        int64_t dilation = clamped(narrow ? weight - 1 : d), shift = clamped(narrow ? d + 1 : weight);
        int64_t first = lo / 64, last = hi / 64;
        Positions dep = dilate(later, dilation, shift > hi ? first : std::max<int64_t>(lo - shift, 0) / 64, last,
                               dilated, work);
        int64_t true_lo = rel(S), true_hi = rel(d);                          // f true: not a node
        int64_t low_lo = rel(S_next), low_hi = rel(d);                       // the low cofactor true
        int64_t high_lo = rel(S), high_hi = rel(d + weight);                 // the high one true
        int64_t neg_lo = rel(S_next), neg_hi = rel(std::min<Position>(d, weight - 1));  // -x_i
        int64_t gap = clamped(d + 1);
        // Where every position is a breakpoint (the later weights make every sum), each qualifying
        // bound is a piece of its own.
        bool singletons = sums.bits == nullptr && sums.lo <= lo && sums.hi >= hi;
        __int128 nodes = 0, with_true = 0;
        unsigned __int128 carry = 0;
        for (int64_t j = first; j <= last; ++j) {
            Word bounds = remaining[static_cast<std::size_t>(j)];
            Word qualifying = 0;
            if (bounds != 0)
                qualifying = bounds & range_word(lo, hi, j) & ~range_word(true_lo, true_hi, j) &
                             (dep.word(j) | dep.shifted(j, shift)) & ~range_word(neg_lo, neg_hi, j);
            Word firsts = qualifying;
            if (!singletons) {
                Word breaks = sums.word(j) | sums.shifted(j, gap) | (j == first ? Word{1} << (lo % 64) : 0);
                if (qualifying == 0) {
                    carry = carry != 0 || breaks != 0;
                    continue;
                }
                Word open = ~qualifying;
                unsigned __int128 total = static_cast<unsigned __int128>(open) + (breaks & open) + carry;
                carry = total >> 64;
                firsts = qualifying & (static_cast<Word>(total) | breaks);
            }
            if (firsts == 0) continue;
            nodes += popcount(firsts);
            with_true += popcount(firsts & (range_word(low_lo, low_hi, j) | range_word(high_lo, high_hi, j)));
        }
        work += last - first + 1;
        return both ? 3 * nodes - 2 * with_true : 2 * nodes - with_true;
    }

    bool over(const Count &count) const { return count.clauses > enough || work > kWorkBudget; }

    // Levels whose sums are all known without bitsets (the later weights make every sum up to
    // theirs), and the level above them with its own sums taken as the later ones': a lower bound.
    void sweep_full_levels(Count &count) {
        for (int64_t i = 0; i < n && !over(count); ++i) {
            if (i + 1 >= full_from) {
                Positions later = full_sums(i + 1);
                count.clauses += level(i, i >= full_from ? full_sums(i) : later, later);
            }
            if (i + 1 < n) next_remaining(i);
        }
    }

    // Every level: the sums of the levels above full_from held at checkpoints every `block` levels and
    // made again one block at a time (two passes over them in all).
    bool sweep_exact(Count &count) {
        int64_t top = full_from;
        std::vector<std::vector<Word>> checkpoints(static_cast<std::size_t>((top + block - 1) / block));
        if (top > 0) {
            std::vector<Word> sums(static_cast<std::size_t>(words), 0);
            materialise(full_sums(top), sums, sum_words(top));
            for (int64_t j = top; j-- > 0;) {
                add_weight(sums, sum_words(j), w[j]);
                work += sum_words(j);
                if (j % block == 0) checkpoints[static_cast<std::size_t>(j / block)] = sums;
            }
        }
        std::vector<std::vector<Word>> held(static_cast<std::size_t>(block + 1));
        for (int64_t i = 0; i < n; ++i) {
            if (over(count)) return false;
            Positions sums, later;
            if (i >= top) {
                sums = full_sums(i);
                later = full_sums(i + 1);
            } else {
                int64_t start = i / block * block, end = std::min(start + block, top);
                if (i == start) refill(held, checkpoints, start, end, top);
                sums = view(held[static_cast<std::size_t>(i - start)]);
                later = i + 1 == end && end == top ? full_sums(top) : view(held[static_cast<std::size_t>(i + 1 - start)]);
            }
            count.clauses += level(i, sums, later);
            if (i + 1 < n) next_remaining(i);
        }
        return !over(count);
    }

    Positions view(const std::vector<Word> &bits) const {
        return Positions{bits.data(), static_cast<int64_t>(bits.size())};
    }

    void materialise(const Positions &set, std::vector<Word> &bits, int64_t count) const {
        for (int64_t j = 0; j < count; ++j) bits[static_cast<std::size_t>(j)] = set.word(j);
    }

    // held[k] = Sigma_{start + k} for start + k in [start, end) (and end itself when it is a checkpoint).
    void refill(std::vector<std::vector<Word>> &held, const std::vector<std::vector<Word>> &checkpoints, int64_t start,
                int64_t end, int64_t top) {
        std::vector<Word> sums(static_cast<std::size_t>(words), 0);
        if (end == top)
            materialise(full_sums(top), sums, sum_words(top));
        else
            sums = checkpoints[static_cast<std::size_t>(end / block)];
        if (end < top) held[static_cast<std::size_t>(end - start)] = sums;
        for (int64_t j = end; j-- > start;) {
            if (j == start) {
                held[0] = checkpoints[static_cast<std::size_t>(start / block)];
                break;
            }
            add_weight(sums, sum_words(j), w[j]);
            work += sum_words(j);
            held[static_cast<std::size_t>(j - start)] = sums;
        }
    }
};

}  // namespace

Count clauses(std::vector<int64_t> weights, int64_t leq, int64_t geq, __int128 enough) {
    return Counter(std::move(weights), leq, geq, enough).run();
}

}  // namespace kelvane::encoders::bdd_count
