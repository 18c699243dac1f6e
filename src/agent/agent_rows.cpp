// The agent endpoint's command rows. Without an McpHost "mcp_state" answers the fallback view and
// every other command "unavailable"; the bodies look the host up themselves for that reason.

#include "agent/agent_rows.hpp"

#include "agent/mcp_commands.hpp"

namespace qv {

namespace {

CommandResult view_or_error(const Result<Json>& result) {
    if (!result) return reject_text(result.error());
    return reply_encoded(dump_json(*result));
}

CommandResult text_or_error(const Result<std::string>& result) {
    if (!result) return reject_text(result.error());
    return reply_value(OrderedJson(*result));
}

ParamSpec grants_param() {
    return record_param("grants", reader_of(&read_grants));
}

// Absent or null means codex.
ParamSpec client_param() {
    return record_param("client", enum_reader(&mcp_client_from_text, "`codex` or `claude-desktop`"),
                        true);
}

std::optional<McpClient> client_of(const CommandCall& call) {
    const auto* client = call.opt_arg<McpClient>("client");
    return client ? std::optional(*client) : std::nullopt;
}

CommandResult mcp_state_row(CommandCall& call) {
    return view_or_error(mcp_state_command(*call.app()));
}

CommandResult mcp_enable_row(CommandCall& call) {
    return view_or_error(mcp_enable_command(*call.app(), call.arg<bool>("enabled")));
}

CommandResult mcp_pair_row(CommandCall& call) {
    return view_or_error(
        mcp_pair_command(*call.app(), call.arg<std::string>("label"), call.arg<Grants>("grants")));
}

CommandResult mcp_edit_row(CommandCall& call) {
    return view_or_error(
        mcp_edit_command(*call.app(), call.arg<std::string>("id"), call.arg<Grants>("grants")));
}

CommandResult mcp_revoke_row(CommandCall& call) {
    return view_or_error(mcp_revoke_command(*call.app(), call.arg<std::string>("id")));
}

CommandResult mcp_configuration_row(CommandCall& call) {
    return text_or_error(
        mcp_configuration_command(*call.app(), call.arg<std::string>("id"), client_of(call)));
}

CommandResult mcp_local_configuration_row(CommandCall& call) {
    return text_or_error(mcp_local_configuration_command(*call.app(), client_of(call)));
}

}  // namespace

std::vector<CommandSpec> agent_rows() {
    using M = CommandMode;
    return {
        {"mcp_state", {}, M::Main, mcp_state_row},
        {"mcp_enable", {arg_param("enabled", ArgKind::Bool)}, M::Main, mcp_enable_row},
        {"mcp_pair", {text_param("label"), grants_param()}, M::Main, mcp_pair_row},
        {"mcp_edit", {text_param("id"), grants_param()}, M::Main, mcp_edit_row},
        {"mcp_revoke", {text_param("id")}, M::Main, mcp_revoke_row},
        {"mcp_configuration", {text_param("id"), client_param()}, M::Main, mcp_configuration_row},
        {"mcp_local_configuration", {client_param()}, M::Main, mcp_local_configuration_row},
    };
}

}  // namespace qv
