#pragma once
// The agent tools that only read: capabilities, the projects, services and actions a connection
// may see (the three lists in signed pages), one service's status and output, and an action's
// last run. Every path, command and description returned is redacted on the way out.

#include "agent/host.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace qv {

// The tool named by the request's method, with the snapshot dispatch took; the data object or
// an error code ("invalid-argument" for a name that is not a read tool).
Result<Json> handle_read_tool(ToolCall& call);

}  // namespace qv
