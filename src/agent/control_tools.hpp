#pragma once
// `start_service` and `stop_service`: the trusted local connection starts or stops a saved
// service whose process the program owns, only while the app instance, the configuration
// revision and the service's runtime generation it names are still current. "Accepted" is not
// "completed": the answer is the service's status right after the request was accepted.

#include "agent/host.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

// The status data with "operation" ("start" or "stop") and "accepted" true, or an error code.
// Runs with a runtime operation admitted and the definitions lock held.
Result<Json> handle_service_control(ToolCall& call);

}  // namespace qv
