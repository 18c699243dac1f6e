/*
 * Plain searches and erasures over a list the caller owns, keyed by connection or by connection
 * and request key, with the time passed in and no locking done here.
 */
#include "agent/previews.hpp"

#include <algorithm>

namespace qv {

void prune_expired_previews(std::vector<PendingPreview>& previews, int64_t now_s) {
    // An entry with expires_at 1300 survives at 1299 and goes at 1300.
    std::erase_if(previews, [&](const PendingPreview& p) { return p.expires_at <= now_s; });
}

PendingPreview* find_pending_preview(std::vector<PendingPreview>& previews,
                                     std::string_view connection_id, std::string_view request_key) {
    // The returned pointer points into the vector, so adding or erasing entries can leave it
    // dangling: finish with it first.
    for (PendingPreview& p : previews)
        if (p.connection_id == connection_id && p.request_key == request_key) return &p;
    return nullptr;
}

size_t count_connection_previews(const std::vector<PendingPreview>& previews,
                                 std::string_view connection_id) {
    // Expired entries still count here until they are pruned.
    return static_cast<size_t>(
        std::count_if(previews.begin(), previews.end(),
                      [&](const PendingPreview& p) { return p.connection_id == connection_id; }));
}

void remove_request_previews(std::vector<PendingPreview>& previews, std::string_view connection_id,
                             std::string_view request_key) {
    std::erase_if(previews, [&](const PendingPreview& p) {
        return p.connection_id == connection_id && p.request_key == request_key;
    });
}

void remove_pending_previews(std::vector<PendingPreview>& previews,
                             std::string_view connection_id) {
    std::erase_if(previews,
                  [&](const PendingPreview& p) { return p.connection_id == connection_id; });
}

}  // namespace qv
