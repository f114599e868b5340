// The chunked file scanner of the DIMACS readers, and the escaping of file bytes in messages.
#include "dimacs/scanner.hpp"

#include <cerrno>
#include <cstring>
#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvane::dimacs {

// Builds the text byte by byte. `limit` counts input bytes, so the result can run to four times
// that plus the dots, as one byte such as 0xe9 becomes the four characters \xe9.
std::string escaped(const std::string &text, std::size_t limit) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    std::size_t shown = text.size() > limit ? limit : text.size();
    for (std::size_t i = 0; i < shown; ++i) {
        // Unsigned, so that `c >> 4` stays within 0..15 as an index into `hex`; a negative char
        // would index before the table.
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out.push_back(static_cast<char>(c));
            } else {
                out += "\\x";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            }
        }
    }
    if (shown < text.size()) out += "...";
    return out;
}

Scanner::Scanner(const std::string &path, int opened) : path_(path) {
    if (opened >= 0) {
        file_ = fdopen(opened, "rb");
        if (file_ == nullptr) {
            // Saved before close(), which may overwrite errno. The descriptor is closed here
            // because the destructor does not run when a constructor throws.
            int error = errno;
            ::close(opened);
            throw FileError(error, path);
        }
    } else {
        file_ = std::fopen(path.c_str(), "rb");
    }
    if (file_ == nullptr) throw FileError(errno, path);
    struct stat info {};
    // `size_` stays 0 for an empty file or one without a size, such as a pipe; size_known() is
    // then false and the full chunk size is kept.
    if (fstat(fileno(file_), &info) == 0 && info.st_size > 0) size_ = static_cast<std::size_t>(info.st_size);
    // A small file takes a buffer of its size (one more byte tells its end); one that grows
    // meanwhile is read on in chunks of that size.
    if (size_ > 0 && S_ISREG(info.st_mode) && size_ < most_chunk) chunk_ = std::max<std::size_t>(size_ + 1, 4096);
    buffer_.reset(new char[chunk_ + 1]);
    // With `pos_` and `end_` both 0, the first peek() goes to refill(), so nothing is read until
    // then.
    buffer_[0] = '\0';
}

Scanner::~Scanner() { std::fclose(file_); }

std::string Scanner::rest_of_line() {
    std::string text;
    for (int c = peek(); c != EOF && !is_line_end(c); c = peek()) {
        text.push_back(static_cast<char>(c));
        advance();
    }
    while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// Going through peek() for each byte lets a token continue over a refill, so one longer than a
// chunk is still gathered whole.
void Scanner::read_token(std::string &text) {
    for (int c = peek(); c != EOF && !is_space(c); c = peek()) {
        text.push_back(static_cast<char>(c));
        advance();
    }
}

std::vector<std::string> Scanner::line_tokens() {
    std::vector<std::string> tokens;
    for (;;) {
        skip_blanks();
        int c = peek();
        if (c == EOF || is_line_end(c)) return tokens;
        tokens.emplace_back();
        read_token(tokens.back());
    }
}

// Called once `pos_` has reached `end_`. If a chunk ends in "12 34" and the file goes on with "5
// 0", `end_` stops after "12 "; the next call moves "34" to the front and reads on behind it,
// giving "345 0".
bool Scanner::refill() {
    std::size_t tail = filled_ - end_;  // the cut-off start of a token
    std::memmove(buffer_.get(), buffer_.get() + end_, tail);
    filled_ = tail;
    pos_ = 0;
    if (!eof_) {
        std::size_t got = std::fread(buffer_.get() + filled_, 1, chunk_ - filled_, file_);
        // fread() returns less than asked only at the end of the file or on an error, so ferror()
        // tells the two apart.
        if (got < chunk_ - filled_) {
            if (std::ferror(file_)) throw FileError(errno != 0 ? errno : EIO, path_);
            eof_ = true;
        }
        filled_ += got;
    }
    end_ = filled_;
    if (!eof_) {
        while (end_ > 0 && !is_space(static_cast<unsigned char>(buffer_[end_ - 1]))) --end_;
        // No whitespace in the whole buffer: leaving `end_` at 0 would report the end of the file
        // and leave no room to read more.
        cut_ = end_ == 0;
        if (cut_) end_ = filled_;  // a token longer than a chunk
    } else {
        cut_ = false;
    }
    // Stops the digit loops, which do not test for the end of the buffer.
    buffer_[filled_] = '\0';
    return end_ > 0;
}

}  // namespace kelvane::dimacs

namespace kelvane::dimacs {

// read_int() has not moved `pos_`, so the token is read again from its sign. For "-0002147483647",
// `digits` is 1 and `first` is 4, which leaves ten digits and the value -2147483647.
Scanner::IntResult Scanner::read_long_int(int &value, std::string &bad) {
    bad.clear();
    read_token(bad);
    std::size_t digits = (bad[0] == '-' || bad[0] == '+') ? 1 : 0;
    if (digits == bad.size() || bad.find_first_not_of("0123456789", digits) != std::string::npos) return not_integer;
    std::size_t first = bad.find_first_not_of('0', digits);
    if (first == std::string::npos) {
        value = 0;
        return integer;
    }
    // Checked before std::stoll, which would throw on a number too long for long long; ten digits
    // always fit.
    if (bad.size() - first > 10) return out_of_range;
    long long magnitude = std::stoll(bad.substr(first));
    if (magnitude > max_literal) return out_of_range;
    value = bad[0] == '-' ? -static_cast<int>(magnitude) : static_cast<int>(magnitude);
    return integer;
}

const char *compression_format(const char *data, std::size_t size) {
    struct Signature {
        const char *name;
        const char *bytes;
        std::size_t size;
    };
    // bzip2: "BZh", the block size digit and the block magic.
    static const Signature signatures[] = {
        {"gzip", "\x1f\x8b", 2},         {"xz", "\xfd" "7zXZ\0", 6}, {"zstd", "\x28\xb5\x2f\xfd", 4},
        {"zip", "PK\x03\x04", 4},
    };
    // Sizes are explicit because the xz signature contains a zero byte; each is checked before
    // memcmp() so that short data is not read past its end.
    for (const Signature &s : signatures)
        if (size >= s.size && std::memcmp(data, s.bytes, s.size) == 0) return s.name;
    if (size >= 10 && std::memcmp(data, "BZh", 3) == 0 && data[3] >= '1' && data[3] <= '9' &&
        std::memcmp(data + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0)
        return "bzip2";
    return nullptr;
}

// Null also when the file cannot be opened. The 16 bytes cover the longest signature check, which
// needs 10.
const char *file_compression(const std::string &path) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return nullptr;
    char head[16];
    std::size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return compression_format(head, got);
}

const char *Scanner::compression() {
    // peek() loads the first chunk without consuming a byte, so scanning still starts at the
    // beginning afterwards.
    if (peek() == EOF) return nullptr;
    return compression_format(buffer_.get() + pos_, end_ - pos_);
}

}  // namespace kelvane::dimacs
