#include "agent/mcp_commands.hpp"

#include <cstdio>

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

}  // namespace qv
