// The eight diagnostics commands over the registered recorder.

#include "commands/rows.hpp"
#include "config/config_commands.hpp"
#include "config/config_owner.hpp"
#include "diagnostics/commands.hpp"
#include "host/page_start.hpp"

namespace qv {

namespace {

ParamSpec diagnostics_param() {
    return state_param<Diagnostics>("d");
}

const Diagnostics& diagnostics_of(const CommandCall& call) {
    return *call.state<Diagnostics>("d");
}

CommandResult diagnostics_rejection(DiagnosticsError error) {
    return reject_text(std::string(to_text(error)));
}

CommandResult diagnostics_null(const DiagnosticsOutcome& outcome) {
    return outcome ? no_result() : diagnostics_rejection(outcome.error());
}

CommandResult diagnostics_snapshot(const Result<SnapshotReply, DiagnosticsError>& reply) {
    if (!reply) return diagnostics_rejection(reply.error());
    return reply_encoded(to_json_text(*reply));
}

CommandSpec diagnostics_status_row() {
    return {"diagnostics_status",
            {diagnostics_param()},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return reply_value(to_json(diagnostics_status(diagnostics_of(call))));
            }};
}

CommandSpec diagnostics_set_enabled_row() {
    return {"diagnostics_set_enabled",
            {diagnostics_param(), arg_param("enabled", ArgKind::Bool)},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return diagnostics_null(
                    diagnostics_set_enabled(diagnostics_of(call), call.arg<bool>("enabled")));
            }};
}

CommandSpec diagnostics_clear_row() {
    return {"diagnostics_clear",
            {diagnostics_param()},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return diagnostics_null(diagnostics_clear(diagnostics_of(call)));
            }};
}

CommandSpec diagnostics_scopes_row() {
    return {"diagnostics_scopes",
            {diagnostics_param()},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                // Labels are a convenience: a configuration that cannot be read leaves them null.
                auto config = current_config(*call.app());
                ScopeLabeller label;
                if (config) label = [&](const Scope& scope) { return scope_label(scope, *config); };
                auto entries = list_scopes(diagnostics_of(call), label);
                if (!entries) return diagnostics_rejection(entries.error());
                return reply_value(to_json(*entries));
            }};
}

CommandSpec diagnostics_prepare_snapshot_row() {
    return {"diagnostics_prepare_snapshot",
            {diagnostics_param(), arg_param("selection", ArgKind::Any)},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return diagnostics_snapshot(
                    prepare_snapshot(diagnostics_of(call), call.arg<Json>("selection")));
            }};
}

CommandSpec diagnostics_read_snapshot_row() {
    return {"diagnostics_read_snapshot",
            {diagnostics_param(), text_param("id")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return diagnostics_snapshot(
                    read_snapshot_request(diagnostics_of(call), call.arg<std::string>("id")));
            }};
}

CommandSpec diagnostics_discard_snapshot_row() {
    return {"diagnostics_discard_snapshot",
            {diagnostics_param(), text_param("id")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                return diagnostics_null(diagnostics_discard_snapshot(diagnostics_of(call),
                                                                     call.arg<std::string>("id")));
            }};
}

// The page's start, told to whoever watches it: "app.ui_ready", or the root failing to render.
void tell_page_start(const AppShell& app, const std::string& input) {
    auto signals = app.state<PageStartSignals>();
    if (!signals) return;
    auto event = parse_json(input);
    if (!event || !event->is_object()) return;
    const Json& e = *event;
    auto name = e.find("event");
    if (name == e.end() || !name->is_string()) return;
    if (*name == "app.ui_ready") {
        if (signals->ready) signals->ready();
        return;
    }
    auto facts = e.find("facts");
    if (*name == "frontend.error" && facts != e.end() && facts->is_object() &&
        facts->value("category", std::string()) == "render" && signals->failed) {
        signals->failed();
    }
}

CommandSpec diagnostics_frontend_event_row() {
    return {"diagnostics_frontend_event",
            {diagnostics_param(), text_param("input")},
            CommandMode::Main,
            [](CommandCall& call) -> CommandResult {
                const auto& input = call.arg<std::string>("input");
                auto recorded = record_frontend_event(diagnostics_of(call), input);
                tell_page_start(*call.app(), input);
                return diagnostics_null(std::move(recorded));
            }};
}

}  // namespace

std::vector<CommandSpec> diagnostics_rows() {
    return {diagnostics_status_row(),
            diagnostics_set_enabled_row(),
            diagnostics_clear_row(),
            diagnostics_scopes_row(),
            diagnostics_prepare_snapshot_row(),
            diagnostics_read_snapshot_row(),
            diagnostics_discard_snapshot_row(),
            diagnostics_frontend_event_row()};
}

}  // namespace qv
