// The QDIMACS reader: a line-by-line pass over the shared Scanner that checks the order
// and the shape of the lines as it goes (header once, quantifier lines before the first
// clause, each line closed by 0, no variable quantified twice) and fills a plain record.
// It runs without any lock; every malformed input throws QdimacsError naming the line (and an
// integer past the options' digit limit DigitLimitError). Bytes that are not UTF-8 are taken
// as they are: kept in comments, and no integer where a number is expected.
#pragma once

#include "dimacs/errors.hpp"
#include "dimacs/scanner.hpp"

#include <string>
#include <vector>

namespace kelvane::dimacs {

// Numbers beyond +-2147483647 are marked as in the CNF reader (reader.hpp): INT_MIN in the
// vector, the decimal text in the list beside it.
struct QuantifierLevel {
    char quantifier;             // 'e' or 'a'
    std::vector<int> variables;  // positive, in file order
    std::vector<std::string> big;
};

struct QdimacsFile {
    std::vector<std::string> comments;  // bytes as in the file, after the line's first two characters
                                        // (a character: a valid UTF-8 sequence, else one byte)
    std::vector<QuantifierLevel> levels;
    std::vector<int> literals;  // flat clauses, each closed by a 0
    std::vector<std::string> big_literals;
    std::size_t num_clauses = 0;
    int max_var = 0;  // largest variable within 2147483647 of the levels and clauses
};

// `kind` says what the error is, for callers that map each to an exception type of theirs:
// `formula` (a malformed quantified formula), `clause` (a clause that holds a 0), `integer`
// (a token that is no integer, kept in `token` as read) and `range` (no longer raised). `message` is the description without the file and line.
struct QdimacsError : ParseError {
    enum Kind { formula, clause, integer, range };
    QdimacsError(const std::string &path, std::size_t line, Kind kind, const std::string &message,
                 std::string token = std::string())
        : ParseError(path, line, message), kind(kind), token(std::move(token)) {}
    Kind kind;
    std::string token;
};

QdimacsFile read_qdimacs_file(const std::string &path, const ReadOptions &options = {});

}  // namespace kelvane::dimacs
