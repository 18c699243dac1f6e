#include "services/service_stop.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/take_lock.hpp"
#include "diagnostics/operation.hpp"
#include "platform/proc.hpp"
#include "services/logs.hpp"
#include "services/service_exit.hpp"

namespace qv {

namespace {

// The recorder and the prepared "service.stop_escalation" event of one stop.
struct EscalationContext {
    Diagnostics recorder;
    Event event;
};

// A kill that failed for want of descriptors, memory or processes, which may pass later; any
// other failure (a process we may not signal) never will.
bool kill_may_pass(const KillStatus& killed) {
    return !killed && kill_error_may_pass(killed.error());
}

struct Observed {
    ProcessStatus status = ProcessStatus::Idle;
    uint64_t generation = 0;
    StopFlag stop_flag;
    WatchReceiver exit;
};

// An inactive record becomes stopped at once; no operation is opened.
void stop_inactive(ProcessManager& m, AppShell& app, const std::string& id, const Observed& o) {
    bool changed = with_record(m, id, o.generation, [&](ServiceRuntime& r) {
        r.stop_requested->store(true);
        r.failure.reset();
        r.conflict.reset();
        r.recovery.reset();
        r.process_status = ProcessStatus::Stopped;
        r.exit_code.reset();
        r.revision = m.next_revision();
    });
    if (changed) publish_service_status(app, m, id);
}

std::optional<Operation> begin_stop_operation(ProcessManager& m, const std::string& id,
                                              uint64_t generation) {
    std::optional<Operation> op;
    with_record(m, id, generation, [&](ServiceRuntime& r) {
        Event e = new_event(EventName::ServiceOperation, service_scopes(r.project_id, id),
                            Severity::Info, Outcome::Requested);
        e.set_fact("kind", "stop");
        e.set_fact("ownership", r.owned ? "owned" : "adopted");
        op.emplace(Operation::begin(m.recorder(), std::move(e)));
        op->set_run(r.run_id);
    });
    return op;
}

// Parks the stop's operation in the record; one parked earlier closes as cancelled. An
// operation that cannot be parked is dropped unfinished (closing as failed).
void park_stop_operation(ProcessManager& m, const std::string& id, uint64_t generation,
                         std::optional<Operation> op) {
    if (!op) return;
    auto fresh = std::make_unique<Operation>(std::move(*op));
    std::unique_ptr<Operation> previous;
    with_record(m, id, generation, [&](ServiceRuntime& r) {
        previous = std::move(r.operation);
        r.operation = std::move(fresh);
    });
    if (previous) previous->finish(Outcome::Cancelled);
}

std::optional<EscalationContext> escalation_context(ProcessManager& m, const std::string& id,
                                                    uint64_t generation) {
    auto recorder = m.recorder();
    if (!recorder) return std::nullopt;
    std::optional<EscalationContext> ctx;
    with_record(m, id, generation, [&](ServiceRuntime& r) {
        Event e = new_event(EventName::StopEscalation, service_scopes(r.project_id, id),
                            Severity::Info, Outcome::Observed)
                      .with_run(r.run_id)
                      .with_operation(r.operation_id);
        ctx = EscalationContext{*recorder, std::move(e)};
    });
    return ctx;
}

// A kill that did not take adds "category" "io" and its OS error number to the stage.
void record_stage(const std::optional<EscalationContext>& ctx, const char* stage,
                  const char* result, const KillStatus& killed = {}) {
    if (!ctx) return;
    Event e = ctx->event;
    e.set_fact("stage", stage);
    e.set_fact("result", result);
    if (!killed) {
        e.set_fact("category", "io");
        e.set_fact("os_code", killed.error());
    }
    ctx->recorder.record(std::move(e));
}

// Waits up to `wait` for the exit signal; kills the tree again when it does not come (or the
// signal closes), and again after each further `wait` while that kill fails in a way that may
// pass. Every kill names the tree by its root, so none reaches a new tree under the same pid;
// once the exit has come, the one that still fails is the exit watcher's that was kept, and the
// escalation ends as soon as a kill finds nothing of the tree left. With a context it records
// "graceful"/"completed", or "forced"/"timeout" for each kill before the exit ("category" "io"
// and "os_code" for one that failed).
Task<void> escalate_stop(TreeRef tree, WatchReceiver exit, std::optional<EscalationContext> context,
                         std::chrono::milliseconds wait, std::function<KillStatus(TreeRef)> kill) {
    auto outcome = co_await exit.wait_true_until(std::chrono::steady_clock::now() + wait);
    // A kill of what the root left that still fails is the exit watcher's to retry.
    if (outcome == WatchWait::Became) {
        record_stage(context, "graceful", "completed");
        co_return;
    }
    bool ended = false;
    for (;;) {
        KillStatus killed = kill(tree);
        if (!ended) record_stage(context, "forced", "timeout", killed);
        if (killed || !kill_may_pass(killed)) co_return;
        // A closed signal answers at once: the wait is then a plain pause.
        auto waited = ended
                          ? WatchWait::Closed
                          : co_await exit.wait_true_until(std::chrono::steady_clock::now() + wait);
        ended = ended || waited == WatchWait::Became;
        if (waited == WatchWait::Closed) co_await sleep_for(wait);
    }
}

void schedule_stop_escalation(ProcessManager& manager, TreeRef tree, WatchReceiver exit,
                              std::optional<EscalationContext> context) {
    // A stop runs on through a shut-down; the shut-down's kills make its exit come at once.
    manager.spawn(escalate_stop(tree, std::move(exit), std::move(context),
                                manager.timings().stop_escalation, manager.trees().kill),
                  OnShutdown::Await);
}

// Kills the adopted processes whose identity still matches, then whoever holds the adopted
// sockets, and again until the run has ended, within the escalation's bound.
void stop_adopted(const ManagerHandle& manager, const AppHandle& app, const std::string& id,
                  uint64_t generation, WatchReceiver exit) {
    ProcessManager& m = *manager;
    AdoptedStop stop;
    with_record(m, id, generation, [&](ServiceRuntime& r) {
        stop.identities = r.adopted_identities;
        stop.sockets = r.adopted_sockets.inodes;
        stop.port = r.adopted_sockets.port;
    });
    for (const auto& [pid, identity] : stop.identities) {
        if (pid > 0 && m.trees().kill_identity(pid, identity)) stop.ended = true;
    }
    stop.wait = m.timings().adopted_rekill;
    stop.kill = m.trees().kill_identity;
    stop.holders_of = m.port_sources.socket_holders;
    stop.note = [manager, app, id, generation](std::string text) {
        bool adopted = false;
        with_record(*manager, id, generation, [&](ServiceRuntime& r) {
            adopted = r.process_status == ProcessStatus::Adopted;
        });
        if (adopted) log_system_line(*app, manager->logs, id, std::move(text));
    };
    m.spawn(escalate_adopted_stop(m.runtime(), std::move(stop), std::move(exit)),
            OnShutdown::Cancel);
}

// The stop of an active run.
void stop_active(const ManagerHandle& manager, const AppHandle& handle, const std::string& id,
                 const Observed& o) {
    ProcessManager& m = *manager;
    AppShell& app = *handle;
    auto op = begin_stop_operation(m, id, o.generation);
    if (op) op->accept();
    park_stop_operation(m, id, o.generation, std::move(op));
    // Set before the first kill, so the exit it causes is classified as stopped.
    o.stop_flag->store(true);
    if (with_record(m, id, o.generation, [&](ServiceRuntime& r) {
            r.recovery.reset();
            r.revision = m.next_revision();
        })) {
        publish_service_status(app, m, id);
    }

    std::vector<uint32_t> adopted;
    std::optional<uint32_t> pid;
    uint64_t root_start = 0;
    ProcessStatus status = o.status;
    if (!with_record(m, id, o.generation, [&](ServiceRuntime& r) {
            adopted = r.adopted_pids;
            pid = r.pid;
            root_start = r.root_start;
            status = r.process_status;
        })) {
        return;
    }
    if (!adopted.empty()) {
        stop_adopted(manager, handle, id, o.generation, o.exit);
    } else if (pid) {
        // A kill that fails leaves the tree owned and the record running until the exit watcher
        // sees the end: the escalation and any later stop retry it when it may pass; one that
        // never can is recorded here alone.
        TreeRef tree(*pid, root_start);
        KillStatus killed = m.trees().kill(tree);
        auto ctx = escalation_context(m, id, o.generation);
        record_stage(ctx, "graceful", "requested", killed);
        if (killed || kill_may_pass(killed))
            schedule_stop_escalation(m, tree, o.exit, std::move(ctx));
    } else if (status == ProcessStatus::Starting) {
        // No process yet: the record becomes idle and its launch ends the run as stopped.
        record_service_exit(m, app, id, o.generation, ProcessStatus::Idle, std::nullopt);
    }
}

}  // namespace

StopObservation observe_for_stop(const ServiceRuntime* r) {
    if (!r) return {};
    // An adopted run is not this program's own, whatever the record says of the last one.
    return {true, r->generation, is_active(r->process_status), r->owned && r->adopted_pids.empty()};
}

Status check_stop_expectation(const StopObservation& observed, uint64_t expected_generation) {
    if (!observed.exists) {
        if (expected_generation == 0) return {};
        return fail(kStateChangedText);
    }
    if (observed.generation != expected_generation) return fail(kStateChangedText);
    if (observed.active && !observed.owned) return fail(kNotOwned);
    return {};
}

Status stop_service_sequence(const ManagerHandle& manager, const AppHandle& app,
                             const std::string& service_id,
                             std::optional<uint64_t> expected_generation) {
    try {
        ProcessManager& m = *manager;
        Observed o;
        {
            auto services = take_lock(m.services);
            auto it = services->find(service_id);
            if (expected_generation) {
                StopObservation seen =
                    observe_for_stop(it != services->end() ? &it->second : nullptr);
                auto ok = check_stop_expectation(seen, *expected_generation);
                if (!ok) return ok;
            }
            if (it == services->end()) return {};
            o.status = it->second.process_status;
            o.generation = it->second.generation;
            o.stop_flag = it->second.stop_requested;
            o.exit = it->second.exit_rx.subscribe();
        }
        if (!is_active(o.status)) {
            stop_inactive(m, *app, service_id, o);
        } else {
            stop_active(manager, app, service_id, o);
        }
        return {};
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
}

Status stop_service(const AppHandle& app, const ManagerHandle& manager,
                    const std::string& service_id) {
    return stop_service_sequence(manager, app, service_id, std::nullopt);
}

Status stop_project(const AppHandle& app, const ManagerHandle& manager,
                    const std::string& project_id, const std::vector<std::string>& service_ids) {
    try {
        auto ops = take_lock(manager->project_operations);
        auto it = ops->find(project_id);
        if (it != ops->end()) {
            it->second.cancel.send(true);
            ops->erase(it);  // the task handle goes without aborting the task
        }
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
    for (const auto& id : service_ids) {
        auto stopped = stop_service_sequence(manager, app, id, std::nullopt);
        if (!stopped) return stopped;
    }
    return {};
}

void schedule_quiet_stop_escalation(ProcessManager& manager, TreeRef tree, WatchReceiver exit) {
    schedule_stop_escalation(manager, tree, std::move(exit), std::nullopt);
}

Task<void> escalate_adopted_stop(Runtime& runtime, AdoptedStop stop, WatchReceiver exit) {
    // Every process the stop has met: a holder none of these names appeared after the stop began.
    std::vector<std::pair<uint32_t, std::string>> known = stop.identities;
    bool ended = stop.ended;
    for (int tried = 1;; ++tried) {
        const bool first = tried == 1;
        // The stop itself has just killed the adopted processes: the first wait always comes.
        bool reached = first;
        auto kill = [&](uint32_t pid, const std::string& identity) {
            KillStatus killed = stop.kill(pid, identity);
            ended = ended || killed;
            reached = reached || killed || kill_may_pass(killed);
        };
        // An identity that no longer matches (gone, or its pid reused) is left alone.
        if (!first) {
            for (const auto& [pid, identity] : stop.identities) {
                if (pid > 0) kill(pid, identity);
            }
        }
        if (stop.holders_of && !stop.sockets.empty()) {
            // Made before the co_await: g++ 12 destroys the by-value arguments of a coroutine
            // called inside a co_await expression twice.
            auto look = runtime.blocking([holders_of = stop.holders_of, sockets = stop.sockets] {
                return holders_of(sockets);
            });
            auto holders = co_await std::move(look);
            auto is_new = [&](const std::pair<uint32_t, std::string>& h) {
                return std::find(known.begin(), known.end(), h) == known.end();
            };
            // Workers forked after the adoption are the run's, and the first try ends them. New
            // ones once the stop has ended processes come from a process it cannot see (a
            // master out of sight forks them as fast as they are ended): ending those would
            // never end.
            if (!first && ended && std::any_of(holders.begin(), holders.end(), is_new)) {
                if (stop.note)
                    stop.note(fmt::format(
                        "port :{} is taken again by new processes once its holders are ended; "
                        "what starts them cannot be seen from here, so the stop ends and the "
                        "service stays adopted",
                        stop.port));
                co_return;
            }
            for (const auto& h : holders) {
                if (h.first > 0) kill(h.first, h.second);
                if (is_new(h)) known.push_back(h);
            }
        }
        // What is left cannot be reached from here (another user's worker keeps the socket):
        // the run stays adopted, as it is, and a later stop may try again.
        if (!reached) co_return;
        // The run ends (the sampler saw every process and socket gone) or another replaced it.
        auto outcome = co_await exit.wait_true_until(std::chrono::steady_clock::now() + stop.wait);
        if (outcome != WatchWait::TimedOut) co_return;
        if (tried >= stop.tries) {
            if (stop.note)
                stop.note(
                    fmt::format("port :{} is still held after {} tries to end its "
                                "processes; the stop ends and the service stays adopted",
                                stop.port, tried));
            co_return;
        }
    }
}

}  // namespace qv
