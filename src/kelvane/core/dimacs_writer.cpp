/*
 * Turns numbers, comments and clause ends into text that gathers in one buffer, which goes to the
 * sink whenever a finished comment or clause finds it at the chunk size or above. The number
 * formatters write into caller-supplied arrays without a terminator and return the length, so the
 * put methods append from the stack. Text left below the chunk size stays buffered until flush()
 * is called.
 */
#include "kelvane/core/dimacs_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kelvane::core {

std::size_t format_int(long long value, char *out) {
    char digits[24];
    std::size_t count = 0;
    // Negating in unsigned arithmetic keeps the smallest long long defined: its magnitude,
    // 9223372036854775808, does not fit the signed type.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    // Digits come out lowest first, so 120 is stored as 0, 2, 1 and copied backwards below; the
    // do-while makes zero print as "0".
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    std::size_t length = 0;
    if (value < 0) out[length++] = '-';
    while (count != 0) out[length++] = digits[--count];
    return length;
}

std::size_t format_double(double value, char *out) {
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    std::size_t length = 0;
    // signbit, unlike a test for value < 0, also catches negative zero, which prints as "-0.0".
    if (std::signbit(value)) {
        out[length++] = '-';
        value = -value;
    }
    if (std::isinf(value)) {
        std::memcpy(out + length, "inf", 3);
        return length + 3;
    }
    // Shortest round-trip digits, as d.ddde[+-]x.
    char scientific[40];
    auto result = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    char digits[24];
    std::size_t count = 0;
    const char *p = scientific;
    for (; p < result.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so a plus is stepped over.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), result.ptr, exponent);
    // For 1234.5 the scientific text is 1.2345e+03, giving digits 12345 and point 4, hence
    // "1234.5".
    int point = exponent + 1;  // value = 0.digits * 10**point
    if (point > -4 && point <= 16) {
        // 0.00012 has digits 12 and point -3: three zeros follow "0." before the digits.
        if (point <= 0) {
            out[length++] = '0';
            out[length++] = '.';
            for (int i = 0; i < -point; ++i) out[length++] = '0';
            std::memcpy(out + length, digits, count);
            length += count;
        } else if (static_cast<std::size_t>(point) >= count) {
            std::memcpy(out + length, digits, count);
            length += count;
            // 300 has the single digit 3 and point 3, so two zeros pad it to "300.0".
            for (std::size_t i = count; i < static_cast<std::size_t>(point); ++i) out[length++] = '0';
            out[length++] = '.';
            out[length++] = '0';
        } else {
            std::memcpy(out + length, digits, static_cast<std::size_t>(point));
            length += static_cast<std::size_t>(point);
            out[length++] = '.';
            std::memcpy(out + length, digits + point, count - static_cast<std::size_t>(point));
            length += count - static_cast<std::size_t>(point);
        }
        return length;
    }
    out[length++] = digits[0];
    if (count > 1) {
        out[length++] = '.';
        std::memcpy(out + length, digits + 1, count - 1);
        length += count - 1;
    }
    out[length++] = 'e';
    int shown = point - 1;
    out[length++] = shown < 0 ? '-' : '+';
    if (shown < 0) shown = -shown;
    char exp_digits[8];
    int exp_count = 0;
    do {
        exp_digits[exp_count++] = static_cast<char>('0' + shown % 10);
        shown /= 10;
    } while (shown != 0);
    // The exponent shows at least two digits: 1.5e-07.
    if (exp_count < 2) exp_digits[exp_count++] = '0';
    while (exp_count != 0) out[length++] = exp_digits[--exp_count];
    return length;
}

void DimacsWriter::put_double(double value) {
    char text[40];
    buffer_.append(text, format_double(value, text));
}

DimacsWriter::DimacsWriter(Sink sink, std::size_t chunk_size) : sink_(std::move(sink)), chunk_size_(chunk_size) {
    // The size is checked only after text was appended, so the buffer can pass the chunk size; the
    // spare room avoids regrowth for ordinary overshoots.
    if (chunk_size_ != 0) buffer_.reserve(chunk_size_ + 4096);
}

void DimacsWriter::begin_line() {
    // A flag rather than an empty-buffer test, because a flush empties the buffer in the middle of
    // the text.
    if (printed_before_) buffer_.push_back('\n');
    printed_before_ = true;
}

void DimacsWriter::put_int(long long value) {
    char text[24];
    buffer_.append(text, format_int(value, text));
}

namespace {

// Length of the line end starting at text[i], 0 when there is none there.
std::size_t line_break_at(std::string_view text, std::size_t i) {
    if (text[i] == '\n') return 1;
    if (text[i] == '\r') return (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    return 0;
}

}  // namespace

void DimacsWriter::comment(std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t width = line_break_at(text, i);
        if (width == 0) {
            ++i;
            continue;
        }
        begin_line();
        buffer_.append("c ", 2);
        buffer_.append(text.substr(start, i - start));
        i += width;
        start = i;
    }
    // The piece after the last line end is written even when empty: "a\n" gives "c a" and "c ".
    begin_line();
    buffer_.append("c ", 2);
    buffer_.append(text.substr(start));
    maybe_flush();
}

void DimacsWriter::flush() {
    if (buffer_.empty()) return;
    // Clearing comes after the sink returns, so if it throws the text is still in the buffer.
    sink_(buffer_);
    buffer_.clear();
}

}  // namespace kelvane::core
