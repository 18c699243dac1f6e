// The line decoder of action output (LF and CR rules, the 64 KiB cut, invalid UTF-8, colours
// carried from line to line), read in one piece and byte by byte; the batch and its flusher.

#include "services/action_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "support/processes.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> texts(const std::vector<LogLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

// The lines of `input`, pushed whole or one byte at a time, then the end of the stream.
std::vector<LogLine> decode(const std::string& input, bool bytewise, size_t max_line = 64) {
    OutputLineDecoder decoder("stdout", max_line);
    std::vector<LogLine> out;
    if (bytewise) {
        for (char c : input) decoder.push(std::string_view(&c, 1), out);
    } else {
        decoder.push(input, out);
    }
    decoder.finish(out);
    return out;
}

TEST(OutputLineDecoder, LineRulesTheSameWholeAndByteByByte) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    const std::string ten = "0123456789";
    const std::vector<Case> cases = {
        {"a\r\nb\n", {"a", "b"}},
        {"a\rb\n", {"a\rb"}},          // a CR inside the line stays
        {"a\r\r\n", {"a\r"}},          // only one CR before the LF goes
        {"x\nc", {"x", "c"}},          // a last line without LF
        {"x\nc\r", {"x", "c\r"}},      // ... keeps its CR
        {"\n\r\nz\n", {"", "", "z"}},  // empty lines are kept
        {"", {}},
        // A 20-byte limit: exactly 20 bytes before the LF stay one line, 21 are cut.
        {ten + ten + "\n", {ten + ten}},
        {ten + ten + "!\n", {ten + ten, "!"}},
        {ten + ten + ten + ten + ten, {ten + ten, ten + ten, ten}},
        // The cut never splits a character: "é" (2 bytes) at bytes 20-21 moves to the next piece.
        {std::string(19, 'a') + "\xC3\xA9" + "b\n",
         {std::string(19, 'a'),
          "\xC3\xA9"
          "b"}},
        // A 4-byte character straddling the limit.
        {std::string(18, 'a') + "\xF0\x9F\x98\x80" + "\n",
         {std::string(18, 'a'), "\xF0\x9F\x98\x80"}},
    };
    for (const auto& c : cases) {
        for (bool bytewise : {false, true}) {
            auto lines = decode(c.input, bytewise, 20);
            EXPECT_EQ(texts(lines), c.lines) << "input " << c.input << " bytewise " << bytewise;
            for (const auto& l : lines) {
                EXPECT_EQ(l.stream, "stdout");
                EXPECT_TRUE(is_valid_utf8(l.text));
                EXPECT_GT(l.ts, 0u);
            }
        }
    }
}

TEST(OutputLineDecoder, InvalidUtf8EndsTheCaptureForGood) {
    for (bool bytewise : {false, true}) {
        OutputLineDecoder decoder("stderr");
        std::vector<LogLine> out;
        std::string first = "ok\n";
        decoder.push(first, out);
        EXPECT_FALSE(decoder.discarding());
        std::string bad = "bad \xFF line\nlater\n";
        if (bytewise) {
            for (char c : bad) decoder.push(std::string_view(&c, 1), out);
        } else {
            decoder.push(bad, out);
        }
        EXPECT_TRUE(decoder.discarding());
        decoder.push("even later\n", out);
        decoder.finish(out);
        EXPECT_EQ(texts(out), std::vector<std::string>{"ok"});
    }
    // A character cut off by the end of the stream is invalid too.
    EXPECT_TRUE(decode("done\n\xC3", false).size() == 1);
    // Overlong forms and surrogates are refused.
    EXPECT_TRUE(decode("\xC0\xAF\n", false).empty());
    EXPECT_TRUE(decode("\xED\xA0\x80\n", false).empty());
}

TEST(OutputLineDecoder, TheDefaultCutIs64KiB) {
    std::string line(64 * 1024, 'x');
    auto whole = decode(line + "\n", false, kMaxOutputLineBytes);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].text.size(), 65536u);
    auto cut = decode(line + "yz\n", false, kMaxOutputLineBytes);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].text.size(), 65536u);
    EXPECT_EQ(cut[1].text, "yz");
}

TEST(OutputLineDecoder, AColourCarriesToTheNextLinesOfTheSameStream) {
    OutputLineDecoder out("stdout");
    OutputLineDecoder err("stderr");
    std::vector<LogLine> lines;
    out.push("\x1b[31mred\n", lines);
    err.push("plain\n", lines);
    out.push("still red\x1b[0m\nplain again\n", lines);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "red");
    ASSERT_EQ(lines[0].spans.size(), 1u);
    EXPECT_EQ(lines[0].spans[0].style.fg, 1);
    EXPECT_TRUE(lines[1].spans.empty());
    EXPECT_EQ(lines[1].stream, "stderr");
    ASSERT_EQ(lines[2].spans.size(), 1u);
    EXPECT_EQ(lines[2].spans[0].text, "still red");
    EXPECT_EQ(lines[2].spans[0].style.fg, 1);
    EXPECT_EQ(lines[3].text, "plain again");
    EXPECT_TRUE(lines[3].spans.empty());
}

TEST(LogBatchFlusher, SendsWhatCameInBatchesAndNothingWhenEmpty) {
    Runtime runtime;
    auto shell = std::make_shared<RecordingShell>();
    auto batch = std::make_shared<LogBatch>();
    TaskHandle flusher = spawn_handle(runtime, flush_log_batch(shell, "build", batch, 20ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(shell->events_named("service-log").empty()) << "an empty batch was sent";

    append_to_batch(*batch, {LogLine{"stdout", "one", {}, 1}, LogLine{"stderr", "two", {}, 2}});
    ASSERT_TRUE(shell->wait_for("service-log", 1, 2000));
    auto sent = shell->events_named("service-log");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(dump_json(sent[0].payload),
              R"({"service_id":"build","lines":[{"stream":"stdout","text":"one","ts":1},)"
              R"({"stream":"stderr","text":"two","ts":2}]})");
    EXPECT_TRUE(take_batch(*batch).empty());

    flusher.cancel();
    EXPECT_TRUE(flusher.join_blocking(std::chrono::steady_clock::now() + 2s));
    append_to_batch(*batch, {LogLine{"stdout", "late", {}, 3}});
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(shell->events_named("service-log").size(), 1u) << "sent after it was cancelled";
    EXPECT_EQ(take_batch(*batch).size(), 1u);
}

TEST(Utf8, IncompleteTailAndWhiteSpaceTrim) {
    EXPECT_EQ(utf8_incomplete_tail("abc"), 0u);
    EXPECT_EQ(utf8_incomplete_tail("ab\xC3"), 1u);
    EXPECT_EQ(utf8_incomplete_tail("ab\xC3\xA9"), 0u);
    EXPECT_EQ(utf8_incomplete_tail("ab\xE2\x82"), 2u);
    EXPECT_EQ(utf8_incomplete_tail("ab\xF0\x9F\x98"), 3u);
    EXPECT_EQ(trim_unicode_whitespace("  \t~/work \n"), "~/work");
    // No-break space and ideographic space are white space; "é" is not.
    EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0"
                                      "a b"
                                      "\xE3\x80\x80"),
              "a b");
    EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9"), "\xC3\xA9");
    EXPECT_EQ(trim_unicode_whitespace(" \xC2\xA0 "), "");
}

}  // namespace
}  // namespace qv
