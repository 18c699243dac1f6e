#pragma once
// ProcessManager: the single owner of everything that runs. It holds the admission gate, the
// two diagnostics recorder slots, the log store, one lock-guarded map per kind of runtime state,
// the generation and revision counters, the lifecycle and definitions locks and the quitting
// flag. This header also defines the per-service record `ServiceRuntime` and the small
// operations every part of the runtime uses to change a service's state and publish it.
//
// Lock order where two are held: lifecycle before everything; definitions before the gate and
// `services`; the gate before `services`, `action_runs` and `project_operations`; `services`
// before the log store. Events are emitted and diagnostics recorded after `services` is released.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/executor.hpp"
#include "common/clock.hpp"
#include "common/error_codes.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "common/take_lock.hpp"
#include "common/timings.hpp"
#include "diagnostics/event.hpp"
#include "diagnostics/operation.hpp"
#include "diagnostics/recorder.hpp"
#include "host/app_shell.hpp"
#include "model/model.hpp"
#include "model/service_status.hpp"
#include "platform/child_env.hpp"
#include "platform/http_probe.hpp"
#include "platform/keeper_program.hpp"
#include "platform/process_tree.hpp"
#include "platform/unique_fd.hpp"
#include "ports/ports.hpp"
#include "services/admission.hpp"
#include "services/logs.hpp"
#include "services/notify.hpp"
#include "services/pass_ticks.hpp"
#include "services/port_scans.hpp"
#include "terminal/terminal.hpp"

namespace qv {

using AppHandle = std::shared_ptr<AppShell>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr const char* kQuittingText = "application is quitting";
// The other failure codes of a recovery (its texts may also be the gate's or a start's refusal).
inline constexpr const char* kNotEligible = "not-eligible";
inline constexpr const char* kConflictChanged = "conflict-changed";
inline constexpr const char* kConfigSave = "config-save";
inline constexpr const char* kPortNotFree = "port-not-free";
inline constexpr const char* kStopFailed = "stop-failed";
inline constexpr const char* kStartFailed = "start-failed";
inline constexpr const char* kInternal = "internal";

// The latest CPU and memory sample of a service: cpu in percent of the whole machine, rounded
// to one decimal place.
struct ServiceMetrics {
    float cpu = 0;
    uint64_t mem_bytes = 0;

    bool operator==(const ServiceMetrics&) const = default;
};

// {"cpu", "mem_bytes"}.
OrderedJson to_json(const ServiceMetrics& metrics);

// The listening sockets (inodes) an adoption took over on its port.
struct AdoptedSockets {
    uint16_t port = 0;
    std::vector<uint64_t> inodes;
};

// The record of one service in `services`.
struct ServiceRuntime {
    // Identity of the current run.
    uint64_t generation = 0;
    std::string run_id;
    std::string operation_id;
    std::string project_id;
    // A stop's operation, parked until the run ends.
    std::unique_ptr<Operation> operation;
    std::optional<Service> definition;
    std::string folder;
    std::optional<SteadyTime> started_at;

    // Process state.
    ProcessStatus process_status = ProcessStatus::Idle;
    bool owned = true;
    std::optional<uint32_t> pid;
    uint64_t root_start = 0;  // the start time of pid's process, which names its tree
    std::vector<uint32_t> adopted_pids;
    std::vector<std::pair<uint32_t, std::string>> adopted_identities;
    // The listening sockets an adoption took with the processes: the run lasts while one of
    // them is held, and its stop ends whoever holds them (workers forked after the adoption).
    AdoptedSockets adopted_sockets;
    std::optional<int32_t> exit_code;
    StopFlag stop_requested = std::make_shared<std::atomic<bool>>(false);
    // The run's exit signal: true once the run has ended. The record keeps the receiving side,
    // and the sending side only when no launch owns it (a record made on demand).
    WatchReceiver exit_rx;
    std::optional<WatchSender> exit_tx;

    // Published state.
    std::optional<ReadinessState> readiness;
    std::optional<ServiceFailure> failure;
    std::optional<PortConflict> conflict;
    std::optional<RecoveryState> recovery;
    bool config_matches = false;
    uint64_t revision = 0;

    // Observations of the samplers.
    std::optional<ServiceMetrics> metrics;

    // What the port monitor last stored: every port attributed to the service, native and
    // docker (what "get_ports" and "service-ports" show).
    std::vector<ServicePort> ports;
    // The port monitor's observation of the service's own listeners, which the readiness probe
    // decides on: the ports listened on at a loopback or wildcard address, the loopback
    // addresses ("127.0.0.1", "::1") through which each port is reached, whether the last scan
    // succeeded, and a count of the scans stored (so a probe can wait for a newer one).
    std::vector<uint16_t> localhost_ports;
    std::map<uint16_t, std::vector<std::string>> listen_hosts;
    bool ports_observed = false;
    uint64_t port_observations = 0;
};

// A record with its initial values: idle, generation 0, an exit signal that is already true.
ServiceRuntime new_service_runtime(std::string project_id);

// A recovery of the service is in progress.
inline bool recovery_pending(const ServiceRuntime& r) {
    return r.recovery && r.recovery->phase == RecoveryPhase::Pending;
}

// The record of an action's last run, kept until the next run of the action replaces it.
struct ActionRunState {
    bool running = false;
    // The run's shell, once its tree is owned; cleared when the run completes.
    std::optional<uint32_t> pid;
    uint64_t root_start = 0;  // the start time of pid's process, which names its tree
    bool stop_requested = false;
    std::optional<int32_t> exit_code;
    // The run's operation and a stop's, both finished when the run completes.
    std::unique_ptr<Operation> operation;
    std::unique_ptr<Operation> stop_operation;
    // Becomes true when the run completes; closes when a new run replaces the record.
    WatchSender state_changes{false};
};

// The folder a runner's shell was last seen in. Its terminal's reader looks again before each
// piece of the shell's output is kept, so the folder a command reached is known once its output
// shows, and still after the shell has ended, when the shell itself can no longer be asked.
struct SeenFolder {
    // The shell's own /proc folder: a look through it sees that process alone. Invalid when it
    // could not be opened; then nothing is seen.
    UniqueFd process;
    Guarded<std::optional<std::string>> last;
};

// A free terminal the user opened (key: its id, "runner:..."): the project it was opened for
// and the front end's number for it, kept as given.
struct RunnerSession {
    std::optional<std::string> project_id;
    uint32_t n = 0;
    // The shell's process identity at its start: its folder is read only while it is that process.
    std::optional<std::string> identity;
    // The shell's pid: the tree's root, or on the session back end the root keeper's command.
    uint32_t shell = 0;
    // Shared with the terminal's reader.
    std::shared_ptr<SeenFolder> seen;
};

// A project start in progress: its cancel signal and its task.
struct ProjectOperation {
    WatchSender cancel{false};
    TaskHandle task;
};

// The owned-tree operations the runtime calls, and the end of one process that is not ours (a
// port's holder) by its identity. Tests swap in kills that do nothing or fail, to show the
// escalations.
struct ProcessTreeOps {
    std::function<Status(uint32_t)> own;
    // A kill that fails keeps the tree owned, for the next kill to try again. A kill made after
    // the root may have been reaped names the root's start time.
    std::function<KillStatus(TreeRef)> kill;
    // ESRCH when the pid no longer names that process.
    std::function<KillStatus(uint32_t, std::string_view)> kill_identity;
    // The tree now at a root's pid, named for the kills made after the root is reaped.
    std::function<TreeRef(uint32_t)> tree;
    // The job cgroup folder of the tree now at a root's pid (the cgroup back end), whose
    // emptying its exit waits for.
    std::function<std::optional<std::string>(uint32_t)> job_folder;
};
ProcessTreeOps platform_process_trees();

struct Unit {};

// What a shut-down does with a task the runtime started: cancel it (a timer, a probe, a watch,
// a recovery), or let it run to its end (a launch, an exit watcher), which the kills make short.
enum class OnShutdown { Cancel, Await };

class ProcessManager {
  public:
    // Without a runtime, the manager makes one of its own.
    // `library_only`: what the program set in its environment for libraries alone, which no
    // child it starts gets. `keeper`: the keeper program its trees run under on the session back
    // end (keeper_program.hpp).
    explicit ProcessManager(std::shared_ptr<Runtime> runtime = nullptr, Timings timings = {},
                            ProcessTreeOps trees = platform_process_trees(),
                            LibraryVariables library_only = {},
                            std::string keeper = find_keeper_program());
    ProcessManager(const ProcessManager&) = delete;
    ProcessManager& operator=(const ProcessManager&) = delete;
    ~ProcessManager();

    // A slot that already holds a handle keeps it and the new copy is dropped (returns false).
    // The terminal slot is the one of `terminals`.
    bool set_recorder(const Diagnostics& recorder);
    bool set_terminal_recorder(const Diagnostics& recorder);
    // A copy of the slot's handle, or nothing before it is set.
    std::optional<Diagnostics> recorder() const;
    std::optional<Diagnostics> terminal_recorder() const;
    // Records through the recorder slot; nothing while it is empty.
    void record(Event event) const;

    // Quitting flag; the next revision and generation.
    bool quitting() const { return quitting_.load(); }
    uint64_t next_revision() { return status_revision_.fetch_add(1) + 1; }
    uint64_t next_generation() { return generation_.fetch_add(1) + 1; }

    // Sets quitting; collects and kills every owned tree twice; then cancels the cancellable
    // tasks and waits until every task the manager started has ended. Leaves it quitting.
    void shutdown();

    // Starts a task of the runtime as the manager's own work, which shutdown ends.
    TaskHandle spawn(Task<void> task, OnShutdown on_shutdown);
    // Tasks of the manager not yet ended.
    size_t running_tasks() { return work_.running(); }
    // Starts a task for the program's whole life (the port monitor). shutdown() leaves it
    // running, since the program may carry on after a shut-down (an update whose install
    // failed); end_watchers() ends it before the runtime and the manager it waits on go.
    TaskHandle spawn_watcher(Task<void> task);
    // Cancels the watchers and waits until they have ended, from a thread that is not the
    // runtime's. False when one had not ended by the deadline.
    bool end_watchers(SteadyTime deadline);

    Runtime& runtime() { return *runtime_; }
    const Timings& timings() const { return timings_; }
    const ProcessTreeOps& trees() const { return trees_; }
    const LibraryVariables& library_only() const { return library_only_; }

    std::shared_ptr<Admission> admission = std::make_shared<Admission>();
    // Crashes waiting for their notification.
    std::shared_ptr<PendingCrashes> pending_crashes = std::make_shared<PendingCrashes>();
    // Where holder searches and the docker client are looked for.
    PortSources port_sources;
    // Makes each readiness probe's HTTP client; a test makes one that cannot be built.
    std::function<Result<std::shared_ptr<HttpProbeClient>>()> make_probe_client =
        HttpProbeClient::create;
    TerminalSessions terminals;
    // The environment of every terminal child, with its cached login-shell values, and the
    // keeper their trees run under.
    ChildEnvironment child_environment;
    Guarded<std::map<std::string, ServiceRuntime>> services;
    LogStore logs;
    Guarded<std::map<std::string, ProjectOperation>> project_operations;
    Guarded<std::map<std::string, ActionRunState>> action_runs;
    Guarded<std::map<std::string, RunnerSession>> runners;
    // Passes of the port monitor asked for outside its period.
    std::shared_ptr<PortScanRequests> port_scans = std::make_shared<PortScanRequests>();
    // The grid of the metrics and port passes, and their shared listing of the trees' members.
    std::shared_ptr<PassTicks> pass_ticks = std::make_shared<PassTicks>(
        std::chrono::steady_clock::now(),
        [](const std::set<uint32_t>& roots) { return list_tree_members(roots); });
    // Project id to its recent CPU values, oldest first; written only by the metrics sampler.
    Guarded<std::map<std::string, std::vector<float>>> cpu_history;
    // Guard no data: lifecycle is held by a shut-down; definitions by every writer of the saved
    // configuration across its commit and publish_config_changed, and by every runtime decision
    // that compares runtime state with it.
    Guarded<Unit> lifecycle_lock;
    Guarded<Unit> definitions_lock;

  private:
    friend void abort_update_finalization(ProcessManager& manager);

    std::shared_ptr<Runtime> runtime_;
    Timings timings_;
    ProcessTreeOps trees_;
    LibraryVariables library_only_;
    TaskGroup work_;
    TaskGroup watchers_;
    std::atomic<Diagnostics*> recorder_{nullptr};
    std::atomic<Diagnostics*> terminal_recorder_{nullptr};
    std::atomic<uint64_t> status_revision_{0};
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> quitting_{false};

    std::vector<TreeRef> collect_service_pids_for_shutdown();
};

using ManagerHandle = std::shared_ptr<ProcessManager>;

// ----- Status ---------------------------------------------------------------------------------

// The status of a record; call with `services` held.
ServiceStatus build_service_status(const std::string& service_id, const ServiceRuntime& record);

// "service-status" with the status's JSON; an emit the shell refuses is ignored.
void emit_service_status(AppShell& app, const ServiceStatus& status);

// Runs fn on the service's record, under `services` (a broken lock throws LockFailure), while it
// still has the generation; false when it moved on.
template <class F>
bool with_record(ProcessManager& m, const std::string& id, uint64_t generation, F&& fn) {
    auto services = take_lock(m.services);
    auto it = services->find(id);
    if (it == services->end() || it->second.generation != generation) return false;
    fn(it->second);
    return true;
}

// Builds the status of the service's record (under the lock) and emits it (outside).
void publish_service_status(AppShell& app, ProcessManager& manager, const std::string& service_id);

// Records "service.process_state" for a state the record has just entered, and publishes the
// status, both only while the record still has that state and generation.
void record_process_state(AppShell& app, ProcessManager& manager, const std::string& service_id,
                          ProcessStatus state, std::optional<int32_t> exit_code,
                          uint64_t generation);

// Marks the run crashed with a failure (message cut to 512 characters) and publishes it; does
// nothing for another generation or once a stop was requested.
void set_service_failure(AppShell& app, ProcessManager& manager, const std::string& service_id,
                         uint64_t generation, FailureKind kind, std::string message);

// "service-metrics" {"metrics": {id: sample or null}}.
void emit_service_metrics(AppShell& app,
                          const std::map<std::string, std::optional<ServiceMetrics>>& metrics);

// ----- Update finalization --------------------------------------------------------------------

// Starts update finalization if nothing holds it back (see Admission::begin_finalization); the
// runtime's maps and, for an automatic finish, the main window are inspected under the gate.
Result<std::vector<UpdateBlocker>> begin_update_finalization(ProcessManager& manager,
                                                             bool automatic, AppShell& app);
// Undoes a begun finalization after a failed install: the gate opens, quitting is cleared.
void abort_update_finalization(ProcessManager& manager);

}  // namespace qv
