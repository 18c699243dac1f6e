#include "agent/connection_edits.hpp"

#include <limits>
#include <optional>

#include "agent/pairing.hpp"
#include "common/error_codes.hpp"
#include "config/config_owner.hpp"
#include "host/app_shell.hpp"
#include "platform/file_io.hpp"
#include "services/admission.hpp"
#include "services/process.hpp"

namespace qv {

Status edit_connection(McpHost& host, HostState& state, std::string_view connection_id,
                       const Grants& grants) {
    auto app = host.app();
    auto owner = app ? app->state<ConfigOwner>() : nullptr;
    if (!owner) return fail("unavailable");
    if (auto valid = validate_grants(*owner, grants); !valid) return valid;

    Registry next = state.registry;
    auto it = std::find_if(next.connections.begin(), next.connections.end(),
                           [&](const Connection& c) { return c.id == connection_id; });
    if (it == next.connections.end()) return fail(kNotFoundText);
    it->grants = grants;
    if (it->permission_revision == std::numeric_limits<uint64_t>::max())
        return fail("capacity-exceeded");
    ++it->permission_revision;
    if (auto saved = save_registry(host.storage_dir() / kRegistryFileName, next); !saved)
        return saved;
    state.registry = std::move(next);
    remove_pending_previews(state.pending_previews, connection_id);
    return {};
}

Result<Json> mcp_edit(McpHost& host, std::string_view connection_id, const Grants& grants) {
    std::optional<AdmissionGuard> admission;
    {
        auto lock = host.guarded().lock();
        if (!lock) return fail(lock.error());
        auto admitted = admit(host.manager().admission, AdmissionKind::ConfigurationWrite);
        if (!admitted) return fail(admitted.error());
        admission.emplace(std::move(*admitted));
        if (auto edited = edit_connection(host, **lock, connection_id, grants); !edited)
            return fail(edited.error());
    }
    host.record_operation("edit", true);
    // The admission ends only after the reply is built.
    return mcp_state_view(host);
}

Result<Json> mcp_revoke(McpHost& host, std::string_view connection_id) {
    std::optional<AdmissionGuard> admission;
    bool cleaned = false;
    {
        auto lock = host.guarded().lock();
        if (!lock) return fail(lock.error());
        HostState& state = **lock;
        auto admitted = admit(host.manager().admission, AdmissionKind::ConfigurationWrite);
        if (!admitted) return fail(admitted.error());
        admission.emplace(std::move(*admitted));

        Registry next = state.registry;
        const auto removed = std::erase_if(
            next.connections, [&](const Connection& c) { return c.id == connection_id; });
        if (removed == 0) return fail(kNotFoundText);
        if (auto saved = save_registry(host.storage_dir() / kRegistryFileName, next); !saved)
            return fail(saved.error());
        state.registry = std::move(next);
        remove_pending_previews(state.pending_previews, connection_id);
        // A file already gone counts as a failed clean-up too: the user is told either way.
        auto deleted = remove_file(profile_path(host, connection_id));
        cleaned = deleted && *deleted;
    }
    host.record_operation("revoke", true);
    if (!cleaned) return fail(kProfileCleanupFailedText);
    return mcp_state_view(host);
}

}  // namespace qv
