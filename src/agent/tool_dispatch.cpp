#include "agent/tool_dispatch.hpp"

#include <optional>
#include <vector>

#include "agent/control_tools.hpp"
#include "agent/creation.hpp"
#include "agent/previews.hpp"
#include "agent/read_tools.hpp"
#include "agent/service_edit.hpp"
#include "common/error_codes.hpp"
#include "config/config_owner.hpp"
#include "host/app_shell.hpp"
#include "model/service_status.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/envelope.hpp"
#include "services/admission.hpp"
#include "services/definitions.hpp"
#include "services/process.hpp"

namespace qv {

namespace {

constexpr size_t kMessageChars = 500;

constexpr ToolRoute kRoutes[] = {
    {"get_capabilities", ToolAdmission::None, get_capabilities},
    {"list_projects", ToolAdmission::None, list_projects},
    {"get_project", ToolAdmission::None, get_project},
    {"list_services", ToolAdmission::None, list_services},
    {"get_service_status", ToolAdmission::None, get_service_status},
    {"list_actions", ToolAdmission::None, list_actions},
    {"get_action_run", ToolAdmission::None, get_action_run},
    {"get_creation_result", ToolAdmission::None, get_creation_result},
    {"get_service_logs", ToolAdmission::None, get_service_logs},
    {"start_service", ToolAdmission::RuntimeOperation, handle_service_control},
    {"stop_service", ToolAdmission::RuntimeOperation, handle_service_control},
    {"update_service", ToolAdmission::ConfigurationWrite, handle_update_service},
    {"create_project", ToolAdmission::ConfigurationWriteOnApply, handle_creation},
    {"add_services", ToolAdmission::ConfigurationWriteOnApply, handle_creation},
};

const ToolRoute* find_route(std::string_view name) {
    for (const ToolRoute& route : tool_routes())
        if (route.name == name) return &route;
    return nullptr;
}

bool mode_is_apply(const Json& arguments) {
    if (!arguments.is_object()) return false;
    auto mode = arguments.find("mode");
    return mode != arguments.end() && mode->is_string() && *mode == "apply";
}

std::optional<AdmissionKind> admission_kind(ToolAdmission admission, const Json& arguments) {
    switch (admission) {
        case ToolAdmission::None:
            return std::nullopt;
        case ToolAdmission::RuntimeOperation:
            return AdmissionKind::RuntimeOperation;
        case ToolAdmission::ConfigurationWrite:
            return AdmissionKind::ConfigurationWrite;
        case ToolAdmission::ConfigurationWriteOnApply:
            if (mode_is_apply(arguments)) return AdmissionKind::ConfigurationWrite;
            return std::nullopt;
    }
    return std::nullopt;
}

bool is_creation_tool(std::string_view tool) {
    return tool == "create_project" || tool == "add_services";
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// The handler's outcome in an envelope carrying the state after it ran.
Json handler_envelope(const Result<Json>& outcome, const std::string& app_instance_id,
                      const ConfigState& after, int64_t now_ms) {
    Json envelope;
    if (outcome) {
        envelope = Json::object();
        envelope["data"] = *outcome;
        envelope["observed_at"] = utc_timestamp(now_ms);
        envelope["ok"] = true;
        envelope["schema_version"] = 1;
    } else {
        envelope = failure_envelope(outcome.error(), now_ms);
    }
    envelope["app_instance_id"] = app_instance_id;
    envelope["config_revision"] = after.native.revision;
    envelope["store_epoch"] = after.native.store_epoch;
    return envelope;
}

}  // namespace

std::span<const ToolRoute> tool_routes() {
    return kRoutes;
}

std::string invalid_arguments_message(std::string_view catalogue, std::string_view tool) {
    std::vector<std::string> allowed;
    std::vector<std::string> required;
    auto document = parse_json(catalogue);
    if (document && document->is_object() && document->contains("tools") &&
        document->at("tools").is_array()) {
        for (const Json& entry : document->at("tools")) {
            if (!entry.is_object() || !entry.contains("name") || !entry.at("name").is_string() ||
                entry.at("name").get_ref<const std::string&>() != tool)
                continue;
            const Json schema = entry.value("inputSchema", Json::object());
            // A Json object iterates its keys in byte order.
            if (schema.contains("properties") && schema.at("properties").is_object())
                for (const auto& [key, _] : schema.at("properties").items()) allowed.push_back(key);
            if (schema.contains("required") && schema.at("required").is_array())
                for (const Json& key : schema.at("required"))
                    if (key.is_string()) required.push_back(key.get<std::string>());
            break;
        }
    }
    std::string message = "Invalid " + std::string(tool) + " arguments. Allowed fields: [" +
                          joined(allowed) + "]. Required: [" + joined(required) + "].";
    message += is_creation_tool(tool)
                   ? " Preview omits preview_token; apply requires its matching token."
                   : " Read the tool schema for nested values and limits.";
    return truncate_chars(message, kMessageChars);
}

Json dispatch_tool(ToolCall& call) {
    const Clock& clock = call.host.clock();
    auto refuse = [&](std::string_view code) { return failure_envelope(code, clock.wall_ms()); };
    const std::string& name = call.request.method;
    const Json& arguments = call.request.arguments;

    if (!ensure_client_connected(call.client_fd)) {
        // A retry of this request after the client has gone must find no preview of it.
        if (arguments.is_object() && arguments.contains("request_key") &&
            arguments.at("request_key").is_string()) {
            remove_request_previews(call.state.pending_previews, call.connection.id,
                                    arguments.at("request_key").get_ref<const std::string&>());
        }
        return refuse(kUnavailableText);
    }

    const Result<ToolCatalog>& catalog = init_tool_catalog();
    if (!catalog) return refuse(kUnavailableText);
    const CompiledTool* tool = catalog->find(name);
    if (!tool) return refuse(kInvalidArgumentText);
    if (!tool->input.valid(arguments)) {
        Json envelope = refuse(kInvalidArgumentText);
        envelope["error"]["message"] = invalid_arguments_message(catalogue_text(), name);
        return envelope;
    }
    const ToolRoute* route = find_route(name);
    if (!route) return refuse(kUnavailableText);

    // Declared before the definitions lock, so it is released after it.
    std::optional<AdmissionGuard> admission;
    ProcessManager& manager = call.host.manager();
    bool writes_configuration = false;
    if (auto kind = admission_kind(route->admission, arguments)) {
        writes_configuration = *kind == AdmissionKind::ConfigurationWrite;
        auto admitted = admit(manager.admission, *kind);
        if (!admitted) return refuse(kUnavailableText);
        admission.emplace(std::move(*admitted));
    }

    auto definitions = manager.definitions_lock.lock();
    if (!definitions) return refuse(kUnavailableText);
    auto app = call.host.app();
    auto owner = app ? app->state<ConfigOwner>() : nullptr;
    if (!owner) return refuse(kUnavailableText);
    auto snapshot = owner->snapshot();
    if (!snapshot) return refuse(kUnavailableText);
    if (snapshot->native.store_epoch != call.connection.store_epoch)
        return refuse(kUnauthorizedText);

    call.snapshot = &*snapshot;
    Result<Json> outcome = route->handler(call);
    call.snapshot = nullptr;

    // The state after the handler's own commit: only a configuration write can have made one
    // under the definitions lock.
    auto after = writes_configuration ? owner->snapshot() : std::move(snapshot);
    if (!after) return refuse(kUnavailableText);
    Json envelope = handler_envelope(outcome, call.state.app_instance_id, *after, clock.wall_ms());

    if (dump_json(envelope).size() > kEnvelopeLimit) return refuse(kCapacityExceededText);
    if (!output_schema_valid(*tool, envelope)) return refuse(kUnavailableText);
    return envelope;
}

}  // namespace qv
