#include "services/recovery.hpp"

#include <algorithm>
#include <system_error>

#include "common/take_lock.hpp"
#include "config/config_owner.hpp"
#include "diagnostics/operation.hpp"
#include "ports/ports.hpp"
#include "services/definitions.hpp"
#include "services/port_conflict.hpp"
#include "services/service_start.hpp"

namespace qv {

namespace {

// The conflict a recovery was decided on: its port and a copy of its holders.
struct ExpectedConflict {
    uint16_t port = 0;
    std::vector<PortHolder> holders;
};

// The holders of the port now; any failure of the search is "internal".
Task<Result<std::vector<PortHolder>>> current_port_holders(const RecoveryRequest& q,
                                                           uint16_t port) {
    ProcessManager& m = *q.manager;
    auto holders = co_await find_port_holders(m.runtime(), m.port_sources, port);
    if (!holders) co_return fail(kInternal);
    co_return std::move(*holders);
}

std::optional<std::vector<std::pair<PortHolderKind, std::string>>> holder_keys(
    const std::vector<PortHolder>& holders) {
    std::vector<std::pair<PortHolderKind, std::string>> keys;
    for (const auto& h : holders) {
        if (!h.identity) return std::nullopt;
        keys.emplace_back(h.kind, *h.identity);
    }
    return keys;
}

// Same length and the same (kind, identity) pairs as often, in any order; false as soon as a
// holder has no identity.
bool same_holders(const std::vector<PortHolder>& a, const std::vector<PortHolder>& b) {
    if (a.size() != b.size()) return false;
    auto ka = holder_keys(a);
    auto kb = holder_keys(b);
    if (!ka || !kb) return false;
    std::sort(ka->begin(), ka->end());
    std::sort(kb->begin(), kb->end());
    return *ka == *kb;
}

// Time since `since`; zero when the clock reads earlier.
std::chrono::steady_clock::duration elapsed_since(SteadyTime since) {
    auto now = std::chrono::steady_clock::now();
    return now > since ? now - since : std::chrono::steady_clock::duration::zero();
}

// Begins the "service.operation" of a recovery action (adopt: kind adopt, ownership adopted;
// replace: kind restart; retry: kind start).
Operation operation_kind_fields(std::optional<Diagnostics> recorder, const Service& service,
                                std::string run_id, RecoveryAction action) {
    const char* kind = action == RecoveryAction::Adopt     ? "adopt"
                       : action == RecoveryAction::Replace ? "restart"
                                                           : "start";
    const char* ownership = action == RecoveryAction::Adopt ? "adopted" : "owned";
    Operation op =
        Operation::begin(std::move(recorder), service_operation_template(service, kind, ownership));
    op.set_run(std::move(run_id));
    return op;
}

// What marking the recovery pending leaves for the rest of it.
struct Marked {
    std::string operation_id;
    Operation operation;
    std::optional<ExpectedConflict> expected;
};

// Under the definitions lock and then `services`: the service is what the user saw, so the
// recovery is marked pending and its operation opened. Nothing is marked on a refusal.
Result<Marked> mark_pending(ProcessManager& m, AppShell& app, const std::string& id,
                            uint64_t generation, std::optional<uint64_t> issue_revision,
                            RecoveryAction action) {
    std::string operation_id = new_diagnostic_id();
    auto definitions = take_lock(m.definitions_lock);
    auto config = current_config(app);
    if (!config) return fail(kConfigSave);
    auto definition = find_saved_service(*config, id);
    if (!definition) return fail(kStateChangedText);

    auto services = take_lock(m.services);
    auto it = services->find(id);
    if (it == services->end()) {
        it = services->emplace(id, new_service_runtime(definition->project_id)).first;
    }
    ServiceRuntime& r = it->second;
    if (r.generation != generation || is_active(r.process_status) || recovery_pending(r)) {
        return fail(kStateChangedText);
    }
    if (action != RecoveryAction::Retry) {
        if (!r.conflict || !issue_revision || *issue_revision != r.conflict->issue_revision) {
            return fail(kConflictChanged);
        }
        if (!service_definition_equal(r.definition, *definition) || !r.conflict->config_matches) {
            return fail(kStateChangedText);
        }
    }
    // A fresh flag rather than the old one cleared: a launch of this generation that a stop
    // turned back before it spawned still holds the old flag and must keep seeing it set.
    r.stop_requested = std::make_shared<std::atomic<bool>>(false);
    r.recovery = RecoveryState{operation_id, action, RecoveryPhase::Pending, std::nullopt};
    r.revision = m.next_revision();
    Operation op = operation_kind_fields(m.recorder(), *definition, r.run_id, action);
    std::optional<ExpectedConflict> expected;
    if (r.conflict) expected = ExpectedConflict{r.conflict->port, r.conflict->holders};
    return Marked{std::move(operation_id), std::move(op), std::move(expected)};
}

// After a "conflict-changed": the holders as they are now become the conflict to choose from.
Task<void> record_changed_conflict(const RecoveryRequest& q, const ExpectedConflict& expected) {
    ProcessManager& m = *q.manager;
    auto holders = co_await find_port_holders(m.runtime(), m.port_sources, expected.port);
    if (!holders) co_return;
    auto definitions = take_lock(m.definitions_lock);
    (void)check_and_record_conflict(q, expected.port, std::move(*holders));
}

// The pending recovery becomes the error, unless the record was built anew meanwhile.
void mark_error(const RecoveryRequest& q, const std::string& error) {
    ProcessManager& m = *q.manager;
    with_record(m, q.service_id, q.generation, [&](ServiceRuntime& r) {
        if (!r.recovery || r.recovery->operation_id != q.operation_id) return;
        r.recovery = RecoveryState{q.operation_id, q.action, RecoveryPhase::Error, error};
        r.revision = m.next_revision();
    });
    publish_service_status(*q.app, m, q.service_id);
}

// The holders that name a process or container not named before them. A process listening on
// two addresses is two holders: once it has been signalled it is a zombie whose identity can no
// longer be read, so its second holder would look changed.
std::vector<PortHolder> distinct_holders(const std::vector<PortHolder>& holders) {
    std::vector<PortHolder> out;
    for (const auto& h : holders) {
        bool seen = std::any_of(out.begin(), out.end(), [&](const PortHolder& o) {
            return o.kind == h.kind && o.identity == h.identity;
        });
        if (!seen) out.push_back(h);
    }
    return out;
}

// The processes a native holder stands for: its own and those that serve from its socket (a
// worker is shown as the holder once its master has gone first). None for a container.
std::vector<std::pair<uint32_t, std::string>> processes_of(const PortHolder& h) {
    if (h.kind != PortHolderKind::Native) return {};
    std::vector<std::pair<uint32_t, std::string>> out{{h.pid, h.identity.value_or("")}};
    out.insert(out.end(), h.sharers.begin(), h.sharers.end());
    return out;
}

// A holder that was ended and is still closing its sockets: a kill is not instant, and while it
// lasts the process (a zombie leader whose threads are exiting) keeps its pid but shows no
// identity. Its pid cannot name another process before it is reaped, and a new process under
// that pid would show an identity again.
bool ending(const PortHolder& c, const std::vector<PortHolder>& ended) {
    if (c.kind != PortHolderKind::Native || c.identity) return false;
    return std::any_of(ended.begin(), ended.end(), [&](const PortHolder& h) {
        auto processes = processes_of(h);
        return std::any_of(processes.begin(), processes.end(),
                           [&](const auto& p) { return p.first == c.pid; });
    });
}

// A holder seen while replace waits that is none of the processes or containers it ended.
bool newcomer(const PortHolder& c, const std::vector<PortHolder>& ended) {
    if (ending(c, ended)) return false;
    return std::none_of(ended.begin(), ended.end(), [&](const PortHolder& h) {
        if (same_holders({c}, {h})) return true;
        auto processes = processes_of(h);
        return c.kind == PortHolderKind::Native && c.identity &&
               std::any_of(processes.begin(), processes.end(),
                           [&](const auto& p) { return p.second == *c.identity; });
    });
}

// Replace: every holder is ended (or its container stopped), then the port is watched until it
// is free (start), taken by someone new (the conflict changed) or still held too long.
Task<Status> replace_holders(RecoveryRequest& q, uint16_t port,
                             const std::vector<PortHolder>& holders,
                             std::chrono::milliseconds re_kill_after,
                             std::chrono::milliseconds give_up_after) {
    // Nothing of a group is ended while another user's processes would keep its port.
    if (auto free = refuse_kept_port(q, port, holders); !free) co_return free;
    // Every holder has an identity here (same_holders saw to it), so none is docker machinery.
    for (const auto& h : distinct_holders(holders)) {
        if (auto ok = check_recovery_state_result(q); !ok) co_return ok;
        Status done;
        if (h.kind == PortHolderKind::Docker) {
            // Made before the co_await (see stop_container).
            auto stop = stop_container(q, *h.identity);
            done = co_await std::move(stop);
        } else {
            done = kill_conflict_holder(q, h);
        }
        if (!done) co_return done;
    }
    q.started = std::chrono::steady_clock::now();
    bool re_killed = false;
    for (;;) {
        if (auto ok = check_recovery_state_result(q); !ok) co_return ok;
        auto current = co_await current_port_holders(q, port);
        if (!current) co_return fail(current.error());
        if (auto ok = check_recovery_state_result(q); !ok) co_return ok;
        if (current->empty()) co_return retry_start(q);
        bool changed = std::any_of(current->begin(), current->end(),
                                   [&](const PortHolder& c) { return newcomer(c, holders); });
        if (changed) {
            auto recorded = check_and_record_conflict(q, port, std::move(*current));
            if (!recorded) co_return recorded;
            co_return fail(kConflictChanged);
        }
        if (elapsed_since(q.started) >= give_up_after) co_return fail(kPortNotFree);
        if (!re_killed && elapsed_since(q.started) >= re_kill_after) {
            re_killed = true;
            for (const auto& c : distinct_holders(*current)) {
                // A container is stopped once; a process on its way out cannot be signalled.
                if (c.kind != PortHolderKind::Native || ending(c, holders)) continue;
                if (auto ok = kill_conflict_holder(q, c); !ok) co_return ok;
            }
        }
        co_await pause(q);
    }
}

Task<void> store_status(Task<Status> task, std::shared_ptr<std::optional<Status>> out) {
    out->emplace(co_await std::move(task));
}

// The driver: retry starts; adopt and replace look at the holders again, record a changed
// conflict ("conflict-changed"), and act. Replace then waits for the port, polling, ends the
// native holders once more after `re_kill_after` and gives up after `give_up_after`
// ("port-not-free"), both counted from when the last holder was stopped.
Task<Status> run_recovery(RecoveryRequest& q, std::optional<ExpectedConflict> expected,
                          std::chrono::milliseconds re_kill_after,
                          std::chrono::milliseconds give_up_after) {
    if (auto ok = check_recovery_state_result(q); !ok) co_return ok;
    if (q.action == RecoveryAction::Retry) co_return retry_start(q);
    // Adopt and replace were only marked with a conflict.
    if (!expected) co_return fail(kConflictChanged);
    auto holders = co_await current_port_holders(q, expected->port);
    if (!holders) co_return fail(holders.error());
    if (auto ok = check_recovery_state_result(q); !ok) co_return ok;
    if (holders->empty()) co_return retry_start(q);  // the port is free, whatever the action
    if (!same_holders(expected->holders, *holders)) {
        auto recorded = check_and_record_conflict(q, expected->port, std::move(*holders));
        if (!recorded) co_return recorded;
        co_return fail(kConflictChanged);
    }
    if (q.action == RecoveryAction::Adopt) co_return adopt_holders(q, expected->port, *holders);
    co_return co_await replace_holders(q, expected->port, *holders, re_kill_after, give_up_after);
}

// The task of "recover_service"; `action` is the text the front end sent. Replies when the
// recovery has ended: success, or its failure code or text.
Task<Status> apply_recovery(ManagerHandle manager, AppHandle app, std::string service_id,
                            uint64_t generation, std::optional<uint64_t> issue_revision,
                            std::string action_text) {
    auto action = parse_recovery_action(action_text);
    if (!action) co_return fail(kNotEligible);
    ProcessManager& m = *manager;
    auto admitted = admit(m.admission, AdmissionKind::RuntimeOperation);
    if (!admitted) co_return fail(kStateChangedText);  // the gate's own text is not passed on
    try {
        auto marked = mark_pending(m, *app, service_id, generation, issue_revision, *action);
        if (!marked) co_return fail(marked.error());
        marked->operation.accept();
        publish_service_status(*app, m, service_id);

        RecoveryRequest q{service_id,
                          marked->operation_id,
                          *action,
                          generation,
                          manager,
                          app,
                          std::chrono::steady_clock::now()};
        Status result = fail(kStateChangedText);
        bool cancelled = false;
        try {
            auto run = run_recovery(q, marked->expected, m.timings().recovery_rekill,
                                    m.timings().recovery_give_up);
            result = co_await std::move(run);
        } catch (const std::system_error& e) {
            if (e.code() != asio::error::operation_aborted) throw;
            // Cancelled by the shut-down: it ends as the next check would have, on the quit.
            cancelled = true;
        }
        marked->operation.finish(result ? Outcome::Succeeded : Outcome::Failed);
        if (!result && !cancelled && result.error() == kConflictChanged && marked->expected) {
            co_await record_changed_conflict(q, *marked->expected);
        }
        if (!result) mark_error(q, result.error());
        co_return result;
    } catch (const LockFailure& e) {
        co_return fail(e.what());
    }
}

}  // namespace

Status recover_service(const AppHandle& app, const ManagerHandle& manager,
                       const std::string& service_id, uint64_t generation,
                       std::optional<uint64_t> issue_revision, const std::string& action) {
    auto out = std::make_shared<std::optional<Status>>();
    auto task = store_status(
        apply_recovery(manager, app, service_id, generation, issue_revision, action), out);
    manager->spawn(std::move(task), OnShutdown::Cancel).join_blocking();
    // Empty only when the shut-down cancelled the task before it began.
    Status result = out->has_value() ? **out : fail(kStateChangedText);
    if (!result)
        record_recovery_failure(*manager, *app, service_id, generation, action, result.error());
    return result;
}

void record_recovery_failure(ProcessManager& m, AppShell& app, const std::string& service_id,
                             uint64_t generation, const std::string& action_text,
                             const std::string& message) {
    auto action = parse_recovery_action(action_text);
    if (m.quitting() || !action) return;
    try {
        {
            auto definitions = take_lock(m.definitions_lock);
            auto config = current_config(app);
            if (!config) return;
            auto definition = find_saved_service(*config, service_id);
            if (!definition) return;
            auto services = take_lock(m.services);
            auto it = services->find(service_id);
            if (it == services->end() && generation == 0) {
                it = services->emplace(service_id, new_service_runtime(definition->project_id))
                         .first;
            }
            if (it != services->end()) {
                ServiceRuntime& r = it->second;
                if (r.generation == generation && !is_active(r.process_status) &&
                    !r.stop_requested->load() && !recovery_pending(r)) {
                    r.recovery =
                        RecoveryState{new_diagnostic_id(), *action, RecoveryPhase::Error, message};
                    r.revision = m.next_revision();
                }
            }
        }
        publish_service_status(app, m, service_id);
    } catch (const LockFailure& e) {
        // Nothing can be recorded on a broken lock; the caller's answer already says it failed.
        m.runtime().record_failure(e.what());
    }
}

}  // namespace qv
