/*
 * Keeps the runtime's state and its published picture in step, decides whether an update may
 * begin, and ends what was started at shut-down. State changes follow one path: the record is read
 * or changed under `services`, the result is copied into a local, and events and diagnostics go
 * out once the lock is dropped. Shut-down sets the quitting flag, gathers the trees of services,
 * actions and terminals, kills them, and only then closes the task group; undoing an update
 * finalization clears the flag and reopens the group. Watchers live in a second group, which only
 * end_watchers() closes.
 */
#include "services/process.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/take_lock.hpp"
#include "platform/proc.hpp"
#include "platform/process_tree.hpp"

namespace qv {

namespace {

// The copy is complete before the exchange makes it visible, so a reader finds either null or a
// whole handle. When the slot is already taken, `fresh` still owns the copy and deletes it on
// return; when it wins, release() hands the copy to the slot, and the manager's destructor deletes
// it.
bool set_once(std::atomic<Diagnostics*>& slot, const Diagnostics& recorder) {
    auto fresh = std::make_unique<Diagnostics>(recorder);
    Diagnostics* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
        return false;
    fresh.release();
    return true;
}

// Copying through the pointer needs no lock: a filled slot is not replaced, and its handle is
// freed only in the manager's destructor. The acquire load pairs with the exchange in set_once.
std::optional<Diagnostics> read_slot(const std::atomic<Diagnostics*>& slot) {
    Diagnostics* held = slot.load(std::memory_order_acquire);
    if (!held) return std::nullopt;
    return *held;
}

// Running and Adopted share one word, since the event's "ownership" fact tells them apart. There
// is no default label, so a compiler can warn when a new status is left out.
const char* state_fact(ProcessStatus status) {
    switch (status) {
        case ProcessStatus::Starting:
            return "spawning";
        case ProcessStatus::Running:
        case ProcessStatus::Adopted:
            return "running";
        case ProcessStatus::Crashed:
            return "exited";
        case ProcessStatus::Idle:
        case ProcessStatus::Stopped:
            break;
    }
    return "stopped";
}

}  // namespace

ServiceRuntime new_service_runtime(std::string project_id) {
    ServiceRuntime r;
    r.run_id = new_diagnostic_id();
    r.operation_id = new_diagnostic_id();
    r.project_id = std::move(project_id);
    // Nothing runs, so the exit signal is already true.
    r.exit_tx.emplace(true);
    // Subscribing after the sender holds true means that whoever looks at the exit of a record
    // that never ran finds it already over.
    r.exit_rx = r.exit_tx->subscribe();
    return r;
}

namespace {

const char* failure_category(CaptureFailure::Cause cause) {
    switch (cause) {
        case CaptureFailure::Cause::time_limit:
            return "timeout";
        case CaptureFailure::Cause::exit_status:
            return "exit";
        case CaptureFailure::Cause::not_started:
            return "spawn";
        case CaptureFailure::Cause::no_environment:
            break;
    }
    return "invalid";
}

// Called while the manager is still being constructed, so the callback may only store the pointer
// here: the recorder slot it reads later is initialized after `child_environment`.
ChildEnvironment::Options child_environment_options(const Timings& timings,
                                                    const LibraryVariables& library_only,
                                                    std::string keeper, ProcessManager* manager) {
    ChildEnvironment::Options options;
    // A capture that failed is said once per cause: services then start with our own
    // environment, which the user would otherwise only notice as a missing PATH entry.
    options.on_failure = [manager](const CaptureFailure& failure) {
        std::fprintf(stderr,
                     "quorvane: the login shell's environment could not be read: %s; services "
                     "start with the program's own environment\n",
                     failure.text.c_str());
        // The slot may still be empty when a capture fails; the line on the error stream is then
        // the only trace.
        auto recorder = manager->recorder();
        if (!recorder) return;
        Event e =
            new_event(EventName::LoginEnvironment, {app_scope()}, Severity::Warn, Outcome::Failed);
        e.set_fact("category", failure_category(failure.cause));
        if (failure.exit_code) e.set_fact("exit_code", *failure.exit_code);
        recorder->record(std::move(e));
    };
    options.library_only = library_only;
    options.keeper = std::move(keeper);
    options.login_shell_limit = timings.login_shell_limit;
    options.login_shell_hangup_grace = timings.login_shell_hangup_grace;
    options.login_env_cache = timings.login_env_cache;
    return options;
}

}  // namespace

ProcessTreeOps platform_process_trees() {
    // The initializers are positional and must keep the order of the struct's fields: own, kill,
    // kill_identity, tree, job_folder.
    return ProcessTreeOps{
        own_process_tree, kill_process_tree,
        [](uint32_t pid, std::string_view identity) { return kill_by_identity(pid, identity); },
        owned_tree, tree_job_folder};
}

// Members are initialized in the order the class declares them, not the order of this list. The
// port sources and the child environment come before `library_only_`, so they read the parameter
// before it is moved from.
ProcessManager::ProcessManager(std::shared_ptr<Runtime> runtime, Timings timings,
                               ProcessTreeOps trees, LibraryVariables library_only,
                               std::string keeper)
    : port_sources(platform_port_sources(timings, library_only)),
      terminals(timings),
      child_environment(child_environment_options(timings, library_only, std::move(keeper), this)),
      runtime_(runtime ? std::move(runtime) : std::make_shared<Runtime>()),
      timings_(timings),
      trees_(std::move(trees)),
      library_only_(std::move(library_only)) {
    // Only these three operations get a default. A caller that passes its own set must fill `own`
    // and `kill`, since calling an empty std::function throws.
    if (!trees_.kill_identity) trees_.kill_identity = platform_process_trees().kill_identity;
    if (!trees_.tree) trees_.tree = owned_tree;
    if (!trees_.job_folder) trees_.job_folder = tree_job_folder;
}

ProcessManager::~ProcessManager() {
    // Its failures are told through the recorder: no capture may run on once it goes.
    child_environment.stop();
    // A slot that was never set holds null, which delete accepts.
    delete recorder_.load();
    delete terminal_recorder_.load();
}

bool ProcessManager::set_recorder(const Diagnostics& recorder) {
    return set_once(recorder_, recorder);
}

bool ProcessManager::set_terminal_recorder(const Diagnostics& recorder) {
    // The sessions get the handle only when the slot took it, so a refused second handle changes
    // neither.
    if (!set_once(terminal_recorder_, recorder)) return false;
    terminals.set_recorder(recorder);
    return true;
}

std::optional<Diagnostics> ProcessManager::recorder() const {
    return read_slot(recorder_);
}

std::optional<Diagnostics> ProcessManager::terminal_recorder() const {
    return read_slot(terminal_recorder_);
}

void ProcessManager::record(Event event) const {
    if (Diagnostics* held = recorder_.load(std::memory_order_acquire))
        held->record(std::move(event));
}

// ----- Status ---------------------------------------------------------------------------------

ServiceStatus build_service_status(const std::string& service_id, const ServiceRuntime& record) {
    ServiceStatus s;
    s.service_id = service_id;
    s.generation = record.generation;
    s.revision = record.revision;
    s.process_status = record.process_status;
    s.config_matches = record.config_matches;
    // The one derived field: process state and readiness merged into what is displayed. Both
    // inputs are sent along as well.
    s.status = displayed_status(record.process_status, record.readiness);
    s.exit_code = record.exit_code;
    s.readiness = record.readiness;
    s.failure = record.failure;
    s.conflict = record.conflict;
    s.recovery = record.recovery;
    return s;
}

void emit_service_status(AppShell& app, const ServiceStatus& status) {
    app.emit("service-status", to_json(status));
}

void publish_service_status(AppShell& app, ProcessManager& manager, const std::string& service_id) {
    std::optional<ServiceStatus> status;
    {
        // The lock ends with this block, before the emit. An id without a record leaves `status`
        // empty, and nothing is sent.
        auto services = take_lock(manager.services);
        auto it = services->find(service_id);
        if (it != services->end()) status = build_service_status(service_id, it->second);
    }
    if (status) emit_service_status(app, *status);
}

void record_process_state(AppShell& app, ProcessManager& manager, const std::string& service_id,
                          ProcessStatus state, std::optional<int32_t> exit_code,
                          uint64_t generation) {
    std::optional<Event> event;
    with_record(manager, service_id, generation, [&](const ServiceRuntime& r) {
        // A record that has left this state leaves `event` empty, so a late call does not report a
        // state that is already past.
        if (r.process_status != state) return;
        bool crashed = state == ProcessStatus::Crashed;
        Event e = new_event(EventName::ProcessState, service_scopes(r.project_id, service_id),
                            crashed ? Severity::Error : Severity::Info,
                            crashed ? Outcome::Failed : Outcome::Observed)
                      .with_run(r.run_id)
                      .with_operation(r.operation_id);
        e.set_fact("state", state_fact(state));
        e.set_fact("ownership", r.owned ? "owned" : "adopted");
        e.set_fact("generation", r.generation);
        if (exit_code) e.set_fact("exit_code", *exit_code);
        event = std::move(e);
    });
    if (event) manager.record(std::move(*event));
    std::optional<ServiceStatus> status;
    // The lock was dropped to record the event, so the record is checked again. If a run reported
    // as Starting turns Crashed in between, its "spawning" event stays recorded but this call
    // emits no status.
    with_record(manager, service_id, generation, [&](const ServiceRuntime& r) {
        if (r.process_status == state) status = build_service_status(service_id, r);
    });
    if (status) emit_service_status(app, *status);
}

void set_service_failure(AppShell& app, ProcessManager& manager, const std::string& service_id,
                         uint64_t generation, FailureKind kind, std::string message) {
    // with_record returns true even when the lambda leaves early because of a stop, so a separate
    // flag says whether anything changed.
    bool set = false;
    with_record(manager, service_id, generation, [&](ServiceRuntime& r) {
        // Once a stop was requested, a failure is a result of the stop and must not turn the
        // record into a crash.
        if (r.stop_requested->load()) return;
        r.failure = ServiceFailure{kind, truncate_chars(message, 512)};
        r.process_status = ProcessStatus::Crashed;
        r.readiness.reset();
        // Taken under the same lock as the change, so no reader sees the new state with the old
        // revision.
        r.revision = manager.next_revision();
        set = true;
    });
    // The status is read afresh by id, without the generation, so a change made since the lock was
    // dropped shows in what goes out.
    if (set) publish_service_status(app, manager, service_id);
}

OrderedJson to_json(const ServiceMetrics& metrics) {
    OrderedJson sample = OrderedJson::object();
    sample["cpu"] = f32_json_number(metrics.cpu);
    sample["mem_bytes"] = metrics.mem_bytes;
    return sample;
}

void emit_service_metrics(AppShell& app,
                          const std::map<std::string, std::optional<ServiceMetrics>>& metrics) {
    OrderedJson map = OrderedJson::object();
    // A service without a sample keeps its key with null, as in {"a": {"cpu": 1.5, "mem_bytes":
    // 4096}, "b": null}.
    for (const auto& [id, m] : metrics) map[id] = m ? to_json(*m) : OrderedJson(nullptr);
    OrderedJson payload = OrderedJson::object();
    payload["metrics"] = std::move(map);
    app.emit("service-metrics", payload);
}

// ----- Update finalization --------------------------------------------------------------------

namespace {

// The runtime's part of the blocker scan: each map under its own lock, one after the other.
std::vector<UpdateBlocker> scan_runtime(ProcessManager& manager, bool automatic, AppShell& app) {
    std::vector<UpdateBlocker> found;
    // The predicate gets the map's value only, not its key.
    auto any = [](const auto& map, auto&& pred) {
        return std::any_of(map.begin(), map.end(), [&](const auto& e) { return pred(e.second); });
    };
    {
        auto services = take_lock(manager.services);
        if (any(*services, [](const ServiceRuntime& r) { return is_active(r.process_status); }))
            found.push_back(UpdateBlocker::Services);
        // A pending recovery counts under the same blocker as a project start, so this list can
        // hold ProjectOperations twice.
        if (any(*services, recovery_pending)) found.push_back(UpdateBlocker::ProjectOperations);
    }
    // The guard is a temporary that dies with the condition, so this lock is released before the
    // next map is locked.
    if (any(*take_lock(manager.action_runs), [](const ActionRunState& run) { return run.running; }))
        found.push_back(UpdateBlocker::Actions);
    // A finished start that is still in the map does not block; only a task that is still running
    // does.
    if (any(*take_lock(manager.project_operations),
            [](const ProjectOperation& op) { return !op.task.is_finished(); }))
        found.push_back(UpdateBlocker::ProjectOperations);
    if (!manager.terminals.live_runner_pids().empty()) found.push_back(UpdateBlocker::Terminals);
    if (automatic) {
        // Applies to an automatic finish only. A window that exists and is visible but minimized
        // still counts as hidden.
        WindowState w = app.main_window();
        if (!(w.exists && w.visible && !w.minimized)) found.push_back(UpdateBlocker::WindowHidden);
    }
    return found;
}

}  // namespace

Result<std::vector<UpdateBlocker>> begin_update_finalization(ProcessManager& manager,
                                                             bool automatic, AppShell& app) {
    try {
        return manager.admission->begin_finalization(
            automatic, [&] { return scan_runtime(manager, automatic, app); });
    } catch (const LockFailure& e) {
        // A broken lock becomes a failed result, so a scan that could not look is not taken for
        // one that found nothing.
        return fail(e.what());
    }
}

void abort_update_finalization(ProcessManager& manager) {
    manager.admission->abort_finalization();
    // shutdown() leaves the flag set and `work_` closed, and neither goes back by itself. The
    // watchers need nothing here, as shutdown() does not touch their group.
    manager.quitting_.store(false);
    manager.work_.reopen();
}

// ----- Shut-down ------------------------------------------------------------------------------

std::vector<TreeRef> ProcessManager::collect_service_pids_for_shutdown() {
    // A start that has not reached its spawn gets a short while to produce a process id.
    auto deadline = std::chrono::steady_clock::now() + timings_.shutdown_pid_wait;
    for (;;) {
        // Rebuilt in each round, so no tree is listed twice. With A running as 500 and B starting
        // without a pid, the first round finds {500} and waits; once B has 510, the next returns
        // {500, 510}.
        std::vector<TreeRef> pids;
        bool waiting = false;
        {
            auto map = take_lock(services);
            for (auto& [id, r] : *map) {
                // Adopted services are passed over, so shut-down neither flags nor kills them.
                if (r.process_status != ProcessStatus::Starting &&
                    r.process_status != ProcessStatus::Running) {
                    continue;
                }
                // Set before any kill, so that set_service_failure does not mark the ended run as
                // crashed.
                r.stop_requested->store(true);
                if (r.pid) {
                    pids.push_back(TreeRef(*r.pid, r.root_start));
                } else {
                    waiting = true;
                }
            }
        }
        // At the deadline the trees found so far are returned, without the starts that still have
        // no pid.
        if (!waiting || std::chrono::steady_clock::now() >= deadline) return pids;
        // Sleeps with `services` released, so a start can store its pid in the meantime.
        std::this_thread::sleep_for(timings_.shutdown_pid_poll);
    }
}

void ProcessManager::shutdown() {
    quitting_.store(true);
    // A broken lock ends only the step that takes it: every tree that can still be found is
    // killed, since nothing else would end them.
    auto step = [this](auto&& fn) {
        try {
            fn();
        } catch (const LockFailure& e) {
            runtime_->record_failure(e.what());
        }
    };
    auto lifecycle = lifecycle_lock.lock();  // held to the end, also when broken
    step([&] {
        auto ops = take_lock(project_operations);
        for (auto& [id, op] : *ops) {
            // The cancel goes out before the sender is let go, so a start waiting on it is told to
            // stop.
            op.cancel.send(true);
            op.cancel.reset();
        }
        ops->clear();  // task handles dropped without aborting the tasks
    });
    // Declared outside the steps, so a step that fails on a broken lock leaves what the others
    // gathered.
    std::vector<TreeRef> pids;
    step([&] { pids = collect_service_pids_for_shutdown(); });
    step([&] {
        auto runs = take_lock(action_runs);
        for (const auto& [id, run] : *runs)
            if (run.running && run.pid) pids.push_back(TreeRef(*run.pid, run.root_start));
    });
    step([&] {
        // The sessions give bare pids, so each tree's full reference is looked up now, while its
        // root can still be identified.
        for (uint32_t pid : terminals.live_runner_pids()) pids.push_back(trees_.tree(pid));
    });
    // The result is ignored because a failed kill keeps the tree owned, and the second pass tries
    // it again.
    for (TreeRef tree : pids) (void)trees_.kill(tree);
    // A second pass, after a pause, only when the first had a tree to kill. Only trees
    // registered between the two passes, or whose kill failed, are still in the table.
    if (!pids.empty()) {
        std::this_thread::sleep_for(timings_.shutdown_second_kill);
        // By now a root may have been reaped and its pid given out again; the start time in each
        // reference tells the old tree from a new process.
        for (TreeRef tree : pids) (void)trees_.kill(tree);
    }
    // Nothing the manager started may outlive it: with every tree killed, the launches and exit
    // watchers end at once; timers, probes, watches and recoveries are cancelled.
    if (!work_.close(std::chrono::steady_clock::now() + timings_.shutdown_task_wait)) {
        // A task that overruns is only reported: shutdown still returns, so the exit is not held
        // up without limit.
        runtime_->record_failure("shutdown: a task of the runtime did not end in time");
    }
}

TaskHandle ProcessManager::spawn_watcher(Task<void> task) {
    // A watcher runs until it is told to end, so it has to be cancellable: merely awaiting it
    // would use up the whole deadline.
    return watchers_.spawn(*runtime_, std::move(task), TaskGroup::Kind::Cancellable);
}

bool ProcessManager::end_watchers(SteadyTime deadline) {
    if (watchers_.close(deadline)) return true;
    runtime_->record_failure("shutdown: a watcher of the runtime did not end in time");
    return false;
}

TaskHandle ProcessManager::spawn(Task<void> task, OnShutdown on_shutdown) {
    // Joins the group that shutdown() closes after its kills. Awaited tasks depend on that order,
    // since a launch or an exit watcher ends soon only once its process is gone.
    return work_.spawn(*runtime_, std::move(task),
                       on_shutdown == OnShutdown::Cancel ? TaskGroup::Kind::Cancellable
                                                         : TaskGroup::Kind::Awaited);
}

}  // namespace qv
