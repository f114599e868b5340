// A byte scanner over a file read in chunks of at most 1 MiB, shared by the DIMACS, WCNF and
// QDIMACS readers. A line ends at a line feed, a carriage return, or the two together; blanks are
// space, tab, vertical tab and form feed. Tokens are runs of other bytes.
#pragma once

#include "dimacs/errors.hpp"

#include <cstdint>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::dimacs {

inline bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
inline bool is_line_end(int c) { return c == '\n' || c == '\r'; }
inline bool is_space(int c) { return is_blank(c) || is_line_end(c); }

// Largest absolute literal the readers accept.
constexpr int max_literal = 2147483647;

// What the caller can convert: integers of at most `max_int_digits` significant digits (0:
// any), as Python's int() takes them under sys.set_int_max_str_digits().
struct ReadOptions {
    std::size_t max_int_digits = 0;
    // A descriptor of the path already open for reading, read instead of the path (and closed
    // by the reader), so that what was checked of the open file is what is read; -1: none.
    int opened = -1;
};

// Fails with DigitLimitError when `digits` (no sign, no leading zeros) are past the limit.
inline void check_int_digits(const std::string &path, std::size_t line, const std::string &digits,
                             const ReadOptions &options) {
    if (options.max_int_digits != 0 && digits.size() > options.max_int_digits)
        throw DigitLimitError(path, line, digits, options.max_int_digits);
}

// `text` as printable ASCII: bytes outside 0x20..0x7e, the backslash and the quote become
// escapes (\t, \x00, ...); a text longer than `limit` bytes is cut and ends in "...".
std::string escaped(const std::string &text, std::size_t limit = 60);

// The compression format whose signature starts `data` ("gzip", "xz", "bzip2", "zstd",
// "zip"), or null; file_compression() reads the start of a file for it.
const char *compression_format(const char *data, std::size_t size);
const char *file_compression(const std::string &path);

// Chunks are cut after a whitespace byte, so that a token never runs past the end of the
// chunk being scanned; a '\0' after the filled part closes the last token of the file.
class Scanner {
public:
    // Reads `opened` (taken over) when it is a descriptor, else opens `path`.
    explicit Scanner(const std::string &path, int opened = -1);
    ~Scanner();
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;

    // Every literal takes two bytes at least ("1 "): an upper bound for one reservation.
    std::size_t most_literals() const { return size_ / 2 + 1; }
    bool size_known() const { return size_ > 0; }
    const std::string &path() const { return path_; }
    std::size_t line() const { return line_; }

    int peek() {
        if (pos_ == end_ && !refill()) return EOF;
        return static_cast<unsigned char>(buffer_[pos_]);
    }
    // After a peek() that was not EOF. A CR followed by LF counts as one line end.
    void advance() {
        char c = buffer_[pos_++];
        if (c == '\n') {
            if (!after_cr_) ++line_;
            after_cr_ = false;
        } else if (c == '\r') {
            ++line_;
            after_cr_ = true;
        } else {
            after_cr_ = false;
        }
    }
    // After a peek() that was a line end: consumes it, with the LF of a CRLF.
    void skip_line_end() {
        bool cr = peek() == '\r';
        advance();
        if (cr && peek() == '\n') advance();
    }
    void skip_blanks() {
        for (;;) {
            std::size_t start = pos_;
            while (pos_ < end_ && is_blank(static_cast<unsigned char>(buffer_[pos_]))) ++pos_;
            if (pos_ != start) after_cr_ = false;
            if (pos_ < end_ || !refill()) return;
        }
    }
    // The rest of the line, without its line end (left unread) and trailing whitespace.
    std::string rest_of_line();
    // Appends the bytes up to the next whitespace.
    void read_token(std::string &text);
    // The tokens up to the line end (left unread).
    std::vector<std::string> line_tokens();

    // An integer token of any length: an optional sign and decimal digits, ending at
    // whitespace, read after a peek() that was neither EOF nor whitespace. On `not_integer`
    // the token is read into `bad`; on `out_of_range` (beyond +-max_literal) its text is in `bad`.
    enum IntResult { integer, not_integer, out_of_range };
    IntResult read_int(int &value, std::string &bad) {
        const char *start = buffer_.get() + pos_;
        const char *p = start;
        bool negative = *p == '-';
        if (negative || *p == '+') ++p;
        const char *digits = p;
        long long magnitude = 0;
        while (static_cast<unsigned>(*p - '0') < 10) {
            if (magnitude <= max_literal) magnitude = magnitude * 10 + (*p - '0');
            ++p;
        }
        // A token cut at the end of a chunk longer than the chunk goes on in the next one.
        if (p == buffer_.get() + end_ && cut_) return read_long_int(value, bad);
        if (p == digits || !(p == buffer_.get() + end_ || is_space(static_cast<unsigned char>(*p)))) {
            bad.clear();
            read_token(bad);
            return not_integer;
        }
        pos_ = static_cast<std::size_t>(p - buffer_.get());
        after_cr_ = false;
        if (magnitude > max_literal) {
            bad.assign(start, p);
            return out_of_range;
        }
        value = negative ? -static_cast<int>(magnitude) : static_cast<int>(magnitude);
        return integer;
    }
    // A literal within +-max_literal; fails naming the token otherwise.
    int read_literal() {
        int value = 0;
        std::string bad;
        switch (read_int(value, bad)) {
        case integer: return value;
        case not_integer: fail("'" + escaped(bad) + "' is not an integer");
        case out_of_range: fail("literal " + escaped(bad) + " is out of range (|literal| <= 2147483647)");
        }
        return value;
    }

    // The decimal digits from `p` into `magnitude` (which overflows past 19 digits: the caller
    // judges the length); returns where they end. Up to 7 digits are read 8 bytes at a time
    // where 8 bytes lie before `end`.
    static const char *read_digits(const char *p, const char *end, unsigned long long &magnitude) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (end - p >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            v -= 0x3030303030303030ULL;
            // A byte's top bit is set where it is no digit; borrows and carries only reach bytes
            // after the first such byte.
            std::uint64_t others = ((v + 0x7676767676767676ULL) | v) & 0x8080808080808080ULL;
            if (others != 0) {
                unsigned count = static_cast<unsigned>(__builtin_ctzll(others)) / 8;
                if (count == 0) return p;
                v <<= 64 - 8 * count;  // the digits to the top bytes, zeros before them
                v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ffULL;
                v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffffULL;
                v = (v * 10000 + (v >> 32)) & 0xffffffffULL;
                magnitude = v;
                return p + count;
            }
        }
#endif
        (void)end;
        unsigned long long value = 0;
        while (static_cast<unsigned>(*p - '0') < 10) value = value * 10 + static_cast<unsigned>(*p++ - '0');
        magnitude = value;
        return p;
    }

    // One plain literal at `p` (an optional '-', 1 to 10 digits, at most max_literal and, where
    // `declared_vars` is not negative, at most that, then whitespace or the chunk's end; a 0 only
    // when a clause is open): appended to `out`, its variable in `var`, and the position after it.
    // nullptr, with nothing appended, for anything else.
    const char *plain_literal(const char *p, const char *end, long long declared_vars, bool clause_open,
                              std::vector<int> &out, int &var) const {
        bool negative = *p == '-';
        p += negative;
        const char *digits = p;
        unsigned long long magnitude = 0;
        p = read_digits(p, end, magnitude);
        std::size_t length = static_cast<std::size_t>(p - digits);
        bool ends = p == end ? !cut_ : is_space(static_cast<unsigned char>(*p));
        if (length == 0 || length > 10 || !ends || magnitude > static_cast<unsigned long long>(max_literal) ||
            (magnitude == 0 && !clause_open) ||
            (declared_vars >= 0 && static_cast<long long>(magnitude) > declared_vars))
            return nullptr;
        var = static_cast<int>(magnitude);
        out.push_back(negative ? -var : var);
        return p;
    }

    // The fast path of the clause readers: plain literals (an optional '-', 1 to 10 digits, at
    // most max_literal, then whitespace) on the current line into `out`, up to and with the 0 that
    // closes the clause (true). Returns false before the first thing it does not take: a line end,
    // the end of the chunk, or a token that read_int must judge (a 0 that would close an empty
    // clause, a variable above `declared_vars` when that is not negative, anything else).
    bool read_plain_literals(std::vector<int> &out, int &max_var, long long declared_vars, std::size_t &clause_size) {
        const char *base = buffer_.get();
        const char *p = base + pos_;
        const char *end = base + end_;
        int largest = max_var;
        bool closed = false;
        for (;;) {
            while (p < end && is_blank(static_cast<unsigned char>(*p))) ++p;
            if (p == end) break;
            int var = 0;
            const char *after = plain_literal(p, end, declared_vars, clause_size != 0, out, var);
            if (after == nullptr) break;
            p = after;
            if (var == 0) {
                closed = true;
                break;
            }
            ++clause_size;
            if (var > largest) largest = var;
        }
        if (p != base + pos_) after_cr_ = false;
        pos_ = static_cast<std::size_t>(p - base);
        max_var = largest;
        return closed;
    }

    // After a clause the caller closed: whole clauses of plain literals (as read_plain_literals
    // takes them) over as many lines as hold only such clauses, and the start of one more. A line
    // end is crossed only between clauses and only where a literal it takes follows, so that what
    // it leaves (a comment, a blank line, a token read_int must judge, a line end inside a clause,
    // the end of the chunk) is where the caller's loop would have met it. Stops after the clause
    // that brings `out` to `literal_limit`. Returns the clauses closed; `clause_size` is the size
    // of the one left open (0: none) and `clause_line` the line it starts on.
    std::size_t read_plain_clauses(std::vector<int> &out, int &max_var, long long declared_vars,
                                   std::size_t literal_limit, std::size_t &clause_size, std::size_t &clause_line) {
        const char *base = buffer_.get();
        const char *p = base + pos_;
        const char *end = base + end_;
        const char *taken = p;  // after the last literal taken
        std::size_t line = line_, taken_line = line_, start_line = clause_line;
        int largest = max_var;
        std::size_t closed = 0, size = 0;
        for (;;) {
            while (p < end && is_blank(static_cast<unsigned char>(*p))) ++p;
            if (p == end) break;
            if (is_line_end(static_cast<unsigned char>(*p))) {
                if (size != 0) break;
                const char *q = p + 1;
                if (*p == '\r' && q < end && *q == '\n') ++q;
                while (q < end && is_blank(static_cast<unsigned char>(*q))) ++q;
                if (q == end || !(*q == '-' || static_cast<unsigned>(*q - '0') < 10)) break;
                p = q;
                ++line;
            }
            int var = 0;
            p = plain_literal(p, end, declared_vars, size != 0, out, var);
            if (p == nullptr) break;
            taken = p;
            taken_line = line;
            if (var == 0) {
                ++closed;
                size = 0;
                if (out.size() >= literal_limit) break;
                continue;
            }
            if (size++ == 0) start_line = line;
            if (var > largest) largest = var;
        }
        if (taken != base + pos_) after_cr_ = false;
        pos_ = static_cast<std::size_t>(taken - base);
        line_ = taken_line;
        max_var = largest;
        clause_size = size;
        if (size != 0) clause_line = start_line;
        return closed;
    }

    // A weight as it is mostly written: 1 to 18 digits, the first not 0, then whitespace. True
    // with its value, consumed; false, with nothing consumed, for anything else.
    bool read_plain_weight(long long &value) {
        if (pos_ == end_ && !refill()) return false;
        const char *p = buffer_.get() + pos_;
        const char *end = buffer_.get() + end_;
        if (static_cast<unsigned>(*p - '1') >= 9) return false;
        const char *digits = p;
        long long magnitude = 0;
        while (static_cast<unsigned>(*p - '0') < 10 && p - digits < 18) magnitude = magnitude * 10 + (*p++ - '0');
        if (!(p == end ? !cut_ : is_space(static_cast<unsigned char>(*p)))) return false;
        pos_ = static_cast<std::size_t>(p - buffer_.get());
        after_cr_ = false;
        value = magnitude;
        return true;
    }

    [[noreturn]] void fail(const std::string &problem) const { throw ParseError(path_, line_, problem); }

    // The compression format whose signature starts the file ("gzip", "xz", ...), or null.
    // Call before anything is scanned.
    const char *compression();

private:
    static constexpr std::size_t most_chunk = 1 << 20;
    bool refill();
    IntResult read_long_int(int &value, std::string &bad);

    std::string path_;
    FILE *file_ = nullptr;
    std::size_t chunk_ = most_chunk;  // a regular file smaller than the most is read in one chunk
    std::unique_ptr<char[]> buffer_;  // chunk_ + 1 bytes, not cleared: only what was read is scanned
    std::size_t pos_ = 0, end_ = 0, filled_ = 0;
    bool eof_ = false;
    bool cut_ = false;  // the chunk ends inside a token longer than a chunk
    bool after_cr_ = false;
    std::size_t line_ = 1;
    std::size_t size_ = 0;
};

}  // namespace kelvane::dimacs
