#pragma once
// The runtime side of the agent tools. `control_service_for_agent` starts or stops one service
// only while it is still at the generation the agent last saw, and refuses what it cannot do
// safely with a short code the tools turn into their own errors. `service_output_for_agent`
// returns a service's status with a bounded copy of its retained output: the system lines of
// the log store, then the terminal's last lines as plain text. Both are synchronous, for the
// agent endpoint's request pool; neither waits for anything asynchronous, and neither holds a
// lock when it returns.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "model/model.hpp"
#include "model/service_status.hpp"
#include "services/logs.hpp"
#include "services/process.hpp"

namespace qv {

inline constexpr const char* kAgentUnavailable = "unavailable";

// Bounds of one output read: the bytes of one line's text and of all texts together.
inline constexpr size_t kAgentLineBytes = 4096;
inline constexpr size_t kAgentOutputBudget = 65536;

struct AgentServiceOutput {
    // The idle view (generation 0) for a service without a record.
    ServiceStatus status;
    // Oldest first, no spans; terminal lines have stream "terminal" and ts 0.
    std::vector<LogLine> lines;
    // The output was read: the service has an owned run (not adopted) of a generation above 0.
    bool available = false;
    // Some line, part of a line or older output was left out.
    bool truncated = false;
};

// {"status", "lines", "available", "truncated"}.
OrderedJson to_json(const AgentServiceOutput& output);

// Start (start true) or stop `service` (its saved definition) when its record is still at
// `expected_generation` (0: the service never ran). Errors: "unavailable" while quitting, while
// the definitions are not settled, or when the start is refused for another reason (the gate,
// an invalid readiness configuration); "state-changed" for another generation, a run whose stop
// was asked for, or a start that lost a race; "not-owned" for an adopted run; for a stop, what
// the stop returns. Starting a service that already runs owned succeeds and does nothing. The
// reply does not wait for the launch.
Status control_service_for_agent(const ManagerHandle& manager, const AppHandle& app,
                                 const Service& service, uint64_t expected_generation, bool start);

// The status and at most `limit` lines (the tool passes 1 to 200) of at most 4096 bytes each,
// 65536 bytes in all, the newest kept.
AgentServiceOutput service_output_for_agent(ProcessManager& manager, const std::string& service_id,
                                            uint32_t limit);

}  // namespace qv
