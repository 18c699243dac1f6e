#pragma once
// The one strict JSON reading layer and the two writing orders.
//
// Json        keys in ascending byte order (value trees: config.json, snapshots).
// OrderedJson keys in insertion order (records written in declaration order).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class DuplicateKeys {
    KeepLast,  // a repeated key keeps its last value (configuration readers)
    Refuse,    // a repeated key refuses the text (diagnostics store readers)
};

struct JsonReadOptions {
    DuplicateKeys duplicates = DuplicateKeys::KeepLast;
    // With Refuse: objects held under one of these keys keep the last value instead.
    std::vector<std::string> keep_last_inside;
    // Levels of nested arrays and objects allowed; one more refuses the text.
    size_t max_depth = 128;
    // A UTF-8 byte-order mark refuses the text (the parser would otherwise skip it).
    bool refuse_bom = true;
};

// Exactly one JSON value, surrounded by nothing but space, tab, CR and LF. Comments,
// trailing commas, invalid UTF-8, a NUL byte anywhere and trailing data refuse the text. The error
// is the reader's own text.
Result<Json> parse_json(std::string_view text, const JsonReadOptions& options = {});
Result<OrderedJson> parse_ordered_json(std::string_view text, const JsonReadOptions& options = {});

// Compact text (no whitespace); invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);
// Compact text that refuses a string holding invalid UTF-8 instead of replacing it: for
// records whose every byte must survive (a path written into a file another program reads).
Result<std::string> dump_json_exact(const OrderedJson& value);
// Indented text, for files people read.
std::string dump_json_pretty(const Json& value, int indent = 2);

// A 32-bit float in its shortest round-trip form ("1.15", not "1.149999976158142").
std::string format_f32(float value);
// The double that nlohmann writes as format_f32(value): put 32-bit floats into value trees with it.
double f32_json_number(float value);

// An optional as its value, or null when it holds none.
template <class J = OrderedJson, class T>
J optional_value(const std::optional<T>& value) {
    return value ? J(*value) : J(nullptr);
}

// SHA-256 (lower-case hex) of the value's compact text with keys in byte order: the form that
// digests and signatures over JSON values are taken of.
std::string sha256_hex_of_json(const Json& value);

// A list of records, each written by its own to_json.
template <class T>
OrderedJson to_json(const std::vector<T>& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

// Quoted JSON string text.
std::string json_quote(std::string_view text);

// The JSON kind of a value as a word, for refusal texts.
const char* json_kind(const Json& value);
const char* json_kind(const OrderedJson& value);

}  // namespace qv
