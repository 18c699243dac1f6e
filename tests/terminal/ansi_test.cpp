#include "terminal/ansi.hpp"

#include <gtest/gtest.h>

#include <random>

namespace qv {
namespace {

std::string spans_json(const std::vector<StyledSpan>& spans) {
    OrderedJson a = OrderedJson::array();
    for (const auto& s : spans) a.push_back(to_json(s));
    return dump_json(a);
}

struct AnsiCase {
    const char* name;
    std::string input;
    std::string text;
    std::string spans;  // JSON of the span list
};

// Each case starts from a plain style.
TEST(ParseAnsi, CaseTable) {
    const std::vector<AnsiCase> cases = {
        {"plain", "hello", "hello", "[]"},
        {"red then reset", "\x1b[31mred\x1b[0m done", "red done",
         R"([{"text":"red","fg":1},{"text":" done"}])"},
        {"only sequences", "\x1b[1m\x1b[0m", "", "[]"},
        {"change and undo without text", "\x1b[31mX\x1b[32m\x1b[31mY", "XY",
         R"([{"text":"X","fg":1},{"text":"Y","fg":1}])"},
        {"same style does not split", "\x1b[31mX\x1b[31mY", "XY", R"([{"text":"XY","fg":1}])"},
        {"256 cube", "\x1b[38;5;196mA", "A", R"([{"text":"A","fg_rgb":[255,0,0]}])"},
        {"256 low index", "\x1b[38;5;9mA", "A", R"([{"text":"A","fg":9}])"},
        {"256 grey background", "\x1b[48;5;244mA", "A", R"([{"text":"A","bg_rgb":[128,128,128]}])"},
        {"256 low 8 bits", "\x1b[38;5;300mA", "A", R"([{"text":"A","fg_rgb":[0,215,215]}])"},
        {"rgb clamped", "\x1b[38;2;300;0;10mA", "A", R"([{"text":"A","fg_rgb":[255,0,10]}])"},
        {"rgb too short", "\x1b[38;2;1;2mA", "A", "[]"},
        {"rgb too short after a code", "\x1b[1;38;2;1;2mA", "A", R"([{"text":"A","bold":true}])"},
        {"index missing skips the rest", "\x1b[1;38;5mA", "A", R"([{"text":"A","bold":true}])"},
        {"38 alone then a code", "\x1b[38;1mA", "A", R"([{"text":"A","bold":true}])"},
        {"empty parameters reset", "\x1b[1mB\x1b[mA", "BA",
         R"([{"text":"B","bold":true},{"text":"A"}])"},
        {"22 clears bold and dim", "\x1b[1;2mx\x1b[22my", "xy",
         R"([{"text":"x","bold":true,"dim":true},{"text":"y"}])"},
        {"bright and background", "\x1b[97;104mz", "z", R"([{"text":"z","fg":15,"bg":12}])"},
        {"39 and 49 clear rgb too", "\x1b[38;2;1;2;3;48;5;20ma\x1b[39;49mb", "ab",
         R"([{"text":"a","fg_rgb":[1,2,3],"bg_rgb":[0,0,215]},{"text":"b"}])"},
        {"palette replaces rgb", "\x1b[38;2;1;2;3m\x1b[32mq", "q", R"([{"text":"q","fg":2}])"},
        {"all attributes", "\x1b[3;4;7mi\x1b[23;24;27mj", "ij",
         R"([{"text":"i","italic":true,"underline":true,"reverse":true},{"text":"j"}])"},
        {"ignored codes", "\x1b[5;9;53mk", "k", "[]"},
        {"erase and cursor", "\x1b[2J\x1b[Hafter", "after", "[]"},
        {"private mode", "\x1b[?25lx\x1b[?25h", "x", "[]"},
        {"osc with bel", "\x1b]0;title\x07text", "text", "[]"},
        {"osc with st", "\x1b]0;title\x1b\\text", "text", "[]"},
        {"osc ended by esc x", "\x1b]0;title\x1bxtext", "xtext", "[]"},
        {"osc ended by a new sequence", "\x1b]0;t\x1b\x1b[31mr", "r", R"([{"text":"r","fg":1}])"},
        {"osc to the end", "a\x1b]0;never ends", "a", "[]"},
        {"charset", "\x1b(Btext", "text", "[]"},
        {"charset with multibyte", "\x1b)\xc3\xa9x", "x", "[]"},
        {"two-character escapes",
         "\x1b"
         "7a\x1b"
         "8b\x1b=c\x1bMd\x1b"
         "ce",
         "abcde", "[]"},
        {"partial csi at end", "line\x1b[3", "line", "[]"},
        {"lone esc at end", "line\x1b", "line", "[]"},
        {"controls stay", "a\rb\x08\x07", "a\rb\x08\x07", "[]"},
        {"utf-8 kept", "\x1b[1m\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9",
         R"([{"text":"été","bold":true}])"},
    };
    for (const auto& c : cases) {
        AnsiStyle style;
        AnsiText got = parse_ansi(c.input, style);
        EXPECT_EQ(got.text, c.text) << c.name;
        EXPECT_EQ(spans_json(got.spans), c.spans) << c.name;
        if (!got.spans.empty()) {
            std::string joined;
            for (const auto& s : got.spans) {
                EXPECT_FALSE(s.text.empty()) << c.name;
                joined += s.text;
            }
            EXPECT_EQ(joined, got.text) << c.name;
        }
    }
}

// Random input made mostly of escape-sequence material: every result keeps the invariants.
TEST(ParseAnsi, RandomInputKeepsTheInvariants) {
    const std::string alphabet =
        std::string("\x1b\x1b\x1b[[]];;;0123456789mmmJH?\x07\\(x ") + "\xc3\xa9\xe2\x82\xac\xff";
    std::mt19937 rng(12345);
    AnsiStyle style;
    for (int round = 0; round < 20000; ++round) {
        std::string input(rng() % 40, ' ');
        for (auto& c : input) c = alphabet[rng() % alphabet.size()];
        AnsiText got = parse_ansi(input, style);
        ASSERT_EQ(got.text.find('\x1b'), std::string::npos) << input;
        ASSERT_LE(got.text.size(), input.size());
        if (got.spans.empty()) continue;
        std::string joined;
        for (const auto& s : got.spans) {
            ASSERT_FALSE(s.text.empty());
            joined += s.text;
        }
        ASSERT_EQ(joined, got.text) << input;
    }
}

TEST(ParseAnsi, StyleCarriesAcrossCalls) {
    AnsiStyle style;
    AnsiText first = parse_ansi("\x1b[1;31mred", style);
    EXPECT_EQ(spans_json(first.spans), R"([{"text":"red","fg":1,"bold":true}])");
    EXPECT_EQ(style.fg, 1);
    EXPECT_TRUE(style.bold);

    // No ESC but a styled incoming state: one span with all of it, state unchanged.
    AnsiText second = parse_ansi("still", style);
    EXPECT_EQ(second.text, "still");
    EXPECT_EQ(spans_json(second.spans), R"([{"text":"still","fg":1,"bold":true}])");

    AnsiText third = parse_ansi("x\x1b[0m done", style);
    EXPECT_EQ(spans_json(third.spans), R"([{"text":"x","fg":1,"bold":true},{"text":" done"}])");
    EXPECT_TRUE(style.plain());

    // A plain text and a plain state take the fast path and leave the state alone.
    AnsiText fourth = parse_ansi("plain", style);
    EXPECT_EQ(fourth.text, "plain");
    EXPECT_TRUE(fourth.spans.empty());
    EXPECT_TRUE(style.plain());
}

TEST(ParseAnsi, SequenceCutBetweenCallsIsNotJoined) {
    AnsiStyle style;
    EXPECT_EQ(parse_ansi("a\x1b[3", style).text, "a");
    AnsiText rest = parse_ansi("1mb", style);
    EXPECT_EQ(rest.text, "1mb");
    EXPECT_TRUE(rest.spans.empty());
    EXPECT_TRUE(style.plain());
}

TEST(ParseAnsi, SgrParams) {
    struct Case {
        std::string text;
        std::vector<uint16_t> values;
    };
    const std::vector<Case> cases = {
        {"1;;3", {1, 0, 3}},
        {"38;5;208", {38, 5, 208}},
        {"?25", {0}},
        {"", {0}},
        {"1;", {1, 0}},
        {"+7", {7}},
        {"+", {0}},
        {"-1", {0}},
        {"65535;65536", {65535, 0}},
        {"4:3", {0}},
        {"007", {7}},
        {"99999999999999999999", {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_sgr_params(c.text), c.values) << c.text;
}

TEST(SpanJson, KeysInOrderAndOnlyWhenSet) {
    StyledSpan a{"g", {}};
    a.style.fg = 2;
    EXPECT_EQ(dump_json(to_json(a)), R"({"text":"g","fg":2})");

    StyledSpan b{"u", {}};
    b.style.fg_rgb = Rgb{1, 2, 3};
    b.style.underline = true;
    EXPECT_EQ(dump_json(to_json(b)), R"({"text":"u","fg_rgb":[1,2,3],"underline":true})");

    StyledSpan all{"t", {}};
    all.style = AnsiStyle{3, 4, Rgb{5, 6, 7}, Rgb{8, 9, 10}, true, true, true, true, true};
    EXPECT_EQ(dump_json(to_json(all)),
              R"({"text":"t","fg":3,"bg":4,"fg_rgb":[5,6,7],"bg_rgb":[8,9,10],"bold":true,)"
              R"("dim":true,"italic":true,"underline":true,"reverse":true})");
}

TEST(PlainOutputLines, NewestFirstWithinLimit) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(plain_output_lines("", 40), Lines{});
    EXPECT_EQ(plain_output_lines("a\r\nb\n", 40), (Lines{"b", "a"}));
    EXPECT_EQ(plain_output_lines("a\nb", 40), (Lines{"b", "a"}));
    EXPECT_EQ(plain_output_lines("\n", 40), (Lines{""}));
    EXPECT_EQ(plain_output_lines("a\n\n\x1b[31mc\x1b[0m\r", 40), (Lines{"c\r", "", "a"}));
    EXPECT_EQ(plain_output_lines("1\n2\n3\n4\n", 2), (Lines{"4", "3"}));
    EXPECT_EQ(plain_output_lines("x\n", 0), Lines{});
    // Each line starts from a fresh style: an unclosed colour does not leak.
    EXPECT_EQ(plain_output_lines("\x1b[31mred\nplain\n", 5), (Lines{"plain", "red"}));
}

}  // namespace
}  // namespace qv
