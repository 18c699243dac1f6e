#pragma once
// The agent endpoint's place in the application: its start-up step, its exit step and the
// bodies of its commands. Without an McpHost (the storage could not be loaded) "mcp_state"
// answers the fallback view and every other MCP command "unavailable".

#include <memory>
#include <optional>
#include <string>

#include "agent/connection_text.hpp"
#include "agent/host.hpp"
#include "agent/storage.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

class AppShell;

// Loads the agent storage and registers the McpHost. On any failure the one notice
// "quorvane: MCP storage unavailable" goes to the error stream and the run goes on without it.
void start_agent_endpoint(const std::shared_ptr<AppShell>& app, McpHostOptions options = {});

// Stops the endpoint at exit, when there is a host.
void shutdown_agent_endpoint(const AppShell& app);

// "mcp_state": never fails.
Result<Json> mcp_state_command(const AppShell& app);
// "mcp_enable".
Result<Json> mcp_enable_command(const AppShell& app, bool enabled);
// "mcp_pair": {configuration, id}.
Result<Json> mcp_pair_command(const AppShell& app, const std::string& label, const Grants& grants);
// "mcp_edit" and "mcp_revoke": the state view after the change.
Result<Json> mcp_edit_command(const AppShell& app, const std::string& id, const Grants& grants);
Result<Json> mcp_revoke_command(const AppShell& app, const std::string& id);
// "mcp_configuration" and "mcp_local_configuration"; no client means codex.
Result<std::string> mcp_configuration_command(const AppShell& app, const std::string& id,
                                              std::optional<McpClient> client);
Result<std::string> mcp_local_configuration_command(const AppShell& app,
                                                    std::optional<McpClient> client);

}  // namespace qv
