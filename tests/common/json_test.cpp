#include "common/json.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"

namespace qv {
namespace {

std::string nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(StrictJson, RefusesWhatTheReaderMustNotAccept) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case refused[] = {
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"comment", "{} // note"},
        {"block comment", "/* c */ {}"},
        {"trailing comma in object", "{\"a\":1,}"},
        {"trailing comma in array", "[1,2,]"},
        {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}"},
        {"trailing data", "{} {}"},
        {"trailing garbage", "{}x"},
        {"empty text", ""},
        {"nesting past 128", nested(129)},
        {"NUL after the value", std::string("{}\0{\"a\":1}", 10)},
        {"NUL before the value", std::string(" \0{}", 4)},
        {"NUL inside a string", std::string("{\"a\":\"x\0y\"}", 11)},
        {"NUL alone", std::string(1, '\0')},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(parse_json(c.text).ok()) << c.name;
        EXPECT_FALSE(parse_ordered_json(c.text).ok()) << c.name;
    }
    EXPECT_TRUE(parse_json(nested(128)).ok());
    EXPECT_TRUE(parse_json(" \t\r\n{}\r\n ").ok());
}

TEST(StrictJson, DuplicateKeysFollowTheReadersRule) {
    auto keep = parse_json(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
    ASSERT_TRUE(keep.ok()) << keep.error();
    EXPECT_EQ((*keep)["a"], 3);
    EXPECT_EQ((*keep)["b"]["c"], 2);

    JsonReadOptions strict;
    strict.duplicates = DuplicateKeys::Refuse;
    EXPECT_FALSE(parse_json(R"({"a":1,"a":2})", strict).ok());
    EXPECT_FALSE(parse_json(R"({"x":{"a":1,"a":2}})", strict).ok());

    strict.keep_last_inside = {"facts"};
    auto facts = parse_ordered_json(R"({"facts":{"n":1,"n":2},"m":0})", strict);
    ASSERT_TRUE(facts.ok()) << facts.error();
    EXPECT_EQ((*facts)["facts"]["n"], 2);
    EXPECT_FALSE(parse_ordered_json(R"({"facts":{},"facts":{}})", strict).ok());
}

TEST(JsonWriting, TwoKeyOrdersAndCompactText) {
    auto sorted = parse_json(R"({"b":1,"_x":2,"a":[3,{"z":1,"y":2}]})");
    ASSERT_TRUE(sorted.ok());
    EXPECT_EQ(dump_json(*sorted), R"({"_x":2,"a":[3,{"y":2,"z":1}],"b":1})");
    auto ordered = parse_ordered_json(R"({"b":1,"_x":2,"a":1.5})");
    ASSERT_TRUE(ordered.ok());
    EXPECT_EQ(dump_json(*ordered), R"({"b":1,"_x":2,"a":1.5})");
    // Capital letters sort before lower case in byte order.
    EXPECT_EQ(dump_json(Json{{"name", 1}, {"Name", 2}}), R"({"Name":2,"name":1})");
}

TEST(JsonWriting, Float32InShortestForm) {
    EXPECT_EQ(format_f32(1.15f), "1.15");
    EXPECT_EQ(format_f32(static_cast<float>(1.149999976158142)), "1.15");
    EXPECT_EQ(format_f32(1.0f), "1");
    EXPECT_EQ(dump_json(Json(f32_json_number(1.15f))), "1.15");
    EXPECT_EQ(dump_json(Json(f32_json_number(0.1f))), "0.1");
}

// Digests over JSON values hash one exact text: keys in byte order, no white space, only the
// quotation mark, the backslash and controls escaped (short forms where JSON has them, else
// lower-case \u00xx), everything else as its UTF-8 bytes.
TEST(JsonWriting, DigestTextForm) {
    Json value = {{"b", {1, -2, "a/\u00e9\x7f"}}, {"a", "\"\\\b\f\n\r\t\x01\x1f"}, {"B", true}};
    EXPECT_EQ(sha256_hex_of_json(value),
              sha256_hex("{\"B\":true,\"a\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\","
                         "\"b\":[1,-2,\"a/\u00e9\x7f\"]}"));
}

}  // namespace
}  // namespace qv
