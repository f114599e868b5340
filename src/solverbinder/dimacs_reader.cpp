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

#include <sys/stat.h>

namespace kelvane::solverbinder {

namespace {

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_space(int c) { return is_blank(c) || c == '\n'; }

// Reads the file in chunks cut after a whitespace character, so that a token never runs past
// the end of the chunk being scanned; at the end of the file a '\0' closes the last token.
class Scanner {
public:
    explicit Scanner(const std::string &path) : path_(path), buffer_(chunk + 1) {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) throw FileError(errno, path);
        struct stat info {};
        if (fstat(fileno(file_), &info) == 0 && info.st_size > 0) size_ = static_cast<std::size_t>(info.st_size);
    }
    // Every literal takes two bytes at least ("1 "): an upper bound for one reservation, whose
    // untouched pages cost nothing, instead of a vector that doubles and copies.
    std::size_t most_literals() const { return size_ / 2 + 1; }
    ~Scanner() { std::fclose(file_); }
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;

    int peek() {
        if (pos_ == end_ && !refill()) return EOF;
        return static_cast<unsigned char>(buffer_[pos_]);
    }
    // After a peek() that was not EOF.
    void advance() {
        if (buffer_[pos_++] == '\n') ++line_;
    }
    std::size_t line() const { return line_; }

    void skip_blanks() {
        for (;;) {
            while (pos_ < end_ && is_blank(static_cast<unsigned char>(buffer_[pos_]))) ++pos_;
            if (pos_ < end_ || !refill()) return;
        }
    }
    // The rest of the line, without its line end and trailing whitespace.
    std::string rest_of_line() {
        std::string text;
        for (int c = peek(); c != EOF && c != '\n'; c = peek()) {
            text.push_back(static_cast<char>(c));
            advance();
        }
        while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.pop_back();
        return text;
    }
    // Appends the characters up to the next whitespace.
    void read_token(std::string &text) {
        for (int c = peek(); c != EOF && !is_space(c); c = peek()) {
            text.push_back(static_cast<char>(c));
            advance();
        }
    }
    [[noreturn]] void fail(const std::string &problem) const { throw DimacsError(path_, line_, problem); }

    // A literal: an optional sign and digits, ending at whitespace. After a peek() that was
    // neither EOF nor whitespace.
    int read_literal() {
        const char *start = buffer_.data() + pos_;
        const char *p = start;
        bool negative = *p == '-';
        if (negative || *p == '+') ++p;
        const char *digits = p;
        long long value = 0;
        while (static_cast<unsigned>(*p - '0') < 10) {
            if (value <= max_dimacs_literal) value = value * 10 + (*p - '0');
            ++p;
        }
        if (p == digits || !(p == buffer_.data() + end_ || is_space(static_cast<unsigned char>(*p)))) {
            std::string text;
            read_token(text);
            fail("'" + text + "' is not an integer");
        }
        if (value > max_dimacs_literal)
            fail("literal " + std::string(start, p) + " is out of range (|literal| <= 2147483647)");
        pos_ = static_cast<std::size_t>(p - buffer_.data());
        return negative ? -static_cast<int>(value) : static_cast<int>(value);
    }

private:
    static constexpr std::size_t chunk = 1 << 20;

    bool refill() {
        std::size_t tail = filled_ - end_;  // the cut-off start of a token
        std::memmove(buffer_.data(), buffer_.data() + end_, tail);
        filled_ = tail;
        pos_ = 0;
        if (!eof_) {
            std::size_t got = std::fread(buffer_.data() + filled_, 1, chunk - filled_, file_);
            if (got < chunk - filled_) {
                if (std::ferror(file_)) throw FileError(errno != 0 ? errno : EIO, path_);
                eof_ = true;
            }
            filled_ += got;
        }
        end_ = filled_;
        if (!eof_) {
            while (end_ > 0 && !is_space(static_cast<unsigned char>(buffer_[end_ - 1]))) --end_;
            if (end_ == 0) end_ = filled_;  // a token longer than a chunk
        }
        buffer_[filled_] = '\0';
        return end_ > 0;
    }

    std::string path_;
    FILE *file_ = nullptr;
    std::vector<char> buffer_;
    std::size_t pos_ = 0, end_ = 0, filled_ = 0;
    bool eof_ = false;
    std::size_t line_ = 1;
    std::size_t size_ = 0;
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
    if (!text.empty() && text.size() <= 18 && text[0] != '0' &&
        std::strspn(text.c_str(), "0123456789") == text.size()) {
        long long value = 0;
        for (char c : text) value = value * 10 + (c - '0');
        weight.integer_value = value;
        return weight;
    }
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
    cnf.literals.reserve(in.most_literals());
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
