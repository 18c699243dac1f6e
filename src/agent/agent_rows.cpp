// The agent endpoint's command rows. Without an McpHost "mcp_state" answers the fallback view and
// "mcp_enable" "unavailable"; the bodies look the host up themselves for that reason.

#include "agent/agent_rows.hpp"

#include "agent/mcp_commands.hpp"

namespace qv {

namespace {

CommandResult view_or_error(const Result<Json>& result) {
    if (!result) return reject_text(result.error());
    return reply_encoded(dump_json(*result));
}

}  // namespace

std::vector<CommandSpec> agent_rows() {
    return {
        {"mcp_state",
         {},
         CommandMode::Main,
         [](CommandCall& call) { return view_or_error(mcp_state_command(*call.app())); }},
        {"mcp_enable",
         {arg_param("enabled", ArgKind::Bool)},
         CommandMode::Main,
         [](CommandCall& call) {
             return view_or_error(mcp_enable_command(*call.app(), call.arg<bool>("enabled")));
         }},
    };
}

}  // namespace qv
