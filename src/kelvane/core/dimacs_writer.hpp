// Buffered writer of DIMACS-family text (CNF, WCNF, QDIMACS). Plain C++: the caller
// feeds tokens, the writer separates lines with one "\n" (none before the first, none
// after the last) and hands the text to a sink in chunks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kelvane::core {

class DimacsWriter {
public:
    // Receives consecutive pieces of the text. May throw; the writer then stops.
    using Sink = std::function<void(std::string_view)>;

    // `chunk_size` 0 keeps everything in memory until flush().
    explicit DimacsWriter(Sink sink, std::size_t chunk_size = std::size_t(1) << 20);

    // Starts a new line: a line end first unless nothing was written yet.
    void begin_line();
    void put(std::string_view text) { buffer_.append(text); }
    void put(char c) { buffer_.push_back(c); }
    void put_int(long long value);
    void put_double(double value);
    // Ends a clause line: " 0", then hands a full chunk to the sink.
    void end_clause() {
        buffer_.append(" 0", 2);
        maybe_flush();
    }
    // One comment line per line of `utf8_text`, each "c " and that line, so a comment
    // can never turn into a header or a clause. Lines end where the DIMACS readers end them,
    // at "\n", "\r" and "\r\n"; every piece is kept, empty ones included.
    void comment(std::string_view utf8_text);

    void maybe_flush() {
        if (chunk_size_ != 0 && buffer_.size() >= chunk_size_) flush();
    }
    // Hands whatever is buffered to the sink.
    void flush();

    std::string &buffer() { return buffer_; }

private:
    Sink sink_;
    std::size_t chunk_size_;
    std::string buffer_;
    bool printed_before_ = false;
};

// Text of `value` as Python's repr()/str() of a float gives it: the shortest digits that
// read back to the same double, fixed notation for exponents -4..15, scientific beyond,
// "inf", "-inf", "nan". Returns the length written into `out` (32 characters suffice).
std::size_t format_double(double value, char *out);

// Decimal text of `value`, as str() of an int gives it. Returns the length written
// into `out`, which must hold 21 characters.
std::size_t format_int(long long value, char *out);

}  // namespace kelvane::core
