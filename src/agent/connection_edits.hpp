#pragma once
// Changing a paired connection: replacing its grants (which raises its permission revision, so
// replies of its requests still in flight become "unauthorized") and revoking it (its registry
// entry first, then its profile file). Both write registry.json before anything changes in
// memory, drop the connection's pending previews, work with MCP switched off, and answer the
// agent state view. Neither touches config.json.

#include <string_view>

#include "agent/host.hpp"
#include "agent/storage.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

inline constexpr const char* kProfileCleanupFailedText =
    "Connection revoked; profile cleanup failed.";

// The edit itself, with the host mutex held and the write admitted by the caller: grants checked,
// replaced whole, the permission revision raised, registry.json written, then memory changed and
// the connection's previews dropped.
Status edit_connection(McpHost& host, HostState& state, std::string_view connection_id,
                       const Grants& grants);
// "mcp_edit".
Result<Json> mcp_edit(McpHost& host, std::string_view connection_id, const Grants& grants);
// "mcp_revoke".
Result<Json> mcp_revoke(McpHost& host, std::string_view connection_id);

}  // namespace qv
