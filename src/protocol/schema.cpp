#include "protocol/schema.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/crypto.hpp"

namespace qv {

namespace {

constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";

enum class Type { Null, Boolean, Object, Array, Number, Integer, String };
enum class Format { None, Uuid, DateTime };

using PatternCheck = bool (*)(std::string_view);

// Decimal text of a non-negative integer without leading zeros: ^(0|[1-9][0-9]*)$
bool is_decimal_text(std::string_view text) {
    if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The patterns the catalogue uses, each checked by hand: no regular-expression engine here
// could promise ECMA-262's meaning for an arbitrary pattern.
struct KnownPattern {
    std::string_view source;
    PatternCheck check;
};
constexpr KnownPattern kPatterns[] = {{"^(0|[1-9][0-9]*)$", is_decimal_text}};

}  // namespace

struct CompiledSchema::Program {
    struct Node {
        std::optional<bool> constant;  // a boolean schema
        std::optional<Type> type;
        std::optional<Json> const_value;
        std::vector<Json> enum_values;
        bool has_enum = false;
        std::optional<size_t> ref;
        // objects
        std::vector<std::pair<std::string, size_t>> properties;
        std::vector<std::string> required;
        std::optional<size_t> additional;
        std::optional<uint64_t> min_properties;
        std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
        // arrays
        std::optional<size_t> items;
        std::optional<uint64_t> min_items, max_items;
        // strings
        std::optional<uint64_t> min_length, max_length;
        PatternCheck pattern = nullptr;
        Format format = Format::None;
        // numbers
        std::optional<Json> minimum, maximum;
        // applicators
        std::vector<size_t> all_of, any_of, one_of;
        std::optional<size_t> not_schema, if_schema, then_schema;
    };
    std::vector<Node> nodes;  // nodes[0] is the document's root

    bool check(size_t index, const Json& value) const;
};

namespace {

using Node = CompiledSchema::Program::Node;

bool is_integral(const Json& v) {
    if (v.is_number_integer()) return true;  // signed and unsigned
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
}

bool has_type(const Json& v, Type t) {
    switch (t) {
        case Type::Null:
            return v.is_null();
        case Type::Boolean:
            return v.is_boolean();
        case Type::Object:
            return v.is_object();
        case Type::Array:
            return v.is_array();
        case Type::Number:
            return v.is_number();
        case Type::Integer:
            return is_integral(v);
        case Type::String:
            return v.is_string();
    }
    return false;
}

// Sign of a - b for two JSON numbers, exact for every integer nlohmann holds.
int compare_numbers(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        auto wide = [](const Json& v) -> __int128 {
            return v.is_number_unsigned() ? __int128(v.get<uint64_t>())
                                          : __int128(v.get<int64_t>());
        };
        __int128 x = wide(a), y = wide(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    auto wide = [](const Json& v) -> long double {
        if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
        if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
        return static_cast<long double>(v.get<double>());
    };
    long double x = wide(a), y = wide(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

uint64_t code_points(std::string_view s) {
    uint64_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool check_format(Format f, std::string_view s) {
    switch (f) {
        case Format::None:
            return true;
        case Format::Uuid:
            return is_hyphenated_uuid(s);
        case Format::DateTime:
            return is_rfc3339_date_time(s);
    }
    return false;
}

}  // namespace

bool CompiledSchema::Program::check(size_t index, const Json& v) const {
    const Node& s = nodes[index];
    if (s.constant) return *s.constant;
    if (s.type && !has_type(v, *s.type)) return false;
    // nlohmann compares numbers by value, so 1 equals 1.0 as the dialect asks.
    if (s.const_value && !(v == *s.const_value)) return false;
    if (s.has_enum) {
        bool found = false;
        for (const Json& e : s.enum_values)
            if (v == e) {
                found = true;
                break;
            }
        if (!found) return false;
    }
    if (s.ref && !check(*s.ref, v)) return false;

    if (v.is_object()) {
        for (const std::string& key : s.required)
            if (!v.contains(key)) return false;
        if (s.min_properties && v.size() < *s.min_properties) return false;
        for (const auto& [key, deps] : s.dependent_required) {
            if (!v.contains(key)) continue;
            for (const std::string& d : deps)
                if (!v.contains(d)) return false;
        }
        for (const auto& [key, child] : v.items()) {
            bool declared = false;
            for (const auto& [name, node] : s.properties) {
                if (name != key) continue;
                declared = true;
                if (!check(node, child)) return false;
                break;
            }
            if (!declared && s.additional && !check(*s.additional, child)) return false;
        }
    } else if (v.is_array()) {
        if (s.min_items && v.size() < *s.min_items) return false;
        if (s.max_items && v.size() > *s.max_items) return false;
        if (s.items)
            for (const Json& e : v)
                if (!check(*s.items, e)) return false;
    } else if (v.is_string()) {
        const std::string& text = v.get_ref<const std::string&>();
        if (s.min_length || s.max_length) {
            uint64_t n = code_points(text);
            if (s.min_length && n < *s.min_length) return false;
            if (s.max_length && n > *s.max_length) return false;
        }
        if (s.pattern && !s.pattern(text)) return false;
        if (!check_format(s.format, text)) return false;
    } else if (v.is_number()) {
        if (s.minimum && compare_numbers(v, *s.minimum) < 0) return false;
        if (s.maximum && compare_numbers(v, *s.maximum) > 0) return false;
    }

    for (size_t n : s.all_of)
        if (!check(n, v)) return false;
    if (!s.any_of.empty()) {
        bool any = false;
        for (size_t n : s.any_of)
            if (check(n, v)) {
                any = true;
                break;
            }
        if (!any) return false;
    }
    if (!s.one_of.empty()) {
        int matched = 0;
        for (size_t n : s.one_of)
            if (check(n, v) && ++matched > 1) return false;
        if (matched != 1) return false;
    }
    if (s.not_schema && check(*s.not_schema, v)) return false;
    if (s.if_schema && s.then_schema && check(*s.if_schema, v) && !check(*s.then_schema, v))
        return false;
    return true;
}

bool CompiledSchema::valid(const Json& instance) const {
    return program_ && program_->check(0, instance);
}

namespace {

// Keywords that only annotate: accepted anywhere, never asserted (a default is never inserted).
bool is_annotation(std::string_view key) {
    return key == "description" || key == "title" || key == "default";
}

class Compiler {
  public:
    Compiler(const Json& root, std::vector<Node>& nodes) : root_(root), nodes_(nodes) {}

    Result<size_t> compile(const Json& schema, const std::string& where) {
        size_t index = nodes_.size();
        nodes_.emplace_back();
        if (schema.is_boolean()) {
            nodes_[index].constant = schema.get<bool>();
            return index;
        }
        if (!schema.is_object())
            return fail(fmt::format("{}: a schema must be an object or a boolean", where));
        for (const auto& [key, value] : schema.items()) {
            std::string at = where + "/" + key;
            Status st = keyword(index, key, value, at, &schema == &root_);
            if (!st) return fail(st.error());
        }
        if (schema.contains("then") && !schema.contains("if"))
            return fail(fmt::format("{}/then: \"then\" without \"if\"", where));
        return index;
    }

  private:
    Status keyword(size_t index, const std::string& key, const Json& value, const std::string& at,
                   bool at_root) {
        if (is_annotation(key)) return {};
        if (key == "$schema") {
            if (!at_root || value != kDialect)
                return fail(fmt::format("{}: only the root may name the dialect, and only {}", at,
                                        kDialect));
            return {};
        }
        if (key == "$defs") {
            if (!at_root || !value.is_object())
                return fail(fmt::format("{}: \"$defs\" belongs at the root, as an object", at));
            return {};  // compiled when referenced
        }
        if (key == "$ref") return ref(index, value, at);
        if (key == "type") {
            static const std::map<std::string, Type, std::less<>> kTypes = {
                {"null", Type::Null},    {"boolean", Type::Boolean}, {"object", Type::Object},
                {"array", Type::Array},  {"number", Type::Number},   {"integer", Type::Integer},
                {"string", Type::String}};
            if (!value.is_string())
                return fail(fmt::format("{}: a single type name is supported", at));
            auto it = kTypes.find(value.get_ref<const std::string&>());
            if (it == kTypes.end()) return fail(fmt::format("{}: unknown type", at));
            nodes_[index].type = it->second;
            return {};
        }
        if (key == "const") {
            nodes_[index].const_value = value;
            return {};
        }
        if (key == "enum") {
            if (!value.is_array() || value.empty())
                return fail(fmt::format("{}: a non-empty array is needed", at));
            nodes_[index].enum_values.assign(value.begin(), value.end());
            nodes_[index].has_enum = true;
            return {};
        }
        if (key == "properties") {
            if (!value.is_object()) return fail(fmt::format("{}: an object is needed", at));
            for (const auto& [name, sub] : value.items()) {
                auto child = compile(sub, at + "/" + name);
                if (!child) return fail(child.error());
                nodes_[index].properties.emplace_back(name, *child);
            }
            return {};
        }
        if (key == "required") {
            auto names = string_list(value, at);
            if (!names) return fail(names.error());
            nodes_[index].required = std::move(*names);
            return {};
        }
        if (key == "dependentRequired") {
            if (!value.is_object()) return fail(fmt::format("{}: an object is needed", at));
            for (const auto& [name, deps] : value.items()) {
                auto names = string_list(deps, at + "/" + name);
                if (!names) return fail(names.error());
                nodes_[index].dependent_required.emplace_back(name, std::move(*names));
            }
            return {};
        }
        if (key == "additionalProperties") return sub(index, &Node::additional, value, at);
        if (key == "items") return sub(index, &Node::items, value, at);
        if (key == "not") return sub(index, &Node::not_schema, value, at);
        if (key == "if") return sub(index, &Node::if_schema, value, at);
        if (key == "then") return sub(index, &Node::then_schema, value, at);
        if (key == "minProperties") return count(value, at, nodes_[index].min_properties);
        if (key == "minItems") return count(value, at, nodes_[index].min_items);
        if (key == "maxItems") return count(value, at, nodes_[index].max_items);
        if (key == "minLength") return count(value, at, nodes_[index].min_length);
        if (key == "maxLength") return count(value, at, nodes_[index].max_length);
        if (key == "minimum" || key == "maximum") {
            if (!value.is_number()) return fail(fmt::format("{}: a number is needed", at));
            (key == "minimum" ? nodes_[index].minimum : nodes_[index].maximum) = value;
            return {};
        }
        if (key == "allOf" || key == "anyOf" || key == "oneOf") {
            if (!value.is_array() || value.empty())
                return fail(fmt::format("{}: a non-empty array is needed", at));
            std::vector<size_t> list;
            for (size_t i = 0; i < value.size(); ++i) {
                auto child = compile(value[i], at + "/" + std::to_string(i));
                if (!child) return fail(child.error());
                list.push_back(*child);
            }
            Node& n = nodes_[index];
            (key == "allOf" ? n.all_of : key == "anyOf" ? n.any_of : n.one_of) = std::move(list);
            return {};
        }
        if (key == "pattern") {
            if (value.is_string())
                for (const KnownPattern& p : kPatterns)
                    if (p.source == value.get_ref<const std::string&>()) {
                        nodes_[index].pattern = p.check;
                        return {};
                    }
            return fail(fmt::format("{}: unsupported pattern", at));
        }
        if (key == "format") {
            if (value == "uuid") {
                nodes_[index].format = Format::Uuid;
                return {};
            }
            if (value == "date-time") {
                nodes_[index].format = Format::DateTime;
                return {};
            }
            return fail(fmt::format("{}: unsupported format", at));
        }
        return fail(fmt::format("{}: unsupported keyword \"{}\"", at, key));
    }

    // Compiles a subschema into a slot of the owner's node, looked up only afterwards: compiling
    // grows the node list and moves the nodes.
    Status sub(size_t owner, std::optional<size_t> Node::*slot, const Json& value,
               const std::string& at) {
        auto child = compile(value, at);
        if (!child) return fail(child.error());
        nodes_[owner].*slot = *child;
        return {};
    }

    Status count(const Json& value, const std::string& at, std::optional<uint64_t>& slot) {
        if (!value.is_number_unsigned() &&
            !(value.is_number_integer() && value.get<int64_t>() >= 0))
            return fail(fmt::format("{}: a non-negative integer is needed", at));
        slot = value.get<uint64_t>();
        return {};
    }

    Result<std::vector<std::string>> string_list(const Json& value, const std::string& at) {
        if (!value.is_array()) return fail(fmt::format("{}: an array of names is needed", at));
        std::vector<std::string> names;
        for (const Json& e : value) {
            if (!e.is_string()) return fail(fmt::format("{}: an array of names is needed", at));
            names.push_back(e.get<std::string>());
        }
        return names;
    }

    Status ref(size_t index, const Json& value, const std::string& at) {
        constexpr std::string_view kPrefix = "#/$defs/";
        if (!value.is_string()) return fail(fmt::format("{}: a reference text is needed", at));
        std::string_view target = value.get_ref<const std::string&>();
        std::string_view name = target.substr(std::min(target.size(), kPrefix.size()));
        std::string key(name);
        const Json* defs =
            root_.is_object() && root_.contains("$defs") ? &root_.at("$defs") : nullptr;
        if (!target.starts_with(kPrefix) || key.find_first_of("/~%") != std::string::npos ||
            !defs || !defs->is_object() || !defs->contains(key))
            return fail(
                fmt::format("{}: only references to this document's \"$defs\" are supported", at));
        auto done = defs_.find(key);
        if (done != defs_.end()) {
            nodes_[index].ref = done->second;
            return {};
        }
        // The index is known before the body compiles, so a definition may refer to itself.
        defs_.emplace(key, nodes_.size());
        auto child = compile(defs->at(key), "#/$defs/" + key);
        if (!child) return fail(child.error());
        nodes_[index].ref = *child;
        return {};
    }

    const Json& root_;
    std::vector<Node>& nodes_;
    std::map<std::string, size_t> defs_;
};

}  // namespace

Result<CompiledSchema> compile_schema(const Json& document) {
    auto program = std::make_shared<CompiledSchema::Program>();
    Compiler compiler(document, program->nodes);
    auto root = compiler.compile(document, "#");
    if (!root) return fail(root.error());
    CompiledSchema schema;
    schema.program_ = std::move(program);
    return schema;
}

namespace {

// Reads exactly n ASCII digits at text[pos].
std::optional<int> digits(std::string_view text, size_t pos, size_t n) {
    if (pos + n > text.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

int days_in_month(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS
    auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
    auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return false;
    if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
        t[16] != ':')
        return false;
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return false;
    if (*hour > 23 || *minute > 59 || *second > 60) return false;
    size_t pos = 19;
    if (pos < t.size() && t[pos] == '.') {
        size_t start = ++pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
        if (pos == start) return false;
    }
    if (pos >= t.size()) return false;
    int offset_minutes = 0;
    if (t[pos] == 'Z' || t[pos] == 'z') {
        ++pos;
    } else if (t[pos] == '+' || t[pos] == '-') {
        auto oh = digits(t, pos + 1, 2), om = digits(t, pos + 4, 2);
        if (!oh || !om || t[pos + 3] != ':' || *oh > 23 || *om > 59) return false;
        offset_minutes = (t[pos] == '-' ? -1 : 1) * (*oh * 60 + *om);
        pos += 6;
    } else {
        return false;
    }
    if (pos != t.size()) return false;
    if (*second == 60) {
        // A leap second is inserted at the end of a UTC day only.
        int utc = ((*hour * 60 + *minute - offset_minutes) % 1440 + 1440) % 1440;
        if (utc != 23 * 60 + 59) return false;
    }
    return true;
}

}  // namespace qv
