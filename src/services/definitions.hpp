#pragma once
// Definition changes and status queries: the step every configuration commit ends with
// (re-match every service's running definition against the saved one, publish the statuses
// whose match changed, then "config-changed"), the comparison of definitions, and the read-only
// views of all statuses and of one.

#include <map>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "config/config_document.hpp"
#include "model/model.hpp"
#include "services/process.hpp"

namespace qv {

// Command, path and readiness (mode and url) equal byte for byte; both must be present.
bool service_definition_equal(const std::optional<Service>& a, const std::optional<Service>& b);
bool readiness_config_equal(const std::optional<ReadinessConfig>& a,
                            const std::optional<ReadinessConfig>& b);

struct CommittedRevision {
    std::string store_epoch;
    std::string revision;
};

// After every commit, with the definitions lock held: re-matches every record against the
// saved configuration (a snapshot of the registered ConfigOwner), emits the statuses whose match
// changed, refreshes the recorder's known actions and emits "config-changed". Fails only when
// the ProcessManager or the ConfigOwner is not registered, or by a broken lock.
Status publish_config_changed(AppShell& app, const CommittedRevision& committed,
                              const std::string& origin,
                              const std::optional<std::string>& ui_write_id);

// Body of "get_statuses": one status per record, idle records included.
Result<std::map<std::string, ServiceStatus>> all_service_statuses(ProcessManager& manager);
OrderedJson to_json(const std::map<std::string, ServiceStatus>& statuses);

// The status of one service; the idle view (generation 0, revision 0) without a record.
Result<ServiceStatus> one_service_status(ProcessManager& manager, const std::string& service_id);

// Body of "dismiss_service_crash": a crashed service whose generation and revision the front end
// holds goes back to idle with a new generation; its failure, conflict, ports and sample go.
// Emits "service-status", then "service-ports" and "service-metrics" with the service emptied.
// Refusals: "state-changed" (a stale view, something still running or recovering, a service no
// longer saved, quitting), the gate's text during update finalization, "internal" when the
// configuration cannot be read.
Result<ServiceStatus> dismiss_service_crash(AppShell& app, ProcessManager& manager,
                                            const std::string& service_id, uint64_t generation,
                                            uint64_t revision);

// Body of "remove_service_state", for a service the front end deleted: its terminal session and
// log go; its record is flagged to stop and dropped unless something runs, which keeps running
// (this stops nothing). Never fails.
void remove_service_state(ProcessManager& manager, const std::string& service_id);

}  // namespace qv
