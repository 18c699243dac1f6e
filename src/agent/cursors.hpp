#pragma once
// Page cursors of the three listing tools. A cursor keeps no state here: it carries its own
// position and expiry, is signed with the host's per-run key, and is bound to everything that
// could change the list under it (connection, tool, other arguments, configuration revision,
// permissions). Any defect or mismatch is one answer, "stale-cursor".

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

// 32 random bytes made once per host and held only in memory: a restart makes every cursor stale.
struct CursorKey {
    std::array<uint8_t, 32> bytes{};
};
CursorKey new_cursor_key();

// What a cursor is bound to besides its position.
struct PageScope {
    std::string connection_id;
    std::string tool;  // the request's method
    Json arguments;    // the request's arguments; "cursor" and "page_size" are not bound
    std::string store_epoch;
    std::string config_revision;  // decimal text
    uint64_t permission_revision = 0;
};

// 64 hex digits: the SHA-256 of [connection id, tool, arguments without cursor and page_size,
// store epoch, revision text, permission revision] as compact key-sorted JSON.
std::string cursor_binding(const PageScope& scope);

struct PageContext {
    const CursorKey& key;
    int64_t now_s;                       // wall clock, whole Unix seconds
    std::chrono::milliseconds lifetime;  // Timings::page_cursor_lifetime
};

enum class PageError { StaleCursor, CapacityExceeded };
// The tool error code: "stale-cursor" or "capacity-exceeded".
std::string_view page_error_code(PageError error);

// The compact page data must stay below this many bytes, just under the envelope's own limit.
inline constexpr size_t kPageDataLimit = 260'096;

// One page of the tool's complete, ordered item list: {"items": [...], "next_cursor": text|null}.
// The page starts where the scope's "cursor" argument points (0 without one), holds "page_size"
// items (50 without one) and fewer when the page would reach kPageDataLimit.
Result<Json, PageError> paginate(const PageContext& context, const PageScope& scope,
                                 std::span<const Json> items);

// A count argument an agent sent ("page_size", "limit"): a non-negative integer, where an
// integral float such as 50.0 counts as that integer, as the schemas' "integer" does.
std::optional<uint64_t> non_negative_integer(const Json& value);

}  // namespace qv
