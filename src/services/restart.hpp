#pragma once
// Restart and project start, two compound operations over a service's start and stop. A
// restart stops an active service, waits a bounded time for its run to end and starts it again,
// as one "service.operation" of kind restart. A project start starts a project's services one
// after the other in a task of its own, records a start that fails as a retryable failure on
// that service, and is cancelled by the next start of the same project, a project stop or the
// shut-down (the manager's `project_operations`).

#include <optional>
#include <string>
#include <vector>

#include "async/executor.hpp"
#include "common/result.hpp"
#include "model/model.hpp"
#include "services/process.hpp"

namespace qv {

// Body of "restart_service" and of the tray's restart item. Refusals: the gate's text, a stop's
// error, "application is quitting", or a start's refusal ("service is already running" when the
// old run did not end in time).
Task<Status> restart_one_service(AppHandle app, ManagerHandle manager, Service service);

// Body of "restart_services": one after the other, every one tried; the first failure.
Task<Status> restart_services(AppHandle app, ManagerHandle manager, std::vector<Service> services);

// Body of "start_project": cancels a start of the same project still in progress and starts
// the task that starts the listed services. Refusal: the gate's text.
Status start_project(const AppHandle& app, const ManagerHandle& manager,
                     const std::string& project_id, std::vector<Service> services);

}  // namespace qv
