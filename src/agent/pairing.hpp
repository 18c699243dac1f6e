#pragma once
// Making agent connections and handing out their connection texts. Pairing checks a label and
// grants, commits the configuration once without changing it (so the revision rises and every
// cursor and preview made before goes stale), then writes the connection's profile with its
// secret token and adds the connection, with only the token's digest, to registry.json. The
// trusted local connection is made the same way on its first request.
//
// Every body here runs on the main thread and holds the host mutex from its start to its end,
// so no agent request sees a half-made connection. Lock order: host mutex, admission gate,
// definitions lock, configuration owner.

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/connection_text.hpp"
#include "agent/host.hpp"
#include "agent/storage.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

class ConfigOwner;

inline constexpr const char* kLocalConnectionLabel = "Local MCP";

// The rules of a grants value against the current configuration: at most 1000 projects,
// extend_created_projects only with create_projects, each project once, as a UUID, naming a
// configured project byte for byte, and runtime, definitions or add_services only with metadata.
// "invalid-argument" for any broken rule.
Status validate_grants(ConfigOwner& owner, const Grants& grants);

// The profile file of a connection in the host's storage folder.
std::filesystem::path profile_path(const McpHost& host, std::string_view connection_id);

// Creates one connection (the caller holds the host mutex and passes its state): its id, token,
// profile and registry entry, recorded as "pair". The reply {configuration (the codex text), id};
// when only the text fails, "unavailable" and the connection stays.
Result<Json> pair_connection(McpHost& host, HostState& state, std::string_view label,
                             const Grants& grants, const std::string& store_epoch,
                             bool trusted_local);

// "mcp_pair": the reply {configuration, id}, or the failure text.
Result<Json> mcp_pair(McpHost& host, std::string_view label, const Grants& grants);

// "mcp_configuration": the connection text of a paired connection for this client. Works with
// MCP switched off.
Result<std::string> mcp_configuration(McpHost& host, std::string_view connection_id,
                                      McpClient client);

// "mcp_local_configuration": the text of the trusted local connection, made first when there is
// none. Needs MCP switched on and listening.
Result<std::string> mcp_local_configuration(McpHost& host, McpClient client);

}  // namespace qv
