#include "agent/mcp_commands.hpp"

#include <cstdio>

#include "agent/connection_edits.hpp"
#include "agent/pairing.hpp"
#include "host/app_shell.hpp"

namespace qv {

void start_agent_endpoint(const std::shared_ptr<AppShell>& app, McpHostOptions options) {
    auto host = load_mcp_host(app, std::move(options));
    if (!host) {
        // The failure's own text is not shown; the notice is the same for every cause.
        std::fputs("quorvane: MCP storage unavailable\n", stderr);
        return;
    }
    app->manage<McpHost>(std::move(*host));
}

void shutdown_agent_endpoint(const AppShell& app) {
    if (auto host = app.state<McpHost>()) shutdown_mcp(*host);
}

Result<Json> mcp_state_command(const AppShell& app) {
    auto host = app.state<McpHost>();
    if (!host) return mcp_state_fallback();
    return mcp_state_view(*host);
}

Result<Json> mcp_enable_command(const AppShell& app, bool enabled) {
    auto host = app.state<McpHost>();
    if (!host) return fail("unavailable");
    return mcp_enable(*host, enabled);
}

Result<Json> mcp_pair_command(const AppShell& app, const std::string& label, const Grants& grants) {
    auto host = app.state<McpHost>();
    if (!host) return fail("unavailable");
    return mcp_pair(*host, label, grants);
}

Result<Json> mcp_edit_command(const AppShell& app, const std::string& id, const Grants& grants) {
    auto host = app.state<McpHost>();
    if (!host) return fail("unavailable");
    return mcp_edit(*host, id, grants);
}

Result<Json> mcp_revoke_command(const AppShell& app, const std::string& id) {
    auto host = app.state<McpHost>();
    if (!host) return fail("unavailable");
    return mcp_revoke(*host, id);
}

Result<std::string> mcp_configuration_command(const AppShell& app, const std::string& id,
                                              std::optional<McpClient> client) {
    auto host = app.state<McpHost>();
    if (!host) return fail("unavailable");
    return mcp_configuration(*host, id, client.value_or(McpClient::Codex));
}

Result<std::string> mcp_local_configuration_command(const AppShell& app,
                                                    std::optional<McpClient> client) {
    auto host = app.state<McpHost>();
    if (!host) return fail("unavailable");
    return mcp_local_configuration(*host, client.value_or(McpClient::Codex));
}

}  // namespace qv
