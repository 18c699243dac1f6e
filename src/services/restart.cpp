#include "services/restart.hpp"

#include "common/take_lock.hpp"
#include "services/readiness.hpp"
#include "services/service_exit.hpp"
#include "services/service_start.hpp"
#include "services/service_stop.hpp"

// GCC 12 takes Asio's coroutine frames (allocated by the frame's own operator new with
// aligned_alloc and freed by its own operator delete) for a mismatched pair once it inlines the
// allocation into a coroutine's ramp: a false positive (GCC bug 109224), silenced in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv {

// ----- Restart --------------------------------------------------------------------------------

namespace {

// The receiving side of the exit signal of an active run, taken before the stop begins so that
// an exit during the stop is not missed.
std::optional<WatchReceiver> active_exit_signal(ProcessManager& m, const std::string& id) {
    auto services = take_lock(m.services);
    auto it = services->find(id);
    if (it == services->end() || !is_active(it->second.process_status)) return std::nullopt;
    return it->second.exit_rx.subscribe();
}

}  // namespace

Task<Status> restart_one_service(AppHandle app, ManagerHandle manager, Service service) {
    try {
        auto admitted = admit(manager->admission, AdmissionKind::RuntimeOperation);
        if (!admitted) co_return fail(admitted.error());
        Operation op = Operation::begin(manager->recorder(),
                                        service_operation_template(service, "restart", "owned"));
        if (auto exit = active_exit_signal(*manager, service.id)) {
            auto stopped = stop_service_sequence(manager, app, service.id, std::nullopt);
            if (!stopped) co_return stopped;
            // Not ending in time is no error here: the start below refuses while it still runs.
            auto deadline = std::chrono::steady_clock::now() + manager->timings().restart_exit_wait;
            co_await exit->wait_true_until(deadline);
        }
        if (manager->quitting()) co_return fail(kQuittingText);
        auto prepared =
            prepare_start(manager, app, service, std::move(op), std::nullopt, std::nullopt);
        if (!prepared) co_return fail(prepared.error());
        manager->spawn(launch_service(std::move(*prepared), app, service, manager),
                       OnShutdown::Await);
        co_return Status{};
    } catch (const LockFailure& e) {
        co_return fail(e.what());
    }
}

Task<Status> restart_services(AppHandle app, ManagerHandle manager, std::vector<Service> services) {
    Status first;
    for (auto& service : services) {
        Status result = co_await restart_one_service(app, manager, std::move(service));
        if (!result && first) first = std::move(result);
    }
    co_return first;
}

// ----- Project start --------------------------------------------------------------------------

namespace {

// A failed start inside a project start: the service gets a retryable "start-failed" recovery
// (and the readiness failure when its URL was invalid) unless it is active or a recovery of it
// is pending. Its status is published either way.
void record_start_failure(AppShell& app, ProcessManager& m, const Service& service,
                          const std::string& error) {
    {
        auto services = take_lock(m.services);
        auto it = services->find(service.id);
        if (it == services->end()) {
            it = services->emplace(service.id, new_service_runtime(service.project_id)).first;
        }
        auto& r = it->second;
        if (!is_active(r.process_status) && !recovery_pending(r)) {
            r.recovery = RecoveryState{new_diagnostic_id(), RecoveryAction::Retry,
                                       RecoveryPhase::Error, kStartFailed};
            if (error == kInvalidReadiness) {
                r.failure = ServiceFailure{FailureKind::Spawn, kInvalidReadinessMessage};
                r.process_status = ProcessStatus::Crashed;
            }
            r.revision = m.next_revision();
        }
    }
    publish_service_status(app, m, service.id);
}

// A prepared run that must not launch: its generation ends idle and its operation cancelled.
void abandon_prepared(AppShell& app, ProcessManager& m, const Service& service,
                      PreparedStart prepared) {
    prepared.operation.finish(Outcome::Cancelled);
    record_service_exit(m, app, service.id, prepared.generation, ProcessStatus::Idle, std::nullopt);
    prepared.exit_sender.send(true);
}

// The start task. It first waits for the previous start of the project to end.
Task<void> run_project_start(AppHandle app, ManagerHandle manager, std::vector<Service> services,
                             WatchReceiver cancel, std::optional<ProjectOperation> previous) {
    if (previous) {
        // Two starts of one project never launch services at the same time.
        co_await previous->task.join();
        previous.reset();
    }
    for (const auto& service : services) {
        if (cancel.value()) break;
        auto prepared = begin_start(manager, app, service);
        if (!prepared) {
            record_start_failure(*app, *manager, service, prepared.error());
            continue;
        }
        bool cancelled = cancel.value();
        if (cancelled || prepared->stop_requested->load()) {
            abandon_prepared(*app, *manager, service, std::move(*prepared));
            if (cancelled) break;
            continue;
        }
        try {
            // Until the process is spawned and handed over, not until the service is ready.
            co_await launch_service(std::move(*prepared), app, service, manager);
        } catch (const std::exception& e) {
            manager->runtime().record_failure(e.what());  // one launch failing ends no project
        }
    }
}

}  // namespace

Status start_project(const AppHandle& app, const ManagerHandle& manager,
                     const std::string& project_id, std::vector<Service> services) {
    try {
        auto admitted = admit(manager->admission, AdmissionKind::RuntimeOperation);
        if (!admitted) return fail(admitted.error());
        std::optional<ProjectOperation> previous;
        {
            auto ops = take_lock(manager->project_operations);
            auto it = ops->find(project_id);
            if (it != ops->end()) {
                previous.emplace(std::move(it->second));
                ops->erase(it);
            }
        }
        if (previous) previous->cancel.send(true);
        WatchSender cancel(false);
        WatchReceiver cancelled = cancel.subscribe();
        TaskHandle task = manager->spawn(
            run_project_start(app, manager, std::move(services), cancelled, std::move(previous)),
            OnShutdown::Await);
        ProjectOperation entry{std::move(cancel), std::move(task)};
        std::optional<ProjectOperation> displaced;
        {
            auto ops = take_lock(manager->project_operations);
            auto it = ops->find(project_id);
            if (it == ops->end()) {
                ops->emplace(project_id, std::move(entry));
            } else {
                // An entry stored meanwhile is replaced: its sender goes without sending.
                displaced.emplace(std::move(it->second));
                it->second = std::move(entry);
            }
        }
        return {};
    } catch (const LockFailure& e) {
        return fail(e.what());
    }
}

}  // namespace qv
