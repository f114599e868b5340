// QDIMACS lines, each stripped of surrounding whitespace, are told apart by their start: a
// blank line, a comment ("c"), the header ("p cnf <vars> <clauses>"), a quantifier line
// ("e" or "a" as first token), or else a clause line. The header's numbers are read but
// neither checked against the content nor used.
#include "dimacs/qdimacs.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace kelvane::dimacs {

namespace {

constexpr int big_mark = std::numeric_limits<int>::min();

bool all_digits(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The bytes of the first character of `text` as Python's UTF-8 decoder takes it: a valid
// sequence, else one byte (which surrogateescape turns into one character).
std::size_t utf8_character_size(const std::string &text) {
    if (text.empty()) return 0;
    auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    auto continuation = [&](std::size_t i) { return (byte(i) & 0xc0) == 0x80; };
    unsigned char lead = byte(0);
    unsigned char second = byte(1);
    if (lead >= 0xc2 && lead <= 0xdf) return continuation(1) ? 2 : 1;
    if (lead >= 0xe0 && lead <= 0xef) {
        bool ok = lead == 0xe0 ? second >= 0xa0 && second <= 0xbf
                               : lead == 0xed ? second >= 0x80 && second <= 0x9f : continuation(1);
        return ok && continuation(2) ? 3 : 1;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        bool ok = lead == 0xf0 ? second >= 0x90 && second <= 0xbf
                               : lead == 0xf4 ? second >= 0x80 && second <= 0x8f : continuation(1);
        return ok && continuation(2) && continuation(3) ? 4 : 1;
    }
    return 1;
}

class QdimacsReader {
public:
    QdimacsReader(const std::string &path, const ReadOptions &options) : in_(path), options_(options) {}

    QdimacsFile read() {
        file_.literals.reserve(in_.most_literals());
        for (;;) {
            in_.skip_blanks();
            int c = in_.peek();
            if (c == EOF) break;
            if (is_line_end(c)) {
                in_.skip_line_end();
                continue;
            }
            if (c == 'c') {
                comment();
            } else if (c == 'p') {
                problem_or_other();
            } else {
                if (!header_seen_) fail(QdimacsError::formula, "Clause found before preamble");
                if ((c == 'e' || c == 'a') && quantifier_token(c))
                    quantifier_line(static_cast<char>(c));
                else
                    clause_line();
            }
        }
        return std::move(file_);
    }

private:
    [[noreturn]] void fail(QdimacsError::Kind kind, const std::string &message, std::string token = {}) {
        throw QdimacsError(in_.path(), in_.line(), kind, message, std::move(token));
    }

    std::string at_line() const { return std::to_string(in_.line()); }

    // An integer's text as converted: sign and leading zeros do not count towards the limit.
    void check_digits(const std::string &text) {
        std::size_t first = text.find_first_not_of("+-0");
        if (first != std::string::npos) check_int_digits(in_.path(), in_.line(), text.substr(first), options_);
    }

    // The comment is the stripped line without its first two characters, as the text reads
    // with each byte that is not UTF-8 standing for one character.
    void comment() {
        in_.advance();  // the "c"
        std::string rest = in_.rest_of_line();
        file_.comments.push_back(rest.substr(std::min(rest.size(), utf8_character_size(rest))));
    }

    // A line starting with "p": the header when it matches "p <ws> cnf <ws> <digits> <ws> <digit>...".
    void problem_or_other() {
        std::vector<std::string> tokens = in_.line_tokens();
        bool header = tokens.size() >= 4 && tokens[0] == "p" && tokens[1] == "cnf" && all_digits(tokens[2]) &&
                      tokens[3][0] >= '0' && tokens[3][0] <= '9';
        if (!header) {
            if (!header_seen_) fail(QdimacsError::formula, "Clause found before preamble");
            not_integer(tokens[0]);  // a clause line whose first token is no integer
        }
        if (header_seen_) fail(QdimacsError::formula, "Found two headers in QCNF");
        if (tokens.size() != 4) fail(QdimacsError::formula, "Invalid number of elements at line " + at_line());
        if (!all_digits(tokens[3])) not_integer(tokens[3]);
        check_digits(tokens[2]);
        check_digits(tokens[3]);
        header_seen_ = true;
    }

    [[noreturn]] void not_integer(const std::string &token) {
        fail(QdimacsError::integer, "invalid literal for int() with base 10: '" + escaped(token) + "'", token);
    }

    // After a peek() of 'e' or 'a': true when that letter is a whole token.
    bool quantifier_token(int letter) {
        in_.advance();
        int next = in_.peek();
        if (next == EOF || is_space(next)) return true;
        std::string rest;
        in_.read_token(rest);
        not_integer(std::string(1, static_cast<char>(letter)) + rest);
    }

    // The integers up to the line end, appended to `out`; then the line's final 0 is
    // checked and dropped.
    void numbers(std::vector<int> &out, std::vector<std::string> &big, std::size_t start) {
        std::string bad;
        for (;;) {
            in_.skip_blanks();
            int c = in_.peek();
            if (c == EOF || is_line_end(c)) break;
            int value = 0;
            switch (in_.read_int(value, bad)) {
            case Scanner::integer: out.push_back(value); break;
            case Scanner::not_integer: not_integer(bad);
            case Scanner::out_of_range: {
                bool negative = bad[0] == '-';
                std::size_t digits = (bad[0] == '-' || bad[0] == '+') ? 1 : 0;
                std::string magnitude = bad.substr(bad.find_first_not_of('0', digits));
                check_int_digits(in_.path(), in_.line(), magnitude, options_);
                big.push_back((negative ? "-" : "") + magnitude);
                out.push_back(big_mark);
                break;
            }
            }
        }
        if (out.size() - start <= 1)
            fail(QdimacsError::formula, "Empty clause or missing 0 at the end at line " + at_line());
        if (out.back() != 0) fail(QdimacsError::formula, "Expected 0 at the end of line " + at_line());
        out.pop_back();
    }

    void quantifier_line(char quantifier) {
        if (file_.num_clauses > 0) fail(QdimacsError::formula, "Found quantifier after starting clauses");
        QuantifierLevel level{quantifier, {}, {}};
        numbers(level.variables, level.big, 0);
        if (!file_.levels.empty() && file_.levels.back().quantifier == quantifier)
            fail(QdimacsError::formula,
                 std::string("Found two succeeding levels with the same quantifier: ") + quantifier);
        int largest = file_.max_var;
        std::size_t next_big = 0;
        for (int var : level.variables) {
            if (var == big_mark) {
                const std::string &text = level.big[next_big++];
                if (text[0] == '-') fail(QdimacsError::formula, "Expected positive positively quantified variables");
                // A quantified variable is never above the largest variable: the set test alone decides.
                if (quantified_big_.count(text) != 0)
                    fail(QdimacsError::formula, "Found variable " + text + " already quantified");
                continue;
            }
            if (var <= 0) fail(QdimacsError::formula, "Expected positive positively quantified variables");
            if (var <= file_.max_var && quantified_.count(var) != 0)
                fail(QdimacsError::formula, "Found variable " + std::to_string(var) + " already quantified");
            if (var > largest) largest = var;
        }
        for (int var : level.variables)
            if (var != big_mark) quantified_.insert(var);
        quantified_big_.insert(level.big.begin(), level.big.end());
        file_.max_var = largest;
        file_.levels.push_back(std::move(level));
    }

    void clause_line() {
        std::vector<int> &out = file_.literals;
        std::size_t start = out.size();
        numbers(out, file_.big_literals, start);
        int largest = file_.max_var;
        for (std::size_t i = start; i < out.size(); ++i) {
            int lit = out[i];
            if (lit == 0) fail(QdimacsError::clause, "Clause cannot contain variable 0.");
            if (lit == big_mark) continue;
            int var = lit < 0 ? -lit : lit;
            if (var > largest) largest = var;
        }
        file_.max_var = largest;
        out.push_back(0);
        ++file_.num_clauses;
    }

    Scanner in_;
    ReadOptions options_;
    QdimacsFile file_;
    bool header_seen_ = false;
    std::unordered_set<int> quantified_;
    std::unordered_set<std::string> quantified_big_;
};

}  // namespace

QdimacsFile read_qdimacs_file(const std::string &path, const ReadOptions &options) {
    return QdimacsReader(path, options).read();
}

}  // namespace kelvane::dimacs
