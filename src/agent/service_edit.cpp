#include "agent/service_edit.hpp"

#include <algorithm>
#include <optional>

#include "agent/access.hpp"
#include "agent/redaction.hpp"
#include "agent/service_inputs.hpp"
#include "agent/tool_dispatch.hpp"
#include "common/error_codes.hpp"
#include "common/utf8.hpp"
#include "config/config_owner.hpp"
#include "services/admission.hpp"
#include "services/definitions.hpp"
#include "services/process.hpp"
#include "services/readiness.hpp"

namespace qv {

namespace {

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The saved service with the changes applied, key by key; "invalid-argument" for a value of the
// wrong kind or a readiness check that does not pass.
Result<Service> apply_changes(Service service, const Json& changes) {
    if (!changes.is_object()) return fail(kInvalidArgumentText);
    if (const Json* name = member(changes, "name")) {
        if (!name->is_string()) return fail(kInvalidArgumentText);
        service.name = std::string(trim_unicode_whitespace(name->get_ref<const std::string&>()));
    }
    if (const Json* path = member(changes, "path")) {
        if (!path->is_string()) return fail(kInvalidArgumentText);
        service.path = path->get<std::string>();
    }
    if (const Json* command = member(changes, "command")) {
        if (!command->is_string()) return fail(kInvalidArgumentText);
        service.command = command->get<std::string>();
    }
    if (const Json* readiness = member(changes, "readiness")) {
        if (readiness->is_null()) {
            service.readiness.reset();
        } else {
            auto config = read_readiness_config(*readiness);
            if (!config || !validate_readiness(config->mode, config->url))
                return fail(kInvalidArgumentText);
            service.readiness = std::move(*config);
        }
    }
    return service;
}

bool restart_required(const ServiceStatus& status) {
    const bool live = status.status == ProcessStatus::Starting ||
                      status.status == ProcessStatus::Running ||
                      status.status == ProcessStatus::Adopted;
    return live && !status.config_matches;
}

Json result_data(const Service& service, bool changed, bool restart, const std::string& revision) {
    RedactedText path = redact_secrets(service.path);
    RedactedText command = redact_secrets(service.command);
    bool redacted = path.changed || command.changed;
    Json readiness = nullptr;
    if (service.readiness) {
        RedactedText url = redact_secrets(service.readiness->url);
        redacted = redacted || url.changed;
        readiness = Json::object();
        readiness["mode"] = service.readiness->mode;
        readiness["url"] = std::move(url.text);
    }
    Json out = Json::object();
    out["changed"] = changed;
    out["command"] = std::move(command.text);
    out["commit_revision"] = revision;
    out["definition_redacted"] = redacted;
    out["name"] = service.name;
    out["path"] = std::move(path.text);
    out["project_id"] = service.project_id;
    out["readiness"] = std::move(readiness);
    out["restart_required"] = restart;
    out["service_id"] = service.id;
    out["started"] = false;
    return out;
}

}  // namespace

Result<Json> handle_update_service(ToolCall& call) {
    const Json& args = call.request.arguments;
    if (!call.connection.trusted_local) return fail("unauthorized");
    if (!text_argument_equals(args, "expected_app_instance_id", call.state.app_instance_id))
        return fail(kStateChangedText);

    auto app = call.host.app();
    auto owner = app ? app->state<ConfigOwner>() : nullptr;
    if (!owner) return fail("unavailable");
    const ConfigState* snapshot = call.snapshot;
    if (!snapshot) return fail("unavailable");
    if (!text_argument_equals(args, "expected_revision", snapshot->native.revision))
        return fail(kStateChangedText);
    if (snapshot->recovery_required) return fail("config-recovery-required");

    const AppConfig& config = snapshot->config;
    const Service* saved = saved_service_named(config, args);
    if (!saved) return fail(kNotVisibleText);

    const Json* changes = member(args, "changes");
    auto edited = apply_changes(*saved, changes ? *changes : Json(nullptr));
    if (!edited) return fail(edited.error());

    // The other services of the configuration, and the edit as the one proposed service.
    std::vector<Service> others;
    for (const Service& s : config.services)
        if (s.id != edited->id) others.push_back(s);
    Json proposed = Json::object();
    proposed["name"] = edited->name;
    proposed["path"] = edited->path;
    proposed["command"] = edited->command;
    Json inputs = Json::object();
    inputs["services"] = Json::array({std::move(proposed)});
    ProcessManager& manager = call.host.manager();
    auto folders =
        probe_folders(manager.runtime(), folders_to_probe(others, edited->project_id, inputs),
                      manager.timings().agent_folder_checks);
    if (!folders) return fail(folders.error());
    if (auto checked = validate_service_inputs(others, edited->project_id, inputs, &*folders);
        !checked)
        return fail(checked.error());

    const bool changed = edited->name != saved->name || edited->path != saved->path ||
                         edited->command != saved->command ||
                         !readiness_config_equal(edited->readiness, saved->readiness);
    if (auto connected = ensure_client_connected(call.client_fd); !connected)
        return fail(connected.error());

    if (changed) {
        CommitGuard guard{WriterKind::AgentTool,
                          Expectation{call.connection.store_epoch, snapshot->native.revision}};
        auto committed = owner->transact(guard, service_edit_change(*edited), call.client_fd);
        manager.admission->set_definitions_settled(committed.ok());
        if (!committed) return fail(committed.error());
        (void)publish_config_changed(*app, {committed->store_epoch, committed->revision}, "mcp",
                                     std::nullopt);
    }
    auto status = one_service_status(manager, edited->id);
    auto after = owner->snapshot_reply();
    if (!status || !after) return fail("unavailable");
    return result_data(*edited, changed, restart_required(*status), after->revision);
}

}  // namespace qv
