#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingReplacesEachMaximalBadPiece) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + kReplacement + "b"},
        // A truncated three-byte character is one piece; the byte after it is read again.
        {"\xE2\x82"
         "A",
         kReplacement + "A"},
        {"\xE2\x82", kReplacement},
        // Overlong and surrogate forms: every byte is its own piece.
        {"\xC0\xAF", kReplacement + kReplacement},
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
        {"\x80", kReplacement},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_EQ(utf8_sequence("\xE2\x82\xAC", 0), 3u);
    EXPECT_EQ(utf8_sequence("\xE2\x82", 0), 0u);
}

TEST(Utf8, UnicodeWhiteSpace) {
    using Fields = std::vector<std::string_view>;
    EXPECT_EQ(split_unicode_whitespace("  a\tb\r\n c  "), (Fields{"a", "b", "c"}));
    EXPECT_EQ(split_unicode_whitespace("a\xC2\xA0"
                                       "b\xE2\x80\x83"
                                       "c\xE3\x80\x80"
                                       "d\v\fe"),
              (Fields{"a", "b", "c", "d", "e"}));
    // U+00E9 and U+2060 (word joiner) are not white space.
    EXPECT_EQ(split_unicode_whitespace("\xC3\xA9\xE2\x81\xA0x"), (Fields{"\xC3\xA9\xE2\x81\xA0x"}));
    EXPECT_TRUE(split_unicode_whitespace(" \xE2\x80\xA8 ").empty());
    EXPECT_EQ(trim_unicode_whitespace("\xC2\x85 id \xE2\x80\xAF\n"), "id");
    EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
    EXPECT_EQ(trim_unicode_whitespace(" \t "), "");
}

}  // namespace
}  // namespace qv
