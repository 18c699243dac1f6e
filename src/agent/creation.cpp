#include "agent/creation.hpp"

#include <limits>
#include <optional>

#include "agent/access.hpp"
#include "agent/previews.hpp"
#include "agent/receipts.hpp"
#include "agent/service_inputs.hpp"
#include "agent/tool_dispatch.hpp"
#include "common/crypto.hpp"
#include "common/error_codes.hpp"
#include "common/utf8.hpp"
#include "config/config_owner.hpp"
#include "protocol/envelope.hpp"
#include "services/admission.hpp"
#include "services/definitions.hpp"
#include "services/process.hpp"

namespace qv {

namespace {

constexpr const char* kPreviewExpired = "preview-expired";
constexpr const char* kCreateProject = "create_project";

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

const Json& services_of(const Json& arguments) {
    static const Json kNone = Json::array();
    const Json* v = member(arguments, "services");
    return v && v->is_array() ? *v : kNone;
}

bool has_services(const Json& arguments) {
    return !services_of(arguments).empty();
}

// The trimmed "name" of each proposed service, in order.
std::vector<std::string> service_names(const Json& arguments) {
    std::vector<std::string> names;
    for (const Json& item : services_of(arguments))
        names.emplace_back(trim_unicode_whitespace(text_or_empty(item, "name")));
    return names;
}

Json preview_result(const PendingPreview& p, bool creates_project) {
    Json out = Json::object();
    out["expected_revision"] = p.expected_revision;
    out["expires_at"] = utc_timestamp(p.expires_at * 1000);
    out["persisted"] = false;
    out["preview_token"] = p.preview_token;
    out["project_id"] = creates_project ? Json(nullptr) : Json(p.project_id);
    out["project_name"] = p.project_name;
    out["service_names"] = service_names(p.arguments);
    out["warnings"] = p.warnings;
    return out;
}

Json creation_result(const PendingPreview& p, const Json& arguments, uint64_t commit_revision) {
    Json services = Json::array();
    const std::vector<std::string> names = service_names(arguments);
    for (size_t i = 0; i < names.size() && i < p.service_ids.size(); ++i) {
        Json entry = Json::object();
        entry["id"] = p.service_ids[i];
        entry["name"] = names[i];
        services.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["commit_revision"] = std::to_string(commit_revision);
    out["project_id"] = p.project_id;
    out["project_name"] = p.project_name;
    out["replayed"] = false;
    out["services"] = std::move(services);
    out["started"] = false;
    return out;
}

// Probes every folder the check needs within the request's time limit, then checks.
Result<std::vector<Json>> check_inputs(McpHost& host, const std::vector<Service>& services,
                                       std::string_view project_id, const Json& arguments) {
    ProcessManager& manager = host.manager();
    auto folders =
        probe_folders(manager.runtime(), folders_to_probe(services, project_id, arguments),
                      manager.timings().agent_folder_checks);
    if (!folders) return fail(folders.error());
    return validate_service_inputs(services, project_id, arguments, &*folders);
}

struct CreationContext {
    McpHost& host;
    HostState& state;
    const Connection& connection;
    const std::string& tool;
    const Json& arguments;
    int client_fd;
    const ConfigState& snapshot;
    int64_t now_s;
};

Result<Json> preview(CreationContext& c, PendingPreview* pending, const std::string& request_key,
                     const std::string& digest) {
    const bool creates = c.tool == kCreateProject;
    if (pending) return preview_result(*pending, creates);
    if (c.state.pending_previews.size() >= kMaxPendingPreviews ||
        count_connection_previews(c.state.pending_previews, c.connection.id) >=
            kMaxConnectionPreviews)
        return fail(kCapacityExceededText);

    PendingPreview p;
    if (creates) {
        std::string name(trim_unicode_whitespace(text_or_empty(c.arguments, "name")));
        if (name.empty() || contains_nul(name)) return fail(kInvalidArgumentText);
        const Json* duplicate = member(c.arguments, "allow_duplicate_name");
        const bool allow = duplicate && duplicate->is_boolean() && duplicate->get<bool>();
        if (!allow && project_name_taken(c.connection, c.snapshot.config, c.snapshot.native, name))
            return fail("name-conflict");
        p.project_id = uuid_v4();
        p.project_name = std::move(name);
    } else {
        if (text_or_empty(c.arguments, "expected_revision") != c.snapshot.native.revision)
            return fail(kStateChangedText);
        const std::string project_id = text_or_empty(c.arguments, "project_id");
        auto project = grant_lookup(c.connection, c.snapshot.config, c.snapshot.native, project_id);
        if (!project) return fail(project.error());
        p.project_id = project_id;
        p.project_name = (*project)->name;
    }
    auto warnings = check_inputs(c.host, c.snapshot.config.services, p.project_id, c.arguments);
    if (!warnings) return fail(warnings.error());

    p.connection_id = c.connection.id;
    p.request_key = request_key;
    p.digest = digest;
    p.preview_token = [] {
        uint8_t bytes[32];
        random_bytes(bytes, sizeof bytes);
        return to_hex(bytes, sizeof bytes);
    }();
    p.expected_revision = c.snapshot.native.revision;
    for (size_t i = 0; i < services_of(c.arguments).size(); ++i) p.service_ids.push_back(uuid_v4());
    p.warnings = std::move(*warnings);
    p.arguments = c.arguments;
    p.expires_at = c.now_s + kPreviewLifetimeSeconds;
    p.permission_revision = c.connection.permission_revision;
    Json result = preview_result(p, creates);
    c.state.pending_previews.push_back(std::move(p));
    return result;
}

// The change of an apply's commit, made on the commit's working copy. Folders were checked
// before the commit; only the grant and the names are checked again here.
ConfigChange creation_change(const CreationContext& c, const PendingPreview& p,
                             const Json& result) {
    return [&c, &p, &result](ConfigState& next) -> Status {
        if (auto allowed =
                check_creation_grant(c.connection, c.tool, c.arguments, next.config, next.native);
            !allowed)
            return allowed;
        if (auto names =
                validate_service_inputs(next.config.services, p.project_id, c.arguments, nullptr);
            !names)
            return fail(names.error());
        prune_creation_receipts(next.native.creation_receipts, c.now_s);
        Json receipt = Json::object();
        receipt["connection_id"] = c.connection.id;
        receipt["request_key"] = p.request_key;
        receipt["request_created_at"] = text_or_empty(c.arguments, "request_created_at");
        receipt["digest"] = p.digest;
        receipt["created_at"] = c.now_s;
        receipt["result"] = result;
        if (auto appended = append_creation_receipt(next.native, std::move(receipt)); !appended)
            return appended;

        if (c.tool == kCreateProject) {
            Project project;
            project.id = p.project_id;
            project.name = p.project_name;
            project.description = text_or_empty(c.arguments, "description");
            project.action_groups.push_back(ActionGroup{"default", "Actions"});
            next.config.projects.push_back(std::move(project));
            next.native.created_projects[p.project_id] = c.connection.id;
        }
        const Json& inputs = services_of(c.arguments);
        for (size_t i = 0; i < inputs.size() && i < p.service_ids.size(); ++i) {
            Service s;
            s.id = p.service_ids[i];
            s.project_id = p.project_id;
            s.name = std::string(trim_unicode_whitespace(text_or_empty(inputs[i], "name")));
            s.path = text_or_empty(inputs[i], "path");
            s.command = text_or_empty(inputs[i], "command");
            next.config.services.push_back(std::move(s));
        }
        return {};
    };
}

Result<Json> apply(CreationContext& c, PendingPreview* pending) {
    if (!pending) return fail(kPreviewExpired);
    const Json* token = member(c.arguments, "preview_token");
    if (!token || !token->is_string() ||
        !constant_time_equal(token->get_ref<const std::string&>(), pending->preview_token))
        return fail(kPreviewExpired);
    if (pending->expected_revision != c.snapshot.native.revision ||
        pending->permission_revision != c.connection.permission_revision)
        return fail(kStateChangedText);
    auto checked =
        check_inputs(c.host, c.snapshot.config.services, pending->project_id, c.arguments);
    if (!checked) return fail(checked.error());

    auto revision = parse_revision_text(c.snapshot.native.revision);
    if (!revision) return fail("save-failed");
    if (*revision == std::numeric_limits<uint64_t>::max()) return fail(kCapacityExceededText);
    const PendingPreview p = *pending;
    const Json result = creation_result(p, c.arguments, *revision + 1);

    auto app = c.host.app();
    auto owner = app ? app->state<ConfigOwner>() : nullptr;
    if (!owner) return fail("unavailable");
    CommitGuard guard{WriterKind::AgentTool,
                      Expectation{c.connection.store_epoch, p.expected_revision}};
    auto committed = owner->transact(guard, creation_change(c, p, result), c.client_fd);
    // Only a commit that ran tells the gate: a refusal before it changed nothing.
    c.host.manager().admission->set_definitions_settled(committed.ok());
    if (!committed) return fail(committed.error());

    (void)publish_config_changed(*app, {committed->store_epoch, committed->revision}, "mcp",
                                 std::nullopt);
    remove_request_previews(c.state.pending_previews, c.connection.id, p.request_key);
    return result;
}

}  // namespace

Status check_creation_grant(const Connection& connection, std::string_view tool,
                            const Json& arguments, const AppConfig& config, const Native& native) {
    if (connection.trusted_local) return {};
    const Grants& grants = connection.grants;
    if (tool == kCreateProject) {
        if (!grants.create_projects) return fail(kUnauthorizedText);
        if (has_services(arguments) && !grants.extend_created_projects)
            return fail(kUnauthorizedText);
        return {};
    }
    const Json* id = member(arguments, "project_id");
    if (!id || !id->is_string()) return fail(kInvalidArgumentText);
    const std::string& project_id = id->get_ref<const std::string&>();
    if (auto project = grant_lookup(connection, config, native, project_id); !project)
        return fail(project.error());
    for (const Grant& g : grants.projects)
        if (g.project_id == project_id && g.add_services) return {};
    auto created = native.created_projects.find(project_id);
    if (grants.extend_created_projects && created != native.created_projects.end() &&
        created->second == connection.id)
        return {};
    return fail(kUnauthorizedText);
}

Result<Json> handle_creation(ToolCall& call) {
    const Json& arguments = call.request.arguments;
    const int64_t now_s = call.host.clock().wall_ms() / 1000;
    if (auto at = parse_request_created_at(arguments, now_s); !at) return fail(at.error());

    const ConfigState* snapshot = call.snapshot;
    if (!snapshot) return fail("unavailable");
    if (snapshot->recovery_required) return fail("config-recovery-required");

    const std::string& tool = call.request.method;
    if (auto allowed = check_creation_grant(call.connection, tool, arguments, snapshot->config,
                                            snapshot->native);
        !allowed)
        return fail(allowed.error());
    const std::string digest = creation_digest(arguments, tool);
    auto replayed = replay_creation(call.connection, *snapshot, arguments, digest);
    if (!replayed) return fail(replayed.error());
    if (*replayed) return std::move(**replayed);

    prune_expired_previews(call.state.pending_previews, now_s);
    const std::string request_key = text_or_empty(arguments, "request_key");
    PendingPreview* pending =
        find_pending_preview(call.state.pending_previews, call.connection.id, request_key);
    if (pending && pending->digest != digest) return fail("request-conflict");

    CreationContext context{call.host, call.state,     call.connection, tool,
                            arguments, call.client_fd, *snapshot,       now_s};
    if (text_or_empty(arguments, "mode") == "preview")
        return preview(context, pending, request_key, digest);
    return apply(context, pending);
}

Result<Json> get_creation_result(ToolCall& call) {
    const Json& arguments = call.request.arguments;
    const int64_t now_s = call.host.clock().wall_ms() / 1000;
    if (auto at = parse_request_created_at(arguments, now_s); !at) return fail(at.error());
    if (!call.snapshot) return fail("unavailable");
    auto found = replay_creation(call.connection, *call.snapshot, arguments, std::nullopt);
    if (!found) return fail(found.error());
    if (!*found) return fail("not-found");
    return std::move(**found);
}

}  // namespace qv
