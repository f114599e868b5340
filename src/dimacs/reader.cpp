// The DIMACS readers: one line-driven loop per format over the shared Scanner. Comment
// lines ("c"), the problem line ("p") and the end marker ("%") are recognised at the start
// of a line; clauses may span lines and several may share one, each closed by 0.
#include "dimacs/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvane::dimacs {

namespace {

// A count of any length. One beyond max_literal gives LLONG_MAX and its digits in `big`.
bool parse_count(const std::string &text, long long &value, std::string *big = nullptr) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    std::size_t first = text.find_first_not_of('0');
    std::string digits = first == std::string::npos ? std::string() : text.substr(first);
    if (digits.size() > 10 || (digits.size() == 10 && digits > "2147483647")) {
        if (big == nullptr) {
            if (digits.size() > 18) return false;
            value = std::stoll(digits);
            return true;
        }
        value = std::numeric_limits<long long>::max();
        *big = digits;
        return true;
    }
    value = digits.empty() ? 0 : std::stoll(digits);
    return true;
}

std::string joined(const std::vector<std::string> &tokens) {
    std::string text;
    for (const std::string &token : tokens) text += (text.empty() ? "" : " ") + token;
    return text;
}

// Comment text: the line after its "c" and one blank.
std::string comment_text(Scanner &in) {
    in.advance();  // the "c"
    if (in.peek() == ' ') in.advance();
    return in.rest_of_line();
}

// Skips blank lines and collects comment lines up to the next content. Returns its first
// character, or EOF at the end of the file or at SATLIB's end marker "%" (the rest is not
// formula). Comment lines, problem lines and the end marker start a line: after content on the
// same line (`at_line_start` false) every token is content; it is true again after a line end.
int next_content(Scanner &in, std::vector<std::string> &comments, bool &at_line_start) {
    for (;;) {
        in.skip_blanks();
        int c = in.peek();
        if (c == EOF) return EOF;
        if (is_line_end(c)) {
            in.skip_line_end();
            at_line_start = true;
        } else if (!at_line_start) {
            return c;
        } else if (c == '%') {
            return EOF;
        } else if (c == 'c') {
            comments.push_back(comment_text(in));
        } else {
            return c;
        }
    }
}

// A compressed file is refused as such, before its bytes are taken for text.
void refuse_compressed(Scanner &in) {
    if (const char *format = in.compression())
        in.fail(std::string("the file is ") + format + "-compressed: decompress it first");
}

// Parses a weight token into `weight` (positive and finite); returns what is wrong with it, or
// an empty text.
std::string weight_problem(const std::string &text, Weight &weight, std::vector<std::string> &big_weights) {
    // The C string functions below stop at a NUL: such a token is no number.
    if (text.find('\0') != std::string::npos) return "weight '" + escaped(text) + "' is not a number";
    if (!text.empty() && text.size() <= 18 && text[0] != '0' &&
        std::strspn(text.c_str(), "0123456789") == text.size()) {
        long long value = 0;
        for (char c : text) value = value * 10 + (c - '0');
        weight.integer_value = value;
        return {};
    }
    const char *begin = text.c_str();
    const char *digits = begin + ((text[0] == '+' || text[0] == '-') ? 1 : 0);
    bool integral = *digits != '\0' && std::strspn(digits, "0123456789") == std::strlen(digits);
    if (integral) {
        if (text[0] == '-') {
            if (std::strspn(digits, "0") != std::strlen(digits)) return "negative weight " + escaped(text);
            return "weight " + escaped(text) + " is not positive";
        }
        errno = 0;
        long long value = std::strtoll(begin, nullptr, 10);
        if (errno == ERANGE) {
            // Kept as its digits without sign and leading zeros: compared exactly, made an int later.
            weight.kind = Weight::big;
            weight.integer_value = static_cast<long long>(big_weights.size());
            big_weights.emplace_back(digits + std::strspn(digits, "0"));
            return {};
        }
        if (value == 0) return "weight " + escaped(text) + " is not positive";
        weight.integer_value = value;
        return {};
    }
    if (!is_decimal_number(text)) return "weight '" + escaped(text) + "' is not a number";
    char *end = nullptr;
    double value = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || !std::isfinite(value)) return "weight '" + escaped(text) + "' is not a number";
    if (value < 0) return "negative weight " + escaped(text);
    if (value == 0) return "weight " + escaped(text) + " is not positive";
    weight.kind = Weight::real;
    weight.real_value = value;
    return {};
}

Weight parse_weight(Scanner &in, const std::string &text, std::vector<std::string> &big_weights) {
    Weight weight;
    std::string problem = weight_problem(text, weight, big_weights);
    if (!problem.empty()) in.fail(problem);
    return weight;
}

// Exact comparisons of positive weights, -1, 0 or 1 as a < b, a == b, a > b. A big weight
// is above every int64; a double at or past 2**63 is a whole number, printed exactly by "%.0f".
constexpr double two_to_63 = 9223372036854775808.0;

int compare_digits(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int order = a.compare(b);
    return (order > 0) - (order < 0);
}

int compare_real_integer(double real, long long integer) {
    if (real >= two_to_63) return 1;
    double whole = std::floor(real);
    long long whole_value = static_cast<long long>(whole);
    if (whole_value != integer) return whole_value < integer ? -1 : 1;
    return real > whole ? 1 : 0;
}

int compare_real_big(double real, const std::string &digits) {
    if (real < two_to_63) return -1;
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", real);
    return compare_digits(text, digits);
}

int compare_weights(const Weight &a, const Weight &b, const std::vector<std::string> &big_weights) {
    auto digits = [&](const Weight &w) -> const std::string & { return big_weights[w.integer_value]; };
    switch (a.kind) {
    case Weight::integer:
        if (b.kind == Weight::integer) return (a.integer_value > b.integer_value) - (a.integer_value < b.integer_value);
        if (b.kind == Weight::real) return -compare_real_integer(b.real_value, a.integer_value);
        return -1;
    case Weight::real:
        if (b.kind == Weight::integer) return compare_real_integer(a.real_value, b.integer_value);
        if (b.kind == Weight::real) return (a.real_value > b.real_value) - (a.real_value < b.real_value);
        return compare_real_big(a.real_value, digits(b));
    case Weight::big:
        if (b.kind == Weight::integer) return 1;
        if (b.kind == Weight::real) return -compare_real_big(b.real_value, digits(a));
        return compare_digits(digits(a), digits(b));
    }
    return 0;
}

bool at_least(const Weight &a, const Weight &b, const std::vector<std::string> &big_weights) {
    if (a.kind == Weight::integer && b.kind == Weight::integer) return a.integer_value >= b.integer_value;
    return compare_weights(a, b, big_weights) >= 0;
}

// Where the literals of one kind of clause go: the flat clauses and the texts of their big literals.
struct ClauseSink {
    std::vector<int> &literals;
    std::vector<std::string> &big;
    std::size_t &big_line;  // line of the first big literal
};

// The variable of a literal beyond max_literal, checked against the declared count.
void take_big_literal(Scanner &in, const std::string &token, ClauseSink out, long long declared_vars,
                      const std::string &declared_big, const ReadOptions &options) {
    bool negative = token[0] == '-';
    std::size_t digits = (token[0] == '-' || token[0] == '+') ? 1 : 0;
    std::string var = token.substr(token.find_first_not_of('0', digits));
    if (declared_vars >= 0 && (declared_big.empty() || compare_digits(var, declared_big) > 0))
        in.fail("literal " + escaped((negative ? "-" : "") + var) + " is beyond the declared " +
                (declared_big.empty() ? std::to_string(declared_vars) : declared_big) + " variables");
    check_int_digits(in.path(), in.line(), var, options);
    if (out.big_line == 0) out.big_line = in.line();
    out.literals.push_back(big_literal_mark);
    out.big.push_back((negative ? "-" : "") + var);
}

// Reads the literals of one clause up to its 0, over as many lines as it takes; stops at a line
// end when the clause is still open (the caller handles comment lines between its parts).
// Returns true when the clause was closed.
bool read_clause_part(Scanner &in, ClauseSink out, int &max_var, long long declared_vars,
                      const std::string &declared_big, std::size_t &clause_size, const ReadOptions &options) {
    std::string bad;
    for (;;) {
        if (in.read_plain_literals(out.literals, max_var, declared_vars, clause_size)) return true;
        // One token that the fast path left, or the line end.
        in.skip_blanks();
        int c = in.peek();
        if (c == EOF || is_line_end(c)) return false;
        int lit = 0;
        switch (in.read_int(lit, bad)) {
        case Scanner::integer: break;
        case Scanner::not_integer: in.fail("'" + escaped(bad) + "' is not an integer");
        case Scanner::out_of_range:
            take_big_literal(in, bad, out, declared_vars, declared_big, options);
            ++clause_size;
            continue;
        }
        out.literals.push_back(lit);
        if (lit == 0) {
            if (clause_size == 0) in.fail("empty clause");
            return true;
        }
        ++clause_size;
        int var = lit < 0 ? -lit : lit;
        if (declared_vars >= 0 && var > declared_vars)
            in.fail("literal " + std::to_string(lit) + " is beyond the declared " + std::to_string(declared_vars) +
                    " variables");
        if (var > max_var) max_var = var;
    }
}

// Moves the clause part of a file out, from `handed` clauses on.
ClausePiece take_clauses(std::vector<int> &literals, std::vector<std::string> &big, std::size_t count,
                         std::size_t &handed, std::size_t reserve) {
    ClausePiece piece;
    piece.literals.swap(literals);
    piece.big.swap(big);
    piece.count = count - handed;
    handed = count;
    literals.reserve(reserve);
    return piece;
}

// What a piece's literals reserve: a piece's worth, or what a smaller file can hold.
std::size_t piece_reserve(const Scanner &in, std::size_t piece_literals) {
    std::size_t piece = piece_literals + 64;
    return in.size_known() ? std::min(piece, in.most_literals()) : piece;
}

long long declared_hint(long long declared) {
    return declared != std::numeric_limits<long long>::max() && declared > 0 ? declared : 0;
}

CnfFile read_cnf(const std::string &path, const ReadOptions &options, const PieceSink<CnfPiece> *take,
                 std::size_t piece_literals) {
    Scanner in(path, options.opened);
    refuse_compressed(in);
    CnfFile cnf;
    std::size_t handed = 0;
    auto hand_over = [&](bool last) {
        CnfPiece piece;
        piece.clauses = take_clauses(cnf.literals, cnf.big_literals, cnf.num_clauses, handed,
                                     last ? 0 : piece_reserve(in, piece_literals));
        piece.declared_vars = declared_hint(cnf.declared_vars);
        piece.literal_bound = in.most_literals();
        (*take)(std::move(piece));
    };
    cnf.literals.reserve(take != nullptr ? piece_reserve(in, piece_literals) : in.most_literals());
    bool header_seen = false;
    bool at_line_start = true;
    bool clause_open = false;
    std::size_t clause_size = 0;
    std::size_t clause_line = 0;
    const std::size_t limit = take != nullptr ? piece_literals : std::numeric_limits<std::size_t>::max();
    for (;;) {
        int c = next_content(in, cnf.comments, at_line_start);
        if (c == EOF) break;
        if (c == 'p' && at_line_start) {
            std::vector<std::string> tokens = in.line_tokens();
            if (header_seen) in.fail("second problem line '" + escaped(joined(tokens)) + "'");
            if (cnf.num_clauses > 0 || clause_open) in.fail("problem line after the first clause");
            long long vars = 0, clauses = 0;
            std::string ignored;
            if (tokens.size() != 4 || tokens[0] != "p" || tokens[1] != "cnf" ||
                !parse_count(tokens[2], vars, &cnf.declared_vars_big) || !parse_count(tokens[3], clauses, &ignored))
                in.fail("bad problem line '" + escaped(joined(tokens)) + "', expected 'p cnf <variables> <clauses>'");
            check_int_digits(path, in.line(), cnf.declared_vars_big, options);
            header_seen = true;
            cnf.declared_vars = vars;
            continue;
        }
        if (!header_seen) in.fail("clause before the problem line 'p cnf <variables> <clauses>'");
        if (!clause_open) {
            clause_open = true;
            clause_size = 0;
        }
        clause_line = in.line();
        if (read_clause_part(in, {cnf.literals, cnf.big_literals, cnf.big_literal_line}, cnf.max_var,
                             cnf.declared_vars, cnf.declared_vars_big, clause_size, options)) {
            clause_open = false;
            at_line_start = false;
            ++cnf.num_clauses;
            if (take != nullptr && cnf.literals.size() >= piece_literals) hand_over(false);
            // The clauses that follow, as long as they are plain, without a turn of this loop each.
            cnf.num_clauses += in.read_plain_clauses(cnf.literals, cnf.max_var, cnf.declared_vars, limit,
                                                     clause_size, clause_line);
            clause_open = clause_size != 0;
            if (!clause_open && take != nullptr && cnf.literals.size() >= piece_literals) hand_over(false);
        }
    }
    if (clause_open) throw ParseError(path, clause_line, "clause without its final 0");
    if (take != nullptr) hand_over(true);
    return cnf;
}

WcnfFile read_wcnf(const std::string &path, const ReadOptions &options, const PieceSink<WcnfPiece> *take,
                   std::size_t piece_literals) {
    Scanner in(path, options.opened);
    refuse_compressed(in);
    WcnfFile wcnf;
    std::size_t handed_hard = 0, handed_soft = 0;
    auto hand_over = [&] {
        WcnfPiece piece;
        piece.hard = take_clauses(wcnf.hard, wcnf.hard_big, wcnf.num_hard, handed_hard, 0);
        piece.soft = take_clauses(wcnf.soft, wcnf.soft_big, wcnf.soft_weights.size(), handed_soft, 0);
        piece.soft_weights.swap(wcnf.soft_weights);
        handed_soft = 0;
        // Big weights are indexed within the piece; the file keeps them all (the top weight may be one).
        for (Weight &weight : piece.soft_weights) {
            if (weight.kind != Weight::big) continue;
            piece.big_weights.push_back(wcnf.big_weights[static_cast<std::size_t>(weight.integer_value)]);
            weight.integer_value = static_cast<long long>(piece.big_weights.size() - 1);
        }
        piece.declared_vars = declared_hint(wcnf.declared_vars);
        piece.literal_bound = in.most_literals();
        (*take)(std::move(piece));
    };
    bool header_seen = false;
    bool at_line_start = true;
    bool has_top = false;
    Weight top;
    long long declared_vars = -1;
    bool any_clause = false;
    bool clause_open = false;
    bool clause_hard = false;
    std::size_t clause_size = 0;
    std::size_t clause_line = 0;
    std::string token;
    for (;;) {
        int c = next_content(in, wcnf.comments, at_line_start);
        if (c == EOF) break;
        if (c == 'p' && at_line_start) {
            std::vector<std::string> tokens = in.line_tokens();
            if (header_seen) in.fail("second problem line '" + escaped(joined(tokens)) + "'");
            if (any_clause) in.fail("problem line after the first clause");
            long long vars = 0, clauses = 0;
            std::string ignored;
            if ((tokens.size() != 4 && tokens.size() != 5) || tokens[0] != "p" || tokens[1] != "wcnf" ||
                !parse_count(tokens[2], vars, &wcnf.declared_vars_big) || !parse_count(tokens[3], clauses, &ignored))
                in.fail("bad problem line '" + escaped(joined(tokens)) + "', expected 'p wcnf <variables> <clauses> <top>'");
            check_int_digits(path, in.line(), wcnf.declared_vars_big, options);
            if (tokens.size() == 5) {
                top = parse_weight(in, tokens[4], wcnf.big_weights);
                has_top = true;
            }
            header_seen = true;
            declared_vars = vars;
            wcnf.form = WcnfForm::classic;
            wcnf.declared_vars = vars;
            continue;
        }
        clause_line = in.line();
        if (!clause_open) {
            // A new clause starts with its weight, or with "h" in the simplified form.
            any_clause = true;
            Weight weight;
            bool plain = in.read_plain_weight(weight.integer_value);
            if (!plain) {
                token.clear();
                in.read_token(token);
            }
            if (!plain && token == "h") {
                if (header_seen) in.fail("hard clause marked 'h' in a file with a 'p wcnf' problem line");
                clause_hard = true;
            } else {
                if (!plain) weight = parse_weight(in, token, wcnf.big_weights);
                clause_hard = has_top && at_least(weight, top, wcnf.big_weights);
                if (!clause_hard) {
                    // Soft weights become numbers of the caller; a hard clause's weight is only compared.
                    if (weight.kind == Weight::big)
                        check_int_digits(path, in.line(), wcnf.big_weights[weight.integer_value], options);
                    wcnf.soft_weights.push_back(weight);
                }
            }
            clause_open = true;
            clause_size = 0;
        }
        ClauseSink out = clause_hard ? ClauseSink{wcnf.hard, wcnf.hard_big, wcnf.hard_big_line}
                                     : ClauseSink{wcnf.soft, wcnf.soft_big, wcnf.soft_big_line};
        if (read_clause_part(in, out, wcnf.max_var, declared_vars, wcnf.declared_vars_big, clause_size, options)) {
            clause_open = false;
            at_line_start = false;
            if (clause_hard) ++wcnf.num_hard;
            if (take != nullptr && wcnf.hard.size() + wcnf.soft.size() >= piece_literals) hand_over();
        }
    }
    if (clause_open) throw ParseError(path, clause_line, "clause without its final 0");
    if (take != nullptr) hand_over();
    return wcnf;
}

}  // namespace

CnfFile read_cnf_file(const std::string &path, const ReadOptions &options) {
    return read_cnf(path, options, nullptr, 0);
}

CnfFile read_cnf_file(const std::string &path, const ReadOptions &options, const PieceSink<CnfPiece> &take,
                      std::size_t piece_literals) {
    return read_cnf(path, options, &take, piece_literals);
}

WcnfFile read_wcnf_file(const std::string &path, const ReadOptions &options) {
    return read_wcnf(path, options, nullptr, 0);
}

WcnfFile read_wcnf_file(const std::string &path, const ReadOptions &options, const PieceSink<WcnfPiece> &take,
                        std::size_t piece_literals) {
    return read_wcnf(path, options, &take, piece_literals);
}

}  // namespace kelvane::dimacs

namespace kelvane::dimacs {

bool is_decimal_number(const std::string &text) {
    std::size_t i = 0, n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == n;
}

}  // namespace kelvane::dimacs

namespace kelvane::dimacs {

std::string weight_text_problem(const std::string &text) {
    Weight weight;
    std::vector<std::string> big;
    return weight_problem(text, weight, big);
}

}  // namespace kelvane::dimacs
