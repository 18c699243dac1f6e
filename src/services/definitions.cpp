#include "services/definitions.hpp"

#include <utility>
#include <vector>

#include "common/take_lock.hpp"
#include "config/config_commands.hpp"
#include "config/config_owner.hpp"

namespace qv {

Result<Guarded<Unit>::Lock> lock_definitions(ProcessManager& manager) {
    return manager.definitions_lock.lock();
}

bool readiness_config_equal(const std::optional<ReadinessConfig>& a,
                            const std::optional<ReadinessConfig>& b) {
    if (!a || !b) return !a && !b;
    return a->mode == b->mode && a->url == b->url;
}

bool service_definition_equal(const std::optional<Service>& a, const std::optional<Service>& b) {
    if (!a || !b) return false;
    return a->command == b->command && a->path == b->path &&
           readiness_config_equal(a->readiness, b->readiness);
}

std::optional<ServiceStatus> status_with_definition_match(const AppConfig& config,
                                                          ProcessManager& manager,
                                                          const std::string& service_id,
                                                          ServiceRuntime& record) {
    const Service* saved = nullptr;
    for (const auto& s : config.services) {
        if (s.id == service_id) {
            saved = &s;
            break;
        }
    }
    bool matches = false;
    if (!saved) {
        record.stop_requested->store(true);
    } else {
        matches = service_definition_equal(record.definition, *saved);
    }
    if (matches == record.config_matches) return std::nullopt;
    record.config_matches = matches;
    if (record.conflict) record.conflict->config_matches = matches;
    record.revision = manager.next_revision();
    return build_service_status(service_id, record);
}

OrderedJson config_changed_json(const CommittedRevision& committed, const std::string& origin,
                                const std::optional<std::string>& ui_write_id) {
    OrderedJson j = OrderedJson::object();
    j["store_epoch"] = committed.store_epoch;
    j["revision"] = committed.revision;
    j["origin"] = origin;
    j["ui_write_id"] = optional_value(ui_write_id);
    return j;
}

void publish_config_changed(AppShell& app, ProcessManager& manager, const AppConfig& config,
                            const CommittedRevision& committed, const std::string& origin,
                            const std::optional<std::string>& ui_write_id) {
    std::vector<ServiceStatus> changed;
    {
        auto services = take_lock(manager.services);
        for (auto& [id, record] : *services) {
            if (auto s = status_with_definition_match(config, manager, id, record)) {
                changed.push_back(std::move(*s));
            }
        }
    }
    for (const auto& s : changed) emit_service_status(app, s);
    refresh_known_actions(app, config.projects);
    app.emit("config-changed", config_changed_json(committed, origin, ui_write_id));
}

Status publish_config_changed(AppShell& app, const CommittedRevision& committed,
                              const std::string& origin,
                              const std::optional<std::string>& ui_write_id) {
    auto manager = app.state<ProcessManager>();
    auto owner = app.state<ConfigOwner>();
    if (!manager || !owner) return fail(kOwnerUnavailableText);
    auto saved = owner->snapshot();
    if (!saved) return fail(saved.error());
    try {
        publish_config_changed(app, *manager, saved->config, committed, origin, ui_write_id);
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
    return {};
}

Result<std::map<std::string, ServiceStatus>> all_service_statuses(ProcessManager& manager) {
    auto services = manager.services.lock();
    if (!services) return fail(services.error());
    std::map<std::string, ServiceStatus> out;
    for (const auto& [id, record] : **services) out.emplace(id, build_service_status(id, record));
    return out;
}

OrderedJson to_json(const std::map<std::string, ServiceStatus>& statuses) {
    OrderedJson j = OrderedJson::object();
    for (const auto& [id, s] : statuses) j[id] = to_json(s);
    return j;
}

Result<ServiceStatus> one_service_status(ProcessManager& manager, const std::string& service_id) {
    auto services = manager.services.lock();
    if (!services) return fail(services.error());
    auto it = (*services)->find(service_id);
    if (it == (*services)->end()) return idle_service_status(service_id);
    return build_service_status(service_id, it->second);
}

}  // namespace qv
