#pragma once
// The recovery decision: what happens when the user brings a service back after a crash (maybe
// with a port conflict), after a stop, or for the first time. "retry" starts it, "adopt" takes
// over the processes holding its port, "replace" ends those processes (or stops their
// container) and then starts it. `apply_recovery` passes the gate, checks that the service is
// still what the user saw, marks the recovery pending, and runs `run_recovery`, which looks at
// the port's holders again and acts through the operations of adopt.hpp. A failure leaves the
// recovery in phase "error" with its code.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "services/adopt.hpp"
#include "services/process.hpp"

namespace qv {

// Body of "recover_service" for a thread outside the runtime: apply_recovery as the manager's
// own work (shut-down cancels it, and the recovery then ends as a quit noticed at its next check
// would), waited for; a failure is also recorded with record_recovery_failure.
Status recover_service(const AppHandle& app, const ManagerHandle& manager,
                       const std::string& service_id, uint64_t generation,
                       std::optional<uint64_t> issue_revision, const std::string& action);

// Writes {new id, action, "error", message} on a record that has this generation, runs nothing,
// has no stop asked for and no recovery pending (a service without a record gets one when the
// generation is 0), and publishes the status. Nothing while quitting, for another action text,
// or for a service that is not saved. Also the body of "recovery_save_failed" ("config-save").
void record_recovery_failure(ProcessManager& manager, AppShell& app, const std::string& service_id,
                             uint64_t generation, const std::string& action,
                             const std::string& message);

}  // namespace qv
