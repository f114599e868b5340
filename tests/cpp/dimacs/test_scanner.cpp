// The scanner: line ends (LF, CRLF, lone CR), tokens across chunk boundaries, escaping.
#include "dimacs/scanner.hpp"
#include "temp_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace kelvane::dimacs;

namespace {

// Every token with the line it starts on.
std::vector<std::pair<std::string, std::size_t>> tokens_of(const std::string &text) {
    TempFile file(text);
    Scanner in(file.path());
    std::vector<std::pair<std::string, std::size_t>> out;
    for (;;) {
        // With the blanks gone, peek() shows the end of input, a line end or the first byte of a
        // token, so read_token is called at the start of a token.
        in.skip_blanks();
        int c = in.peek();
        if (c == EOF) return out;
        if (is_line_end(c)) {
            in.skip_line_end();
            continue;
        }
        std::size_t line = in.line();
        std::string token;
        in.read_token(token);
        out.emplace_back(token, line);
    }
}

}  // namespace

TEST(Scanner, LineEndsOfEveryKind) {
    using T = std::vector<std::pair<std::string, std::size_t>>;
    EXPECT_EQ(tokens_of("a b\nc\r\nd\re\n\nf"), (T{{"a", 1}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 4}, {"f", 6}}));
    EXPECT_EQ(tokens_of("\r\r\nx\n\r\ny"), (T{{"x", 3}, {"y", 5}}));
    EXPECT_EQ(tokens_of(" \t\v\fz \t"), (T{{"z", 1}}));
    EXPECT_EQ(tokens_of(""), T{});
}

TEST(Scanner, RestOfLineStopsAtABareCr) {
    TempFile file("c first\rc second  \r\n");
    Scanner in(file.path());
    EXPECT_EQ(in.rest_of_line(), "c first");
    in.skip_line_end();
    EXPECT_EQ(in.line(), 2u);
    EXPECT_EQ(in.rest_of_line(), "c second");
    in.skip_line_end();
    EXPECT_EQ(in.peek(), EOF);
    EXPECT_EQ(in.line(), 3u);
}

TEST(Scanner, TokensAcrossChunks) {
    // Numbers of every width, so that some straddle the 1 MiB chunk boundary; CRLF lines.
    std::string text;
    std::vector<int> expected;
    // The sequence runs 1, 8, 57, 400, 2801 and stays at or below 1000003, so i * 7 cannot
    // overflow an int.
    for (int i = 1; text.size() < (3u << 20); i = i * 7 % 1000003 + 1) {
        text += std::to_string(-i) + (i % 3 == 0 ? "\r\n" : " ");
        expected.push_back(-i);
    }
    TempFile file(text);
    Scanner in(file.path());
    std::vector<int> got;
    for (;;) {
        in.skip_blanks();
        int c = in.peek();
        if (c == EOF) break;
        if (is_line_end(c)) {
            in.skip_line_end();
            continue;
        }
        got.push_back(in.read_literal());
    }
    EXPECT_EQ(got, expected);
}

TEST(Scanner, IntegerTokens) {
    // The length is passed because a C string would stop at the inner NUL; the space after \x00
    // ends the hex escape.
    const char text[] = "12 -7 +3 2147483647 -2147483647 2147483648 1x - 5\x00 9";
    TempFile file(std::string(text, sizeof text - 1));
    Scanner in(file.path());
    std::vector<std::string> results;
    for (;;) {
        in.skip_blanks();
        if (in.peek() == EOF) break;
        int value = 0;
        std::string bad;
        switch (in.read_int(value, bad)) {
        case Scanner::integer: results.push_back(std::to_string(value)); break;
        case Scanner::not_integer: results.push_back("bad:" + escaped(bad)); break;
        case Scanner::out_of_range: results.push_back("range:" + bad); break;
        }
    }
    // 2147483648 is one past the largest int, so it comes back as text. The NUL belongs to the
    // token it follows.
    EXPECT_EQ(results, (std::vector<std::string>{"12", "-7", "3", "2147483647", "-2147483647", "range:2147483648",
                                                 "bad:1x", "bad:-", "bad:5\\x00", "9"}));
}

TEST(Scanner, Escaping) {
    EXPECT_EQ(escaped("abc"), "abc");
    EXPECT_EQ(escaped(std::string("a\0b", 3)), "a\\x00b");
    EXPECT_EQ(escaped("\xff\xe9'\\\t\r\n"), "\\xff\\xe9\\'\\\\\\t\\r\\n");
    EXPECT_EQ(escaped(std::string(100, 'x'), 4), "xxxx...");
}

TEST(Scanner, MissingFileIsAFileError) {
    TempFile file("");
    try {
        // The directory exists and the name in it does not, which gives ENOENT.
        Scanner in(file.dir() + "/nope");
        FAIL() << "no error";
    } catch (const FileError &e) {
        EXPECT_EQ(e.error, ENOENT);
        EXPECT_EQ(e.path, file.dir() + "/nope");
    }
}
