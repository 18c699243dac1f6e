#include "config/config_commands.hpp"

#include <algorithm>

#include "config/config_owner.hpp"

namespace qv {

namespace {
std::optional<Diagnostics> registered_recorder(const AppShell& app) {
    auto recorder = app.state<Diagnostics>();
    if (!recorder) return std::nullopt;
    return *recorder;
}
}  // namespace

Operation begin_config_operation(const AppShell& app, std::string_view kind) {
    Event template_event =
        new_event(EventName::ConfigOperation, {app_scope()}, Severity::Info, Outcome::Requested)
            .with_fact("kind", std::string(kind))
            .with_fact("schema", 0);
    return Operation::begin(registered_recorder(app), std::move(template_event));
}

std::vector<ActionOfProject> actions_of_projects(const std::vector<Project>& projects) {
    std::vector<ActionOfProject> actions;
    for (const auto& project : projects)
        for (const auto& action : project.actions) actions.push_back({action.id, project.id});
    return actions;
}

void refresh_known_actions(const AppShell& app, const std::vector<Project>& projects) {
    if (auto recorder = app.state<Diagnostics>())
        recorder->set_known_actions(actions_of_projects(projects));
}

std::optional<std::string> scope_label(const Scope& scope, const AppConfig& config) {
    auto name_of = [&](const auto& list) -> std::optional<std::string> {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const auto& item) { return item.id == scope.id; });
        if (it == list.end()) return std::nullopt;
        return it->name;
    };
    switch (scope.kind) {
        case ScopeKind::App:
            return std::string("Quorvane");
        case ScopeKind::Project:
            return name_of(config.projects);
        case ScopeKind::Service:
            return name_of(config.services);
        case ScopeKind::Action:
            for (const auto& project : config.projects)
                if (auto name = name_of(project.actions)) return name;
            return std::nullopt;
        case ScopeKind::Terminal:
            return std::nullopt;
    }
    return std::nullopt;
}

Result<AppConfig> load_config_with_operation(const AppShell& app) {
    Operation operation = begin_config_operation(app, "load");
    operation.accept();
    auto config = current_config(app);
    if (config) {
        refresh_known_actions(app, config->projects);
    }
    operation.finish(config ? Outcome::Succeeded : Outcome::Failed);
    return config;
}

Result<OrderedJson> load_config_command(const AppShell& app) {
    auto config = load_config_with_operation(app);
    if (!config) return fail(config.error());
    return to_json(*config);
}

Result<ConfigSnapshot> load_config_snapshot_command(const AppShell& app) {
    if (auto loaded = load_config_with_operation(app); !loaded) return fail(loaded.error());
    // A second hold of the owner's mutex: a commit in between is in the reply, but not in the
    // known-action table (its writer refreshes the table itself).
    auto owner = app.state<ConfigOwner>();
    if (!owner) return fail(kOwnerUnavailableText);
    return owner->snapshot_reply();
}

}  // namespace qv
