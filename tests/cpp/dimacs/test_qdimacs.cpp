// The QDIMACS reader: levels, clauses, comments, and each refusal with its kind and line.
#include "dimacs/qdimacs.hpp"
#include "temp_file.hpp"

#include <gtest/gtest.h>

#include <climits>

using namespace kelvane::dimacs;

namespace {

// Feeds short texts through scratch files to read_qdimacs_file and checks either the fields it
// returns or the way it refuses. For refusals the outcome is flattened to one string, such as
// "formula@2: ..." or "accepted", so that each case is a single comparison of kind, line and text.
// The kind's name is looked up by the value of e.kind, so the names must stay in the order of the
// enum. An exception of an unrelated type is not caught here and fails the test that called.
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

// A comment loses its "c" and one more character, whatever that is: "chello" gives "ello". LF, CR
// LF and a bare CR each end a line, so "1 -3 0\r2 3 0" holds two clauses. max_var is 3, the
// highest variable used, not the header's 10.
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

// The dropped character is two bytes long here; dropping a single byte would leave a stray \xa9
// before the "t".
TEST(QdimacsReader, CommentDropsOneUtf8Character) {
    TempFile file("c\xc3\xa9t\xc3\xa9\n");
    EXPECT_EQ(read_qdimacs_file(file.path()).comments, std::vector<std::string>{"t\xc3\xa9"});
}

TEST(QdimacsReader, Refusals) {
    EXPECT_EQ(refusal("p cnf 1 1\np cnf 1 1\n"), "formula@2: Found two headers in QCNF");
    EXPECT_EQ(refusal("p cnf 3 2 0\n"), "formula@1: Invalid number of elements at line 1");
    EXPECT_EQ(refusal("p cnf 3 2x\n"), "integer@1: invalid literal for int() with base 10: '2x'");
    // A "p" line that is not "p cnf" is no header, so it counts as a clause that came too early.
    EXPECT_EQ(refusal("p qcnf 3 2\n"), "formula@1: Clause found before preamble");
    EXPECT_EQ(refusal("\n\n1 0\n"), "formula@3: Clause found before preamble");
    // The order of lines is checked before the tokens: the bad "x" is not what gets reported.
    EXPECT_EQ(refusal("p cnf 2 2\n1 0\ne x 0\n"), "formula@3: Found quantifier after starting clauses");
    EXPECT_EQ(refusal("p cnf 2 1\ne 0\n"), "formula@2: Empty clause or missing 0 at the end at line 2");
    EXPECT_EQ(refusal("p cnf 2 1\r\r1 2\r"), "formula@3: Expected 0 at the end of line 3");
    // A clause is exactly one line, so a 0 before the last token is an error and does not start a
    // second clause.
    EXPECT_EQ(refusal("p cnf 2 1\n1 0 2 0\n"), "clause@2: Clause cannot contain variable 0.");
    EXPECT_EQ(refusal("p cnf 2 2\ne 1 0\ne 2 0\n"), "formula@3: Found two succeeding levels with the same quantifier: e");
    EXPECT_EQ(refusal("p cnf 2 2\ne 1 0\na 2 1 0\n"), "formula@3: Found variable 1 already quantified");
    EXPECT_EQ(refusal("p cnf 2 2\na -1 0\n"), "formula@2: Expected positive positively quantified variables");
    EXPECT_EQ(refusal("p cnf 2 1\n1 4294967296 0\n"), "accepted");
    // 4294967296 is 2 to the 32nd: variables too big for an int must still be told apart by their
    // full value to find the repeated one.
    EXPECT_EQ(refusal("p cnf 2 2\ne 4294967296 0\na 2 4294967296 0\n"), "formula@3: Found variable 4294967296 already quantified");
    EXPECT_EQ(refusal("p cnf 2 2\na -4294967296 0\n"), "formula@2: Expected positive positively quantified variables");
    // The header's counts are not compared with the content; "%" is a clause line.
    EXPECT_EQ(refusal("p cnf 3 3\n1 0\n2 0\n"), "accepted");
    EXPECT_EQ(refusal("p cnf 3 1\n1 0\n2 0\n"), "accepted");
    EXPECT_EQ(refusal("p cnf 3 1\n"), "accepted");
    // Here "%" does not end the formula as it does for the CNF reader.
    EXPECT_EQ(refusal("p cnf 1 1\n1 0\n%\n0\n"), "integer@3: invalid literal for int() with base 10: '%'");
    EXPECT_EQ(refusal("%\n"), "formula@1: Clause found before preamble");
}

TEST(QdimacsReader, BadTokenIsKeptAsRead) {
    // The length is given because the text holds a NUL, at which a plain C string would end. The
    // NUL is part of the token, and only the message escapes the bytes.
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

// \xe7\x80 lacks its third byte and \xed\xa0\x80 encodes a surrogate, so only the first byte of
// each is dropped; the complete sequences of three and four bytes go as a whole. The blank after
// "\x80z" is trimmed.
TEST(QdimacsReader, BytesThatAreNotUtf8AreKeptInComments) {
    // The first two characters dropped: a valid UTF-8 sequence is one character, any other byte one.
    TempFile file("c caf\xe9\nc\xe9" "a\nc\xe7\x80z \nc\xe2\x82\xac!\nc\xed\xa0\x80\nc\xf0\x90\x80\x80x\nc\xff\np cnf 1 1\nc \xff\xfe end\n1 0\n");
    QdimacsFile q = read_qdimacs_file(file.path());
    EXPECT_EQ(q.comments, (std::vector<std::string>{"caf\xe9", "a", "\x80z", "!", "\xa0\x80", "x", "", "\xff\xfe end"}));
    EXPECT_EQ(q.num_clauses, 1u);
}

TEST(QdimacsReader, IntegersPastTheDigitLimit) {
    ReadOptions options;
    options.max_int_digits = 10;
    // The lambda holds options by reference, so the change of the limit further down applies to
    // the later call.
    auto refused = [&](const std::string &text) -> std::string {
        TempFile file(text);
        try {
            read_qdimacs_file(file.path(), options);
        } catch (const DigitLimitError &e) {
            return std::to_string(e.line) + ":" + e.digits;
        } catch (const QdimacsError &e) {
            return "refused: " + e.problem;
        }
        return "accepted";
    };
    // Signs and leading zeros do not count; the header's numbers, variables and literals do.
    EXPECT_EQ(refused("p cnf 1 1\n-00012345678901 0\n"), "2:12345678901");
    // Ten digits are left after the sign and zeros, which is just within the limit.
    EXPECT_EQ(refused("p cnf 1 1\n-0001234567890 0\n"), "accepted");
    EXPECT_EQ(refused("p cnf 1 1\n\ne 1 +12345678901 0\n"), "3:12345678901");
    EXPECT_EQ(refused("p cnf 12345678901 1\n"), "1:12345678901");
    EXPECT_EQ(refused("p cnf 1 012345678901\n"), "1:12345678901");
    // Tokens are judged from left to right: "x" is refused before the long number is reached.
    EXPECT_EQ(refused("p cnf 1 1\n1 x 12345678901 0\n"), "refused: invalid literal for int() with base 10: 'x'");
    // A limit of 0 means no limit.
    options.max_int_digits = 0;
    EXPECT_EQ(refused("p cnf 1 1\n" + std::string(5000, '7') + " 0\n"), "accepted");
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
