#include "terminal/terminal_output.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qv {
namespace {

std::string text_of(ByteView b) {
    return std::string(b.begin(), b.end());
}

std::string ring_text(const OutputRing& ring, uint64_t from) {
    Bytes out;
    ring.copy_from(from, out);
    return std::string(out.begin(), out.end());
}

TEST(CursorPositionReport, Forms) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\x1b[24;80R", true}, {"\x1b[R", true},         {"\x1b[;R", true},
        {"\x1b[12R", true},    {"\x1b[24;8x0R", false},  {"a", false},
        {"\x1b[", false},      {"\x1bR", false},         {"[24;80R", false},
        {"\x1b[24;80", false}, {"\x1b[24;80R\r", false}, {"", false},
    };
    for (const auto& [bytes, want] : cases) {
        EXPECT_EQ(is_cursor_position_report(as_bytes(bytes)), want) << text_of(as_bytes(bytes));
    }
}

TEST(OutputRing, OffsetsAcrossWrapAndClear) {
    OutputRing ring;
    EXPECT_EQ(ring.start(), 0u);
    EXPECT_EQ(ring.end(), 0u);

    // 300000 bytes in reads of 8192: the last 262144 stay.
    std::string all;
    for (size_t i = 0; all.size() < 300000; ++i) {
        std::string piece(std::min<size_t>(8192, 300000 - all.size()), 'a' + i % 26);
        all += piece;
        ring.append(as_bytes(piece));
    }
    EXPECT_EQ(ring.end(), 300000u);
    EXPECT_EQ(ring.start(), 37856u);
    EXPECT_EQ(ring.size(), kRingCapacity);
    EXPECT_EQ(ring_text(ring, ring.start()), all.substr(37856));
    EXPECT_EQ(ring_text(ring, 299990), all.substr(299990));
    EXPECT_EQ(ring_text(ring, 300000), "");

    ring.clear();
    EXPECT_EQ(ring.start(), 300000u);
    EXPECT_EQ(ring.end(), 300000u);
    ring.append(as_bytes("after"));
    EXPECT_EQ(ring.start(), 300000u);
    EXPECT_EQ(ring_text(ring, 300002), "ter");
}

TEST(OutputRing, MatchesAReferenceUnderRandomAppends) {
    // A small ring shows every wrap position quickly.
    std::mt19937 rng(7);
    OutputRing ring(97);
    std::string reference;
    uint64_t total = 0;
    for (int round = 0; round < 2000; ++round) {
        if (rng() % 50 == 0) {
            ring.clear();
            reference.clear();
        }
        std::string piece(rng() % 150, '\0');
        for (auto& c : piece) c = static_cast<char>('0' + rng() % 75);
        ring.append(as_bytes(piece));
        total += piece.size();
        reference += piece;
        if (reference.size() > 97) reference.erase(0, reference.size() - 97);
        ASSERT_EQ(ring.end(), total);
        ASSERT_EQ(ring.size(), reference.size());
        const uint64_t from = ring.start() + rng() % (ring.size() + 1);
        ASSERT_EQ(ring_text(ring, from), reference.substr(from - ring.start())) << round;
    }
}

// Feeds `reads` one by one and gathers what the reader would do.
struct Fed {
    int replies = 0;
    std::string ring;
    int prompt_read = -1;  // index of the first read whose step saw the marker
};

Fed feed_all(const std::vector<std::string>& reads) {
    StreamScanner scanner;
    Fed fed;
    for (size_t i = 0; i < reads.size(); ++i) {
        ScanStep step = scanner.feed(as_bytes(reads[i]));
        fed.replies += step.answer_cursor_query ? 1 : 0;
        fed.ring += text_of(step.chunk);
        if (step.prompt_seen && fed.prompt_read < 0) fed.prompt_read = static_cast<int>(i);
    }
    return fed;
}

TEST(StreamScanner, CursorQueryAtTheStart) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        int replies;
        std::string ring;
    };
    const std::vector<Case> cases = {
        {"query in three reads", {"\x1b", "[6", "ntext"}, 1, "text"},
        {"query alone", {"\x1b[6n"}, 1, ""},
        {"plain start", {"abc"}, 0, "abc"},
        {"not a query", {"\x1b[6x"}, 0, "\x1b[6x"},
        {"short non-prefix",
         {"\x1b", "a"},
         0,
         "\x1b"
         "a"},
        {"second query is output", {"\x1b[6n", "a\x1b[6n"}, 1, "a\x1b[6n"},
        {"query not at start", {"a", "\x1b[6n"}, 0, "a\x1b[6n"},
        {"stream ends inside a query", {"\x1b", "["}, 0, ""},
        {"empty reads change nothing", {"", "\x1b[", "", "6nz"}, 1, "z"},
    };
    for (const auto& c : cases) {
        Fed fed = feed_all(c.reads);
        EXPECT_EQ(fed.replies, c.replies) << c.name;
        EXPECT_EQ(fed.ring, c.ring) << c.name;
    }
    StreamScanner scanner;
    (void)scanner.feed(as_bytes("\x1b["));
    EXPECT_TRUE(scanner.undecided());
    EXPECT_EQ(scanner.pending_size(), 2u);  // what an end of stream now discards
}

TEST(StreamScanner, PromptMarkerAcrossReads) {
    const std::string marker(kPromptMarker);
    // ESC ] 9 ; + 8 bytes in one read, the remaining 7 bytes in the next.
    Fed split = feed_all({"x" + marker.substr(0, 12), marker.substr(12)});
    EXPECT_EQ(split.prompt_read, 1);
    EXPECT_EQ(split.ring, "x" + marker);  // the marker stays in the output

    // One byte per read.
    std::vector<std::string> bytes;
    for (char c : "ab" + marker) bytes.emplace_back(1, c);
    EXPECT_EQ(feed_all(bytes).prompt_read, static_cast<int>(bytes.size()) - 1);

    // Anywhere inside one full read.
    for (size_t at : {size_t{0}, size_t{1}, size_t{4000}, size_t{8192 - 19}}) {
        std::string read(8192, 'q');
        read.replace(at, marker.size(), marker);
        EXPECT_EQ(feed_all({"start", read}).prompt_read, 1) << at;
    }

    // Almost a marker, and a marker missing its last byte, are not markers.
    EXPECT_EQ(feed_all({marker.substr(0, 18), "x", marker.substr(1)}).prompt_read, -1);
}

TEST(StreamScanner, EverySplitGivesTheSameResult) {
    const std::string marker(kPromptMarker);
    const std::string stream = std::string(kCursorQuery) + "ab" + marker + "cd" + marker;
    for (size_t a = 0; a <= stream.size(); ++a) {
        for (size_t b = a; b <= stream.size(); ++b) {
            Fed fed = feed_all({stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)});
            ASSERT_EQ(fed.replies, 1) << a << "," << b;
            ASSERT_EQ(fed.ring, stream.substr(4)) << a << "," << b;
            // The first marker ends at offset 25: the read holding that byte sees it.
            const int expected = 25 <= a ? 0 : 25 <= b ? 1 : 2;
            ASSERT_EQ(fed.prompt_read, expected) << a << "," << b;
        }
    }
}

}  // namespace
}  // namespace qv
