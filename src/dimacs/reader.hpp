// Buffered readers of DIMACS CNF and WCNF files. They fill flat literal vectors, each
// clause closed by a 0, and run without any lock (the binder calls them with the
// interpreter's lock released). Every malformed input throws ParseError naming the line;
// nothing is returned half-read.
#pragma once

#include "dimacs/errors.hpp"
#include "dimacs/scanner.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::dimacs {

struct CnfFile {
    long long declared_vars = 0;
    int max_var = 0;            // largest variable the clauses use
    std::vector<int> literals;  // flat clauses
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
    long long declared_vars = 0;  // classic only
    int max_var = 0;              // largest variable of all clauses, hard ones included
    std::vector<int> hard;        // flat hard clauses
    std::size_t num_hard = 0;
    std::vector<int> soft;  // flat soft clauses
    std::vector<Weight> soft_weights;
    std::vector<std::string> big_weights;
    std::vector<std::string> comments;
};

CnfFile read_cnf_file(const std::string &path);
WcnfFile read_wcnf_file(const std::string &path);

}  // namespace kelvane::dimacs
