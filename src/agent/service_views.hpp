#pragma once
// One saved service as an agent sees it: its runtime status (the program's own view, narrowed:
// no URL, probe text, failure message, conflict or recovery; ports and metrics never sampled)
// and its retained output, redacted, capped at 64 KiB and labelled as untrusted data.

#include <cstddef>
#include <string_view>

#include "agent/storage.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "config/config_owner.hpp"
#include "services/process.hpp"

namespace qv {

// The JSON lines of one output answer, each counted with one byte more, stay within this.
inline constexpr size_t kAgentOutputJsonBudget = 65536;
inline constexpr uint32_t kDefaultAgentLogLines = 100;
inline constexpr uint32_t kMaxAgentLogLines = 200;

// "process-exit", "startup-readiness" or "port-conflict" for exactly that text, else "other".
std::string_view agent_failure_code(std::string_view kind);

// The status data of "get_service_status" for the arguments' project_id and service_id:
// project_id, service_id, process_status, status, generation and runtime_revision (decimal
// text), exit_code, readiness, failure_code, ports, ports_sampled_at, metrics (always null),
// config_matches. "not-found-or-not-authorized" unless the connection has runtime access to the
// project and the service is in it.
Result<Json> service_status_view(const Connection& connection, const ConfigState& snapshot,
                                 const Json& arguments, ProcessManager& manager);

// The data of "get_service_logs" (trusted local connection only, else "unauthorized").
Result<Json> service_output_view(const Connection& connection, const ConfigState& snapshot,
                                 const Json& arguments, ProcessManager& manager);

}  // namespace qv
