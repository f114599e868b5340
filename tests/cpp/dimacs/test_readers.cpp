// The CNF and WCNF readers: accepted forms, and the line and text of each refusal.
#include "dimacs/reader.hpp"
#include "temp_file.hpp"

#include <gtest/gtest.h>

#include <climits>

using namespace kelvane::dimacs;

namespace {

// Runs the CNF and WCNF readers over small scratch files and checks the parsed fields, the text of
// refusals, and that reading in pieces gives the same as reading whole. Refusal cases go through
// one helper that takes the reader as a callable, drops its result and returns "line: problem" or
// "accepted"; on the way it checks that what() is built from the path, the line and the problem.
// The piece tests use the whole read of the same file as their reference, so they rest on the
// whole-read tests above them.
template <typename Read>
std::string problem_of(const std::string &text, Read read) {
    TempFile file(text);
    try {
        read(file.path());
    } catch (const ParseError &e) {
        EXPECT_EQ(std::string(e.what()), file.path() + ", line " + std::to_string(e.line) + ": " + e.problem);
        return std::to_string(e.line) + ": " + e.problem;
    }
    return "accepted";
}

std::string cnf_problem(const std::string &text, const ReadOptions &options = {}) {
    return problem_of(text, [&](const std::string &path) { return read_cnf_file(path, options); });
}
std::string wcnf_problem(const std::string &text, const ReadOptions &options = {}) {
    return problem_of(text, [&](const std::string &path) { return read_wcnf_file(path, options); });
}

}  // namespace

// A clause ends at its 0, not at the line's end: "2 3" goes on after the comment line with -4. The
// "%" line ends the formula, so the 0 below it is not taken for an empty clause.
TEST(CnfReader, ReadsClausesSpanningLines) {
    TempFile file("c first\nc\np cnf 6 3\n1 -2 0\n2 3\nc between\n -4 0 5 0\n%\n0\n");
    CnfFile cnf = read_cnf_file(file.path());
    EXPECT_EQ(cnf.declared_vars, 6);
    EXPECT_EQ(cnf.max_var, 5);
    EXPECT_EQ(cnf.num_clauses, 3u);
    EXPECT_EQ(cnf.literals, (std::vector<int>{1, -2, 0, 2, 3, -4, 0, 5, 0}));
    EXPECT_EQ(cnf.comments, (std::vector<std::string>{"first", "", "between"}));
}

TEST(CnfReader, BareCrLinesWithACommentFirst) {
    TempFile file("c made elsewhere\rp cnf 3 2\r1 -2 0\r2 3 0\r");
    CnfFile cnf = read_cnf_file(file.path());
    EXPECT_EQ(cnf.num_clauses, 2u);
    EXPECT_EQ(cnf.comments, std::vector<std::string>{"made elsewhere"});
    EXPECT_EQ(cnf_problem("c x\rp cnf 3 1\r1 y 0\r"), "3: 'y' is not an integer");
}

TEST(CnfReader, Refusals) {
    EXPECT_EQ(cnf_problem("p cnf 3\n"), "1: bad problem line 'p cnf 3', expected 'p cnf <variables> <clauses>'");
    EXPECT_EQ(cnf_problem("c\n1 2 0\n"), "2: clause before the problem line 'p cnf <variables> <clauses>'");
    EXPECT_EQ(cnf_problem("p cnf 3 1\np cnf 3 1\n"), "2: second problem line 'p cnf 3 1'");
    EXPECT_EQ(cnf_problem("p cnf 3 2\n1 2 0\n-4 1 0\n"), "3: literal -4 is beyond the declared 3 variables");
    // The line reported is that of the unfinished clause, with the blank line before it counted.
    EXPECT_EQ(cnf_problem("p cnf 3 2\n1 2 0\n\n1 3\n"), "4: clause without its final 0");
    EXPECT_EQ(cnf_problem("p cnf 3 2\n0\n"), "2: empty clause");
    EXPECT_EQ(cnf_problem("p cnf 3 1\n1 99999999999 0\n"), "2: literal 99999999999 is beyond the declared 3 variables");
    // The message gives the number without its leading zeros but with its sign.
    EXPECT_EQ(cnf_problem("p cnf 3 1\n1 -0099999999999 0\n"),
              "2: literal -99999999999 is beyond the declared 3 variables");
    // Comment lines, problem lines and the end marker start a line; after a clause they are tokens.
    EXPECT_EQ(cnf_problem("p cnf 3 3\n1 2 0 c 3 0\n-1 0\n3 0\n"), "2: 'c' is not an integer");
    EXPECT_EQ(cnf_problem("p cnf 3 2\n1 2 0 % 3 0\n"), "2: '%' is not an integer");
    EXPECT_EQ(cnf_problem("p cnf 3 2\n1 2 0 p cnf 3 2\n"), "2: 'p' is not an integer");
    EXPECT_EQ(cnf_problem("p cnf 3 2\n1 2 0 \t c\n"), "2: 'c' is not an integer");
    // The 2 is written as \x32 because a hex escape takes in every hex digit that follows it. The
    // message escapes the \xe9 and shows the 2 as it is.
    EXPECT_EQ(cnf_problem("p cnf 3 1\n1 \xe9\x32 0\n"), "2: '\\xe92' is not an integer");
    // The explicit length keeps the NUL in the text. The token is "2" and the NUL together, so it
    // must not pass as the number 2.
    EXPECT_EQ(cnf_problem(std::string("p cnf 3 1\n1 2\0 0\n", 17)), "2: '2\\x00' is not an integer");
}

TEST(CnfReader, TokensLongerThanAChunk) {
    // The scanner reads 1 MiB chunks: a token longer than one is read whole.
    std::string zeros((1u << 20) + 10, '0');
    TempFile file("p cnf 5 1\n1 " + zeros + "5 0\n");
    CnfFile cnf = read_cnf_file(file.path());
    EXPECT_EQ(cnf.literals, (std::vector<int>{1, 5, 0}));
    EXPECT_EQ(cnf_problem("p cnf 5 1\n1 -" + zeros + "9 0\n"), "2: literal -9 is beyond the declared 5 variables");
    // A long bad token is cut to its first 60 characters in the message.
    EXPECT_EQ(cnf_problem("p cnf 5 1\n1 " + zeros + "x 0\n"), "2: '" + std::string(60, '0') + "...' is not an integer");
    // A token of zeros only is still the 0 that closes the clause, however long it is.
    TempFile closing("p cnf 5 1\n1 " + zeros + "\n");
    EXPECT_EQ(read_cnf_file(closing.path()).literals, (std::vector<int>{1, 0}));
    // The same for a weight and a literal of the WCNF reader, which come to 3 and 2.
    TempFile wide("p wcnf 5 1 10\n" + zeros + "3 1 " + zeros + "2 0\n");
    WcnfFile wcnf = read_wcnf_file(wide.path());
    EXPECT_EQ(wcnf.soft, (std::vector<int>{1, 2, 0}));
    ASSERT_EQ(wcnf.soft_weights.size(), 1u);
    EXPECT_EQ(wcnf.soft_weights[0].integer_value, 3);
}

TEST(CnfReader, LiteralsAndCountsBeyondAnInt) {
    // 2147483648 is one more than INT_MAX, the smallest literal that needs the big form.
    TempFile file("p cnf 3000000000 2\n1 -3000000000 0\n+02147483648 0\n");
    CnfFile cnf = read_cnf_file(file.path());
    EXPECT_EQ(cnf.declared_vars_big, "3000000000");
    EXPECT_EQ(cnf.max_var, 1);
    // Each INT_MIN marks the place of a big literal, and the nth of them belongs to the nth text
    // in big_literals. max_var leaves them out and stays 1.
    EXPECT_EQ(cnf.literals, (std::vector<int>{1, INT_MIN, 0, INT_MIN, 0}));
    EXPECT_EQ(cnf.big_literals, (std::vector<std::string>{"-3000000000", "2147483648"}));
    EXPECT_EQ(cnf.big_literal_line, 2u);
    EXPECT_EQ(cnf_problem("p cnf 3000000000 1\n3000000001 0\n"),
              "2: literal 3000000001 is beyond the declared 3000000000 variables");
    // Big numbers are compared by value: as plain text the shorter row of nines would sort after
    // the 1 and be refused.
    EXPECT_EQ(cnf_problem("p cnf 100000000000000000000000 1\n-99999999999999999999999 0\n"), "accepted");
    // Cut to 32 bits these two would become 0 and 1, a clause end and an ordinary variable. Hard
    // and soft clauses keep separate lists of big literals, and hard_big_line belongs to the hard
    // one.
    TempFile simplified("h 1 0\n5 -4294967296 0\nh 4294967297 0\n");
    WcnfFile wcnf = read_wcnf_file(simplified.path());
    EXPECT_EQ(wcnf.hard_big, std::vector<std::string>{"4294967297"});
    EXPECT_EQ(wcnf.soft_big, std::vector<std::string>{"-4294967296"});
    EXPECT_EQ(wcnf.hard_big_line, 3u);
}

TEST(Readers, IntegersPastTheDigitLimit) {
    ReadOptions options;
    options.max_int_digits = 10;
    // Only the digit limit's own error is caught; any other refusal leaves the lambda and fails
    // the test.
    auto digits = [&](const std::string &text, bool wcnf) -> std::string {
        TempFile file(text);
        try {
            if (wcnf)
                read_wcnf_file(file.path(), options);
            else
                read_cnf_file(file.path(), options);
        } catch (const DigitLimitError &e) {
            return std::to_string(e.line) + ":" + e.digits;
        }
        return "accepted";
    };
    EXPECT_EQ(digits("p cnf 12345678901 1\n1 0\n", false), "1:12345678901");
    EXPECT_EQ(digits("p cnf 1 12345678901\n1 0\n", false), "accepted");  // the clause count is only read
    // A literal is never above the declared count: a CNF fails on that first.
    // Weights within 64 bits are never big; the limit is for longer ones.
    EXPECT_EQ(digits("h 1 0\n12345678901 1 0\n", true), "accepted");
    // This weight has 21 digits and does not fit 64 bits, so it is a big one and the limit
    // applies.
    EXPECT_EQ(digits("h 1 0\n123456789012345678901 1 0\n", true), "2:123456789012345678901");
    EXPECT_EQ(digits("1 -12345678901 0\n", true), "1:12345678901");
    // The top weight and the weights of hard clauses are compared only.
    EXPECT_EQ(digits("p wcnf 1 2 123456789012345678901\n999999999999999999999 1 0\n3 -1 0\n", true), "accepted");
    // Below the top the clause is soft and its weight has to be kept as a number, so the limit
    // applies to it, though not to the top weight in the header.
    EXPECT_EQ(digits("p wcnf 1 1 999999999999999999999\n123456789012345678901 1 0\n", true), "2:123456789012345678901");
    // Code that catches only ParseError sees the limit as an ordinary refusal with a line and a
    // text.
    EXPECT_EQ(wcnf_problem("h -12345678901 0\n", options), "1: integer of 11 digits, past the limit of 10 digits");
    options.max_int_digits = 0;
    std::string big(5000, '7');
    // With the limit off, a literal of 5000 digits is still compared with the declared count;
    // equal to it is allowed.
    EXPECT_EQ(cnf_problem("p cnf " + big + " 1\n-" + big + " 0\n", options), "accepted");
}

TEST(Readers, CompressedFilesAreNamed) {
    // These texts hold NUL bytes, hence the explicit lengths.
    EXPECT_EQ(cnf_problem(std::string("\x1f\x8b\x08\x00\x00\x00", 6)), "1: the file is gzip-compressed: decompress it first");
    EXPECT_EQ(wcnf_problem(std::string("\xfd" "7zXZ\0\0\x04", 8)), "1: the file is xz-compressed: decompress it first");
    EXPECT_EQ(cnf_problem("BZh91AY&SY\x01\x02"), "1: the file is bzip2-compressed: decompress it first");
    // "BZh" alone is not enough to be taken for bzip2: this is read as text and refused as a
    // clause before the header.
    EXPECT_EQ(cnf_problem("BZh 1 0\n"), "1: clause before the problem line 'p cnf <variables> <clauses>'");
}

TEST(WcnfReader, BothForms) {
    // Weights equal to the top make the first two clauses hard. The last weight is below the top
    // but past 64 bits, so it is kept as text.
    TempFile classic("c w\np wcnf 4 5 100000000000000000000\n100000000000000000000 1 2 0\n100000000000000000000 -3 0\n3 -1 0\n2.5 -2 4 0\n18446744073709551617 3 0\n");
    WcnfFile a = read_wcnf_file(classic.path());
    EXPECT_EQ(a.form, WcnfForm::classic);
    EXPECT_EQ(a.hard, (std::vector<int>{1, 2, 0, -3, 0}));
    EXPECT_EQ(a.num_hard, 2u);
    EXPECT_EQ(a.soft, (std::vector<int>{-1, 0, -2, 4, 0, 3, 0}));
    ASSERT_EQ(a.soft_weights.size(), 3u);
    EXPECT_EQ(a.soft_weights[0].kind, Weight::integer);
    EXPECT_EQ(a.soft_weights[0].integer_value, 3);
    EXPECT_EQ(a.soft_weights[1].kind, Weight::real);
    EXPECT_EQ(a.soft_weights[1].real_value, 2.5);
    EXPECT_EQ(a.soft_weights[2].kind, Weight::big);
    // For a big weight integer_value is not the weight but its index in big_weights.
    EXPECT_EQ(a.big_weights.at(a.soft_weights[2].integer_value), "18446744073709551617");
    // Without a "p wcnf" line the file is in the simplified form, where "h" marks a hard clause.
    TempFile simplified("h 1 2 0\rh -3 0\r3 -1 0\r");
    WcnfFile b = read_wcnf_file(simplified.path());
    EXPECT_EQ(b.form, WcnfForm::simplified);
    EXPECT_EQ(b.num_hard, 2u);
    EXPECT_EQ(b.max_var, 3);
}

// Each weight against the top weight, exactly: "hard" when at least the top.
TEST(WcnfReader, ComparesEveryWeightWithTheTopExactly) {
    struct Case {
        const char *top, *weight, *expected;
    };
    // Several pairs differ by less than a double can show: 9007199254740993 is 2 to the 53rd plus
    // 1, and as a double it would equal 9007199254740992.0 and wrongly make the clause hard.
    // Others sit on both sides of 9223372036854775807, the largest signed 64-bit value, where the
    // stored form changes, or mix exponent and plain notation for the same value.
    const Case cases[] = {
        {"100000000000000000001", "100000000000000000000", "soft"},
        {"100000000000000000001", "100000000000000000001", "hard"},
        {"100000000000000000001", "00100000000000000000001", "hard"},
        {"100000000000000000001", "100000000000000000002", "hard"},
        {"18446744073709551617", "18446744073709551616", "soft"},
        {"18446744073709551617", "9223372036854775807", "soft"},
        {"9223372036854775808", "9223372036854775807", "soft"},
        {"9223372036854775807", "9223372036854775808", "hard"},
        {"9223372036854775807", "9223372036854775806", "soft"},
        {"100000000000000000001", "1e20", "soft"},
        {"100000000000000000000", "1e20", "hard"},
        {"1e20", "100000000000000000000", "hard"},
        {"1e20", "99999999999999999999", "soft"},
        {"1e20", "100000000000000000001", "hard"},
        {"9223372036854775808", "9.223372036854775808e18", "hard"},
        {"4.5", "4", "soft"},
        {"4.5", "5", "hard"},
        {"4", "3.999", "soft"},
        {"4", "4.0", "hard"},
        {"4.5", "4.5", "hard"},
        {"9007199254740993", "9007199254740992.0", "soft"},
        {"9007199254740992", "9007199254740992.0", "hard"},
        {"12345678901234567890123456789012345678901234567890", "12345678901234567890123456789012345678901234567889",
         "soft"},
    };
    for (const Case &c : cases) {
        // The first clause has the top weight itself and is hard in every case, so num_hard is 2
        // when the tested weight is hard too and 1 when it is soft.
        TempFile file(std::string("p wcnf 2 2 ") + c.top + "\n" + c.top + " 1 0\n" + c.weight + " -2 0\n");
        WcnfFile wcnf = read_wcnf_file(file.path());
        EXPECT_EQ(wcnf.num_hard == 2 ? "hard" : "soft", std::string(c.expected)) << c.weight << " against " << c.top;
    }
}

TEST(WcnfReader, Refusals) {
    EXPECT_EQ(wcnf_problem("h 1 0\n-5 2 0\n"), "2: negative weight -5");
    EXPECT_EQ(wcnf_problem("3 1 0\nnan 2 0\n"), "2: weight 'nan' is not a number");
    EXPECT_EQ(wcnf_problem("p wcnf 3 2 10\n0 1 0\n"), "2: weight 0 is not positive");
    // The two forms do not mix: once there is a header, hard clauses are told by their weight
    // alone.
    EXPECT_EQ(wcnf_problem("p wcnf 3 2 10\n10 1 0\nh 2 0\n"),
              "3: hard clause marked 'h' in a file with a 'p wcnf' problem line");
    EXPECT_EQ(wcnf_problem("h 0\n"), "1: empty clause");
    EXPECT_EQ(wcnf_problem(std::string("p wcnf 2 1 5\n\x89PNG\0\x1a 1 0\n", 22)),
              "2: weight '\\x89PNG\\x00\\x1a' is not a number");
    // A conversion that stops at the NUL would take this for the weight 3; the whole token has to
    // be a number.
    EXPECT_EQ(wcnf_problem(std::string("h 1 0\n3\0 1 0\n", 13)), "2: weight '3\\x00' is not a number");
    EXPECT_EQ(wcnf_problem(std::string("h 1 0\n12\0x 1 0\n", 15)), "2: weight '12\\x00x' is not a number");
    // Decimal weights only: no hex, no infinity, no digit separators.
    for (const char *weight : {"0x10", "0x1p3", "inf", "Infinity", "1_000", "1e", "e5", ".", "1.2.3", "1e+"})
        EXPECT_EQ(wcnf_problem(std::string("h 1 0\n") + weight + " 1 0\n"),
                  std::string("2: weight '") + weight + "' is not a number");
    // 1e400 is past the range of a double, and it is refused rather than taken as infinity.
    EXPECT_EQ(wcnf_problem("p wcnf 1 1 1e400\n"), "1: weight '1e400' is not a number");
    // After a closing 0 the next token on the line is the weight of a new clause, so "c" starts no
    // comment there.
    EXPECT_EQ(wcnf_problem("h 1 0\n3 1 0 c 2 0\n"), "2: weight 'c' is not a number");
}

TEST(WcnfReader, DecimalWeights) {
    TempFile file("h 1 0\n1.5 1 0\n.5 1 0\n5. 1 0\n2E3 1 0\n+1e-2 1 0\n");
    WcnfFile wcnf = read_wcnf_file(file.path());
    std::vector<double> weights;
    // Integer weights leave real_value at 0, so this also shows that "5." and "2E3" are taken as
    // reals though their values are whole.
    for (const Weight &w : wcnf.soft_weights) weights.push_back(w.real_value);
    EXPECT_EQ(weights, (std::vector<double>{1.5, 0.5, 5.0, 2000.0, 0.01}));
}

namespace {

// The pieces of a read, put back together.
struct Joined {
    std::vector<int> literals;
    std::vector<std::string> big;
    std::size_t count = 0, pieces = 0;
    // Literals and big texts are appended in the order the pieces come, which keeps the nth
    // INT_MIN paired with the nth text. The number of pieces is left to the caller.
    void add(ClausePiece &piece) {
        literals.insert(literals.end(), piece.literals.begin(), piece.literals.end());
        big.insert(big.end(), piece.big.begin(), piece.big.end());
        count += piece.count;
    }
};

}  // namespace

TEST(PieceReaders, CnfPiecesJoinToTheWholeRead) {
    // Big literals and comments on both sides of piece boundaries.
    TempFile file("c a\np cnf 9999999999 5\n1 -2 0\n3000000000 4 0\nc b\n5 -6\n7 0 -4000000000 0 8 9 0\n");
    CnfFile whole = read_cnf_file(file.path());
    // The file has 15 entries with its zeros: limits of 1, 3 and 4 must split it, while 100 takes
    // it whole.
    for (std::size_t piece_literals : {1, 3, 4, 100}) {
        Joined joined;
        CnfFile rest = read_cnf_file(
            file.path(), {},
            [&](CnfPiece &&piece) {
                EXPECT_EQ(piece.declared_vars, 0);  // beyond max_literal: no hint
                // The bound is for the whole file, not for this piece, so it has to exceed all 15
                // entries.
                EXPECT_GT(piece.literal_bound, whole.literals.size());
                joined.add(piece.clauses);
                ++joined.pieces;
            },
            piece_literals);
        EXPECT_EQ(joined.literals, whole.literals) << piece_literals;
        EXPECT_EQ(joined.big, whole.big_literals);
        EXPECT_EQ(joined.count, whole.num_clauses);
        EXPECT_GE(joined.pieces, piece_literals == 100 ? 1u : 3u);
        // What went out in pieces is not kept a second time; the returned value has only the
        // totals, comments and header data.
        EXPECT_TRUE(rest.literals.empty() && rest.big_literals.empty());
        EXPECT_EQ(rest.num_clauses, whole.num_clauses);
        EXPECT_EQ(rest.max_var, whole.max_var);
        EXPECT_EQ(rest.big_literal_line, whole.big_literal_line);
        EXPECT_EQ(rest.declared_vars_big, "9999999999");
        EXPECT_EQ(rest.comments, whole.comments);
    }
}

TEST(PieceReaders, WcnfPiecesIndexTheirOwnBigWeights) {
    // The top weight is a big one too; it must keep comparing after its piece went.
    std::string big_top = "100000000000000000000";
    TempFile file("p wcnf 5 6 " + big_top + "\n" + big_top + " 1 2 0\n18446744073709551617 -1 0\n2.5 3 0\n" + big_top +
                  " -3 0\n36893488147419103234 4 5 0\n7 -5 0\n");
    WcnfFile whole = read_wcnf_file(file.path());
    ASSERT_EQ(whole.soft_weights.size(), 4u);
    std::vector<std::string> weights;
    Joined hard, soft;
    WcnfFile rest = read_wcnf_file(
        file.path(), {},
        [&](WcnfPiece &&piece) {
            EXPECT_EQ(piece.declared_vars, 5);
            hard.add(piece.hard);
            soft.add(piece.soft);
            // Weights run parallel to the soft clauses of their own piece, one for each.
            EXPECT_EQ(piece.soft.count, piece.soft_weights.size());
            // The index of a big weight counts within its piece. Were it counted over the whole
            // file, at() would throw or give another weight's text.
            for (const Weight &w : piece.soft_weights)
                weights.push_back(w.kind == Weight::big ? piece.big_weights.at(w.integer_value)
                                                        : std::to_string(w.integer_value) + "/" + std::to_string(w.real_value));
        },
        2);
    EXPECT_EQ(hard.literals, whole.hard);
    EXPECT_EQ(soft.literals, whole.soft);
    EXPECT_EQ(hard.count, whole.num_hard);
    // The form is integer/real: 2.5 leaves the integer at 0, and 7 leaves the real at 0. Big
    // weights appear as their text.
    EXPECT_EQ(weights, (std::vector<std::string>{"18446744073709551617", "0/2.500000", "36893488147419103234",
                                                 "7/0.000000"}));
    EXPECT_TRUE(rest.hard.empty() && rest.soft.empty() && rest.soft_weights.empty());
    EXPECT_EQ(rest.num_hard, 2u);
    EXPECT_EQ(rest.max_var, 5);
}

TEST(PieceReaders, AnErrorAfterSomePiecesIsTheWholeReadsError) {
    std::string text = "p cnf 3 4\n1 2 0\n2 3 0\n3 1 0\n1 x 0\n";
    TempFile file(text);
    std::size_t pieces = 0;
    try {
        // With a limit of 1 each finished clause goes out as a piece, so the three before the bad
        // line have been delivered when the error comes. A consumer must be ready to drop what it
        // already took.
        read_cnf_file(file.path(), {}, [&](CnfPiece &&) { ++pieces; }, 1);
        FAIL() << "accepted";
    } catch (const ParseError &e) {
        EXPECT_EQ(std::to_string(e.line) + ": " + e.problem, cnf_problem(text));
    }
    EXPECT_EQ(pieces, 3u);
}

TEST(Readers, NumbersAtTheEdgesOfThePlainForms) {
    // Plain literals and weights take a quicker path than signed, long or odd ones: same results.
    TempFile cnf_file("p cnf 3000000000 3\n2147483647 -2147483647 007 -0\n+5 00000000000001 2147483648\v-2 0\f3 0\n");
    CnfFile cnf = read_cnf_file(cnf_file.path());
    // 2147483647 and its negative are the last values that fit, as INT_MIN is the mark for big
    // literals. "-0" closes a clause like 0, and vertical tab and form feed separate tokens like
    // blanks.
    EXPECT_EQ(cnf.literals, (std::vector<int>{2147483647, -2147483647, 7, 0, 5, 1, INT_MIN, -2, 0, 3, 0}));
    EXPECT_EQ(cnf.big_literals, std::vector<std::string>{"2147483648"});
    EXPECT_EQ(cnf.max_var, 2147483647);
    // The top is above all four weights, so every clause is soft. The weights of 18 and 19 digits
    // both fit 64 bits and stay integers.
    TempFile wcnf_file("p wcnf 3 4 1000000000000000000000\n123456789012345678 1 0\n1234567890123456789 2 0\n"
                       "01 3 0\n1e3 -1 0\n");
    WcnfFile wcnf = read_wcnf_file(wcnf_file.path());
    ASSERT_EQ(wcnf.soft_weights.size(), 4u);
    EXPECT_EQ(wcnf.soft_weights[0].integer_value, 123456789012345678);
    EXPECT_EQ(wcnf.soft_weights[1].integer_value, 1234567890123456789);
    EXPECT_EQ(wcnf.soft_weights[2].integer_value, 1);
    EXPECT_EQ(wcnf.soft_weights[3].kind, Weight::real);
    EXPECT_EQ(wcnf.soft_weights[3].real_value, 1000.0);
    // A token that starts like a plain number must be refused as a whole, not read as 12 with the
    // "x" left over.
    EXPECT_EQ(wcnf_problem("p wcnf 3 1 10\n12x 1 0\n"), "2: weight '12x' is not a number");
}

TEST(CnfReader, RunsOfPlainClausesOverLines) {
    // Clauses of plain literals are taken a run of lines at a time: what ends a run is read as before.
    TempFile file("p cnf 2000000000 5\n1 -2 0\r\n 3 0\n c note\n\t-4 0 5\n 6 0\n7 12 123 1234 12345 123456 "
                  "1234567 12345678 123456789 1234567890 0 1 -12 123 -1234567 12345678 0");
    CnfFile cnf = read_cnf_file(file.path());
    // The literals from 7 to 1234567890 have one to ten digits, one of each length. The last
    // clause ends the file without a newline and is still complete.
    EXPECT_EQ(cnf.literals, (std::vector<int>{1, -2, 0, 3, 0, -4, 0, 5, 6, 0, 7, 12, 123, 1234, 12345, 123456, 1234567,
                                              12345678, 123456789, 1234567890, 0, 1, -12, 123, -1234567, 12345678, 0}));
    // The header declares 5 clauses, but the count comes from the closing zeros and the difference
    // is no error.
    EXPECT_EQ(cnf.num_clauses, 6u);
    EXPECT_EQ(cnf.max_var, 1234567890);
    EXPECT_EQ(cnf.comments, std::vector<std::string>{"note"});
    EXPECT_EQ(cnf_problem("p cnf 9 3\n1 0\n2 0\n3 -4"), "4: clause without its final 0");
    // The line is that of the open clause, not of the blank line where the file ends.
    EXPECT_EQ(cnf_problem("p cnf 9 3\n1 0\n2 0\n3 0 -4\n\n"), "4: clause without its final 0");
    EXPECT_EQ(cnf_problem("p cnf 9 3\r\n1 0\r\n2 0\r\n  -10 0\r\n"), "4: literal -10 is beyond the declared 9 variables");
    EXPECT_EQ(cnf_problem("p cnf 9 3\r1 0\r2 0\r0\r"), "4: empty clause");
    // Eight good digits before the "x" must not let the token through as a number.
    EXPECT_EQ(cnf_problem("p cnf 9 3\n1 0\n2 0\n3 0\n-12345678x 0\n"), "5: '-12345678x' is not an integer");
    EXPECT_EQ(cnf_problem("p cnf 9 3\n1 0\n2 0\np cnf 9 3\n"), "4: second problem line 'p cnf 9 3'");
}
