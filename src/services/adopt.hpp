#pragma once
// What a recovery acts with, each on one service and the processes that hold its port: the
// check that the recovery may still go on, the recording of a changed conflict, the end of one
// native holder (by its identity, so a reused pid is never hit), the `docker stop` of a
// container holder, the pause between two looks at the port, the start of the service and the
// adoption of the holders as its run. Each re-tests, at the moment it acts, that the service is
// still where the recovery marked it pending; those that end, start or adopt hold the
// definitions lock meanwhile, so no configuration write interleaves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/executor.hpp"
#include "common/result.hpp"
#include "model/model.hpp"
#include "model/service_status.hpp"
#include "services/process.hpp"

namespace qv {

// One recovery in progress.
struct RecoveryRequest {
    std::string service_id;
    // The id of the pending recovery on the service's record.
    std::string operation_id;
    RecoveryAction action = RecoveryAction::Retry;
    // The generation the user saw, for which the recovery was marked.
    uint64_t generation = 0;
    ManagerHandle manager;
    AppHandle app;
    // When the request was made; set again once replace has stopped the last holder.
    SteadyTime started{};
};

// Whether the recovery may go on: not quitting, definitions settled ("config-save" otherwise,
// also when the configuration cannot be read), the service still saved and its record still
// this pending recovery's ("state-changed"). Adopt and replace also need the run's command, path
// and readiness to equal the saved ones.
Status check_recovery_state_result(const RecoveryRequest& request);

// Stores `holders` as the service's new conflict (with a new issue revision) while the recovery
// may still go on; otherwise the check's error.
Status check_and_record_conflict(const RecoveryRequest& request, uint16_t port,
                                 std::vector<PortHolder> holders);

// Ends that one native process when its identity still matches, and with it the processes that
// serve from its socket (by their identities), but no other child; a holder without identity,
// gone, or whose pid now names another process gives "conflict-changed", one whose socket
// processes this program may not signal hold too "not-eligible", and nothing is signalled. A signal
// that cannot be sent still counts as success: the wait for the port notices a survivor.
Status kill_conflict_holder(const RecoveryRequest& request, const PortHolder& holder);

// "not-eligible" when processes this program may not signal hold a holder's socket too (as
// another user's, or pid 1, or one it cannot see whose user owns the socket): neither adopt nor
// replace can free the port then, so nothing is done, and a system line names those processes
// (pid, user, name; an unseen one by its user, with the processes seen holding the socket).
Status refuse_kept_port(const RecoveryRequest& request, uint16_t port,
                        const std::vector<PortHolder>& holders);

// `docker stop <container>`; any failure is "stop-failed".
Task<Status> stop_container(const RecoveryRequest& request, std::string container);

// Runs `<docker> stop <container>` and waits at most `limit`: fails when there is no docker
// client, it cannot start, the limit passes (it is killed) or it exits with another code than 0.
// A cancelled wait kills it too. The client gets our environment without `library_only`.
Task<Status> docker_stop(std::function<std::optional<std::string>()> docker, std::string container,
                         std::chrono::milliseconds limit, LibraryVariables library_only);

// The pause between two looks at the port.
Task<void> pause(const RecoveryRequest& request);

// Starts the service from its saved definition under the recovery's expectation; the new run
// replaces the record, and with it the pending recovery. An invalid readiness configuration
// marks the record crashed with the "spawn" failure and gives "start-failed"; a refused start
// gives its text.
Status retry_start(const RecoveryRequest& request);

// Takes the holders (one native process group whose identities still match), with the
// processes that serve from their sockets, as the service's run: a new adopted record of a new
// generation, watched by identity and by the listening sockets it took, probed for readiness.
// "not-eligible" when the holders cannot be adopted, the gate's text during finalization,
// "invalid-readiness", "conflict-changed" when a holder changed after admission.
Status adopt_holders(const RecoveryRequest& request, uint16_t port,
                     const std::vector<PortHolder>& holders);

}  // namespace qv
