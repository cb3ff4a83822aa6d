/*
 * Checks the grammar parser and its printer by comparing text. Each test parses or hand-builds a
 * state, flattens the rules with elements() or prints them back through print_grammar, and
 * compares the strings. Errors reach the tests through stderr and an emptied or partly printed
 * result, so stderr is captured around the call that may write to it. A capture must be read back
 * before the next one starts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "grammar-parser.h"

namespace {

// Turns an element type into the short tag used in the expected strings. Changing a tag means
// changing the tables below.
const char *kind(whisper_gretype t) {
    switch (t) {
    case WHISPER_GRETYPE_END: return "END";
    case WHISPER_GRETYPE_ALT: return "ALT";
    case WHISPER_GRETYPE_RULE_REF: return "REF";
    case WHISPER_GRETYPE_CHAR: return "CHAR";
    case WHISPER_GRETYPE_CHAR_NOT: return "NOT";
    case WHISPER_GRETYPE_CHAR_RNG_UPPER: return "UPPER";
    case WHISPER_GRETYPE_CHAR_ALT: return "ALTCHAR";
    }
    // Reached for a value outside the enumerators above, so a corrupt type shows up as "?" in a
    // failed comparison.
    return "?";
}

// Rules as "CHAR a, REF 1, END | ..." with printable values as characters.
std::string elements(const grammar_parser::parse_state &s) {
    std::string out;
    for (size_t r = 0; r < s.rules.size(); r++) {
        // Rules are joined by " / " in id order, so the position in the string is the rule id that
        // REF numbers refer to.
        if (r) out += " / ";
        for (size_t i = 0; i < s.rules[r].size(); i++) {
            const auto &e = s.rules[r][i];
            if (i) out += ", ";
            out += kind(e.type);
            // These two only mark structure, so their value is left out of the string and is not
            // checked here.
            if (e.type == WHISPER_GRETYPE_END || e.type == WHISPER_GRETYPE_ALT) continue;
            // A REF value is a rule id and stays decimal. A character is shown as itself only from
            // 0x21 to 0x7e, so a space would read "CHAR 32" and U+00E9 reads "CHAR 233".
            out += ' ';
            if (e.type == WHISPER_GRETYPE_RULE_REF || e.value < 0x21 || e.value > 0x7e)
                out += std::to_string(e.value);
            else
                out += (char)e.value;
        }
    }
    return out;
}

// Collects print_grammar's output in memory: open_memstream allocates and grows the buffer, which
// the caller has to free.
std::string printed(const grammar_parser::parse_state &s) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    grammar_parser::print_grammar(f, s);
    // buf and len are only settled once the stream is flushed or closed, so this must come before
    // the copy.
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

struct grammar_case {
    const char *text;
    const char *elements;  // the rules in id order
    const char *printed;   // print_grammar's output
};

// Repetitions and groups become extra rules named after the enclosing rule plus their own id. In
// the first case [a-z]* becomes root_1: a range, a reference to itself, or nothing. For a+ the
// second alternative is the item itself instead of nothing, and b? has no self-reference. Ids are
// shared with named rules, so "a+ b?" gives root 0, a 1, root_2 2, b 3, root_4 4. An empty [^]
// adds no element, and a rule defined twice keeps the later body.
TEST(GrammarParser, SyntaxItemsGiveTheirElementsAndPrintBack) {
    const grammar_case cases[] = {
        {"root ::= \"ab\" [a-z]*", "CHAR a, CHAR b, REF 1, END / CHAR a, UPPER z, REF 1, ALT, END",
         "root ::= [a] [b] root_1 \nroot_1 ::= [a-z] root_1 | \n"},
        {"root ::= [^0-9x]", "NOT 0, UPPER 9, ALTCHAR x, END", "root ::= [^0-9x] \n"},
        {"root ::= [a-]", "CHAR a, ALTCHAR -, END", "root ::= [a-] \n"},
        {"root ::= [^] \"x\"", "CHAR x, END", "root ::= [x] \n"},
        {"root ::= a+ b?\na ::= \"1\"\nb ::= \"2\"",
         "REF 2, REF 4, END / CHAR 1, END / REF 1, REF 2, ALT, REF 1, END / CHAR 2, END / REF 3, ALT, END",
         "root ::= root_2 root_4 \na ::= [1] \nroot_2 ::= a root_2 | a \nb ::= [2] \nroot_4 ::= b | \n"},
        {"root ::= (\"a\" | \"b\")*",
         "REF 2, END / CHAR a, ALT, CHAR b, END / REF 1, REF 2, ALT, END",
         "root ::= root_2 \nroot_1 ::= [a] | [b] \nroot_2 ::= root_1 root_2 | \n"},
        {"root ::= \"x\"*?", "REF 2, END / CHAR x, REF 1, ALT, END / REF 1, ALT, END",
         "root ::= root_2 \nroot_1 ::= [x] root_1 | \nroot_2 ::= root_1 | \n"},
        // escapes: hex, both unicode forms, the named ones
        {"root ::= \"\\x41\\u00e9\\U0001F600\\t\\n\\r\\\\\\\"\\[\\]\"",
         "CHAR A, CHAR 233, CHAR 128512, CHAR 9, CHAR 10, CHAR 13, CHAR \\, CHAR \", CHAR [, CHAR ], END",
         "root ::= [A] [<U+00E9>] [<U+1F600>] [<U+0009>] [<U+000A>] [<U+000D>] [\\] [\"] [[] []] \n"},
        {"root ::= \"\xc3\xa9\"", "CHAR 233, END", "root ::= [<U+00E9>] \n"},
        // line ends inside parentheses, after ::= and |, comments
        {"# leading comment\nroot ::=\n  (\"a\"\n   \"b\") # trailing\n\n# between\nx ::= \"c\" |\n \"d\"\n",
         "REF 1, END / CHAR a, CHAR b, END / CHAR c, ALT, CHAR d, END",
         "root ::= root_1 \nroot_1 ::= [a] [b] \nx ::= [c] | [d] \n"},
        {"root ::= \"a\"\r\nroot ::= \"b\"\r", "CHAR b, END", "root ::= [b] \n"},
        {"root ::= | \"a\"", "ALT, CHAR a, END", "root ::= | [a] \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        auto s = grammar_parser::parse(c.text);
        // Accepted input must also be silent; a warning would fail the case.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(elements(s), c.elements);
        EXPECT_EQ(printed(s), c.printed);
    }
}

// A name gets its id when first seen, even as a reference: b is used before it is defined and
// still gets 1, ahead of a.
TEST(GrammarParser, SymbolIdsAreDenseInOrderOfFirstAppearance) {
    auto s = grammar_parser::parse("root ::= b a\na ::= \"x\"\nb ::= a");
    ASSERT_EQ(s.symbol_ids.size(), 3u);
    EXPECT_EQ(s.symbol_ids.at("root"), 0u);
    EXPECT_EQ(s.symbol_ids.at("b"), 1u);
    EXPECT_EQ(s.symbol_ids.at("a"), 2u);
    auto rules = s.c_rules();
    ASSERT_EQ(rules.size(), 3u);
    // c_rules() hands out pointers into s.rules, so they are valid only while s lives and its
    // rules are not changed.
    EXPECT_EQ(rules[1], s.rules[1].data());
}

// The second string is what follows the common prefix. For most errors it ends with the input left
// at the point of failure: "root := ..." stops at ":=", after the name and the space. Running out
// of input inside a literal or class has no such tail.
TEST(GrammarParser, SyntaxErrorsAreReportedOnceAndGiveAnEmptyState) {
    const std::pair<const char *, const char *> cases[] = {
        {"root ::= *", "expecting preceding item to */+/? at *"},
        {"::= \"a\"", "expecting name at ::= \"a\""},
        {"root := \"a\"", "expecting ::= at := \"a\""},
        {"root ::= \"a\"\n\"b\"", "expecting name at \"b\""},
        {"root ::= \"a\"\nb c ::= \"x\"", "expecting ::= at c ::= \"x\""},
        {"root ::= \"a\" )", "expecting newline or end at )"},
        {"root ::= (\"a\"", "expecting ')' at "},
        {"root ::= \"\\x4\"", "expecting 2 hex chars at 4\""},
        {"root ::= \"\\u12\"", "expecting 4 hex chars at 12\""},
        {"root ::= \"\\q\"", "unknown escape at \\q\""},
        {"root ::= \"abc", "unexpected end of input"},
        {"root ::= [ab", "unexpected end of input"},
        {"root ::= \"\\", "unexpected end of input"},
        {"root", "expecting ::= at "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        testing::internal::CaptureStderr();
        auto s = grammar_parser::parse(c.first);
        // Comparing the whole capture also proves that nothing else was reported while the parser
        // unwound.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("parse: error parsing grammar: ") + c.second + "\n");
        EXPECT_TRUE(s.rules.empty());
        EXPECT_TRUE(s.symbol_ids.empty());
    }
}

TEST(GrammarParser, DeepNestingIsAnErrorNotAStackOverflow) {
    std::string text = "root ::= " + std::string(100000, '(') + "\"a\"" + std::string(100000, ')');
    testing::internal::CaptureStderr();
    auto s = grammar_parser::parse(text.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.rules.empty());
    // rfind with position 0 tests for a prefix. The rest of the message depends on the depth limit
    // and can be very long, so it is not compared, and only 80 characters are shown on failure.
    EXPECT_EQ(err.rfind("parse: error parsing grammar: groups nested too deeply at ", 0), 0u) << err.substr(0, 80);

    std::string ok = "root ::= " + std::string(200, '(') + "\"a\"" + std::string(200, ')');
    // Each group makes one rule: 200 groups and root give 201.
    EXPECT_EQ(grammar_parser::parse(ok.c_str()).rules.size(), 201u);
}

// x is only referenced, yet it holds id 1 with an empty rule, between root and the generated
// root_2. Printing writes rule 0, then stops at rule 1, so root_2 is not printed.
TEST(GrammarParser, UndefinedRuleParsesButPrintingStopsAtIt) {
    testing::internal::CaptureStderr();
    auto s = grammar_parser::parse("root ::= x*");
    ASSERT_EQ(s.rules.size(), 3u);
    EXPECT_TRUE(s.rules[1].empty());
    EXPECT_EQ(s.c_rules()[1], nullptr);
    std::string out = printed(s);
    EXPECT_EQ(out, "root ::= root_2 \n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nprint_grammar: error printing grammar: malformed rule, does not end with "
              "WHISPER_GRETYPE_END: 1\n");
}

// The numbers ending each message are rule id and element index: in the first case the END at
// index 1 is not the last element, hence "0,1".
TEST(GrammarParser, PrintingReportsInconsistentRules) {
    using E = whisper_grammar_element;
    const std::pair<std::vector<E>, const char *> cases[] = {
        {{{WHISPER_GRETYPE_CHAR, 'a'}, {WHISPER_GRETYPE_END, 0}, {WHISPER_GRETYPE_END, 0}}, "unexpected end of rule: 0,1"},
        {{{WHISPER_GRETYPE_CHAR_RNG_UPPER, 'a'}, {WHISPER_GRETYPE_END, 0}},
         "WHISPER_GRETYPE_CHAR_RNG_UPPER without preceding char: 0,0"},
        {{{WHISPER_GRETYPE_ALT, 0}, {WHISPER_GRETYPE_CHAR_ALT, 'a'}, {WHISPER_GRETYPE_END, 0}},
         "WHISPER_GRETYPE_CHAR_ALT without preceding char: 0,1"},
    };
    for (const auto &c : cases) {
        grammar_parser::parse_state s;
        s.symbol_ids["r"] = 0;
        s.rules.push_back(c.first);
        testing::internal::CaptureStderr();
        // The returned text is ignored; only the report on stderr matters here.
        printed(s);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("\nprint_grammar: error printing grammar: ") + c.second + "\n");
    }
}

}  // namespace
