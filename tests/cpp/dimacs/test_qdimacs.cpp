// The QDIMACS reader: levels, clauses, comments, and each refusal with its kind and line.
#include "dimacs/qdimacs.hpp"
#include "temp_file.hpp"

#include <gtest/gtest.h>

#include <climits>

using namespace kelvane::dimacs;

namespace {

std::string refusal(const std::string &text) {
    TempFile file(text);
    try {
        read_qdimacs_file(file.path());
    } catch (const QdimacsError &e) {
        static const char *kinds[] = {"formula", "clause", "integer", "range"};
        return std::string(kinds[e.kind]) + "@" + std::to_string(e.line) + ": " + e.problem;
    }
    return "accepted";
}

}  // namespace

TEST(QdimacsReader, LevelsClausesComments) {
    TempFile file("c hello\nchello\nc\np cnf 10 2\ne 1 2 0\r\na\t3 0 \n\n1 -3 0\r2 3 0\n");
    QdimacsFile q = read_qdimacs_file(file.path());
    EXPECT_EQ(q.comments, (std::vector<std::string>{"hello", "ello", ""}));
    ASSERT_EQ(q.levels.size(), 2u);
    EXPECT_EQ(q.levels[0].quantifier, 'e');
    EXPECT_EQ(q.levels[0].variables, (std::vector<int>{1, 2}));
    EXPECT_EQ(q.levels[1].quantifier, 'a');
    EXPECT_EQ(q.levels[1].variables, std::vector<int>{3});
    EXPECT_EQ(q.literals, (std::vector<int>{1, -3, 0, 2, 3, 0}));
    EXPECT_EQ(q.num_clauses, 2u);
    EXPECT_EQ(q.max_var, 3);
}

TEST(QdimacsReader, CommentDropsOneUtf8Character) {
    TempFile file("c\xc3\xa9t\xc3\xa9\n");
    EXPECT_EQ(read_qdimacs_file(file.path()).comments, std::vector<std::string>{"t\xc3\xa9"});
}

TEST(QdimacsReader, Refusals) {
    EXPECT_EQ(refusal("p cnf 1 1\np cnf 1 1\n"), "formula@2: Found two headers in QCNF");
    EXPECT_EQ(refusal("p cnf 3 2 0\n"), "formula@1: Invalid number of elements at line 1");
    EXPECT_EQ(refusal("p cnf 3 2x\n"), "integer@1: invalid literal for int() with base 10: '2x'");
    EXPECT_EQ(refusal("p qcnf 3 2\n"), "formula@1: Clause found before preamble");
    EXPECT_EQ(refusal("\n\n1 0\n"), "formula@3: Clause found before preamble");
    EXPECT_EQ(refusal("p cnf 2 2\n1 0\ne x 0\n"), "formula@3: Found quantifier after starting clauses");
    EXPECT_EQ(refusal("p cnf 2 1\ne 0\n"), "formula@2: Empty clause or missing 0 at the end at line 2");
    EXPECT_EQ(refusal("p cnf 2 1\r\r1 2\r"), "formula@3: Expected 0 at the end of line 3");
    EXPECT_EQ(refusal("p cnf 2 1\n1 0 2 0\n"), "clause@2: Clause cannot contain variable 0.");
    EXPECT_EQ(refusal("p cnf 2 2\ne 1 0\ne 2 0\n"), "formula@3: Found two succeeding levels with the same quantifier: e");
    EXPECT_EQ(refusal("p cnf 2 2\ne 1 0\na 2 1 0\n"), "formula@3: Found variable 1 already quantified");
    EXPECT_EQ(refusal("p cnf 2 2\na -1 0\n"), "formula@2: Expected positive positively quantified variables");
    EXPECT_EQ(refusal("p cnf 2 1\n1 4294967296 0\n"), "accepted");
    EXPECT_EQ(refusal("p cnf 2 2\ne 4294967296 0\na 2 4294967296 0\n"), "formula@3: Found variable 4294967296 already quantified");
    EXPECT_EQ(refusal("p cnf 2 2\na -4294967296 0\n"), "formula@2: Expected positive positively quantified variables");
    // The header's counts are not compared with the content; "%" is a clause line.
    EXPECT_EQ(refusal("p cnf 3 3\n1 0\n2 0\n"), "accepted");
    EXPECT_EQ(refusal("p cnf 3 1\n1 0\n2 0\n"), "accepted");
    EXPECT_EQ(refusal("p cnf 3 1\n"), "accepted");
    EXPECT_EQ(refusal("p cnf 1 1\n1 0\n%\n0\n"), "integer@3: invalid literal for int() with base 10: '%'");
    EXPECT_EQ(refusal("%\n"), "formula@1: Clause found before preamble");
}

TEST(QdimacsReader, BadTokenIsKeptAsRead) {
    TempFile file(std::string("p cnf 1 1\n1 \xc3\xa9\0 0\n", 18));
    try {
        read_qdimacs_file(file.path());
        FAIL() << "accepted";
    } catch (const QdimacsError &e) {
        EXPECT_EQ(e.kind, QdimacsError::integer);
        EXPECT_EQ(e.token, std::string("\xc3\xa9\0", 3));
        EXPECT_EQ(e.problem, "invalid literal for int() with base 10: '\\xc3\\xa9\\x00'");
    }
}

namespace {

// "kind@line: problem", or "decode@line <start>-<end> <reason> <input size>".
std::string outcome(const std::string &text) {
    TempFile file(text);
    try {
        read_qdimacs_file(file.path());
    } catch (const QdimacsError &e) {
        return "formula@" + std::to_string(e.line) + ": " + e.problem;
    } catch (const TextDecodeError &e) {
        return "decode@" + std::to_string(e.line) + " " + std::to_string(e.start) + "-" + std::to_string(e.end) + " " +
               e.reason + " " + std::to_string(e.data.size());
    }
    return "accepted";
}

std::string comments(std::size_t size) {
    std::string text;
    while (text.size() < size) text += "c " + std::string(40, 'x') + "\n";
    text.resize(size);
    return text;
}

}  // namespace

TEST(QdimacsReader, TextThatDoesNotDecodeFailsWhereItsLineIsRead) {
    EXPECT_EQ(outcome("c caf\xe9\n"), "decode@1 5-6 invalid continuation byte 7");
    EXPECT_EQ(outcome("c caf\xe9"), "decode@1 0-1 unexpected end of data 1");
    EXPECT_EQ(outcome("c \xe2\x82"), "decode@1 0-2 unexpected end of data 2");
    EXPECT_EQ(outcome("c \xed\xa0\x80\n"), "decode@1 2-3 invalid continuation byte 6");
    EXPECT_EQ(outcome("c \xf0\x90\x28\n"), "decode@1 2-4 invalid continuation byte 6");
    // A malformed line before the failing chunk is reported first; one after it is not.
    EXPECT_EQ(outcome("1 0\n" + comments(9000) + "\xff\n"), "formula@1: Clause found before preamble");
    EXPECT_EQ(outcome("c \xff\n1 0\n"), "decode@1 2-3 invalid start byte 8");
    // The line named is the one holding the bad bytes, also when an earlier line asked for the chunk.
    EXPECT_EQ(outcome("c a\nc b\r\n\nc \xff\n"), "decode@4 12-13 invalid start byte 14");
    EXPECT_EQ(outcome("c a\rc \xc3(\n"), "decode@2 6-7 invalid continuation byte 9");
    // The second chunk fails: the line running over the first chunk's end is not read.
    EXPECT_EQ(outcome(comments(8190) + "c ab\xff\n"), "decode@" + std::to_string(8190 / 43 + 1) +
                                                          " 2-3 invalid start byte 4");
    // A character split by the chunk's end decodes; a surrogate's start there fails after it.
    EXPECT_EQ(outcome(comments(8191) + "\xc3\xa9\n"), "accepted");
    EXPECT_EQ(outcome(comments(8190) + "\xed\xa0\x80\n"), "decode@" + std::to_string(8190 / 43 + 1) +
                                                               " 0-1 invalid continuation byte 4");
}

TEST(TextCheck, FeedingInPiecesFindsTheSameError) {
    std::string text = comments(20000);
    text.insert(16383, "\xe2\x82(");
    TextCheck whole;
    whole.feed(text.data(), text.size());
    whole.finish();
    ASSERT_TRUE(whole.failed());
    for (std::size_t piece : {1u, 7u, 4096u, 8191u, 8193u}) {
        TextCheck split;
        for (std::size_t at = 0; at < text.size(); at += piece)
            split.feed(text.data() + at, std::min(piece, text.size() - at));
        split.finish();
        ASSERT_TRUE(split.failed() && split.error_complete());
        EXPECT_EQ(split.error().data, whole.error().data);
        EXPECT_EQ(split.error().start, whole.error().start);
        EXPECT_EQ(split.error().end, whole.error().end);
        EXPECT_EQ(split.error().line_start, whole.error().line_start);
    }
    // The decoder had the byte left over from the chunk before, then the rest of the file.
    EXPECT_EQ(whole.error().start, 0u);
    EXPECT_EQ(whole.error().end, 2u);
    EXPECT_EQ(whole.error().data.size(), 1u + text.size() - 16384u);
}

TEST(TextCheck, SettlesOnceALineEndsBeforeTheChunk) {
    std::string text = comments(10000);
    TextCheck check;
    check.feed(text.data(), 8200);
    EXPECT_TRUE(check.settled_for(0));
    EXPECT_FALSE(check.settled_for(8180));  // its line may still run into a failing chunk
    check.feed(text.data() + 8200, text.size() - 8200);
    check.finish();
    EXPECT_TRUE(check.settled_for(9999) && !check.failed());
}

TEST(QdimacsReader, NumbersBeyondAnIntKeepTheirText) {
    TempFile file("p cnf 1 1\ne 1 +004294967296 0\n-4294967296 2 0\n");
    QdimacsFile q = read_qdimacs_file(file.path());
    ASSERT_EQ(q.levels.size(), 1u);
    EXPECT_EQ(q.levels[0].variables, (std::vector<int>{1, INT_MIN}));
    EXPECT_EQ(q.levels[0].big, std::vector<std::string>{"4294967296"});
    EXPECT_EQ(q.literals, (std::vector<int>{INT_MIN, 2, 0}));
    EXPECT_EQ(q.big_literals, std::vector<std::string>{"-4294967296"});
    EXPECT_EQ(q.max_var, 2);
}
