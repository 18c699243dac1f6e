#pragma once
// Starting a service. The synchronous half (`prepare_start`) passes the admission gate, checks
// the readiness configuration and the service's state, and gives the service a new generation
// in state starting. The asynchronous half (`launch_service`, a task) starts the shell with the
// service's command in a pseudo-terminal session whose id is the service id, puts the tree into
// a job of its own, marks the service running, writes a system line and starts the exit watcher.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/executor.hpp"
#include "common/result.hpp"
#include "diagnostics/operation.hpp"
#include "model/model.hpp"
#include "services/process.hpp"

namespace qv {

inline constexpr const char* kAlreadyRunning = "service is already running";

// A prepared run, consumed by launch_service.
struct PreparedStart {
    Operation operation;
    StopFlag stop_requested;
    WatchSender exit_sender;
    uint64_t generation = 0;
};

// The recovery retry's expectation of the record it starts.
struct RecoveryExpectation {
    std::string operation_id;
    uint64_t generation = 0;
};
// The record is still the one that recovery marked: same generation, nothing running, no stop
// asked for, and that recovery pending. Under the `services` lock.
bool recovery_still_pending(const ServiceRuntime* record, const RecoveryExpectation& recovery);

// Body of "start_service": refuses while quitting, prepares the run and leaves the launch to a
// detached task. Returns as soon as the run is prepared.
Status start_service(const AppHandle& app, const ManagerHandle& manager, const Service& service);

// Opens the start's "service.operation" and prepares the run without expectations.
Result<PreparedStart> begin_start(const ManagerHandle& manager, const AppHandle& app,
                                  const Service& service);

// Refusals: the gate's text, "invalid-readiness", "state-changed", "service is already running";
// a refusal changes no runtime state and drops `operation` unfinished.
Result<PreparedStart> prepare_start(const ManagerHandle& manager, const AppHandle& app,
                                    const Service& service, Operation operation,
                                    std::optional<RecoveryExpectation> recovery,
                                    std::optional<uint64_t> expected_generation);

// The launch task.
Task<void> launch_service(PreparedStart prepared, AppHandle app, Service service,
                          ManagerHandle manager);

// The "service.operation" event of a service with the facts "kind" and "ownership", scoped to
// its project and the service, to begin an operation from.
Event service_operation_template(const Service& service, const char* kind, const char* ownership);

}  // namespace qv
