/*
 * Answers read-only tool calls from the configuration snapshot carried by the call, adding live
 * process state from the manager where a tool needs it. A tool for one project takes its id from
 * the arguments and resolves it through grant_lookup before building anything; further access
 * checks then decide which fields are added. The listing tools build their whole item list first
 * and leave the cutting to page_of. Configuration reads within one call use the same snapshot, so
 * the ids and counts in a reply agree with each other.
 */
#include "agent/read_tools.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "agent/access.hpp"
#include "agent/creation.hpp"
#include "agent/cursors.hpp"
#include "agent/redaction.hpp"
#include "agent/service_views.hpp"
#include "agent/storage.hpp"
#include "common/error_codes.hpp"
#include "config/config_owner.hpp"
#include "services/actions.hpp"
#include "services/definitions.hpp"
#include "services/process.hpp"

namespace qv {

namespace {

// Bounds what a trusted local connection is shown; the grants of other connections are held to the
// same number when they are validated.
constexpr size_t kMaxReadableProjects = 1000;
// What get_capabilities announces; the bridge speaks these versions of the agent protocol.
const char* const kSupportedProtocolVersions[] = {"2025-06-18", "2025-11-25", "2026-07-28"};

// The reference points into the call's own arguments or at a static empty text, so it must not
// outlive the call. A missing or non-string id becomes the empty text and goes through
// grant_lookup like any other id, which spares the callers a separate check.
const std::string& project_id_argument(const ToolCall& call) {
    static const std::string none;
    const Json& args = call.request.arguments;
    if (!args.is_object()) return none;
    auto it = args.find("project_id");
    return it != args.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
}

// This scans every service, so list_projects costs visible projects times services.
size_t service_count(const AppConfig& config, const std::string& project_id) {
    return static_cast<size_t>(
        std::count_if(config.services.begin(), config.services.end(),
                      [&](const Service& s) { return s.project_id == project_id; }));
}

Json project_summary(const AppConfig& config, const Project& project) {
    Json out = Json::object();
    out["id"] = project.id;
    out["name"] = project.name;
    out["service_count"] = service_count(config, project.id);
    return out;
}

// One page of the listing tool's full item list.
Result<Json> page_of(const ToolCall& call, const std::vector<Json>& items) {
    const ConfigState& snapshot = *call.snapshot;
    // The scope names what the page depends on: who asks, the tool, its arguments, and the state
    // of the store and the permissions. Anything new that can change a list's content or order
    // between two pages belongs here too.
    PageScope scope{call.connection.id,       call.request.method,
                    call.request.arguments,   snapshot.native.store_epoch,
                    snapshot.native.revision, call.connection.permission_revision};
    // The clock gives milliseconds and the page context takes whole seconds; the division drops
    // the rest, so 1,999 ms counts as 1 s.
    PageContext context{call.host.cursor_key(), call.host.clock().wall_ms() / 1000,
                        call.host.manager().timings().page_cursor_lifetime};
    auto page = paginate(context, scope, items);
    if (!page) return fail(std::string(page_error_code(page.error())));
    return std::move(*page);
}

// An action may have no folder of its own; a service always has one.
enum class PathWhenEmpty { Kept, Left };

// A definition's folder and command with secrets redacted, and whether redaction changed either.
void put_definition(Json& item, const std::string& path_text, const std::string& command_text,
                    PathWhenEmpty empty_path) {
    RedactedText path = redact_secrets(path_text);
    RedactedText command = redact_secrets(command_text);
    // One flag covers both texts, so a reader learns that something was hidden but not in which of
    // them.
    item["definition_redacted"] = path.changed || command.changed;
    // An action without a folder gets no "path" member at all, while a service keeps "path" even
    // when it is empty.
    if (empty_path == PathWhenEmpty::Kept || !path.text.empty())
        item["path"] = std::move(path.text);
    item["command"] = std::move(command.text);
}

}  // namespace

Result<Json> get_capabilities(ToolCall& call) {
    const Connection& c = call.connection;
    const ConfigState& snapshot = *call.snapshot;
    Json readable = Json::array();
    // A trusted local connection has its list made from the snapshot, whatever its stored grants
    // say; for the others the stored grants are the source.
    if (c.trusted_local) {
        for (const Project& p : snapshot.config.projects) {
            // With 1200 projects the first 1000 in configuration order are listed, while
            // "all_projects" below still says true.
            if (readable.size() == kMaxReadableProjects) break;
            readable.push_back(Json(to_json(Grant{p.id, true, true, true, true})));
        }
    } else {
        for (const Grant& g : c.grants.projects) {
            // A grant can outlive its project, so grants whose project is not in the snapshot are
            // left out of the reply.
            bool exists =
                std::any_of(snapshot.config.projects.begin(), snapshot.config.projects.end(),
                            [&](const Project& p) { return p.id == g.project_id; });
            if (exists) readable.push_back(Json(to_json(g)));
        }
    }
    Json versions = Json::array();
    for (const char* v : kSupportedProtocolVersions) versions.push_back(v);
    Json out = Json::object();
    out["api_major"] = 1;
    out["platform"] = "linux";
    out["supported_protocol_versions"] = std::move(versions);
    out["all_projects"] = c.trusted_local;
    out["readable_projects"] = std::move(readable);
    out["create_projects"] = c.trusted_local || c.grants.create_projects;
    out["extend_created_projects"] = c.trusted_local || c.grants.extend_created_projects;
    // These three follow trusted_local alone; no grant turns them on.
    out["control_available"] = c.trusted_local;
    out["service_edit_available"] = c.trusted_local;
    out["output_available"] = c.trusted_local;
    return out;
}

// Projects the connection may not see are left out without an error, so a connection with no
// visible project gets a page without items.
Result<Json> list_projects(ToolCall& call) {
    const ConfigState& snapshot = *call.snapshot;
    std::vector<Json> items;
    for (const Project& p : snapshot.config.projects)
        if (has_metadata_access(call.connection, snapshot.native, p.id))
            items.push_back(project_summary(snapshot.config, p));
    return page_of(call, items);
}

Result<Json> get_project(ToolCall& call) {
    const ConfigState& snapshot = *call.snapshot;
    const std::string& id = project_id_argument(call);
    // The lookup yields a pointer to the project, hence the double dereference further down.
    auto project = grant_lookup(call.connection, snapshot.config, snapshot.native, id);
    if (!project) return fail(project.error());
    // Both id lists are complete and in configuration order; unlike the listing tools, this reply
    // is not paged.
    Json service_ids = Json::array();
    for (const Service& s : snapshot.config.services)
        if (s.project_id == id) service_ids.push_back(s.id);
    Json action_ids = Json::array();
    for (const ProjectAction& a : (*project)->actions) action_ids.push_back(a.id);
    Json out = Json::object();
    out["project"] = project_summary(snapshot.config, **project);
    out["service_ids"] = std::move(service_ids);
    out["action_ids"] = std::move(action_ids);
    // Without definitions access both members are absent, so a missing "definition_redacted" means
    // the text was withheld, not that it was unchanged.
    if (has_definitions_access(call.connection, id)) {
        RedactedText description = redact_secrets((*project)->description);
        out["description"] = std::move(description.text);
        out["definition_redacted"] = description.changed;
    }
    return out;
}

Result<Json> list_services(ToolCall& call) {
    const ConfigState& snapshot = *call.snapshot;
    const std::string& id = project_id_argument(call);
    auto project = grant_lookup(call.connection, snapshot.config, snapshot.native, id);
    if (!project) return fail(project.error());
    const bool runtime = has_runtime_access(call.connection, snapshot.native, id);
    const bool definitions = has_definitions_access(call.connection, id);
    // Statuses only for a connection that may see them.
    std::map<std::string, ServiceStatus> statuses;
    if (runtime) {
        // One fetch before the loop serves every item. When it fails the whole call fails, so a
        // listing without statuses is not mistaken for one where none is known.
        auto all = all_service_statuses(call.host.manager());
        if (!all) return fail("unavailable");
        statuses = std::move(*all);
    }
    std::vector<Json> items;
    for (const Service& s : snapshot.config.services) {
        if (s.project_id != id) continue;
        Json item = Json::object();
        item["id"] = s.id;
        item["project_id"] = id;
        item["name"] = s.name;
        // The map stays empty without runtime access, so this one lookup covers both cases: not
        // allowed to see the status, and no status known for this service.
        if (auto known = statuses.find(s.id); known != statuses.end())
            item["status"] = process_status_name(known->second.status);
        if (definitions) put_definition(item, s.path, s.command, PathWhenEmpty::Kept);
        items.push_back(std::move(item));
    }
    return page_of(call, items);
}

Result<Json> list_actions(ToolCall& call) {
    const ConfigState& snapshot = *call.snapshot;
    const std::string& id = project_id_argument(call);
    auto project = grant_lookup(call.connection, snapshot.config, snapshot.native, id);
    if (!project) return fail(project.error());
    const bool definitions = has_definitions_access(call.connection, id);
    std::vector<Json> items;
    for (const ProjectAction& a : (*project)->actions) {
        Json item = Json::object();
        item["id"] = a.id;
        item["project_id"] = id;
        item["name"] = a.name;
        // The folder is left out when empty, unlike in list_services.
        if (definitions) put_definition(item, a.path, a.command, PathWhenEmpty::Left);
        items.push_back(std::move(item));
    }
    return page_of(call, items);
}

Result<Json> get_action_run(ToolCall& call) {
    const ConfigState& snapshot = *call.snapshot;
    const std::string& id = project_id_argument(call);
    auto project = grant_lookup(call.connection, snapshot.config, snapshot.native, id);
    if (!project) return fail(project.error());
    // Missing runtime access and an unknown action below give the same text, so the caller cannot
    // tell from the reply whether the action exists.
    if (!has_runtime_access(call.connection, snapshot.native, id)) return fail(kNotVisibleText);
    const Json& args = call.request.arguments;
    const Json* action_id = args.contains("action_id") ? &args.at("action_id") : nullptr;
    const auto& actions = (*project)->actions;
    // Only this project's actions are searched, so the id of another project's action is not found
    // even if the connection may see that project. A missing or non-string action_id matches
    // nothing.
    auto action = std::find_if(actions.begin(), actions.end(), [&](const ProjectAction& a) {
        return action_id && action_id->is_string() && *action_id == a.id;
    });
    if (action == actions.end()) return fail(kNotVisibleText);
    auto runs = get_action_runs(call.host.manager());
    if (!runs) return fail("unavailable");
    // Stays null when the manager holds no run for the action: the call still succeeds, with "run"
    // null.
    Json run = nullptr;
    if (auto found = runs->find(action->id); found != runs->end()) {
        run = Json::object();
        run["action_id"] = found->second.action_id;
        run["running"] = found->second.running;
        // An absent exit code is sent as null, which keeps it apart from an exit code of 0.
        run["exit_code"] = found->second.exit_code ? Json(*found->second.exit_code) : Json(nullptr);
    }
    Json out = Json::object();
    out["run"] = std::move(run);
    return out;
}

Result<Json> get_service_status(ToolCall& call) {
    // No check is made here: the connection, the snapshot and the raw arguments go on to the view
    // as they are.
    return service_status_view(call.connection, *call.snapshot, call.request.arguments,
                               call.host.manager());
}

Result<Json> get_service_logs(ToolCall& call) {
    return service_output_view(call.connection, *call.snapshot, call.request.arguments,
                               call.host.manager());
}

}  // namespace qv
