#include "agent/service_views.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "agent/access.hpp"
#include "agent/cursors.hpp"
#include "agent/redaction.hpp"
#include "common/error_codes.hpp"
#include "services/agent_runtime.hpp"
#include "services/definitions.hpp"

namespace qv {

namespace {

const std::string* text_argument(const Json& arguments, const char* key) {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

const Service* find_service(const AppConfig& config, std::string_view project_id,
                            std::string_view service_id) {
    for (const Service& s : config.services)
        if (s.project_id == project_id && s.id == service_id) return &s;
    return nullptr;
}

Json readiness_view(const std::optional<ReadinessState>& readiness) {
    if (!readiness) return nullptr;
    Json out = Json::object();
    out["kind"] = readiness->kind;
    out["slow"] = readiness->slow;
    out["elapsed_ms"] = readiness->elapsed_ms;
    out["http_status"] = readiness->http_status ? Json(*readiness->http_status) : Json(nullptr);
    return out;
}

Json status_view(const std::string& project_id, const std::string& service_id,
                 const ServiceStatus& status) {
    Json out = Json::object();
    out["project_id"] = project_id;
    out["service_id"] = service_id;
    out["process_status"] = process_status_name(status.process_status);
    out["status"] = process_status_name(status.status);
    out["generation"] = std::to_string(status.generation);
    out["runtime_revision"] = std::to_string(status.revision);
    out["exit_code"] = status.exit_code ? Json(*status.exit_code) : Json(nullptr);
    out["readiness"] = readiness_view(status.readiness);
    out["failure_code"] =
        status.failure
            ? Json(std::string(agent_failure_code(failure_kind_name(status.failure->kind))))
            : Json(nullptr);
    out["ports"] = nullptr;
    out["ports_sampled_at"] = nullptr;
    out["metrics"] = nullptr;
    out["config_matches"] = status.config_matches;
    return out;
}

// The project and the service named by the arguments, when the project is visible and holds
// the service.
struct Target {
    const std::string* project_id;
    const Service* service;
};

Result<Target> find_target(const Connection& connection, const ConfigState& snapshot,
                           const Json& arguments) {
    const std::string* project_id = text_argument(arguments, "project_id");
    if (!project_id) return fail(kInvalidArgumentText);
    auto project = grant_lookup(connection, snapshot.config, snapshot.native, *project_id);
    if (!project) return fail(project.error());
    const std::string* service_id = text_argument(arguments, "service_id");
    const Service* service =
        service_id ? find_service(snapshot.config, *project_id, *service_id) : nullptr;
    if (!service) return fail(kNotVisibleText);
    return Target{project_id, service};
}

uint32_t line_limit(const Json& arguments) {
    uint64_t limit = kDefaultAgentLogLines;
    if (arguments.is_object() && arguments.contains("limit"))
        limit = non_negative_integer(arguments.at("limit")).value_or(kDefaultAgentLogLines);
    return static_cast<uint32_t>(std::clamp<uint64_t>(limit, 1, kMaxAgentLogLines));
}

Json line_view(const LogLine& line, std::string text) {
    Json out = Json::object();
    out["stream"] = line.stream;
    out["text"] = std::move(text);
    out["timestamp_ms"] = line.stream == "terminal" ? Json(nullptr) : Json(line.ts);
    return out;
}

}  // namespace

std::string_view agent_failure_code(std::string_view kind) {
    for (std::string_view known : {"process-exit", "startup-readiness", "port-conflict"})
        if (kind == known) return known;
    return "other";
}

Result<Json> service_status_view(const Connection& connection, const ConfigState& snapshot,
                                 const Json& arguments, ProcessManager& manager) {
    auto target = find_target(connection, snapshot, arguments);
    if (!target) return fail(target.error());
    if (!has_runtime_access(connection, snapshot.native, *target->project_id))
        return fail(kNotVisibleText);
    const std::string& service_id = *text_argument(arguments, "service_id");
    auto status = one_service_status(manager, service_id);
    if (!status) return fail("unavailable");
    return status_view(*target->project_id, service_id, *status);
}

Result<Json> service_output_view(const Connection& connection, const ConfigState& snapshot,
                                 const Json& arguments, ProcessManager& manager) {
    if (!connection.trusted_local) return fail("unauthorized");
    auto target = find_target(connection, snapshot, arguments);
    if (!target) return fail(target.error());

    AgentServiceOutput output =
        service_output_for_agent(manager, target->service->id, line_limit(arguments));
    std::vector<std::string> texts;
    texts.reserve(output.lines.size());
    for (const LogLine& line : output.lines) texts.push_back(line.text);
    RedactedLines redacted = redact_log_lines(texts);

    // The newest lines whose JSON forms fit the budget, each counted with one byte more.
    std::vector<Json> kept;
    size_t used = 0;
    bool truncated = output.truncated;
    for (size_t i = output.lines.size(); i-- > 0;) {
        Json line = line_view(output.lines[i], std::move(redacted.texts[i]));
        size_t size = dump_json(line).size() + 1;
        if (used + size > kAgentOutputJsonBudget) {
            truncated = true;
            break;
        }
        used += size;
        kept.push_back(std::move(line));
    }
    std::reverse(kept.begin(), kept.end());

    const bool adopted = output.status.status == ProcessStatus::Adopted;
    Json out = Json::object();
    out["project_id"] = *target->project_id;
    out["service_id"] = target->service->id;
    out["generation"] = std::to_string(output.status.generation);
    out["available"] = output.available;
    out["unavailable_reason"] = output.available ? Json(nullptr)
                                : adopted        ? Json("external-output-not-captured")
                                                 : Json("not-captured");
    out["scope"] = "retained-service-output";
    out["includes_previous_runs"] = true;
    out["untrusted_content"] = true;
    out["lines"] = std::move(kept);
    out["truncated"] = truncated;
    out["redacted"] = redacted.changed;
    out["ordering"] = "system-context-then-terminal-output";
    return out;
}

}  // namespace qv
