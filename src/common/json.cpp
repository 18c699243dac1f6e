#include "common/json.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/crypto.hpp"

namespace qv {

namespace {

template <class J>
class StrictBuilder {
  public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    explicit StrictBuilder(const JsonReadOptions& options) : options_(options) {}

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
    bool string(string_t& v) { return put(J(std::move(v))); }
    bool binary(binary_t&) { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(J::object()); }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Frame& f = stack_.back();
        if (f.node->contains(k)) {
            if (!keep_last(f)) return refuse("duplicate key \"" + k + "\"");
            f.node->erase(k);
        }
        pending_key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    J take() { return std::move(root_); }
    const std::string& error() const { return error_; }

  private:
    struct Frame {
        J* node;
        std::string key_in_parent;  // the key this object sits under, empty for array elements
    };

    bool keep_last(const Frame& f) const {
        if (options_.duplicates == DuplicateKeys::KeepLast) return true;
        for (const auto& name : options_.keep_last_inside)
            if (name == f.key_in_parent) return true;
        return false;
    }

    bool refuse(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }

    J* place(J&& v, std::string* key_used) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        J* parent = stack_.back().node;
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        *key_used = pending_key_;
        auto& slot = (*parent)[pending_key_];
        slot = std::move(v);
        return &slot;
    }

    bool put(J&& v) {
        std::string k;
        place(std::move(v), &k);
        return true;
    }

    bool open(J&& v) {
        if (stack_.size() + 1 > options_.max_depth)
            return refuse("nesting deeper than " + std::to_string(options_.max_depth) + " levels");
        std::string k;
        J* node = place(std::move(v), &k);
        stack_.push_back({node, std::move(k)});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    const JsonReadOptions& options_;
    J root_;
    std::vector<Frame> stack_;
    std::string pending_key_;
    std::string error_;
};

template <class J>
Result<J> parse_strict(std::string_view text, const JsonReadOptions& options) {
    if (options.refuse_bom && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        return fail("byte-order mark before the JSON value");
    }
    // The library's lexer takes a NUL byte for the end of input, so "{}\0junk" would parse as
    // "{}". A raw NUL is never valid JSON anywhere (inside strings it must be escaped).
    if (text.find('\0') != std::string_view::npos) return fail("NUL byte in JSON text");
    StrictBuilder<J> builder(options);
    bool ok = false;
    try {
        ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
    if (!ok) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
    return builder.take();
}

}  // namespace

Result<Json> parse_json(std::string_view text, const JsonReadOptions& options) {
    return parse_strict<Json>(text, options);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, const JsonReadOptions& options) {
    return parse_strict<OrderedJson>(text, options);
}

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<std::string> dump_json_exact(const OrderedJson& value) {
    try {
        return value.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
}

std::string dump_json_pretty(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string format_f32(float value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

double f32_json_number(float value) {
    std::string text = format_f32(value);
    return std::strtod(text.c_str(), nullptr);
}

std::string sha256_hex_of_json(const Json& value) {
    return sha256_hex(dump_json(value));
}

std::string json_quote(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
template <class J>
const char* kind_of(const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return "number";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        default:
            return "value";
    }
}
}  // namespace

const char* json_kind(const Json& value) {
    return kind_of(value);
}
const char* json_kind(const OrderedJson& value) {
    return kind_of(value);
}

}  // namespace qv
