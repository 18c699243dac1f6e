#pragma once
// The recovery decision: what happens when the user brings a service back after a crash (maybe
// with a port conflict), after a stop, or for the first time. "retry" starts it, "adopt" takes
// over the processes holding its port, "replace" ends those processes (or stops their
// container) and then starts it. `apply_recovery` passes the gate, checks that the service is
// still what the user saw, marks the recovery pending, and runs `run_recovery`, which looks at
// the port's holders again and acts through the operations of adopt.hpp. A failure leaves the
// recovery in phase "error" with its code.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/executor.hpp"
#include "common/result.hpp"
#include "model/service_status.hpp"
#include "services/adopt.hpp"
#include "services/process.hpp"

namespace qv {

// The conflict a recovery was decided on: its port and a copy of its holders.
struct ExpectedConflict {
    uint16_t port = 0;
    std::vector<PortHolder> holders;
};

// The task of "recover_service"; `action` is the text the front end sent. Replies when the
// recovery has ended: success, or its failure code or text.
Task<Status> apply_recovery(ManagerHandle manager, AppHandle app, std::string service_id,
                            uint64_t generation, std::optional<uint64_t> issue_revision,
                            std::string action);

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

// The driver: retry starts; adopt and replace look at the holders again, record a changed
// conflict ("conflict-changed"), and act. Replace then waits for the port, polling, ends the
// native holders once more after `re_kill_after` and gives up after `give_up_after`
// ("port-not-free"), both counted from when the last holder was stopped.
Task<Status> run_recovery(RecoveryRequest& request, std::optional<ExpectedConflict> expected,
                          std::chrono::milliseconds re_kill_after,
                          std::chrono::milliseconds give_up_after);

// The holders of the port now; any failure of the search is "internal".
Task<Result<std::vector<PortHolder>>> current_port_holders(const RecoveryRequest& request,
                                                           uint16_t port);

// Same length and the same (kind, identity) pairs as often, in any order; false as soon as a
// holder has no identity.
bool same_holders(const std::vector<PortHolder>& a, const std::vector<PortHolder>& b);
std::optional<std::vector<std::pair<PortHolderKind, std::string>>> holder_keys(
    const std::vector<PortHolder>& holders);

// Time since `since`; zero when the clock reads earlier.
std::chrono::steady_clock::duration elapsed_since(SteadyTime since);

}  // namespace qv
