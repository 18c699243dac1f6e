#pragma once
// The agent tools that only read: capabilities, the projects, services and actions a connection
// may see (the three lists in signed pages), one service's status and output, and an action's
// last run. Every path, command and description returned is redacted on the way out.

#include "agent/host.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

// Each tool with the snapshot dispatch took: the data object or an error code.
Result<Json> get_capabilities(ToolCall& call);
Result<Json> list_projects(ToolCall& call);
Result<Json> get_project(ToolCall& call);
Result<Json> list_services(ToolCall& call);
Result<Json> get_service_status(ToolCall& call);
Result<Json> list_actions(ToolCall& call);
Result<Json> get_action_run(ToolCall& call);
Result<Json> get_service_logs(ToolCall& call);

}  // namespace qv
