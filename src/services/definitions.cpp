/*
 * Keeps the service records in step with the saved configuration, answers status queries and
 * returns crashed services to idle. After a commit, publish_config_changed takes the owner's
 * snapshot, re-matches the records under the services lock and emits the results once that lock is
 * released. Dismissing a crash takes the definitions lock, the admission gate and the services
 * lock in that order, and emits after letting go of them. Both paths draw a new revision from the
 * manager for a record whose status they change, which is how a stale view is recognised later.
 */
#include "services/definitions.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/take_lock.hpp"
#include "config/config_commands.hpp"
#include "config/config_owner.hpp"
#include "services/port_monitor.hpp"

namespace qv {

bool readiness_config_equal(const std::optional<ReadinessConfig>& a,
                            const std::optional<ReadinessConfig>& b) {
    // Two absent configs are equal, one absent against one present is not; past this line both can
    // be dereferenced.
    if (!a || !b) return !a && !b;
    return a->mode == b->mode && a->url == b->url;
}

bool service_definition_equal(const std::optional<Service>& a, const std::optional<Service>& b) {
    // Unlike readiness above, two absent definitions do not count as equal: a match needs a
    // definition on both sides.
    if (!a || !b) return false;
    return a->command == b->command && a->path == b->path &&
           readiness_config_equal(a->readiness, b->readiness);
}

namespace {

// Re-matches one record against the configuration (call with `services` held); a status only
// when its config_matches changed. A service the configuration no longer holds is flagged to stop.
std::optional<ServiceStatus> status_with_definition_match(const AppConfig& config,
                                                          ProcessManager& manager,
                                                          const std::string& service_id,
                                                          ServiceRuntime& record) {
    const Service* saved = find_saved_service(config, service_id);
    bool matches = false;
    if (!saved) {
        // Runs before the early return below, so the stop flag is set even when config_matches was
        // already false and no status results.
        record.stop_requested->store(true);
    } else {
        matches = service_definition_equal(record.definition, *saved);
    }
    // An unchanged match takes no revision. dismissable compares revisions exactly, so a new one
    // here would make the front end's view stale after every unrelated commit.
    if (matches == record.config_matches) return std::nullopt;
    record.config_matches = matches;
    if (record.conflict) record.conflict->config_matches = matches;
    // Taken before the status is built, so the emitted status carries the new number.
    record.revision = manager.next_revision();
    return build_service_status(service_id, record);
}

// {"store_epoch", "revision", "origin", "ui_write_id"}.
OrderedJson config_changed_json(const CommittedRevision& committed, const std::string& origin,
                                const std::optional<std::string>& ui_write_id) {
    OrderedJson j = OrderedJson::object();
    j["store_epoch"] = committed.store_epoch;
    j["revision"] = committed.revision;
    j["origin"] = origin;
    j["ui_write_id"] = optional_value(ui_write_id);
    return j;
}

// publish_config_changed against a given configuration.
void publish_config_changed(AppShell& app, ProcessManager& manager, const AppConfig& config,
                            const CommittedRevision& committed, const std::string& origin,
                            const std::optional<std::string>& ui_write_id) {
    // Filled under the lock and emitted after the inner block has released it, so these events do
    // not leave with the services map held.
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
    // Sent last: by then the changed statuses are out and the known actions are refreshed.
    app.emit("config-changed", config_changed_json(committed, origin, ui_write_id));
}

}  // namespace

Status publish_config_changed(AppShell& app, const CommittedRevision& committed,
                              const std::string& origin,
                              const std::optional<std::string>& ui_write_id) {
    auto manager = app.state<ProcessManager>();
    auto owner = app.state<ConfigOwner>();
    if (!manager || !owner) return fail(kOwnerUnavailableText);
    auto saved = owner->snapshot();
    // A snapshot that cannot be taken ends the call before a record is touched or an event sent.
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
    // Built in one holding of the lock, so the statuses all belong to the same moment.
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
    // An id without a record is no error; remove_service_state, for one, may have dropped it.
    if (it == (*services)->end()) return idle_service_status(service_id);
    return build_service_status(service_id, it->second);
}

namespace {

// The generation tells runs apart, the revision tells changes within a run apart. If the front end
// holds generation 4, revision 17 and a commit's re-match has moved the record to revision 18, the
// dismissal is refused. The pid and adopted_pids must be empty here because reset_to_idle does not
// clear them.
bool dismissable(const ServiceRuntime& r, uint64_t generation, uint64_t revision) {
    return r.generation == generation && r.revision == revision &&
           r.process_status == ProcessStatus::Crashed && !r.pid && r.adopted_pids.empty() &&
           !recovery_pending(r);
}

// Back to idle with a new generation. The stop flag stays set, so late steps of the dismissed
// run see it; its definition, match, ids, ownership and exit signal stay too.
void reset_to_idle(ProcessManager& manager, ServiceRuntime& r) {
    r.stop_requested->store(true);
    // Work that remembered the old generation finds a mismatch and leaves the record alone, as
    // apply_samples does in the metrics sampler.
    r.generation = manager.next_generation();
    r.process_status = ProcessStatus::Idle;
    r.exit_code.reset();
    r.readiness.reset();
    r.conflict.reset();
    r.recovery.reset();
    r.failure.reset();
    r.started_at.reset();
    r.metrics.reset();
    r.adopted_identities.clear();
    r.localhost_ports.clear();
    r.listen_hosts.clear();
    r.ports.clear();
    r.ports_observed = false;
    r.port_observations = 0;
    r.revision = manager.next_revision();
}

}  // namespace

Result<ServiceStatus> dismiss_service_crash(AppShell& app, ProcessManager& manager,
                                            const std::string& service_id, uint64_t generation,
                                            uint64_t revision) {
    ServiceStatus status;
    try {
        // Commits publish with this lock held, so none can re-match the records between the check
        // of the saved service and the reset.
        auto definitions = take_lock(manager.definitions_lock);
        auto config = current_config(app);
        if (!config) return fail(kInternal);
        if (!find_saved_service(*config, service_id)) return fail(kStateChangedText);
        // Held without admitting: finalization cannot begin while the record changes.
        auto gate = manager.admission->hold();
        if (!gate) return fail(gate.error());
        if ((*gate)->finalizing) return fail(kFinalizingText);
        auto services = take_lock(manager.services);
        auto it = services->find(service_id);
        // The end check comes before dismissable, which needs a valid iterator; a missing record
        // is refused like a stale one.
        if (manager.quitting() || it == services->end() ||
            !dismissable(it->second, generation, revision)) {
            return fail(kStateChangedText);
        }
        reset_to_idle(manager, it->second);
        status = build_service_status(service_id, it->second);
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
    // The locks ended with the try block, so the events leave without them.
    emit_service_status(app, status);
    emit_service_ports(app, "service-ports", {{service_id, {}}});
    emit_service_metrics(app, {{service_id, std::nullopt}});
    return status;
}

void remove_service_state(ProcessManager& manager, const std::string& service_id) {
    // Each step under its own lock; a broken one skips only its step.
    (void)manager.terminals.remove_session(service_id);
    try {
        manager.logs.remove(service_id);
    } catch (const LockFailure& e) {
        // Counted by the runtime instead of returned, and the record below is still handled.
        manager.runtime().record_failure(e.what());
    }
    auto services = manager.services.lock();
    if (!services) return;
    auto it = (*services)->find(service_id);
    if (it == (*services)->end()) return;
    it->second.stop_requested->store(true);
    // An active record stays in the map, so its process remains tracked; after an erase
    // one_service_status answers with the idle view.
    if (!is_active(it->second.process_status)) (*services)->erase(it);
}

}  // namespace qv
