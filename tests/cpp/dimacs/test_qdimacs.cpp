// The QDIMACS reader: levels, clauses, comments, and each refusal with its kind and line.
#include "dimacs/qdimacs.hpp"
#include "temp_file.hpp"

#include <gtest/gtest.h>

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
    TempFile file("c hello\nchello\nc\np cnf 10 2\ne 1 2 0\r\na\t3 0 \n\n1 -3 0\r2 3 0\n%\n0\n");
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
    EXPECT_EQ(refusal("p cnf 2 1\n1 4294967296 0\n"),
              "range@2: literal 4294967296 is out of range (|literal| <= 2147483647)");
    EXPECT_EQ(refusal("p cnf 3 3\n1 0\n2 0\n"),
              "formula@1: Found 2 clauses, but the header declares 3 (the file is truncated)");
    EXPECT_EQ(refusal("p cnf 3 1\n1 0\n2 0\n"), "accepted");
}

TEST(QdimacsReader, BadTokenIsKeptAsRead) {
    TempFile file(std::string("p cnf 1 1\n1 \xff\0 0\n", 17));
    try {
        read_qdimacs_file(file.path());
        FAIL() << "accepted";
    } catch (const QdimacsError &e) {
        EXPECT_EQ(e.kind, QdimacsError::integer);
        EXPECT_EQ(e.token, std::string("\xff\0", 2));
        EXPECT_EQ(e.problem, "invalid literal for int() with base 10: '\\xff\\x00'");
    }
}
