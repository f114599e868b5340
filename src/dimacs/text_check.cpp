// The decoder's rules are those of Python's UTF-8 codec: the longest valid start of a
// sequence is checked byte by byte (E0 needs A0..BF next, ED 80..9F, F0 90..BF, F4 80..8F),
// an error covers the bytes before the offending one, and a sequence cut by the end of a
// chunk waits for the next one, as does "\xed" followed by "\xa0".."\xbf" (the start of a
// surrogate), which then fails there.
#include "dimacs/text_check.hpp"

#include <algorithm>

namespace kelvane::dimacs {

namespace {

// Bytes a sequence needs for its lead byte; 0 for a byte that cannot start one.
int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xc2) return 0;
    if (lead < 0xe0) return 2;
    if (lead < 0xf0) return 3;
    if (lead < 0xf5) return 4;
    return 0;
}

bool valid_second(unsigned char lead, unsigned char c) {
    switch (lead) {
    case 0xe0: return c >= 0xa0 && c <= 0xbf;
    case 0xed: return c >= 0x80 && c <= 0x9f;
    case 0xf0: return c >= 0x90 && c <= 0xbf;
    case 0xf4: return c >= 0x80 && c <= 0x8f;
    default: return c >= 0x80 && c <= 0xbf;
    }
}

}  // namespace

void TextCheck::begin_chunk() {
    // The decoder's input starts with the character the chunk before left incomplete; a
    // "\r" just before that is held back as well, so the text so far ends before it.
    chunk_input_start_ = char_have_ > 0 ? char_start_ : offset_;
    bool held_cr = last_line_end_cr_ && last_line_end_ >= 0 &&
                   static_cast<std::uint64_t>(last_line_end_) + 1 == chunk_input_start_;
    chunk_line_start_ = static_cast<std::uint64_t>((held_cr ? line_end_before_ : last_line_end_) + 1);
    chunk_data_.assign(reinterpret_cast<const char *>(char_bytes_), static_cast<std::size_t>(char_have_));
}

inline void TextCheck::ascii(unsigned char c, std::uint64_t at) {
    if (c == '\n' || c == '\r') {
        if (c == '\r' || !after_cr_) ++line_ends_;
        line_end_before_ = last_line_end_;
        last_line_end_ = static_cast<std::int64_t>(at);
        last_line_end_cr_ = c == '\r';
    }
    after_cr_ = c == '\r';
}

void TextCheck::fail_here(std::uint64_t start, std::size_t length, const char *reason) {
    failed_ = true;
    error_.start = static_cast<std::size_t>(start - chunk_input_start_);
    error_.end = error_.start + length;
    error_.reason = reason;
    error_.line_start = chunk_line_start_;
    error_.line = 1 + line_ends_;  // no line end lies between `start` and the byte just fed
}

void TextCheck::byte(unsigned char c) {
    if (surrogate_held_) {  // in the same chunk, or at the start of the next one
        fail_here(char_start_, 1, "invalid continuation byte");
        return;
    }
    if (char_need_ == 0) {
        int need = sequence_length(c);
        if (need == 1) {
            ascii(c, offset_);
            return;
        }
        after_cr_ = false;
        if (need == 0) {
            fail_here(offset_, 1, "invalid start byte");
            return;
        }
        char_start_ = offset_;
        char_bytes_[0] = c;
        char_have_ = 1;
        char_need_ = need;
        return;
    }
    if (char_have_ == 1 && char_bytes_[0] == 0xed && c >= 0xa0 && c <= 0xbf) {
        // Fails with the next byte: at once when it is in this chunk, else at the start of
        // the next chunk's input (or of the last, empty read's).
        char_bytes_[char_have_++] = c;
        surrogate_held_ = true;
        return;
    }
    bool valid = char_have_ == 1 ? valid_second(char_bytes_[0], c) : (c >= 0x80 && c <= 0xbf);
    if (!valid) {
        fail_here(char_start_, static_cast<std::size_t>(char_have_), "invalid continuation byte");
        return;
    }
    char_bytes_[char_have_++] = c;
    if (char_have_ == char_need_) char_have_ = char_need_ = 0;
}

void TextCheck::feed(const char *data, std::size_t size) {
    while (size > 0 && !collected_) {
        if (offset_ % chunk_size == 0 && !failed_) begin_chunk();
        std::size_t room = static_cast<std::size_t>(chunk_size - offset_ % chunk_size);
        std::size_t n = std::min(room, size);
        chunk_data_.append(data, n);
        std::uint64_t end = offset_ + n;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
        const unsigned char *stop = p + n;
        while (p < stop && !failed_) {
            if (char_need_ == 0 && !surrogate_held_ && *p < 0x80) {  // plain ASCII needs no decoding
                const unsigned char *run = p;
                for (; p < stop && *p < 0x80; ++p) ascii(*p, offset_ + static_cast<std::uint64_t>(p - run));
                offset_ += static_cast<std::uint64_t>(p - run);
                continue;
            }
            byte(*p++);
            ++offset_;
        }
        offset_ = end;
        data += n;
        size -= n;
        if (failed_ && offset_ % chunk_size == 0) collected_ = true;
    }
    if (collected_ && error_.data.empty()) error_.data = std::move(chunk_data_);
}

void TextCheck::finish() {
    if (finished_) return;
    finished_ = true;
    if (!failed_) {
        begin_chunk();  // the last, empty read: what is left over must decode on its own
        if (surrogate_held_)
            fail_here(char_start_, 1, "invalid continuation byte");
        else if (char_have_ > 0)
            fail_here(char_start_, static_cast<std::size_t>(char_have_), "unexpected end of data");
    }
    if (failed_ && !collected_) {
        collected_ = true;
        error_.data = std::move(chunk_data_);
    }
}

}  // namespace kelvane::dimacs
