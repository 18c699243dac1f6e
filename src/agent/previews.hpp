#pragma once
// Pending creation previews: what a preview of `create_project` or `add_services` worked out,
// kept in the host (under its mutex) until the matching apply, the expiry, or a change of the
// connection drops it. The list keeps insertion order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace qv {

inline constexpr size_t kMaxPendingPreviews = 64;
inline constexpr size_t kMaxConnectionPreviews = 8;
inline constexpr int64_t kPreviewLifetimeSeconds = 300;

struct PendingPreview {
    std::string connection_id;
    std::string request_key;
    std::string digest;         // the creation digest of the preview call
    std::string preview_token;  // 64 lower-case hex digits
    std::string expected_revision;
    std::string project_id;  // the target, or the id chosen for the new project
    std::string project_name;
    std::vector<std::string> service_ids;  // one per proposed service, in order
    std::vector<Json> warnings;
    Json arguments;          // the preview call's
    int64_t expires_at = 0;  // Unix seconds
    uint64_t permission_revision = 0;
};

// Drops every preview whose expiry is at or before now.
void prune_expired_previews(std::vector<PendingPreview>& previews, int64_t now_s);
// The first preview of this connection and request key.
PendingPreview* find_pending_preview(std::vector<PendingPreview>& previews,
                                     std::string_view connection_id, std::string_view request_key);
size_t count_connection_previews(const std::vector<PendingPreview>& previews,
                                 std::string_view connection_id);
// Drops every preview of this connection and request key.
void remove_request_previews(std::vector<PendingPreview>& previews, std::string_view connection_id,
                             std::string_view request_key);
// Drops every preview of this connection.
void remove_pending_previews(std::vector<PendingPreview>& previews, std::string_view connection_id);

}  // namespace qv
