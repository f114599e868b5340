// The DIMACS readers: a byte scanner over a 1 MiB buffer, and one line-driven loop per format.
// Comment lines ("c"), the problem line ("p") and the end marker ("%") are recognised at the
// start of a line; clauses may span lines and several may share one, each closed by 0.
#include "solverbinder/dimacs_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kelvane::solverbinder {

namespace {

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_space(int c) { return is_blank(c) || c == '\n'; }

class Scanner {
public:
    explicit Scanner(const std::string &path) : path_(path), buffer_(1 << 20) {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) throw FileError(errno, path);
    }
    ~Scanner() { std::fclose(file_); }
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;

    int peek() {
        if (pos_ == end_ && !refill()) return EOF;
        return static_cast<unsigned char>(buffer_[pos_]);
    }
    void advance() {
        if (buffer_[pos_++] == '\n') ++line_;
    }
    std::size_t line() const { return line_; }
    const std::string &path() const { return path_; }

    void skip_blanks() {
        for (int c = peek(); is_blank(c); c = peek()) advance();
    }
    // The rest of the line, without its line end.
    std::string rest_of_line() {
        std::string text;
        for (int c = peek(); c != EOF && c != '\n'; c = peek()) {
            text.push_back(static_cast<char>(c));
            advance();
        }
        while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.pop_back();
        return text;
    }
    void skip_line() {
        for (int c = peek(); c != EOF && c != '\n'; c = peek()) advance();
    }
    // Appends the characters up to the next whitespace.
    void read_token(std::string &text) {
        for (int c = peek(); c != EOF && !is_space(c); c = peek()) {
            text.push_back(static_cast<char>(c));
            advance();
        }
    }
    [[noreturn]] void fail(const std::string &problem) const { throw DimacsError(path_, line_, problem); }

    // A literal: an optional sign and digits, ending at whitespace.
    int read_literal() {
        std::string text;
        bool negative = false;
        int c = peek();
        if (c == '-' || c == '+') {
            negative = c == '-';
            text.push_back(static_cast<char>(c));
            advance();
            c = peek();
        }
        long long value = 0;
        bool digits = false;
        while (c >= '0' && c <= '9') {
            digits = true;
            text.push_back(static_cast<char>(c));
            if (value <= max_dimacs_literal) value = value * 10 + (c - '0');
            advance();
            c = peek();
        }
        if (!digits || (c != EOF && !is_space(c))) {
            read_token(text);
            fail("'" + text + "' is not an integer");
        }
        if (value > max_dimacs_literal) fail("literal " + text + " is out of range (|literal| <= 2147483647)");
        return negative ? -static_cast<int>(value) : static_cast<int>(value);
    }

private:
    bool refill() {
        if (eof_) return false;
        end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        pos_ = 0;
        if (end_ < buffer_.size()) {
            if (std::ferror(file_)) throw FileError(errno != 0 ? errno : EIO, path_);
            eof_ = true;
        }
        return end_ > 0;
    }

    std::string path_;
    FILE *file_ = nullptr;
    std::vector<char> buffer_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    std::size_t line_ = 1;
};

// The tokens of the rest of a problem line.
std::vector<std::string> line_tokens(Scanner &in) {
    std::vector<std::string> tokens;
    for (;;) {
        in.skip_blanks();
        int c = in.peek();
        if (c == EOF || c == '\n') return tokens;
        tokens.emplace_back();
        in.read_token(tokens.back());
    }
}

bool parse_count(const std::string &text, long long &value) {
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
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

// Parses a weight token; the result is positive and finite.
Weight parse_weight(Scanner &in, const std::string &text, std::vector<std::string> &big_weights) {
    Weight weight;
    const char *begin = text.c_str();
    const char *digits = begin + ((text[0] == '+' || text[0] == '-') ? 1 : 0);
    bool integral = *digits != '\0' && std::strspn(digits, "0123456789") == std::strlen(digits);
    if (integral) {
        if (text[0] == '-') {
            if (std::strspn(digits, "0") != std::strlen(digits)) in.fail("negative weight " + text);
            in.fail("weight " + text + " is not positive");
        }
        errno = 0;
        long long value = std::strtoll(begin, nullptr, 10);
        if (errno == ERANGE) {
            weight.kind = Weight::big;
            weight.integer_value = static_cast<long long>(big_weights.size());
            big_weights.push_back(text);
            return weight;
        }
        if (value == 0) in.fail("weight " + text + " is not positive");
        weight.integer_value = value;
        return weight;
    }
    char *end = nullptr;
    double value = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || !std::isfinite(value)) in.fail("weight '" + text + "' is not a number");
    if (value < 0) in.fail("negative weight " + text);
    if (value == 0) in.fail("weight " + text + " is not positive");
    weight.kind = Weight::real;
    weight.real_value = value;
    return weight;
}

long double weight_value(const Weight &weight, const std::vector<std::string> &big_weights) {
    switch (weight.kind) {
    case Weight::integer: return static_cast<long double>(weight.integer_value);
    case Weight::real: return weight.real_value;
    case Weight::big: return std::strtold(big_weights[weight.integer_value].c_str(), nullptr);
    }
    return 0;
}

bool at_least(const Weight &a, const Weight &b, const std::vector<std::string> &big_weights) {
    if (a.kind == Weight::integer && b.kind == Weight::integer) return a.integer_value >= b.integer_value;
    return weight_value(a, big_weights) >= weight_value(b, big_weights);
}

// Reads the literals of one clause up to its 0, over as many lines as it takes; stops at a line
// end when the clause is still open (the caller handles comment lines between its parts).
// Returns true when the clause was closed.
bool read_clause_part(Scanner &in, std::vector<int> &out, int &max_var, long long declared_vars,
                      std::size_t &clause_size) {
    for (;;) {
        in.skip_blanks();
        int c = in.peek();
        if (c == EOF || c == '\n') return false;
        int lit = in.read_literal();
        out.push_back(lit);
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

}  // namespace

CnfFile read_cnf_file(const std::string &path) {
    Scanner in(path);
    CnfFile cnf;
    bool header_seen = false;
    bool clause_open = false;
    std::size_t clause_size = 0;
    std::size_t clause_line = 0;
    for (;;) {
        in.skip_blanks();
        int c = in.peek();
        if (c == EOF) break;
        if (c == '\n') {
            in.advance();
            continue;
        }
        if (c == 'c') {
            cnf.comments.push_back(comment_text(in));
            continue;
        }
        if (c == '%') break;  // SATLIB's end marker: the rest is not formula
        if (c == 'p') {
            std::vector<std::string> tokens = line_tokens(in);
            if (header_seen) in.fail("second problem line '" + joined(tokens) + "'");
            if (cnf.num_clauses > 0 || clause_open) in.fail("problem line after the first clause");
            long long vars = 0, clauses = 0;
            if (tokens.size() != 4 || tokens[0] != "p" || tokens[1] != "cnf" || !parse_count(tokens[2], vars) ||
                !parse_count(tokens[3], clauses) || vars > max_dimacs_literal)
                in.fail("bad problem line '" + joined(tokens) + "', expected 'p cnf <variables> <clauses>'");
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
        if (read_clause_part(in, cnf.literals, cnf.max_var, cnf.declared_vars, clause_size)) {
            clause_open = false;
            ++cnf.num_clauses;
        }
    }
    if (clause_open) throw DimacsError(path, clause_line, "clause without its final 0");
    return cnf;
}

WcnfFile read_wcnf_file(const std::string &path) {
    Scanner in(path);
    WcnfFile wcnf;
    bool header_seen = false;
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
        in.skip_blanks();
        int c = in.peek();
        if (c == EOF) break;
        if (c == '\n') {
            in.advance();
            continue;
        }
        if (c == 'c') {
            wcnf.comments.push_back(comment_text(in));
            continue;
        }
        if (c == '%') break;
        if (c == 'p') {
            std::vector<std::string> tokens = line_tokens(in);
            if (header_seen) in.fail("second problem line '" + joined(tokens) + "'");
            if (any_clause) in.fail("problem line after the first clause");
            long long vars = 0, clauses = 0;
            if ((tokens.size() != 4 && tokens.size() != 5) || tokens[0] != "p" || tokens[1] != "wcnf" ||
                !parse_count(tokens[2], vars) || !parse_count(tokens[3], clauses) || vars > max_dimacs_literal)
                in.fail("bad problem line '" + joined(tokens) + "', expected 'p wcnf <variables> <clauses> <top>'");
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
            token.clear();
            in.read_token(token);
            if (token == "h") {
                if (header_seen) in.fail("hard clause marked 'h' in a file with a 'p wcnf' problem line");
                clause_hard = true;
            } else {
                Weight weight = parse_weight(in, token, wcnf.big_weights);
                clause_hard = has_top && at_least(weight, top, wcnf.big_weights);
                if (!clause_hard) wcnf.soft_weights.push_back(weight);
            }
            clause_open = true;
            clause_size = 0;
        }
        std::vector<int> &out = clause_hard ? wcnf.hard : wcnf.soft;
        if (read_clause_part(in, out, wcnf.max_var, declared_vars, clause_size)) {
            clause_open = false;
            if (clause_hard) ++wcnf.num_hard;
        }
    }
    if (clause_open) throw DimacsError(path, clause_line, "clause without its final 0");
    return wcnf;
}

}  // namespace kelvane::solverbinder
