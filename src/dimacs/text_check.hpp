// Where a file stops being readable as UTF-8 text when it is read the way Python reads a
// text file line by line: the bytes go to the decoder in chunks of 8192 (each after the
// incomplete character left over from the chunk before), a line end "\r" at the end of a
// chunk waits for the next one, and a chunk is decoded only when the line being read does
// not end in the text decoded so far. The first chunk that fails decides the error: which
// bytes the decoder was given, where in them it failed and why, and the line whose
// reading asked for that chunk.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelvane::dimacs {

struct TextDecodeError : std::runtime_error {
    TextDecodeError() : std::runtime_error("text that is not UTF-8") {}
    std::string data;               // what the decoder was given: leftover bytes and the chunk
    std::size_t start = 0, end = 0; // the undecodable bytes within `data`
    std::string reason;             // "invalid start byte", "invalid continuation byte", "unexpected end of data"
    std::uint64_t line_start = 0;   // file offset of the line whose reading fails
    std::size_t line = 1;           // the number of the line holding the undecodable bytes
                                    // (lines end at LF, CR or CRLF)
};

class TextCheck {
public:
    static constexpr std::uint64_t chunk_size = 8192;

    // The next bytes of the file, in order; then finish() at its end.
    void feed(const char *data, std::size_t size);
    void finish();

    std::uint64_t offset() const { return offset_; }  // bytes fed so far
    bool finished() const { return finished_; }
    bool failed() const { return failed_; }
    const TextDecodeError &error() const { return error_; }
    // True once it is known whether the reading fails at or before the line starting at
    // `line_start`: no byte fed later can make it fail there.
    bool settled_for(std::uint64_t line_start) const {
        return failed_ || finished_ || chunk_line_start_ > line_start;
    }
    // The failing chunk's bytes are all in error().data.
    bool error_complete() const { return collected_; }

private:
    void begin_chunk();
    void byte(unsigned char c);
    void ascii(unsigned char c, std::uint64_t at);  // a byte below 0x80: counts line ends
    void fail_here(std::uint64_t start, std::size_t length, const char *reason);

    std::uint64_t offset_ = 0;
    bool finished_ = false;
    bool failed_ = false;
    bool collected_ = false;  // the failing chunk's bytes are all in error_.data
    TextDecodeError error_;

    // The character being read: its first byte's offset, its bytes so far, how many it needs.
    std::uint64_t char_start_ = 0;
    unsigned char char_bytes_[4] = {};
    int char_have_ = 0, char_need_ = 0;
    bool surrogate_held_ = false;  // "\xed\xa0".."\xed\xbf" ending a chunk: reported with the next

    // Line ends: the last two line-end bytes seen, and the line count (CRLF counts once).
    std::int64_t last_line_end_ = -1, line_end_before_ = -1;
    bool last_line_end_cr_ = false;
    std::size_t line_ends_ = 0;
    bool after_cr_ = false;

    // The chunk being fed: the start of its decoder input (leftover first), and the line
    // that asks for it; `chunk_data_` holds its input while an error may come from it.
    std::uint64_t chunk_input_start_ = 0;
    std::uint64_t chunk_line_start_ = 0;
    std::string chunk_data_;
};

}  // namespace kelvane::dimacs
