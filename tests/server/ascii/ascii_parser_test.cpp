// Lines of the ASCII command language in, the commands the parser carries out out.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/ascii/ascii_grammar.h"
#include "server/ascii/ascii_interpreter.h"
#include "server/ascii/ascii_scanner.h"

namespace trlab {
namespace {

// Records every command as a short text, in order.
class RecordingSink : public AsciiCommandSink {
  public:
    // Kept in arrival order, since the tests compare the whole sequence and not just which
    // commands came.
    std::vector<std::string> events;

    void get(const std::string& paths) override { events.push_back("get[" + paths + "]"); }
    // The prefix i, r or t records the kind next to the value, so an integer 2 and a real 2 give
    // different texts. A value sent without a path shows as "set[]=".
    void set(const std::string& paths, const AsciiValue& value) override {
        std::ostringstream out;
        out << "set[" << paths << "]=";
        switch (value.kind) {
            case AsciiValue::Kind::Integer:
                out << "i:" << value.integer;
                break;
            case AsciiValue::Kind::Real:
                // The stream's default format keeps six significant digits and drops trailing
                // zeros, so 2500.0 is written as 2500 and 0.000003 as 3e-06. The expected texts
                // rely on this.
                out << "r:" << value.real;
                break;
            case AsciiValue::Kind::Text:
                out << "t:" << value.text;
                break;
        }
        events.push_back(out.str());
    }
    void changeWorkingNode(const std::string& paths) override {
        events.push_back("cd[" + paths + "]");
    }
    void printWorkingPath() override { events.push_back("pwd"); }
    void list(const std::string& paths, bool recursive) override {
        events.push_back((recursive ? "tr[" : "ls[") + paths + "]");
    }
    void subscribe(const std::string& paths, bool on) override {
        events.push_back((on ? "subs[" : "unsubs[") + paths + "]");
    }
    // The flag is recorded as the sink receives it. The cases below expect 1 for "proto bin 7" but
    // 0 for 4294967296, which is 2^32 and has only zeros in its low 32 bits.
    void switchProtocol(const std::string& name, bool flag) override {
        events.push_back("proto[" + name + "," + (flag ? "1" : "0") + "]");
    }
    void rescan() override { events.push_back("update"); }
    void help() override { events.push_back("help"); }
    void exit() override { events.push_back("exit"); }
    void syntaxError() override { events.push_back("ERR"); }
};

// Puts " | " between events. The separator depends on the text so far being non-empty, which holds
// after the first event because no event is recorded as an empty string.
std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) {
        out += (out.empty() ? "" : " | ") + s;
    }
    return out;
}

// One interpreter takes all the blocks, so a line begun in one block can end in a later one.
// Interpreter and sink are new on each call, so nothing left over from one case reaches the next.
// Input that triggers no command gives "".
std::string run(const std::vector<std::string>& blocks) {
    RecordingSink sink;
    AsciiInterpreter interpreter(sink);
    for (const auto& b : blocks) {
        interpreter.feed(b);
    }
    return join(sink.events);
}

struct LineCase {
    const char* input;
    const char* expected;
};

TEST(AsciiParserTest, GrammarHasNoConflicts) {
    EXPECT_EQ(impl::AsciiGrammarTables().conflicts(), 0);
}

TEST(AsciiParserTest, CommandsAndValues) {
    // A unit suffix keeps an integer whole when it multiplies (10k is i:10000) and gives a real
    // when it divides (5m is r:0.005). Arithmetic needs parentheses without blanks, and division
    // gives a real even when it comes out even: (6/3) is r:2. Integers saturate instead of
    // wrapping: in -(-9223372036854775807-1-1) the inner value stops at the smallest 64-bit
    // integer, and its negation stops at 9223372036854775807. "RATE 5*2" shows that a set already
    // complete is carried out before the rest of the line is found wrong.
    const LineCase cases[] = {
        {"DEMODS/0/RATE 10k\n", "set[DEMODS/0/RATE]=i:10000"},
        {"RATE 2.5k\n", "set[RATE]=r:2500"},
        {"RATE 5m\n", "set[RATE]=r:0.005"},
        {"RATE 3u\r\n", "set[RATE]=r:3e-06"},
        {"RATE 1G\n", "set[RATE]=i:1000000000"},
        {"RATE 10 k\n", "ERR"},
        {"RATE (2 + 3)\n", "ERR"},
        {"RATE (2+3)\n", "set[RATE]=i:5"},
        {"RATE -(2+3)\n", "set[RATE]=i:-5"},
        {"RATE (6/3)\n", "set[RATE]=r:2"},
        {"RATE (1/2)\n", "set[RATE]=r:0.5"},
        {"RATE 1/2\n", "ERR"},
        {"RATE (1.5-1)\n", "set[RATE]=r:0.5"},
        {"RATE --5\n", "ERR"},
        {"RATE +7\n", "set[RATE]=i:7"},
        {"RATE 0x10\n", "set[RATE]=i:16"},
        {"RATE 0b10000\n", "set[RATE]=i:16"},
        {"RATE .5\n", "set[RATE]=r:0.5"},
        {"RATE 1e3\n", "set[RATE]=r:1000"},
        {"X 5000000000\n", "set[X]=i:5000000000"},
        {"X 99999999999999999999\n", "set[X]=i:9223372036854775807"},
        {"X 9223372036854775807k\n", "set[X]=i:9223372036854775807"},
        {"X -(9223372036854775807-1-1)\n", "set[X]=i:-9223372036854775805"},
        {"X -(-9223372036854775807-1-1)\n", "set[X]=i:9223372036854775807"},
        {"RATE 5*2\n", "set[RATE]=i:5 | ERR"},
        {"RATE 1.\n", "set[RATE]=i:1 | ERR"},
        {"RATE 5 6\n", "set[RATE 5]=i:6"},
        {"a b c 1\n", "set[a b c]=i:1"},
        {"X \"a\"b\"\n", "set[X]=t:a\"b"},
        {"X \"a;b\"\n", "set[X]=t:a;b"},
        {"42\n", "set[]=i:42"},
        {"\"txt\"\n", "set[]=t:txt"},
        {"m\n", "ERR"},
        {"ms\n", "ERR"},
        {"x_y ?\n", "ERR"},
        {"demods/0/rate ?\n", "get[demods/0/rate]"},
        {"a/b c ?\n", "get[a/b c]"},
        {"?\n", "get[]"},
        {" ?\n", "get[]"},
        {"   \n", "ERR"},
        {" ls\n", "ERR"},
        {"\n", ""},
        {"\r\n\r\n", ""},
        {"/ ?\n", "get[/]"},
        {"../x ?\n", "get[../x]"},
        {"../.. ?\n", "get[../..]"},
        {"DEMODS/ ?\n", "get[DEMODS/]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run({c.input}), c.expected) << "input: " << c.input;
    }
}

TEST(AsciiParserTest, KeywordCommands) {
    // "cd" needs a blank after it, even with no path, while "ls", "tr", "subs" and "unsubs" may
    // stand alone. Keywords are lower case only, and a longer word such as "lsx" is an ordinary
    // name. A comment swallows its own newline, so the "ls" below it still belongs to the same
    // line and fails with it; commands work again from the line after that.
    const LineCase cases[] = {
        {"cd\n", "ERR"},
        {"cd \n", "cd[]"},
        {"cd /\n", "cd[/]"},
        {"sel /dev*\n", "cd[/dev*]"},
        {"cd ?\n", "pwd"},
        {"pwd\n", "pwd"},
        {"ls\n", "ls[]"},
        {"ls DEMODS/\n", "ls[DEMODS/]"},
        {"ls ?\n", "ls[] | ERR"},
        {"ls;pwd\n", "ls[] | pwd"},
        {"tr\n", "tr[]"},
        {"tr /QX\n", "tr[/QX]"},
        {"subs /dev1/demods/0\n", "subs[/dev1/demods/0]"},
        {"subs\n", "subs[]"},
        {"unsubs *\n", "unsubs[*]"},
        {"unsubs\n", "unsubs[]"},
        {"proto bin\n", "proto[bin,1]"},
        {"proto ascii 0\n", "proto[ascii,0]"},
        {"proto ascii 4294967296\n", "proto[ascii,0]"},
        {"proto bin 7\n", "proto[bin,1]"},
        {"update\n", "update"},
        {"help\n", "help"},
        {"help me\n", "help | ERR"},
        {"exit\n", "exit"},
        {"LS\n", "ERR"},
        {"lsx ?\n", "get[lsx]"},
        {"select ?\n", "get[select]"},
        {"cd 0abc\n", "cd[0] | ERR"},
        {"cd 0/abc\n", "cd[0/abc]"},
        {"# comment\nls\n", "ERR"},
        {"# comment\nls\npwd\n", "ERR | pwd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run({c.input}), c.expected) << "input: " << c.input;
    }
}

TEST(AsciiParserTest, ErrorsRecoverAtTheNextLine) {
    EXPECT_EQ(run({"foo bar baz\nls\n"}), "ERR | ls[]");
    // Each broken line reports one error, however many parentheses are left open, and leaves
    // nothing behind that would disturb the next.
    EXPECT_EQ(run({"((((\n((((\n?\n"}), "ERR | ERR | get[]");
    EXPECT_EQ(run({"cd\ncd\n"}), "ERR | ERR");
    // Recovery also stops at ";", so the "pwd" on the same physical line is carried out.
    EXPECT_EQ(run({"RATE 1 2 3 ;pwd\n"}), "ERR | pwd");  // "3" before a blank is a path
}

TEST(AsciiParserTest, LinesSplitAcrossBlocksAreParsedWhole) {
    // A number that touches the end of a block may go on in the next, so it must be held back;
    // otherwise this would set 1 instead of 10.
    EXPECT_EQ(run({"RATE 1", "0\r\n"}), "set[RATE]=i:10");
    EXPECT_EQ(run({"ls DE", "MODS\n"}), "ls[DEMODS]");
    EXPECT_EQ(run({"X \"a", "b\"", "\n"}), "set[X]=t:ab");
    EXPECT_EQ(run({"ls\r", "\n", "pwd\n"}), "ls[] | pwd");
    // A carriage return does not end a comment. Only the newline in the second block does, and
    // "ls" then fails as it does in an unsplit comment.
    EXPECT_EQ(run({"# c\r", "\nls\n"}), "ERR");

    // One character at a time.
    const std::string line = "DEMODS/0/RATE (2+3)k\r\nls;help me\n";
    std::vector<std::string> chars;
    for (char c : line) {
        // Builds a string of one character, so every token longer than that is split across
        // blocks.
        chars.emplace_back(1, c);
    }
    // A unit belongs to a number literal, not to a parenthesis: the set is carried out with 5, and
    // the "k" left over is the error.
    EXPECT_EQ(run(chars), "set[DEMODS/0/RATE]=i:5 | ERR | ls[] | help | ERR");
    EXPECT_EQ(run({"RATE 5"}), "");  // no line end yet: nothing happens
}

// A session asked to end carries out nothing more of what its client sent, not even the rest
// of the line or block it is working through. The sink is asked once before each request (the
// session counts these looks to decide when to look at its socket).
TEST(AsciiParserTest, AnEndedSinkGetsNoFurtherRequest) {
    // Ends itself once it has recorded endAfter events, and counts how often it is asked. With
    // endAfter 1, the first look sees no events and lets "get[a]" through; the second sees one and
    // stops the rest.
    struct EndingSink : RecordingSink {
        std::size_t endAfter = 0;
        int looks = 0;
        bool ended() override {
            ++looks;
            return events.size() >= endAfter;
        }
    };
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        std::size_t endAfter;
        const char* expected;
        // One look for each request carried out, plus the one that was answered with true. Two
        // requests and a stop make 3; blank lines are not requests and add none.
        int looks;
    };
    const Case cases[] = {
        {"lines of one block", {"a ?\nb ?\nc ?\n"}, 1, "get[a]", 2},
        {"commands of one line", {"a ?;b ?;tr /\n"}, 2, "get[a] | get[b]", 3},
        {"later blocks", {"a ?\nb ?\nls c", "\nd ?\n"}, 1, "get[a]", 2},
        {"a syntax error is a request", {"a ?\n)(\nb ?\n"}, 2, "get[a] | ERR", 3},
        {"a line too long is a request", {std::string(20000, 'x') + "\nls\n"}, 0, "", 1},
        {"ended before the first", {"a ?\n"}, 0, "", 1},
        {"never ended: one look per request",
         {"a ?;b ?\n\n\nc", " ?\n"},
         99,
         "get[a] | get[b] | get[c]",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndingSink sink;
        // Must be set before the first feed, as the default of 0 means ended from the start.
        sink.endAfter = c.endAfter;
        AsciiInterpreter interpreter(sink);
        for (const auto& block : c.blocks) {
            interpreter.feed(block);
        }
        EXPECT_EQ(join(sink.events), c.expected);
        EXPECT_EQ(sink.looks, c.looks);
    }
}

TEST(AsciiParserTest, PathsThatDoNotFitAreSyntaxErrors) {
    const std::string name1000(1000, 'a');
    const std::string name30(30, 'b');
    // A single name is cut to 1023 characters.
    const std::string name2000(2000, 'c');
    EXPECT_EQ(run({name2000 + " ?\n"}), "get[" + std::string(1023, 'c') + "]");
    // Composed paths and path lists are never cut.
    EXPECT_EQ(run({name1000 + "/" + name30 + " ?\n"}), "ERR");
    EXPECT_EQ(run({name1000 + " " + name30 + " ?\n"}), "ERR");
    EXPECT_EQ(run({"ls " + name1000 + "/" + name30 + "\npwd\n"}), "ERR | pwd");
    // 1000 + 1 + 22 = 1023 characters, exactly the limit. The paths above come to 1000 + 1 + 30 =
    // 1031 and are refused, whether joined by a slash or a blank.
    const std::string fits = std::string(1000, 'a') + "/" + std::string(22, 'b');
    EXPECT_EQ(run({fits + " ?\n"}), "get[" + fits + "]");
}

TEST(AsciiParserTest, HostileInputStaysBounded) {
    // Nesting beyond the stack limit drops the line silently; the next line works.
    EXPECT_EQ(run({"X " + std::string(12000, '(') + "\n?\n"}), "get[]");
    // A line without end beyond the limit is dropped up to the next newline, with one error.
    std::vector<std::string> blocks(40, std::string(1000, 'a'));
    // The "x" still belongs to the 40000 characters before it, so it is dropped with them; the "?"
    // after the newline is the first thing read again.
    blocks.push_back("x\n?\n");
    EXPECT_EQ(run(blocks), "ERR | get[]");
    EXPECT_EQ(run({std::string(70000, ' ') + "\nls\n"}), "ERR | ls[]");
    // The limit also holds inside an open quoted text. The closing quote arrives after the line
    // was given up and is skipped along with the rest of it.
    EXPECT_EQ(run({"\"" + std::string(20000, 'q'), "\"\nls\n"}), "ERR | ls[]");
}

TEST(AsciiScannerTest, LongestMatchAndRuleOrder) {
    struct ScanCase {
        const char* input;
        AsciiTokenKind kind;
        std::size_t length;
    };
    // Each input has a character after the token, so its end can be decided without more input.
    // "cd" fits both the keyword and a name at equal length, and the keyword wins; "cdx" is longer
    // as a name. Where a longer form breaks off, the scanner falls back to the last complete one:
    // "0xg" gives "0" and "1.5e" gives "1.5". A run of separators such as ";\r\n;" is a single
    // line end of length 4.
    const ScanCase cases[] = {
        {"cd ", AsciiTokenKind::Cd, 2},           {"sel ", AsciiTokenKind::Cd, 3},
        {"cdx ", AsciiTokenKind::Name, 3},        {"m ", AsciiTokenKind::UnitMilli, 1},
        {"ms ", AsciiTokenKind::Name, 2},         {"0abc ", AsciiTokenKind::Integer, 1},
        {"0x1F ", AsciiTokenKind::Integer, 4},    {"0xg ", AsciiTokenKind::Integer, 1},
        {"1. ", AsciiTokenKind::Integer, 1},      {"1.5e ", AsciiTokenKind::Real, 3},
        {"1e-3 ", AsciiTokenKind::Real, 4},       {"* ", AsciiTokenKind::Name, 1},
        {"\t \t; ", AsciiTokenKind::Blank, 3},    {";\r\n; ", AsciiTokenKind::LineEnd, 4},
        {"#a\rb\nc", AsciiTokenKind::Comment, 5},
    };
    for (const auto& c : cases) {
        AsciiToken token;
        const AsciiScanMatch m = AsciiScanToken(c.input, false, token);
        // Stops here on a mismatch, because kind and length are only worth comparing once a token
        // was found.
        ASSERT_EQ(m.result, AsciiScanResult::Token) << c.input;
        EXPECT_EQ(token.kind, c.kind) << c.input;
        EXPECT_EQ(m.length, c.length) << c.input;
    }
    AsciiToken token;
    EXPECT_EQ(AsciiScanToken("_x", false, token).result, AsciiScanResult::Skipped);
    // The second argument says whether the input is complete. With false, "abc" could still grow
    // into a longer name; with true, it is taken as it stands.
    EXPECT_EQ(AsciiScanToken("abc", false, token).result, AsciiScanResult::NeedMore);
    EXPECT_EQ(AsciiScanToken("abc", true, token).result, AsciiScanResult::Token);
    // Even a closing quote does not settle the token, since a text may contain quotes ("a"b" is
    // the text a"b) and a later quote would extend it.
    EXPECT_EQ(AsciiScanToken("\"ab\"", false, token).result, AsciiScanResult::NeedMore);
    // Without a digit after it, "0x" is only the integer 0, and the "x" is left for the next
    // token.
    EXPECT_EQ(AsciiScanToken("0x", true, token).length, 1u);
    // All 2 + 18 characters are consumed although 18 hex digits make 72 bits; the value saturates
    // instead of losing its upper bits.
    EXPECT_EQ(AsciiScanToken("0xFFFFFFFFFFFFFFFFFF", true, token).length, 20u);
    EXPECT_EQ(token.integer, INT64_MAX);
    EXPECT_EQ(AsciiScanToken("0b101 ", true, token).length, 5u);
    EXPECT_EQ(token.integer, 5);
}

}  // namespace
}  // namespace trlab
