// Buffered readers of DIMACS CNF and WCNF files. They fill flat literal vectors, each
// clause closed by a 0, or hand them over in pieces as they read, and run without any lock
// (the binder calls them with the interpreter's lock released, or on a thread of its own).
// Every malformed input throws ParseError naming the line; nothing is returned half-read
// (pieces handed over before it are the caller's to drop).
#pragma once

#include "dimacs/errors.hpp"
#include "dimacs/scanner.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kelvane::dimacs {

// A literal beyond +-max_literal stands in the flat clauses as big_literal_mark; the marks
// take, in turn, the decimal texts (a "-" for a negative, no leading zeros) of the list kept
// beside those clauses. A variable count beyond max_literal is kept as its digits the same way.
constexpr int big_literal_mark = std::numeric_limits<int>::min();

struct CnfFile {
    long long declared_vars = 0;    // LLONG_MAX when beyond max_literal: see declared_vars_big
    std::string declared_vars_big;  // digits of a declared count beyond max_literal, else empty
    int max_var = 0;                // largest variable within max_literal that the clauses use
    std::vector<int> literals;      // flat clauses
    std::vector<std::string> big_literals;
    std::size_t big_literal_line = 0;  // line of the first big literal, 0 when there is none
    std::size_t num_clauses = 0;
    std::vector<std::string> comments;  // bytes as in the file
};

// A WCNF weight as written: an int64, a float, or a bigger integer kept as its decimal digits
// (no sign, no leading zeros). The reader compares each with the top weight exactly.
struct Weight {
    enum Kind : uint8_t { integer, real, big };
    Kind kind = integer;
    long long integer_value = 0;  // integer; for big: index into WcnfFile::big_weights
    double real_value = 0;
};

enum class WcnfForm { classic, simplified };

struct WcnfFile {
    WcnfForm form = WcnfForm::simplified;
    long long declared_vars = 0;    // classic only; LLONG_MAX when beyond max_literal
    std::string declared_vars_big;  // as in CnfFile
    int max_var = 0;                // largest variable within max_literal of all clauses, hard ones included
    std::vector<int> hard;          // flat hard clauses
    std::vector<std::string> hard_big;
    std::size_t num_hard = 0;
    std::vector<int> soft;  // flat soft clauses
    std::vector<std::string> soft_big;
    std::size_t hard_big_line = 0;  // line of the first big literal of a hard clause, 0 when there is none
    std::size_t soft_big_line = 0;  // the same for the soft clauses
    std::vector<Weight> soft_weights;
    std::vector<std::string> big_weights;
    std::vector<std::string> comments;
};

// Whole clauses of one kind, as the flat clauses of the files above hold them.
struct ClausePiece {
    std::vector<int> literals;
    std::vector<std::string> big;
    std::size_t count = 0;
};

// What the readers hand over while they read, so that a caller can use the clauses read so
// far while the rest is read: the clauses after the previous piece, with two hints: the
// problem line's variable count (0 when there is none) and the most literals the file can hold.
struct CnfPiece {
    ClausePiece clauses;
    long long declared_vars = 0;
    std::size_t literal_bound = 0;
};
struct WcnfPiece {
    ClausePiece hard, soft;
    std::vector<Weight> soft_weights;  // a big weight indexes big_weights of the piece
    std::vector<std::string> big_weights;
    long long declared_vars = 0;
    std::size_t literal_bound = 0;
};

// `options` limits the digits of the integers that the caller converts: literals, the variable
// count and soft weights (not the top weight nor the weights of hard clauses, only compared).
CnfFile read_cnf_file(const std::string &path, const ReadOptions &options = {});
WcnfFile read_wcnf_file(const std::string &path, const ReadOptions &options = {});

// The same, handing the clauses to `take` in pieces of about `piece_literals` literals as they
// are read (a last piece may be empty); the file returned holds no clauses, only the rest (counts,
// largest variable, comments, the lines of the first big literals).
template <typename Piece>
using PieceSink = std::function<void(Piece &&)>;
CnfFile read_cnf_file(const std::string &path, const ReadOptions &options, const PieceSink<CnfPiece> &take,
                      std::size_t piece_literals);
WcnfFile read_wcnf_file(const std::string &path, const ReadOptions &options, const PieceSink<WcnfPiece> &take,
                        std::size_t piece_literals);

// A decimal weight as the readers take it: digits with at most one point, then an optional
// exponent ("e" or "E", an optional sign, digits), with an optional sign in front. No hex,
// no inf or nan, no "_": what str() of a finite int or float writes reads back.
bool is_decimal_number(const std::string &text);

// What the WCNF reader finds wrong with `text` as a weight ("weight '1/3' is not a number",
// "negative weight -1", ...), or an empty text when it reads it as a positive finite weight.
std::string weight_text_problem(const std::string &text);

}  // namespace kelvane::dimacs
