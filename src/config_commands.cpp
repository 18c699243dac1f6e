#include "config_commands.hpp"

#include "config_owner.hpp"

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

Result<AppConfig> load_config_with_operation(const AppShell& app) {
    Operation operation = begin_config_operation(app, "load");
    operation.accept();
    auto config = current_config(app);
    if (config) {
        if (auto recorder = app.state<Diagnostics>()) recorder->set_known_actions(config->projects);
    }
    operation.finish(config ? Outcome::Succeeded : Outcome::Failed);
    return config;
}

Result<OrderedJson> load_config_command(const AppShell& app) {
    auto config = load_config_with_operation(app);
    if (!config) return fail(config.error());
    return app_config_record(*config);
}

Result<Json> load_config_snapshot_command(const AppShell& app) {
    if (auto loaded = load_config_with_operation(app); !loaded) return fail(loaded.error());
    // A second hold of the owner's mutex: a commit in between is in the reply, but not in the
    // known-action table (its writer refreshes the table itself).
    auto owner = app.state<ConfigOwner>();
    if (!owner) return fail(kOwnerUnavailableText);
    auto snapshot = owner->snapshot_reply();
    if (!snapshot) return fail(snapshot.error());
    return config_snapshot_value(*snapshot);
}

}  // namespace qv
