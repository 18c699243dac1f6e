#pragma once
// Stopping a service. An owned tree is killed at once (there is no polite close request) and
// again when its exit has not come within the escalation time; adopted processes are killed one
// by one while their identity still matches, with whoever holds the adopted sockets, and again
// while the run has not ended, a bounded number of times. A stop only requests the
// end: the exit watcher records stopped when the process has really ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/executor.hpp"
#include "services/process.hpp"

namespace qv {

inline constexpr const char* kNotOwned = "not-owned";

// The body of "stop_service_sequence"; only an expected generation (the agent stop) can make it
// fail, with "state-changed" or "not-owned". Returns once the stop is requested.
Status stop_service_sequence(const ManagerHandle& manager, const AppHandle& app,
                             const std::string& service_id,
                             std::optional<uint64_t> expected_generation);

// Body of "stop_service" and of the tray's stop item.
Status stop_service(const AppHandle& app, const ManagerHandle& manager,
                    const std::string& service_id);

// Body of "stop_project": cancels the project's start in progress, then stops exactly the ids
// given, in order.
Status stop_project(const AppHandle& app, const ManagerHandle& manager,
                    const std::string& project_id, const std::vector<std::string>& service_ids);

// What the agent stop checks against its expected generation.
struct StopObservation {
    bool exists = false;
    uint64_t generation = 0;
    bool active = false;
    bool owned = true;
};
// What a stop sees of a record (none: the service never ran here).
StopObservation observe_for_stop(const ServiceRuntime* record);
Status check_stop_expectation(const StopObservation& observed, uint64_t expected_generation);

// Kills the tree again when `exit` has not come within the stop escalation time, and after each
// further period while that kill fails in a way that may pass; records no events.
void schedule_quiet_stop_escalation(ProcessManager& manager, TreeRef tree, WatchReceiver exit);

// What the stop of an adopted run ends: the adopted processes and whoever holds the adopted
// sockets at each try (workers forked after the adoption).
struct AdoptedStop {
    std::vector<std::pair<uint32_t, std::string>> identities;
    std::vector<uint64_t> sockets;
    uint16_t port = 0;
    std::chrono::milliseconds wait{5000};
    // Tries at most, the stop's own first kill of the adopted processes included.
    int tries = 4;
    // Whether that first kill reached one of them.
    bool ended = false;
    std::function<KillStatus(uint32_t, std::string_view)> kill;
    // The processes this program may signal that hold these sockets now, with identities.
    std::function<std::vector<std::pair<uint32_t, std::string>>(const std::vector<uint64_t>&)>
        holders_of;
    // A system line in the service's output, while the run is still the stopped one.
    std::function<void(std::string)> note;
};

// After the first kill of an adopted stop: kills whoever holds the adopted sockets, then waits
// up to `wait` for the run's end (its exit signal), and kills again, the adopted processes that
// still run too, each time it does not come. As for an owned tree, it gives up once a try
// reaches nothing: every process gone, or refused in a way that will not pass.
// It never kills without end: once a try has ended a process, holders that none of its tries
// met (a master it cannot see forking new workers) end it, and so does the last of `tries`; the
// run stays adopted, and `note` says why.
Task<void> escalate_adopted_stop(Runtime& runtime, AdoptedStop stop, WatchReceiver exit);

}  // namespace qv
