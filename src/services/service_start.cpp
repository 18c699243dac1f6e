#include "services/service_start.hpp"

#include <fmt/format.h>

#include "common/take_lock.hpp"
#include "platform/shell.hpp"
#include "services/readiness.hpp"
#include "services/readiness_probe.hpp"
#include "services/service_exit.hpp"
#include "services/service_stop.hpp"

// GCC 12 takes Asio's coroutine frames (allocated by the frame's own operator new with
// aligned_alloc and freed by its own operator delete) for a mismatched pair once it inlines the
// allocation into a coroutine's ramp: a false positive (GCC bug 109224), silenced in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv {

Event service_operation_template(const Service& service, const char* kind, const char* ownership) {
    Event e = new_event(EventName::ServiceOperation, service_scopes(service.project_id, service.id),
                        Severity::Info, Outcome::Requested);
    e.set_fact("kind", kind);
    e.set_fact("ownership", ownership);
    return e;
}

bool recovery_still_pending(const ServiceRuntime* r, const RecoveryExpectation& recovery) {
    return r && r->generation == recovery.generation && !is_active(r->process_status) &&
           !r->stop_requested->load() && recovery_pending(*r) &&
           r->recovery->operation_id == recovery.operation_id;
}

namespace {

// Whether the record may start now: the expected generation, a recovery's expectation, not
// already running. Under the `services` lock.
Status check_startable(const ServiceRuntime* record,
                       const std::optional<RecoveryExpectation>& recovery,
                       const std::optional<uint64_t>& expected_generation) {
    if (expected_generation) {
        uint64_t current = record ? record->generation : 0;
        if (current != *expected_generation) return fail(kStateChangedText);
    }
    if (recovery) {
        if (!recovery_still_pending(record, *recovery)) return fail(kStateChangedText);
    } else if (record && recovery_pending(*record)) {
        return fail(kStateChangedText);  // a recovery of this service is in progress
    }
    if (record && is_active(record->process_status)) return fail(kAlreadyRunning);
    return {};
}

}  // namespace

Status start_service(const AppHandle& app, const ManagerHandle& manager, const Service& service) {
    if (manager->quitting()) return fail(kQuittingText);
    auto prepared = begin_start(manager, app, service);
    if (!prepared) return fail(prepared.error());
    manager->spawn(launch_service(std::move(*prepared), app, service, manager), OnShutdown::Await);
    return {};
}

Result<PreparedStart> begin_start(const ManagerHandle& manager, const AppHandle& app,
                                  const Service& service) {
    Operation op = Operation::begin(manager->recorder(),
                                    service_operation_template(service, "start", "owned"));
    return prepare_start(manager, app, service, std::move(op), std::nullopt, std::nullopt);
}

Result<PreparedStart> prepare_start(const ManagerHandle& manager, const AppHandle& app,
                                    const Service& service, Operation operation,
                                    std::optional<RecoveryExpectation> recovery,
                                    std::optional<uint64_t> expected_generation) {
    try {
        auto admitted = admit(manager->admission, AdmissionKind::RuntimeOperation);
        if (!admitted) return fail(admitted.error());
        if (service.readiness) {
            auto valid = validate_readiness(service.readiness->mode, service.readiness->url);
            if (!valid) return fail(valid.error());
        }
        std::string run_id = new_diagnostic_id();
        operation.set_run(run_id);

        uint64_t generation = 0;
        bool had_metrics = false;
        StopFlag stop = std::make_shared<std::atomic<bool>>(false);
        WatchSender exit_sender(false);
        {
            auto services = take_lock(manager->services);
            auto it = services->find(service.id);
            const ServiceRuntime* record = it == services->end() ? nullptr : &it->second;
            auto startable = check_startable(record, recovery, expected_generation);
            if (!startable) return fail(startable.error());
            had_metrics = record && record->metrics.has_value();

            generation = manager->next_generation();
            ServiceRuntime r;
            r.generation = generation;
            r.revision = manager->next_revision();
            r.definition = service;
            r.project_id = service.project_id;
            r.started_at = std::chrono::steady_clock::now();
            r.run_id = run_id;
            r.operation_id = operation.id();
            r.process_status = ProcessStatus::Starting;
            r.owned = true;
            r.config_matches = true;
            r.stop_requested = stop;
            r.exit_rx = exit_sender.subscribe();
            if (service.readiness) r.readiness = initial_readiness(service.readiness->url);
            (*services)[service.id] = std::move(r);
        }
        operation.accept();
        record_process_state(*app, *manager, service.id, ProcessStatus::Starting, std::nullopt,
                             generation);
        if (had_metrics) emit_service_metrics(*app, {{service.id, std::nullopt}});
        return PreparedStart{std::move(operation), std::move(stop), std::move(exit_sender),
                             generation};
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
}

namespace {

// The launch ended before a process was recorded: the exit signal is set here.
void end_early(PreparedStart& prepared) {
    prepared.exit_sender.send(true);
    prepared.exit_sender.reset();
}

// The spawn failure of a run, set on its record without publishing.
void stage_failure(ProcessManager& m, const std::string& id, uint64_t generation,
                   const StopFlag& stop, const std::string& message) {
    with_record(m, id, generation, [&](ServiceRuntime& r) {
        if (!stop->load())
            r.failure = ServiceFailure{FailureKind::Spawn, truncate_chars(message, 512)};
    });
}

// The record takes the process id, unless it has moved on. Nothing is published yet.
struct Recorded {
    bool present = false;
    bool cancel = false;
};
Recorded record_launched_pid(ProcessManager& m, const Service& service, uint64_t generation,
                             const StopFlag& stop, TreeRef tree) {
    Recorded out;
    out.present = with_record(m, service.id, generation, [&](ServiceRuntime& r) {
        r.pid = tree.pid;
        r.root_start = tree.start;
        r.process_status = ProcessStatus::Running;
        r.revision = m.next_revision();
        r.folder = service.path;
        out.cancel = stop->load() || m.quitting();
    });
    return out;
}

// The record's run id when it still has that generation, otherwise a new one.
std::string launch_run_id(ProcessManager& manager, const std::string& service_id,
                          uint64_t generation) {
    std::optional<std::string> run_id;
    with_record(manager, service_id, generation, [&](ServiceRuntime& r) { run_id = r.run_id; });
    return run_id ? *run_id : new_diagnostic_id();
}

// Once the record took the process id: registers the terminal session, starts the readiness
// probe, publishes running with the started line (or kills a cancelled run). The session's
// generation when one was registered.
std::optional<uint64_t> register_and_announce(PreparedStart& prepared, const AppHandle& app_handle,
                                              const ManagerHandle& manager, const Service& service,
                                              PtyMaster master, TreeRef tree, bool cancel) {
    const uint32_t pid = tree.pid;
    AppShell& app = *app_handle;
    ProcessManager& m = *manager;
    const std::string& id = service.id;
    uint64_t gen = prepared.generation;
    std::vector<Scope> scopes = {{ScopeKind::Terminal, id},
                                 {ScopeKind::Service, id},
                                 {ScopeKind::Project, service.project_id}};
    auto session = m.terminals.register_session(id, pid, std::move(master), std::move(scopes),
                                                launch_run_id(m, id, gen));
    std::optional<uint64_t> session_generation;
    if (!session) {
        (void)m.trees().kill(tree);
        schedule_quiet_stop_escalation(m, tree, prepared.exit_sender.subscribe());
        log_system_line(app, m.logs, id,
                        fmt::format("terminal reader failed: {}", session.error()));
        set_service_failure(app, m, id, gen, FailureKind::Terminal,
                            "Terminal ownership registration failed");
    } else {
        session_generation = *session;
        if (!cancel) spawn_readiness_probe(manager, app_handle, id, gen);
    }
    prepared.operation.finish(Outcome::Succeeded);
    record_process_state(app, m, id, ProcessStatus::Running, std::nullopt, gen);
    log_system_line(app, m.logs, id, fmt::format("started `{}` (pid {})", service.command, pid));
    if (cancel) {
        prepared.stop_requested->store(true);
        (void)m.trees().kill(tree);
        schedule_quiet_stop_escalation(m, tree, prepared.exit_sender.subscribe());
    }
    return session_generation;
}

// Resumes once the first capture has finished; false at once when captures cannot run in the
// background.
Task<bool> first_capture(Runtime& runtime, ChildEnvironment& environment) {
    std::function<void(std::function<void(bool)>)> start = [&environment](auto done) {
        if (!environment.when_captured([done] { done(true); })) done(false);
    };
    return runtime.answer<bool>(std::move(start));
}

// The spawn's answer: this task's thread serves other tasks while the child forks and execs.
Task<Result<SpawnedPty>> spawn_in_background(ProcessManager& m, const Service& service) {
    std::string shell = resolve_shell();
    std::function<void(std::function<void(Result<SpawnedPty>)>)> start = [&m, &service,
                                                                          shell](auto done) {
        spawn_pty_child_then(shell, shell_command_args(shell, service.command), service.path,
                             m.child_environment, std::move(done));
    };
    return m.runtime().answer<Result<SpawnedPty>>(std::move(start));
}

}  // namespace

Task<void> launch_service(PreparedStart prepared, AppHandle app, Service service,
                          ManagerHandle manager) {
    ProcessManager& m = *manager;
    const std::string& id = service.id;
    uint64_t gen = prepared.generation;
    if (prepared.stop_requested->load() || m.quitting()) {
        record_service_exit(m, *app, id, gen, ProcessStatus::Stopped, std::nullopt);
        prepared.operation.finish(Outcome::Cancelled);
        end_early(prepared);
        co_return;
    }
    auto spawn = [&m, service] {
        std::string shell = resolve_shell();
        return spawn_pty_child(shell, shell_command_args(shell, service.command), service.path,
                               m.child_environment);
    };
    // Once the login shell's environment has been captured, the spawner thread forks while this
    // task waits for its answer holding no thread; before that it waits for the capture the
    // same way. Only where captures cannot run in the background does the spawn (which then runs
    // the login shell) go to the pool.
    std::optional<Result<SpawnedPty>> outcome;
    bool captured = m.child_environment.captured();
    if (!captured) captured = co_await first_capture(m.runtime(), m.child_environment);
    if (captured) {
        // A stop that came while the start waited for the capture: its process never exists.
        // The stop made the record idle; nothing is spawned and no "started" line is written.
        if (prepared.stop_requested->load() || m.quitting()) {
            auto status =
                prepared.stop_requested->load() ? ProcessStatus::Idle : ProcessStatus::Stopped;
            record_service_exit(m, *app, id, gen, status, std::nullopt);
            prepared.operation.finish(Outcome::Cancelled);
            end_early(prepared);
            co_return;
        }
        outcome.emplace(co_await spawn_in_background(m, service));
    } else {
        outcome.emplace(co_await m.runtime().blocking(std::move(spawn)));
    }
    Result<SpawnedPty>& spawned = *outcome;
    if (!spawned) {
        bool stopping = prepared.stop_requested->load();
        // In place before the exit is settled (which keeps a "spawn" failure), so the one status
        // published shows it and never a crash without an exit code first.
        if (!stopping) {
            stage_failure(m, id, gen, prepared.stop_requested,
                          fmt::format("Failed to start process: {}", spawned.error()));
        }
        auto status = stopping ? ProcessStatus::Stopped : ProcessStatus::Crashed;
        if (record_service_exit(m, *app, id, gen, status, std::nullopt)) {
            log_system_line(
                *app, m.logs, id,
                fmt::format("failed to start `{}`: {}", service.command, spawned.error()));
        }
        end_early(prepared);
        co_return;  // the operation closes as failed
    }
    SpawnedPty pty = std::move(*spawned);
    uint32_t pid = pty.pid;
    if (auto owned = m.trees().own(pid); !owned) {
        // The root and whatever it started already go; the child is left to the reaper.
        pty.child.kill();
        (void)m.trees().kill(TreeRef(pid, 0));  // not yet reaped
        if (record_service_exit(m, *app, id, gen, ProcessStatus::Crashed, std::nullopt)) {
            log_system_line(*app, m.logs, id,
                            fmt::format("failed to own process tree: {}", owned.error()));
        }
        end_early(prepared);
        co_return;
    }
    // Named by its root's start time for every kill made after the root may have been reaped.
    const TreeRef tree = m.trees().tree(pid);
    Recorded recorded = record_launched_pid(m, service, gen, prepared.stop_requested, tree);
    std::optional<uint64_t> session_generation;
    if (!recorded.present) {
        // A newer run owns the record: this tree goes, the newer run is left alone.
        (void)m.trees().kill(tree);
        schedule_quiet_stop_escalation(m, tree, prepared.exit_sender.subscribe());
    } else {
        session_generation = register_and_announce(prepared, app, manager, service,
                                                   std::move(pty.master), tree, recorded.cancel);
    }
    m.spawn(watch_service_exit(ExitWatch{session_generation, app, std::move(service),
                                         std::move(pty.child), manager, prepared.stop_requested,
                                         std::move(prepared.exit_sender), gen, pid, tree.start,
                                         m.trees().job_folder(pid)}),
            OnShutdown::Await);
}

}  // namespace qv
