#pragma once
// Project actions: one-off commands of a project (a build, a test run), run once under the shell
// in the action's folder, in an owned tree of their own. Their standard output and error go
// line by line to the log store and in batches to the front end; the state of each action's
// last run is kept in the manager's `action_runs`, reported as "action-run", and a run can be
// stopped. At most one run per action exists at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "async/executor.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "model/model.hpp"
#include "services/process.hpp"

namespace qv {

// The public state of an action's last run.
struct ActionRun {
    std::string action_id;
    bool running = false;
    std::optional<int32_t> exit_code;

    bool operator==(const ActionRun&) const = default;
};

// {"action_id", "running", "exit_code" (number or null)}.
OrderedJson to_json(const ActionRun& run);
// The run's JSON, or null when there is none (the agent endpoint's answer).
OrderedJson to_json(const std::optional<ActionRun>& run);

// Body of "run_action": registers a new run and starts its task. Refusals: the gate's text, or
// "`<name>` is already running". Failures to start the process are reported in the log.
Status run_action(const AppHandle& app, const ManagerHandle& manager, const ProjectAction& action);

// Body of "stop_action": kills the tree of a running run whose process is owned and watches
// for its end; does nothing otherwise. Fails only by a broken lock.
Status stop_action(const ManagerHandle& manager, const std::string& action_id);

// Body of "get_action_runs": every action's last run, finished ones included.
Result<std::map<std::string, ActionRun>> get_action_runs(ProcessManager& manager);
OrderedJson to_json(const std::map<std::string, ActionRun>& runs);

}  // namespace qv
