#include "agent/cursors.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "common/crypto.hpp"

namespace qv {

namespace {

constexpr uint64_t kDefaultPageSize = 50;

std::string_view key_text(const CursorKey& key) {
    return {reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()};
}

std::string signature(const CursorKey& key, std::string_view payload) {
    auto mac = hmac_sha256(key_text(key), payload);
    return {reinterpret_cast<const char*>(mac.data()), mac.size()};
}

std::string make_cursor(const PageContext& context, const std::string& binding, uint64_t offset) {
    auto lifetime_s = std::chrono::duration_cast<std::chrono::seconds>(context.lifetime).count();
    std::string payload = dump_json(
        Json{{"binding", binding}, {"expires", context.now_s + lifetime_s}, {"offset", offset}});
    std::string mac = signature(context.key, payload);
    auto hex = [](std::string_view bytes) {
        return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    };
    return hex(payload) + "." + hex(mac);
}

// "expires" as a signed 64-bit integer; anything else counts as 0.
int64_t expiry_of(const Json& payload) {
    auto it = payload.find("expires");
    if (it == payload.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned())
        return it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())
                   ? 0
                   : it->get<int64_t>();
    return it->get<int64_t>();
}

// The offset a cursor text points at, or nothing when the cursor does not hold for this request.
std::optional<uint64_t> cursor_offset(const PageContext& context, const std::string& binding,
                                      std::string_view text, size_t item_count) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto payload = decode_hex(text.substr(0, dot));
    auto received = decode_hex(text.substr(dot + 1));
    if (!payload || !received || received->size() != 32) return std::nullopt;
    if (!constant_time_equal(*received, signature(context.key, *payload))) return std::nullopt;
    auto parsed = parse_json(*payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto bound = parsed->find("binding");
    if (bound == parsed->end() || !bound->is_string() || *bound != binding) return std::nullopt;
    if (expiry_of(*parsed) < context.now_s) return std::nullopt;
    auto offset = parsed->find("offset");
    if (offset == parsed->end() || !offset->is_number_integer()) return std::nullopt;
    if (!offset->is_number_unsigned() && offset->get<int64_t>() < 0) return std::nullopt;
    uint64_t at = offset->get<uint64_t>();
    if (at > item_count) return std::nullopt;
    return at;
}

}  // namespace

CursorKey new_cursor_key() {
    CursorKey key;
    random_bytes(key.bytes.data(), key.bytes.size());
    return key;
}

std::string cursor_binding(const PageScope& scope) {
    Json arguments = scope.arguments;
    if (arguments.is_object()) {
        arguments.erase("cursor");
        arguments.erase("page_size");
    }
    return sha256_hex_of_json(
        Json::array({scope.connection_id, scope.tool, arguments, scope.store_epoch,
                     scope.config_revision, scope.permission_revision}));
}

std::string_view page_error_code(PageError error) {
    switch (error) {
        case PageError::StaleCursor:
            return "stale-cursor";
        case PageError::CapacityExceeded:
            return "capacity-exceeded";
    }
    return "stale-cursor";
}

std::optional<uint64_t> non_negative_integer(const Json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        int64_t v = value.get<int64_t>();
        return v < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(v));
    }
    if (!value.is_number_float()) return std::nullopt;
    double d = value.get<double>();
    if (!std::isfinite(d) || d < 0 || std::trunc(d) != d) return std::nullopt;
    if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

Result<Json, PageError> paginate(const PageContext& context, const PageScope& scope,
                                 std::span<const Json> items) {
    const std::string binding = cursor_binding(scope);
    const Json& args = scope.arguments;
    uint64_t offset = 0;
    if (args.is_object() && args.contains("cursor") && args.at("cursor").is_string()) {
        auto at = cursor_offset(context, binding, args.at("cursor").get_ref<const std::string&>(),
                                items.size());
        if (!at) return fail_with(PageError::StaleCursor);
        offset = *at;
    }
    uint64_t page_size = kDefaultPageSize;
    if (args.is_object() && args.contains("page_size"))
        page_size = non_negative_integer(args.at("page_size")).value_or(kDefaultPageSize);

    // Each item's compact text once; the page's size is then a sum.
    std::vector<std::string> texts;
    size_t end = offset + std::min<uint64_t>(page_size, items.size() - offset);
    texts.reserve(end - offset);
    size_t item_bytes = 0;
    for (size_t i = offset; i < end; ++i) {
        texts.push_back(dump_json(items[i]));
        item_bytes += texts.back().size();
    }
    constexpr size_t kFrame = std::string_view(R"({"items":[],"next_cursor":})").size();
    std::optional<std::string> next;
    for (;;) {
        next.reset();
        if (end < items.size()) next = make_cursor(context, binding, end);
        size_t count = end - offset;
        size_t bytes = kFrame + item_bytes + (count > 1 ? count - 1 : 0) +
                       (next ? next->size() + 2 : std::string_view("null").size());
        if (bytes < kPageDataLimit) break;
        if (end <= offset + 1) return fail_with(PageError::CapacityExceeded);
        --end;
        item_bytes -= texts[end - offset].size();
    }
    Json page_items = Json::array();
    for (size_t i = offset; i < end; ++i) page_items.push_back(items[i]);
    return Json{{"items", std::move(page_items)},
                {"next_cursor", next ? Json(*next) : Json(nullptr)}};
}

}  // namespace qv
